// The client library: connections to other command servers (see client.h).

#include "client/client.h"

#include "common/peer_deadline.h"
#include "common/send_all.h"
#include "common/unique_fd.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One connection slot.
struct server_slot {
    int valid = 0;
    ko::unique_fd skt;
    sockaddr_in remote_addr{};
    int data_port = -1;
    ko::unique_fd data_listen_skt;
    int prompts = 0; // prompts seen while a value was awaited
    int num_read = 0;
    int cur_pos = 0;
    std::array<unsigned char, CLN_RECV_SIZE> rd_buff{};
    int just_read = 0;
    int commands = 0;      // command lines sent on this connection
    bool prompted = false; // its prompt was taken and no command sent since
    // The bound of the wait for a command's result, taken when the wait
    // begins: lines that are no result (information, errors, anything
    // unknown) do not move it, a progress line does (the command is under
    // way); none while no result is awaited.
    std::optional<std::chrono::steady_clock::time_point> reply_by;
    bool heard = false;   // bytes came since the wait for the result began
    std::string stale;    // what the last prompt wait dropped (see cln_stale)
    bool gave_up = false; // the last wait was given up, and said so (cln_gave_up)
};

std::array<server_slot, CLN_MAX_SERVERS> server;

void default_errmsg(int, const char *message) {
    std::fprintf(stderr, "server: %s\n", message);
}
void default_debugmsg(int, const char *) {}
void default_timebar(int, int, int, const char *) {}
void default_error(int, const char *message, int fatal) {
    std::fprintf(stderr, "%s%s\n", message, fatal ? " (fatal)" : "");
}

cln_msg_handler current_errmsg_handler = default_errmsg;
cln_msg_handler current_debugmsg_handler = default_debugmsg;
cln_timebar_handler current_timebar_handler = default_timebar;
cln_error_handler current_error_handler = default_error;

constexpr const char QUIT[] = "quit\r\n";
constexpr const char PORT[] = "port %d\n";

bool valid_sn(int sn) {
    return sn >= 0 && sn < CLN_MAX_SERVERS && server[static_cast<std::size_t>(sn)].valid;
}

server_slot &slot(int sn) {
    return server[static_cast<std::size_t>(sn)];
}

void release_slot(server_slot &s) {
    s.skt.reset();
    s.data_listen_skt.reset();
    s.data_port = -1;
    s.valid = 0;
    s.prompts = 0;
    s.num_read = 0;
    s.cur_pos = 0;
    s.commands = 0;
    s.prompted = false;
    s.stale.clear();
    s.reply_by.reset();
    s.heard = false;
    s.gave_up = false;
}

// The stop of a wait on a sub-server: ^C (or the client gone) that comes
// while it waits.  A wait that began after the stop (the reply to an
// emergency stop sent on ^C) is not ended by that stop.
std::function<bool()> stop_during_wait() {
    return [stopped_before = sv_should_stop()] { return !stopped_before && sv_should_stop(); };
}

// Waits until `fd` has input (or its peer hung up): true, or false after a
// library-error report when the peer stayed silent for cln_reply_timeout_ms()
// or the command was stopped during the wait (stop_during_wait).
bool wait_input(int sn, int fd) {
    using clock = std::chrono::steady_clock;
    const std::optional<clock::time_point> reply_by = slot(sn).reply_by;
    const ko::PeerDeadline bound(
        cln_reply_timeout_ms() / 1000,
        reply_by ? *reply_by : clock::now() + std::chrono::milliseconds(cln_reply_timeout_ms()));
    switch (ko::wait_peer(fd, POLLIN, bound, stop_during_wait())) {
    case ko::PeerWait::ready:
    case ko::PeerWait::error: // the receive reports it
        return true;
    case ko::PeerWait::stopped:
        current_error_handler(sn, "Interrupted while waiting for the server", 0);
        slot(sn).gave_up = true;
        return false;
    case ko::PeerWait::timeout:
        break;
    }
    char text[96];
    if (reply_by && slot(sn).heard)
        std::snprintf(text, sizeof text,
                      "The server sent no result or prompt within %d s: given up",
                      cln_reply_timeout_ms() / 1000);
    else
        std::snprintf(text, sizeof text, "The server sent nothing for %d s: given up",
                      cln_reply_timeout_ms() / 1000);
    current_error_handler(sn, text, 0);
    slot(sn).gave_up = true;
    return false;
}

