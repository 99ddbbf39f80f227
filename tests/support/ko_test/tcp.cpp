/*
 * Loopback TCP plumbing for tests that talk to a command server. A ServerProcess takes a port from
 * free_tcp_port, starts the program there and polls both its output and listens_on until either
 * shows it is up; connect then hands out a TcpClient that is already past the first prompt. The
 * client's reads share the buffer pending_: received bytes are appended to it, and a read that
 * succeeds takes the whole buffer, while one that throws leaves its bytes for the next call.
 * TcpListener covers the opposite direction, where the peer connects to the test.
 */
#include "ko_test/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ko_test {

namespace {
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
} // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// closes on return, so the number is a hint and not a reservation.
int free_tcp_port() {
    ko::unique_fd s(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopback(0);
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Joins two views in /proc by socket inode: the descriptor links of the process say which sockets
// it holds, and the tables under its net folder say which sockets listen on which port.
bool listens_on(int pid, int port) {
    // The socket inodes the process holds ...
    std::set<std::string> inodes;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // With ec, a folder that cannot be opened gives an empty loop instead of an exception, so a
    // process already gone ends in false.
    for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
        // A link reads "socket:[12345]": 8 characters before the number and one after it, so
        // substr(8, 14 - 9) leaves "12345". A descriptor closed since the listing sets lec and is
        // passed over.
        if (!lec && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    if (inodes.empty()) return false;
    // ... against the listening TCP sockets of its network namespace.
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line); // heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            // The port follows the last colon in hexadecimal: "0100007F:1F90" is port 8080. State
            // 0A is LISTEN; without that test an established connection with the same local port
            // would count too.
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode))
                return true;
        }
    }
    return false;
}

TcpClient::TcpClient(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each attempt gets a new socket, because the state of one whose connect failed is
        // unspecified. The deadline is tested only after an attempt, so even a zero timeout tries
        // once.
        ko::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto a = loopback(port);
        if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            // Without this, a short line could be held back until earlier data is acknowledged.
            int one = 1;
            ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = std::move(s);
            return;
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        std::this_thread::sleep_for(20ms);
    }
}

void TcpClient::reset() {
    // Lingering for 0 seconds makes the close drop unsent data and send a reset in place of the
    // normal end of stream. The option must be set while the descriptor is still open.
    linger hard{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd_.reset();
}

void TcpClient::end_input() {
    ::shutdown(fd_.get(), SHUT_WR);
}

void TcpClient::send_raw(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the data, so the loop resumes at done. MSG_NOSIGNAL
        // turns a vanished peer into an error, and so an exception, where SIGPIPE would end the
        // whole test program.
        ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

template <class Done>
std::string TcpClient::read_while_not(Done done, const std::string &what,
                                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before any waiting, so text kept by wait_closed or by a read that threw can
        // satisfy the call without touching the socket.
        if (done(pending_)) {
            std::string out;
            out.swap(pending_);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("time-out waiting for " + what + ", got: " + pending_);
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A time-out or an interrupted poll goes back to the top, where the deadline decides
        // whether to throw.
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::runtime_error("connection closed waiting for " + what +
                                     "; got: " + pending_);
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string TcpClient::read_until(const std::string &marker, std::chrono::milliseconds timeout) {
    // The marker must end what has arrived so far (the prompt is the last
    // thing a server sends before it waits for the next line).
    return read_while_not([&](const std::string &s) { return s.ends_with(marker); },
                          "'" + marker + "'", timeout);
}

std::string TcpClient::read_until_contains(const std::string &text,
                                           std::chrono::milliseconds timeout) {
    return read_while_not([&](const std::string &s) { return s.find(text) != std::string::npos; },
                          "'" + text + "'", timeout);
}

std::string TcpClient::read_at_least(std::size_t n, std::chrono::milliseconds timeout) {
    return read_while_not([n](const std::string &s) { return s.size() >= n; },
                          std::to_string(n) + " bytes", timeout);
}

// Does not stop at the first bytes: it collects until `wait` is used up or the stream ends, so an
// open connection costs the full wait. Errors and silence do not throw; the result is then
// whatever was pending, perhaps "".
std::string TcpClient::read_some(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    out.swap(pending_);
    return out;
}

std::string crlf_to_lf(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Drops a CR only when an LF follows at once: "a\r\nb\rc\r" becomes "a\nb\rc\r".
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out.push_back(s[i]);
    }
    return out;
}

std::string TcpClient::command(const std::string &line, std::chrono::milliseconds timeout) {
    send_line(line);
    std::string r = crlf_to_lf(read_until("> ", timeout));
    // read_until returned, so the text ends in "> " and has at least two characters to cut: "*
    // 0\r\n> " becomes "* 0\n".
    r.resize(r.size() - 2);
    return r;
}

// The end of a stream shows only after all data before it has been read, so the loop must keep
// receiving. What it takes goes to pending_ for later reads. A connection error such as a reset
// counts as closed.
bool TcpClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_.get(), POLLIN, 0};
        // Waiting in slices of 50 ms brings the loop back to its deadline, which it can overrun by
        // about one slice.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// The socket listens as soon as the constructor returns, so a peer may connect before the test
// calls accept; the connection waits in the backlog.
TcpListener::TcpListener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(0);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 8) != 0)
        throw std::runtime_error("listener");
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
}

