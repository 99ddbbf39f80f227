// Named data modules in POSIX shared memory: create, link, drop.

#include "datamod/img_mod.h"

#include "datamod/access.h"
#include "datamod/mod_header.h"

#include "common/mapping.h"
#include "common/stop_question.h"
#include "common/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <pwd.h>
#include <shared_mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct MMap {
    void *va = nullptr;    // address of the mapping in this process
    std::int64_t size = 0; // bytes mapped (the object's size when it was mapped)
    int lcount = 0;        // links this process holds on the mapping
    dev_t st_dev = 0;      // identity of the object
    ino_t st_ino = 0;
    std::unique_ptr<MMap> next;
    // Whether this process created the object (for munlink_linux).
    bool created = false;
    // The object's names and, unless the process keeps too many already, a
    // descriptor of it, so that its size is known without a path lookup.
    std::shared_ptr<const ko::datamod::KeptObject> object;
    bool kept_fd = false;
};

namespace {

// Guards the record list: shared by the lookups of checked accesses (which
// threads make all the time, in parallel), exclusive for the changes.
// Records are never unmapped by the list's own destruction at process exit:
// only the last munlink unmaps, so threads that still touch a module while
// the process ends never fault.
std::shared_mutex img_mod_mutex;
std::unique_ptr<MMap> g_records; // newest first

// Descriptors kept with mappings, at most this many: a process that maps
// more modules finds the others by name, as it would without descriptors.
constexpr int kMaxKeptDescriptors = 256;
int g_kept = 0;

// Removes a half-made object unless the creation completed.
class ObjectRemover {
  public:
    explicit ObjectRemover(const std::string &name) : name_(name) {}
    ~ObjectRemover() {
        if (armed_) ::shm_unlink(name_.c_str());
    }
    ObjectRemover(const ObjectRemover &) = delete;
    ObjectRemover &operator=(const ObjectRemover &) = delete;
    void dismiss() { armed_ = false; }

