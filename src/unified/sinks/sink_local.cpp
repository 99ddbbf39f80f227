// Output sink: a file on the server.  The data go to a new file beside the
// old one, which takes the old one's place only once it is whole: a file
// that cannot be completed (a failed write, flush or close) or an aborted
// one is removed and the old file stays as it was (where no new file can be
// made beside it, the old file is written in place and left empty on
// failure); a device, FIFO or socket is written in place and never removed
// (common/user_file.h).

#include "common/unique_fd.h"
#include "common/user_file.h"
#include "session_api/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct LocalState : UnifSinkState {
    ko::replacement_file file;
    bool failed = false;  // a write failed: the file is incomplete
    bool had_old = false; // a regular file of the name was there at the start
};

// Writes everything to the local file; on failure reports it once.
int write_local(UnifOutput &out, const void *data, long length) {
    auto *st = unif_sink::state_of<LocalState>(out);
    if (!st || !st->file || st->failed) return -1;
    if (length < 1) return 0;
    // A device or FIFO whose reader takes nothing holds the command no
    // longer than the file's stall bound, nor past ^C or the client gone.
    if (st->file.write(data, static_cast<std::size_t>(length))) return 0;
    const int err = errno;
    sv_printf(out.cn, "! Error writing to local file '%s': %s\n", out.filename,
              ko::user_file_detail::reason(err));
    st->failed = true;
    errno = err;
    return -1;
}

int local_init(UnifOutput &out, int, int, int, int) {
    out.state.reset();
    auto st = std::make_unique<LocalState>();
    struct stat old {};
    st->had_old = ::lstat(out.filename, &old) == 0 && S_ISREG(old.st_mode);
    st->file = ko::replacement_file(out.filename, 0644, true, out.min_size);
    if (!st->file) {
        const int err = errno;
        std::fprintf(stderr, "unifoutput: Can't create local file '%s'.\n", out.filename);
        sv_printf(out.cn, "! Cannot create local file '%s': %s\n", out.filename,
                  st->file.why().c_str());
        errno = err;
        return -1;
    }
    out.fd = st->file.fd();
    out.state = std::move(st);
    return 0;
}

int local_term(UnifOutput &out, int abort) {
    auto *st = unif_sink::state_of<LocalState>(out);
    if (!st || !st->file) return -1;
    bool failed = st->failed;
    const bool replacing = !st->file.in_place();
    const bool had_old = st->had_old;
    const bool emptied = st->file.emptied();
    if (!abort && !failed && !st->file.commit(out.do_fsync != 0)) {
        sv_printf(out.cn, "! Cannot complete local file '%s': %s\n", out.filename,
                  st->file.why().c_str());
        failed = true;
    }
    // What was not committed goes: a new file beside the old one is
    // removed and the old file stays as it was; the old file written in
    // place (no new file could be made beside it) is left empty.
    st->file.discard();
    out.fd = -1;
    out.state.reset();
    // An old file written in place and not completed is empty now, also
    // when the read gave up (abort): that is always said.
    if ((failed || abort) && emptied) {
        sv_printf(out.cn,
                  "! Local file '%s' not written: it was written in place, its old contents "
                  "are lost and it was left empty.\n",
                  out.filename);
    } else if (failed && !abort) {
        if (replacing && had_old)
            sv_printf(out.cn, "! Local file '%s' not written: the old file is kept unchanged.\n",
                      out.filename);
        else if (replacing)
            sv_printf(out.cn, "! Local file '%s' not written: no file was made.\n", out.filename);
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
