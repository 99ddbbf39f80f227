// Instruments that talk but never answer: a peer on loopback TCP or a
// pseudo-terminal that writes a line of noise every quarter second and
// takes every command without a word.  Each exchange has one bound for the
// whole of it, so the chatter (and the resynchronisation it causes) cannot
// hold the server: every command gives its error line and its failure
// within the instrument time-out, and another session is served after it.

#include "instrument_fixture.h"

#include "common/unique_fd.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// The chattering peer: a listener on 127.0.0.1 (its connection) or a
// pseudo-terminal master.  Its thread writes "NOISE" lines and drops what
// it reads until the destructor stops and joins it.
class Chatterer {
  public:
    enum class Kind { tcp, pty };
    explicit Chatterer(Kind kind) : kind_(kind) {
        int w[2];
        if (::pipe2(w, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        wake_[0].reset(w[0]);
        wake_[1].reset(w[1]);
        if (kind == Kind::tcp) {
            listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                ::listen(listener_.get(), 4) != 0 ||
                ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
                throw std::runtime_error("listener");
            port_ = ntohs(a.sin_port);
        } else {
            peer_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
            if (!peer_ || ::grantpt(peer_.get()) != 0 || ::unlockpt(peer_.get()) != 0)
                throw std::runtime_error("pty");
            slave_path_ = ::ptsname(peer_.get());
            // Kept open so that the master never reads a hang-up.
            slave_.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Chatterer() {
        [[maybe_unused]] const ssize_t n = ::write(wake_[1].get(), "x", 1);
        thread_.join();
    }
    int port() const { return port_; }
    const std::string &slave_path() const { return slave_path_; }

  private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            pollfd p[2] = {{wake_[0].get(), POLLIN, 0}, {-1, POLLIN, 0}};
            p[1].fd = peer_ ? peer_.get() : listener_.get();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                next - std::chrono::steady_clock::now());
            const int r = ::poll(p, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[0].revents) return;
            if (p[1].revents && kind_ == Kind::tcp && !peer_) {
                peer_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                continue;
            }
            if (p[1].revents) {
                char buf[512];
                const ssize_t n = ::read(peer_.get(), buf, sizeof buf);
                // The server closed its end: wait for its next connection.
                if (n == 0 && kind_ == Kind::tcp) peer_.reset();
            }
            if (peer_ && std::chrono::steady_clock::now() >= next) {
                [[maybe_unused]] const ssize_t n =
                    ::send(peer_.get(), "NOISE\r\n", 7, kind_ == Kind::tcp ? MSG_NOSIGNAL : 0);
                if (n < 0 && errno == ENOTSOCK) {
                    [[maybe_unused]] const ssize_t m = ::write(peer_.get(), "NOISE\r\n", 7);
                }
                next = std::chrono::steady_clock::now() + 250ms;
            } else if (!peer_) {
                next = std::chrono::steady_clock::now() + 250ms;
            }
        }
    }

    Kind kind_;
    ko::unique_fd wake_[2];
    ko::unique_fd listener_;
    ko::unique_fd peer_; // the connection, or the pty master
    ko::unique_fd slave_;
    std::string slave_path_;
    int port_ = 0;
    std::thread thread_;
};

struct Case {
    Chatterer::Kind kind;
    std::string open; // how the server reaches the peer ("%s" the port or path)
    std::vector<std::string> commands;
    std::string failure; // the result line of each command
};

std::string with(const std::string &pattern, const std::string &value) {
    std::string s = pattern;
    s.replace(s.find("%s"), 2, value);
    return s;
}

} // namespace

