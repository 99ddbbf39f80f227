// The output file index and automatic numbering of written image files.

#include "vyld/output/file_index.h"

#include "common/path_join.h"
#include "common/stop_question.h"
#include "common/string_printf.h"
#include "common/unique_fd.h"
#include "common/user_file.h"
#include "files/ftp.h"
#include "files/ftp_account.h"
#include "files/run_index.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/store/image.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Hands out the numbers under which image files are written and keeps the last one in index.txt of
// the target directory. file_get_index resets the request and passes it to local_index or
// ftp_index; both read the index, advance it for Next and Set, and for the actions other than
// Query and Set add a record to koserver.log and give the file name back. Failures leave their
// text in vyld_error_message, to which an FTP reason may be added. The last part runs the
// numbering controls of the dialog through the same calls, with fi_opts as the shared request.
char vyld_error_message[102];

namespace {

// Puts `text` in the error message after its first `at` characters.  The
// message holds 100 characters: a longer one ends in "..." there (the
// whole text is on the error stream).
void keep_error(const std::string &text, std::size_t at) {
    constexpr std::size_t kMax = 100;
    // The kept part is copied into a string first, as the result goes back into the same array.
    // With 40 characters kept and 80 added, the 120 are cut to 97 plus "...", which with the null
    // takes 101 of the 102 bytes.
    std::string all = std::string(vyld_error_message, std::min(at, kMax)) + text;
    if (all.size() > kMax) all = all.substr(0, kMax - 3) + "...";
    std::memcpy(vyld_error_message, all.c_str(), all.size() + 1);
}

// Replaces the error message and shows it on the error stream.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Starts the message afresh, so a reason from vyld_ftp_err has to be added after this call and not
// before it.
void set_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string text = ko::string_vprintf(format, ap);
    va_end(ap);
    std::fputs(text.c_str(), stderr);
    keep_error(text, 0);
}

// The last component of a path: after the last '/', else after the last '\\'.
std::size_t last_component(const std::string &p) {
    // A backslash counts only in a path without any '/', so in "a/b\c" the last component is
    // "b\c".
    std::size_t cut = p.rfind('/');
    if (cut == std::string::npos) cut = p.rfind('\\');
    return cut == std::string::npos ? 0 : cut + 1;
}

// Prefix "run", number 7, three digits and suffix "a" give "run007_a". The digits are a minimum
// width: 12345 is written in full. A null or empty suffix adds no underscore.
std::string base_name(const FileIndexOptions &o) {
    char num[96];
    std::snprintf(num, sizeof num, "%0*d", o.num_digits, o.seq);
    std::string b = std::string(o.prefix) + num;
    if (o.suffix && *o.suffix) b += std::string("_") + o.suffix;
    return b;
}

// Closes the connection on whichever return the owner takes, also when the login fails after a
// successful open.
struct FtpCloser {
    FTP *conn = nullptr;
    ~FtpCloser() {
        if (conn) ftpClose(conn);
    }
};

// Index text into the request; the state is left as it was on failure.
bool parse(const std::string &text, FileIndexOptions *o) {
    return parse_index_string(text.c_str(), o) == 0;
}

// Advances the number read for Next and Set; false after the message.
bool advance(FileIndexOptions *o, FileIndexAction action, const char *bang) {
    // Tested before the increment, which would overflow.
    if (o->seq == INT_MAX) {
        set_error("%sERROR: Index %d cannot be advanced\n", bang, o->seq);
        return false;
    }
    // The index holds the last number used, so from here on seq is the first free one: 42 when the
    // index says 41.
    ++o->seq;
    if (action != FileIndexSet) return true;
    // With 42 as the first free number, a new start of 40 is refused with the range 40 to 41,
    // while 42 itself is accepted.
    if (o->new_seq < o->seq) {
        set_error("%sERROR: Setting sequence %d would overwrite files from %d to %d\n", bang,
                  o->new_seq, o->new_seq, o->seq - 1);
        return false;
    }
    if (o->new_num_digits > RUN_INDEX_MAX_DIGITS) {
        set_error("%sERROR: Number of digits must be at most %d, not %d\n", bang,
                  RUN_INDEX_MAX_DIGITS, o->new_num_digits);
        return false;
    }
    // Stored as one less because Next increments before use: a new start of 50 is kept as 49, and
    // the next file gets 50.
    o->seq = o->new_seq - 1;
    // Zero digits means that the present width is kept.
    if (o->new_num_digits > 0) o->num_digits = o->new_num_digits;
    std::snprintf(o->prefix, sizeof o->prefix, "%.*s", FILE_INDEX_PREFIX_MAX, o->new_prefix);
    return true;
}

