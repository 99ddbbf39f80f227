// vyld's table of other servers and its remote images, run in the test's
// process against a real ko.server and the fake command server as child
// processes on ephemeral loopback ports.

#include "client/client.h"
#include "ko_test/eventually.h"
#include "ko_test/fake_command_server.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"
#include "session_api/session_api.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/remote/clients.h"
#include "vyld/remote/remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using ko_test::FakeCommandServer;
using ko_test::ServerProcess;
using ko_test::TempDir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// SetUp runs before each test, so a test may shrink the buffers or fill the server table without
// upsetting the next one. The static helpers tie the tests together: open_test makes a source,
// value gives its expected numbers, and pattern compares an image with them through the image's
// own read method.
struct RemoteTest : ::testing::Test {
    void SetUp() override {
        // Both sizes are set together to 1048576, far more than the images here need, so buffer
        // limits play no part unless a test lowers them itself.
        glob_maxbuff = max_img_buffer = 1 << 20;
        clients_init();
    }
    // The handle a ko.server session's "test open" line opened.
    static int open_test(ko_test::TcpClient &s, const std::string &line) {
        // A reply ends with a status line such as "* 0\n". The search goes backwards so that
        // earlier output containing the same mark is passed over, and stoi stops at the newline.
        // Without a status line the test is marked as failed and -1 is returned, so stoi never
        // sees text that holds no number.
        const std::string reply = s.command(line);
        const auto star = reply.rfind("* ");
        EXPECT_NE(star, std::string::npos) << reply;
        return star == std::string::npos ? -1 : std::stoi(reply.substr(star + 2));
    }
    // The three weights differ so that mixed-up columns, rows or frames show as wrong values: x=3,
    // y=1, t=2 gives 3+2+6 = 11, while swapping x and y gives 1+6+6 = 13.
    static int value(int x, int y, int t) { return x + 2 * y + 3 * t; }
    // True when every pixel of the image is its frame's pattern (times k).
    static ::testing::AssertionResult pattern(IMAGE *img, int t, int k = 1) {
        // Rows are read one at a time, as a view would do, and the first wrong pixel ends the
        // comparison. A factor k of 0 turns this into a test that every pixel is zero.
        for (int y = 0; y < img->num_y; ++y) {
            DLong *row = img->getintusr(img, 0, y, img->num_x);
            if (!row) return ::testing::AssertionFailure() << "no row " << y;
            // When y_is_tf is set, the row number is the frame and t is ignored: row 4 must hold x
            // + 12, from value(x, 0, 4).
            for (int x = 0; x < img->num_x; ++x)
                if (row[x] != k * value(x, img->y_is_tf ? 0 : y, img->y_is_tf ? y : t))
                    return ::testing::AssertionFailure()
                           << "(" << x << "," << y << ") of frame " << t << " is " << row[x];
        }
        // An image with no rows or no columns also ends here as a success, so a test that cares
        // about the size has to compare num_x and num_y itself.
        return ::testing::AssertionSuccess();
    }
};

// ---- A real ko.server: its test sources as remote images.

struct RealServer : RemoteTest {
    // The order of these members matters. They are built from top to bottom, since the server's
    // log path needs the folder and the session needs the running server, and they are destroyed
    // in reverse, so the folder outlives the server that logs into it.
    TempDir dir;
    ServerProcess ko{KO_SERVER_PATH, {"-log=" + (dir / "cmd.log").string()}};
    std::unique_ptr<ko_test::TcpClient> session = ko.connect();
    int code = -1;
    void SetUp() override {
        // The base set-up has to come first, because client_define enters the server in the table
        // that clients_init prepares.
        RemoteTest::SetUp();
        code = client_define("ko", "127.0.0.1", ko.port());
        // A fatal failure during SetUp makes GoogleTest skip the test body, so no test runs with a
        // negative code.
        ASSERT_GE(code, 0);
    }
};