TEST(InstrumentLines, APeerThatChattersButNeverAnswersIsBoundedPerExchange) {
    constexpr int timeout_s = 2;
    const std::vector<Case> cases = {
        {Chatterer::Kind::tcp,
         "ke2700 open ip-addr '127.0.0.1' ip-port %s",
         {"ke2700 measure", "ke2700 measure", "ke2700 send 'READ?'"},
         "* -1\n"},
        {Chatterer::Kind::tcp,
         "ke2410 config ip-addr '127.0.0.1' ip-port %s",
         {"ke2410 get vs", "ke2410 get vs"},
         "* nan\n"},
        {Chatterer::Kind::pty, "iseg config port '%s'", {"iseg get 1", "iseg get 2"}, "* nan\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.open);
        Chatterer peer(c.kind);
        InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=" + std::to_string(timeout_s)});
        const std::string where =
            c.kind == Chatterer::Kind::tcp ? std::to_string(peer.port()) : peer.slave_path();
        const auto t0 = std::chrono::steady_clock::now();
        ko.session->command(with(c.open, where), 30s);
        // An opening does a few exchanges, each bounded on its own.
        EXPECT_LT(std::chrono::steady_clock::now() - t0,
                  ko_test::late(std::chrono::seconds(8 * timeout_s)));
        for (const std::string &command : c.commands) {
            SCOPED_TRACE(command);
            const auto t = std::chrono::steady_clock::now();
            const std::string reply = ko.session->command(command, 30s);
            const auto took = std::chrono::steady_clock::now() - t;
            EXPECT_LT(took, ko_test::late(std::chrono::seconds(timeout_s))) << reply;
            EXPECT_TRUE(reply.starts_with("! ")) << reply;
            if (command.find(" send ") == std::string::npos) {
                EXPECT_TRUE(reply.ends_with(c.failure)) << reply;
            }
        }
        // The server serves another session at once.
        auto other = ko.server->connect();
        const auto t = std::chrono::steady_clock::now();
        EXPECT_EQ(other->command("sleep 0", 10s), "* 0\n");
        EXPECT_LT(std::chrono::steady_clock::now() - t, ko_test::late(0s));
    }
}

namespace {

// A listener on 127.0.0.1 whose queue of connections is full: one
// connection waits in it, never accepted, and the system drops every
// further request, so that a connection to it is neither made nor refused.
class FullListener {
  public:
    FullListener() {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(a.sin_port);
        queued_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(queued_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("queued connection");
    }
    int port() const { return port_; }

  private:
    ko::unique_fd listener_, queued_;
    int port_ = 0;
};

} // namespace

// The connection to an instrument is a wait on it like its replies: a peer
// that never answers it costs the instrument time-out, and a ^C (or the
// client's going) ends it at once, never the system's minutes of retries.
TEST(InstrumentLines, APeerThatNeverTakesTheConnectionIsBoundedAndStopped) {
    FullListener peer;
    const std::string port = std::to_string(peer.port());
    const std::vector<std::string> opens = {
        "ke2700 open ip-addr '127.0.0.1' ip-port " + port,
        "ke2410 config ip-addr '127.0.0.1' ip-port " + port,
        "ke2700 tti-open",
    };
    const std::string tti = "KO_TTI_ADDRESS=127.0.0.1:" + port;
    {
        constexpr int timeout_s = 2;
        InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=" + std::to_string(timeout_s), tti});
        for (const std::string &open : opens) {
            SCOPED_TRACE(open);
            const auto t = std::chrono::steady_clock::now();
            const std::string reply = ko.session->command(open, 60s);
            EXPECT_LT(std::chrono::steady_clock::now() - t,
                      ko_test::late(std::chrono::seconds(timeout_s)));
            EXPECT_NE(reply.find("! Error: socket connect failed errno=110, "), std::string::npos)
                << reply;
            EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
        }
    }
    // With the default bound, a ^C ends the wait.
    InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=60", tti});
    for (const std::string &open : opens) {
        SCOPED_TRACE(open);
        ko.session->send_line(open);
        // A ^C that comes before the command runs (a slow server) changes
        // nothing: it is sent again until the command answers.
        std::string got;
        auto t = std::chrono::steady_clock::now();
        const auto give_up = t + 30s;
        while (got.find("> ") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
            t = std::chrono::steady_clock::now();
            ko.session->send_raw("\x03");
            got += ko.session->read_some(500ms);
        }
        if (got.find("> ") == std::string::npos) got += ko.session->read_until("> ", 60s);
        const std::string reply = ko_test::crlf_to_lf(got);
        // At once, not after the bound of 60 s.
        EXPECT_LT(std::chrono::steady_clock::now() - t, ko_test::late(0s));
        EXPECT_NE(reply.find("! Error: socket connect failed errno=4, "), std::string::npos)
            << reply;
        EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
        EXPECT_EQ(ko.session->command("sleep 0"), "* 0\n");
    }
}
