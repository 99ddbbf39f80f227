// VKM header files: names, index file, header and run log, locally or by
// FTP.

#include "files/vkm_header.h"

#include "common/line_report.h"
#include "common/path_join.h"
#include "common/string_printf.h"
#include "common/unique_fd.h"
#include "common/user_file.h"
#include "files/file_io.h"
#include "files/ftp_account.h"
#include "files/run_index.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Writes the text header that describes a VKM run, lists the data files belonging to it and
// appends the run to a log, on local disk or over FTP. vkm_write_header drives the helpers in
// order: sizes, name form, detector codes, login, sequence number, header, log. With a first
// letter the name comes from that letter's index file, which is advanced before the header is
// written, so a later failure leaves a number unused and does not hand it out twice. Without one
// the caller's name is used, and neither index nor log is touched. The two globals here are read
// during each request: the detector defaults and title for the header, the summary rows for the
// log.
vkm_header_defaults vkm_defaults{};
// Each row has one byte more than its width for a terminator. vkm_log_lines takes the rows in
// order up to the first empty one.
char pxr_summary[PXR_SUMMARY_LINES][PXR_SUMMARY_WIDTH + 1] = {};

namespace {

// Counts characters before the line end. The check in vkm_write_header allows one byte more, which
// is the "\n" of a local header; with the "\r\n" of FTP the text itself may therefore have 1022.
constexpr std::size_t vkm_max_line = 1023;

// A time of 0 stands for the current time. localtime_r fills the caller's own struct, so the
// result does not depend on a buffer shared between threads.
std::tm local_time(std::time_t now) {
    if (now == 0) now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return tm;
}

// A path that ends in a slash gives an empty name, which check_named_target then refuses by its
// length.
std::string base_name(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Ten fields of at least seven characters with a blank between them make 79 characters before the
// line end. A wider value pushes the rest to the right: display type 0x10000000 prints as
// 268435456, nine digits. A reader should split at blanks and not count columns.
std::string indicator(const std::array<int, 10> &f, const char *eol) {
    return ko::string_printf("%7d %7d %7d %7d %7d %7d %7d %7d %7d %7d%s", f[0], f[1], f[2], f[3],
                             f[4], f[5], f[6], f[7], f[8], f[9], eol);
}

// Writes the lines to fd, each completely; returns the number of lines
// that failed (each reported on the error stream).
int write_lines(int fd, const std::vector<std::string> &lines, int &last_errno) {
    int errors = 0;
    for (const std::string &line : lines) {
        std::string_view rest = line;
        // One write may take only part of a line, so the loop goes on with what is left until the
        // line is out.
        while (!rest.empty()) {
            const ssize_t r = ::write(fd, rest.data(), rest.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // A write that returns 0 sets no errno, so EIO is reported in its place.
                last_errno = r == 0 ? EIO : errno;
                std::fprintf(stderr, "Error writing to fd %d, r=%d, errno=%d\n", fd,
                             static_cast<int>(r), last_errno);
                // The fprintf above may have changed errno, and perror prints whatever it holds.
                errno = last_errno;
                std::perror("Writing VKM header or log file");
                ++errors;
                // Gives up the rest of this line only. The outer loop still tries the following
                // lines, so one full disk can count as several errors.
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(r));
        }
    }
    return errors;
}

// Lets store_remote send the whole text in one transfer, which is why its failure count is 0 or 1
// and not one per line.
std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &l : lines) all += l;
    return all;
}

// A detector code override: its display from the top four bits, else an
// error line naming the class and -1 (a header is not written with it).
int override_display(const ko::LineReport &rep, const char *which, int code) {
    if (auto d = vkm_display_of(code)) return *d;
    // The mask leaves the class bits alone: a code of 0x51230000 is reported as 0x50000000.
    rep.printf("! Unknown %s detector default display type = 0x%08X\n", which,
               static_cast<unsigned>(code) & 0xF0000000u);
    // Both known display types are positive as an int, so the callers can test for a value below
    // 0.
    return -1;
}

// The sequence read from an index file.
struct IndexRecord {
    // Stays false, with seq at -1, when there is no index file. The next number is then 0.
    bool present = false;
    int seq = -1;
    std::string date; // month character and two-digit day
};