TEST_F(RealServer, FramesOfASourceAreChainedImagesWithTheSourcesValues) {
    // This makes titles count from 1 while tf still counts from 0, so the image with tf 0 is
    // titled "TF=1". It is a global that the fixture does not set, hence each test that compares
    // titles sets it first.
    num_from_one = 1;
    const int h = open_test(*session, "test open 64 64 10 long");
    // The 0 before QzsOff asks for every frame; a positive number there is a limit, as the 3 in
    // the shrunk source test shows. The result is the number of the first frame's image, and the
    // others are reached through next_inum.
    const int first = remote_open_image(code, h, 2, "ko:cube", "cube", 0, QzsOff);
    ASSERT_GE(first, 0);
    IMAGE *img = get_image(first);
    for (int t = 0; t < 10; ++t) {
        ASSERT_NE(img, nullptr) << t;
        SCOPED_TRACE(t);
        EXPECT_EQ(img->tf, t);
        EXPECT_EQ(img->inum_tf0, first);
        EXPECT_EQ(img->image_type, IMG_TYPE_REMOTE);
        EXPECT_EQ(img->data_type, 1);
        EXPECT_EQ(img->num_x, 64);
        EXPECT_EQ(img->num_y, 64);
        EXPECT_STREQ(img->title, ("ko:cube TF=" + std::to_string(t + 1)).c_str());
        EXPECT_STREQ(img->stitle, ("cube-TF" + std::to_string(t + 1)).c_str());
        EXPECT_EQ(search_remote_image(t, code, h), img);
        // Pixels are compared for the two end frames only; for those between, the attributes and
        // the lookup by frame, server and handle are enough.
        if (t == 0 || t == 9) {
            EXPECT_TRUE(pattern(img, t));
        }
        // -1 marks the end of the chain. The get_image call below still runs once more with it,
        // but the loop ends before that result is used.
        if (t == 9) {
            EXPECT_EQ(img->next_inum, -1);
        }
        img = get_image(img->next_inum);
    }

    // A float source: floats as they are, integers truncated.
    const int hf = open_test(*session, "test open 8 4 2 float");
    IMAGE *f = get_image(remote_open_image(code, hf, 0, "ko:f", "f", 0, QzsOff));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data_type, 3);
    EXPECT_EQ(f->aspect, 1.0);
    IMAGE *f1 = get_image(f->next_inum);
    ASSERT_NE(f1, nullptr);
    DFloat *row = f1->getfloat(f1, 0, 3, 8);
    ASSERT_NE(row, nullptr);
    // Row 3 of frame 1 is x + 6 + 3, so the values run from 9 to 16. The pattern call after this
    // reads the same float image through getintusr and so covers the integer path.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(row[x], static_cast<float>(value(x, 3, 1))) << x;
    EXPECT_TRUE(pattern(f1, 1));
}

TEST_F(RealServer, OneRowSourceIsOne1DImageOfEveryFrame) {
    num_from_one = 1;
    const int h = open_test(*session, "test open 16 1 5 long");
    IMAGE *img = get_image(remote_open_image(code, h, 2, "ko:row", "row", 0, QzsOff));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->num_x, 16);
    EXPECT_EQ(img->num_y, 5);
    EXPECT_EQ(img->disp_type, 3);
    EXPECT_EQ(img->y_is_tf, 1);
    // Five frames of one row give one image of 16 by 5 and not a chain of five, so there is no
    // next image.
    EXPECT_EQ(img->next_inum, -1);
    EXPECT_STREQ(img->title, "ko:row Time Frame 1 to 5");
    EXPECT_STREQ(img->stitle, "row-TF1..5");
    EXPECT_STREQ(img->y_label, "Time Frame");
    EXPECT_TRUE(pattern(img, 0));
}

