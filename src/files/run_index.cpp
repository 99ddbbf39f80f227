// The run index of a data directory: index.txt and koserver.log, locally
// under a lockf lock or on another machine by FTP.

#include "files/run_index.h"

#include "common/line_report.h"
#include "common/path_join.h"
#include "common/peer_deadline.h"
#include "common/string_printf.h"
#include "common/unique_fd.h"
#include "common/user_file.h"
#include "files/file_io.h"
#include "files/ftp_account.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using ko::files::write_all;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One integer literal with automatic base at `pos` (after blanks); false
// when there is none or it does not fit an int.
bool read_int(std::string_view text, std::size_t &pos, long &value) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    const std::string word(text.substr(pos, std::min<std::size_t>(text.size() - pos, 64)));
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(word.c_str(), &end, 0);
    if (end == word.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    pos += static_cast<std::size_t>(end - word.c_str());
    value = v;
    return true;
}

// Index text as shown in an error line: control bytes escaped, so the
// line stays one line.
std::string shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += ko::string_printf("\\x%02x", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Reads `size` bytes from the start of fd; false when a read fails or the
// file ends early.
bool read_start(int fd, std::string &text, std::size_t size) {
    text.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, text.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::tm local_time(std::time_t now) {
    if (now == 0) now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return tm;
}

// One log entry in three pieces: the new-index lines, the script-name
// line and the rest (comments and the file line).
struct EntryParts {
    std::string head, script, tail;
};

EntryParts entry_parts(bool new_index, int index, const std::tm &tm, const RunIndexRequest &req,
                       const RunIndexState &st, const char *eol) {
    EntryParts p;
    if (new_index) {
        p.head += std::string(79, '=') + eol;
        p.head += ko::string_printf("Index %d Created on %s %d/%d/%d at %d:%02d:%02d%s", index,
                                    run_index_weekday(tm.tm_wday), tm.tm_mday, tm.tm_mon + 1,
                                    tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, eol);
    }
    if (!req.script_name.empty()) p.script = "script-name=" + req.script_name + eol;
    for (const std::string &c : req.comments) p.tail += c + eol;
    if (req.file_suffix)
        p.tail += ko::string_printf("File:%s%0*d_%s%s", st.prefix.c_str(), st.digits, index,
                                    req.file_suffix->c_str(), eol);
    return p;
}

// Checks of the request that need no files; prints and returns the
// command's failure result, or 0.
int check_request(const ko::LineReport &rep, const RunIndexRequest &req) {
    if (req.set && *req.set < 0) {
        rep.printf("! ERROR: Expected next sequence number to be >= 0, not %d\n", *req.set);
        return -2;
    }
    if (req.append && (req.set || req.set_prefix || req.set_digits > 0)) {
        rep.printf("! Do combine set-* options with append. Set between entries or at "
                   "beginning of new entry\n");
        return -1;
    }
    if (req.set_digits > RUN_INDEX_MAX_DIGITS) {
        rep.printf("! ERROR: Number of digits must be at most %d, not %d\n", RUN_INDEX_MAX_DIGITS,
                   req.set_digits);
        return -2;
    }
    return 0;
}

// Applies set-digits and set-prefix to the state read.
void apply_settings(const RunIndexRequest &req, RunIndexState &st) {
    if (req.set_digits > 0) st.digits = req.set_digits;
    if (req.set_prefix) st.prefix = *req.set_prefix;
    // The stored text is read back from its first bytes only: keep the
    // prefix short enough to come back whole.
    const std::size_t room = run_index_prefix_room(st);
    if (st.prefix.size() > room) st.prefix.resize(room);
}

// Copies the running script into the save directory under the name
// "<dir>/<prefix><index>_<script name>".  The copy is made here, never by
// a shell.
void save_script(const ko::LineReport &rep, const RunIndexRequest &req, const RunIndexState &st,
                 int index) {
    const std::string target = ko::path_in(
        req.save_script_dir, run_index_base_name(st, index, std::nullopt) + "_" + req.script_name);
    // The copy keeps the script's permissions, as a copy by the shell would.
    struct stat from {};
    const mode_t mode = ::stat(req.script_name.c_str(), &from) == 0 ? (from.st_mode & 07777) : 0644;
    std::string text, why;
    bool saved = ko::read_regular_file(req.script_name.c_str(), text, why);
    if (saved) {
        ko::replacement_file out(target.c_str(), mode);
        saved = out && out.write(text.data(), text.size()) && out.commit();
        if (!saved) why = out.why();
    }
    if (!saved)
        rep.printf("! ERROR: Cannot save script '%s' as '%s': %s\n", req.script_name.c_str(),
                   target.c_str(), why.c_str());
}

// Applies the request's settings to the state read; true when the request
// only asks for the index (`res` then holds the answer).
bool answered_query(const RunIndexRequest &req, RunIndexState &st, RunIndexResult &res) {
    apply_settings(req, st);
    res.state = st;
    if (!req.query) return false;
    res.index = st.last;
    res.ok = true;
    return true;
}

// Advances the state read from `index_path` for a new entry, or to the
// sequence the request sets; the new entry's index, or nothing after
// printing why not.
std::optional<int> advance(const ko::LineReport &rep, const RunIndexRequest &req, RunIndexState &st,
                           const std::string &index_path) {
    if (st.last == INT_MAX) {
        rep.printf("! ERROR: Index %d in '%s' cannot be advanced\n", st.last, index_path.c_str());
        return std::nullopt;
    }
    const int index = st.last + 1;
    if (req.set) {
        if (*req.set < index) {
            rep.printf("! ERROR: Setting sequence %d would overwrite files from %d to %d\n",
                       *req.set, *req.set, st.last);
            return std::nullopt;
        }
        st.last = *req.set - 1;
    } else {
        st.last = index;
    }
    return index;
}

int local_request(const ko::LineReport &rep, const RunIndexRequest &req, RunIndexResult &res) {
    const std::string index_path = ko::path_in(req.dir, "index.txt");
    const std::string log_path = ko::path_in(req.dir, "koserver.log");
    // A request that writes a file leaves no index or log of its own
    // behind when that fails.
    struct stat before {};
    const bool had_index = ::lstat(index_path.c_str(), &before) == 0;
    const bool had_log = ::lstat(log_path.c_str(), &before) == 0;
    const auto forget_made = [&] {
        if (!had_log) ::unlink(log_path.c_str());
        if (!had_index) ::unlink(index_path.c_str());
    };
    // Only a regular file: a FIFO or a device of that name is refused
    // without waiting, before anything is read or written.
    std::string why;
    // A query reads what is there and makes no index: a missing one is that
    // of a directory where no index was handed out yet.
    ko::unique_fd fd = req.query ? ko::open_existing_update_file(index_path.c_str(), why)
                                 : ko::open_update_file(index_path.c_str(), why);
    if (!fd && req.query && errno == ENOENT) {
        RunIndexState st;
        answered_query(req, st, res);
        return st.last;
    }
    if (!fd) {
        rep.printf("! ERROR: Cannot open or create index file '%s': %s\n", index_path.c_str(),
                   why.c_str());
        return -2;
    }
    // The lock covers the whole file and goes with the descriptor.
    const RunIndexLock lock = run_index_lock(fd.get(), [&rep, &req] {
        if (req.while_waiting) req.while_waiting();
        return rep.should_stop();
    });
    if (lock == RunIndexLock::busy || lock == RunIndexLock::stopped) {
        rep.printf("%s", run_index_lock_failure(lock, index_path).c_str());
        return -1;
    }
    if (lock == RunIndexLock::no_lock)
        rep.printf("# WARNING Cannot lockfile '%s', errno=%d. Proceeding without lock\n",
                   index_path.c_str(), errno);
    struct stat sb {};
    if (::fstat(fd.get(), &sb) != 0) {
        rep.printf("! ERROR: Cannot stat file '%s', errno=%d\n", index_path.c_str(), errno);
        return -2;
    }

    RunIndexState st;
    if (sb.st_size > 0) {
        const auto size = static_cast<std::size_t>(sb.st_size);
        if (size > RUN_INDEX_READ_MAX)
            rep.printf("# Warning Index file is too long %zd,expected < %d, truncating\n",
                       static_cast<ssize_t>(size), static_cast<int>(RUN_INDEX_READ_MAX));
        std::string text;
        if (!read_start(fd.get(), text, std::min(size, RUN_INDEX_READ_MAX))) {
            rep.printf("! ERROR: Cannot read index file '%s', errno=%d\n", index_path.c_str(),
                       errno);
            return -2;
        }
        switch (run_index_parse(text, st)) {
        case RunIndexParse::ok:
            break;
        case RunIndexParse::bad_number:
            rep.printf("! Cannot read sequence number from local file '%s', string='%s'\n",
                       index_path.c_str(), shown(text).c_str());
            return -2;
        case RunIndexParse::bad_digits:
            rep.printf("! Cannot read number of digits from local file '%s', string='%s'\n",
                       index_path.c_str(), shown(text).c_str());
            return -2;
        }
    }
    if (answered_query(req, st, res)) return st.last;

    // The log is opened before the index is advanced: an entry that
    // cannot be logged leaves the index as it was.
    ko::unique_fd log;
    if (req.append || !req.set) {
        log = ko::open_log_file(log_path.c_str(), why);
        if (!log) {
            const int err = errno;
            rep.printf("! Cannot open output file '%s': %s\n", log_path.c_str(), why.c_str());
            rep.printf("! ERRNO = %d\n", err);
            return -2;
        }
    }

    int index = st.last;
    if (!req.append) {
        const std::optional<int> next = advance(rep, req, st, index_path);
        if (!next) {
            if (req.write) forget_made();
            return -2;
        }
        index = *next;
    }
    // The file of the index first: only a file that is whole is recorded.
    if (req.write) {
        res.state = st;
        res.index = index;
        res.named = true;
        if (!req.write(res)) {
            forget_made();
            res = RunIndexResult{};
            return -2;
        }
    }
    if (!req.append) {
        const std::string text = run_index_text(st, req.prefix_line);
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
            !write_all(fd.get(), text) || ::fdatasync(fd.get()) != 0) {
            rep.printf("! ERROR: Cannot write index file '%s', errno=%d\n", index_path.c_str(),
                       errno);
            return -2;
        }
        res.state = st;
        if (req.set) {
            res.index = st.last;
            res.ok = true;
            return 0;
        }
    }
    res.index = index;
    res.named = true;

    const EntryParts parts = entry_parts(!req.append, index, local_time(req.now), req, st, "\n");
    int errors = 0;
    int last_errno = 0;
    // The script-name line is not counted: the entry is complete without it.
    for (const std::string *piece : {&parts.head, &parts.script, &parts.tail}) {
        if (write_all(log.get(), *piece) || piece == &parts.script) continue;
        ++errors;
        last_errno = errno;
    }
    if (!req.script_name.empty() && !req.save_script_dir.empty()) save_script(rep, req, st, index);
    if (::fsync(log.get()) != 0 && errors == 0) last_errno = errno;
    log.reset();
    if (errors > 0)
        rep.printf("! ERRORS (%d) writing log file '%s', errno=0x%08X\n", errors, log_path.c_str(),
                   static_cast<unsigned>(last_errno));
    res.ok = true;
    return index;
}

int ftp_request(const ko::LineReport &rep, const RunIndexRequest &req, RunIndexResult &res) {
    FtpConn conn =
        ftp_account_login(rep, req.machine.c_str(), req.user.c_str(), req.password.c_str());
    if (!conn) return -2;
    const std::string index_path = ko::path_in(req.dir, "index.txt");
    RunIndexState st;
    if (ftpOpenData(conn.get(), index_path.c_str(), "r") == 0) {
        std::string text;
        const bool received = ftp_receive_all(conn->dsock, RUN_INDEX_READ_MAX, text);
        ftpCloseData(conn.get());
        if (!received || run_index_parse(text, st, true) != RunIndexParse::ok) {
            rep.printf("! Cannot read sequence number from remote file '%s'\n", index_path.c_str());
            return -2;
        }
    } else {
        ftpClrError(); // no index yet
    }
    if (answered_query(req, st, res)) return st.last;

    int index = st.last;
    if (!req.append) {
        const std::optional<int> next = advance(rep, req, st, index_path);
        if (!next) return -2;
        index = *next;
        if (req.set) index = st.last;
    }
    if (req.write) {
        res.state = st;
        res.index = index;
        res.named = true;
        if (!req.write(res)) {
            res = RunIndexResult{};
            return -2;
        }
    }
    if (!req.append) {
        switch (ftp_store_text(conn.get(), index_path, "w", ko::string_printf("%d\r\n", st.last))) {
        case FtpStore::ok:
            break;
        case FtpStore::open_failed:
            rep.printf("! ERROR opening remote index file file '%s' for write\n",
                       index_path.c_str());
            ftp_account_failed(rep, "ftp-open-data");
            return -2;
        case FtpStore::send_failed:
            rep.printf("! Error writing new sequence number\n");
            return -2;
        case FtpStore::close_failed:
            rep.printf("! Error closing index file '%s'\n", index_path.c_str());
            return -2;
        }
        res.state = st;
    }
    res.index = index;
    res.named = true;

    const std::string log_path = ko::path_in(req.dir, "koserver.log");
    const std::string entry =
        run_index_log_entry(!req.append, index, local_time(req.now), req, st, "\r\n");
    if (!req.script_name.empty() && !req.save_script_dir.empty()) save_script(rep, req, st, index);
    switch (ftp_store_text(conn.get(), log_path, "a", entry)) {
    case FtpStore::ok:
        break;
    case FtpStore::open_failed:
        rep.printf("! ERROR opening remote log file '%s' for write\n", log_path.c_str());
        ftp_account_failed(rep, "ftp-open-data");
        return -2;
    case FtpStore::send_failed:
        rep.printf("! ERRORS (%d) writing log file '%s', errno=0x%08X\n", 1, log_path.c_str(),
                   static_cast<unsigned>(errno));
        break;
    case FtpStore::close_failed:
        ftp_account_failed(rep, "ftp-open-data");
        break;
    }
    res.ok = true;
    return index;
}

} // namespace