// The next byte of the connection (0..255), or -1 at end of input, on a
// receive error, when the wait for it is given up (wait_input) or for a
// slot that is free: never beyond what was received.
int get_char(int sn) {
    if (!valid_sn(sn)) {
        std::fprintf(stderr, "client: get_char: Called with invalid server number.\n");
        return -1;
    }
    server_slot &s = slot(sn);
    // A reply given up stays given up: its line was said once.
    if (s.gave_up) return -1;
    if (s.cur_pos >= s.num_read) {
        ssize_t n;
        do {
            if (!wait_input(sn, s.skt.get())) return -1;
            n = ::recv(s.skt.get(), s.rd_buff.data(), s.rd_buff.size(), MSG_DONTWAIT);
        } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
        if (n <= 0) return -1;
        s.num_read = static_cast<int>(n);
        s.cur_pos = 0;
        s.just_read = 1;
        s.heard = true;
    } else {
        s.just_read = 0;
    }
    return s.rd_buff[static_cast<std::size_t>(s.cur_pos++)];
}

bool line_end(int c) {
    return c < 0 || c == '\r' || c == '\n' || c == 0xff;
}

// A line (or quoted string) of the server that runs past CLN_MAX_LINE
// bytes ends the wait: true after its give-up line.
bool line_past_limit(int sn, std::size_t length) {
    if (length <= CLN_MAX_LINE) return false;
    char text[96];
    std::snprintf(text, sizeof text, "The server sent a line longer than %zu bytes: given up",
                  CLN_MAX_LINE);
    current_error_handler(sn, text, 0);
    slot(sn).gave_up = true;
    return true;
}

// Reads to the end of the line, keeping at most `max` characters in `out`
// (may be null).  Returns the byte that ended the line (-1 at end of input,
// or past CLN_MAX_LINE bytes).
int read_rest(int sn, std::string *out, std::size_t max, bool *too_long = nullptr) {
    for (std::size_t length = 0;; ++length) {
        const int c = get_char(sn);
        if (line_end(c)) return c;
        if (line_past_limit(sn, length)) return -1;
        if (!out) continue;
        if (out->size() < max)
            out->push_back(static_cast<char>(c));
        else if (too_long)
            *too_long = true;
    }
}

// Skips the blank after a class character; the line may end there instead.
// Returns the byte that ended the line, or 0 when the line goes on.
int skip_blank(int sn) {
    const int c = get_char(sn);
    return line_end(c) ? (c < 0 ? -1 : c) : 0;
}

// Strict parse of a number text: leading blanks, the number, then anything
// (as the line's own conversion did); false when no number starts there or
// it is out of range.
bool parse_int(const std::string &text, int &v) {
    const char *p = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long x = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || x < INT_MIN || x > INT_MAX) return false;
    v = static_cast<int>(x);
    return true;
}

bool parse_double(const std::string &text, double &v) {
    std::size_t b = text.find_first_not_of(" \t");
    const std::string t = b == std::string::npos ? std::string() : text.substr(b);
    if (t.rfind("nan", 0) == 0) {
        v = std::nan("");
        return true;
    }
    if (t.rfind("inf", 0) == 0) {
        v = HUGE_VAL;
        return true;
    }
    const char *p = t.c_str();
    char *end = nullptr;
    v = std::strtod(p, &end);
    return end != p;
}

// "@ done outoff 'text'": the counts before the first quote.
void parse_counts(const std::string &text, int *done, int *outoff) {
    const char *p = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long d = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || d < INT_MIN || d > INT_MAX) return;
    p = end;
    const long o = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || o < INT_MIN || o > INT_MAX) return;
    if (done && outoff) {
        *done = static_cast<int>(d);
        *outoff = static_cast<int>(o);
    }
}

