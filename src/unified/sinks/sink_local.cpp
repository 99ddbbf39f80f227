// Output sink: a file on the server.  A file that cannot be completed (a
// failed write, flush or close) is removed and the failure reported, as is
// an aborted one.

#include "common/unique_fd.h"
#include "lang/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

ko::unique_fd g_local_fd;
bool g_failed = false; // a write failed: the file is incomplete

// Writes everything to the local file; on failure reports it once.
int write_local(const void *data, long length) {
    UnifOutput *out = unif_sink::current_output();
    if (!out || !g_local_fd) return -1;
    if (g_failed) return -1;
    int fd = g_local_fd.get();
    int rc = unif_sink::write_all(data, length, [fd](const char *p, long n) {
        ssize_t w;
        do {
            w = ::write(fd, p, static_cast<std::size_t>(n));
        } while (w < 0 && errno == EINTR);
        return w;
    });
    if (rc != 0) {
        int err = errno;
        sv_printf(out->cn, "! Error writing to local file '%s': %s\n", out->filename,
                  std::strerror(err));
        g_failed = true;
        errno = err;
    }
    return rc;
}

} // namespace

namespace unif_sink {

int local_init(int, int, int, int) {
    UnifOutput *out = current_output();
    if (!out) return -1;
    g_failed = false;
    g_local_fd.reset();
    ::unlink(out->filename);
    // O_EXCL: the file is made anew here, never reached through a link
    // planted after the removal.
    int fd = ::open(out->filename, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0744);
    if (fd < 0) {
        int err = errno;
        std::fprintf(stderr, "unifoutput: Can't create local file '%s'.\n", out->filename);
        errno = err;
        return -1;
    }
    g_local_fd.reset(fd);
    out->fd = fd;
    return 0;
}

int local_term(int abort) {
    UnifOutput *out = current_output();
    if (!out || !g_local_fd) return -1;
    bool failed = g_failed;
    if (!abort && !failed && out->do_fsync && ::fsync(g_local_fd.get()) != 0) {
        sv_printf(out->cn, "! Cannot flush local file '%s' to disk: %s\n", out->filename,
                  std::strerror(errno));
        failed = true;
    }
    if (::close(g_local_fd.release()) != 0 && !abort && !failed) {
        sv_printf(out->cn, "! Cannot close local file '%s': %s\n", out->filename,
                  std::strerror(errno));
        failed = true;
    }
    out->fd = -1;
    g_failed = false;
    if (abort || failed) {
        ::unlink(out->filename);
        if (!abort) sv_printf(out->cn, "! Incomplete local file '%s' removed.\n", out->filename);
    }
    return failed && !abort ? -1 : 0;
}

void local_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    write_local(text.data(), static_cast<long>(text.size()));
}

int local_write(const void *data, int length) {
    return write_local(data, length);
}

} // namespace unif_sink