  private:
    const std::string &name_;
    bool armed_ = true;
};

// Finds the record `head` and its predecessor; the mutex must be held.
MMap *find_record(const MMap *head, MMap **prev) {
    MMap *before = nullptr;
    for (MMap *r = g_records.get(); r != nullptr; before = r, r = r->next.get()) {
        if (r == head) {
            *prev = before;
            return r;
        }
    }
    return nullptr;
}

// Drops one link of `rec` (whose predecessor is `prev`); the mutex must be held.
void remember_dropped(const MMap *rec);

void forget_held(const MMap *rec);
void sweep_held_locked();

void drop_link_locked(MMap *rec, MMap *prev) {
    if (--rec->lcount > 0) return;
    if (rec->kept_fd) --g_kept;
    remember_dropped(rec);
    forget_held(rec); // a holder dropped more links than it took
    ko::mapping unmap(rec->va, static_cast<std::size_t>(rec->size));
    std::unique_ptr<MMap> &owner = prev ? prev->next : g_records;
    owner = std::move(rec->next); // frees rec
}

// Enters `rec` at the head of the list with one link on `map`, the mapping
// of the object `st` named `oname`, and gives its address and handle; the
// mutex must be held.  False when memory ran out (nothing is entered).
bool enter_record(std::unique_ptr<MMap> rec, const std::string &oname, ko::mapping map,
                  ko::unique_fd fd, const struct stat &st, mh_data **mod, mh_com **mod_head) {
    sweep_held_locked();
    try {
        auto object = std::make_shared<ko::datamod::KeptObject>();
        object->object_name = oname;
        object->name = oname.size() > 1 && oname.front() == '/' ? oname.substr(1) : oname;
        if (g_kept < kMaxKeptDescriptors) {
            object->fd = std::move(fd);
            rec->kept_fd = true;
            ++g_kept;
        }
        rec->object = std::move(object);
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory\n", stderr);
        return false;
    }
    rec->size = static_cast<std::int64_t>(map.size());
    rec->va = map.release();
    rec->lcount = 1;
    rec->st_dev = st.st_dev;
    rec->st_ino = st.st_ino;
    rec->next = std::move(g_records);
    g_records = std::move(rec);
    *mod = g_records->va;
    if (mod_head) *mod_head = g_records.get();
    return true;
}

// The mappings held for the commands that follow (hold_mapping), oldest
// first, each with one link of its own; the mutex must be held.
constexpr std::size_t kHeldMappings = 4;
std::vector<MMap *> g_held;

// Whether the object of `rec` is still the one its name gives (neither
// removed nor replaced by another of the same name).
bool object_named(const MMap *rec) {
    struct stat st {};
    if (rec->object->fd) {
        if (::fstat(rec->object->fd.get(), &st) != 0) return false;
        return st.st_nlink > 0;
    }
    const std::string path = "/dev/shm" + rec->object->object_name;
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == rec->st_dev && st.st_ino == rec->st_ino;
}

void forget_held(const MMap *rec) {
    std::erase(g_held, rec);
}

// Drops the held link of `rec`; the mutex must be held.
void drop_held_locked(MMap *rec) {
    MMap *prev = nullptr;
    if (find_record(rec, &prev) == rec) drop_link_locked(rec, prev);
}

// Lets go of the held mappings whose objects have gone, so that a removed
// module's memory is given back at the next link; the mutex must be held.
void sweep_held_locked() {
    for (std::size_t i = 0; i < g_held.size();) {
        if (object_named(g_held[i])) {
            ++i;
            continue;
        }
        MMap *rec = g_held[i];
        g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
        drop_held_locked(rec);
    }
}

// The names of the last links dropped, by the address their handle had,
// for the message about a handle not (or no longer) in the list.
constexpr std::size_t kDroppedNames = 16;
std::array<std::pair<const void *, std::string>, kDroppedNames> g_dropped;
std::size_t g_dropped_next = 0;

void remember_dropped(const MMap *rec) {
    try {
        g_dropped[g_dropped_next] = {rec, rec->object ? rec->object->name : std::string()};
    } catch (const std::bad_alloc &) {
        g_dropped[g_dropped_next] = {rec, std::string()};
    }
    g_dropped_next = (g_dropped_next + 1) % kDroppedNames;
}

void report_unknown_handle(const MMap *head) {
    for (const auto &[at, name] : g_dropped)
        if (at == head && !name.empty()) {
            std::fprintf(stderr,
                         " Cannot find the link of module '%s' in list (it was dropped already) so "
                         "not touching anything\n",
                         name.c_str());
            return;
        }
    std::fputs(" Cannot find a module link of this process in list so not touching anything\n",
               stderr);
}

} // namespace