// The log record of the request, each line ended by eol.
int write_record(int fd, const FileIndexOptions &o, FileIndexAction action, const char *eol) {
    // Each fdprintf gives 1 on failure, so the sum is the number of lines that could not be
    // written. One failure does not stop the rest.
    int failed = 0;
    if (action == FileIndexNext) {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        failed += fdprintf(fd, "%s%s", std::string(79, '=').c_str(), eol);
        // tm_mon counts from 0 and tm_year from 1900, so a year of 2021 is held as 121 and printed
        // as 21.
        failed += fdprintf(fd, "Index %d Created on %s %d/%d/%d at %d:%02d:%02d%s", o.seq,
                           run_index_weekday(tm.tm_wday), tm.tm_mday, tm.tm_mon + 1,
                           tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, eol);
    }
    // The list ends at the first null comment or at the maximum, whichever comes first.
    for (int i = 0; i < FILE_INDEX_MAX_COMMENTS && o.comments[i]; ++i)
        failed += fdprintf(fd, "%s%s", o.comments[i], eol);
    // An added comment belongs to a record that is already there, so no image lines follow.
    if (action == FileIndexAddComment) return failed;
    const std::string base = base_name(o);
    for (int m = 0; m < o.num_images; ++m) {
        char file[FILE_INDEX_PATH_MAX + 1];
        // A single image gets no number of its own; with several, base "run007" and extension
        // ".img" give run007000.img, run007001.img and so on. An image that is no longer in the
        // store still gets its line, under a substitute title.
        extend_path(base.c_str(), file, o.num_images == 1 ? -1 : m, o.ext ? o.ext : "");
        const IMAGE *img = o.clist ? get_image(o.clist[m].inum) : nullptr;
        failed +=
            fdprintf(fd, "Image=%-30s File=%s%s", img ? img->title : "Unknown Image", file, eol);
    }
    return failed;
}

// Next and Current: false, after the message, when the number the index
// leads to is not the one whose files were written.
bool still_leads_to_record(const FileIndexOptions &o, const char *bang) {
    // A negative record_seq means that the caller has no files to match, and the check is passed
    // over.
    if (o.record_seq < 0 || o.seq == o.record_seq) return true;
    set_error("%sERROR: The index of '%s' moved to %d while the files of %d were written\n", bang,
              o.dir, o.seq, o.record_seq);
    return false;
}

bool name_too_long(const FileIndexOptions &o) {
    // The directory can be measured without a null test because file_get_index refuses a request
    // without one. The number width is counted as num_digits, with 12 characters added on top.
    const std::size_t n = std::strlen(o.dir) + std::strlen(o.prefix) +
                          (o.suffix ? std::strlen(o.suffix) : 0) +
                          static_cast<std::size_t>(o.num_digits) + 12;
    if (n <= FILE_INDEX_PATH_MAX) return false;
    set_error("! ERROR: File name too long\n");
    return true;
}

void report_log_errors(int failed, const std::string &log_path, int err) {
    // Failures in the log are reported without changing the caller's result, since by then the
    // index has already been settled.
    if (failed > 0)
        set_error("! ERRORS (%d) writing log file '%s', errno=0x%08X\n", failed, log_path.c_str(),
                  static_cast<unsigned>(err));
}

// The pass of the display that runs while a local index is waited for.
void (*index_wait_display)() = nullptr;

