// FTP client: the process-wide error number and log settings, the tables
// of error texts and reply codes, and reply inspection.

#include "files/ftp.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// Stays at its last value until ftpSetError or ftpClrError changes it; the reply inspectors below
// return numbers without storing them here.
int g_error = 0;
int g_log_level = 0;
FILE *g_log_file = nullptr;

struct LocalError {
    int number;
    const char *text;
};

// Searched from the top by number, so the order of the rows does not matter while each number
// appears once.
constexpr std::array<LocalError, 17> local_errors{{
    {-23, "cannot allocate memory"},
    {-22, "mode must be \"r\", \"w\" or \"a\""},
    {-21, "end-of-file on local file"},
    {-99, "error reading from local file"},
    {-20, "error writing to local file"},
    {-10, "hostname"},
    {-9, "getsockname"},
    {-8, "connect"},
    {-7, "getservbyname"},
    {-6, "socket"},
    {-5, "bind"},
    {-4, "setsockopt"},
    {-3, "listen"},
    {-2, "network read error"},
    {-1, "network write error"},
    {-97, "unknown error"},
    {0, "successful function"},
}};

// Ties a three-digit server reply to a library error number; a number of 0 marks a reply that
// counts as success.
struct ReplyCode {
    int code;
    int number;
    const char *text;
};

// The non-zero numbers here, -24 to -43 and -61 to -62, must stay clear of those in local_errors,
// because ftpErrorMessage looks a number up in both tables without knowing which one it came from.
constexpr std::array<ReplyCode, 39> reply_codes{{
    {110, -62, "Restart marker reply."},
    {120, -61, "Service ready in nnn minutes."},
    {125, 0, "Data connection already open; transfer starting."},
    {150, 0, "File status okay; about to open data connection."},
    {200, 0, "Command okay."},
    {202, 0, "Command not implemented, superfluous at this site."},
    {211, 0, "System status, or system help reply."},
    {212, 0, "Directory status."},
    {213, 0, "File status."},
    {214, 0, "Help message."},
    {215, 0, "NAME system type."},
    {220, 0, "Service ready for new user."},
    {221, 0, "Service closing control connection, Logged out if appropriate."},
    {225, 0, "Data connection open; no transfer in progress."},
    {226, 0, "Closing data connection, file action successful."},
    {227, 0, "Entering Passive Mode (h1,h2,h3,h4,p1,p2)."},
    {230, 0, "User logged in, proceed."},
    {250, 0, "Requested file action okay, completed."},
    {257, 0, "\"PATHNAME\" created."},
    {331, -43, "User name okay, need password."},
    {332, -42, "Need account for login."},
    {350, -41, "Requested file action pending further information."},
    {421, -40, "Service not available, closing control connection."},
    {425, -39, "Can't open data connection."},
    {426, -38, "Connection closed; transfer aborted."},
    {450, -37, "File unavailable (e.g., file busy)."},
    {451, -36, "Local error in processing."},
    {452, -35, "Insufficient storage space in system."},
    {500, -34, "Syntax error, command unrecognized."},
    {501, -33, "Syntax error in parameters or arguments."},
    {502, -32, "Command not implemented."},
    {503, -31, "Bad sequence of commands."},
    {504, -30, "Command not implemented for that parameter."},
    {530, -29, "Not logged in."},
    {532, -28, "Need account for storing files."},
    {550, -27, "File unavailable (e.g., file not found, no access)."},
    {551, -26, "Page type unknown."},
    {552, -25, "Exceeded storage allocation."},
    {553, -24, "Requested action not taken.\nFile name not allowed."},
}};

// Null means the code is not listed; the -1 of an unreadable reply matches no row and ends up
// there too.
const ReplyCode *find_code(int code) {
    for (const auto &r : reply_codes)
        if (r.code == code) return &r;
    return nullptr;
}

// Gives -1 for a null connection or a character that is not a digit. The index is not checked, so
// callers keep it within the reply buffer; those here pass 0 to 2.
int digit(const FTP *conn, int i) {
    if (!conn) return -1;
    char c = conn->reply[i];
    return (c >= '0' && c <= '9') ? c - '0' : -1;
}