namespace ko::datamod {

std::string object_name(std::string_view name) {
    std::string s;
    s.reserve(name.size() + 1);
    if (name.empty() || name.front() != '/') s.push_back('/');
    s.append(name);
    return s;
}

std::string foreign_owner_note(std::string_view name) {
    const std::string path = "/dev/shm" + object_name(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return {};
    std::string who = "uid " + std::to_string(st.st_uid);
    passwd entry{}, *found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        who = std::string(found->pw_name) + " (" + who + ")";
    return "; it belongs to user " + who + ": only that user or root can remove it (rm " + path +
           ")";
}

std::string foreign_owner_note(std::string_view name, const MakeResult &r) {
    return is_unfit(r.status) ? foreign_owner_note(name) : std::string{};
}

} // namespace ko::datamod

namespace ko::datamod {

int reserve_pages(int fd, std::int64_t offset, std::int64_t length) {
    if (length <= 0) return 0;
    // In pieces: a signal interrupts the piece under way only (its pages are
    // given back and it is made again), so a large module is reserved even
    // in a process that receives signals often.  A command whose stop stands
    // (^C, its client gone) is signalled again and again until it ends, and
    // on a loaded machine a piece can outlast every interval: the piece is
    // then not made again, and the reservation fails with EINTR.
    constexpr std::int64_t kPiece = std::int64_t{16} << 20;
    int err = 0;
    for (std::int64_t at = offset, end = offset + length; at < end && err == 0;) {
        const std::int64_t n = std::min(kPiece, end - at);
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(n)) ==
            0) {
            at += n;
        } else if (errno != EINTR || ko::stop_requested()) {
            err = errno;
        }
    }
    if (err != EOPNOTSUPP && err != ENOSYS) return err;
    // posix_fallocate returns the error number instead of setting errno; it
    // makes the pages by writing them where the file system cannot
    // allocate them itself.
    do {
        err = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (err == EINTR && !ko::stop_requested());
    // A file system that cannot make pages in advance at all: they come
    // into being when they are written, as they always did there.
    if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return 0;
    return err;
}

bool no_room_error(int err) {
    return err == ENOSPC || err == ENOMEM || err == EFBIG || err == EDQUOT;
}

int create_object(const char *name, std::int64_t size, Pages pages, mh_data **mod,
                  mh_com **mod_head, std::string *why) {
    if (name == nullptr || mod == nullptr) {
        std::fputs("_os_datmod: no module name or address given\n", stderr);
        return -1;
    }
    std::string oname;
    std::unique_ptr<MMap> rec;
    try {
        oname = ko::datamod::object_name(name);
        rec = std::make_unique<MMap>();
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory\n", stderr);
        return -1;
    }
    if (size < 0 || size > kDatamodMaxSize) {
        std::fprintf(
            stderr, "_os_datmod: size %lld of shared memory file '%s' is out of range 0 .. %lld\n",
            static_cast<long long>(size), oname.c_str(), static_cast<long long>(kDatamodMaxSize));
        return -1;
    }

    std::lock_guard lock(img_mod_mutex);
    ko::unique_fd fd(::shm_open(oname.c_str(), O_RDWR | O_CREAT | O_EXCL, 0777));
    if (!fd) {
        std::fprintf(stderr, "Cannot create share memory file '%s', errno= %d\n", oname.c_str(),
                     errno);
        return -1;
    }
    // From here on a failure removes the object again.
    ObjectRemover remover(oname);
    // Every user's processes may map the module, whatever the creation mask
    // (set here rather than through the process-wide umask).
    (void)::fchmod(fd.get(), 0777);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        const int err = errno;
        std::fprintf(stderr,
                     "_os_datmod:Cannot ftruncate(size=%zd) shared memory file '%s', errno= %d\n",
                     static_cast<ssize_t>(size), oname.c_str(), err);
        // A size past the process's file-size limit (EFBIG: the program
        // ignores SIGXFSZ) or the room of the shared memory: said, not only
        // logged.
        if (why && no_room_error(err)) {
            const std::string module = oname.size() > 1 ? oname.substr(1) : oname;
            char text[512];
            std::snprintf(text, sizeof text,
                          err == EFBIG ? "the %lld bytes of module '%s' are past the file-size "
                                         "limit of the program; nothing was made"
                                       : "no room in shared memory for the %lld bytes of module "
                                         "'%s'; nothing was made",
                          static_cast<long long>(size), module.c_str());
            *why = text;
        }
        errno = err;
        return -1;
    }
    // Every page is made now, so that writing the module can never fault
    // for want of room: a full shared memory refuses the module here, and
    // the half-made object goes again.
    if (pages == Pages::reserved) {
        if (const int err = reserve_pages(fd.get(), 0, size); err != 0) {
            std::fprintf(stderr,
                         "_os_datmod: Cannot reserve %lld bytes for shared memory file '%s', "
                         "errno= %d\n",
                         static_cast<long long>(size), oname.c_str(), err);
            if (why) {
                const std::string module = oname.size() > 1 ? oname.substr(1) : oname;
                char text[512];
                if (no_room_error(err)) {
                    std::snprintf(text, sizeof text,
                                  "no room in shared memory for the %lld bytes of module '%s'; "
                                  "nothing was made",
                                  static_cast<long long>(size), module.c_str());
                } else if (err == EINTR) {
                    std::snprintf(text, sizeof text,
                                  "making module '%s' was stopped; nothing was made",
                                  module.c_str());
                } else {
                    std::snprintf(text, sizeof text,
                                  "cannot reserve the %lld bytes of module '%s' (errno %d); "
                                  "nothing was made",
                                  static_cast<long long>(size), module.c_str(), err);
                }
                *why = text;
            }
            errno = err;
            return -1;
        }
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "Cannot stat share memory file '%s', errno= %d\n", oname.c_str(),
                     errno);
        st.st_size = static_cast<off_t>(size);
    }
    ko::mapping map = ko::mapping::map_shared(fd.get(), static_cast<std::size_t>(st.st_size));
    if (!map) {
        std::fprintf(stderr, "Cannot mmap share memory file '%s', errno= %d\n", oname.c_str(),
                     errno);
        return -1;
    }
    rec->created = true;
    if (!enter_record(std::move(rec), oname, std::move(map), std::move(fd), st, mod, mod_head))
        return -1;
    remover.dismiss();
    return 0;
}

} // namespace ko::datamod