ko::unique_fd TcpListener::accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Polling first bounds the wait, since accept4 on this blocking socket has no time limit. An
    // interrupted poll also returns the empty descriptor.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return ko::unique_fd();
    return ko::unique_fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// End of stream, an error and a time-out all return what has arrived so far; the result does not
// tell them apart. It uses recv, so fd must be a socket.
std::string read_all(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

ServerProcess::ServerProcess(const std::string &program, std::vector<std::string> extra_args,
                             ProcessOptions opts) {
    const std::string listening = "Listening for connections on port";
    const std::string refused = "Can't bind socket.";
    for (int attempt = 0; attempt < 20; ++attempt) {
        port_ = free_tcp_port();
        std::vector<std::string> argv{program, "-port=" + std::to_string(port_)};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        // Replacing proc_ destroys the child of the previous round, which had already ended.
        proc_ = std::make_unique<ChildProcess>(argv, opts);
        // Ready when it says so, or (a detached server says nothing) when
        // it listens on the port.
        auto ready = [&] {
            return proc_->output().find(listening) != std::string::npos ||
                   listens_on(proc_->pid(), port_);
        };
        // Its output is buffered: "Listening" may show only when it ends, so
        // the first sign of either kind counts.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        bool started = ready();
        while (!started && proc_->running()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("server did not listen on port " + std::to_string(port_) +
                                         " in time: " + proc_->output());
            std::this_thread::sleep_for(5ms);
            started = ready();
        }
        // A server that listened and ended at once (a start-up file that
        // shuts it down) has started all the same; its output is all there.
        if (started || ready()) return;
        const std::string out = proc_->output();
        // The loop above ended because the child is no longer running, so no waiting time is
        // needed to collect its status.
        const int status = proc_->wait(0ms).value_or(-1);
        // Either the message or an exit status equal to EADDRINUSE marks a lost port and leads to
        // another round; any other early end throws at once, since a new port would not cure it.
        if (out.find(refused) == std::string::npos && status != EADDRINUSE)
            throw std::runtime_error("server ended before listening (status " +
                                     std::to_string(status) + "): " + out);
        // The port was taken after it was chosen: try another one.
    }
    throw std::runtime_error("server found no free port: " + proc_->output());
}

std::unique_ptr<TcpClient> ServerProcess::connect() {
    auto c = std::make_unique<TcpClient>(port_);
    // Takes the greeting and first prompt; left unread, they would be returned as part of the
    // first command's reply.
    c->read_until("> ");
    return c;
}

} // namespace ko_test
