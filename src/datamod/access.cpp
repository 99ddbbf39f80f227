// Safe access to the bytes of a mapped data module: checked against the
// object's size now, reads through the descriptor, writes into reserved
// pages, zeroing by releasing pages, touches of the mapping under a guard.

#include "datamod/access.h"

#include "common/string_printf.h"
#include "datamod/img_mod.h"

#include "common/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ko::datamod {
namespace {

long long ll(std::int64_t v) {
    return static_cast<long long>(v);
}

std::int64_t page_size() {
    static const std::int64_t size = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? std::int64_t{p} : std::int64_t{4096};
    }();
    return size;
}

// The object for one access: the descriptor kept with the mapping, or,
// where the process keeps none for it, the object opened again by its name.
// When the name is gone or names another object now, the mapped object has
// no name left through which another process could change it: `fd` stays
// -1 and the mapping is used as it is.
struct Opened {
    int fd = -1;
    ko::unique_fd own;     // when opened by name
    std::int64_t size = 0; // the object's size now
};

// The directory the objects' names live in, learnt from the first object
// opened (null until then, or when it cannot be learnt): a check that needs
// only the size looks the object up there in one call, where opening it
// takes three.
std::atomic<const std::string *> g_object_dir{nullptr};

void learn_object_dir(int fd, const std::string &oname) {
    if (g_object_dir.load(std::memory_order_acquire)) return;
    static std::once_flag once;
    std::call_once(once, [&] {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return;
        const std::string path(link, static_cast<std::size_t>(n));
        if (path.size() <= oname.size() ||
            path.compare(path.size() - oname.size(), oname.size(), oname) != 0)
            return;
        static const std::string dir = path.substr(0, path.size() - oname.size());
        g_object_dir.store(&dir, std::memory_order_release);
    });
}

bool same_object(const struct stat &st, const MappedObject &m) {
    return static_cast<std::uint64_t>(st.st_dev) == m.st_dev &&
           static_cast<std::uint64_t>(st.st_ino) == m.st_ino;
}

void open_by_name(const MappedObject &m, Opened &o) {
    o.size = m.mapped;
    const std::string &oname = m.object->object_name;
    ko::unique_fd fd(::shm_open(oname.c_str(), O_RDWR, 0));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    if (!same_object(st, m)) return;
    learn_object_dir(fd.get(), oname);
    o.size = static_cast<std::int64_t>(st.st_size);
    o.fd = fd.get();
    o.own = std::move(fd);
}

void open_object(const MappedObject &m, Opened &o) {
    struct stat st {};
    if (m.fd() >= 0 && ::fstat(m.fd(), &st) == 0) {
        o.fd = m.fd();
        o.size = static_cast<std::int64_t>(st.st_size);
        return;
    }
    open_by_name(m, o);
}

// The object's size now: from the kept descriptor, else as open_object
// finds it.
std::int64_t size_now(const MappedObject &m) {
    struct stat st {};
    if (m.fd() >= 0 && ::fstat(m.fd(), &st) == 0) return static_cast<std::int64_t>(st.st_size);
    const std::string *dir = g_object_dir.load(std::memory_order_acquire);
    Opened o;
    if (!dir) {
        open_by_name(m, o);
        return o.size;
    }
    if (::stat((*dir + m.object->object_name).c_str(), &st) != 0) {
        // No object of that name: nobody can change ours through it.
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return m.mapped;
        open_by_name(m, o);
        return o.size;
    }
    return same_object(st, m) ? static_cast<std::int64_t>(st.st_size) : m.mapped;
}

std::string shrunk(const MappedObject &m, std::int64_t now, std::int64_t end) {
    return ko::string_printf(
        "module '%s' has shrunk to %lld bytes (another process truncated it), but "
        "bytes up to %lld are needed",
        m.name().c_str(), ll(now), ll(end));
}

