#pragma once
// The one way to open a file that a command (or a user) names, for reading
// and for writing.  No open ever waits: a FIFO without a writer or a
// reader, or a device, never holds the caller (O_NONBLOCK, also when the
// name is a symbolic link to one), and the kind of the file is checked
// before anything is read, written, created or changed:
//  - read whole (scripts, module and data files, tables): a regular file
//    only;
//  - written afresh (replacement_file): a regular file or link of that
//    name is replaced by a new regular file once that is whole, a device,
//    FIFO or socket is written in place (a FIFO without a reader is refused
//    at once), a directory is refused;
//  - appended to (logs) or updated in place (counters): a regular file
//    only, created when missing (never through a dangling link).
// Each opener fills `why` (or errno) with the reason of a refusal: the
// system's text, "is a directory" (EISDIR) or "is not a regular file"
// (EINVAL).  The callers print their own "! " line and fail; nothing is
// printed here.

#include "common/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// A device or FIFO that is written in place, opened without blocking on a
// FIFO without a reader; empty with errno and `why`, also when the name was
// replaced by a regular file or a folder meanwhile (EBUSY: not ours).
inline unique_fd open_special(const char *path, std::string &why) {
    unique_fd fd(::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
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

// A log started afresh: it is written while the program runs, so it is
// emptied and written in place rather than replaced when whole.  A regular
// file (created when missing; a link of that name is replaced by a new
// file), or a device or FIFO written in place as by replacement_file.
// Empty with errno and `why`.
inline unique_fd open_fresh_log(const char *path, std::string &why, mode_t mode = 0644) {
    struct stat st {};
    if (path && *path && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path) != 0) {
        why = user_file_detail::reason(errno);
        return unique_fd();
    }
    const bool special =
        path && *path && ::lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    unique_fd fd;
    if (special) {
        fd = user_file_detail::open_special(path, why);
    } else {
        fd = user_file_detail::open_regular(path, O_WRONLY | O_CREAT, mode, why);
        if (fd && ::ftruncate(fd.get(), 0) != 0) {
            why = user_file_detail::reason(errno);
            fd.reset();
        }
    }
    return fd;
}

// The same as a stdio stream: nullptr with errno and `why`.
inline std::FILE *fopen_fresh_log(const char *path, std::string &why) {
    unique_fd fd = open_fresh_log(path, why);
    if (!fd) return nullptr;
    std::FILE *f = ::fdopen(fd.get(), "w");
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

// A file written afresh.  The data go to a new file of a unique name in the
// same folder, which takes the place of the old file (a regular file or a
// link of that name) only in commit(), after its last byte and a
// successful close: until then, and for ever when the writer fails, stops
// or goes without commit(), the old file stays as it was and the new one
// is removed.  The new file keeps the old file's mode bits (and owner,
// where the process may), or is made with `mode` (less the umask).
//  - A device, FIFO or socket of that name is written in place (a FIFO
//    without a reader is refused at once); a directory is refused.
//  - Where no new file can be made in the folder (no permission) but the
//    old file can be written, the old file is written in place; a writer
//    that fails then leaves it empty rather than partial.
//  - With `replace` false an existing name is never replaced: EEXIST, at
//    the open or (made meanwhile) at the commit.
// A library that writes by name itself is given write_name() after
// close_for_library().  Failures set errno and why().
class replacement_file {
  public:
    replacement_file() = default;
    explicit replacement_file(const char *path, mode_t mode = 0644, bool replace = true)
        : replace_(replace) {
        open(path, mode);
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
    // The name given, and the name the data go to until commit().
    const std::string &path() const { return path_; }
    const char *write_name() const { return temp_.empty() ? path_.c_str() : temp_.c_str(); }
    // Written in place (a device, FIFO, socket, or the old file itself).
    bool in_place() const { return temp_.empty(); }
    // The reason of the last failure: the system's text, "is a directory".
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
        file_ = ::fdopen(fd_.get(), mode);
        if (!file_) {
            fail(errno);
            return nullptr;
        }
        fd_.release();
        return file_;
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
    // file kept and the new one removed.
    bool commit(bool sync = false) {
        if (!open_) {
            if (why_.empty()) fail(EBADF);
            errno = err_;
            return false;
        }
        int err = 0;
        if (file_) {
            if (std::fflush(file_) != 0 || std::ferror(file_)) err = errno ? errno : EIO;
            if (!err && sync && ::fsync(::fileno(file_)) != 0 && !in_place()) err = errno;
            if (std::fclose(std::exchange(file_, nullptr)) != 0 && !err) err = errno;
        } else if (fd_) {
            if (sync && ::fsync(fd_.get()) != 0 && !in_place()) err = errno;
            if (::close(fd_.release()) != 0 && !err) err = errno;
        }
        if (!err && !temp_.empty()) {
            if (replace_) {
                if (::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
            } else if (::link(temp_.c_str(), path_.c_str()) != 0) {
                err = errno;
            } else {
                ::unlink(temp_.c_str());
            }
            if (!err) temp_.clear();
        }
        if (err) {
            discard();
            return fail(err);
        }
        open_ = false;
        return true;
    }

    // Gives the writing up: the new file is removed (an old file written in
    // place is left empty); a device or FIFO is only closed.
    void discard() {
        if (!open_) return;
        open_ = false;
        // The old file written in place is emptied after the stream's last
        // buffered bytes went in, so that none of them stays.
        unique_fd old;
        if (in_place_regular_) old.reset(::dup(file_ ? ::fileno(file_) : fd_.get()));
        if (file_) std::fclose(std::exchange(file_, nullptr));
        fd_.reset();
        if (old && ::ftruncate(old.get(), 0) != 0) { /* nothing more can be done */
        }
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }

  private:
    bool fail(int e) {
        why_ = user_file_detail::reason(e);
        err_ = errno = e;
        return false;
    }

    void take(replacement_file &o) {
        path_ = std::move(o.path_);
        temp_ = std::move(o.temp_);
        why_ = std::move(o.why_);
        err_ = o.err_;
        fd_ = std::move(o.fd_);
        file_ = std::exchange(o.file_, nullptr);
        open_ = std::exchange(o.open_, false);
        replace_ = o.replace_;
        in_place_regular_ = o.in_place_regular_;
    }

    // A device, FIFO or socket: written in place, never waiting to open.
    bool open_special() {
        std::string why;
        unique_fd fd = user_file_detail::open_special(path_.c_str(), why);
        if (!fd) return fail(errno);
        fd_ = std::move(fd);
        return true;
    }

    // The old regular file itself, emptied, where no new file can be made.
    bool open_old_in_place() {
        unique_fd fd(
            ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat now {};
        if (!fd || ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
            ::ftruncate(fd.get(), 0) != 0)
            return false;
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
        fd_ = std::move(fd);
        in_place_regular_ = true;
        return true;
    }

    // A new file of a unique name beside `path_`.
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
            unique_fd fd(
                ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd) {
                err = errno;
                continue;
            }
            if (old) {
                // Owner first: a change of owner clears the set-id bits.
                if (::fchown(fd.get(), old->st_uid, old->st_gid) != 0) { /* not ours to give */
                }
                ::fchmod(fd.get(), old->st_mode & 07777);
            }
            fd_ = std::move(fd);
            temp_ = std::move(name);
            return true;
        }
        return fail(err);
    }

    void open(const char *path, mode_t mode) {
        if (!path || !*path) {
            fail(ENOENT);
            return;
        }
        path_ = path;
        struct stat st {};
        const bool exists = ::lstat(path, &st) == 0;
        if (!exists && errno != ENOENT) {
            fail(errno);
            return;
        }
        if (exists && S_ISDIR(st.st_mode)) {
            fail(EISDIR);
            return;
        }
        if (exists && !replace_) {
            fail(EEXIST);
            return;
        }
        if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            open_ = open_special();
            return;
        }
        const bool regular = exists && S_ISREG(st.st_mode);
        if (open_temp(mode, regular ? &st : nullptr)) {
            open_ = true;
            return;
        }
        const int err = errno;
        if (regular && (err == EACCES || err == EPERM) && open_old_in_place()) {
            open_ = true;
            return;
        }
        fail(err);
    }

    std::string path_, temp_, why_;
    int err_ = 0;
    unique_fd fd_;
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
            log_ = fopen_log_file(path, why_);
            err_ = errno;
        } else {
            fresh_ = replacement_file(path);
            if (fresh_) fresh_.stream(mode);
            why_ = fresh_.why();
            err_ = errno;
        }
    }
    ~output_stream() {
        if (log_) std::fclose(log_);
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
                why_ = std::strerror(e);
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
    replacement_file fresh_;
    std::string why_;
    int err_ = 0;
};

} // namespace ko