int read_value(int sn, std::string *errmsg_return, int *int_return, double *dbl_return,
               std::string *str_return) {
    int c = get_char(sn);
    if (c < 0) return CLN_END;
    if (c == '(') {
        // An absent string: "(null)".
        while (c != ')' && !line_end(c)) c = get_char(sn);
        if (str_return) str_return->clear();
        return CLN_STRING;
    }
    if (c == '"') {
        std::string text;
        bool too_long = false;
        for (std::size_t length = 0;; ++length) {
            c = get_char(sn);
            if (c < 0) return CLN_END; // cut off before its closing quote
            if (line_past_limit(sn, length)) return CLN_END;
            if (c == '"') break;
            if (text.size() < CLN_MAX_STRING)
                text.push_back(static_cast<char>(c));
            else
                too_long = true;
        }
        if (too_long) {
            if (errmsg_return) *errmsg_return = "string of more than 1023 characters";
            return CLN_MALFORMED;
        }
        if (str_return) *str_return = std::move(text);
        return CLN_STRING;
    }
    std::string text;
    bool too_long = false;
    if (!line_end(c)) {
        text.push_back(static_cast<char>(c));
        c = read_rest(sn, &text, CLN_MAX_NUMBER, &too_long);
    }
    if (c < 0) return CLN_END; // the line never ended: cut off
    if (too_long) {
        if (errmsg_return) *errmsg_return = text + "...";
        return CLN_MALFORMED;
    }
    if (dbl_return) {
        if (!parse_double(text, *dbl_return)) {
            if (errmsg_return) *errmsg_return = text;
            return CLN_MALFORMED;
        }
        return CLN_DOUBLE;
    }
    if (int_return && !parse_int(text, *int_return)) {
        if (errmsg_return) *errmsg_return = text;
        return CLN_MALFORMED;
    }
    return CLN_INT;
}

void set_text(std::string *out, std::string text) {
    if (out) *out = std::move(text);
}

} // namespace

void cln_init(cln_msg_handler errmsg_handler, cln_msg_handler debugmsg_handler,
              cln_timebar_handler timebar_handler, cln_error_handler error_handler) {
    if (errmsg_handler) current_errmsg_handler = errmsg_handler;
    if (debugmsg_handler) current_debugmsg_handler = debugmsg_handler;
    if (timebar_handler) current_timebar_handler = timebar_handler;
    if (error_handler) current_error_handler = error_handler;
    std::signal(SIGPIPE, SIG_IGN);
    for (auto &s : server) release_slot(s);
}

int cln_reply_timeout_ms() {
    const char *text = std::getenv("KO_CLIENT_TIMEOUT");
    int seconds = 0;
    if (text) {
        const char *end = text + std::strlen(text);
        const auto [p, ec] = std::from_chars(text, end, seconds);
        if (ec == std::errc() && p == end && seconds >= 1 && seconds <= 600) return seconds * 1000;
    }
    return CLN_REPLY_TIMEOUT_MS;
}

int cln_connect(const char *hostname, int port) {
    int sn = 0;
    while (sn < CLN_MAX_SERVERS && server[static_cast<std::size_t>(sn)].valid) ++sn;
    if (sn == CLN_MAX_SERVERS) {
        std::fprintf(stderr, "client: cln_connect: Too many connections.\n");
        return -1;
    }
    // A TCP port is 16 bits and 0 is none: anything else would be cut to
    // another server's port.
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "client: cln_connect: port %d is out of range (1 to 65535).\n", port);
        errno = EINVAL;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (!hostname || ::getaddrinfo(hostname, nullptr, &hints, &res) != 0 || !res) {
        errno = EHOSTUNREACH;
        std::perror("cln_connect: gethostbyname");
        return -1;
    }
    sockaddr_in addr{};
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    ::freeaddrinfo(res);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));

    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        std::perror("cln_connect: socket");
        return -1;
    }
    // A server that never answers the connection is given the reply bound.
    if (ko::connect_peer(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr,
                         ko::PeerDeadline((cln_reply_timeout_ms() + 999) / 1000),
                         sv_should_stop) != ko::PeerWait::ready) {
        const int e = errno;
        std::perror("cln_connect: connect");
        errno = e;
        return -1;
    }
    const protoent *proto = ::getprotobyname("tcp");
    const int one = 1;
    if (!proto)
        std::fprintf(stderr, "Cannot get protocol TCP\n");
    else if (::setsockopt(fd.get(), proto->p_proto, TCP_NODELAY, &one, sizeof one) != 0)
        std::fprintf(stderr, "Cannot Set socket options\n");

    server_slot &s = slot(sn);
    release_slot(s);
    s.skt = std::move(fd);
    s.remote_addr = addr;
    s.valid = 1;
    return sn;
}

