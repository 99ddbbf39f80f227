// The session API on a session whose connection is a socket pair.

#include "session_fixture.h"

#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace session_test;
using namespace std::chrono_literals;

using SessionApi = SessionTest;

TEST_F(SessionApi, PrintfSendsCrLfAndWholeText) {
    EXPECT_EQ(sv_printf(kCn, "a\nb\n"), 4);
    EXPECT_EQ(received(), "a\r\nb\r\n");
    // Text beyond any fixed buffer arrives whole.
    std::string big(5000, 'z');
    EXPECT_EQ(sv_printf(kCn, "# %s\n", big.c_str()), 5003);
    EXPECT_EQ(received(), "# " + big + "\r\n");
    // A string printed through "%s" is taken as it is, and so is a format
    // without conversions; a format with them is still formatted.
    EXPECT_EQ(sv_printf(kCn, "%s", "50% %d %%s\n"), 11);
    EXPECT_EQ(received(), "50% %d %%s\r\n");
    EXPECT_EQ(sv_printf(kCn, "%s", ""), 0);
    EXPECT_EQ(sv_printf(kCn, "* -1\n"), 5);
    EXPECT_EQ(received(), "* -1\r\n");
    EXPECT_EQ(sv_printf(kCn, "%s%%\n", "9"), 3);
    EXPECT_EQ(received(), "9%\r\n");
    // Raw bytes are not translated.
    EXPECT_EQ(sv_write(kCn, "x\ny", 3), 3);
    EXPECT_EQ(received(), "x\ny");
    EXPECT_EQ(sv_write(-1, "abc", 3), 3);
    // A free slot or a number outside the table gets nothing.
    EXPECT_EQ(sv_writeln(kCn + 1, "q\n", 2), -1);
    EXPECT_EQ(sv_writeln(SV_MAX_CLIENTS, "q\n", 2), -1);
    sv_prerr(kCn, 13);
    EXPECT_EQ(received(), "! ERRNO = 13\r\n");
}

TEST_F(SessionApi, TimebarOnTcpAndOnTerminal) {
    EXPECT_GT(sv_timebar(kCn, 5, 10, "busy"), 0);
    EXPECT_EQ(received(), "@ 5 10 'busy'\r\n");
    sv_timebar(kCn, 0, 3, nullptr);
    EXPECT_EQ(received(), "@ 0 3 ''\r\n");

    // On the terminal: the line ends with CR, the wheel turns, and the next
    // normal output starts on a new line.
    use_network = 0;
    const std::string wheel = "-\\|/-\\|/";
    sv_timebar(kCn, 5, 10, "busy");
    std::string first = received();
    ASSERT_EQ(first.size(), std::string("@ 'busy' -   5/10  =  50.0%  \r").size()) << first;
    char w = first[9];
    EXPECT_EQ(first, std::string("@ 'busy' ") + w + "   5/10  =  50.0%  \r");
    sv_timebar(kCn, 1, 4, nullptr);
    std::string second = received();
    char w2 = wheel[(wheel.find(w) + 1) % 8];
    EXPECT_EQ(second, std::string("@ ") + w2 + "   1/4   =  25.0%  \r");
    sv_printf(kCn, "done\n");
    EXPECT_EQ(received(), "\ndone\r\n");
    sv_printf(kCn, "again\n");
    EXPECT_EQ(received(), "again\r\n");
}

TEST_F(SessionApi, LinesFromSeveralThreadsArriveWhole) {
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 3 == 0)
                    sv_timebar(kCn, i, kLines, std::string(60, char('a' + t)).c_str());
                else
                    sv_printf(kCn, "# %d %d %s\n", t, i, std::string(80, char('a' + t)).c_str());
            }
        });
    for (auto &w : writers) w.join();
    // What the connection could not take at once (the collector fell behind
    // on a loaded machine) is kept for the main loop, which does not run
    // here: send it as the main loop would.
    for (int k = 0; k < 10000 && cd().has_output(); ++k) {
        ASSERT_TRUE(sv_flush_output(cd()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(cd().has_output());
    std::string got = received();
    std::size_t lines = 0, start = 0;
    for (auto end = got.find("\r\n"); end != std::string::npos; end = got.find("\r\n", start)) {
        std::string line = got.substr(start, end - start);
        start = end + 2;
        ++lines;
        ASSERT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("@ ", 0) == 0) << line;
        char c = line.back() == '\'' ? line[line.size() - 2] : line.back();
        EXPECT_EQ(line.find_first_not_of(std::string("#@ '0123456789") + c), std::string::npos)
            << line;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(SessionApi, RadixAndDescriptorQueries) {
    EXPECT_EQ(sv_get_radix(kCn), 10);
    for (int r : {16, 8, 2, 0, 10, 16}) sv_set_radix(kCn, r);
    EXPECT_EQ(sv_get_radix(kCn), 16);
    sv_set_radix(kCn, 8);
    EXPECT_EQ(sv_get_radix(kCn), 16);
    for (int bad : {-1, kCn + 1, SV_MAX_CLIENTS}) {
        EXPECT_EQ(sv_get_radix(bad), -1) << bad;
        EXPECT_EQ(sv_get_include_lvl(bad), -1) << bad;
        EXPECT_EQ(sv_get_descriptor(bad), nullptr) << bad;
    }
    EXPECT_EQ(sv_get_descriptor(kCn), &client[kCn]);
    EXPECT_EQ(sv_get_include_lvl(kCn), 0);
}

TEST_F(SessionApi, GetlineLineEndsEditingAndLimits) {
    char buf[1024];
    // The LF of a CR LF pair is not an empty line of its own.
    send_peer("first\r\nsecond\r\n");
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "first");
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "second");
    send_peer("ab\bc\x7f"
              "d\n");
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "ad");
    // The caller's size is kept.
    send_peer("abcdef\n");
    ASSERT_NE(sv_getline(kCn, buf, 4), nullptr);
    EXPECT_STREQ(buf, "abc");
    // An over-long line is dropped with an error, and the next one returned.
    send_peer(std::string(1500, 'x') + "\r\nok\r\n");
    ASSERT_NE(sv_getline_top(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "ok");
    EXPECT_EQ(received(), "! Input line longer than 1023 characters ignored\r\n");
    EXPECT_TRUE(cd().valid);
}

TEST_F(SessionApi, GetlineEchoesInEditorMode) {
    cd().echo_mode = 1;
    send_peer("ab\x7f"
              "c\r");
    char buf[64];
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "ac");
    EXPECT_EQ(received(), "ab\b \bc\r\n");
}