void give_name(const FileIndexOptions &o, char *fname) {
    // A null fname means that the caller does not want the name; otherwise it must have room for
    // FILE_INDEX_PATH_MAX + 2 characters. The name is given without an extension.
    if (!fname) return;
    std::snprintf(fname, FILE_INDEX_PATH_MAX + 2, "%s", ko::path_in(o.dir, base_name(o)).c_str());
}

// Reads, checks and rewrites the index under one lock, so that another program using the same lock
// cannot take the same number in between. Returns 0, or -1 with the reason in vyld_error_message.
int local_index(FileIndexOptions *o, FileIndexAction action, char *fname) {
    const std::string index_path = ko::path_in(o->dir, "index.txt");
    // Only a regular file: a FIFO or a device of that name is refused
    // without waiting, before anything is read or written.
    std::string why;
    // A query makes no index: a missing one is that of a directory where
    // no number was used yet.
    ko::unique_fd fd = action == FileIndexQuery
                           ? ko::open_existing_update_file(index_path.c_str(), why)
                           : ko::open_update_file(index_path.c_str(), why);
    // The request keeps the starting values of file_get_index, with seq at -1.
    if (!fd && action == FileIndexQuery && errno == ENOENT) return 0;
    if (!fd) {
        set_error("! ERROR: Cannot open or create index file '%s'\n", index_path.c_str());
        return -1;
    }
    // Held until fd closes, on every return; another program that keeps it
    // is waited for a few seconds at most.
    const RunIndexLock lock = run_index_lock(fd.get(), [] {
        display_while_index_waits();
        return ko::stop_requested();
    });
    if (lock == RunIndexLock::busy || lock == RunIndexLock::stopped) {
        set_error("%s", run_index_lock_failure(lock, index_path).c_str());
        return -1;
    }
    if (lock == RunIndexLock::no_lock)
        std::printf("WARNING Cannot lockfile '%s', errno=%d. Proceeding without lock\n",
                    index_path.c_str(), errno);
    struct stat sb {};
    if (::fstat(fd.get(), &sb) != 0) {
        set_error("! ERROR: Cannot stat file '%s', errno=%d\n", index_path.c_str(), errno);
        return -1;
    }
    // An empty index, such as one just created by the open above, is not parsed: seq stays at -1
    // and the first Next gives number 0.
    if (sb.st_size > 0) {
        std::size_t size = static_cast<std::size_t>(sb.st_size);
        if (size > RUN_INDEX_READ_MAX) {
            std::printf("Warning Index file is too long %zd,expected < %d, truncating\n",
                        static_cast<ssize_t>(size), static_cast<int>(RUN_INDEX_READ_MAX));
            size = RUN_INDEX_READ_MAX;
        }
        std::string text(size, '\0');
        const ssize_t got = ::pread(fd.get(), text.data(), size, 0);
        // pread may return fewer bytes than asked for, so the text is cut to what arrived and no
        // padding nulls reach the parser.
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (!parse(text, o)) {
            set_error("! Cannot parse index string from local file '%s', string='%s'\n",
                      index_path.c_str(), text.c_str());
            return -1;
        }
    }
    if (action == FileIndexQuery) return 0;
    // The entry's name and its log are checked before the index is
    // advanced: an entry that cannot be logged leaves the index as it was.
    if (action == FileIndexCurrent && !still_leads_to_record(*o, "! ")) return -1;
    const std::string log_path = ko::path_in(o->dir, "koserver.log");
    ko::unique_fd log;
    // Set writes no record and names no file, so it needs neither the length check nor the log.
    if (action != FileIndexSet) {
        if (name_too_long(*o)) return -1;
        log = ko::open_log_file(log_path.c_str(), why);
        if (!log) {
            set_error("! Cannot open output file '%s', errno=%d\n", log_path.c_str(), errno);
            return -1;
        }
    }
    if (action == FileIndexSet || action == FileIndexNext) {
        if (!advance(o, action, "! ")) return -1;
        // Next can be compared only after advance, because the files were written under the number
        // that it is about to take.
        if (action == FileIndexNext && !still_leads_to_record(*o, "! ")) return -1;
        // Emptied first, as a shorter text would otherwise leave the tail of the old one behind.
        // The lock is still held, so programs that respect it do not meet the empty file. Number
        // 42 with three digits and prefix "run" is written as "42 3" on one line and "run" on the
        // next.
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
            fdprintf(fd.get(), "%d %d\n%s\n", o->seq, o->num_digits, o->prefix) != 0) {
            set_error("! ERROR writing index file '%s\n", index_path.c_str());
            return -1;
        }
        ::fdatasync(fd.get());
        if (action == FileIndexSet) return 0;
    }
    const int failed = write_record(log.get(), *o, action, "\n");
    // Taken at once, since the sync and the close that follow may change errno.
    const int err = errno;
    ::fsync(log.get());
    // Closed before the report and the name, so the record is complete when the caller gets its
    // answer.
    log.reset();
    report_log_errors(failed, log_path, err);
    give_name(*o, fname);
    return 0;
}

