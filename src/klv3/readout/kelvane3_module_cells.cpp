// Elements of the library's 3D modules through the checked module access.

#include "klv3/readout/kelvane3_module_cells.h"

#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "klv3/transport/kelvane3_error.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace klv3 {

namespace {

// The module's header.  A byte past it, the first of the following page,
// read under a guard proves the object holds the whole header, as a read
// from the object would: the header is then copied from the mapping, with
// no system call.  Otherwise (a module of one page, or one cut short) it is
// read from the object, with that read's answer.
std::string read_header(const void *mod, mod_header3d &h) {
    static const std::int64_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? std::int64_t{p} : std::int64_t{4096};
    }();
    // Rounds the header size up to whole pages: with 4096-byte pages, a header of 1 to 4096 bytes
    // gives 4096, so the guard spans 4097 bytes and its last one lies on the next page.
    const std::int64_t past = (std::int64_t{sizeof h} + page - 1) / page * page;
    bool copied = false;
    const std::string why = ko::datamod::guarded(mod, 0, past + 1, [&] {
        std::memcpy(&h, mod, sizeof h);
        copied = true;
    });
    // The shortcut counts only when the guard gave no reason and the copy really ran; otherwise
    // the span read fills h and its answer becomes the constructor's problem_.
    if (why.empty() && copied) return {};
    return ko::datamod::read_span(mod, 0, &h, sizeof h);
}

} // namespace

// Each early return leaves the shape at 0 and a reason in problem_, so inside() refuses every
// later access. The const is cast away because write() and zero() use the same pointer.
ModuleCells::ModuleCells(const void *mod) : mod_(const_cast<void *>(mod)) {
    if (!mod) {
        problem_ = "no module";
        return;
    }
    mod_header3d h{};
    problem_ = read_header(mod, h);
    if (!problem_.empty()) return;
    // A data offset inside the header is refused too, since element writes would then land on the
    // header itself.
    if (mod_kind(&h) != 1 || datamod_elem_size(h.data_type) != 4 ||
        h.data_offset < MOD_HEADER3D_SIZE) {
        problem_ = "the module is not a 3D module of 32-bit elements";
        return;
    }
    nx_ = h.num_x;
    ny_ = h.num_y;
    nt_ = h.num_t;
    data_ = h.data_offset;
}

// Defined here, where MappingGuard is a complete type, as the unique_ptr member needs for deleting
// it.
ModuleCells::~ModuleCells() = default;

// A second call keeps the guard already armed. A refused guard is not stored, so read() goes on
// checking each span.
std::string ModuleCells::pin() {
    if (!problem_.empty()) return problem_;
    if (pinned_) return {};
    auto guard = std::make_unique<ko::datamod::MappingGuard>(mod_, data_, 4 * nx_ * ny_ * nt_);
    if (!guard->refusal().empty()) return guard->refusal();
    pinned_ = std::move(guard);
    return {};
}

std::string ModuleCells::unpin() {
    if (!pinned_) return {};
    // The reason has to be taken from the guard before reset() destroys it.
    std::string why = pinned_->finish();
    pinned_.reset();
    return why;
}

bool ModuleCells::inside(std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t n) const {
    // Written as x <= nx_ - n so that a huge n cannot overflow a sum. With nx_ 1024 and n 4, the
    // last x accepted is 1020.
    return problem_.empty() && n >= 0 && x >= 0 && y >= 0 && t >= 0 && y < ny_ && t < nt_ &&
           x <= nx_ - n;
}

std::int64_t ModuleCells::offset(std::int64_t x, std::int64_t y, std::int64_t t) const {
    // x runs fastest, then y, then t: in a 4x3x2 module, element (1, 2, 1) has index 1 + 4 * (2 +
    // 3 * 1) = 21 and lies 84 bytes past data_.
    return data_ + 4 * (x + nx_ * (y + ny_ * t));
}

std::string ModuleCells::outside(std::int64_t x, std::int64_t y, std::int64_t t,
                                 std::int64_t n) const {
    if (!problem_.empty()) return problem_;
    return "element (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(t) +
           ") and " + std::to_string(n > 0 ? n - 1 : 0) + " after it lie outside the module of " +
           std::to_string(nx_) + "x" + std::to_string(ny_) + "x" + std::to_string(nt_);
}

std::string ModuleCells::read(std::int64_t x, std::int64_t y, std::int64_t t, std::uint32_t *out,
                              std::int64_t n) const {
    if (!inside(x, y, t, n)) return outside(x, y, t, n);
    if (pinned_) {
        const auto *from = reinterpret_cast<const std::uint32_t *>(static_cast<const char *>(mod_) +
                                                                   offset(x, y, t));
        for (std::int64_t i = 0; i < n; ++i)
            out[i] = std::atomic_ref<const std::uint32_t>(from[i]).load(std::memory_order_relaxed);
        return {};
    }
    return ko::datamod::read_span(mod_, offset(x, y, t), out, 4 * n);
}

std::string ModuleCells::write(std::int64_t x, std::int64_t y, std::int64_t t,
                               const std::uint32_t *in, std::int64_t n) const {
    if (!inside(x, y, t, n)) return outside(x, y, t, n);
    return ko::datamod::write_span(mod_, offset(x, y, t), in, 4 * n);
}

std::string ModuleCells::zero(std::int64_t x, std::int64_t y, std::int64_t t,
                              std::int64_t n) const {
    // The run may cross rows, so inside() checks only its first element and the end is checked on
    // the flat index: in a 4x3x2 module of 24 elements, a run from index 21 may have at most 3.
    const std::int64_t total = nx_ * ny_ * nt_;
    const std::int64_t first = x + nx_ * (y + ny_ * t);
    if (!inside(x, y, t) || n < 0 || first > total - n) return outside(x, y, t, n);
    std::string why;
    if (!zero_span_unless_asked_to_end(mod_, offset(x, y, t), 4 * n, &why))
        return "stopped (^C, or the client has gone)";
    return why;
}

bool module_usable(const char *fn, const char *what, const ModuleCells &cells) {
    // Tested before problem(), which is also set for a null module and would give the other text.
    if (cells.missing()) {
        set_error("%s: no %s on this path", fn, what);
        return false;
    }
    if (!cells.problem().empty()) {
        set_error("%s: %s: %s", fn, what, cells.problem().c_str());
        return false;
    }
    return true;
}

std::string zero_entries(const ModuleCells &cells, std::int64_t words, std::int64_t first_chan,
                         std::int64_t num_chan, std::int64_t first_slot, std::int64_t slots) {
    // With every row chosen and words equal to num_x, the slots lie end to end and one run covers
    // them; fewer rows leave gaps that must keep their data.
    if (first_chan == 0 && num_chan == cells.num_y())
        return cells.zero(0, 0, first_slot, words * num_chan * slots);
    std::string why;
    // Ends at the first reason; slots zeroed before it stay zeroed.
    for (std::int64_t s = 0; s < slots && why.empty(); ++s)
        why = cells.zero(0, first_chan, first_slot + s, words * num_chan);
    return why;
}

} // namespace klv3