TEST_F(RealServer, ClearsStopsAndStartsReachTheServer) {
    const int h = open_test(*session, "test open 8 8 3 long");
    const int first = remote_open_image(code, h, 2, "ko:c", "c", 0, QzsOff);
    IMAGE *f0 = get_image(first);
    ASSERT_NE(f0, nullptr);
    IMAGE *f1 = get_image(f0->next_inum);
    // The frame is read before anything is cleared. This shows that it held non-zero values, and
    // that the zeros expected later cannot come from a source that was empty all along.
    ASSERT_TRUE(pattern(f1, 1));

    // "Clear all": the source reads zero, and every frame counts from now.
    EXPECT_EQ(remote_clear_all(nullptr), 0);
    EXPECT_TRUE(pattern(f1, 1, 0));
    EXPECT_EQ(f0->time_mode, ImgTime_SinceClear);
    EXPECT_EQ(f1->time_mode, ImgTime_SinceClear);

    // "Disable acquisition" fixes the collection time of cleared frames.
    remote_disb(nullptr);
    EXPECT_EQ(f1->time_mode, ImgTime_ColTime);

    // "Stop, Clear tf0, Start": frame 0 alone is cleared, in this order.
    EXPECT_EQ(remote_stp_clr0_str(nullptr), 0);
    EXPECT_EQ(f0->time_mode, ImgTime_SinceClear);
    // Frame 1 keeps the mode that remote_disb gave it, which tells this entry apart from one that
    // clears every frame.
    EXPECT_EQ(f1->time_mode, ImgTime_ColTime);
    EXPECT_EQ(session->command("echo 'sync'"), "sync\n* 0\n");
    // The log is read only after the server has answered one more command, sent over the test's
    // own session.
    const std::string log = ko_test::read_file(dir / "cmd.log");
    const std::string hs = std::to_string(h);
    // The searches go backwards because remote_disb has already logged a "disable" for this
    // handle, and the one wanted is the last.
    const auto d = log.rfind("disable " + hs);
    const auto c = log.rfind("clear " + hs + " 0 1");
    const auto e = log.rfind("enable " + hs);
    // Missing lines must be ruled out before the order is compared: npos is the largest value of
    // its type, so an absent "enable" would pass as coming after the "clear".
    ASSERT_NE(d, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    ASSERT_NE(e, std::string::npos) << log;
    EXPECT_LT(d, c);
    EXPECT_LT(c, e);
}

// ---- The fake command server: what a real server does not do on demand.

using FakeServer = RemoteTest;

// The slot that holds the server of this name, or -1.
int slot_named(const std::string &name) {
    for (int code = 0; code < VY_MAX_CLIENTS; ++code)
        if (name == clients_get_name(code)) return code;
    return -1;
}

TEST_F(FakeServer, MessagesOfEveryClassAreRoutedAndSaved) {
    FakeCommandServer fake(ko_test::fake_command_server_script(), {});
    const int code = client_define("fake", "127.0.0.1", fake.port());
    ASSERT_GE(code, 0);
    ASSERT_EQ(clients_save_messages(code), 0);
    CaptureStdout();
    // The result is kept and compared once the capture has ended, because GoogleTest reports
    // failures on standard output and a report made during the capture would land in the captured
    // text.
    const int r = send_wait(code, "talk");
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 7);
    // No tab for this server: its log goes to the standard output.
    EXPECT_EQ(out, "talk\n# - information\n! - trouble\n@ - 25  a quarter\n* 7\n");
    clients_stop_messages(code);
    const auto &saved = clients_get_messages(code);
    // Of the lines received, only the "#" and "!" ones are saved, without their marks and in order
    // of arrival, as types 2 and 1. The "@" line is printed but not kept.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].line, "information");
    EXPECT_EQ(saved[0].type, 2);
    EXPECT_EQ(saved[1].line, "trouble");
    EXPECT_EQ(saved[1].type, 1);
    clients_free_messages(code);
    EXPECT_TRUE(clients_get_messages(code).empty());
    // The data port was announced once, with the connection.
    EXPECT_EQ(fake.count("port "), 1u);
    // A second definition with the same host and port gives back the existing slot, even though
    // the name differs.
    EXPECT_EQ(client_define("again", "127.0.0.1", fake.port()), code);
}

