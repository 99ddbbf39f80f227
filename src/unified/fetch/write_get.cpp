// Table fetch for load commands: fills an array from the session, its data
// port, a local or remote file, a data module or zeros.

#include "unified/fetch/write_get.h"

#include "common/stdio_file.h"
#include "common/user_file.h"
#include "datamod/mod_header.h"
#include "files/ftp.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_elements.h"
#include "unified/handles/unif_types.h"
#include "unified/module/module_handle.h"
#include "unified/read/convert.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Source = UnifWriteSource;

// 0 session, 2 local, 4 remote, 6 module, 8 zero; + 1 binary.
int source_number(const Source &s) {
    // The first flag that is set wins, in the order zero, module, remote, local; with none of them
    // the source is the session. A remote binary file gives 4 + 1 = 5, and zero with binary gives
    // 9, which the dispatcher handles like 8.
    return (s.zero ? 8 : s.module ? 6 : s.remote ? 4 : s.local ? 2 : 0) + (s.binary ? 1 : 0);
}

// The types that parse_value and store_converted can produce. Other types are accepted only as raw
// binary data or zeros.
bool text_type(int type) {
    return type == UNIF_BYTE || type == UNIF_SHORT || type == UNIF_LONG || type == UNIF_FLOAT ||
           type == UNIF_DOUBLE;
}

// Stores `v`, an integer, in an element of an integer type (low bits kept).
void store_int(std::byte *p, int type, std::uint64_t v) {
    // Elements are written with memcpy because `p` is a plain byte position with no promise of
    // alignment. 300 stored as UNIF_BYTE becomes 44, and -1 stored as UNIF_LONG becomes
    // 0xFFFFFFFF.
    switch (type) {
    case UNIF_BYTE: {
        const auto u = static_cast<std::uint8_t>(v);
        std::memcpy(p, &u, 1);
        break;
    }
    case UNIF_SHORT: {
        const auto u = static_cast<std::uint16_t>(v);
        std::memcpy(p, &u, 2);
        break;
    }
    default: {
        const auto u = static_cast<std::uint32_t>(v);
        std::memcpy(p, &u, 4);
        break;
    }
    }
}

// Parses the text of one element; false when it holds no number.
bool parse_value(const char *text, int type, std::byte *p) {
    // Only the start of the text has to be a number: "12 abc" stores 12, while "abc" leaves `end`
    // at the start and fails. Nothing is written to `p` on failure.
    char *end = nullptr;
    if (type == UNIF_FLOAT) {
        const float f = std::strtof(text, &end);
        if (end == text) return false;
        std::memcpy(p, &f, 4);
    } else if (type == UNIF_DOUBLE) {
        const double d = std::strtod(text, &end);
        if (end == text) return false;
        std::memcpy(p, &d, 8);
    } else {
        // Integers are always decimal, so "0x10" reads as 0. The value is parsed with 64 bits and
        // then cut to the element: 4294967297 stored as UNIF_LONG becomes 1.
        const long long v = std::strtoll(text, &end, 10);
        if (end == text) return false;
        store_int(p, type, static_cast<std::uint64_t>(v));
    }
    return true;
}

// A value of a module converted to an element of the table.
void store_converted(std::byte *p, int type, double v) {
    switch (type) {
    case UNIF_FLOAT: {
        const auto f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
        break;
    }
    case UNIF_DOUBLE:
        std::memcpy(p, &v, 8);
        break;
    default: {
        // Truncated toward zero, held at the 64-bit limits, low bits kept.
        store_int(p, type, ko::unified::low_bits<std::uint64_t>(v));
        break;
    }
    }
}

// Always returns -1, so a source can report and fail in one statement.
int read_failed_short(int cn, const char *what, std::int64_t got, std::int64_t want) {
    sv_printf(cn, "! Read failed: %s ended after %lld of %lld bytes.\n", what,
              static_cast<long long>(got), static_cast<long long>(want));
    return -1;
}

// ---- Sources