TEST_F(SessionApi, GetlineAtEndOfStreamGivesNoLineButKeepsTheSession) {
    // The client only ended its input: the command that reads gets no line,
    // and its reply still reaches the client (the main loop ends the session
    // once it sees the end of input itself).
    ::shutdown(peer, SHUT_WR);
    char buf[64];
    testing::internal::CaptureStdout();
    EXPECT_EQ(sv_getline(kCn, buf, sizeof buf), nullptr);
    EXPECT_EQ(sv_getline_top(kCn, buf, sizeof buf), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Disconnected"), std::string::npos) << out;
    EXPECT_TRUE(cd().valid);
    sv_printf(kCn, "* -1\n");
    EXPECT_EQ(received(), "* -1\r\n");
}

TEST_F(SessionApi, GetcAndWaitRetry) {
    send_peer("\xF0x");
    EXPECT_EQ(sv_getc(kCn), static_cast<signed char>(0xF0));
    EXPECT_EQ(sv_getc(kCn), 'x');
    send_peer("q y");
    EXPECT_EQ(sv_wait_retry(kCn), 1);
    EXPECT_EQ(received(), "~ Retry (Y/N)\r\n");
    send_peer("N");
    EXPECT_EQ(sv_wait_retry(kCn), 0);
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(sv_wait_retry(kCn), -1);
    EXPECT_EQ(sv_getc(kCn), -1);
}

TEST_F(SessionApi, ReadersShareTheBytesOfOneReceive) {
    // Everything arrives at once: each reader takes its part and leaves the
    // rest, in order, to the next one.
    send_peer("one\r\nq n\xF0two\r\nthree\nfour");
    char buf[64];
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "one");
    EXPECT_TRUE(cd().has_input());
    EXPECT_EQ(sv_wait_retry(kCn), 0);
    EXPECT_EQ(sv_getc(kCn), static_cast<signed char>(0xF0));
    ASSERT_NE(sv_getline_top(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "two");
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "three");
    // A line not yet complete waits for the rest from the client.
    std::thread late([this] {
        std::this_thread::sleep_for(50ms);
        send_peer("teen\r\n");
    });
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    late.join();
    EXPECT_STREQ(buf, "fourteen");
    // Only the LF of the last CR LF is left, for the next line reader to skip.
    EXPECT_EQ(sv_getc(kCn), '\n');
    EXPECT_FALSE(cd().has_input());
    EXPECT_EQ(received(), "~ Retry (Y/N)\r\n");

    // Input left over does not outlive the session: the slot's next
    // session starts empty.
    send_peer("left\r\nover");
    ASSERT_NE(sv_getline(kCn, buf, sizeof buf), nullptr);
    ASSERT_TRUE(cd().has_input());
    sv_free_session(kCn);
    sv_init_session(kCn, server_fd, server_fd, true);
    EXPECT_FALSE(cd().has_input());
}

TEST_F(SessionApi, LseekOutsideIncludeFile) {
    EXPECT_EQ(sv_lseek(-1, 0, SEEK_SET), 0);
    EXPECT_EQ(sv_lseek(kCn, 0, SEEK_SET), -1);
    EXPECT_EQ(received(), "! Not include file, Cannot lsek\r\n");
}

