// Safe access to the bytes of a mapped data module: checked against the
// object's size now, reads through the descriptor, writes into reserved
// pages, zeroing by releasing pages.

#include "datamod/access.h"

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

namespace ko::datamod {
namespace {

std::string text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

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

// The mapped object for one access: a copy of the descriptor kept with the
// mapping, or, where the process keeps none for it, the object opened again
// by its name.  When the name is gone or names another object now, the
// mapped object has no name left through which another process could
// change it: `fd` stays -1 and the mapping is used as it is.
struct Opened {
    ko::unique_fd fd;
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

Opened open_object(const MappedObject &m) {
    Opened o;
    o.size = m.mapped;
    const std::string oname = object_name(m.name);
    ko::unique_fd fd(::shm_open(oname.c_str(), O_RDWR, 0));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return o;
    if (!same_object(st, m)) return o;
    learn_object_dir(fd.get(), oname);
    o.size = static_cast<std::int64_t>(st.st_size);
    o.fd = std::move(fd);
    return o;
}

// The object's size now: from the kept descriptor when find_mapping gave
// it, else as open_object finds it.
std::int64_t size_now(const MappedObject &m) {
    if (m.size_now >= 0) return m.size_now;
    const std::string *dir = g_object_dir.load(std::memory_order_acquire);
    if (!dir) return open_object(m).size;
    struct stat st {};
    if (::stat((*dir + object_name(m.name)).c_str(), &st) != 0) {
        // No object of that name: nobody can change ours through it.
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return m.mapped;
        return open_object(m).size;
    }
    return same_object(st, m) ? static_cast<std::int64_t>(st.st_size) : m.mapped;
}

// Looks the mapping up and checks the span against it and against the
// object now; fills `m`, and `o` (the object opened) when given.  Empty, or
// the reason.
std::string checked(const void *mod, std::int64_t offset, std::int64_t length, MappedObject &m,
                    Opened *o) {
    if (!find_mapping(mod, m, o ? MappingDetail::descriptor : MappingDetail::size))
        return "the module is not linked in this process";
    if (offset < 0 || length < 0 || offset > m.mapped - length) {
        return text("module '%s' of %lld bytes has no bytes %lld to %lld", m.name.c_str(),
                    ll(m.mapped), ll(offset), ll(offset + length));
    }
    std::int64_t now = 0;
    if (o) {
        if (m.fd) {
            o->fd = std::move(m.fd);
            o->size = m.size_now;
        } else {
            *o = open_object(m);
        }
        now = o->size;
    } else {
        now = size_now(m);
    }
    if (offset + length > now) {
        return text("module '%s' has shrunk to %lld bytes (another process truncated it), but "
                    "bytes up to %lld are needed",
                    m.name.c_str(), ll(now), ll(offset + length));
    }
    return {};
}

std::string reserve(const MappedObject &m, const Opened &o, std::int64_t offset,
                    std::int64_t length) {
    if (length <= 0 || !o.fd) return {};
    // The object keeps its size: one truncated since the check is not grown
    // again here (the write that follows is refused by its guard).
    int err = 0;
    if (::fallocate(o.fd.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) != 0) {
        err = errno;
        // posix_fallocate returns the error number instead of setting errno.
        if (err == EOPNOTSUPP)
            err = ::posix_fallocate(o.fd.get(), static_cast<off_t>(offset),
                                    static_cast<off_t>(length));
    }
    if (err == 0) return {};
    if (err == ENOSPC || err == ENOMEM || err == EFBIG) {
        return text("no room in shared memory for %lld bytes of module '%s'; nothing was written",
                    ll(length), m.name.c_str());
    }
    return text("cannot reserve %lld bytes of module '%s' (errno %d); nothing was written",
                ll(length), m.name.c_str(), err);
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

MappingGuard::MappingGuard(const void *mod, std::int64_t offset, std::int64_t length) {
    auto f = std::make_unique<Frame>();
    if (length < 0 && find_mapping(mod, f->m)) length = f->m.mapped - offset;
    refusal_ = checked(mod, offset, length, f->m, nullptr);
    if (!refusal_.empty()) return;
    install_handler();
    f->base = static_cast<char *>(const_cast<void *>(mod));
    f->begin = f->base + offset;
    f->end = f->begin + length;
    f->outer = t_frame;
    frame_ = f.release();
    t_frame = frame_;
}

MappingGuard::~MappingGuard() {
    finish();
}

std::string MappingGuard::finish() {
    if (!frame_) return {};
    std::unique_ptr<Frame> f(frame_);
    frame_ = nullptr;
    t_frame = f->outer;
    if (!f->patched) return {};
    // The object's pages go back in place of the zero pages (they are
    // beyond its end now, and are refused until it grows again).  An object
    // that cannot be opened any more keeps the zero pages in this process.
    char *to = page_up(f->end);
    MappedObject again;
    Opened o;
    if (find_mapping(f->base, again, MappingDetail::descriptor) && again.fd)
        o.fd = std::move(again.fd);
    else
        o = open_object(f->m);
    if (o.fd) {
        ::mmap(f->patched, static_cast<std::size_t>(to - f->patched), PROT_READ | PROT_WRITE,
               MAP_FIXED | MAP_SHARED, o.fd.get(), static_cast<off_t>(f->patched - f->base));
    }
    return text("module '%s' shrank while it was used (another process truncated it); the "
                "access was not completed",
                f->m.name.c_str());
}

std::int64_t module_room(const void *mod) {
    MappedObject m;
    if (!find_mapping(mod, m, MappingDetail::size)) return -1;
    return std::min(m.mapped, size_now(m));
}

std::string check_span(const void *mod, std::int64_t offset, std::int64_t length) {
    MappedObject m;
    return checked(mod, offset, length, m, nullptr);
}

std::string read_span(const void *mod, std::int64_t offset, void *to, std::int64_t length) {
    MappedObject m;
    Opened o;
    std::string why = checked(mod, offset, length, m, &o);
    if (!why.empty()) return why;
    if (!o.fd) {
        return guarded(mod, offset, length, [&] {
            std::memmove(to, static_cast<const char *>(mod) + offset,
                         static_cast<std::size_t>(length));
        });
    }
    auto *out = static_cast<char *>(to);
    while (length > 0) {
        const ssize_t n = ::pread(o.fd.get(), out, static_cast<std::size_t>(length), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return text("cannot read module '%s' (errno %d)", m.name.c_str(), errno);
        if (n == 0) {
            return text("module '%s' shrank to %lld bytes while it was read", m.name.c_str(),
                        ll(offset));
        }
        out += n;
        offset += n;
        length -= n;
    }
    return {};
}

std::string reserve_span(void *mod, std::int64_t offset, std::int64_t length) {
    MappedObject m;
    Opened o;
    std::string why = checked(mod, offset, length, m, &o);
    if (!why.empty()) return why;
    return reserve(m, o, offset, length);
}

std::string write_span(void *mod, std::int64_t offset, const void *from, std::int64_t length) {
    std::string why = reserve_span(mod, offset, length);
    if (!why.empty() || length <= 0) return why;
    return guarded(mod, offset, length, [&] {
        std::memmove(static_cast<char *>(mod) + offset, from, static_cast<std::size_t>(length));
    });
}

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
    if (last <= first || !o.fd) return zero(offset, end);
    if (::fallocate(o.fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(first), static_cast<off_t>(last - first)) != 0) {
        // A file system that cannot release pages: write the zeros.
        return zero(offset, end);
    }
    why = zero(offset, first);
    if (why.empty()) why = zero(last, end);
    return why;
}

} // namespace ko::datamod
