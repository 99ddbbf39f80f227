// The checked view of a headed module and its guarded ways to the bytes.

#include "datamod/module_view.h"

#include "datamod/img_mod.h"

#include <sys/mman.h>
#include <unistd.h>

namespace ko::datamod {

// Hands out access to one module: view_module checks the header and fills in the shape, and the
// methods then pass the stored module pointer on to the span functions with offset and length
// unchanged. Where a call can be refused, the answer is a reason string, false, a null pointer or
// an empty optional, so callers must look at it before using any bytes. The shape fields keep the
// values they had when the view was made.
std::string ModuleView::read(std::int64_t offset, void *to, std::int64_t length) const {
    return read_span(mod_, offset, to, length);
}

std::string ModuleView::write(std::int64_t offset, const void *from, std::int64_t length) const {
    return write_span(mod_, offset, from, length);
}

std::string ModuleView::reserve(std::int64_t offset, std::int64_t length) const {
    return reserve_span(mod_, offset, length);
}

std::string ModuleView::zero(std::int64_t offset, std::int64_t length) const {
    return zero_span(mod_, offset, length);
}

bool ModuleView::zero_unless_asked_to_end(std::int64_t offset, std::int64_t length,
                                          std::string *why) const {
    return zero_span_unless_asked_to_end(mod_, offset, length, why);
}

std::string ModuleView::header(ModHeaderCopy &out) const {
    std::int64_t room = 0;
    return copy_header(mod_, out, room);
}

std::unique_ptr<HeldBytes> ModuleView::hold(std::int64_t offset, std::int64_t length,
                                            std::string *why) const {
    auto guard = std::make_unique<MappingGuard>(mod_, offset, length);
    // Tested before the guard is handed over, because the HeldBytes constructor takes the guard's
    // base address at once.
    if (!guard->refusal().empty()) {
        if (why) *why = guard->refusal();
        return nullptr;
    }
    return std::make_unique<HeldBytes>(*this, std::move(guard));
}

std::unique_ptr<HeldBytes> ModuleView::hold_resident(std::int64_t offset,
                                                     std::int64_t length) const {
    auto guard = guard_resident_span(mod_, offset, length);
    if (!guard) return nullptr;
    return std::make_unique<HeldBytes>(*this, std::move(guard));
}

void ModuleView::map_pages(std::int64_t offset, std::int64_t length, bool write) const {
    // The qualified name is needed: inside the class, plain map_pages would find this member and
    // not the namespace function.
    ko::datamod::map_pages(mod_, offset, length, write);
}

std::optional<ModuleView> view_module(void *mod, std::string_view name, std::string *why) {
    // The header is copied out once (through the object, so that a module
    // truncated by another process is measured, not touched): the checks and
    // the view agree even when another process writes the header meanwhile.
    ModuleShape shape;
    std::string problem = read_shape(mod, name, shape);
    if (!problem.empty()) {
        if (why) *why = std::move(problem);
        return std::nullopt;
    }
    ModuleView v;
    v.mod_ = mod;
    v.type = shape.data_type;
    v.disp_type = shape.disp_type;
    v.es = shape.es;
    v.kind = shape.kind;
    v.three_d = shape.kind != 0;
    v.nx = shape.nx;
    v.ny = shape.ny;
    v.nt = shape.nt;
    v.data_offset = shape.data_offset;
    // An element size of 0 marks an unknown type. With it offset_of would give the same offset for
    // each element, so no view is returned.
    if (v.es == 0) {
        if (why) {
            *why = "module '" + std::string(name) + "' has the unknown data type " +
                   std::to_string(v.type);
        }
        return std::nullopt;
    }
    return v;
}

} // namespace ko::datamod