void cln_disconnect(int sn) {
    if (!valid_sn(sn)) return;
    server_slot &s = slot(sn);
    ko::send_all(s.skt.get(), {QUIT, sizeof QUIT - 1}, (cln_reply_timeout_ms() + 999) / 1000, {});
    ::shutdown(s.skt.get(), SHUT_RDWR);
    // The data port goes with the connection: its listening socket too.
    release_slot(s);
}

int cln_valid(int sn) {
    return valid_sn(sn) ? 1 : 0;
}

int cln_cmd_printf(int sn, const char *format, ...) {
    if (!valid_sn(sn)) {
        std::fprintf(stderr, "client: cln_cmd_printf: Called with invalid server number.\n");
        return -1;
    }
    std::array<char, CLN_LINE_SIZE> line{};
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(line.data(), line.size(), format, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= line.size()) {
        current_error_handler(sn, "client: cln_cmd_printf: command line longer than 1023 bytes.",
                              0);
        errno = EMSGSIZE; // refused whole: nothing of it was sent
        return -1;
    }
    if (n == 0 || !ko::send_all(slot(sn).skt.get(), {line.data(), static_cast<std::size_t>(n)},
                                (cln_reply_timeout_ms() + 999) / 1000, sv_should_stop)) {
        current_error_handler(sn, "client: cln_cmd_printf: ** warning ** send failed.", 0);
        return -1;
    }
    server_slot &s = slot(sn);
    ++s.commands;
    s.prompted = false;
    return 0;
}