TEST_F(FakeServer, AnUnreachableServerIsTriedAgainByEachCommand) {
    // Nothing listens on a port just freed.
    const int port = ko_test::free_tcp_port();
    CaptureStdout();
    const int code = client_define("gone", "127.0.0.1", port);
    EXPECT_EQ(send_wait(code, "echo 'x'"), -1);
    const std::string out = GetCapturedStdout();
    // Defining a server that cannot be reached still yields a slot. The message therefore appears
    // twice, once from client_define and once from send_wait, and the second search starts one
    // character past the first match to find the other.
    EXPECT_GE(code, 0);
    const std::string cant = "! Can't connect to gone on 127.0.0.1 port " + std::to_string(port) +
                             ".\n! OS-9 error code: ";
    const auto once = out.find(cant);
    ASSERT_NE(once, std::string::npos) << out;
    EXPECT_NE(out.find(cant, once + 1), std::string::npos) << out;

    // A name longer than any line buffer is said whole, with the reason.
    const std::string long_name(700, 'n');
    const int other = ko_test::free_tcp_port();
    CaptureStdout();
    EXPECT_GE(client_define(long_name.c_str(), "127.0.0.1", other), 0);
    const std::string said = GetCapturedStdout();
    const auto at = said.find("! Can't connect to " + long_name + " on 127.0.0.1 port " +
                              std::to_string(other) + ".\n! OS-9 error code: ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.find(".\n! Connection refused.\n", at), std::string::npos) << said;
}

TEST_F(FakeServer, AServerThatNeverPromptsIsDisconnected) {
    FakeCommandServer mute(ko_test::fake_command_server_script(), {"--no-prompt"});
    CaptureStdout();
    // Its data port cannot be set up.
    EXPECT_EQ(client_define("mute", "127.0.0.1", mute.port()), -1);
    // client_define returned -1, yet the server keeps its slot in the table, so its code has to be
    // looked up by name before a command can be sent to it.
    const int code = slot_named("mute");
    const int r = code < 0 ? 0 : send_wait(code, "echo 'x'");
    const std::string said = GetCapturedStdout();
    ASSERT_GE(code, 0);
    EXPECT_EQ(r, -1);
    // The data port's failure is one line, naming the server and the
    // library's reason.
    const std::string data_port =
        "! No data port with mute: The server sent nothing for 5 s: given up.\n";
    EXPECT_NE(said.find(data_port), std::string::npos) << said;
    // Searching backwards from the data port line proves that the library did not also print its
    // own line before it, which would report the same failure twice.
    EXPECT_EQ(said.rfind("! Client library", said.find(data_port)), std::string::npos) << said;
    // The command's wait for a prompt: the library's time-out is the one
    // line, and the server is left.
    EXPECT_NE(said.find("! Client library: The server sent nothing for 5 s: given up\n"
                        "# Disconnected from mute.\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Time-out"), std::string::npos) << said;
}

TEST_F(FakeServer, RefusedDisableLeavesThatSystemUnclearedAndStopped) {
    // The source text starts with handle, width, height and number of frames, so this is handle 0
    // with two frames of 4 by 4. Both servers get the same source and differ only in how they
    // answer "disable".
    FakeCommandServer refuses(ko_test::fake_command_server_script(),
                              {"--refuse-disable", "--source", "0:4:4:2:3"});
    FakeCommandServer obeys(ko_test::fake_command_server_script(), {"--source", "0:4:4:2:3"});
    const int a = client_define("refuses", "127.0.0.1", refuses.port());
    const int b = client_define("obeys", "127.0.0.1", obeys.port());
    ASSERT_GE(remote_open_image(a, 0, 2, "r", "r", 0, QzsOff), 0);
    ASSERT_GE(remote_open_image(b, 0, 2, "o", "o", 0, QzsOff), 0);
    for (auto *menu : {remote_stp_clr0_str, remote_stp_clra_str}) {
        // Both entries return 0 although one of the two servers refuses, so the refusal does not
        // keep the other server from being handled.
        EXPECT_EQ(menu(nullptr), 0);
    }
    EXPECT_EQ(refuses.count("disable 0"), 2u);
    EXPECT_EQ(refuses.count("clear"), 0u);
    EXPECT_EQ(refuses.count("enable"), 0u);
    const auto lines = obeys.lines();
    // Opening the images sent commands too, so only the last six lines are compared: three from
    // each menu entry, with "clear 0 0 1" for frame 0 alone and "clear 0" for all frames.
    const std::vector<std::string> tail(lines.end() - 6, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"disable 0", "clear 0 0 1", "enable 0", "disable 0",
                                              "clear 0", "enable 0"}));
    EXPECT_EQ(search_remote_image(0, a, 0)->time_mode, ImgTime_None);
    // Frame 1 is looked at because only the second menu entry clears it; frame 0 would already
    // have this mode after the first.
    EXPECT_EQ(search_remote_image(1, b, 0)->time_mode, ImgTime_SinceClear);
}