int from_session_text(int cn, int size, int type, std::span<std::byte> to) {
    // Takes one element from each line. Line numbers in the messages count from 0, and the
    // elements before a failing line have already been stored.
    const int es = bytesizeof[static_cast<std::size_t>(type)];
    char line[256];
    for (int i = 0; i < size; ++i) {
        if (!sv_getline(cn, line, sizeof line)) {
            sv_printf(cn, "! Read failed at line %d.\n", i);
            return -1;
        }
        if (!parse_value(line, type, to.data() + std::size_t(i) * es)) {
            // The line end is cut off so that the error reply stays on one line.
            line[std::strcspn(line, "\r\n")] = '\0';
            sv_printf(cn, "! Read failed at line %d, line='%s'.\n", i, line);
            return -1;
        }
    }
    return 0;
}

// Reads raw bytes straight into the table, so the sender has to use the element layout of the
// table. Once the port is open, each way out closes it.
int from_data_port(int cn, std::span<std::byte> to) {
    if (sv_data_open(cn) < 0) {
        sv_printf(cn, "! Failed to open data port (have you sent the PORT command yet?)\n");
        return -1;
    }
    std::size_t done = 0;
    while (done < to.size()) {
        // sv_data_read takes an int length, so a large table is fetched in pieces of at most 1
        // MiB.
        const std::size_t want = std::min<std::size_t>(to.size() - done, 1 << 20);
        const int n = sv_data_read(cn, to.data() + done, static_cast<int>(want));
        if (n < 0) {
            sv_data_close(cn);
            sv_printf(cn, "! Read failed.\n");
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done < to.size()) {
        sv_data_close(cn);
        return read_failed_short(cn, "the data stream", static_cast<std::int64_t>(done),
                                 static_cast<std::int64_t>(to.size()));
    }
    // The sender closes the stream after the table.
    char extra = 0;
    // One more read is expected to return 0, the end of the stream. A surplus byte is only noted
    // on stderr and the load still succeeds, but an error here fails it although the table is
    // full.
    const int n = sv_data_read(cn, &extra, 1);
    if (n > 0) std::fprintf(stderr, "Error reading EOF from stream\n");
    sv_data_close(cn);
    if (n < 0) {
        sv_printf(cn, "! Read failed.\n");
        return -1;
    }
    return 0;
}

// One line of a text stream without its newline: false at its end or on a
// read error.
bool read_text_line(std::FILE *f, std::string &line) {
    // The newline is consumed but not stored. An empty line counts as a line, which parse_value
    // then rejects.
    line.clear();
    for (int c; (c = std::getc(f)) != EOF;) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts: "1\n2" gives "1", then "2", then false. Text cut
    // short by a read error does not.
    return !line.empty() && !std::ferror(f);
}

int from_local_text(int cn, const std::string &name, int size, int type, std::span<std::byte> to) {
    std::string why;
    ko::StdioFile in(ko::fopen_regular_file(name.c_str(), why));
    if (!in) {
        sv_printf(cn, "! Can't open file '%s'.\n", name.c_str());
        return -1;
    }
    const int es = bytesizeof[static_cast<std::size_t>(type)];
    std::string line;
    for (int i = 0; i < size; ++i) {
        if (!read_text_line(in.get(), line)) {
            sv_printf(cn, "! Read failed in file '%s' line %d.\n", name.c_str(), i);
            return -1;
        }
        // A carriage return before the newline does no harm here, as text after the number is
        // ignored; it is removed below only for the message.
        if (!parse_value(line.c_str(), type, to.data() + std::size_t(i) * es)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            sv_printf(cn, "! Read failed at line %d, line='%s'.\n", i, line.c_str());
            return -1;
        }
    }
    return 0;
}

int from_local_binary(int cn, const std::string &name, bool allow_bigger, std::span<std::byte> to) {
    std::string why;
    // Ownership of the descriptor leaves the returned object here and passes to `closer` once the
    // open is known to have worked.
    const int fd = ko::open_regular_file(name.c_str(), why).release();
    if (fd < 0) {
        sv_printf(cn, "! Can't open file '%s'.\n", name.c_str());
        return -1;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        sv_printf(cn, "! Can't stat file '%s'.\n", name.c_str());
        return -1;
    }
    const auto want = static_cast<std::int64_t>(to.size());
    // Tested before any read, so a file of the wrong size leaves the table untouched. For 100
    // UNIF_LONG elements a file of 404 bytes passes only with allow_bigger, and then its first 400
    // bytes are used; one of 396 bytes is always refused.
    if (st.st_size != want && !(allow_bigger && st.st_size > want)) {
        sv_printf(
            cn, "! ERROR mismatch in binary file size. Expected %llu bytes, but file is %llu\n",
            static_cast<unsigned long long>(want), static_cast<unsigned long long>(st.st_size));
        return -1;
    }
    std::size_t done = 0;
    while (done < to.size()) {
        const ssize_t n = ::read(fd, to.data() + done, to.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            sv_printf(cn, "! Read failed.\n");
            return -1;
        }
        // The size was right at fstat, so an early end means that the file shrank since then.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done < to.size())
        return read_failed_short(cn, ("file '" + name + "'").c_str(),
                                 static_cast<std::int64_t>(done), want);
    return 0;
}

// One FTP session, closed when it goes.
struct FtpSession {
    FTP *conn = nullptr;
    ~FtpSession() { close(); }
    // May be called more than once: conn is set to null at the end, so the destructor does nothing
    // after an explicit close. The data connection goes before the session it belongs to.
    void close() {
        if (!conn) return;
        if (conn->dsock >= 0) ftpCloseData(conn);
        ftpClose(conn);
        conn = nullptr;
    }
};

int ftp_failed(int cn, FtpSession &ftp) {
    // The error text is fetched before the session is closed, since closing may go through the FTP
    // library again.
    sv_printf(cn, "! FTP error: %s\n", ftpErrorMessage(ftpGetError()));
    ftpSetError(0);
    ftp.close();
    return -1;
}

// Connects, logs in, sets the transfer type and opens the file for reading.
bool ftp_open(int cn, const Source &s, bool binary, FtpSession &ftp) {
    std::string host = s.on;
    // Without a host name the file is taken from the host that the session itself comes from.
    if (host.empty()) {
        char name[256] = {};
        sv_get_hostname(cn, name, sizeof name);
        host = name;
    }
    ftp.conn = ftpOpen(host.c_str());
    // The steps depend on each other and stop at the first failure: connect, log in, set the
    // transfer type, open the data connection. ftp_failed then closes whatever had been opened.
    if (!ftp.conn || ftpAuth(ftp.conn, s.user.c_str(), s.password.c_str()) != 0 ||
        (binary ? ftpSetBinary(ftp.conn) : ftpSetAscii(ftp.conn)) != 0 ||
        ftpOpenData(ftp.conn, s.remote_file.c_str(), "r") != 0) {
        ftp_failed(cn, ftp);
        return false;
    }
    return true;
}

// Receives from a data connection; -1 on error, 0 at the end.  The server
// has the reply bound for each piece, and the wait ends on ^C (or the
// client's going).
ssize_t receive(int fd, void *to, std::size_t n) {
    for (;;) {
        if (ko::wait_peer(fd, POLLIN, ko::PeerDeadline(ftpGetReplyTimeout()), sv_should_stop) !=
            ko::PeerWait::ready)
            return -1;
        // Readiness can turn out false, so the receive must not block. It goes back to the wait
        // instead, where an interrupt is noticed.
        const ssize_t r = ::recv(fd, to, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return r;
    }
}

// Letters belong to a token, so "12abc" is passed over as one word with the value 12. A point or
// comma ends it.
bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int from_remote_text(int cn, const Source &s, int size, int type, std::span<std::byte> to) {
    // Both the STRTOL result and the fixed step of 4 bytes per element below rely on this
    // restriction.
    if (type != UNIF_LONG) {
        sv_printf(cn, "! unif_write_get from ASCII FTP only supports LONG data at moment\n");
        return -1;
    }
    FtpSession ftp;
    if (!ftp_open(cn, s, false, ftp)) return -1;
    // Unparsed text; refilled until the next token is followed by another
    // character or the stream ends.
    std::string text;
    std::size_t pos = 0;
    bool ended = false;
    constexpr std::size_t kMaxToken = 4096;
    // Drops the text already used before it appends, so the buffer holds little more than one
    // unfinished token and one received piece. Pointers into `text` do not survive a call.
    auto refill = [&]() -> bool {
        char buf[4096];
        const ssize_t n = receive(ftp.conn->dsock, buf, sizeof buf);
        if (n < 0) return false;
        // The end of the stream is no failure by itself; the text still in the buffer may hold the
        // remaining numbers.
        if (n == 0) ended = true;
        text.erase(0, pos);
        pos = 0;
        text.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    auto read_error = [&](int i) {
        ftp.close();
        sv_printf(cn, "! Read error at data word %d.\n", i);
        return -1;
    };
    for (int i = 0; i < size; ++i) {
        // Make sure the token and the character after it are here.
        for (;;) {
            // Follows the same path as STRTOL: blanks, a sign, then token characters. With the
            // pieces "1 2" and "3 4\n", the scan after the 1 reaches the end of " 2", so more is
            // fetched and 23 is read whole.
            std::size_t k = pos;
            while (k < text.size() && is_blank(text[k])) ++k;
            if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
            while (k < text.size() && is_token_char(text[k])) ++k;
            if (k < text.size() || ended) break;
            // Bounds the memory used for a stream whose token does not end. Leading blanks count
            // towards the limit too.
            if (text.size() - pos > kMaxToken) return read_error(i);
            if (!refill()) {
                ftp.close();
                sv_printf(cn, "! Read failed.\n");
                return -1;
            }
        }
        char *end = nullptr;
        const char *begin = text.c_str() + pos;
        const long v = STRTOL(begin, &end, 10);
        // `end` is still null when STRTOL found no character after the token, so the last number
        // of the stream needs one, such as a newline. It equals `begin` when nothing could be
        // passed over.
        if (end == nullptr || end == begin) {
            store_int(to.data() + std::size_t(i) * 4, type, 0);
            return read_error(i);
        }
        store_int(to.data() + std::size_t(i) * 4, type, static_cast<std::uint64_t>(v));
        // Stops at the character after the token; if that is a blank, the next round skips it.
        pos += static_cast<std::size_t>(end - begin);
    }
    ftp.close();
    return 0;
}

// Reading stops as soon as the table is full, so a longer remote file is accepted and its
// remainder is not fetched.
int from_remote_binary(int cn, const Source &s, std::span<std::byte> to) {
    FtpSession ftp;
    if (!ftp_open(cn, s, true, ftp)) return -1;
    std::size_t done = 0;
    while (done < to.size()) {
        const ssize_t n = receive(ftp.conn->dsock, to.data() + done, to.size() - done);
        if (n < 0) {
            ftp.close();
            sv_printf(cn, "! Read failed.\n");
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ftp.close();
    if (done < to.size())
        return read_failed_short(cn, ("remote file '" + s.remote_file + "'").c_str(),
                                 static_cast<std::int64_t>(done),
                                 static_cast<std::int64_t>(to.size()));
    return 0;
}

int from_module(int cn, const Source &s, int size, int type, std::span<std::byte> to) {
    ko::module::ModuleLink link;
    if (!link.link(s.module_name.c_str())) {
        sv_printf(cn, "! Cannot link to module '%s'\n", s.module_name.c_str());
        return -1;
    }
    std::string why;
    const auto v = ko::module::view_module(link.mod(), s.module_name, &why);
    if (!v) {
        sv_printf(cn, "! ERROR, %s\n", why.c_str());
        return -1;
    }
    const std::int64_t elements = v->nx * v->ny * v->nt;
    // A binary load copies bytes without converting them and compares only byte counts, not types:
    // a module of 100 doubles has 800 bytes, enough for 200 UNIF_FLOAT elements.
    if (s.binary) {
        if (elements * v->es < static_cast<std::int64_t>(to.size())) {
            sv_printf(cn, "! Module '%s' holds %lld bytes, the table needs %zu\n",
                      s.module_name.c_str(), static_cast<long long>(elements * v->es), to.size());
            return -1;
        }
        why = v->read(v->data_offset, to.data(), static_cast<std::int64_t>(to.size()));
        if (why.empty()) return 0;
        sv_printf(cn, "! ERROR, %s\n", why.c_str());
        return -1;
    }
    // A larger module is accepted; the table gets its first `size` elements.
    if (elements < size) {
        sv_printf(cn, "! Module '%s' holds %lld elements, the table needs %d\n",
                  s.module_name.c_str(), static_cast<long long>(elements), size);
        return -1;
    }
    // The elements the table needs, copied out of the module at once.
    std::vector<std::byte> from(static_cast<std::size_t>(size) * static_cast<std::size_t>(v->es));
    why = v->read(v->data_offset, from.data(), static_cast<std::int64_t>(from.size()));
    if (!why.empty()) {
        sv_printf(cn, "! ERROR, %s\n", why.c_str());
        return -1;
    }
    const int es = bytesizeof[static_cast<std::size_t>(type)];
    for (int i = 0; i < size; ++i) {
        const std::byte *p = from.data() + std::size_t(i) * std::size_t(v->es);
        // All source types pass through a double, which holds every 32-bit integer and every float
        // exactly, so nothing is lost before store_converted.
        double value = 0;
        switch (v->type) {
        case DATA_LONG: {
            std::uint32_t u;
            std::memcpy(&u, p, 4);
            value = u;
            break;
        }
        case DATA_SHORT: {
            std::uint16_t u;
            std::memcpy(&u, p, 2);
            value = u;
            break;
        }
        case DATA_FLOAT: {
            float f;
            std::memcpy(&f, p, 4);
            value = f;
            break;
        }
        case DATA_DOUBLE:
            std::memcpy(&value, p, 8);
            break;
        default:
            sv_printf(cn, "! ERROR: Unknow data type %d in module '%s'\n", v->type,
                      s.module_name.c_str());
            return -1;
        }
        // The step in the table is `es`, the step in the module v->es; the two differ when the
        // types do. A value of 2.9 becomes 2 in an integer table.
        store_converted(to.data() + std::size_t(i) * es, type, value);
    }
    return 0;
}

} // namespace

// Reads a decimal number and moves on to the end of its word; the base argument is ignored. `*end`
// is written only on success, so the caller has to set it to null first.
long STRTOL(const char *begin, char **end, int) {
    const char *p = begin;
    while (*p && is_blank(*p)) ++p;
    if (!*p) return 0;
    char *after = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &after, 10);
    // With no digits the scan starts at the word itself, so "abc " gives 0 with `end` after the
    // word. For "12.5 " the result is 12 with `end` at the point, and the next call, starting
    // there, makes no progress.
    const char *q = after == p ? p : after;
    while (*q && is_token_char(*q)) ++q;
    // The word touches the end of the text, so more of it could follow; `*end` stays as it was.
    if (!*q) return 0;
    *end = const_cast<char *>(q);
    // Keeps the low 32 bits as a signed value, so 4294967295 gives -1 and the same bit pattern
    // reaches the table.
    return static_cast<int>(static_cast<std::uint32_t>(v));
}

// Checks the request, lets one source fill `to`, then swaps bytes if asked. On failure `to` may be
// partly filled.
int unified_write_get(const UnifWriteSource &s, int cn, int size, int type,
                      std::span<std::byte> to) {
    // Has to come before the size lookup, which uses the type as an index.
    if (!unif_type_valid(type) || type == UNIF_NONE) {
        sv_printf(cn, "! Unsupported data type number %d in unified_write_get\n", type);
        return -1;
    }
    const int es = bytesizeof[static_cast<std::size_t>(type)];
    // The sources index `to` by element without further checks and rely on this exact match.
    if (size < 0 || to.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(es)) {
        sv_printf(cn, "! ERROR: unified_write_get given %zu bytes for %d elements of %d bytes\n",
                  to.size(), size, es);
        return -1;
    }
    const int number = source_number(s);
    // Covers modules as well as text, since a module that is not read as binary is converted
    // element by element.
    if (number < 8 && !s.binary && !text_type(type)) {
        sv_printf(cn, "! Unsupported data type number %d in unified_write_get\n", type);
        return -1;
    }
    int r = -1;
    switch (number) {
    case 0:
        r = from_session_text(cn, size, type, to);
        break;
    case 1:
        r = from_data_port(cn, to);
        break;
    case 2:
        r = from_local_text(cn, s.local_file, size, type, to);
        break;
    case 3:
        r = from_local_binary(cn, s.local_file, s.allow_bigger, to);
        break;
    case 4:
        r = from_remote_text(cn, s, size, type, to);
        break;
    case 5:
        r = from_remote_binary(cn, s, to);
        break;
    case 6:
    case 7:
        r = from_module(cn, s, size, type, to);
        break;
    default:
        std::memset(to.data(), 0, to.size());
        r = 0;
        break;
    }
    // The source has already told the session what went wrong, so no second message is sent.
    if (r < 0) return -1;
    // Only binary data can arrive in the other byte order; parsed or converted values are already
    // in the host's.
    if (s.binary && s.swap && convert_swab(to.data(), static_cast<std::size_t>(size), type) != 0) {
        sv_printf(cn, "! Cannot swap the bytes of data type %d\n", type);
        return -1;
    }
    return 0;
}

// With a null `*ptr` the table is allocated here, and on success the caller owns it and releases
// it with free. Otherwise `*ptr` must already point to room for `size` elements.
int unified_write_get(const UnifWriteSource &s, int cn, int size, int type, void **ptr) {
    if (!ptr) return -1;
    if (!unif_type_valid(type) || type == UNIF_NONE) {
        sv_printf(cn, "! Unsupported data type number %d in unified_write_get\n", type);
        return -1;
    }
    // Multiplied with 64 bits so that the product cannot wrap before the test: 600,000,000
    // elements of 8 bytes are 4,800,000,000 bytes, above the int limit of 2,147,483,647, and are
    // refused.
    const std::int64_t bytes = std::int64_t{size} * bytesizeof[static_cast<std::size_t>(type)];
    if (size < 0 || bytes > std::numeric_limits<int>::max()) {
        sv_printf(cn, "! ERROR: A table of %d elements of %d bytes is too large.\n", size,
                  bytesizeof[static_cast<std::size_t>(type)]);
        return -1;
    }
    // Remembered because the failure path may free only memory that was allocated here.
    const bool allocated = *ptr == nullptr;
    // An empty table still gets one byte, so a null result from calloc can only mean that memory
    // ran out.
    if (allocated) {
        *ptr = std::calloc(static_cast<std::size_t>(bytes > 0 ? bytes : 1), 1);
        if (!*ptr) {
            sv_printf(cn, "! Out of memory when allocating %d bytes.\n", static_cast<int>(bytes));
            return -1;
        }
    }
    const int r = unified_write_get(
        s, cn, size, type,
        std::span<std::byte>(static_cast<std::byte *>(*ptr), static_cast<std::size_t>(bytes)));
    // The caller gets its null pointer back after a failure, while a buffer it supplied stays in
    // place, perhaps partly overwritten.
    if (r < 0 && allocated) {
        std::free(*ptr);
        *ptr = nullptr;
    }
    return r;
}