int cln_next(int sn, std::string *errmsg_return, int *int_return, double *dbl_return,
             std::string *str_return, int *done, int *outoff) {
    int c;
    do {
        c = get_char(sn);
        if (c < 0) return CLN_END;
    } while (c == '\r' || c == '\n');

    switch (c) {
    case '>':
        get_char(sn);
        return CLN_PROMPT;
    case '!':
    case '#': {
        std::string text;
        if (skip_blank(sn) == 0) read_rest(sn, &text, CLN_MAX_TEXT);
        set_text(errmsg_return, std::move(text));
        return c == '!' ? CLN_ERROR : CLN_INFO;
    }
    case '@': {
        std::string counts, text;
        int e = skip_blank(sn);
        bool quoted = false;
        while (e == 0) {
            const int b = get_char(sn);
            if (line_end(b)) break;
            if (b == '\'' || b == '"') {
                quoted = true;
                break;
            }
            if (counts.size() < CLN_MAX_NUMBER) counts.push_back(static_cast<char>(b));
        }
        if (quoted) {
            read_rest(sn, &text, CLN_MAX_TEXT);
            if (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.pop_back();
        }
        parse_counts(counts, done, outoff);
        set_text(errmsg_return, std::move(text));
        // A command that reports progress is under way: its bound starts again.
        if (server_slot &s = slot(sn); s.reply_by)
            s.reply_by = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(cln_reply_timeout_ms());
        return CLN_PROGRESS;
    }
    case '*':
        if (const int e = skip_blank(sn); e != 0) {
            if (e < 0) return CLN_END;
            set_text(errmsg_return, "empty value");
            return CLN_MALFORMED;
        }
        return read_value(sn, errmsg_return, int_return, dbl_return, str_return);
    case 0xff:
        return CLN_END;
    default: {
        std::string text;
        read_rest(sn, &text, CLN_MAX_TEXT);
        set_text(errmsg_return, std::move(text));
        return CLN_OTHER;
    }
    }
}

namespace {

// Shows received bytes in a log line: printable ASCII as it is, the rest
// as hexadecimal escapes, at most 200 of them.
std::string shown(const std::string &bytes) {
    std::string out;
    for (const char ch : bytes.substr(0, 200)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > 200) out += "...";
    return out;
}

// A prompt came where a result should have been: either the command has
// no result, or the server is out of step (extra prompts; the result that
// follows would be read as the next command's, and so on for every later
// exchange).  A server that waits for a command sends nothing more, so
// whatever arrives within `settle` of each piece is the rest of an earlier
// reply: it is dropped (and logged on the standard error stream).
std::string drop_after_prompt(int sn, std::chrono::milliseconds settle) {
    server_slot &s = slot(sn);
    std::string dropped(reinterpret_cast<const char *>(s.rd_buff.data()) + s.cur_pos,
                        static_cast<std::size_t>(s.num_read - s.cur_pos));
    s.cur_pos = s.num_read = 0;
    // A peer that never stops talking is not drained for ever; an end of
    // input is left for the command's own wait to find.
    ko::drain_peer(s.skt.get(), settle, 64 * CLN_RECV_SIZE, nullptr, stop_during_wait(), dropped);
    // Blanks and line ends alone are the tail of the prompt's line.
    if (dropped.find_first_not_of(" \r\n") == std::string::npos) return {};
    std::fprintf(stderr,
                 "client: server %d out of step: dropped %zu bytes after its prompt: '%s'\n", sn,
                 dropped.size(), shown(dropped).c_str());
    return dropped;
}

// A wait for a result or a prompt is over: other waits (data) have bounds
// of their own.
void end_reply(int sn) {
    if (valid_sn(sn)) slot(sn).reply_by.reset();
}

// A reply line as the server sent it, for the report of a line that came
// unasked.
std::string line_text(int code, const std::string &msg, int iv, const std::string &str) {
    switch (code) {
    case CLN_INT:
        return "* " + std::to_string(iv);
    case CLN_STRING:
        return "* \"" + str + "\"";
    case CLN_ERROR:
        return "! " + msg;
    case CLN_INFO:
        return "# " + msg;
    case CLN_PROGRESS:
        return "@ " + msg;
    default:
        return msg;
    }
}

// Further prompts that have already arrived right after the prompt before a
// command came in excess (a server sends one per command): they are
// skipped, so that the command's wait does not take one of them for its
// reply.  Nothing else is touched.
void skip_extra_prompts(int sn) {
    server_slot &s = slot(sn);
    std::string skipped;
    for (;;) {
        if (s.cur_pos >= s.num_read) {
            const ssize_t n = ::recv(s.skt.get(), s.rd_buff.data(), s.rd_buff.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            s.num_read = static_cast<int>(n);
            s.cur_pos = 0;
        }
        const unsigned char c = s.rd_buff[static_cast<std::size_t>(s.cur_pos)];
        if (c == '\r' || c == '\n' || c == ' ') {
            ++s.cur_pos;
            continue;
        }
        if (c != '>') break;
        ++s.cur_pos;
        skipped += "> ";
        if (s.cur_pos < s.num_read && s.rd_buff[static_cast<std::size_t>(s.cur_pos)] == ' ')
            ++s.cur_pos;
    }
    if (!skipped.empty())
        std::fprintf(stderr, "client: server %d out of step: skipped extra prompts '%s'\n", sn,
                     skipped.c_str());
}

// How long the drop after a prompt that came instead of a result waits.
constexpr std::chrono::milliseconds STRAY_REPLY_SETTLE{100};

} // namespace

namespace {

// After the prompt: a server that has closed the connection since takes no
// command.  Bytes still buffered or waiting are a live link's.
bool closed_after_prompt(int sn) {
    server_slot &s = slot(sn);
    if (s.cur_pos < s.num_read) return false;
    char b;
    const ssize_t r = ::recv(s.skt.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        std::fprintf(stderr, "cln_wait_prompt: Connection closed after the prompt, errno=%d\n",
                     r < 0 ? errno : 0);
        return true;
    }
    return false;
}

} // namespace

int cln_wait_prompt(int sn) {
    return cln_wait_prompt_by(sn, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(cln_reply_timeout_ms()));
}

int cln_wait_prompt_by(int sn, std::chrono::steady_clock::time_point by) {
    if (!valid_sn(sn)) return -1;
    server_slot &s = slot(sn);
    s.stale.clear();
    // The prompt, too, has one bound however many lines come before it.
    s.heard = false;
    s.gave_up = false;
    s.reply_by = by;
    struct EndWait {
        int sn;
        ~EndWait() { end_reply(sn); }
    } end{sn};
    if (s.cur_pos >= s.num_read) {
        char b;
        const ssize_t r = ::recv(s.skt.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            std::fprintf(stderr, "cln_wait_prompt: Connection broken, r=%d, errno=%d\n",
                         static_cast<int>(r), r < 0 ? errno : 0);
            return -1;
        }
    }
    if (s.prompts > 0) {
        // Any prompt beyond this one came in excess.
        s.prompts = 0;
        drop_after_prompt(sn, STRAY_REPLY_SETTLE);
        if (closed_after_prompt(sn)) return -1;
        s.prompted = true;
        return 0;
    }
    // The prompt was taken by a wait whose command was then not sent.
    for (bool waiting = !s.prompted; waiting;) {
        std::string msg, str;
        int iv = 0;
        const int code = cln_next(sn, &msg, &iv, nullptr, &str, nullptr, nullptr);
        if (code == CLN_PROMPT) {
            skip_extra_prompts(sn);
            waiting = false;
            continue;
        }
        if (code == CLN_END) return -1;
        // Before the first command a server may greet; after one, every
        // line before its prompt answered nothing that is still asked.
        if (s.commands > 0) s.stale += line_text(code, msg, iv, str) + "\n";
    }
    // The server waits for a command after its prompt: whatever came
    // already was not asked for.  It is dropped, so that no command takes
    // it for its reply.
    if (s.commands > 0) s.stale += drop_after_prompt(sn, std::chrono::milliseconds(0));
    if (!s.stale.empty())
        std::fprintf(stderr, "client: server %d out of step: dropped '%s' before a command\n", sn,
                     shown(s.stale).c_str());
    if (closed_after_prompt(sn)) return -1;
    s.prompted = true;
    return 0;
}

std::string cln_stale(int sn) {
    return valid_sn(sn) ? slot(sn).stale : std::string();
}

int cln_gave_up(int sn) {
    return valid_sn(sn) && slot(sn).gave_up ? 1 : 0;
}

namespace {

enum class wanted { integer, dbl, string };

// The result wait shared by the three kinds.
int wait_result(int sn, wanted kind, int *ret_int, double *ret_dbl, std::string *ret_str) {
    if (!valid_sn(sn)) return -1;
    // One bound for the whole wait (see server_slot::reply_by).
    slot(sn).heard = false;
    slot(sn).gave_up = false;
    slot(sn).reply_by =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cln_reply_timeout_ms());
    const char *who = kind == wanted::string ? "cln_wait_string_response: " : "cln_wait_response: ";
    auto lib_error = [&](const std::string &what, int fatal) {
        current_error_handler(sn, (who + what).c_str(), fatal);
    };
    for (;;) {
        std::string msg, str;
        int iv = 0, done = 0, outoff = 0;
        double dv = 0.0;
        // The integer wait reads numbers as integers, the others as doubles.
        const int code = cln_next(sn, &msg, kind == wanted::integer ? &iv : nullptr,
                                  kind == wanted::integer ? nullptr : &dv, &str, &done, &outoff);
        switch (code) {
        case CLN_END:
            // A wait given up has said why; the end it leaves is no read
            // error of its own.
            if (!cln_gave_up(sn)) lib_error("Read error.", 1);
            return -1;
        case CLN_PROMPT:
            current_error_handler(sn, "(warning) No return code from the server.", 0);
            // The prompt wait of the next command takes this one.
            if (valid_sn(sn)) ++slot(sn).prompts;
            return -1;
        case CLN_ERROR:
            current_errmsg_handler(sn, msg.c_str());
            break;
        case CLN_INFO:
            current_debugmsg_handler(sn, msg.c_str());
            break;
        case CLN_PROGRESS:
            current_timebar_handler(sn, done, outoff, msg.c_str());
            break;
        case CLN_OTHER:
            if (kind == wanted::string)
                lib_error("Unknown string from server.", 0);
            else
                lib_error("Unknown string from server:" + msg, 0);
            break;
        case CLN_INT:
            if (kind == wanted::integer) {
                if (ret_int) *ret_int = iv;
                return 0;
            }
            lib_error(kind == wanted::string ? "Server responded with an integer."
                                             : "Unexpected integer return code.",
                      0);
            return -1;
        case CLN_DOUBLE:
            if (kind == wanted::dbl) {
                if (ret_dbl) *ret_dbl = dv;
                return 0;
            }
            lib_error(kind == wanted::string ? "Server responded with a double."
                                             : "Unexpected double return code.",
                      0);
            return -1;
        case CLN_STRING:
            if (kind == wanted::string) {
                if (ret_str) *ret_str = str;
                return str.empty() ? -1 : 0;
            }
            lib_error("Server responded with a string.", 0);
            return -1;
        case CLN_MALFORMED:
            lib_error("Malformed value from server: " + msg, 0);
            return -1;
        default:
            lib_error("Programming error in this function or cln_next().", 0);
            return -1;
        }
    }
}

} // namespace

int cln_wait_response(int sn, int *ret_code) {
    const int r = wait_result(sn, wanted::integer, ret_code, nullptr, nullptr);
    end_reply(sn);
    return r;
}

int cln_wait_double_response(int sn, double *ret_code) {
    const int r = wait_result(sn, wanted::dbl, nullptr, ret_code, nullptr);
    end_reply(sn);
    return r;
}

int cln_wait_string_response(int sn, std::string *str_return) {
    const int r = wait_result(sn, wanted::string, nullptr, nullptr, str_return);
    end_reply(sn);
    return r;
}

int cln_init_data_port(int sn) {
    if (!valid_sn(sn)) return -1;
    server_slot &s = slot(sn);
    if (s.data_port >= 0) return s.data_port;

    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        std::perror("cln_init_data_port: socket");
        return -1;
    }
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        std::perror("cln_init_data_port: setsockopt");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("cln_init_data_port: bind");
        return -1;
    }
    if (::listen(fd.get(), 1) != 0) {
        std::perror("cln_init_data_port: listen");
        return -1;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("cln_init_data_port: getsockname");
        return -1;
    }
    s.data_listen_skt = std::move(fd);
    s.data_port = ntohs(addr.sin_port);

    int reply = -1;
    if (cln_wait_prompt(sn) != 0 || cln_cmd_printf(sn, PORT, s.data_port) != 0 ||
        cln_wait_response(sn, &reply) != 0)
        return -1;
    return valid_sn(sn) ? slot(sn).data_port : -1;
}