int _os_datmod(const char *name, std::int64_t size, std::uint16_t * /*attr_rev*/,
               std::uint16_t * /*type_lang*/, std::uint32_t /*perm*/, mh_data **mod,
               mh_com **mod_head) {
    return ko::datamod::create_object(name, size, ko::datamod::Pages::reserved, mod, mod_head,
                                      nullptr);
}

int _os_link(const char *const *namep, mh_com **mod_head, mh_data **mod,
             std::uint16_t * /*type_lang*/, std::uint16_t * /*att_rev*/) {
    std::lock_guard lock(img_mod_mutex);
    if (namep == nullptr || *namep == nullptr || mod == nullptr) return -1;
    std::string oname;
    try {
        oname = ko::datamod::object_name(*namep);
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory\n", stderr);
        return -1;
    }
    ko::unique_fd fd(::shm_open(oname.c_str(), O_RDWR, 0));
    if (!fd) return -1; // no such module: callers probe this way
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "Cannot stat share memory file '%s', errno= %d\n", oname.c_str(),
                     errno);
        return -1;
    }
    sweep_held_locked();
    for (MMap *r = g_records.get(); r != nullptr; r = r->next.get()) {
        if (r->st_dev == st.st_dev && r->st_ino == st.st_ino) {
            ++r->lcount;
            *mod = r->va;
            if (mod_head) *mod_head = r;
            return 0;
        }
    }
    ko::mapping map = ko::mapping::map_shared(fd.get(), static_cast<std::size_t>(st.st_size));
    if (!map) {
        std::fprintf(stderr, "Cannot mmap share memory file '%s', errno= %d\n", oname.c_str(),
                     errno);
        return -1;
    }
    std::unique_ptr<MMap> rec;
    try {
        rec = std::make_unique<MMap>();
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory\n", stderr);
        return -1;
    }
    if (!enter_record(std::move(rec), oname, std::move(map), std::move(fd), st, mod, mod_head))
        return -1;
    return 0;
}

int munlink(mh_com *mod_head) {
    std::lock_guard lock(img_mod_mutex);
    MMap *prev = nullptr;
    MMap *rec = find_record(mod_head, &prev);
    if (rec == nullptr) {
        report_unknown_handle(mod_head);
        return -1;
    }
    drop_link_locked(rec, prev);
    return 0;
}

int _os_unlink(mh_com *mod_head) {
    return munlink(mod_head);
}

int munlink_linux(mh_com *mod_head, int mode) {
    std::lock_guard lock(img_mod_mutex);
    MMap *prev = nullptr;
    MMap *rec = find_record(mod_head, &prev);
    if (rec == nullptr) {
        report_unknown_handle(mod_head);
        return -1;
    }
    bool remove = mode == ImgModUnlinkAll || (mode == ImgModUnlinkCreated && rec->created);
    // The record may go with the link.
    const std::shared_ptr<const ko::datamod::KeptObject> object = rec->object;
    drop_link_locked(rec, prev);
    if (remove && ::shm_unlink(object->object_name.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "munlink_linux: Cannot remove share memory file '%s', errno= %d\n",
                     object->object_name.c_str(), errno);
    }
    if (remove) sweep_held_locked();
    return 0;
}