// Checks the 8 bytes of an index file; prints and returns false for a
// record that is not one.
bool decode_index(const ko::LineReport &rep, const std::string &bytes, const std::string &path,
                  bool remote, IndexRecord &rec) {
    if (bytes.size() < 8) {
        rep.printf("! Cannot read sequence number from %s file '%s'\n", remote ? "remote" : "local",
                   path.c_str());
        return false;
    }
    // The last byte ends the date as a C string: four bytes of number, three of date, one NUL.
    if (bytes[7] != '\0') {
        rep.printf("! Index file string termination 0 missing\n");
        return false;
    }
    // The number is stored in the byte order of the machine that wrote it, as vkm_index_bytes
    // does. On a little-endian machine the bytes 5, 0, 0, 0, '3', '1', '5', 0 give sequence 5 and
    // date "315", the 15th of March.
    std::int32_t seq = 0;
    std::memcpy(&seq, bytes.data(), 4);
    const char m = bytes[4];
    const bool date_ok = ((m >= '1' && m <= '9') || (m >= 'A' && m <= 'C')) &&
                         std::isdigit(static_cast<unsigned char>(bytes[5])) &&
                         std::isdigit(static_cast<unsigned char>(bytes[6]));
    // With -1 no number has been handed out, so the date is not looked at. The upper bound of 99
    // keeps the number within the two digits it has in a header name.
    if (seq < -1 || seq > 99 || (seq >= 0 && !date_ok)) {
        rep.printf("! Index file '%s' does not hold a sequence number (%d) and date\n",
                   path.c_str(), static_cast<int>(seq));
        return false;
    }
    rec.present = true;
    rec.seq = seq;
    rec.date = bytes.substr(4, 3);
    return true;
}

// Reads the local index; false after an error line.
bool read_local_index(const ko::LineReport &rep, const std::string &path, IndexRecord &rec) {
    std::string why;
    ko::unique_fd fd = ko::open_regular_file(path.c_str(), why);
    if (!fd) {
        // A missing index is the normal start of a new letter: `rec` keeps its defaults and the
        // caller goes on.
        if (errno == ENOENT) return true;
        // Saved before the first printf, which may change errno.
        const int err = errno;
        rep.printf("! Unexpected error trying to read header file '%s'\n", path.c_str());
        rep.printf("! ERRNO = %d\n", err);
        return false;
    }
    std::string bytes(8, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            rep.printf("! Unexpected error trying to read header file '%s'\n", path.c_str());
            rep.printf("! ERRNO = %d\n", err);
            return false;
        }
        // The file ended before 8 bytes. The resize below then lets decode_index see the true
        // length, so an empty or cut file is refused, while a missing one is accepted.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return decode_index(rep, bytes, path, false, rec);
}

bool write_local_index(const ko::LineReport &rep, const std::string &path,
                       const std::array<char, 8> &bytes) {
    std::string why;
    ko::unique_fd fd = ko::open_update_file(path.c_str(), why);
    // The old record is cut off first, so nothing of a longer file stays behind the 8 new bytes. A
    // failed cut drops the descriptor and shares the error branch below.
    if (fd && ::ftruncate(fd.get(), 0) != 0) fd.reset();
    if (!fd) {
        rep.printf("! Cannot open local file '%s' for write of index file\n", path.c_str());
        rep.printf("! ERRNO = %d\n", errno);
        return false;
    }
    if (!ko::files::write_all(fd.get(), std::string_view(bytes.data(), bytes.size()))) {
        rep.printf("! Error writing new sequence number\n");
        return false;
    }
    // Closed by hand, since the destructor of unique_fd has no way to report a failed close.
    // release() gives up ownership, so the descriptor is not closed a second time.
    if (::close(fd.release()) != 0) {
        rep.printf("! Error closing index file '%s'\n", path.c_str());
        return false;
    }
    return true;
}