int cln_accept(int sn) {
    if (!valid_sn(sn) || !slot(sn).data_listen_skt) {
        errno = EBADF;
        std::perror("cln_accept: accept");
        return -1;
    }
    // The server connects back while it runs the command; should it go
    // away instead, its command connection hangs up and the wait ends.
    const int listen_fd = slot(sn).data_listen_skt.get();
    // ETIMEDOUT, EINTR (stopped) or ECONNRESET (the server went away).
    if (!ko::wait_ready(listen_fd, POLLIN, ko::PeerDeadline(cln_reply_timeout_ms() / 1000),
                        stop_during_wait(), slot(sn).skt.get())) {
        std::perror("cln_accept: accept");
        return -1;
    }
    int fd;
    do {
        fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) std::perror("cln_accept: accept");
    return fd;
}

int cln_signal(int sn, int signum) {
    if (!valid_sn(sn)) {
        std::fprintf(stderr, "client: cln_signal: Called with invalid server number %d.\n", sn);
        return -1;
    }
    return ::fcntl(slot(sn).skt.get(), F_SETSIG, signum);
}

int cln_release(int sn) {
    if (!valid_sn(sn)) {
        std::fprintf(stderr, "client: cln_release: Called with invalid server number.\n");
        return -1;
    }
    return ::fcntl(slot(sn).skt.get(), F_SETSIG, SIGIO);
}