// Looks the mapping up and checks the span against it (no system call):
// fills `m`; empty, or the reason.
std::string mapped_span(const void *mod, std::int64_t offset, std::int64_t length,
                        MappedObject &m) {
    if (!find_mapping(mod, m)) return "the module is not linked in this process";
    if (offset < 0 || length < 0 || offset > m.mapped - length) {
        return ko::string_printf("module '%s' of %lld bytes has no bytes %lld to %lld",
                                 m.name().c_str(), ll(m.mapped), ll(offset), ll(offset + length));
    }
    return {};
}

// mapped_span, and the span checked against the object now; fills `o`
// (the object opened) when given.
std::string checked(const void *mod, std::int64_t offset, std::int64_t length, MappedObject &m,
                    Opened *o) {
    std::string why = mapped_span(mod, offset, length, m);
    if (!why.empty()) return why;
    std::int64_t now = 0;
    if (o) {
        open_object(m, *o);
        now = o->size;
    } else {
        now = size_now(m);
    }
    if (offset + length > now) return shrunk(m, now, offset + length);
    return {};
}

std::string reserve(const MappedObject &m, const Opened &o, std::int64_t offset,
                    std::int64_t length) {
    if (length <= 0 || o.fd < 0) return {};
    // The object keeps its size: one truncated since the check is not grown
    // again here (the write that follows is refused by its guard).
    const int err = reserve_pages(o.fd, offset, length);
    if (err == 0) return {};
    if (no_room_error(err)) {
        return ko::string_printf(
            "no room in shared memory for %lld bytes of module '%s'; nothing was written",
            ll(length), m.name().c_str());
    }
    return ko::string_printf(
        "cannot reserve %lld bytes of module '%s' (errno %d); nothing was written", ll(length),
        m.name().c_str(), err);
}

// ---- The guard ----
//
// A SIGBUS handler of the process takes over faults inside the span of an
// armed guard of the faulting thread: it maps private zero pages over the
// span from the faulting page on (so the access, done again, succeeds and
// goes nowhere), notes the lowest page it replaced, and returns.  Faults
// anywhere else go to whatever handled SIGBUS before (or end the process
// as they would have).  finish() maps the object's pages back.

std::atomic<std::uintptr_t> g_page{4096};
struct sigaction g_previous {};

} // namespace

struct MappingGuard::Frame {
    char *base = nullptr;  // the mapping
    char *begin = nullptr; // the span
    char *end = nullptr;
    char *patched = nullptr; // the lowest page replaced, or null
    Frame *outer = nullptr;
    MappedObject m;
};

namespace {

thread_local MappingGuard::Frame *t_frame = nullptr;
// A frame kept for the thread's next guard, so that arming one allocates
// nothing.
thread_local std::unique_ptr<MappingGuard::Frame> t_spare;

char *page_down(char *p) {
    const std::uintptr_t page = g_page.load(std::memory_order_relaxed);
    return reinterpret_cast<char *>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
}

char *page_up(char *p) {
    const std::uintptr_t page = g_page.load(std::memory_order_relaxed);
    return reinterpret_cast<char *>((reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1));
}

void on_sigbus(int sig, siginfo_t *info, void *context) {
    char *at = static_cast<char *>(info->si_addr);
    for (MappingGuard::Frame *f = t_frame; f != nullptr; f = f->outer) {
        if (at < f->begin || at >= f->end) continue;
        char *from = page_down(at);
        char *to = f->patched ? f->patched : page_up(f->end);
        if (from < to && ::mmap(from, static_cast<std::size_t>(to - from), PROT_READ | PROT_WRITE,
                                MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
            f->patched = from;
            return;
        }
        break;
    }
    // Not a guarded access: as if this handler were not there.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction != nullptr) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The access faults again and ends the process with SIGBUS.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_page = static_cast<std::uintptr_t>(page_size());
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_previous);
    });
}

} // namespace