RunIndexParse run_index_parse(std::string_view text, RunIndexState &st, bool number_only) {
    if (text.find('\0') != std::string_view::npos) return RunIndexParse::bad_number;
    std::size_t pos = 0;
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    RunIndexState out;
    if (pos == text.size()) {
        st = out;
        return RunIndexParse::ok;
    }
    long last = 0;
    if (!read_int(text, pos, last) || last < -1) return RunIndexParse::bad_number;
    // The number must end at a blank or at the end of the text.
    if (pos < text.size() && !is_blank(text[pos])) return RunIndexParse::bad_number;
    out.last = static_cast<int>(last);
    if (!number_only) {
        std::size_t p = pos;
        while (p < text.size() && is_blank(text[p])) ++p;
        if (p < text.size()) {
            long digits = 0;
            if (!read_int(text, pos, digits) || digits < 0 || digits > RUN_INDEX_MAX_DIGITS ||
                (pos < text.size() && !is_blank(text[pos])))
                return RunIndexParse::bad_digits;
            out.digits = static_cast<int>(digits);
            while (pos < text.size() && is_blank(text[pos])) ++pos;
            std::size_t end = pos;
            while (end < text.size() && !is_blank(text[end])) ++end;
            out.prefix = std::string(text.substr(pos, end - pos));
        }
    }
    st = out;
    return RunIndexParse::ok;
}