bool read_remote_index(const ko::LineReport &rep, FTP *conn, const std::string &path,
                       IndexRecord &rec) {
    // The record holds raw integer bytes, which an ASCII transfer could alter: sequence 10 is
    // stored with a byte 0x0A, the same as a newline. The type stays in force for
    // write_remote_index, which does not set it itself.
    if (ftpSetBinary(conn) != 0) {
        ftp_account_failed(rep, "ftp-binary");
        return false;
    }
    if (ftpOpenData(conn, path.c_str(), "r") != 0) {
        ftpClrError(); // no index yet
        return true;
    }
    std::string bytes;
    const bool received = ftp_receive_all(conn->dsock, 64, bytes);
    ftpCloseData(conn);
    // Bytes of a broken transfer are dropped, so decode_index reports them as an unreadable
    // sequence number and never takes a partial record for a whole one.
    if (!received) bytes.clear();
    return decode_index(rep, bytes, path, true, rec);
}

// Must follow read_remote_index on the same connection, which has set the binary type. The
// connection stays open for the header that comes next.
bool write_remote_index(const ko::LineReport &rep, FTP *conn, const std::string &path,
                        const std::array<char, 8> &bytes) {
    switch (ftp_store_text(conn, path, "w", std::string_view(bytes.data(), bytes.size()))) {
    case FtpStore::ok:
        return true;
    case FtpStore::open_failed:
        rep.printf("! ERROR opening remote index file file '%s' for write\n", path.c_str());
        ftp_account_failed(rep, "ftp-open-data");
        return false;
    case FtpStore::send_failed:
        rep.printf("! Error writing new sequence number\n");
        return false;
    case FtpStore::close_failed:
        rep.printf("! Error closing index file '%s'\n", path.c_str());
        return false;
    }
    return false;
}

// Stores lines by FTP in ASCII type; returns the failed writes, or -1 when
// the file cannot be opened (after its error lines).
int store_remote(const ko::LineReport &rep, FTP *conn, const std::string &path, const char *mode,
                 const std::vector<std::string> &lines, const char *open_error) {
    // `open_error` is a format string and must hold exactly one %s, for the path.
    switch (ftp_store_text(conn, path, mode, joined(lines))) {
    case FtpStore::ok:
        return 0;
    case FtpStore::open_failed:
        rep.printf(open_error, path.c_str());
        ftp_account_failed(rep, "ftp-open-data");
        return -1;
    case FtpStore::send_failed:
        return 1;
    case FtpStore::close_failed:
        ftp_account_failed(rep, "ftp-open-data");
        return 0;
    }
    return 1;
}

} // namespace

std::optional<int> vkm_display_of(int code) {
    // The cast to unsigned makes the shift bring in zeros for a negative code as well. Only the
    // top four bits count: 0x10000005 gives 0x10000000, while class 2 gives 0x30000000, so the
    // result is not simply the masked code.
    switch ((static_cast<unsigned>(code) >> 28) & 0xF) {
    case 1:
        return 0x10000000;
    case 2:
        return 0x30000000;
    default:
        return std::nullopt;
    }
}

// One character per month keeps the date part of a name at three: 9 gives '9', 10 gives 'A' and 12
// gives 'C'. The '?' for any other month is one that decode_index refuses when a sequence number
// goes with it.
char vkm_month_char(int month) {
    if (month >= 1 && month <= 9) return static_cast<char>('0' + month);
    if (month >= 10 && month <= 12) return static_cast<char>('A' + month - 10);
    return '?';
}

bool vkm_valid_header_name(std::string_view base) {
    // Tests the length, the leading letter and the "000." at positions 3 to 6; the other
    // characters are not examined. "A05000.315" passes and "A05001.315" does not, as that is the
    // form of a data file's name.
    return base.size() == 10 && std::isalpha(static_cast<unsigned char>(base[0])) &&
           base.substr(3, 4) == "000.";
}

// Position 5 is the last of the three zeros: "a05000.315" with kind '1' becomes "A05001.315". A
// name too short to have that position keeps its characters, apart from the capital.
std::string vkm_data_name(std::string_view header_name, char kind) {
    std::string name(header_name);
    if (!name.empty())
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (name.size() > 5) name[5] = kind;
    return name;
}

// The counterpart of decode_index, and the two must change together. The day takes two digits even
// below 10, so the 5th is stored as "05" and the date is three characters on every day of the
// month.
std::array<char, 8> vkm_index_bytes(int seq, char month, int day) {
    std::array<char, 8> b{};
    const std::int32_t n = seq;
    std::memcpy(b.data(), &n, 4);
    b[4] = month;
    b[5] = static_cast<char>('0' + (day / 10) % 10);
    b[6] = static_cast<char>('0' + day % 10);
    b[7] = '\0';
    return b;
}