namespace {

std::unique_ptr<MappingGuard::Frame> take_frame() {
    if (t_spare) return std::move(t_spare);
    return std::make_unique<MappingGuard::Frame>();
}

void give_frame(std::unique_ptr<MappingGuard::Frame> f) {
    f->m.object.reset();
    f->patched = nullptr;
    if (!t_spare) t_spare = std::move(f);
}

// Maps the object's pages back in place of the zero pages the handler put
// from `f.patched` to the end of the span (they are beyond its end now, and
// are refused until it grows again).  An object that cannot be opened any
// more keeps the zero pages in this process.
void restore_pages(const MappingGuard::Frame &f) {
    char *to = page_up(f.end);
    Opened o;
    if (f.m.fd() >= 0)
        o.fd = f.m.fd();
    else
        open_by_name(f.m, o);
    if (o.fd >= 0) {
        ::mmap(f.patched, static_cast<std::size_t>(to - f.patched), PROT_READ | PROT_WRITE,
               MAP_FIXED | MAP_SHARED, o.fd, static_cast<off_t>(f.patched - f.base));
    }
}

} // namespace

// The proof that the span is still inside the object costs no system call:
// its last byte is read under the armed guard.  Another process can take
// pages from the object only from its end, so when the page of the last
// byte is still there, so is every page before it; when it is gone, the
// read faults and the handler replaces the page, and the guard refuses
// the span with the object's size (a shrink that leaves the last page in
// place cannot fault either).  The read makes the span's last page when it
// was never written, if shared memory has room for it (if not, the fault
// is no refusal: the object's size shows the span whole).
MappingGuard::MappingGuard(const void *mod, std::int64_t offset, std::int64_t length) {
    std::unique_ptr<Frame> f = take_frame();
    if (length < 0 && find_mapping(mod, f->m)) length = f->m.mapped - offset;
    refusal_ = mapped_span(mod, offset, length, f->m);
    if (!refusal_.empty()) {
        give_frame(std::move(f));
        return;
    }
    install_handler();
    f->base = static_cast<char *>(const_cast<void *>(mod));
    base_ = reinterpret_cast<std::byte *>(f->base);
    f->begin = f->base + offset;
    f->end = f->begin + length;
    f->outer = t_frame;
    t_frame = f.get();
    if (length > 0) {
        // The handler runs on this thread: the frame is in place before the
        // read, and what it noted is read after.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        (void)__atomic_load_n(f->end - 1, __ATOMIC_RELAXED);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (f->patched) {
            // Shrunk, or a page never written that shared memory has no
            // room to make: the object's size tells which.
            t_frame = f->outer;
            restore_pages(*f);
            f->patched = nullptr;
            const std::int64_t now = size_now(f->m);
            if (now < offset + length) {
                refusal_ = shrunk(f->m, now, offset + length);
                give_frame(std::move(f));
                return;
            }
            // The span is whole; a touch of the missing page is taken
            // over as any fault is.
            t_frame = f.get();
        }
    }
    frame_ = f.release();
}

MappingGuard::~MappingGuard() {
    finish();
}

std::string MappingGuard::finish() {
    if (!frame_) return {};
    std::unique_ptr<Frame> f(frame_);
    frame_ = nullptr;
    base_ = nullptr;
    // Guards may end in any order: the frame leaves the thread's list
    // where it is (one store, so the handler always finds a whole list).
    if (t_frame == f.get()) {
        t_frame = f->outer;
    } else {
        for (Frame *p = t_frame; p != nullptr; p = p->outer)
            if (p->outer == f.get()) {
                p->outer = f->outer;
                break;
            }
    }
    if (!f->patched) {
        give_frame(std::move(f));
        return {};
    }
    restore_pages(*f);
    // A fault inside the span is a truncation only when the object is now
    // smaller than the span; else a page could not be made for want of room.
    const std::int64_t need = f->end - f->base;
    const std::int64_t now = size_now(f->m);
    std::string why =
        now < need ? ko::string_printf(
                         "module '%s' shrank while it was used (another process truncated it "
                         "to %lld bytes); the access was not completed",
                         f->m.name().c_str(), ll(now))
                   : ko::string_printf(
                         "no room in shared memory for a page of module '%s'; the access was "
                         "not completed",
                         f->m.name().c_str());
    give_frame(std::move(f));
    return why;
}

