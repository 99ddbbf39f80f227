#pragma once
// A linked module as records outside this layer keep it (an image's source,
// a search by module): it tells which mapping a record shows, compares with
// another, and is handed to the calls below, which reach the module's
// bytes only through the guarded access of datamod/access.h.  It gives no
// address out, so no record can read or write the mapping later around the
// guard.  Trivially copyable, so that it fits a plain record or union; the
// holder keeps a link on the module for as long as it uses the reference.

#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ko::datamod {

class ModuleRef {
  public:
    // Uninitialised, as a member of a plain record; `ModuleRef{}` is none.
    ModuleRef() = default;

    // Links the module `name` (_os_link): its reference, with the link
    // record to give back by munlink in `*head`; none when no module has the
    // name (nothing said).
    static ModuleRef link(const char *name, mh_com **head);

    explicit operator bool() const { return mod_ != nullptr; }
    bool operator==(const ModuleRef &other) const { return mod_ == other.mod_; }

    // Bytes of the module that may be touched now (module_room): -1 once
    // this process has no mapping of it any more.
    std::int64_t room() const { return module_room(mod_); }
    // Whether the module's name still gives this object (mapping_still_named).
    bool still_named() const { return mapping_still_named(mod_); }

    // copy_header, read_shape, vy_mod_check and vy_get_label (a copied row
    // label) on this module.
    std::string copy_header(ModHeaderCopy &out, std::int64_t &room) const {
        return datamod::copy_header(mod_, out, room);
    }
    std::string read_shape(std::string_view name, ModuleShape &out) const {
        return datamod::read_shape(mod_, name, out);
    }
    int check(const char *name) const { return vy_mod_check(mod_, name); }
    const char *label(int row) const { return vy_get_label(mod_, row); }

    // guarded_bytes of datamod/access.h: touch(std::byte *base) reaches
    // [base + offset, base + offset + length) and nothing else, only while
    // it runs.
    template <class F>
    std::string guarded_bytes(std::int64_t offset, std::int64_t length, F &&touch) const {
        return datamod::guarded_bytes(mod_, offset, length, static_cast<F &&>(touch));
    }

  private:
    void *mod_;
};

inline ModuleRef ModuleRef::link(const char *name, mh_com **head) {
    ModuleRef ref{};
    const char *namep = name;
    if (!name || _os_link(&namep, head, &ref.mod_, nullptr, nullptr) != 0) return ModuleRef{};
    return ref;
}

} // namespace ko::datamod
