// Serial lines, TCP connections and waits shared by the instrument dialogues.

#include "instruments/instrument_line.h"

#include "common/peer_look.h"
#include "lang/arg_check.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ko::instruments {

int instrument_timeout_seconds() {
    const char *text = std::getenv("KO_INSTRUMENT_TIMEOUT");
    if (!text) return 30;
    int value = 0;
    const char *end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || p != end || value <= 0) return 30;
    return value;
}

int open_serial_line(int cn, const std::string &path, const SerialSettings &s, int &fd) {
    // Not blocking: a port with nothing behind it (no carrier, output held)
    // must not hold the session in open, write or close.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        sv_printf(cn, "! ERROR could not open ttyS0 errorno=%d, descr=%s\n", e, std::strerror(e));
        return -1;
    }
    if (path == "/dev/null") return 0;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        const int e = errno;
        sv_printf(cn, "! ERROR could not getattr ttyS0 errorno=%d, descr=%s\n", e,
                  std::strerror(e));
        close_line_fd(fd);
        fd = -1;
        return -1;
    }
    t.c_cflag = s.baud | CS8 | CREAD | CLOCAL;
    t.c_iflag = s.iflag;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ECHO | ECHOE);
    t.c_lflag |= ICANON;
    if (s.all_control_chars) {
        std::fill(t.c_cc, t.c_cc + 17, cc_t{0});
        t.c_cc[VEOF] = 4;
        t.c_cc[VMIN] = 1;
    }
    t.c_cc[VTIME] = 0;
    if (s.flow) {
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    cfsetispeed(&t, s.baud);
    cfsetospeed(&t, s.baud);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        const int e = errno;
        sv_printf(cn, "! ERROR could not setattr ttyS0 errorno=%d, descr=%s\n", e,
                  std::strerror(e));
        close_line_fd(fd);
        fd = -1;
        return -1;
    }
    if (!s.read_back) return 0;
    termios r{};
    if (tcgetattr(fd, &r) != 0 || r.c_cflag != t.c_cflag || r.c_iflag != t.c_iflag ||
        r.c_oflag != t.c_oflag || r.c_lflag != t.c_lflag) {
        sv_printf(cn, "! ERROR reading back termianl setting\n! c_cflag Set %X, read %X\n",
                  t.c_cflag, r.c_cflag);
        sv_printf(cn, "! c_iflag Set %X, read %X\n", t.c_iflag, r.c_iflag);
        sv_printf(cn, "! c_oflag Set %X, read %X\n", t.c_oflag, r.c_oflag);
        sv_printf(cn, "! c_lflag Set %X, read %X\n", t.c_lflag, r.c_lflag);
        return -1;
    }
    return 0;
}

int connect_instrument(int cn, const char *host, int port) {
    // A TCP port is 16 bits and 0 is none: anything else would be cut to
    // another port.
    if (!arg_in_range(cn, "IP port", port, 1, 65535)) return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        sv_printf(cn, "! Error looking up host name %s\n", host ? host : "");
        return -1;
    }
    sockaddr_in addr{};
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    freeaddrinfo(res);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        sv_printf(cn, "! Error: socket failed errno=%d, %s\n", e, std::strerror(e));
        return -1;
    }
    // The connection is a wait on the instrument like its replies.
    if (ko::connect_peer(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr,
                         ExchangeDeadline(), sv_should_stop) != ko::PeerWait::ready) {
        const int e = errno;
        sv_printf(cn, "! Error: socket connect failed errno=%d, %s\n", e, std::strerror(e));
        ::close(fd);
        return -1;
    }
    return fd;
}

long write_whole(int fd, std::string_view data) {
    return write_whole(fd, data, sv_should_stop);
}

long write_whole(int fd, std::string_view data, const std::function<bool()> &stopped) {
    return write_whole(fd, data, stopped, ExchangeDeadline());
}

