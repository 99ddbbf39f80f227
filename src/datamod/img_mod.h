#pragma once
// Named data modules in POSIX shared memory: the lowest layer.
//
// A module name becomes the shared-memory object "/" + name (a name that
// already starts with "/" is used as it is).  Each process maps an object at
// most once and counts the links it holds on that mapping; the link handle
// (`mh_com *`) given out by `_os_datmod` and `_os_link` is given back to
// `munlink`.  Dropping the last link unmaps the object but never removes its
// name: modules outlive the programs.  Only `munlink_linux` removes names, on
// request of the hardware library's close.
//
// Diagnostics go to the standard error stream; every call returns 0 or -1.
// All calls are safe to use from several threads at once.

#include "common/unique_fd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The per-process record of one mapped object; opaque to callers.
struct MMap;
// A link handle: the address of the record of the mapping.
using mh_com = MMap;
// The mapped contents of a module (a header of datamod/mod_header.h and the
// data, or raw bytes for a module without header).
using mh_data = void;

// Largest object this library creates (1 TiB).  Sizes computed from absurd
// shapes are refused before anything is opened or mapped.
inline constexpr std::int64_t kDatamodMaxSize = std::int64_t{1} << 40;

// Creates the module `name` of exactly `size` bytes (zero-filled, permission
// bits 0777 whatever `perm` says) and maps it with one link.  `attr_rev` and
// `type_lang` are accepted and left untouched (may be null).  `*mod` receives
// the address; `*mod_head` (when mod_head is not null) the link handle.
// Every page of the object is reserved, so writing the module can never
// fault for want of room: a shared memory without room for it fails the
// creation (errno then tells why).  Fails when an object of that name
// exists.  A creation that fails after the object was made removes it
// again, so the name stays free.
int _os_datmod(const char *name, std::int64_t size, std::uint16_t *attr_rev,
               std::uint16_t *type_lang, std::uint32_t perm, mh_data **mod, mh_com **mod_head);

// Links the existing module `*namep`: the same object (by device and inode)
// is mapped once per process and each link raises its count.  Returns -1
// without any message when no such module exists, so callers can probe for
// modules.  `type_lang` and `att_rev` are left untouched (may be null).
int _os_link(const char *const *namep, mh_com **mod_head, mh_data **mod, std::uint16_t *type_lang,
             std::uint16_t *att_rev);

// Drops one link; at the last the object is unmapped.  -1 when this process
// holds no such record (nothing is changed then).
int munlink(mh_com *mod_head);
int _os_unlink(mh_com *mod_head);

// The bytes of the mapping that starts at `mod` that may be touched now:
// the mapped size, or less when another process has truncated the object
// since (see datamod/access.h); -1 when this process has no such mapping.
std::int64_t datamod_mod_size(const void *mod);
// The mapped size of a link handle's mapping, truncated to int.
int datamod_size(const mh_com *mod_head);

enum ImgModUnlink {
    ImgModUnlinkNone = 0,    // drop the link only
    ImgModUnlinkCreated = 1, // and remove the name when this process created the object
    ImgModUnlinkAll = 2,     // and remove the name in every case
};

// The release call of the hardware library: drops the link as `munlink`
// does and removes the module's name as `mode` says.  Other processes keep
// their mappings until they drop them.
int munlink_linux(mh_com *mod_head, int mode);

namespace ko::datamod {

struct MakeResult;

// How a new object gets its pages: all of them at once, or each when it is
// first written (for the hardware library's very large modules, whose
// writers reserve what they write).
enum class Pages { reserved, sparse };

// _os_datmod with the choice of pages; `why` (may be null) receives a
// sentence ("no room in shared memory for ... of module 'NAME'; nothing was
// made") when the pages could not be reserved.
int create_object(const char *name, std::int64_t size, Pages pages, mh_data **mod,
                  mh_com **mod_head, std::string *why);

// Makes the pages [offset, offset + length) of the object `fd` exist without
// changing its size, retrying when a signal interrupts.  0, or the error
// number (ENOSPC: no room); 0 as well on a file system that cannot make
// pages in advance.
int reserve_pages(int fd, std::int64_t offset, std::int64_t length);

// True for the error numbers that mean "no room for the pages".
bool no_room_error(int err);

// Keeps one more link on the mapping of `mod_head` (a link this process
// holds) for the commands that follow, so that linking the same module
// again reuses the mapping: the first touch of each page of a fresh
// mapping costs more than a command's arithmetic over it.  The last few
// mappings held are kept, the oldest let go first; one whose object was
// removed or replaced by another of the same name is let go at the next
// link, so a removed module's memory is given back then.  True when the
// mapping was held already (its pages are in place from an earlier call).
bool hold_mapping(mh_com *mod_head);
// Lets go of every held mapping.
void release_held_mappings();
// Why module `name` cannot be linked (after a failed _os_link): "module
// 'NAME' does not exist", "module 'NAME' holds N bytes, too few for a
// module header" (cut by another process), or the system's reason, for a
// refusal to end with.
std::string link_refusal(const char *name);
// Whether the object mapped at `mod` is still the one its name gives:
// false when it was removed (or replaced by another of the same name), or
// when this process has no mapping that starts at `mod`.
bool mapping_still_named(const void *mod);
// Puts the pages of the bytes [offset, offset + length) of the module
// mapped at `mod` into this process's mapping in one call (writable when
// `write`), rather than by a fault at the first touch of each page.  Bytes
// past the module's room are left out; where the call is unknown (before
// Linux 5.14) nothing is done and the touches map the pages as before.
void map_pages(const void *mod, std::int64_t offset, std::int64_t length, bool write);

// The shared-memory object name of a module name ("/" + name unless the
// name already starts with "/").
std::string object_name(std::string_view name);

// For a module found unfit whose object another user owns: "; it belongs
// to user <login> (uid <n>): only that user or root can remove it (rm
// /dev/shm/<name>)", to end the refusal with; empty when this process's
// user owns it (or it cannot be looked at).
std::string foreign_owner_note(std::string_view name);
// The same for the result of making module `name`: empty unless the module
// was found and refused as unfit (of another shape, size or type).
std::string foreign_owner_note(std::string_view name, const MakeResult &r);

// What a mapping keeps of its object for datamod/access.h: the names, and
// a descriptor of the object itself (empty when the process keeps many
// already; the object is then found by its name).  Shared, so that an
// access may go on using the descriptor while another thread drops the
// mapping's last link.
struct KeptObject {
    std::string object_name; // "/" + module name
    std::string name;        // the module name, for messages
    ko::unique_fd fd;
};

// What datamod/access.h needs of this process's mapping that starts at
// `mod`: the object's identity, the mapped size and what is kept of the
// object.  No system call is made.  False when there is no mapping at
// `mod`.
struct MappedObject {
    std::uint64_t st_dev = 0, st_ino = 0;
    std::int64_t mapped = 0;
    std::shared_ptr<const KeptObject> object;

    const std::string &name() const { return object->name; }
    // The kept descriptor, or -1.
    int fd() const { return object->fd ? object->fd.get() : -1; }
};
bool find_mapping(const void *mod, MappedObject &out);
// The start of this process's mapping that holds the byte at `p` and its
// mapped size, or null when `p` lies in no module.
const void *mapping_holding(const void *p, std::int64_t &mapped);

} // namespace ko::datamod
