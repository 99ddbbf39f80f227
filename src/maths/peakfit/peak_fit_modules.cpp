// Checked access to the work and result modules of a peak fit.
#include "maths/peakfit/peak_fit_modules.h"

#include "datamod/access.h"
#include "datamod/mod_header.h"

#include <cstddef>
#include <cstring>

namespace ko::maths {

// Turns a module's header into a ModuleShape, then uses that shape to compute byte offsets for
// guarded copies of rows and single values. PeakFitWork and PeakFitResult both need attach() to
// succeed first, because it stores the pointer and shape that the other methods rely on without
// reading the header again. Functions that return a string give an empty one on success and the
// reason otherwise.
std::string module_shape(const void *mod, ModuleShape &out) {
    mod_header3d h{};
    const std::int64_t room = ko::datamod::module_room(mod);
    if (room < MOD_HEADER_SIZE) return "module has no complete header";
    // A module with room for just the short header is read that far; h starts zeroed, so the
    // remaining 3D fields stay 0.
    std::string why = ko::datamod::read_span(
        mod, 0, &h, room < MOD_HEADER3D_SIZE ? MOD_HEADER_SIZE : MOD_HEADER3D_SIZE);
    if (!why.empty()) return why;
    out.data_type = h.data_type;
    // The kind is the upper 16 bits, so 0x00010002 gives 1; the unsigned cast keeps a set top bit
    // from being extended.
    out.kind = static_cast<int>(static_cast<std::uint32_t>(h.disp_type) >> 16);
    out.num_x = static_cast<int>(h.num_x);
    out.num_y = static_cast<int>(h.num_y);
    if (out.kind == 0) {
        out.num_t = 1;
        out.data_offset = MOD_HEADER_SIZE;
    } else {
        // The kind is known only after the read, so a 3D module needs this second check before
        // num_t and data_offset can be used.
        if (room < MOD_HEADER3D_SIZE) return "module has no complete header";
        out.num_t = static_cast<int>(h.num_t);
        out.data_offset = h.data_offset;
    }
    if (out.num_x < 0 || out.num_y < 0 || out.num_t < 0) return "module has an impossible shape";
    return {};
}

std::int64_t float_row_offset(const ModuleShape &s, int y, int t) {
    // With num_x 1024 and num_y 4, row 1 of plane 2 starts 4 * (1024 + 8192) = 36864 bytes into
    // the data. Neither index is range checked here.
    return s.data_offset + 4 * (std::int64_t{y} * s.num_x + std::int64_t{t} * s.num_x * s.num_y);
}

std::string PeakFitWork::attach(void *work_module) {
    mod = work_module;
    std::string why = module_shape(mod, shape);
    if (!why.empty()) return why;
    // Rows and planes are minimums: a larger module still works because offsets use its real
    // num_y.
    if (shape.kind != 1 || shape.data_type != 3 || shape.num_y < PEAK_FIT_WORK_ROWS ||
        shape.num_t < PEAK_FIT_PASSES || shape.num_x < 1)
        return "work module must be a 3D float module of 4 rows and 15 planes";
    return {};
}

namespace {

// Bytes of the float data of a module of `s`.
std::int64_t data_bytes(const ModuleShape &s) {
    return 4 * std::int64_t{s.num_x} * s.num_y * s.num_t;
}

// Copies `n` bytes between the module's mapping at `offset` and `other`
// under a guard (into the module when `in`).
std::string copy_in_place(void *mod, std::int64_t offset, void *other, std::size_t n, bool in) {
    // The lambda adds offset itself, since base is the start of the mapping rather than of the
    // span.
    return ko::datamod::guarded_bytes(mod, offset, static_cast<std::int64_t>(n),
                                      [&](std::byte *base) {
                                          if (in)
                                              std::memcpy(base + offset, other, n);
                                          else
                                              std::memcpy(other, base + offset, n);
                                      });
}

} // namespace

std::string PeakFitWork::reserve() const {
    return ko::datamod::reserve_span(mod, shape.data_offset, data_bytes(shape));
}

std::string PeakFitWork::clear() const {
    return ko::datamod::zero_span(mod, shape.data_offset, data_bytes(shape));
}

std::string PeakFitWork::read_row(int plane, int row, std::span<float> to) const {
    // The length of the span, not num_x, decides how much is copied.
    return copy_in_place(mod, float_row_offset(shape, row, plane), to.data(), to.size_bytes(),
                         false);
}

std::string PeakFitWork::write_row(int plane, int row, std::span<const float> from) const {
    // The const_cast only satisfies the shared helper's signature; with in true the buffer is just
    // read.
    return copy_in_place(mod, float_row_offset(shape, row, plane), const_cast<float *>(from.data()),
                         from.size_bytes(), true);
}

std::string PeakFitResult::attach(void *result_module) {
    mod = result_module;
    std::string why = module_shape(mod, shape);
    if (!why.empty()) return why;
    if (shape.kind != 0 || shape.data_type != 3) return "result module must be a 2D float module";
    return {};
}

std::string PeakFitResult::reserve() const {
    return ko::datamod::reserve_span(mod, shape.data_offset, data_bytes(shape));
}

std::string PeakFitResult::write(int column, int row, float value) const {
    return copy_in_place(mod, shape.data_offset + 4 * (std::int64_t{row} * shape.num_x + column),
                         &value, 4, true);
}

std::string PeakFitResult::write_column(int column, int first_row,
                                        std::span<const float> values) const {
    // Without this return, zero values would give a negative length below.
    if (values.empty()) return {};
    const std::int64_t stride = 4 * std::int64_t{shape.num_x};
    const std::int64_t first = shape.data_offset + first_row * stride + 4 * std::int64_t{column};
    // Three values at num_x 10 have stride 40 and length 84: two full strides plus the last float.
    // Other columns' cells inside that span are left untouched.
    const std::int64_t length = (static_cast<std::int64_t>(values.size()) - 1) * stride + 4;
    return ko::datamod::guarded_bytes(mod, first, length, [&](std::byte *base) {
        for (std::size_t i = 0; i < values.size(); ++i)
            std::memcpy(base + first + static_cast<std::int64_t>(i) * stride, &values[i], 4);
    });
}

} // namespace ko::maths