long write_whole(int fd, std::string_view data, const std::function<bool()> &stopped,
                 const ExchangeDeadline &exchange) {
    std::size_t done = 0;
    bool socket = true;
    while (done < data.size()) {
        ssize_t n;
        if (socket) {
            n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = ::write(fd, data.data() + done, data.size() - done);
        }
        if (n < 0 && errno == EINTR && !stopped()) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A line that takes nothing (output held, nobody reading) is
            // waited for within the bound, and not after ^C or the client
            // has gone.
            switch (ko::wait_peer(fd, POLLOUT, exchange, stopped)) {
            case ko::PeerWait::ready:
                continue;
            case ko::PeerWait::timeout:
                errno = ETIMEDOUT;
                return -1;
            case ko::PeerWait::stopped:
                errno = EINTR;
                return -1;
            case ko::PeerWait::error:
                return -1;
            }
        }
        if (n <= 0) return n;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

bool lock_for_session(int cn, std::unique_lock<std::mutex> &lock, LineHold &hold, const char *who) {
    using clock = LineHold::clock;
    const auto timeout = std::chrono::seconds(instrument_timeout_seconds());
    const auto start = clock::now();
    struct Waiting {
        std::atomic<int> &n;
        explicit Waiting(std::atomic<int> &count) : n(count) { ++n; }
        ~Waiting() { --n; }
    } waiting(hold.sessions_waiting);
    while (!lock.try_lock()) {
        if (sv_should_stop()) {
            sv_printf(cn, "! ERROR: %s: stopped while the line was busy\n", who);
            return false;
        }
        // The holder's exchange may run to its bound (a logger's next
        // exchange sets a later one); the time-out counts from there.
        const auto now = clock::now();
        if (now >= std::max(start, hold.until()) + timeout) {
            sv_printf(cn, "! ERROR: %s: the line stayed busy for %d s\n", who,
                      static_cast<int>(
                          std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void lock_for_logger(std::unique_lock<std::mutex> &lock, const LineHold &hold) {
    while (hold.sessions_waiting.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
}

void close_line_fd(int fd) {
    if (fd < 0) return;
    // Output still waiting would hold the close until the port's closing
    // wait ends (half a minute on a serial port with nothing behind it).
    if (::isatty(fd)) tcflush(fd, TCOFLUSH);
    ::close(fd);
}

LineWait wait_readable(int fd, const ExchangeDeadline &deadline,
                       const std::function<bool()> &stopped) {
    switch (ko::wait_peer(fd, POLLIN, deadline, stopped)) {
    case ko::PeerWait::ready:
        return LineWait::ready;
    case ko::PeerWait::timeout:
        return LineWait::timeout;
    case ko::PeerWait::stopped:
        return LineWait::interrupted;
    case ko::PeerWait::error:
    default:
        return LineWait::error;
    }
}

ReplyEnd read_reply_line(int cn, int fd, const ReplyReading &how, std::string_view where,
                         const ExchangeDeadline &deadline, const std::function<bool()> &stop,
                         bool session, std::string *pending, std::string &line) {
    line.clear();
    std::string got;
    if (pending) got.swap(*pending);
    std::vector<char> chunk(std::max<std::size_t>(how.read_size, 1));
    bool over_run = false;
    // A session's first ^C may only be noted (the read goes on).
    bool noted = false;
    const bool notes = session && how.first_stop_note;
    const std::function<bool()> stopped =
        notes ? std::function<bool()>([&noted] { return sv_quit > (noted ? 1 : 0); }) : stop;
    // A read that ends early leaves what came of the line for the next
    // exchange to find (and report as late).
    const auto ended = [&](ReplyEnd end) {
        if (pending) *pending = std::move(got);
        return end;
    };
    for (;;) {
        // A whole line: up to the first terminator when the rest is kept
        // for the next line, else up to a read that ended with it.
        std::size_t end = std::string::npos;
        if (pending)
            end = got.find(how.terminator);
        else if (!got.empty() && got.back() == how.terminator)
            end = got.size() - 1;
        if (end != std::string::npos) {
            if (pending) pending->assign(got, end + 1);
            if (over_run || end + 1 > how.capacity) {
                sv_printf(cn,
                          "! ERROR: Over run receiving data, modify code for longer buffers?\n");
                return ReplyEnd::over_run;
            }
            line.assign(got, 0, end);
            return ReplyEnd::line;
        }
        // On an over-run the rest of the line is read and dropped.
        if (over_run || got.size() >= how.capacity) {
            over_run = true;
            got.clear();
        }
        if (!notes && stop && stop()) {
            if (session) sv_printf(cn, "! ERROR: Read stopped with ^C, Hope this is OK\n");
            return ended(ReplyEnd::stopped);
        }
        if (notes) {
            const int quit = sv_quit;
            if (quit > 1) {
                sv_printf(cn, "! ERROR: Read stopped with ^C, Hope this is OK\n");
                return ended(ReplyEnd::stopped);
            }
            if (quit == 1 && !noted) {
                sv_printf(cn, "%s", how.first_stop_note);
                noted = true;
            }
        }
        const LineWait w = wait_readable(fd, deadline, stopped);
        if (w == LineWait::interrupted) {
            // The stop that ended the wait has gone again (a mask took the
            // ^C back, or the client's stop was never an interrupt).
            if (notes && sv_quit == 0) {
                sv_printf(cn, "! ERROR: Read stopped with SIGINT, sv_quit=%d, Hope this is OK\n",
                          0);
                return ended(ReplyEnd::stopped);
            }
            continue;
        }
        if (w == LineWait::timeout) {
            sv_printf(cn, "! ERROR: No reply from %.*s within %d s\n",
                      static_cast<int>(where.size()), where.data(), deadline.seconds());
            return ended(ReplyEnd::timeout);
        }
        // Not past the room of a line while it is taken.
        const std::size_t ask =
            over_run ? chunk.size() : std::min(chunk.size(), how.capacity - got.size());
        const ssize_t n = w == LineWait::error ? -1 : ::read(fd, chunk.data(), ask);
        // The line does not block: nothing there yet is no failure.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            const int e = errno;
            sv_printf(cn, "! ERROR reading from %s: retval=%d, errorno=%d, descr=%s\n", how.reader,
                      static_cast<int>(n), e, std::strerror(e));
            return ended(ReplyEnd::failed);
        }
        if (n == 0) {
            sv_printf(cn, "! ERROR: %s closed the line\n", how.name);
            return ended(ReplyEnd::closed);
        }
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

void strip_flow_bytes(std::string &s, bool cr) {
    std::erase_if(s, [cr](char c) { return c == 0x11 || c == 0x13 || (cr && c == '\r'); });
}

bool line_is_dead(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (ko::look_peer(p) <= 0) return false;
    if (p.revents & (POLLERR | POLLNVAL | POLLHUP | POLLRDHUP)) return true;
    if (!(p.revents & POLLIN)) return false;
    // A socket whose peer closed reads end of file; a terminal with bytes
    // waiting is alive.
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) return false;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool drain_stale(int fd, const char *who, std::chrono::milliseconds settle) {
    return drain_stale(fd, who, settle, ExchangeDeadline());
}

bool drain_stale(int fd, const char *who, std::chrono::milliseconds settle,
                 const ExchangeDeadline &deadline) {
    if (fd < 0) return true;
    std::string dropped;
    // A line that never stops talking is not drained for ever.
    const bool alive =
        ko::drain_peer(fd, settle, 1 << 16, &deadline, nullptr, dropped) != ko::PeerDrain::hung_up;
    if (!dropped.empty()) {
        std::fprintf(stderr, "%s: dropped %zu stale bytes before the next command: '%s'\n", who,
                     dropped.size(), printable(dropped, 200).c_str());
        std::fflush(stderr);
    }
    return alive;
}

namespace {
constexpr std::size_t kLineCommandMax = 98;
}

int line_exchange(int cn, const LineInstrumentTexts &t, LineInstrumentState line,
                  const LineReplyReader &read_reply, const std::function<bool()> &stop, bool quiet,
                  std::string *reply, std::string_view command, bool logger) {
    if (reply) reply->clear();
    if (command.size() > kLineCommandMax) {
        sv_printf(cn, "! ERROR: Command too long (%d characters, at most %d)\n",
                  static_cast<int>(command.size()), static_cast<int>(kLineCommandMax));
        return -1;
    }
    const std::string text = std::string(command) + t.terminator;
    std::unique_lock lock(line.mutex, std::defer_lock);
    if (logger)
        lock.lock();
    else if (!lock_for_session(cn, lock, line.hold, t.name))
        return -1;
    // One bound for the whole exchange: bringing the line back in step,
    // the command and every byte of its reply.
    const ExchangeDeadline deadline;
    line.hold.began(deadline);
    if (line.out_of_step && line.tty >= 0 &&
        line_resync(cn, t, line, read_reply, stop, logger, deadline) != 0)
        return -1;
    drain_stale(line.tty, t.name, std::chrono::milliseconds(0), deadline);
    const long w = write_whole(line.tty, text, stop, deadline);
    if (w != static_cast<long>(text.size())) {
        const int e = errno;
        sv_printf(cn, "! ERROR Failed to write to %s: retval=%d, errorno=%d, descr=%s\n", t.writer,
                  static_cast<int>(w), e, std::strerror(e));
        return -1;
    }
    const bool verbose = line.debug && !quiet;
    if (verbose)
        sv_printf(cn, "# %s: Sending '%.*s'\n", t.shown, static_cast<int>(command.size()),
                  command.data());
    if (!reply) return 0;
    if (read_reply(cn, *reply, logger, deadline) != 0) return -1;
    // One reply is one line: a line before it came unasked.
    if (reply->find('\n') != std::string::npos) {
        sv_printf(cn, "! ERROR: %s on %s sent '%s' as one reply\n", t.name, line.name.c_str(),
                  printable(*reply).c_str());
        line.out_of_step = true;
        reply->clear();
        return -1;
    }
    if (verbose && t.reply_length)
        sv_printf(cn, "# %s :.... Received '%s' len %d\n", t.shown, reply->c_str(),
                  static_cast<int>(reply->size()));
    else if (verbose)
        sv_printf(cn, "# %s :.... Received '%s'\n", t.shown, reply->c_str());
    return 0;
}

int line_resync(int cn, const LineInstrumentTexts &t, LineInstrumentState line,
                const LineReplyReader &read_reply, const std::function<bool()> &stop, bool logger,
                const ExchangeDeadline &deadline) {
    drain_stale(line.tty, t.name, std::chrono::milliseconds(0), deadline);
    const std::string ask = std::string("*IDN?") + t.terminator;
    if (write_whole(line.tty, ask, stop, deadline) != static_cast<long>(ask.size())) {
        const int e = errno;
        sv_printf(cn, "! ERROR Failed to write to %s: retval=%d, errorno=%d, descr=%s\n", t.writer,
                  -1, e, std::strerror(e));
        return -1;
    }
    // The instrument answers in order: whatever comes before the identity
    // belongs to earlier commands.
    for (;;) {
        std::string reply;
        if (read_reply(cn, reply, logger, deadline) != 0) {
            // The failed read has said why; the next command tries again.
            line.out_of_step = true;
            return -1;
        }
        if (reply.find(t.identity) != std::string::npos) break;
        std::fprintf(stderr, "%s: dropped a late reply '%s'\n", t.name, printable(reply).c_str());
    }
    line.out_of_step = false;
    return 0;
}

std::string printable(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t shown = 0;
    for (const char ch : text) {
        if (shown == max) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += ch;
        }
        ++shown;
    }
    return out;
}

} // namespace ko::instruments