TEST_F(SessionApi, DataPortConnectsBackAndCarriesData) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(sv_data_write(kCn, "x", 1), -1);
    EXPECT_EQ(sv_data_open(kCn), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "server: Not connected to client's data port yet."),
              std::string::npos);

    ko_test::TcpListener listener;
    cd().addr.sin_family = AF_INET;
    cd().addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sv_data_setport(kCn, listener.port());
    int s = sv_data_open(kCn);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sv_data_open(kCn), s);
    EXPECT_EQ(sv_get_data_sock(kCn), s);
    ko::unique_fd far = listener.accept();
    ASSERT_TRUE(far);

    std::string block(300000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] { got = ko_test::read_all(far.get(), 10s); });
    EXPECT_EQ(sv_data_write(kCn, block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
    sv_data_close(kCn);
    reader.join();
    EXPECT_EQ(got, block);
    EXPECT_EQ(sv_get_data_sock(kCn), -1);

    // Reading; a new port closes the open connection.
    ASSERT_GE(sv_data_open(kCn), 0);
    far = listener.accept();
    ASSERT_EQ(::send(far.get(), "hello", 5, 0), 5);
    char buf[16];
    EXPECT_EQ(sv_data_read(kCn, buf, sizeof buf), 5);
    sv_data_setport(kCn, listener.port());
    EXPECT_EQ(sv_get_data_sock(kCn), -1);
    EXPECT_EQ(ko_test::read_all(far.get(), 2s), "");
}

TEST_F(SessionApi, ForkedCommandsRelayTheirOutput) {
    ko_test::TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());

    int st = sv_fork_command(kCn, "echo one; echo two 1>&2; printf three; exit 3");
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(received(), "# one\r\n# two\r\n# three\r\n");
    // Nothing is left in the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // Long command lines work.
    std::string arg(500, 'k');
    EXPECT_EQ(sv_fork_command(kCn, ("echo " + arg).c_str()), 0);
    EXPECT_EQ(received(), "# " + arg + "\r\n");

    // Without a shell the arguments are taken literally.
    const char *argv[] = {"printf", "%s\\n", "a;b $(x) `y`", nullptr};
    EXPECT_EQ(sv_fork_argv(kCn, argv), 0);
    EXPECT_EQ(received(), "# a;b $(x) `y`\r\n");
    const char *missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(sv_fork_argv(kCn, missing), -1);
    EXPECT_EQ(received().rfind("! Cannot run '/nonexistent/program'", 0), 0u);

    std::filesystem::current_path(old);
}

TEST_F(SessionApi, ServerStatusAndHostName) {
    cd().addr.sin_family = AF_INET;
    cd().addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    cd().addr.sin_port = htons(4321);
    char name[64];
    sv_get_hostname(kCn, name, sizeof name);
    std::string host = name;
    EXPECT_TRUE(host == "localhost" || host == "127.0.0.1") << host;
    char tiny[4];
    sv_get_hostname(kCn, tiny, sizeof tiny);
    EXPECT_EQ(std::string(tiny), host.substr(0, 3));

    sv_display_server_status(kCn);
    std::string status = received();
    EXPECT_EQ(status.rfind("# Connection status:\r\n#\t0\tClosed\r\n", 0), 0u);
    EXPECT_NE(status.find("#\t5\tOpen\t" + host + ":4321\r\n"), std::string::npos);
    EXPECT_NE(status.find("#\t338\tClosed\r\n"), std::string::npos);

    use_network = 0;
    sv_display_server_status(kCn);
    EXPECT_EQ(received(), "# Not connected to the network.\r\n");
}

TEST_F(SessionApi, SignalNumberOfTheSessionInput) {
    EXPECT_EQ(sv_signal(kCn, SIGUSR1, 1), 0);
    EXPECT_EQ(::fcntl(server_fd, F_GETSIG), SIGUSR1);
    EXPECT_EQ(sv_release(kCn, 1), 0);
    EXPECT_EQ(::fcntl(server_fd, F_GETSIG), SIGIO);
    EXPECT_EQ(sv_signal(kCn + 1, SIGUSR1, 0), -1);
}

TEST_F(SessionApi, DisconnectClosesSessionAndDataConnection) {
    ko_test::TcpListener listener;
    cd().addr.sin_family = AF_INET;
    cd().addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sv_data_setport(kCn, listener.port());
    ASSERT_GE(sv_data_open(kCn), 0);
    ko::unique_fd far = listener.accept();
    int conns = nr_conns;
    testing::internal::CaptureStdout();
    sv_disconnect_client(kCn);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("5: Disconnected"), std::string::npos);
    EXPECT_FALSE(cd().valid);
    EXPECT_EQ(nr_conns, conns - 1);
    EXPECT_EQ(received(), ""); // end of stream
    EXPECT_EQ(ko_test::read_all(far.get(), 2s), "");
    EXPECT_EQ(sv_printf(kCn, "late\n"), 5); // formatted, but sent nowhere
    // A second call does nothing.
    sv_disconnect_client(kCn);
    EXPECT_EQ(nr_conns, conns - 1);
}

TEST_F(SessionApi, QuitOnTheTerminalOnlyEndsTheLoop) {
    use_network = 0;
    sv_disconnect_client(kCn);
    EXPECT_TRUE(cd().valid);
    EXPECT_TRUE(close_server);
}