std::int64_t datamod_mod_size(const void *mod) {
    return ko::datamod::module_room(mod);
}

namespace ko::datamod {

bool hold_mapping(mh_com *mod_head) {
    std::lock_guard lock(img_mod_mutex);
    MMap *prev = nullptr;
    MMap *rec = find_record(mod_head, &prev);
    if (rec == nullptr) return false;
    sweep_held_locked();
    const auto at = std::find(g_held.begin(), g_held.end(), rec);
    const bool held = at != g_held.end();
    if (held) {
        // The most recent again: it goes last.
        g_held.erase(at);
    } else {
        if (g_held.size() >= kHeldMappings) {
            MMap *oldest = g_held.front();
            g_held.erase(g_held.begin());
            drop_held_locked(oldest);
        }
        ++rec->lcount;
    }
    try {
        g_held.push_back(rec);
    } catch (const std::bad_alloc &) {
        drop_held_locked(rec);
    }
    return held;
}

void release_held_mappings() {
    std::lock_guard lock(img_mod_mutex);
    while (!g_held.empty()) {
        MMap *rec = g_held.back();
        g_held.pop_back();
        drop_held_locked(rec);
    }
}

void map_pages(const void *mod, std::int64_t offset, std::int64_t length, bool write) {
#if defined(MADV_POPULATE_WRITE)
    const int advice = write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ;
#else
    const int advice = write ? 23 : 22; // Linux 5.14 on
#endif
    const std::int64_t room = module_room(mod);
    if (offset < 0 || room <= offset) return;
    length = std::min(length, room - offset);
    if (length <= 0) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(mod) + static_cast<std::uintptr_t>(offset);
    const auto from = at & ~(page - 1);
    const auto to = at + static_cast<std::uintptr_t>(length);
    ::madvise(reinterpret_cast<void *>(from), to - from, advice);
}

std::string link_refusal(const char *name) {
    const std::string shown = name ? name : "";
    std::string oname;
    try {
        oname = object_name(shown);
    } catch (const std::bad_alloc &) {
        return "out of memory";
    }
    ko::unique_fd fd(::shm_open(oname.c_str(), O_RDONLY, 0));
    if (!fd) {
        const int e = errno;
        if (e == ENOENT) return "module '" + shown + "' does not exist (never made, or removed)";
        return "module '" + shown + "' cannot be opened: " + std::strerror(e);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return "module '" + shown + "' cannot be looked at: " + std::strerror(errno);
    if (st.st_size < 8)
        return check_module(nullptr, static_cast<std::int64_t>(st.st_size), shown) +
               " (another process cut it)";
    return "module '" + shown + "' cannot be mapped (" + std::to_string(st.st_size) +
           " bytes; see the server's error stream)";
}

bool mapping_still_named(const void *mod) {
    std::shared_lock lock(img_mod_mutex);
    for (const MMap *r = g_records.get(); r != nullptr; r = r->next.get())
        if (r->va == mod) return object_named(r);
    return false;
}

bool find_mapping(const void *mod, MappedObject &out) {
    // Another thread may be dropping a record while this one walks the list.
    std::shared_lock lock(img_mod_mutex);
    for (const MMap *r = g_records.get(); r != nullptr; r = r->next.get()) {
        if (r->va == mod) {
            out.st_dev = r->st_dev;
            out.st_ino = r->st_ino;
            out.mapped = r->size;
            out.object = r->object;
            return true;
        }
    }
    return false;
}

const void *mapping_holding(const void *p, std::int64_t &mapped) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::shared_lock lock(img_mod_mutex);
    for (const MMap *r = g_records.get(); r != nullptr; r = r->next.get()) {
        const auto start = reinterpret_cast<std::uintptr_t>(r->va);
        if (at >= start && at - start < static_cast<std::uintptr_t>(r->size)) {
            mapped = r->size;
            return r->va;
        }
    }
    return nullptr;
}

} // namespace ko::datamod

int datamod_size(const mh_com *mod_head) {
    if (mod_head == nullptr) return -1;
    return static_cast<int>(mod_head->size);
}