GuardSet::~GuardSet() {
    finish();
}

std::string GuardSet::cover(const void *p) {
    if (p == nullptr) return {};
    const char *at = static_cast<const char *>(p);
    for (const Held &h : guards_)
        if (at >= h.begin && at < h.end) return {};
    std::int64_t mapped = 0;
    const void *start = mapping_holding(p, mapped);
    if (start == nullptr) return {};
    auto guard = std::make_unique<MappingGuard>(start, 0, mapped);
    if (!guard->refusal().empty()) return guard->refusal();
    const char *begin = static_cast<const char *>(start);
    guards_.push_back({begin, begin + mapped, std::move(guard)});
    return {};
}

std::string GuardSet::finish() {
    std::string first;
    // Guards nest: the newest is disarmed first.
    while (!guards_.empty()) {
        std::string why = guards_.back().guard->finish();
        if (first.empty()) first = std::move(why);
        guards_.pop_back();
    }
    return first;
}

std::int64_t module_room(const void *mod) {
    MappedObject m;
    if (!find_mapping(mod, m)) return -1;
    return std::min(m.mapped, size_now(m));
}

std::string check_holding_module(const void *p) {
    std::int64_t mapped = 0;
    const void *mod = p ? mapping_holding(p, mapped) : nullptr;
    MappedObject m;
    if (mod == nullptr || !find_mapping(mod, m)) return {};
    if (!mapping_still_named(mod))
        return ko::string_printf("module '%s' was removed since it was linked (its name now "
                                 "gives another object, or none)",
                                 m.name().c_str());
    if (const std::int64_t now = size_now(m); now < m.mapped) return shrunk(m, now, m.mapped);
    return {};
}

std::string check_span(const void *mod, std::int64_t offset, std::int64_t length) {
    MappedObject m;
    return checked(mod, offset, length, m, nullptr);
}

namespace {

// Spans from this size on are copied through the mapping when all their
// pages are in memory (below it one read costs less than the check).
constexpr std::int64_t kMappedCopyMin = 256 * 1024;

// True when every page of the span is in memory.  A page never written
// (a hole of a sparse module) is not: reading it through the mapping
// would allocate it, where a read of the object gives zeros for nothing.
bool resident(const void *mod, std::int64_t offset, std::int64_t length) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(mod) + static_cast<std::uintptr_t>(offset);
    const std::uintptr_t start = first & ~(page - 1);
    const std::uintptr_t stop = first + static_cast<std::uintptr_t>(length);
    const std::size_t pages = (stop - start + page - 1) / page;
    thread_local std::vector<unsigned char> in;
    in.resize(pages);
    if (::mincore(reinterpret_cast<void *>(start), stop - start, in.data()) != 0) return false;
    return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

} // namespace

