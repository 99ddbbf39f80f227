#pragma once
// The one way to open a file that a command (or a user) names, for reading
// and for writing.  No open ever waits: a FIFO without a writer or a
// reader, or a device, never holds the caller (O_NONBLOCK, also when the
// name is a symbolic link to one), and the kind of the file is checked
// before anything is read, written, created or changed:
//  - read whole (scripts, module and data files, tables): a regular file
//    only;
//  - written afresh (open_output_file): a regular file or link of that
//    name is replaced by a new regular file, a device, FIFO or socket is
//    written in place (a FIFO without a reader is refused at once), a
//    directory is refused;
//  - appended to (logs) or updated in place (counters): a regular file
//    only, created when missing (never through a dangling link).
// Each opener fills `why` (or errno) with the reason of a refusal: the
// system's text, "is a directory" (EISDIR) or "is not a regular file"
// (EINVAL).  The callers print their own "! " line and fail; nothing is
// printed here.

#include "common/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ko {

namespace user_file_detail {

inline const char *reason(int e) {
    return e == EISDIR   ? "is a directory"
           : e == EINVAL ? "is not a regular file"
                         : std::strerror(e);
}

// Opens with O_NONBLOCK, checks that a regular file was opened and makes
// the descriptor blocking again; empty with errno and `why` set otherwise.
inline unique_fd open_regular(const char *path, int flags, mode_t mode, std::string &why) {
    if (!path || !*path) {
        why = reason(ENOENT);
        errno = ENOENT;
        return unique_fd();
    }
    const int base = (flags & ~O_CREAT) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_fd fd(::open(path, base));
    if (!fd && errno == ENOENT && (flags & O_CREAT)) {
        // Made only where nothing is: never through a dangling link.  One
        // made meanwhile by another process is opened as it is.
        fd.reset(::open(path, base | O_CREAT | O_EXCL, mode));
        if (!fd && errno == EEXIST) fd.reset(::open(path, base));
    }
    int e = errno;
    if (fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            e = errno;
        } else if (S_ISDIR(st.st_mode)) {
            e = EISDIR;
        } else if (!S_ISREG(st.st_mode)) {
            e = EINVAL;
        } else if (const int fl = ::fcntl(fd.get(), F_GETFL);
                   fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
            e = errno;
        } else {
            return fd;
        }
        fd.reset();
    }
    why = reason(e);
    errno = e;
    return fd;
}

} // namespace user_file_detail

// ---- Reading ----

// A regular file opened to be read (blocking, close-on-exec).
inline unique_fd open_regular_file(const char *path, std::string &why) {
    return user_file_detail::open_regular(path, O_RDONLY, 0, why);
}

// The same as a stdio stream ("r" or "rb"): nullptr with errno and `why`.
inline std::FILE *fopen_regular_file(const char *path, std::string &why, const char *mode = "r") {
    unique_fd fd = open_regular_file(path, why);
    if (!fd) return nullptr;
    std::FILE *f = ::fdopen(fd.get(), mode);
    if (!f) {
        why = std::strerror(errno);
        return nullptr;
    }
    fd.release();
    return f;
}

// Reads a regular file of at most `limit` bytes whole into `text`: false
// with `why` (also for a read error, e.g. a file of the process file system
// that cannot be read, and for a file larger than `limit`).
inline bool read_regular_file(const char *path, std::string &text, std::string &why,
                              std::size_t limit = std::size_t{64} << 20) {
    text.clear();
    unique_fd fd = open_regular_file(path, why);
    if (!fd) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            why = "is larger than " + std::to_string(limit) + " bytes";
            errno = EFBIG;
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// ---- Appending and updating ----

// A regular file opened to be appended to, created when missing (a log);
// also to be read with `readable`.
inline unique_fd open_log_file(const char *path, std::string &why, mode_t mode = 0644,
                               bool readable = false) {
    return user_file_detail::open_regular(path, (readable ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT,
                                          mode, why);
}

// The same as a stdio stream opened "a" (or "a+"): nullptr with errno and
// `why`.
inline std::FILE *fopen_log_file(const char *path, std::string &why, const char *mode = "a") {
    const bool readable = std::strchr(mode, '+') != nullptr;
    unique_fd fd = open_log_file(path, why, 0644, readable);
    if (!fd) return nullptr;
    std::FILE *f = ::fdopen(fd.get(), readable ? "a+" : "a");
    if (!f) {
        why = std::strerror(errno);
        return nullptr;
    }
    fd.release();
    return f;
}

// A regular file opened to be read and changed in place, created when
// missing (a counter).
inline unique_fd open_update_file(const char *path, std::string &why, mode_t mode = 0644) {
    return user_file_detail::open_regular(path, O_RDWR | O_CREAT, mode, why);
}

// ---- Writing afresh ----

struct output_file {
    unique_fd fd;
    // A regular file was created: the writer may remove it again when it
    // cannot complete it.  Never set for a device, FIFO or socket.
    bool created = false;
    explicit operator bool() const { return bool(fd); }
};

// Opens `path` to be written afresh (see above); errno set on failure.
// With `replace` false an existing file is never replaced: EEXIST.
inline output_file open_output_file(const char *path, mode_t mode = 0644, bool replace = true) {
    output_file out;
    if (!path || !*path) {
        errno = ENOENT;
        return out;
    }
    struct stat st {};
    if (::lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return out;
        }
        if (!replace) {
            errno = EEXIST;
            return out;
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            // Written in place.  O_NONBLOCK makes a FIFO without a reader
            // fail (ENXIO) instead of waiting; the writes then block as usual.
            int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return out;
            out.fd.reset(fd);
            struct stat now {};
            if (::fstat(fd, &now) != 0 || S_ISREG(now.st_mode) || S_ISDIR(now.st_mode)) {
                // Replaced by something else meanwhile: not ours to write.
                out.fd.reset();
                errno = EBUSY;
                return out;
            }
            const int fl = ::fcntl(fd, F_GETFL);
            if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            return out;
        }
        if (::unlink(path) != 0 && errno != ENOENT) return out;
    } else if (errno != ENOENT) {
        return out;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return out;
    out.fd.reset(fd);
    out.created = true;
    return out;
}

// Removes a file that open_output_file created and the writer could not
// complete; anything else (a device, FIFO or socket written in place) stays.
inline void discard_output_file(const char *path, const output_file &f) {
    if (f.created && path) ::unlink(path);
}
inline void discard_output_file(const char *path, bool created) {
    if (created && path) ::unlink(path);
}

// The same as a stdio stream ("w" or "wb"): nullptr with errno set.
inline std::FILE *fopen_output_file(const char *path, const char *mode = "w",
                                    bool *created = nullptr) {
    output_file f = open_output_file(path);
    if (created) *created = f.created;
    if (!f) return nullptr;
    std::FILE *s = ::fdopen(f.fd.get(), mode);
    if (!s) {
        const int err = errno;
        discard_output_file(path, f);
        errno = err;
        return nullptr;
    }
    f.fd.release();
    return s;
}

} // namespace ko