// Connects and logs in to the request's account; false after the message.
bool open_account(const FileIndexOptions *o, FtpCloser &c) {
    // Stored in the closer straight away, so the connection has an owner before the login is
    // tried. Null strings are replaced by empty ones for the FTP calls.
    c.conn = ftpOpen(o->machine ? o->machine : "");
    if (!c.conn) {
        set_error("! FTP open failed to machine '%s'. Please check machine name\n", o->machine);
        vyld_ftp_err("ftp-open");
        return false;
    }
    if (ftpAuth(c.conn, o->user ? o->user : "", o->passwd ? o->passwd : "") != 0) {
        // A refused login and a broken exchange get different texts, so the user is told to check
        // the password only when the server turned it down.
        if (ftp_login_refused())
            set_error("! FTP Authorisation failed to machine '%s', user '%s'\nPlease check user "
                      "name '%s' and password\n",
                      o->machine, o->user, o->user);
        else
            set_error("%s", ftp_login_failure(o->machine, o->user, false).c_str());
        vyld_ftp_err("ftp-auth");
        return false;
    }
    return true;
}

// The same steps as local_index over one control connection, with a data connection opened in turn
// for reading the index, writing it and appending to the log. Returns -2 when the session cannot
// be set up and -1 when the index or the log fails.
int ftp_index(FileIndexOptions *o, FileIndexAction action, char *fname) {
    const char *eol = "\r\n";
    const std::string index_path = ko::path_in(o->dir, "index.txt");
    FtpCloser c;
    if (!open_account(o, c)) return -2;
    if (ftpSetAscii(c.conn) != 0) {
        vyld_error_message[0] = 0;
        vyld_ftp_err("ftp-ascii");
        return -2;
    }
    if (ftpOpenData(c.conn, index_path.c_str(), "r") == 0) {
        std::string text;
        const bool received = ftp_receive_all(c.conn->dsock, RUN_INDEX_READ_MAX, text);
        // Closed before the result is looked at, so the data connection does not stay open on the
        // failing return.
        ftpCloseData(c.conn);
        if (!received || !parse(text, o)) {
            set_error("Cannot parse index string from remote file '%s'\n", index_path.c_str());
            return -1;
        }
    } else {
        ftpClrError(); // no index yet
    }
    if (action == FileIndexQuery) return 0;
    if (action == FileIndexCurrent && !still_leads_to_record(*o, "")) return -1;
    if (action == FileIndexSet || action == FileIndexNext) {
        if (!advance(o, action, "")) return -1;
        // Both checks stand before the index is opened for writing, so a refusal leaves the remote
        // index as it was.
        if (action == FileIndexNext && (!still_leads_to_record(*o, "") || name_too_long(*o)))
            return -1;
        if (ftpOpenData(c.conn, index_path.c_str(), "w") != 0) {
            set_error("ERROR opening remote index file file '%s' for write\n", index_path.c_str());
            vyld_ftp_err("ftp-open-data");
            return -1;
        }
        if (fdprintf(c.conn->dsock, "%d %d%s%s%s", o->seq, o->num_digits, eol, o->prefix, eol) !=
            0) {
            set_error("Error writing new sequence number\n");
            ftpCloseData(c.conn);
            return -1;
        }
        // Set and Next go on only when the close succeeds too, so an error that shows up at the
        // end of the transfer is not taken for a written index.
        if (ftpCloseData(c.conn) != 0) {
            set_error("Error closing index file '%s'\n", index_path.c_str());
            return -1;
        }
        if (action == FileIndexSet) return 0;
    }
    // Covers Current and AddComment, which skip the block above; for Next the answer is the same
    // as before.
    if (name_too_long(*o)) return -1;
    const std::string log_path = ko::path_in(o->dir, "koserver.log");
    if (ftpOpenData(c.conn, log_path.c_str(), "a") != 0) {
        set_error("! ERROR opening remote log file '%s' for write\n", log_path.c_str());
        vyld_ftp_err("ftp-open-data");
        return -1;
    }
    const int failed = write_record(c.conn->dsock, *o, action, eol);
    // Kept from before the close, which may change errno.
    const int err = errno;
    if (ftpCloseData(c.conn) != 0) vyld_ftp_err("ftp-open-data");
    report_log_errors(failed, log_path, err);
    give_name(*o, fname);
    return 0;
}

} // namespace

