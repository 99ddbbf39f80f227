// Safe access to the bytes of a mapped data module: checked against the
// object's size now, reads through the descriptor, writes into reserved
// pages, zeroing by releasing pages.

#include "datamod/access.h"

#include "datamod/img_mod.h"

#include "common/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

// The mapped object, opened again by its name for one access (no
// descriptor is kept per module).  When the name is gone or names another
// object now, the mapped object has no name left through which another
// process could change it: `fd` stays -1 and the mapping is used as it is.
struct Opened {
    ko::unique_fd fd;
    std::int64_t size = 0; // the object's size now
};

Opened open_object(const MappedObject &m) {
    Opened o;
    o.size = m.mapped;
    ko::unique_fd fd(::shm_open(object_name(m.name).c_str(), O_RDWR, 0));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return o;
    if (static_cast<std::uint64_t>(st.st_dev) != m.st_dev ||
        static_cast<std::uint64_t>(st.st_ino) != m.st_ino)
        return o;
    o.size = static_cast<std::int64_t>(st.st_size);
    o.fd = std::move(fd);
    return o;
}

// Looks the mapping up and checks the span against it and against the
// object now; fills `m` and `o`.  Empty, or the reason.
std::string checked(const void *mod, std::int64_t offset, std::int64_t length, MappedObject &m,
                    Opened &o) {
    if (!find_mapping(mod, m)) return "the module is not linked in this process";
    if (offset < 0 || length < 0 || offset > m.mapped - length) {
        return text("module '%s' of %lld bytes has no bytes %lld to %lld", m.name.c_str(),
                    ll(m.mapped), ll(offset), ll(offset + length));
    }
    o = open_object(m);
    const std::int64_t now = o.size;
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
    // posix_fallocate returns the error number instead of setting errno.
    const int err =
        ::posix_fallocate(o.fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length));
    if (err == 0) return {};
    if (err == ENOSPC || err == ENOMEM || err == EFBIG) {
        return text("no room in shared memory for %lld bytes of module '%s'; nothing was written",
                    ll(length), m.name.c_str());
    }
    return text("cannot reserve %lld bytes of module '%s' (errno %d); nothing was written",
                ll(length), m.name.c_str(), err);
}

} // namespace

std::int64_t module_room(const void *mod) {
    MappedObject m;
    if (!find_mapping(mod, m)) return -1;
    return std::min(m.mapped, open_object(m).size);
}

std::string check_span(const void *mod, std::int64_t offset, std::int64_t length) {
    MappedObject m;
    Opened o;
    return checked(mod, offset, length, m, o);
}

std::string read_span(const void *mod, std::int64_t offset, void *to, std::int64_t length) {
    MappedObject m;
    Opened o;
    std::string why = checked(mod, offset, length, m, o);
    if (!why.empty()) return why;
    if (!o.fd) {
        if (length > 0)
            std::memmove(to, static_cast<const char *>(mod) + offset,
                         static_cast<std::size_t>(length));
        return {};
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
    std::string why = checked(mod, offset, length, m, o);
    if (!why.empty()) return why;
    return reserve(m, o, offset, length);
}

std::string write_span(void *mod, std::int64_t offset, const void *from, std::int64_t length) {
    std::string why = reserve_span(mod, offset, length);
    if (!why.empty()) return why;
    if (length > 0)
        std::memmove(static_cast<char *>(mod) + offset, from, static_cast<std::size_t>(length));
    return {};
}

std::string zero_span(void *mod, std::int64_t offset, std::int64_t length) {
    MappedObject m;
    Opened o;
    std::string why = checked(mod, offset, length, m, o);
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
        if (r.empty()) std::memset(base + from, 0, static_cast<std::size_t>(to - from));
        return r;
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
