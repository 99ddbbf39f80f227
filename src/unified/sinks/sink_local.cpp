// Output sink: a file on the server.  A file that cannot be completed (a
// failed write, flush or close) is removed and the failure reported, as is
// an aborted one; a device, FIFO or socket written in place is never
// removed (common/user_file.h).

#include "common/unique_fd.h"
#include "common/user_file.h"
#include "lang/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

struct LocalState : UnifSinkState {
    ko::unique_fd fd;
    bool failed = false;  // a write failed: the file is incomplete
    bool created = false; // a regular file made here, removed when incomplete
};

// Writes everything to the local file; on failure reports it once.
int write_local(UnifOutput &out, const void *data, long length) {
    auto *st = unif_sink::state_of<LocalState>(out);
    if (!st || !st->fd || st->failed) return -1;
    int fd = st->fd.get();
    int rc = unif_sink::write_all(data, length, [fd](const char *p, long n) {
        ssize_t w;
        do {
            w = ::write(fd, p, static_cast<std::size_t>(n));
        } while (w < 0 && errno == EINTR);
        return w;
    });
    if (rc != 0) {
        int err = errno;
        sv_printf(out.cn, "! Error writing to local file '%s': %s\n", out.filename,
                  std::strerror(err));
        st->failed = true;
        errno = err;
    }
    return rc;
}

int local_init(UnifOutput &out, int, int, int, int) {
    out.state.reset();
    ko::output_file f = ko::open_output_file(out.filename, 0744);
    if (!f) {
        int err = errno;
        std::fprintf(stderr, "unifoutput: Can't create local file '%s'.\n", out.filename);
        if (err == EISDIR)
            sv_printf(out.cn, "! Cannot write local file '%s': it is a directory\n", out.filename);
        errno = err;
        return -1;
    }
    auto st = std::make_unique<LocalState>();
    st->created = f.created;
    out.fd = f.fd.get();
    st->fd = std::move(f.fd);
    out.state = std::move(st);
    return 0;
}

int local_term(UnifOutput &out, int abort) {
    auto *st = unif_sink::state_of<LocalState>(out);
    if (!st || !st->fd) return -1;
    bool failed = st->failed;
    const bool created = st->created;
    if (!abort && !failed && out.do_fsync && ::fsync(st->fd.get()) != 0) {
        sv_printf(out.cn, "! Cannot flush local file '%s' to disk: %s\n", out.filename,
                  std::strerror(errno));
        failed = true;
    }
    if (::close(st->fd.release()) != 0 && !abort && !failed) {
        sv_printf(out.cn, "! Cannot close local file '%s': %s\n", out.filename,
                  std::strerror(errno));
        failed = true;
    }
    out.fd = -1;
    out.state.reset();
    if ((abort || failed) && created) {
        ko::discard_output_file(out.filename, created);
        if (!abort) sv_printf(out.cn, "! Incomplete local file '%s' removed.\n", out.filename);
    }
    return failed && !abort ? -1 : 0;
}

void local_vprintf(UnifOutput &out, const char *format, va_list ap) {
    std::string text = unif_sink::vformat(format, ap);
    write_local(out, text.data(), static_cast<long>(text.size()));
}

int local_write(UnifOutput &out, const void *data, int length) {
    return write_local(out, data, length);
}

} // namespace

const UnifSinkOps unif_local_sink{local_init, local_term, local_vprintf, local_write};