int cln_socket(int sn) {
    return valid_sn(sn) ? slot(sn).skt.get() : -1;
}

int cln_buffered(int sn) {
    return valid_sn(sn) && slot(sn).cur_pos < slot(sn).num_read ? 1 : 0;
}

int cln_select_add(fd_set *readfds, int n) {
    for (int sn = 0; sn < CLN_MAX_SERVERS && n <= 1023; ++sn) {
        if (!valid_sn(sn)) continue;
        const int fd = slot(sn).skt.get();
        if (fd > 1023) continue;
        FD_SET(fd, readfds);
        if (fd > n) n = fd;
    }
    return n;
}

int cln_select_test(fd_set *readfds) {
    int ready = 0;
    for (int sn = 0; sn < CLN_MAX_SERVERS; ++sn) {
        if (!valid_sn(sn)) continue;
        server_slot &s = slot(sn);
        const int fd = s.skt.get();
        if (fd > 1023 || !FD_ISSET(fd, readfds)) continue;
        ++ready;
        char b = 0;
        const ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r <= 0) {
            std::fprintf(stderr, "\n**** Shutting down remote client, errno=%d ****\n\n",
                         r < 0 ? errno : 0);
            ko::send_all(fd, " ", (cln_reply_timeout_ms() + 999) / 1000, {});
            ::shutdown(fd, SHUT_RDWR);
            release_slot(s);
            std::fprintf(stderr, "Lost connection %d\n", sn);
        } else {
            std::fprintf(stderr, "Peeked char=%d='%c'\n", b, b);
        }
    }
    return ready;
}