// Registers the pass that local_index runs while it waits for the lock; null turns it off.
void set_index_wait_display(void (*pass)()) {
    index_wait_display = pass;
}

void display_while_index_waits() {
    if (index_wait_display) index_wait_display();
}

std::string file_index_path(const FileIndexOptions *o, int seq) {
    // Works on a copy, so that asking for the path of another number leaves the caller's request
    // alone. The path carries no extension.
    FileIndexOptions named = *o;
    named.seq = seq;
    return ko::path_in(o->dir ? o->dir : "", base_name(named));
}

// False also when the connection or the login fails, so it does not prove that the file is absent;
// in that case the reason is in vyld_error_message.
bool file_index_remote_exists(const FileIndexOptions *o, const char *remote_path) {
    FtpCloser c;
    if (!open_account(o, c)) return false;
    // MDTM answers 213 for a file, whatever the transfer type.
    const bool found = ftpWriteCmd(c.conn, "MDTM", remote_path) == 0 &&
                       ftpReadReply(c.conn) != FTP_E_NETREAD && ftpReplyCodeMajor(c.conn) == 2;
    // A missing file is an ordinary answer here, so its error must not be left for a later
    // ftpGetError.
    ftpClrError();
    return found;
}

// One login serves all the paths, and an empty list makes no connection. The results of the
// deletions are not looked at, so one that fails does not stop those after it.
void file_index_remote_delete(const FileIndexOptions *o, const std::vector<std::string> &paths) {
    if (paths.empty()) return;
    FtpCloser c;
    if (open_account(o, c))
        for (const std::string &p : paths) ftpDelete(c.conn, p.c_str());
    ftpClrError();
}

int parse_index_string(const char *text, FileIndexOptions *o) {
    RunIndexState st;
    // The outcome goes to a local state first, so o is written only after the whole text has been
    // understood.
    switch (run_index_parse(text, st)) {
    case RunIndexParse::ok:
        break;
    case RunIndexParse::bad_number:
        std::printf("Cannot read sequence number string='%s'\n", text);
        return -2;
    case RunIndexParse::bad_digits:
        std::printf("Cannot read number of digits string='%s'\n", text);
        return -2;
    }
    o->seq = st.last;
    o->num_digits = st.digits;
    std::snprintf(o->prefix, sizeof o->prefix, "%.*s", FILE_INDEX_PREFIX_MAX, st.prefix.c_str());
    return 0;
}

