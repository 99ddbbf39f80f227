// The client library against a scripted peer in the test process: reply
// classes and results, handlers, the prompt count, bounds on what a peer
// sends, the data port, and slots that are free or were dropped.

#include "client/client.h"

#include "ko_test/tcp.h"

#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// Shared log of what the client library reports. The four handlers below append to it in the order
// they are called, with a prefix naming the handler, so a test can compare both the texts and
// their sequence.
std::vector<std::string> events;

void on_error(int, const char *m) {
    events.push_back(std::string("error:") + m);
}
void on_info(int, const char *m) {
    events.push_back(std::string("info:") + m);
}
void on_timebar(int, int done, int outoff, const char *m) {
    events.push_back("timebar:" + std::to_string(done) + "/" + std::to_string(outoff) + ":" + m);
}
// The fatal flag picks the prefix, which lets a test tell a lost connection from a bad reply after
// which reading goes on.
void on_lib(int, const char *m, int fatal) {
    events.push_back(std::string(fatal ? "fatal:" : "lib:") + m);
}

// A peer that accepts one connection, sends `script` and then keeps the
// connection open, collecting what it receives, until the test ends.
class ScriptedPeer {
  public:
    // The thread is started in the body, once listener_, mutex_ and received_ exist. It captures
    // the script by value because the parameter is gone when the constructor returns.
    explicit ScriptedPeer(std::string script) {
        thread_ = std::thread([this, script] {
            // The wait is limited, so a test that does not connect still gets its thread back: an
            // empty descriptor ends the thread and the join returns.
            ko::unique_fd c = listener_.accept(10s);
            if (!c) return;
            ::send(c.get(), script.data(), script.size(), MSG_NOSIGNAL);
            char buf[4096];
            for (;;) {
                const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                // Zero means the client closed the connection, a negative value an error; both end
                // the thread, and c closes the peer's side on the way out.
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    // Joins the thread, so a test has to disconnect its client before the peer goes out of scope;
    // until then recv keeps waiting.
    ~ScriptedPeer() { finish(); }
    int port() const { return listener_.port(); }
    // Waits until the client has closed the connection.
    void finish() {
        // The check allows repeated calls: received() joins first and the destructor comes here
        // again.
        if (thread_.joinable()) thread_.join();
    }
    // Everything received, once the client has closed the connection.
    std::string received() {
        // Joining before reading makes the text complete, not just what has arrived so far.
        finish();
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    TcpListener listener_;
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class ClientLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        // Handlers are installed before the log is emptied, so a test starts with no entries from
        // the one before.
        cln_init(on_error, on_info, on_timebar, on_lib);
        events.clear();
    }
    // Connects to a peer that sends `script`; the slot number.
    int connect(ScriptedPeer &peer) {
        const int sn = cln_connect("127.0.0.1", peer.port());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_GE(sn, 0);
        return sn;
    }
};

TEST_F(ClientLibrary, ValuesAndMessagesAsEachWaitSeesThem) {
    // The same value is sent three times, for an integer, a double and a string wait. Message
    // lines stand in front of values to show that a wait passes them to the handlers and reads on.
    ScriptedPeer peer("* 42\r\n* 42\r\n* 42\r\n"
                      "* \"abc\"\r\n* (null)\r\n"
                      "# abc\r\n* 1\r\n"
                      "@ 3 10 'Loading'\r\n! bad\r\n* nan\r\n"
                      "~ Retry (Y/N)\n* 2\r\n"
                      "* \"two\r\nlines\"\r\n");
    const int sn = connect(peer);
    int i = 0;
    double d = 0;
    std::string s;
    EXPECT_EQ(cln_wait_response(sn, &i), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(cln_wait_double_response(sn, &d), 0);
    EXPECT_EQ(d, 42.0);
    // The wrong type is reported, yet the line is used up: the next string wait gets "abc", not
    // the third 42.
    EXPECT_EQ(cln_wait_string_response(sn, &s), -1);
    EXPECT_EQ(cln_wait_string_response(sn, &s), 0);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(cln_wait_string_response(sn, &s), -1); // (null): empty
    EXPECT_EQ(cln_wait_response(sn, &i), 0);
    EXPECT_EQ(i, 1);
    // The time bar and the error line both come before nan, so this one wait calls two handlers
    // and still succeeds.
    EXPECT_EQ(cln_wait_double_response(sn, &d), 0);
    EXPECT_TRUE(std::isnan(d));
    // The unknown "~" line is reported through on_lib and skipped; the wait goes on to 2.
    EXPECT_EQ(cln_wait_response(sn, &i), 0);
    EXPECT_EQ(i, 2);
    // A quoted string runs to its closing quote, so the line break inside it belongs to the value.
    EXPECT_EQ(cln_wait_string_response(sn, &s), 0);
    EXPECT_EQ(s, "two\r\nlines");
    EXPECT_EQ(events, (std::vector<std::string>{
                          "lib:cln_wait_string_response: Server responded with a double.",
                          "info:abc",
                          "timebar:3/10:Loading",
                          "error:bad",
                          "lib:cln_wait_response: Unknown string from server: Retry (Y/N)",
                      }));
    cln_disconnect(sn);
    EXPECT_EQ(cln_valid(sn), 0);
}

TEST_F(ClientLibrary, APromptInsteadOfAResultIsKeptForTheNextCommand) {
    ScriptedPeer peer("> ");
    const int sn = connect(peer);
    int i = 0;
    EXPECT_EQ(cln_wait_response(sn, &i), -1);
    EXPECT_EQ(events, (std::vector<std::string>{"lib:(warning) No return code from the server."}));
    // Returns at once: the peer sends nothing more, a read would block.
    EXPECT_EQ(cln_wait_prompt(sn), 0);
    cln_disconnect(sn);
}

TEST_F(ClientLibrary, WhatAPeerSendsIsBounded) {
    const std::string long_text(5000, 'x');
    ScriptedPeer peer("! " + long_text + "\r\n* 5\r\n" + "* " + std::string(100, '7') +
                      "\r\n* 99999999999\r\n* abc\r\n* \"" + std::string(2000, 's') +
                      "\"\r\n@ 1 2 '" + long_text + "'\r\n* 1\r\n\xff");
    const int sn = connect(peer);
    int i = 0;
    double d = 0;
    std::string s;
    // The 5000 character error text is cut for the handler but read to its end, otherwise its rest
    // would be taken for the next reply.
    EXPECT_EQ(cln_wait_response(sn, &i), 0);
    EXPECT_EQ(i, 5);
    // A hundred digits: the value is refused, and the report quotes the first 79 followed by dots.
    EXPECT_EQ(cln_wait_response(sn, &i), -1);
    // Well formed, but 99999999999 is above the largest 32 bit int, 2147483647.
    EXPECT_EQ(cln_wait_response(sn, &i), -1);
    EXPECT_EQ(cln_wait_double_response(sn, &d), -1);
    // An overlong string value is refused as a whole, unlike message texts, which are shortened.
    EXPECT_EQ(cln_wait_string_response(sn, &s), -1);
    EXPECT_EQ(cln_wait_response(sn, &i), 0);
    EXPECT_EQ(cln_wait_response(sn, &i), -1); // 0xFF: end of input
    // Fatal if the count differs, since the lines below index the log.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0], "error:" + std::string(CLN_MAX_TEXT, 'x'));
    EXPECT_EQ(events[1], "lib:cln_wait_response: Malformed value from server: " +
                             std::string(79, '7') + "...");
    EXPECT_EQ(events[2], "lib:cln_wait_response: Malformed value from server: 99999999999");
    EXPECT_EQ(events[3], "lib:cln_wait_response: Malformed value from server: abc");
    EXPECT_EQ(events[4], "lib:cln_wait_string_response: Malformed value from server: string of "
                         "more than 1023 characters");
    EXPECT_EQ(events[5], "timebar:1/2:" + std::string(CLN_MAX_TEXT, 'x'));
    EXPECT_EQ(events[6], "fatal:cln_wait_response: Read error.");
    cln_disconnect(sn);
}

TEST_F(ClientLibrary, FreeAndDroppedSlotsAreErrorsNotExits) {
    ScriptedPeer peer("> ");
    int i = 0;
    std::string text;
    ::testing::internal::CaptureStderr();
    // Slot 5 is a possible number without a connection, 99 lies beyond the table; both give the
    // end of input.
    EXPECT_EQ(cln_next(5, &text, &i, nullptr, nullptr, nullptr, nullptr), CLN_END);
    EXPECT_EQ(cln_next(99, &text, &i, nullptr, nullptr, nullptr, nullptr), CLN_END);
    EXPECT_EQ(cln_wait_response(-1, &i), -1);
    EXPECT_EQ(cln_cmd_printf(7, "x\n"), -1);
    const int sn = connect(peer);
    cln_disconnect(sn);
    // A slot that was connected and dropped answers like one that was never used.
    EXPECT_EQ(cln_next(sn, &text, &i, nullptr, nullptr, nullptr, nullptr), CLN_END);
    EXPECT_EQ(cln_wait_prompt(sn), -1);
    EXPECT_EQ(cln_signal(sn, SIGUSR1), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("client: get_char: Called with invalid server number.\n"),
              std::string::npos);
    EXPECT_NE(err.find("client: cln_cmd_printf: Called with invalid server number.\n"),
              std::string::npos);
    EXPECT_NE(err.find("client: cln_signal: Called with invalid server number " +
                       std::to_string(sn) + ".\n"),
              std::string::npos);
}

TEST_F(ClientLibrary, TheDataPortIsAnnouncedOnceAndClosedWithTheLink) {
    // The peer sends everything at once on accepting, without waiting for the port line: a prompt,
    // the result 0 for that command, and the next prompt.
    ScriptedPeer peer("> * 0\r\n> ");
    const int sn = connect(peer);
    const int port = cln_init_data_port(sn);
    ASSERT_GT(port, 0);
    // The second call returns the same port and sends nothing, as the single port line in the
    // received text below confirms.
    EXPECT_EQ(cln_init_data_port(sn), port);
    EXPECT_EQ(cln_wait_prompt(sn), 0);
    // Command lines: sent whole; too long or empty ones are refused.
    EXPECT_EQ(cln_cmd_printf(sn, "%s\n", std::string(1022, 'a').c_str()), 0);
    // The newline counts: 1022 characters plus newline make 1023 and pass, one more makes 1024 and
    // is refused.
    EXPECT_EQ(cln_cmd_printf(sn, "%s\n", std::string(1023, 'b').c_str()), -1);
    EXPECT_EQ(cln_cmd_printf(sn, "%s", ""), -1);
    cln_disconnect(sn);
    // Neither refused line left a partial trace, and the closing quit comes from cln_disconnect.
    EXPECT_EQ(peer.received(),
              "port " + std::to_string(port) + "\n" + std::string(1022, 'a') + "\nquit\r\n");
    // Nothing listens on the data port any more.
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
}

TEST_F(ClientLibrary, SixteenConnectionsAtMost) {
    TcpListener listener;
    std::vector<ko::unique_fd> accepted;
    std::thread acceptor([&] {
        // One round more than there are slots: sixteen connections, then the one that reuses slot
        // 3. The refused attempt in between does not reach the listener.
        for (int k = 0; k <= CLN_MAX_SERVERS; ++k) accepted.push_back(listener.accept(10s));
    });
    std::vector<int> sns;
    for (int k = 0; k < CLN_MAX_SERVERS; ++k) {
        sns.push_back(cln_connect("127.0.0.1", listener.port()));
        // Slots are handed out from the lowest free number, here 0 to 15 in order.
        ASSERT_EQ(sns.back(), k);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cln_connect("127.0.0.1", listener.port()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "client: cln_connect: Too many connections.\n");
    cln_disconnect(3);
    EXPECT_EQ(cln_connect("127.0.0.1", listener.port()), 3);
    // The list still holds 3, which now names the new connection, so the loop closes all sixteen.
    for (int sn : sns) cln_disconnect(sn);
    // Needed before the locals go: the thread uses listener and accepted, and destroying a
    // joinable std::thread ends the program.
    acceptor.join();
}

// A server that neither takes nor refuses the connection (its queue is
// full) is given the reply bound, not the system's minutes of retries.
TEST_F(ClientLibrary, AServerThatNeverTakesTheConnectionIsBounded) {
    ko::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still zero here, so the system picks a free one; getsockname below reads it
    // back.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ko::unique_fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Takes the one place that a backlog of 0 leaves on Linux. Nothing calls accept, so the next
    // attempt gets no answer.
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cln_connect("127.0.0.1", ntohs(addr.sin_port)), -1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cln_connect: connect"),
              std::string::npos);
    EXPECT_LT(took, ko_test::late(std::chrono::milliseconds(CLN_REPLY_TIMEOUT_MS)));
}

// KO_CLIENT_TIMEOUT sets the bound in whole seconds from 1 to 600; anything
// else leaves the default.
TEST(ClientReplyBound, TheSettingTakesWholeSecondsWithinItsRange) {
    // 601 and 0 lie just outside the range, "3s" shows that a leading number is not enough, and
    // the last entry is too large for an int.
    const struct {
        const char *text;
        int ms;
    } cases[] = {{"1", 1000},  {"60", 60000}, {"600", 600000}, {"601", 5000},        {"0", 5000},
                 {"-2", 5000}, {"3s", 5000},  {"", 5000},      {"99999999999", 5000}};
    for (const auto &c : cases) {
        ::setenv("KO_CLIENT_TIMEOUT", c.text, 1);
        // The expected value changes with the variable from call to call, so the setting must be
        // read anew and not remembered.
        EXPECT_EQ(cln_reply_timeout_ms(), c.ms) << c.text;
    }
    ::unsetenv("KO_CLIENT_TIMEOUT");
    EXPECT_EQ(cln_reply_timeout_ms(), CLN_REPLY_TIMEOUT_MS);
}

} // namespace