std::string read_span(const void *mod, std::int64_t offset, void *to, std::int64_t length) {
    MappedObject m;
    std::string why = mapped_span(mod, offset, length, m);
    if (!why.empty()) return why;
    // The read itself proves the span is inside the object: it stops at
    // the object's end.  Else the object is opened by its name, or, with no
    // name left, used through the mapping.
    Opened o;
    if (m.fd() >= 0 && length > 0) {
        o.fd = m.fd();
    } else {
        why = checked(mod, offset, length, m, &o);
        if (!why.empty()) return why;
    }
    if (o.fd < 0) {
        return guarded(mod, offset, length, [&] {
            std::memmove(to, static_cast<const char *>(mod) + offset,
                         static_cast<std::size_t>(length));
        });
    }
    const std::int64_t end = offset + length;
    if (length >= kMappedCopyMin && resident(mod, offset, length)) {
        // Every page of a large span is in memory: one copy from the
        // mapping instead of the kernel's copy page by page.  The size is
        // checked exactly first (the guard alone proves it only to the
        // page), and the guard still catches a truncation during the copy.
        if (const std::int64_t now = size_now(m); now < end) return shrunk(m, now, end);
        return guarded(mod, offset, length, [&] {
            std::memcpy(to, static_cast<const char *>(mod) + offset,
                        static_cast<std::size_t>(length));
        });
    }
    auto *out = static_cast<char *>(to);
    while (length > 0) {
        const ssize_t n = ::pread(o.fd, out, static_cast<std::size_t>(length), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return ko::string_printf("cannot read module '%s' (errno %d)", m.name().c_str(), errno);
        if (n == 0) {
            const std::int64_t now = size_now(m);
            if (now < end) return shrunk(m, now, end);
            return ko::string_printf("module '%s' shrank to %lld bytes while it was read",
                                     m.name().c_str(), ll(offset));
        }
        out += n;
        offset += n;
        length -= n;
    }
    return {};
}

std::unique_ptr<MappingGuard> guard_resident_span(const void *mod, std::int64_t offset,
                                                  std::int64_t length) {
    MappedObject m;
    if (length <= 0 || !mapped_span(mod, offset, length, m).empty()) return nullptr;
    if (!resident(mod, offset, length) || size_now(m) < offset + length) return nullptr;
    auto guard = std::make_unique<MappingGuard>(mod, offset, length);
    if (!guard->refusal().empty()) return nullptr;
    return guard;
}

std::string reserve_span(void *mod, std::int64_t offset, std::int64_t length) {
    MappedObject m;
    Opened o;
    std::string why = checked(mod, offset, length, m, &o);
    if (!why.empty()) return why;
    // Pages in memory exist: a large span all in memory (a module written
    // before) needs no reserving, which walks every page of it.
    if (length >= kMappedCopyMin && resident(mod, offset, length)) return {};
    return reserve(m, o, offset, length);
}

std::string write_span(void *mod, std::int64_t offset, const void *from, std::int64_t length) {
    std::string why = reserve_span(mod, offset, length);
    if (!why.empty() || length <= 0) return why;
    return guarded(mod, offset, length, [&] {
        std::memmove(static_cast<char *>(mod) + offset, from, static_cast<std::size_t>(length));
    });
}

namespace {

// True when every page of the object exists (a module made with its pages
// reserved): clearing it writes zeros and keeps the pages, so that no later
// write can fault for want of room.  Releasing pages is for sparse modules.
bool fully_reserved(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    return static_cast<std::int64_t>(st.st_blocks) * 512 >= static_cast<std::int64_t>(st.st_size);
}

} // namespace

std::string zero_span(void *mod, std::int64_t offset, std::int64_t length) {
    MappedObject m;
    Opened o;
    std::string why = checked(mod, offset, length, m, &o);
    if (!why.empty()) return why;
    if (length <= 0) return {};
    const std::int64_t page = page_size();
    const std::int64_t end = offset + length;
    const std::int64_t first = (offset + page - 1) / page * page; // first whole page
    const std::int64_t last = end / page * page;                  // end of the last whole page
    auto *base = static_cast<char *>(mod);
    auto zero = [&](std::int64_t from, std::int64_t to) -> std::string {
        if (to <= from) return {};
        std::string r = reserve(m, o, from, to - from);
        if (!r.empty()) return r;
        return guarded(mod, from, to - from,
                       [&] { std::memset(base + from, 0, static_cast<std::size_t>(to - from)); });
    };
    if (last <= first || o.fd < 0 || fully_reserved(o.fd)) return zero(offset, end);
    if (::fallocate(o.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first),
                    static_cast<off_t>(last - first)) != 0) {
        // A file system that cannot release pages: write the zeros.
        return zero(offset, end);
    }
    why = zero(offset, first);
    if (why.empty()) why = zero(last, end);
    return why;
}

} // namespace ko::datamod
