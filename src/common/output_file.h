#pragma once
// Opening a local file to write it afresh.  Only what the writer makes is
// replaced: a regular file or a symbolic link of that name is removed and
// a new regular file created in its place (never reached through a link
// planted after the removal); a device, FIFO or socket is opened for
// writing as it is and never removed (a FIFO without a reader is refused
// at once rather than waited for); a directory is refused with EISDIR.
// The writers report a refusal with their own "! " line, errno kept.

#include "common/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ko {

struct output_file {
    unique_fd fd;
    // A regular file was created: the writer may remove it again when it
    // cannot complete it.  Never set for a device, FIFO or socket.
    bool created = false;
    explicit operator bool() const { return bool(fd); }
};

inline output_file open_output_file(const char *path, mode_t mode = 0644) {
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
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            // Written in place.  O_NONBLOCK makes a FIFO without a reader
            // fail (ENXIO) instead of waiting; the writes then block as usual.
            int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