std::vector<std::string> vkm_header_lines(const std::string &header_name, const VkmLayout &l,
                                          const std::string &comment,
                                          const std::vector<std::string> &extra,
                                          const std::string &title, const std::tm &tm,
                                          const char *eol, std::vector<VkmDataFile> *files) {
    // The order is fixed: creation line, comment, then two lines for each data file, then the
    // extra lines. `files`, when given, is appended to in the order of the pairs.
    std::vector<std::string> lines;
    const char *day = run_index_weekday(tm.tm_wday);
    if (title.empty())
        lines.push_back(ko::string_printf(
            "Created from ko.server on %s %d/%d/%02d at %d:%02d:%02d%s", day, tm.tm_mday,
            tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, eol));
    else
        lines.push_back(ko::string_printf("Created at %s on %s %d/%d/%02d at %d:%02d:%02d%s",
                                          title.c_str(), day, tm.tm_mday, tm.tm_mon + 1,
                                          tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, eol));
    lines.push_back(comment + eol);
    const int order = l.intel ? 1 : 0;
    // Adds one pair: the indicator line and the name of the file it describes. The name goes to
    // `files` without a line end, and is moved there only after the line has been built from it.
    auto add = [&](const std::array<int, 10> &fields, char kind, const char *suffix) {
        lines.push_back(indicator(fields, eol));
        std::string name = vkm_data_name(header_name, kind);
        lines.push_back(name + eol);
        if (files) files->push_back({suffix, std::move(name)});
    };
    auto detector = [&](int pixels, int rasters, int code, int disp) -> std::array<int, 10> {
        // A detector with fewer than two rasters has no second dimension, so the frames move up
        // into its place: 512 pixels and 100 frames give "512 100 1", but 512 by 256 pixels give
        // "512 256 100".
        if (rasters < 2) return {pixels, l.frames, 1, order, 0, code, disp, 0, 0, 1};
        return {pixels, rasters, l.frames, order, 0, code, disp, 0, 0, 1};
    };
    if (l.saxs_pixels > 0)
        add(detector(l.saxs_pixels, l.saxs_rasters, l.saxs_code, l.saxs_disp), '1', ".saxs");
    if (l.cal_channels > 0)
        add({l.frames, l.cal_channels, 1, order, 0, l.cal_code, l.cal_disp, 0, 0, 1}, '2',
            ".calib");
    if (l.waxs_pixels > 0)
        add(detector(l.waxs_pixels, l.waxs_rasters, l.waxs_code, l.waxs_disp), '3', ".waxs");
    // Written for every run, whatever detectors are in use, so a header names at least this one
    // data file.
    add({l.frames, l.time_v1 ? 8 : 4, 1, order, 0, l.time_v1 ? 1 : 0, 0, 0, 0, 0}, '4', ".time");
    for (const std::string &e : extra) lines.push_back(e + eol);
    return lines;
}

std::vector<std::string> vkm_log_lines(const std::string &header_name, const std::string &comment,
                                       const std::tm &tm, const char *eol) {
    std::vector<std::string> lines;
    lines.push_back(ko::string_printf("%s Created on %s %d/%d/%d at %d:%02d:%02d%s",
                                      header_name.c_str(), run_index_weekday(tm.tm_wday),
                                      tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec, eol));
    lines.push_back(comment + eol);
    for (const auto &row : pxr_summary) {
        // Bounded by the width, so a row filled to its last character is still read within its
        // array.
        const std::string text(row, ::strnlen(row, PXR_SUMMARY_WIDTH));
        // The first empty row ends the summary; rows behind it are not logged even when they hold
        // text.
        if (text.empty()) break;
        lines.push_back(text + eol);
    }
    lines.push_back(std::string(79, '=') + eol);
    return lines;
}