// The reply code of conn->reply, -1 when it does not start with three digits.
int reply_code(const FTP *conn) {
    // Each digit is read only if the one before it was valid, so a reply that ends early is not
    // examined past its NUL. "226 ..." gives 2, 2, 6 and so 2 * 100 + 2 * 10 + 6 = 226.
    int a = digit(conn, 0), b = a < 0 ? -1 : digit(conn, 1), c = b < 0 ? -1 : digit(conn, 2);
    if (a < 0 || b < 0 || c < 0) return -1;
    return a * 100 + b * 10 + c;
}

} // namespace

namespace {
std::string g_failure; // ftpFailureText
} // namespace

int ftpGetError() {
    return g_error;
}
void ftpSetError(int n) {
    g_error = n;
}
void ftpClrError() {
    g_error = 0;
    // The text goes with the number: left in place, an old cause would block ftpSetFailureText
    // from recording the next one.
    g_failure.clear();
}

// The pointer refers to the shared string, so copy the text if it must outlive a later change to
// the failure text.
const char *ftpFailureText() {
    return g_failure.c_str();
}
void ftpSetFailureText(const std::string &text) {
    // Later failures are often consequences of the first, so a text already present is not
    // replaced.
    if (g_failure.empty()) g_failure = text;
}

// Local errors are searched first, which matters for 0: it yields "successful function" and not
// the text of the first reply row numbered 0.
const char *ftpErrorMessage(int n) {
    for (const auto &e : local_errors)
        if (e.number == n) return e.text;
    for (const auto &r : reply_codes)
        if (r.number == n) return r.text;
    return "*=*=* unknown error number *=*=*";
}

int ftpReplyCodeMajor(FTP *conn) {
    return digit(conn, 0);
}
int ftpReplyCodeClass(FTP *conn) {
    return digit(conn, 1);
}
int ftpReplyCodeMinor(FTP *conn) {
    return digit(conn, 2);
}

// A reply of 550 gives -27 and 226 gives 0; a malformed or unlisted code gives FTP_E_UNKNOWN.
int ftpReplyCodeNumber(FTP *conn) {
    const ReplyCode *r = find_code(reply_code(conn));
    return r ? r->number : FTP_E_UNKNOWN;
}

const char *ftpReplyCodeMessage(FTP *conn) {
    // Static so that the returned pointer outlives the call; the next unlisted reply overwrites
    // it, whichever connection it belongs to.
    static std::string text;
    const ReplyCode *r = find_code(reply_code(conn));
    if (r) return r->text;
    text = "UNKNOWN FTP REPLY CODE - ";
    for (int i = 0; i < 3; ++i) text += std::to_string(digit(conn, i));
    return text.c_str();
}

namespace {
int g_reply_timeout = 30;
} // namespace

void ftpSetReplyTimeout(int seconds) {
    // Zero or a negative value restores the 30-second default; it does not turn the bound off.
    g_reply_timeout = seconds > 0 ? seconds : 30;
}
int ftpGetReplyTimeout() {
    return g_reply_timeout;
}

void ftpSetDebugLevel(int level) {
    g_log_level = level;
}
void ftpSetLogFile(FILE *stream) {
    g_log_file = stream;
}
FILE *ftpGetLogFile() {
    return g_log_file;
}

void ftpLogPrintf(int level, const char *format, ...) {
    // With the initial debug level of 0, setting a stream is enough to let lines of level 0 and
    // below through.
    if (!g_log_file || level > g_log_level) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(g_log_file, format, ap);
    va_end(ap);
    // Flushed after each line so that the log is current even if the process dies or blocks on the
    // server next.
    std::fflush(g_log_file);
}

void ftpLogError(int level, const char *source) {
    // Saved first because the logging call below does its own output and may change errno before
    // strerror reads it; restoring it at the end lets callers log and still test errno.
    int saved = errno;
    ftpLogPrintf(level, "%s: ftp error (\"%s\")\n", source, ftpErrorMessage(g_error));
    ftpLogPrintf(level, "%s: errno = \"%s\"\n", source, std::strerror(saved));
    errno = saved;
}