RunIndexLock run_index_lock(int fd, const std::function<bool()> &stopped, int seconds) {
    // Tried again and again, so that no signal needs to reach a blocked
    // call and the bound holds whatever the holder does.
    const ko::PeerDeadline deadline(seconds);
    for (;;) {
        if (::lockf(fd, F_TLOCK, 0) == 0) return RunIndexLock::held;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) return RunIndexLock::no_lock;
        if (stopped && stopped()) return RunIndexLock::stopped;
        if (deadline.passed()) return RunIndexLock::busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string run_index_lock_failure(RunIndexLock why, const std::string &index_path, int seconds) {
    if (why == RunIndexLock::stopped)
        return ko::string_printf("! ERROR: Stopped while waiting for the lock of index file '%s'\n",
                                 index_path.c_str());
    return ko::string_printf(
        "! ERROR: Index file '%s' is still locked by another program after %d s\n",
        index_path.c_str(), seconds);
}

std::string run_index_text(const RunIndexState &st, bool prefix_line) {
    if (st.prefix.empty() && !prefix_line) return ko::string_printf("%d %d\n", st.last, st.digits);
    return ko::string_printf("%d %d\n%s\n", st.last, st.digits, st.prefix.c_str());
}

std::size_t run_index_prefix_room(const RunIndexState &st) {
    // "%d %d\n" + prefix + "\n" within 99 bytes.
    const std::size_t head = ko::string_printf("%d %d\n", st.last, st.digits).size();
    return head + 1 < 99 ? 99 - head - 1 : 0;
}

std::string run_index_base_name(const RunIndexState &st, int index,
                                const std::optional<std::string> &suffix) {
    std::string name = ko::string_printf("%s%0*d", st.prefix.c_str(), st.digits, index);
    if (suffix) name += "_" + *suffix;
    return name;
}

std::optional<std::string> run_index_full_name(const std::string &dir, const RunIndexResult &res,
                                               const std::optional<std::string> &suffix) {
    if (dir.size() + res.state.prefix.size() + (suffix ? suffix->size() : 0) > RUN_INDEX_MAX_NAME)
        return std::nullopt;
    return ko::path_in(dir, run_index_base_name(res.state, res.index, suffix));
}

const char *run_index_weekday(int wday) {
    static constexpr const char *names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    return wday >= 0 && wday < 7 ? names[wday] : "Unknown";
}

std::string run_index_log_entry(bool new_index, int index, const std::tm &tm,
                                const RunIndexRequest &req, const RunIndexState &st,
                                const char *eol) {
    const EntryParts p = entry_parts(new_index, index, tm, req, st, eol);
    return p.head + p.script + p.tail;
}

int run_index_request(const ko::LineReport &rep, const RunIndexRequest &req, RunIndexResult &res) {
    res = RunIndexResult{};
    if (int rc = check_request(rep, req); rc != 0) return rc;
    const int rc = req.ftp() ? ftp_request(rep, req, res) : local_request(rep, req, res);
    return rc;
}