namespace {

// 1. The detectors' sizes; false after the error line when a 2D detector
// lacks its X resolution.
bool layout_sizes(const ko::LineReport &rep, const VkmRequest &req, VkmLayout &l) {
    // A Y resolution alone gives no length for a raster, so it is refused. X alone is a linear
    // detector and gets one raster below.
    if (req.saxs_y && !req.saxs_x) {
        rep.printf("! If Using 2D saxs, must specify both saxs X and Y resolution\n");
        return false;
    }
    if (req.waxs_y && !req.waxs_x) {
        rep.printf("! If Using 2D waxs, must specify both waxs X and Y resolution\n");
        return false;
    }
    // Zero pixels mean that the detector is not in use; vkm_header_lines then leaves out its pair
    // of lines.
    l.saxs_pixels = req.saxs_x.value_or(0);
    l.saxs_rasters = req.saxs_x ? req.saxs_y.value_or(1) : 0;
    l.waxs_pixels = req.waxs_x.value_or(0);
    l.waxs_rasters = req.waxs_x ? req.waxs_y.value_or(1) : 0;
    l.cal_channels = req.calib;
    return true;
}

// 3. A header named by the caller (no first letter): the name must have
// the header's form, and there is no sequence to query.  False after the
// error line.
bool check_named_target(const ko::LineReport &rep, const VkmRequest &req) {
    // With a first letter the name is built by take_sequence and has the right form already. The
    // target is then a directory.
    if (req.first) return true;
    const std::string base = base_name(req.target);
    if (!vkm_valid_header_name(base)) {
        rep.printf("! Wrong format for VKM header file name '%s', expected 'xnn000.mdd'\n",
                   base.c_str());
        return false;
    }
    if (req.query) {
        rep.printf("! ERROR: If query option is specified, first letter must be specified\n");
        return false;
    }
    return true;
}

// 4. Detector codes: the defaults, or those asked for with their display.
// False after the error line for a code of no known class.
bool detector_codes(const ko::LineReport &rep, const VkmRequest &req, VkmLayout &l) {
    // Read anew for each request, so a changed default applies from the next header on. A default
    // display is taken as it stands; for SAXS and WAXS only an override has its display derived
    // from the code.
    l.saxs_code = vkm_defaults.saxs_det;
    l.saxs_disp = vkm_defaults.saxs_disp;
    l.waxs_code = vkm_defaults.waxs_det;
    l.waxs_disp = vkm_defaults.waxs_disp;
    l.cal_code = vkm_defaults.cal_chan;
    l.cal_disp = vkm_defaults.cal_chan_disp;
    if (req.saxs_det) {
        l.saxs_code = *req.saxs_det;
        l.saxs_disp = override_display(rep, "SAXS", l.saxs_code);
        if (l.saxs_disp < 0) return false;
    }
    if (req.waxs_det) {
        l.waxs_code = *req.waxs_det;
        l.waxs_disp = override_display(rep, "WAXS", l.waxs_code);
        if (l.waxs_disp < 0) return false;
    }
    if (req.cal_det) {
        l.cal_code = *req.cal_det;
        // A calibration override has no class to check: its display is 0 whatever the code, so
        // this step cannot fail.
        l.cal_disp = 0;
    }
    return true;
}

// Where the header goes and what else a request touches.
struct VkmTarget {
    bool ftp;
    // Borrowed from the FtpConn in vkm_write_header, which outlives this struct's use; null for a
    // local request.
    FTP *conn; // the FTP connection, when ftp
    std::string dir;
    char letter;
    // The bare name goes into the header's file names and the log, the path is what gets opened.
    std::string header_name, header_path;
};

// 6., 7. The next sequence number of the letter's index, stored back, and
// the header's name and path from it.  False when the request ends here:
// after an error line, or with the query's answer in `res`.
bool take_sequence(const ko::LineReport &rep, const VkmRequest &req, const std::tm &tm,
                   VkmTarget &t, VkmResult &res) {
    // Each letter has a sequence of its own: letter A uses "AINDEX.NDX" in the target directory.
    const std::string index_path = ko::path_in(t.dir, ko::string_printf("%cINDEX.NDX", t.letter));
    IndexRecord rec;
    if (!(t.ftp ? read_remote_index(rep, t.conn, index_path, rec)
                : read_local_index(rep, index_path, rec)))
        return false;
    // Answered before anything is written. The name is rebuilt from the stored number and date, so
    // 5 and "315" with letter A give "A05000.315". An empty name tells that no number was handed
    // out yet, and the false returned here is not an error.
    if (req.query) {
        res.name = rec.present && rec.seq >= 0
                       ? ko::string_printf("%c%02d000.%s", t.letter, rec.seq, rec.date.c_str())
                       : std::string();
        return false;
    }
    // After 99 the two digits of the name are used up. The sequence does not wrap round, as that
    // could reach names already given.
    if (rec.seq == 99) {
        rep.printf("! Sequence number has read 99, pick a new first letter\n");
        return false;
    }
    const int seq = rec.seq + 1;
    const char month = vkm_month_char(tm.tm_mon + 1);
    // Today's date is stored with the number, so that a later query finds the exact name even on
    // another day.
    const auto bytes = vkm_index_bytes(seq, month, tm.tm_mday);
    // Stored before the header exists. If this fails, no header is written under a number that the
    // index does not know.
    if (!(t.ftp ? write_remote_index(rep, t.conn, index_path, bytes)
                : write_local_index(rep, index_path, bytes)))
        return false;
    // Sequence 5 on the 15th of March gives "A05000.315", on the 15th of December "A05000.C15".
    t.header_name = ko::string_printf("%c%02d000.%c%02d", t.letter, seq, month, tm.tm_mday);
    t.header_path = ko::path_in(t.dir, t.header_name);
    return true;
}

// 9. The header's lines written to its file: the failed writes, or -1
// when the file cannot be had (after the error lines; no data files are
// reported then).
int store_header(const ko::LineReport &rep, const VkmRequest &req, const VkmTarget &t,
                 const std::vector<std::string> &header, VkmResult &res, int &last_errno) {
    if (t.ftp) {
        // Needed because the index was transferred in binary. append_run_log sends its text under
        // this same setting, so the header has to be stored first.
        if (ftpSetAscii(t.conn) != 0) {
            ftp_account_failed(rep, "ftp-ascii");
            return -1;
        }
        const int r = store_remote(rep, t.conn, t.header_path, "w", header,
                                   "! ERROR opening remote file '%s' for write\n");
        // The list was filled when the lines were built. Without a header those files are not
        // announced to the caller.
        if (r < 0) res.files.clear();
        return r;
    }
    // Without `over` an existing header is never touched, even when it
    // appears between a check and the creation.  The new header takes the
    // old one's place only when all of it was written.
    ko::replacement_file out(t.header_path.c_str(), 0644, req.over);
    if (!out) {
        // Taken at once, since the calls below may change errno and the choice of message depends
        // on it.
        const int err = errno;
        res.files.clear();
        if (err == EEXIST) {
            rep.printf("! ERROR: File '%s' Exists, specified over to force overwrite\n",
                       t.header_path.c_str());
        } else {
            rep.printf("! Cannot open output file '%s': %s\n", t.header_path.c_str(),
                       out.why().c_str());
            rep.printf("! ERRNO = %d\n", err);
        }
        return -1;
    }
    // Through the file's own writes: a FIFO or device named as the header
    // is written within its stall bound.
    int errors = 0;
    for (const std::string &line : header)
        if (!out.write(line.data(), line.size())) {
            last_errno = errno;
            std::fprintf(stderr, "Error writing VKM header '%s': %s\n", t.header_path.c_str(),
                         out.why().c_str());
            ++errors;
            // Stops at the first failed line, as an incomplete header is not committed and further
            // lines would be of no use.
            break;
        }
    // Only here does the new header take its name. EEXIST at this point means that another file of
    // that name appeared after the check at opening.
    if (errors == 0 && !out.commit()) {
        last_errno = errno;
        ++errors;
        if (last_errno == EEXIST)
            rep.printf("! ERROR: File '%s' Exists, specified over to force overwrite\n",
                       t.header_path.c_str());
    }
    return errors;
}

// 10. The run log's lines appended to the letter's log: the failed writes,
// or -1 when the log cannot be had (after the error lines).
int append_run_log(const ko::LineReport &rep, const VkmRequest &req, const VkmTarget &t,
                   const std::tm &tm, const char *eol, int &last_errno) {
    const std::string log_path = ko::path_in(t.dir, ko::string_printf("%cINFO.LOG", t.letter));
    const std::vector<std::string> log = vkm_log_lines(t.header_name, req.comment, tm, eol);
    if (t.ftp)
        return store_remote(rep, t.conn, log_path, "a", log,
                            "! ERROR opening remote log file '%s' for write\n");
    std::string why;
    ko::unique_fd fd = ko::open_log_file(log_path.c_str(), why);
    if (!fd) {
        const int err = errno;
        rep.printf("! Cannot open output file '%s': %s\n", log_path.c_str(), why.c_str());
        rep.printf("! ERRNO = %d\n", err);
        return -1;
    }
    // Each line is counted separately here, whereas the FTP branch reports at most one failure for
    // the whole log entry.
    return write_lines(fd.get(), log, last_errno);
}

} // namespace

