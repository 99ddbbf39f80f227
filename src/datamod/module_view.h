#pragma once
// A checked view of a headed module for code outside this layer: the shape
// read once from a copy of its header, and the only ways to its bytes.
//
// The view holds no address code outside this layer can use.  Its bytes
// are copied out and in through the access calls (read, write, reserve,
// zero), or reached in place only while a guard is armed over them: inside
// touch(), whose callable gets a ModuleBytes that exists only for that call,
// or through a HeldBytes, which owns its guard for as long as the caller
// keeps it (the rows of a computation read many times).  A module another
// process truncates meanwhile is a refusal with a reason ("module 'NAME'
// ..."), never a fault.  The caller holds a link on the module for the
// view's life.

#include "datamod/access.h"
#include "datamod/mod_header.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ko::datamod {

class ModuleView;

// The bytes of a module while a guard is armed over them.  Made only by
// ModuleView::touch and HeldBytes; not copied, so that nothing keeps it past
// its guard.
class ModuleBytes {
  public:
    ModuleBytes(const ModuleBytes &) = delete;
    ModuleBytes &operator=(const ModuleBytes &) = delete;

    // Element (x, y, t) (t 0 for 2D).
    std::byte *at(std::int64_t x, std::int64_t y, std::int64_t t) const;
    // The byte `offset` bytes from the module start.
    std::byte *at_offset(std::int64_t offset) const { return base_ + offset; }
    const ModuleView &view() const { return view_; }

  private:
    friend class ModuleView;
    friend class HeldBytes;
    ModuleBytes(const ModuleView &view, std::byte *base) : view_(view), base_(base) {}
    const ModuleView &view_;
    std::byte *base_;
};

class HeldBytes;

class ModuleView {
  public:
    std::int32_t type = 0;
    std::int32_t disp_type = 0;
    int es = 0;             // element size
    std::uint32_t kind = 0; // high half of disp_type
    bool three_d = false;   // kind not 0
    std::int64_t nx = 0, ny = 0, nt = 1;
    std::int64_t data_offset = 0; // of element 0 from the module start

    // Byte offset of element (x, y, t) from the module start.
    std::int64_t offset_of(std::int64_t x, std::int64_t y, std::int64_t t) const {
        return data_offset + ((t * ny + y) * nx + x) * es;
    }
    // Bytes of the data area.
    std::int64_t data_bytes() const { return nx * ny * nt * es; }
    // Whether this is a view of the module linked at `mod`.
    bool of(const void *mod) const { return mod != nullptr && mod == mod_; }
    bool same_module(const ModuleView &other) const { return mod_ == other.mod_; }

    // The access calls of datamod/access.h on this module.
    std::string read(std::int64_t offset, void *to, std::int64_t length) const;
    std::string write(std::int64_t offset, const void *from, std::int64_t length) const;
    std::string reserve(std::int64_t offset, std::int64_t length) const;
    std::string zero(std::int64_t offset, std::int64_t length) const;
    // zero in pieces, the command's stop asked before each
    // (zero_span_unless_asked_to_end): false when the stop came first.
    bool zero_unless_asked_to_end(std::int64_t offset, std::int64_t length, std::string *why) const;
    // A copy of the header as it is now.
    std::string header(ModHeaderCopy &out) const;

    // Runs touch(const ModuleBytes &) with [offset, offset + length) (to the
    // end of the mapping when length is -1) under a guard: empty, or the
    // reason (then `touch` did not run, or what it wrote may be incomplete).
    template <class F> std::string touch(std::int64_t offset, std::int64_t length, F &&f) const {
        MappingGuard guard(mod_, offset, length);
        if (!guard.refusal().empty()) return guard.refusal();
        const ModuleBytes bytes(*this, guard.base());
        f(bytes);
        return guard.finish();
    }

    // A guard over [offset, offset + length) kept by the caller; null with
    // the reason in `*why` when the span is refused.
    std::unique_ptr<HeldBytes> hold(std::int64_t offset, std::int64_t length,
                                    std::string *why) const;
    // The same when the span lies inside the object and all its pages are
    // in memory (guard_resident_span); null otherwise (nothing said).
    std::unique_ptr<HeldBytes> hold_resident(std::int64_t offset, std::int64_t length) const;

    // Maps the pages of [offset, offset + length) into this process in one
    // call (for writing, or for reading), where the system knows how; the
    // accesses map them as they come otherwise.
    void map_pages(std::int64_t offset, std::int64_t length, bool write) const;

  private:
    friend std::optional<ModuleView> view_module(void *mod, std::string_view name,
                                                 std::string *why);
    void *mod_ = nullptr;
};

// Bytes of a module under a guard that lives as long as this object.
class HeldBytes {
  public:
    HeldBytes(const ModuleView &view, std::unique_ptr<MappingGuard> guard)
        : view_(view), guard_(std::move(guard)), bytes_(view_, guard_->base()) {}
    HeldBytes(const HeldBytes &) = delete;
    HeldBytes &operator=(const HeldBytes &) = delete;
    const ModuleBytes &bytes() const { return bytes_; }
    // Disarms the guard: empty when nothing faulted, else the reason.
    std::string finish() { return guard_->finish(); }

  private:
    ModuleView view_;
    std::unique_ptr<MappingGuard> guard_;
    ModuleBytes bytes_;
};

inline std::byte *ModuleBytes::at(std::int64_t x, std::int64_t y, std::int64_t t) const {
    return base_ + view_.offset_of(x, y, t);
}

// A view of the module mapped at `mod`, or nullopt with the reason in
// `*why` ("module '<name>' ...") when its header does not fit its object or
// its data type is unknown.
std::optional<ModuleView> view_module(void *mod, std::string_view name, std::string *why);

} // namespace ko::datamod