// Returns 0 when the whole text is out and 1 on failure, so that callers can add the results up.
int fdprintf(int fd, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // A line longer than any buffer is written whole, in as many writes as
    // it takes.
    const std::string text = ko::string_vprintf(format, ap);
    va_end(ap);
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text: if 10 of 25 bytes go out, done becomes 10 and
        // the next write offers the other 15.
        const ssize_t r = ::write(fd, text.data() + done, text.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            const int err = errno;
            std::fprintf(stderr, "Error writing to fd %d, r=%d, errno=%d\n", fd,
                         static_cast<int>(r), err);
            std::fprintf(stderr, "Writing index or log file: %s\n", std::strerror(err));
            // Put back because the two messages may have changed it, and callers of write_record
            // read errno afterwards.
            errno = err;
            return 1;
        }
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

// Adds the FTP reason behind what is already in the message, normally the text of a set_error just
// before.
void vyld_ftp_err(const char *what) {
    const std::string text =
        ko::string_printf("FTP %s failed: %s\n", what, ftpErrorMessage(ftpGetError()));
    const std::size_t used = std::strlen(vyld_error_message);
    // When the two together pass 100 characters keep_error shortens them, so the full reason goes
    // to the error stream.
    if (used + text.size() > 100) std::fputs(text.c_str(), stderr);
    keep_error(text, used);
}

// Builds a file name in out, which must hold FILE_INDEX_PATH_MAX + 1 characters. A negative
// num_ext adds ext only when the name has no extension yet; otherwise the number and ext replace
// the extension. "run007.dat" with 2 and ".img" gives "run007002.img".
int extend_path(const char *in, char *out, int num_ext, const char *ext) {
    const std::string path = in;
    const std::size_t last = last_component(path);
    std::string r;
    if (num_ext < 0) {
        // The search starts at the last component, so the dot in "/a.b/run007" is not taken for an
        // extension.
        r = path.find('.', last) != std::string::npos ? path : path + ext;
    } else {
        char num[16];
        std::snprintf(num, sizeof num, "%03d", num_ext);
        r = path.substr(0, path.find('.', last)) + num + ext;
    }
    if (r.size() > FILE_INDEX_PATH_MAX) {
        std::printf("File name %s too long, truncating\n", in);
        // The fallback is the input without number or extension, cut to fit, and the -1 tells the
        // caller that the name was not built.
        std::snprintf(out, FILE_INDEX_PATH_MAX + 1, "%s", in);
        return -1;
    }
    std::memcpy(out, r.c_str(), r.size() + 1);
    return 0;
}

int file_get_index(FileIndexOptions *o, FileIndexAction action, char *fname) {
    vyld_error_message[0] = 0;
    // These values stand for a directory without an index: nothing used yet, so the first Next
    // gives 0, with three digits and no prefix. They also clear what an earlier call left in the
    // same request.
    o->seq = -1;
    o->prefix[0] = 0;
    o->num_digits = 3;
    if (!o->dir) {
        set_error("! ERROR: No directory for the index\n");
        return -1;
    }
    return o->use_ftp ? ftp_index(o, action, fname) : local_index(o, action, fname);
}

const char *date_stamp() {
    return "Jun 14 2021";
}

// ---- The numbering controls of the Write Images dialog.

namespace {

// Non-zero while update_auto_name is switching the buttons, so that calls coming back to it
// meanwhile return at once.
int auto_name_guard = 0;
// The FTP account typed into the open dialog, for queries.
char typed_host[13], typed_user[7], typed_passwd[17];

// A null widget counts as off, so controls that do not exist can be asked about.
bool toggled_on(GtkWidget *w) {
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

// Fills fi_opts for a query of the dialog's directory; false when FTP is
// chosen without a whole account.
bool query_request() {
    fi_opts.dir = cur_dir;
    fi_opts.use_ftp = toggled_on(ww.use_ftp);
    // Set here as well, because update_auto_name shows these fields even when no query is made.
    fi_opts.seq = -1;
    fi_opts.prefix[0] = 0;
    fi_opts.num_digits = 3;
    // No folder typed yet: there is nothing to ask about.
    if (!*cur_dir) return false;
    if (!fi_opts.use_ftp) {
        fi_opts.machine = ftp_host;
        fi_opts.user = ftp_user;
        fi_opts.passwd = ftp_passwd;
        return true;
    }
    // The typed account goes into static arrays because fi_opts keeps pointers to it after this
    // function returns. Text beyond 12, 6 and 16 characters is cut off.
    std::snprintf(typed_host, sizeof typed_host, "%s", gtk_entry_get_text(GTK_ENTRY(ww.host)));
    std::snprintf(typed_user, sizeof typed_user, "%s", gtk_entry_get_text(GTK_ENTRY(ww.user)));
    std::snprintf(typed_passwd, sizeof typed_passwd, "%s",
                  gtk_entry_get_text(GTK_ENTRY(ww.passwd)));
    fi_opts.machine = typed_host;
    fi_opts.user = typed_user;
    fi_opts.passwd = typed_passwd;
    return *typed_host && *typed_user && *typed_passwd;
}

std::string padded(int seq, int digits) {
    char t[96];
    // The width is capped at 20, well within the array; number 42 with three digits gives "042".
    std::snprintf(t, sizeof t, "%0*d", digits > 20 ? 20 : digits, seq);
    return t;
}

} // namespace

// Refreshes the prefix and number fields from the index. With set_buttons it also chooses the
// button, automatic numbering when the directory has an index and none otherwise; without it,
// there is nothing to do while numbering is off.
void update_auto_name(int set_buttons) {
    if (!ww.dialog || auto_name_guard) return;
    const bool none = toggled_on(ww.numbering[0]);
    if (!set_buttons && none) return;
    if (query_request() && file_get_index(&fi_opts, FileIndexQuery, nullptr) == 0) {
        // The query gives the last number used, while the field shows the next one: 42 for an
        // index at 41. With a missing index -1 becomes 0.
        if (toggled_on(ww.numbering[1])) ++fi_opts.seq;
        // Numbering is off now but is about to be switched on, so the number moves on as well. A
        // missing index keeps its -1, which selects button 0 below.
        if (none && set_buttons && fi_opts.seq >= 0) ++fi_opts.seq;
    }
    gtk_entry_set_text(GTK_ENTRY(ww.prefix_field), fi_opts.prefix);
    gtk_entry_set_text(GTK_ENTRY(ww.seq_field), padded(fi_opts.seq, fi_opts.num_digits).c_str());
    if (!set_buttons) return;
    auto_name_guard = 1;
    GtkWidget *target = ww.numbering[fi_opts.seq < 0 ? 0 : 1];
    // GTK emits "toggled" only when the state changes, so for a button that is already active the
    // handler is called directly to bring labels and fields into line.
    if (toggled_on(target))
        change_auto_numbering(GTK_TOGGLE_BUTTON(target), nullptr);
    else
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(target), TRUE);
    auto_name_guard = 0;
}

void change_auto_numbering(GtkToggleButton *button, void *) {
    // Switching between buttons also signals the one being turned off; the newly active one does
    // the work.
    if (!gtk_toggle_button_get_active(button)) return;
    GtkWidget *const parts[] = {ww.prefix_label, ww.prefix_field, ww.seq_label, ww.seq_field,
                                ww.setup_button};
    if (GTK_WIDGET(button) == ww.numbering[0]) {
        for (GtkWidget *w : parts) gtk_widget_hide(w);
        gtk_label_set_text(GTK_LABEL(ww.name_label), "Name");
        return;
    }
    for (GtkWidget *w : parts) gtk_widget_show(w);
    gtk_label_set_text(GTK_LABEL(ww.name_label), "Suffix");
    const int guard = auto_name_guard;
    // Lifted for this one call, since update_auto_name would otherwise return at once when its own
    // button switch led here. The nested call has set_buttons at 0 and returns before it reaches
    // the buttons, so the two do not go round in a loop.
    auto_name_guard = 0;
    update_auto_name(0);
    auto_name_guard = guard;
}

void setup_auto_numbering(GtkWidget *, MainWin *mwp) {
    if (!query_request()) {
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                   "Please enter machine, user and password if using FTP");
        return;
    }
    if (file_get_index(&fi_opts, FileIndexQuery, nullptr) != 0) {
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                   "Cannot Query current state file numbering\n%s", vyld_error_message);
        return;
    }
    // The dialog offers the first free number. Accepting it unchanged is valid: with an index at
    // 41 it offers 42, and Set stores 41 again.
    ++fi_opts.seq;
    GtkWindow *parent = mwp && mwp->gtk_window ? GTK_WINDOW(mwp->gtk_window) : nullptr;
    GtkWidget *d = gtk_dialog_new_with_buttons(
        "Setup Numbering", parent,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_STOCK_OK,
        GTK_RESPONSE_ACCEPT, GTK_STOCK_CANCEL, GTK_RESPONSE_REJECT, nullptr);
    GtkWidget *t = gtk_table_new(3, 2, FALSE);
    GtkWidget *prefix = gtk_entry_new(), *seq = gtk_entry_new(), *digits = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(prefix), FILE_INDEX_PREFIX_MAX);
    gtk_entry_set_text(GTK_ENTRY(prefix), fi_opts.prefix);
    gtk_entry_set_text(GTK_ENTRY(seq), padded(fi_opts.seq, fi_opts.num_digits).c_str());
    gtk_entry_set_text(GTK_ENTRY(digits), std::to_string(fi_opts.num_digits).c_str());
    const char *labels[] = {"Prefix", "Seq Number", "Num Digits"};
    GtkWidget *fields[] = {prefix, seq, digits};
    for (guint i = 0; i < 3; ++i) {
        gtk_table_attach_defaults(GTK_TABLE(t), gtk_label_new(labels[i]), 0, 1, i, i + 1);
        gtk_table_attach_defaults(GTK_TABLE(t), fields[i], 1, 2, i, i + 1);
    }
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(d))), t, TRUE, TRUE, 0);
    gtk_widget_show_all(d);
    // Sets d to null if the dialog is destroyed while it runs, for example along with its parent,
    // so the destroy at the end is not done twice.
    g_signal_connect(d, "destroy", G_CALLBACK(gtk_widget_destroyed), &d);
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        const std::string p = gtk_entry_get_text(GTK_ENTRY(prefix));
        const std::string s = gtk_entry_get_text(GTK_ENTRY(seq));
        const std::string n = gtk_entry_get_text(GTK_ENTRY(digits));
        char *end = nullptr;
        const long new_seq = std::strtol(s.c_str(), &end, 10);
        // strtol leaves end at the start when it finds no number. The upper limit makes sure that
        // the value fits the int it is cast to.
        const bool seq_ok = end != s.c_str() && new_seq >= 0 && new_seq < INT_MAX;
        const long new_digits = std::strtol(n.c_str(), &end, 10);
        const bool digits_ok = end != n.c_str();
        if (!seq_ok) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                       "Cannot read new sequecne number from string '%s'\n", s.c_str());
        } else if (!digits_ok) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                       "Cannot read new number of digits from string '%s'\n", n.c_str());
        } else if (new_digits < 0 || new_digits > RUN_INDEX_MAX_DIGITS) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                       "Number of digits must be 0 to %d, not '%s'\n", RUN_INDEX_MAX_DIGITS,
                       n.c_str());
        } else {
            // The new values have fields of their own because file_get_index resets seq, prefix
            // and num_digits and reads them from the index again. The choice is thus checked
            // against the index as it is now, not as it was when the dialog opened.
            fi_opts.new_seq = static_cast<int>(new_seq);
            fi_opts.new_num_digits = static_cast<int>(new_digits);
            std::snprintf(fi_opts.new_prefix, sizeof fi_opts.new_prefix, "%s", p.c_str());
            if (file_get_index(&fi_opts, FileIndexSet, nullptr) != 0)
                dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                           "Cannot Set new sequence numer, digits and prefix\n%s",
                           vyld_error_message);
        }
    }
    if (d) gtk_widget_destroy(d);
    // Needed after Cancel too, as fi_opts was advanced for the dialog and the fields should show
    // what the index holds.
    update_auto_name(0);
}
