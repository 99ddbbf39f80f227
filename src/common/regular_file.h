#pragma once
// Opens a file that a command names to be read whole.  Only a regular file
// is taken: a FIFO, a device or a directory is refused without ever waiting
// (the open does not wait for a FIFO's writer, and nothing is read before
// the type is known).

#include "common/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace ko {

// The open descriptor (blocking, close-on-exec), or an empty one with errno
// and `why` set: the system's text, or "is a directory" (EISDIR) or "is not
// a regular file" (EINVAL).
inline unique_fd open_regular_file(const char *path, std::string &why) {
    unique_fd fd(::open(path ? path : "", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int e = errno;
    if (fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            e = errno;
        } else if (S_ISDIR(st.st_mode)) {
            e = EISDIR;
        } else if (!S_ISREG(st.st_mode)) {
            e = EINVAL;
        } else if (const int flags = ::fcntl(fd.get(), F_GETFL);
                   flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            e = errno;
        } else {
            return fd;
        }
        fd.reset();
    }
    why = e == EISDIR ? "is a directory" : e == EINVAL ? "is not a regular file" : std::strerror(e);
    errno = e;
    return fd;
}

} // namespace ko
