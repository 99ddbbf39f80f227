#pragma once
// The one way to open a file that a command (or a user) names, for reading
// and for writing.  No open ever waits: a FIFO without a writer or a
// reader, or a device, never holds the caller (O_NONBLOCK, also when the
// name is a symbolic link to one), and the kind of the file is checked
// before anything is read, written, created or changed:
//  - read whole (scripts, module and data files, tables): a regular file
//    only;
//  - written afresh (replacement_file): a symbolic link is followed to its
//    final target (a dangling link makes its target, as the shell's `>`
//    does); a regular file there is replaced by a new regular file once
//    that is whole, a device, FIFO or socket is written in place (a FIFO
//    without a reader is refused at once), a directory is refused;
//  - appended to by a command (output_stream with `append`): as the
//    shell's `>>`, through a link to its target (a dangling link makes
//    it), a device, FIFO or socket written in place;
//  - appended to (logs) or updated in place (counters): a regular file
//    only, created when missing (never through a dangling link);
// A device, FIFO or socket is written without ever blocking
// (write_special): while its reader takes nothing the writer waits at most
// kSpecialStallSeconds, and no longer than the command's stop (^C, its
// client gone); a reader that has gone fails the write (EPIPE, never a
// signal in a program that called ignore_write_signals).
//  - moved aside (a log rolled): never onto a file already there.
// Each opener fills `why` (or errno) with the reason of a refusal: the
// system's text, "is a directory" (EISDIR) or "is not a regular file"
// (EINVAL).  The callers print their own "! " line and fail; nothing is
// printed here.

#include "common/peer_deadline.h"
#include "common/raw_calls.h"
#include "common/send_all.h"
#include "common/stop_question.h"
#include "common/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace ko {

// How long the reader of a FIFO, socket or device written in place may take
// nothing before the write fails (ETIMEDOUT).
inline constexpr int kSpecialStallSeconds = 5;