VkmResult vkm_write_header(const ko::LineReport &rep, const VkmRequest &req) {
    // The name is filled in only at the very end, or by a query. Every early return before that
    // hands back a result without a name, while `files` may already hold entries, so success is to
    // be judged by the name.
    VkmResult res;
    VkmLayout l;
    l.frames = req.frames;
    l.intel = req.intel;
    l.time_v1 = req.time_v1;

    // 1. Sizes.
    if (!layout_sizes(rep, req, l)) return res;

    // 3. The name, or the directory and letter.
    VkmTarget t;
    t.ftp = !req.machine.empty();
    // With a letter, an empty target means the current directory. Without one, `dir` is not used,
    // as the target itself is the header's path.
    t.dir = req.first && req.target.empty() ? "." : req.target;
    if (!check_named_target(rep, req)) return res;
    // The 'X' is only a filler: the letter is used by the index and the log, and both are skipped
    // when no first letter is given.
    t.letter =
        static_cast<char>(std::toupper(static_cast<unsigned char>(req.first ? req.first : 'X')));

    // 4. Detector codes.
    if (!detector_codes(rep, req, l)) return res;

    // 5. FTP connection.
    FtpConn conn;
    if (t.ftp) {
        // Logged in only after the checks above, so a request refused for its sizes, name or codes
        // opens no connection. `conn` is declared outside this block to keep the session open
        // until the function returns.
        conn = ftp_account_login(rep, req.machine.c_str(), req.user.c_str(), req.password.c_str());
        if (!conn) return res;
    }
    t.conn = conn.get();

    // 6., 7. The sequence and the header path.
    const std::tm tm = local_time(req.now);
    // The values for a header named by the caller; take_sequence replaces both when there is a
    // first letter.
    t.header_name = base_name(req.target);
    t.header_path = req.target;
    if (req.first && !take_sequence(rep, req, tm, t, res)) return res;

    // 8., 9. The header.
    const char *eol = t.ftp ? "\r\n" : "\n";
    const std::vector<std::string> header = vkm_header_lines(
        t.header_name, l, req.comment, req.extra,
        std::string(vkm_defaults.title, ::strnlen(vkm_defaults.title, 80)), tm, eol, &res.files);
    // Every line is measured before the first is written, so a line that is too long leaves no
    // partial header behind. The size includes the line end.
    for (const std::string &line : header)
        if (line.size() > vkm_max_line + 1) {
            rep.printf("! ERROR: Header line longer than %zu characters\n", vkm_max_line);
            return res;
        }
    int last_errno = 0;
    const int header_errors = store_header(rep, req, t, header, res, last_errno);
    // A negative count means that the file could not be had and that the error lines are already
    // printed. Failed writes, in contrast, are carried on to the total, and the log is still
    // attempted.
    if (header_errors < 0) return res;
    int errors = header_errors;

    // 10. The run log.
    if (req.first) {
        const int log_errors = append_run_log(rep, req, t, tm, eol, last_errno);
        if (log_errors < 0) return res;
        errors += log_errors;
    }

    // 11.
    if (errors > 0) {
        rep.printf("! ERRORS (%d) writing VKM header file '%s', errno=0x%08X: %s\n", errors,
                   t.header_path.c_str(), static_cast<unsigned>(last_errno),
                   std::strerror(last_errno));
        return res;
    }
    // With a letter the caller could not know the name, so the full path made by take_sequence is
    // returned; otherwise the target comes back as it was given.
    res.name = req.first ? t.header_path : req.target;
    return res;
}