TEST_F(FakeServer, ShortTransferIsAFailureAndTheNextReadAsksAgain) {
    FakeCommandServer fake(ko_test::fake_command_server_script(),
                           {"--short-read", "--source", "0:8:8:1:3"});
    const int code = client_define("short", "127.0.0.1", fake.port());
    IMAGE *img = get_image(remote_open_image(code, 0, 2, "s", "s", 0, QzsOff));
    ASSERT_NE(img, nullptr);
    CaptureStdout();
    EXPECT_EQ(img->getintusr(img, 0, 7, 8), nullptr);
    EXPECT_EQ(img->getintusr(img, 0, 7, 8), nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Remote read returned error \n"), std::string::npos) << out;
    // Two failed reads made two requests, so a short transfer is not left in the buffer to be
    // served as data the next time.
    EXPECT_EQ(fake.count("read "), 2u);
}

// A server that connects to the data port and sends nothing: the read
// waits the reply time at most, and a command's interrupts (^C, or its
// client gone, which sends them again and again) end it at once rather
// than beginning the wait again.
TEST_F(FakeServer, ADataConnectionThatSendsNothingIsBoundedAndStopped) {
    FakeCommandServer fake(ko_test::fake_command_server_script(),
                           {"--stall-read", "--source", "0:8:8:1:3"});
    const int code = client_define("stalls", "127.0.0.1", fake.port());
    IMAGE *img = get_image(remote_open_image(code, 0, 2, "s", "s", 0, QzsOff));
    ASSERT_NE(img, nullptr);
    // The empty braces leave the flags at zero, so SA_RESTART is not set and a signal makes a
    // blocking wait return with EINTR instead of being resumed by the system.
    struct sigaction sa {};
    sa.sa_handler = [](int) { sv_quit = sv_quit + 1; };
    ::sigaction(SIGUSR1, &sa, nullptr);
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "bounded");
        std::atomic<bool> done{false};
        // Both identifiers are taken here, on the thread that will read, since inside the lambda
        // they would name the interrupter.
        const pthread_t reader = ::pthread_self();
        const int reader_tid = static_cast<int>(::gettid());
        // The fake server counts over both rounds, so the count before this read is kept and the
        // interrupter waits for it to rise.
        const std::size_t reads = fake.count("read ");
        std::thread interrupter([&] {
            if (!interrupted) return;
            // Once the read has been asked for and the reader waits.
            EXPECT_TRUE(ko_test::eventually([&] { return fake.count("read ") > reads; }));
            EXPECT_TRUE(ko_test::wait_sleeping(reader_tid));
            // Up to 200 signals at 100 ms apart last about 20 s, so a read that began its wait
            // again after each one would run far past the limit checked below.
            for (int k = 0; k < 200 && !done; ++k) {
                ::pthread_kill(reader, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(img->getintusr(img, 0, 7, 8), nullptr);
        const auto took = std::chrono::steady_clock::now() - t0;
        // This must be set before the join, or the interrupter would go on through its remaining
        // signals while this thread waits for it.
        done = true;
        interrupter.join();
        // The handler's count is cleared so that later reads do not start out as already
        // interrupted.
        sv_quit = 0;
        GetCapturedStdout();
        // Interrupted: at once, before the reply time has passed (nor
        // until the interrupts end, had each begun the wait again).
        static_assert(CLN_REPLY_TIMEOUT_MS >= ko_test::kLate.count());
        EXPECT_LT(took, interrupted
                            ? ko_test::late(std::chrono::milliseconds(0))
                            : ko_test::late(std::chrono::milliseconds(CLN_REPLY_TIMEOUT_MS)));
    }
}

TEST_F(FakeServer, ReopeningAShrunkSourceKeepsItsFirstFramesOnly) {
    FakeCommandServer fake(ko_test::fake_command_server_script(), {"--source", "0:8:8:10:3"});
    const int code = client_define("shrinks", "127.0.0.1", fake.port());
    const int first = remote_open_image(code, 0, 2, "s", "s", 0, QzsOff);
    ASSERT_GE(first, 0);
    int inum[10];
    for (int t = 0; t < 10; ++t) {
        ASSERT_NE(search_remote_image(t, code, 0), nullptr) << t;
        // Image numbers are kept rather than pointers, because the images of frames 4 to 9 are
        // gone after the reopening, and get_image can still be asked about a number.
        inum[t] = search_remote_image(t, code, 0)->inum;
    }
    // Reading frame 3 now means that it has already fetched pixels when the source is reopened,
    // which is what the later read of the same image puts to the test.
    ASSERT_TRUE(pattern(get_image(inum[3]), 3));
    ko_test::TcpClient side(fake.port());
    // The server's first output is consumed here, so that the next reply holds only the answer to
    // the command.
    side.read_until();
    EXPECT_EQ(side.command("fake-set-nt 0 4"), "* 0\n");

    EXPECT_EQ(remote_open_image(code, 0, 2, "s", "s", 0, QzsOff), first);
    for (int t = 0; t < 10; ++t) {
        IMAGE *img = search_remote_image(t, code, 0);
        if (t < 4) {
            ASSERT_NE(img, nullptr) << t;
            EXPECT_EQ(img->inum, inum[t]) << t;
        } else {
            EXPECT_EQ(img, nullptr) << t;
            EXPECT_EQ(get_image(inum[t]), nullptr) << t;
        }
    }
    EXPECT_EQ(search_remote_image(3, code, 0)->next_inum, -1);
    // Reused frames read afresh.
    EXPECT_TRUE(pattern(get_image(inum[3]), 3));

    // Only as many frames as asked for.
    const int few = remote_open_image(code, 0, 2, "s", "s", 3, QzsOff);
    EXPECT_EQ(few, first);
    // With a limit of three, frames 0 to 2 remain and frame 3, which the previous opening had
    // kept, is dropped.
    EXPECT_EQ(search_remote_image(3, code, 0), nullptr);
}

TEST_F(FakeServer, ALongImageIsReadOncePerBufferFillNotOncePerRow) {
    FakeCommandServer fake(ko_test::fake_command_server_script(), {"--source", "0:10:500:1:3"});
    const int code = client_define("long", "127.0.0.1", fake.port());
    IMAGE *img = get_image(remote_open_image(code, 0, 2, "l", "l", 0, QzsOff));
    ASSERT_NE(img, nullptr);
    // The sizes are lowered before the first read. The image has 500 × 10 = 5000 values, which
    // makes five fills of 1000.
    glob_maxbuff = max_img_buffer = 1000;
    EXPECT_TRUE(pattern(img, 0));
    // 100 rows of 10 values fill the buffer of 1000: five reads in all.
    EXPECT_EQ(fake.count("read "), 5u) << fake.output();
    // Read again: still buffered; after an update, read afresh.
    EXPECT_NE(img->getintusr(img, 0, 499, 10), nullptr);
    EXPECT_EQ(fake.count("read "), 5u);
    img->update(img);
    EXPECT_TRUE(pattern(img, 0));
    EXPECT_EQ(fake.count("read "), 10u);

    // A read that runs over the end of a row comes as whole rows.
    DLong *run = img->getintusr(img, 5, 299, 10);
    ASSERT_NE(run, nullptr);
    for (int i = 0; i < 10; ++i) {
        // The run starts at column 5 of row 299 and wraps after five values: i=4 is column 9 of
        // row 299, value 607, and i=5 is column 0 of row 300, value 600. The two rows also lie in
        // different buffer fills, 200 to 299 and 300 to 399.
        const int x = (5 + i) % 10, y = 299 + (5 + i) / 10;
        EXPECT_EQ(run[i], value(x, y, 0)) << i;
    }
}

// ---- The ini file.

struct IniFile : RemoteTest {
    void SetUp() override {} // load_config only
    TempDir dir;
};

TEST_F(IniFile, RowsNamedInTheFileTakeItsHostAndPort) {
    ko_test::write_file(dir / "ko.clients.ini",
                        "# other servers\n\nLUX = otherhost 2000  # comment\npxr = 'a host' 7\n");
    const auto old = std::filesystem::current_path();
    // The ini file is looked for by its bare name, so the test has to enter the folder that holds
    // it. The old folder is restored before any check, as the current folder belongs to the whole
    // process and this one is removed with the fixture.
    std::filesystem::current_path(dir.path());
    CaptureStdout();
    const int r = load_config();
    const std::string out = GetCapturedStdout();
    std::filesystem::current_path(old);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Configuring sub-servers from file ko.clients.ini.\n");
    // The key LUX picks row 0 whatever its case, and the row's display name stays while host and
    // port are replaced. Row 1 is not in the file and keeps its default of localhost and 1974.
    EXPECT_STREQ(clients_get_name(0), "Look-Up Board for X");
    EXPECT_STREQ(clients_get_host(0), "otherhost");
    EXPECT_EQ(clients_get_port(0), 2000);
    EXPECT_STREQ(clients_get_host(5), "a host");
    EXPECT_EQ(clients_get_port(5), 7);
    EXPECT_STREQ(clients_get_host(1), "localhost");
    EXPECT_EQ(clients_get_port(1), 1974);
    EXPECT_EQ(clients_get_name(10), nullptr);
    EXPECT_EQ(clients_get_port(-1), 0);
}

TEST_F(IniFile, NoFileLoadsTheDefaults) {
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    CaptureStdout();
    const int r = load_config();
    const std::string out = GetCapturedStdout();
    std::filesystem::current_path(old);
    // The expected text holds only on a machine without the system-wide file, so this precondition
    // stops the test with a clear cause before the output is compared.
    ASSERT_FALSE(std::filesystem::exists("/etc/ko.clients.ini"));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Sub-server configuration file not in:\n    ko.clients.ini\n"
                   "    /etc/ko.clients.ini\nLoading default configuration instead.\n");
    EXPECT_STREQ(clients_get_name(6), "Zevuzor discriminator0");
    EXPECT_EQ(clients_get_port(6), 1972);
    EXPECT_STREQ(clients_get_name(7), "");
}

} // namespace