// A write to a reader that has gone fails with EPIPE, and one past the
// file-size limit with EFBIG, instead of ending the process by a signal:
// called once by each program when it starts.
inline void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace user_file_detail {

// The reason of a refusal or a failed write, as a line shows it after the
// file's name.
inline const char *reason(int e) {
    return e == EISDIR      ? "is a directory"
           : e == EINVAL    ? "is not a regular file"
           : e == ETIMEDOUT ? "its reader took nothing for 5 s"
           : e == EPIPE     ? "its reader has gone"
           : e == EINTR     ? "stopped (^C or the client gone)"
           : e == EFBIG     ? "File too large (past the file-size limit)"
                            : std::strerror(e);
}
static_assert(kSpecialStallSeconds == 5, "the reason of ETIMEDOUT names the bound");

// Writes all `n` bytes of `data` to `fd`, a device, FIFO or socket opened
// non-blocking: what fits goes at once; while the reader takes nothing the
// wait is bounded by kSpecialStallSeconds and ends at the calling command's
// stop.  false with errno: ETIMEDOUT (the reader took nothing), EPIPE (the
// reader has gone), EINTR (stopped), or the system's.
inline bool write_special(int fd, const void *data, std::size_t n) {
    return send_all(fd, {static_cast<const char *>(data), n}, kSpecialStallSeconds,
                    [] { return ko::stop_requested(); });
}

// Writes all `n` bytes to a regular file (`special` false) or to a device,
// FIFO or socket (write_special).  false with errno (EFBIG past the
// file-size limit, ENOSPC).
inline bool write_to(int fd, bool special, const void *data, std::size_t n) {
    if (special) return write_special(fd, data, n);
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A stdio stream on a device, FIFO or socket opened non-blocking: its
// writes go through write_special.  A reader that took nothing for the
// bound or has gone fails every later write at once (a log does not wait
// again for each line).  Owns `fd`; nullptr with errno.
struct SpecialCookie {
    unique_fd fd;
    int gone = 0; // errno of a reader that stalled or left
};
inline ssize_t special_cookie_write(void *cookie, const char *buf, std::size_t n) {
    auto *c = static_cast<SpecialCookie *>(cookie);
    if (c->gone) {
        errno = c->gone;
        return -1;
    }
    if (write_special(c->fd.get(), buf, n)) return static_cast<ssize_t>(n);
    if (errno == ETIMEDOUT || errno == EPIPE) c->gone = errno;
    return -1;
}
inline int special_cookie_close(void *cookie) {
    std::unique_ptr<SpecialCookie> c(static_cast<SpecialCookie *>(cookie));
    return ::close(c->fd.release());
}
inline std::FILE *special_stream(unique_fd fd, const char *mode) {
    auto cookie = std::make_unique<SpecialCookie>();
    cookie->fd = std::move(fd);
    cookie_io_functions_t io{};
    io.write = special_cookie_write;
    io.close = special_cookie_close;
    std::FILE *f = ::fopencookie(cookie.get(), mode, io);
    if (f) cookie.release();
    return f;
}

// Whether `fd` is a device, FIFO or socket (written with write_special).
inline bool is_special(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The stream of `fd` (owned): through write_special for a device, FIFO or
// socket, else plain; nullptr with errno (fd then closed).
inline std::FILE *stream_of(unique_fd fd, const char *mode) {
    if (is_special(fd.get())) return special_stream(std::move(fd), mode);
    std::FILE *f = ko::raw::fdopen(fd.get(), mode);
    if (f) fd.release();
    return f;
}

// The final target of `path`: the name itself unless it is a symbolic
// link, else the link followed (each relative link from its own folder)
// until a name that is no link or does not exist (the target a dangling
// link names).  false with errno (ELOOP for a chain too long).
inline bool final_target(const std::string &path, std::string &target) {
    target = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        char to[4096];
        const ssize_t n = ::readlink(target.c_str(), to, sizeof to - 1);
        if (n < 0) return false;
        to[n] = '\0';
        if (to[0] == '/') {
            target = to;
        } else {
            const std::size_t slash = target.rfind('/');
            target =
                (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + to;
        }
    }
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
    unique_fd fd(ko::raw::open(path, base));
    if (!fd && errno == ENOENT && (flags & O_CREAT)) {
        // Made only where nothing is: never through a dangling link.  One
        // made meanwhile by another process is opened as it is.
        fd.reset(ko::raw::open(path, base | O_CREAT | O_EXCL, mode));
        if (!fd && errno == EEXIST) fd.reset(ko::raw::open(path, base));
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
                   fl < 0 || ko::raw::set_status_flags(fd.get(), fl & ~O_NONBLOCK) != 0) {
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

// A device or FIFO that is written in place, opened without blocking on a
// FIFO without a reader and left non-blocking (written with write_special);
// empty with errno and `why`, also when the name was replaced by a regular
// file or a folder meanwhile (EBUSY: not ours).
inline unique_fd open_special(const char *path, std::string &why) {
    unique_fd fd(ko::raw::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int e = errno;
    struct stat now {};
    if (fd) {
        if (::fstat(fd.get(), &now) != 0)
            e = errno;
        else if (S_ISREG(now.st_mode) || S_ISDIR(now.st_mode))
            e = EBUSY;
        else
            e = 0;
    }
    if (e != 0) {
        fd.reset();
        why = reason(e);
        errno = e;
        return fd;
    }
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
    std::FILE *f = ko::raw::fdopen(fd.get(), mode);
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
    std::FILE *f = ko::raw::fdopen(fd.get(), readable ? "a+" : "a");
    if (!f) {
        why = std::strerror(errno);
        return nullptr;
    }
    fd.release();
    return f;
}

// A log started afresh: it is written while the program runs, so it is
// emptied and written in place rather than replaced when whole.  A regular
// file (created when missing; a symbolic link is followed to its target,
// a dangling one makes it), or a device or FIFO written in place as by
// replacement_file.  Empty with errno and `why`.
inline unique_fd open_fresh_log(const char *path, std::string &why, mode_t mode = 0644) {
    std::string target;
    if (path && *path && !user_file_detail::final_target(path, target)) {
        why = user_file_detail::reason(errno);
        return unique_fd();
    }
    struct stat st {};
    const bool special = !target.empty() && ::lstat(target.c_str(), &st) == 0 &&
                         !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    unique_fd fd;
    if (special) {
        fd = user_file_detail::open_special(target.c_str(), why);
    } else {
        fd = user_file_detail::open_regular(target.empty() ? path : target.c_str(),
                                            O_WRONLY | O_CREAT, mode, why);
        if (fd && ko::raw::ftruncate(fd.get(), 0) != 0) {
            why = user_file_detail::reason(errno);
            fd.reset();
        }
    }
    return fd;
}

// The same as a stdio stream (a device or FIFO written through
// write_special): nullptr with errno and `why`.
inline std::FILE *fopen_fresh_log(const char *path, std::string &why) {
    unique_fd fd = open_fresh_log(path, why);
    if (!fd) return nullptr;
    std::FILE *f = user_file_detail::stream_of(std::move(fd), "w");
    if (!f) why = std::strerror(errno);
    return f;
}

// A file a command appends to, as the shell's `>>` opens it: a symbolic
// link is followed to its final target (a dangling link makes it); a
// regular file there is appended to, created when missing; a device, FIFO
// or socket is written in place (a FIFO without a reader is refused at
// once); a directory is refused.  `made` is set when the file was made
// here.  Empty with errno and `why`.
inline unique_fd open_append_file(const char *path, std::string &why, bool &made,
                                  mode_t mode = 0644) {
    made = false;
    std::string target;
    if (!path || !*path || !user_file_detail::final_target(path, target)) {
        const int e = path && *path ? errno : ENOENT;
        why = user_file_detail::reason(e);
        errno = e;
        return unique_fd();
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return user_file_detail::open_special(target.c_str(), why);
    const bool missing = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
    unique_fd fd =
        user_file_detail::open_regular(target.c_str(), O_WRONLY | O_APPEND | O_CREAT, mode, why);
    made = fd && missing;
    return fd;
}

// A regular file opened to be read and changed in place, created when
// missing (a counter).
inline unique_fd open_update_file(const char *path, std::string &why, mode_t mode = 0644) {
    return user_file_detail::open_regular(path, O_RDWR | O_CREAT, mode, why);
}

// The same for a file that is only read under its lock (a query of a
// counter): never created, so a missing file gives errno ENOENT.
inline unique_fd open_existing_update_file(const char *path, std::string &why) {
    return user_file_detail::open_regular(path, O_RDWR, 0, why);
}

// ---- Moving aside ----

// Gives the file `from` the name `to` (a log rolled aside), never taking the
// place of a file already there: false with errno (EEXIST then).  Where the
// file system cannot rename without replacing, the file gets the new name
// as a second link and loses the old one.
inline bool move_aside(const char *from, const char *to) {
    if (ko::raw::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (ko::raw::link(from, to) != 0) return false;
    if (::unlink(from) != 0) {
        const int e = errno;
        ::unlink(to);
        errno = e;
        return false;
    }
    return true;
}

// Moves `from` aside to `to` or, where a file has that name, to the first
// of `to` with A, B .. Z after it (then another A after the Z) that no file
// has, trying no name longer than `max_name`: a file already there is never
// replaced.  `to` becomes the name taken; false with errno (and `to` the
// last name tried).
inline bool move_aside_lettered(const char *from, std::string &to, std::size_t max_name) {
    const std::size_t plain = to.size();
    while (!move_aside(from, to.c_str())) {
        if (errno != EEXIST || to.size() >= max_name) return false;
        if (to.size() == plain || to.back() == 'Z')
            to += 'A';
        else
            ++to.back();
    }
    return true;
}

// The stamp of a log rolled aside: its modification time as local
// "%Y%m%d%H%M".
enum class LogStamp { ok, no_local_time, no_format };
inline LogStamp log_time_stamp(std::time_t modified, std::string &stamp) {
    std::tm local{};
    if (!::localtime_r(&modified, &local)) return LogStamp::no_local_time;
    char text[32];
    if (std::strftime(text, sizeof text, "%Y%m%d%H%M", &local) == 0) return LogStamp::no_format;
    stamp = text;
    return LogStamp::ok;
}

// ---- Writing afresh ----

// A file written afresh, as the shell's `>` writes it but never half.  A
// symbolic link is followed to its final target, and that is what is
// written: the link stays, a dangling link makes its target.  The data go
// to a new file of a unique name in the target's folder, which takes the
// target's place only in commit(), after its last byte and a successful
// close: until then, and for ever when the writer fails, stops or goes
// without commit(), the old file stays as it was and the new one is
// removed.  The new file keeps the old file's mode bits and owner, or is
// made with `mode` (less the umask).  Other hard links of the old file
// keep the old file.
//  - A file the process may not open for writing is refused with the
//    system's reason (EACCES, EROFS), as by the shell: never replaced.
//  - A device, FIFO or socket is written in place (a FIFO without a reader
//    is refused at once); a directory is refused.
//  - Where the file may be written but not replaced as it is (no new file
//    can be made in its folder, or the new file could not keep the old
//    one's owner: a file of another user, a sticky folder) the old file is
//    emptied and written in place.  A writer that fails then leaves it
//    empty, never partial, and why() says that its old contents are lost.
//    Given the size to be written (`size` >= 0), the room for it is checked
//    before anything is emptied: ENOSPC and the old file kept.
//  - With `replace` false an existing name is never replaced: EEXIST, at
//    the open or (made meanwhile) at the commit.
// A library that writes by name itself is given write_name() after
// close_for_library().  Failures set errno and why().
class replacement_file {
  public:
    replacement_file() = default;
    explicit replacement_file(const char *path, mode_t mode = 0644, bool replace = true,
                              long long size = -1)
        : replace_(replace) {
        open(path, mode, size);
    }
    ~replacement_file() { discard(); }
    replacement_file(replacement_file &&o) noexcept { take(o); }
    replacement_file &operator=(replacement_file &&o) noexcept {
        if (this != &o) {
            discard();
            take(o);
        }
        return *this;
    }
    replacement_file(const replacement_file &) = delete;
    replacement_file &operator=(const replacement_file &) = delete;

    explicit operator bool() const { return open_; }
    // The descriptor written (-1 once a stream holds it or it was closed).
    int fd() const { return fd_.get(); }
    // The file written (a link's final target), and the name the data go
    // to until commit().
    const std::string &path() const { return path_; }
    const char *write_name() const { return temp_.empty() ? path_.c_str() : temp_.c_str(); }
    // Written in place (a device, FIFO, socket, or the old file itself).
    bool in_place() const { return temp_.empty(); }
    // The old regular file itself is written: its old contents are gone.
    bool emptied() const { return in_place_regular_; }
    // For a writer that gives its own reason of a failure: what became of
    // a file written in place ("; the file was written in place: ..."), or
    // "" for any other.
    const char *loss() const { return in_place_regular_ ? lost_note : ""; }
    // The reason of the last failure: the system's text, "is a directory";
    // for a file written in place, also that its old contents are lost.
    const std::string &why() const { return why_; }

    // The descriptor as a stdio stream ("w" or "wb"), owned here: closed by
    // commit() or discard().  nullptr with errno and why().
    std::FILE *stream(const char *mode = "w") {
        if (file_) return file_;
        if (!open_) {
            errno = err_;
            return nullptr;
        }
        if (!fd_) {
            fail(EBADF);
            return nullptr;
        }
        file_ = special() ? user_file_detail::special_stream(std::move(fd_), mode)
                          : ko::raw::fdopen(fd_.get(), mode);
        if (!file_) {
            fail(errno);
            return nullptr;
        }
        fd_.release();
        return file_;
    }

    // Writes all `n` bytes to the descriptor (never once stream() made a
    // stream): a device, FIFO or socket through write_special, bounded.
    // false with errno and why() (EFBIG past the file-size limit, ENOSPC,
    // ETIMEDOUT, EPIPE, EINTR).
    bool write(const void *data, std::size_t n) {
        if (!open_ || !fd_) return fail(open_ ? EBADF : err_ ? err_ : EBADF);
        if (user_file_detail::write_to(fd_.get(), special(), data, n)) return true;
        return fail(errno);
    }

    // The stream made by stream(), or nullptr.
    std::FILE *file() const { return file_; }

    // Closes the descriptor, keeping the new file, for a library that then
    // opens and writes write_name() itself.
    void close_for_library() {
        if (file_) std::fclose(std::exchange(file_, nullptr));
        fd_.reset();
    }

    // The data are whole: flushes (to the disk with `sync`), closes and puts
    // the new file in place of the old.  false with errno and why(), the old
    // file kept and the new one removed (an old file written in place is
    // left empty).
    bool commit(bool sync = false) {
        if (!open_) {
            if (why_.empty()) fail(EBADF);
            errno = err_;
            return false;
        }
        int err = 0;
        if (file_) {
            if (std::fflush(file_) != 0 || std::ferror(file_)) err = errno ? errno : EIO;
            if (!err && sync && ::fsync(::fileno(file_)) != 0 && !special()) err = errno;
            if (std::fclose(std::exchange(file_, nullptr)) != 0 && !err) err = errno;
        } else if (fd_) {
            if (sync && ::fsync(fd_.get()) != 0 && !special()) err = errno;
            if (::close(fd_.release()) != 0 && !err) err = errno;
        }
        if (!err && !temp_.empty()) {
            if (replace_) {
                if (ko::raw::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
            } else if (ko::raw::link(temp_.c_str(), path_.c_str()) != 0) {
                err = errno;
            } else {
                ::unlink(temp_.c_str());
            }
            if (!err) temp_.clear();
        }
        if (err) {
            fail(err); // before discard(), which forgets what was written in place
            const std::string why = why_;
            discard();
            why_ = why;
            errno = err_ = err;
            return false;
        }
        open_ = false;
        kept_.reset();
        in_place_regular_ = false;
        return true;
    }

    // Gives the writing up: the new file is removed (an old file written in
    // place is left empty, and why() says so); a device or FIFO is only
    // closed.
    void discard() {
        if (!open_) return;
        open_ = false;
        if (file_) std::fclose(std::exchange(file_, nullptr));
        fd_.reset();
        // The old file written in place is emptied through a descriptor of
        // its own, after the stream's last buffered bytes went in, so that
        // none of them stays.
        if (kept_) {
            if (ko::raw::ftruncate(kept_.get(), 0) != 0) { /* nothing more can be done */
            }
            kept_.reset();
            if (why_.empty()) why_ = lost_text;
        }
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }

  private:
    static constexpr const char *lost_note =
        "; the file was written in place: its old contents are lost and it was left empty";
    static constexpr const char *lost_text = lost_note + 2;

    bool special() const { return temp_.empty() && !in_place_regular_; }

    bool fail(int e) {
        why_ = user_file_detail::reason(e);
        if (in_place_regular_) why_ = why_ + "; " + lost_text;
        err_ = errno = e;
        return false;
    }

    void take(replacement_file &o) {
        path_ = std::move(o.path_);
        temp_ = std::move(o.temp_);
        why_ = std::move(o.why_);
        err_ = o.err_;
        fd_ = std::move(o.fd_);
        kept_ = std::move(o.kept_);
        file_ = std::exchange(o.file_, nullptr);
        open_ = std::exchange(o.open_, false);
        replace_ = o.replace_;
        in_place_regular_ = std::exchange(o.in_place_regular_, false);
    }

    // A device, FIFO or socket: written in place, never waiting to open.
    bool open_special() {
        std::string why;
        unique_fd fd = user_file_detail::open_special(path_.c_str(), why);
        if (!fd) return fail(errno);
        fd_ = std::move(fd);
        return true;
    }

    // The old regular file itself (`fd`, open for writing), emptied, where
    // it cannot be replaced; first the room for `size` bytes, if known.
    bool open_old_in_place(unique_fd fd, const struct stat &old, long long size) {
        if (size >= 0) {
            struct statvfs fs {};
            if (::fstatvfs(fd.get(), &fs) == 0) {
                const unsigned long long room =
                    static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize +
                    static_cast<unsigned long long>(old.st_blocks) * 512u;
                if (static_cast<unsigned long long>(size) > room) {
                    fail(ENOSPC);
                    why_ += "; the file can only be written in place and its new contents "
                            "would not fit: the old file is kept";
                    return false;
                }
            }
        }
        if (ko::raw::ftruncate(fd.get(), 0) != 0) return fail(errno);
        kept_.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!kept_) return fail(errno);
        fd_ = std::move(fd);
        in_place_regular_ = true;
        return true;
    }

    // A new file of a unique name beside `path_`, with the old file's mode
    // and owner.  EPERM when the owner cannot be given (the new file is
    // then removed again).
    bool open_temp(mode_t mode, const struct stat *old) {
        const std::size_t slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        static std::atomic<unsigned> counter{0};
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            char tag[32];
            const auto t =
                static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
            std::snprintf(tag, sizeof tag, ".%x%x%x", static_cast<unsigned>(::getpid()),
                          counter.fetch_add(1), t & 0xfffff);
            std::string name = dir + "." + base.substr(0, 200) + tag + ".tmp";
            unique_fd fd(ko::raw::open(name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd) {
                err = errno;
                continue;
            }
            if (old) {
                // Owner first: a change of owner clears the set-id bits.
                // A file that would change hands is not replaced.
                if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
                    ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
                    ::unlink(name.c_str());
                    err = EPERM;
                    break;
                }
                ::fchmod(fd.get(), old->st_mode & 07777);
            }
            fd_ = std::move(fd);
            temp_ = std::move(name);
            return true;
        }
        errno = err;
        return false;
    }

    void open(const char *path, mode_t mode, long long size) {
        if (!path || !*path) {
            fail(ENOENT);
            return;
        }
        struct stat st {};
        const bool named = ::lstat(path, &st) == 0;
        if (!named && errno != ENOENT) {
            fail(errno);
            return;
        }
        if (named && !replace_) {
            fail(S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
            return;
        }
        if (!user_file_detail::final_target(path, path_)) {
            fail(errno);
            return;
        }
        const bool exists = ::lstat(path_.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) {
            fail(errno);
            return;
        }
        if (exists && S_ISDIR(st.st_mode)) {
            fail(EISDIR);
            return;
        }
        if (exists && !S_ISREG(st.st_mode)) {
            open_ = open_special();
            return;
        }
        if (!exists) {
            open_ = open_temp(mode, nullptr) || fail(errno);
            return;
        }
        // Only a file the process may write is written, however.
        unique_fd old(ko::raw::open(path_.c_str(),
                                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat now {};
        if (!old || ::fstat(old.get(), &now) != 0) {
            fail(errno);
            return;
        }
        if (!S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            fail(EBUSY); // replaced meanwhile: not ours
            return;
        }
        if (open_temp(mode, &now)) {
            open_ = true;
            return;
        }
        const int err = errno;
        if (err != EACCES && err != EPERM) {
            fail(err);
            return;
        }
        const int fl = ::fcntl(old.get(), F_GETFL);
        if (fl >= 0) ko::raw::set_status_flags(old.get(), fl & ~O_NONBLOCK);
        open_ = open_old_in_place(std::move(old), now, size);
    }

    std::string path_, temp_, why_;
    int err_ = 0;
    unique_fd fd_;
    unique_fd kept_; // the old file written in place, to be emptied on failure
    std::FILE *file_ = nullptr;
    bool open_ = false;
    bool replace_ = true;
    bool in_place_regular_ = false;
};

// A stdio stream written afresh (a replacement_file) or, with `append`, a
// log appended to (fopen_log_file): the writers that offer both.  commit()
// ends either; without it a file written afresh is given up.
class output_stream {
  public:
    output_stream(const char *path, bool append, const char *mode = "w") {
        if (append) {
            // A file this append makes goes again when its data do not all
            // reach it: a write that failed leaves no new file.
            bool made = false;
            unique_fd fd = open_append_file(path, why_, made);
            err_ = errno;
            if (fd && made) user_file_detail::final_target(path, made_);
            if (fd) log_ = user_file_detail::stream_of(std::move(fd), "a");
            if (fd && !log_) {
                err_ = errno;
                why_ = std::strerror(err_);
            }
            if (!log_) made_.clear();
        } else {
            fresh_ = replacement_file(path);
            if (fresh_) fresh_.stream(mode);
            why_ = fresh_.why();
            err_ = errno;
        }
    }
    ~output_stream() {
        if (log_) {
            std::fclose(log_);
            // Given up: a file it made goes.
            if (!made_.empty()) ::unlink(made_.c_str());
        }
    }
    output_stream(const output_stream &) = delete;
    output_stream &operator=(const output_stream &) = delete;

    std::FILE *get() const { return log_ ? log_ : fresh_.file(); }
    explicit operator bool() const { return get() != nullptr; }
    const std::string &why() const { return why_; }
    int error() const { return err_; }

    // false with errno and why() when the data did not all reach the file.
    bool commit() {
        if (log_) {
            const bool had_error = std::ferror(log_) != 0;
            int e = had_error ? EIO : 0;
            if (std::fflush(log_) != 0) e = errno;
            if (std::fclose(std::exchange(log_, nullptr)) != 0 && !e) e = errno;
            if (e) {
                if (!made_.empty()) ::unlink(made_.c_str());
                why_ = user_file_detail::reason(e);
                err_ = errno = e;
            }
            return e == 0;
        }
        const bool ok = fresh_.commit();
        if (!ok) {
            why_ = fresh_.why();
            err_ = errno;
        }
        return ok;
    }

  private:
    std::FILE *log_ = nullptr;
    std::string made_; // the file an append made, while it may still go
    replacement_file fresh_;
    std::string why_;
    int err_ = 0;
};

} // namespace ko
