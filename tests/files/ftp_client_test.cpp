// The FTP client against a real FTP server on 127.0.0.1:21.

#include "common/unique_fd.h"
#include "files/ftp.h"
#include "session_api/session_api.h"

#include "ko_test/ftp_server.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ko_test::FtpServer;
using ko_test::read_file;
using ko_test::write_file;

namespace {

struct FtpCloser {
    void operator()(FTP *c) const { ftpClose(c); }
};
using FtpPtr = std::unique_ptr<FTP, FtpCloser>;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(1234);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::size_t count(const std::string &hay, const std::string &needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

class FtpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        ftpClrError();
        ftpSetDebugLevel(0);
        ftpSetLogFile(nullptr);
    }
    void TearDown() override {
        ftpSetLogFile(nullptr);
        ftpSetReplyTimeout(30);
    }

    FtpPtr login(bool binary = true) {
        FtpPtr c(ftpOpen("127.0.0.1"));
        EXPECT_TRUE(c) << ftpErrorMessage(ftpGetError());
        if (!c) return c;
        EXPECT_EQ(ftpAuth(c.get(), FtpServer::user, FtpServer::password), 0);
        EXPECT_EQ(binary ? ftpSetBinary(c.get()) : ftpSetAscii(c.get()), 0);
        return c;
    }

    // Retrieves `remote` over an open connection with one of the readers.
    std::string fetch_with(FTP *c, const char *remote, long (*reader)(FTP *, FILE *), long *moved) {
        fs::path out = local / ko_test::unique_name("fetch");
        EXPECT_EQ(ftpOpenData(c, remote, "r"), 0);
        {
            FilePtr f(std::fopen(out.c_str(), "w"));
            *moved = reader(c, f.get());
        }
        EXPECT_EQ(ftpCloseData(c), 0);
        return read_file(out);
    }

    FtpServer server{ko_test::ftp_server_script()};
    ko_test::TempDir local;
    const char *user = FtpServer::user;
    const char *pass = FtpServer::password;
};

TEST_F(FtpClient, BinaryFilesGoAndComeBackByteForByte) {
    const std::string data = random_bytes(20000); // holds CR, LF and NUL bytes
    write_file(local / "out.bin", data);

    ASSERT_EQ(ftpPutBinaryFile("127.0.0.1", user, pass, (local / "out.bin").c_str(), "up.bin"), 0);
    EXPECT_EQ(read_file(server.root() / "up.bin"), data);

    ASSERT_EQ(ftpGetBinaryFile("127.0.0.1", user, pass, (local / "back.bin").c_str(), "up.bin"), 0);
    EXPECT_EQ(read_file(local / "back.bin"), data);

    // The movers report the bytes that crossed the network.
    FtpPtr c = login();
    ASSERT_EQ(ftpOpenData(c.get(), "again.bin", "w"), 0);
    EXPECT_GE(c->dsock, 0);
    {
        FilePtr f(std::fopen((local / "out.bin").c_str(), "r"));
        EXPECT_EQ(ftpWriteBinary(c.get(), f.get()), 20000);
    }
    EXPECT_EQ(ftpCloseData(c.get()), 0);
    EXPECT_EQ(c->dsock, -1);
    EXPECT_EQ(read_file(server.root() / "again.bin"), data);

    long moved = 0;
    EXPECT_EQ(fetch_with(c.get(), "again.bin", ftpReadBinary, &moved), data);
    EXPECT_EQ(moved, 20000);
}

TEST_F(FtpClient, AsciiPutSendsCrLfAndAppendAddsToTheFile) {
    write_file(local / "a.txt", "first\nsecond\n");
    write_file(local / "b.txt", "third\nno newline at end");

    // On the wire every newline is CR LF (seen raw through a binary-mode store).
    FtpPtr c = login(true);
    ASSERT_EQ(ftpOpenData(c.get(), "wire.txt", "w"), 0);
    {
        FilePtr f(std::fopen((local / "a.txt").c_str(), "r"));
        EXPECT_EQ(ftpWriteAscii(c.get(), f.get()), 15); // 13 bytes + 2 CRs
    }
    ASSERT_EQ(ftpCloseData(c.get()), 0);
    EXPECT_EQ(read_file(server.root() / "wire.txt"), "first\r\nsecond\r\n");
    c.reset();

    // Whole-file ASCII put, append and get: the text comes back as it went.
    ASSERT_EQ(ftpPutAsciiFile("127.0.0.1", user, pass, (local / "a.txt").c_str(), "t.txt"), 0);
    ASSERT_EQ(ftpPutAsciiApndFile("127.0.0.1", user, pass, (local / "b.txt").c_str(), "t.txt"), 0);
    ASSERT_EQ(ftpGetAsciiFile("127.0.0.1", user, pass, (local / "t.txt").c_str(), "t.txt"), 0);
    EXPECT_EQ(read_file(local / "t.txt"), "first\nsecond\nthird\nno newline at end");
}

TEST_F(FtpClient, AsciiReaderTurnsCrLfIntoLfOnly) {
    struct Case {
        std::string wire, local;
    };
    std::string many_wire, many_local;
    for (int i = 0; i < 30000; ++i) many_wire += "ab\r\n", many_local += "ab\n";
    const Case cases[] = {
        {"x\r\ny\rz", "x\ny\rz"},
        {"ends in CR\r", "ends in CR\r"},
        {"\r\r\n\n", "\r\n\n"},
        {many_wire, many_local}, // CR LF pairs split across receive blocks
    };
    FtpPtr c = login(true);
    for (const auto &tc : cases) {
        write_file(server.root() / "raw.txt", tc.wire);
        long moved = 0;
        EXPECT_EQ(fetch_with(c.get(), "raw.txt", ftpReadAscii, &moved), tc.local);
        EXPECT_EQ(moved, static_cast<long>(tc.wire.size()));
    }
}

TEST_F(FtpClient, DeleteRemovesTheFileAndAMissingFileIsAnError) {
    write_file(server.root() / "gone.dat", "x");
    FtpPtr c = login();
    EXPECT_EQ(ftpDelete(c.get(), "gone.dat"), 0);
    EXPECT_FALSE(fs::exists(server.root() / "gone.dat"));

    EXPECT_EQ(ftpDelete(c.get(), "gone.dat"), -27);
    EXPECT_EQ(ftpGetError(), -27);
    EXPECT_STREQ(ftpErrorMessage(ftpGetError()),
                 "File unavailable (e.g., file not found, no access).");
    EXPECT_EQ(ftpReplyCodeMajor(c.get()), 5);
    EXPECT_EQ(ftpReplyCodeClass(c.get()), 5);
    EXPECT_EQ(ftpReplyCodeMinor(c.get()), 0);
}

TEST_F(FtpClient, LoginRepliesDecideWhetherThePasswordIsSent) {
    struct Case {
        const char *user, *password;
        int result;
        bool pass_sent;
    };
    const Case cases[] = {
        {FtpServer::user, FtpServer::password, 0, true}, // 331 then PASS
        {FtpServer::user, "wrong", -29, true},           // 331, PASS refused with 530
        {"banned", "any", -29, false},                   // USER refused with 530
        {"direct", "any", 0, false},                     // USER answered 230
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.user);
        FtpPtr c(ftpOpen("127.0.0.1"));
        ASSERT_TRUE(c);
        std::string before = server.log();
        EXPECT_EQ(ftpAuth(c.get(), tc.user, tc.password), tc.result);
        EXPECT_EQ(ftpGetError(), tc.result);
        c.reset(); // QUIT: the server has logged everything this session sent
        std::string sent = server.log().substr(before.size());
        EXPECT_EQ(count(sent, "CMD PASS"), tc.pass_sent ? 1u : 0u) << sent;
    }
    EXPECT_STREQ(ftpErrorMessage(-29), "Not logged in.");

    // A refused whole-file put stores nothing.
    write_file(local / "f", "data");
    EXPECT_EQ(ftpPutBinaryFile("127.0.0.1", user, "wrong", (local / "f").c_str(), "f"), -29);
    EXPECT_FALSE(fs::exists(server.root() / "f"));
}

TEST_F(FtpClient, MissingRemoteFileOnGetLeavesTheLocalFileAlone) {
    write_file(local / "keep.txt", "precious");
    EXPECT_EQ(ftpGetBinaryFile("127.0.0.1", user, pass, (local / "keep.txt").c_str(), "nope"), -27);
    EXPECT_EQ(read_file(local / "keep.txt"), "precious");
    EXPECT_EQ(ftpGetAsciiFile("127.0.0.1", user, pass, (local / "new.txt").c_str(), "nope"), -27);
    EXPECT_FALSE(fs::exists(local / "new.txt"));
}

TEST_F(FtpClient, LocalFileThatCannotBeOpenedIsAnError) {
    // A put of a missing local file fails before the server is asked to
    // store anything, so the remote file keeps its contents.
    write_file(server.root() / "remote.txt", "remote contents");
    std::string before = server.log();
    EXPECT_EQ(ftpPutBinaryFile("127.0.0.1", user, pass, (local / "missing").c_str(), "remote.txt"),
              -99);
    EXPECT_EQ(
        ftpPutAsciiApndFile("127.0.0.1", user, pass, (local / "missing").c_str(), "remote.txt"),
        -99);
    EXPECT_STREQ(ftpErrorMessage(-99), "error reading from local file");
    EXPECT_EQ(read_file(server.root() / "remote.txt"), "remote contents");
    EXPECT_EQ(count(server.log().substr(before.size()), "CMD STOR"), 0u);

    // A get into a local file that cannot be created fails, closing the data
    // connection cleanly: the server stays usable.
    write_file(server.root() / "big.bin", random_bytes(1 << 20));
    EXPECT_EQ(
        ftpGetBinaryFile("127.0.0.1", user, pass, (local / "no-dir" / "x").c_str(), "big.bin"),
        -20);
    EXPECT_EQ(ftpGetError(), -20);
    EXPECT_TRUE(fs::exists(server.root() / "big.bin"));
    EXPECT_EQ(ftpGetBinaryFile("127.0.0.1", user, pass, (local / "x").c_str(), "big.bin"), 0);
    EXPECT_EQ(fs::file_size(local / "x"), 1u << 20);
}

// A get that the server ends with 451 after part of the data, or that
// cannot complete its local file, keeps the old local file whole and
// leaves nothing beside it; a get that completes replaces it, keeping its
// mode bits.
TEST_F(FtpClient, AGetThatFailsPartWayKeepsTheOldLocalFile) {
    const std::string data = random_bytes(200000);
    write_file(server.root() / "fail451.bin", data);
    write_file(server.root() / "whole.bin", data);
    const fs::path keep = local / "keep.bin";
    write_file(keep, "old local bytes");
    fs::permissions(keep, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto names = [&] {
        std::vector<std::string> v;
        for (const auto &e : fs::directory_iterator(local.path()))
            v.push_back(e.path().filename().string());
        return v;
    };
    for (auto get : {&ftpGetBinaryFile, &ftpGetAsciiFile}) {
        EXPECT_NE(get("127.0.0.1", user, pass, keep.c_str(), "fail451.bin"), 0);
        EXPECT_EQ(read_file(keep), "old local bytes");
        EXPECT_EQ(names(), std::vector<std::string>{"keep.bin"});
    }
    EXPECT_STREQ(ftpLocalFileError(), ""); // the failure was the server's

    // A local file that cannot be made is named with the system's reason.
    EXPECT_EQ(
        ftpGetBinaryFile("127.0.0.1", user, pass, (local / "no-dir" / "x").c_str(), "whole.bin"),
        -20);
    EXPECT_EQ(std::string(ftpLocalFileError()),
              "'" + (local / "no-dir" / "x").string() + "': No such file or directory");

    ASSERT_EQ(ftpGetBinaryFile("127.0.0.1", user, pass, keep.c_str(), "whole.bin"), 0);
    EXPECT_EQ(read_file(keep), data);
    EXPECT_EQ(fs::status(keep).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names(), std::vector<std::string>{"keep.bin"});
}

TEST_F(FtpClient, RepliesOutsideTheTableAndOverlongLines) {
    fs::path log_path = local / "ftp.log";
    FilePtr log(std::fopen(log_path.c_str(), "w"));
    ftpSetLogFile(log.get());
    ftpSetDebugLevel(2);

    // The greeting is a multi-line reply ("220-" ... "220 "), read as one.
    FtpPtr c(ftpOpen("127.0.0.1"));
    ASSERT_TRUE(c);
    EXPECT_EQ(ftpGetError(), 0);
    EXPECT_EQ(count(read_file(log_path), "ftpreply: 220"), 2u);

    ASSERT_EQ(ftpWriteCmd(c.get(), "XODD", nullptr), 0);
    EXPECT_EQ(ftpReadReply(c.get()), -97);
    EXPECT_EQ(ftpReplyCodeNumber(c.get()), -97);
    EXPECT_STREQ(ftpReplyCodeMessage(c.get()), "UNKNOWN FTP REPLY CODE - 299");
    EXPECT_STREQ(ftpErrorMessage(-97), "unknown error");

    // An overlong reply keeps 119 characters; the rest of that line is not
    // taken for the next reply.
    ASSERT_EQ(ftpWriteCmd(c.get(), "XLONG", nullptr), 0);
    EXPECT_EQ(ftpReadReply(c.get()), -27);
    EXPECT_EQ(std::string(c->reply).size(), 119u);
    EXPECT_EQ(std::string(c->reply).substr(0, 14), "550 long text ");
    ASSERT_EQ(ftpWriteCmd(c.get(), "XODD", nullptr), 0);
    EXPECT_EQ(ftpReadReply(c.get()), -97);
    EXPECT_EQ(std::string(c->reply), "299 An odd reply.");
}

TEST_F(FtpClient, LostConnectionAndRefusedArguments) {
    FtpPtr c = login();
    // A mode letter outside r, w, a is refused before the server is asked.
    std::string before = server.log();
    EXPECT_EQ(ftpOpenData(c.get(), "f", "x"), -22);
    EXPECT_STREQ(ftpErrorMessage(-22), "mode must be \"r\", \"w\" or \"a\"");

    // A line break inside an argument would smuggle in a second command.
    write_file(server.root() / "victim", "v");
    EXPECT_NE(ftpDelete(c.get(), "nothing\r\nDELE victim"), 0);
    EXPECT_TRUE(fs::exists(server.root() / "victim"));
    EXPECT_EQ(server.log().substr(before.size()).find("CMD"), std::string::npos);
    EXPECT_EQ(ftpSetBinary(c.get()), 0); // the connection is still in step

    // The server drops the control connection.
    ASSERT_EQ(ftpWriteCmd(c.get(), "XDROP", nullptr), 0);
    EXPECT_EQ(ftpReadReply(c.get()), -2);
    EXPECT_STREQ(ftpErrorMessage(ftpGetError()), "network read error");

    // An unknown host.
    EXPECT_EQ(ftpOpen("no-such-host.invalid"), nullptr);
    EXPECT_EQ(ftpGetError(), -10);
    EXPECT_STREQ(ftpErrorMessage(-10), "hostname");
}

// A server that never answers, or keeps adding lines to a reply it never
// ends: the reply has one bound for all its lines, and the read fails
// within it.
TEST_F(FtpClient, ASilentOrChatteringServerIsBoundedPerReply) {
    ftpSetReplyTimeout(1);
    for (const char *verb : {"XMUTE", "XCHAT"}) {
        SCOPED_TRACE(verb);
        FtpPtr c = login();
        ASSERT_TRUE(c);
        ASSERT_EQ(ftpWriteCmd(c.get(), verb, nullptr), 0);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ftpReadReply(c.get()), -2);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, ko_test::late(std::chrono::seconds(1)));
    }
    ftpSetReplyTimeout(30);
    // A reply that comes is read as ever.
    FtpPtr c = login();
    ASSERT_EQ(ftpWriteCmd(c.get(), "XODD", nullptr), 0);
    EXPECT_EQ(ftpReadReply(c.get()), -97);
}

// Each way a server can fail an exchange ends it once, within one bound
// or at the line limit, and the failure's text says which and whose it
// was: a stalled data connection is not waited for again at the final
// reply, a chattering reply or a line that never ends is not read on.
TEST_F(FtpClient, EveryFailureOfTheServerEndsTheExchangeOnceAndSaysWhy) {
    // The cases a bound ends have one long enough that two of them outlast
    // what a loaded machine adds to one; those that end otherwise (at the
    // line limit, at a refusal) have a long one, so that a loaded machine
    // does not end them first.
    constexpr int kOne = static_cast<int>(ko_test::kTellTwo.count());
    const std::string within = " within " + std::to_string(kOne) + " s";
    struct Case {
        const char *name;
        std::function<int(FTP *)> run;
        std::string text;
        int bound = kOne;
    };
    const std::vector<Case> cases = {
        {"data stalls",
         [](FTP *c) {
             if (ftpOpenData(c, "never-sent", "r") != 0) return 1;
             const FilePtr out(std::tmpfile());
             const long moved = ftpReadBinary(c, out.get());
             return moved < 0 && ftpCloseData(c) != 0 ? 0 : 2;
         },
         "the FTP server sent no data" + within},
        {"chatter",
         [](FTP *c) {
             return ftpWriteCmd(c, "XCHAT", nullptr) == 0 && ftpReadReply(c) == -2 ? 0 : 1;
         },
         "no reply" + within + " from the FTP server"},
        {"huge line",
         [](FTP *c) {
             return ftpWriteCmd(c, "XHUGE", nullptr) == 0 && ftpReadReply(c) == -2 ? 0 : 1;
         },
         "the FTP server sent a reply line longer than 65536 bytes", 20},
        {"refusal", [](FTP *c) { return ftpOpenData(c, "missing-file", "r") != 0 ? 0 : 1; },
         "the FTP server replied 550: ", 20},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ftpSetReplyTimeout(k.bound);
        FtpPtr c = login();
        ASSERT_TRUE(c);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(k.run(c.get()), 0);
        ftpClose(c.release()); // its QUIT is not waited for after a failure of the server
        const auto took = std::chrono::steady_clock::now() - t0;
        if (k.bound == kOne) {
            EXPECT_LT(took, ko_test::late(std::chrono::seconds(kOne))); // one bound, not two
        }
        EXPECT_TRUE(std::string(ftpFailureText()).starts_with(k.text)) << ftpFailureText();
    }
    ftpSetReplyTimeout(30);
}

// A server that sends the data and closes the data connection but never
// gives the final reply (nor any later one): the transfer fails within one
// reply bound, the QUIT after it not waited for again (a bound long enough
// that two of them outlast what a loaded machine adds to one).
TEST_F(FtpClient, AMissingFinalReplyEndsTheTransferWithinOneBound) {
    write_file(server.root() / "no-final-reply", "some data\n");
    ftpSetReplyTimeout(static_cast<int>(ko_test::kTellTwo.count()));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ftpGetBinaryFile("127.0.0.1", user, pass, (local / "got").c_str(), "no-final-reply"),
              -2);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, ko_test::kTellTwo - std::chrono::milliseconds(100));
    EXPECT_LT(took, ko_test::late(ko_test::kTellTwo));
    // Unconfirmed, the transfer failed: no local file takes the name.
    EXPECT_FALSE(fs::exists(local / "got"));
    ftpSetReplyTimeout(30);
}

// A server that announces a transfer but never makes its data connection:
// the wait for it has the reply bound, and a stop (^C, the client gone)
// ends it at once.
TEST_F(FtpClient, ADataConnectionNeverMadeIsBoundedAndStopped) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "bounded");
        ftpSetReplyTimeout(stop ? 30 : 1);
        FtpPtr c = login();
        ASSERT_TRUE(c);
        ASSERT_EQ(ftpWriteCmd(c.get(), "XNOPORT", nullptr), 0);
        ASSERT_EQ(ftpReadReply(c.get()), 0);
        // The stop comes while the command waits, as a ^C does: a signal
        // to the thread that runs it, whose handler counts it.
        struct sigaction sa {};
        sa.sa_handler = [](int) { sv_quit = 1; };
        ::sigaction(SIGUSR1, &sa, nullptr);
        const pthread_t waiter = ::pthread_self();
        std::thread stopper([stop, waiter] {
            if (!stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::pthread_kill(waiter, SIGUSR1);
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ftpOpenData(c.get(), "anything", "r"), FTP_E_ACCEPT);
        const auto took = std::chrono::steady_clock::now() - t0;
        stopper.join();
        sv_quit = 0;
        // Stopped: at once, not after the bound of 30 s.
        EXPECT_LT(took, ko_test::late(std::chrono::milliseconds(stop ? 300 : 1000)));
    }
    ftpSetReplyTimeout(30);
}

// A server whose data connection takes nothing: the send fails once it has
// waited the reply bound for room, and a stop ends it at once.
TEST_F(FtpClient, ADataConnectionThatTakesNothingIsBoundedAndStopped) {
    // More than the connection's buffers on both ends hold.
    const fs::path big = local / "big";
    write_file(big, std::string(std::size_t{64} << 20, 'x'));
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "bounded");
        ftpSetReplyTimeout(stop ? 30 : 1);
        FtpPtr c = login();
        ASSERT_TRUE(c);
        ASSERT_EQ(ftpWriteCmd(c.get(), "XNOREAD", nullptr), 0);
        ASSERT_EQ(ftpReadReply(c.get()), 0);
        ASSERT_EQ(ftpOpenData(c.get(), "never-read", "w"), 0);
        FilePtr f(std::fopen(big.c_str(), "rb"));
        struct sigaction sa {};
        sa.sa_handler = [](int) { sv_quit = 1; };
        ::sigaction(SIGUSR1, &sa, nullptr);
        const pthread_t sender = ::pthread_self();
        std::thread stopper([stop, sender] {
            if (!stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::pthread_kill(sender, SIGUSR1);
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ftpWriteBinary(c.get(), f.get()), FTP_E_NETWRITE);
        const auto took = std::chrono::steady_clock::now() - t0;
        stopper.join();
        sv_quit = 0;
        EXPECT_LT(took, ko_test::late(std::chrono::milliseconds(stop ? 500 : 1000)));
    }
    ftpSetReplyTimeout(30);
}

// A listener of our own on the FTP port of 127.0.0.1 (its address in
// `a`) with the given backlog; empty when it cannot be had.
ko::unique_fd listen_on_the_ftp_port(int backlog, sockaddr_in &a) {
    ko_test::own_ftp_port(); // else the lock of the ftp tests keeps the port
    ko::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(21);
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener.get(), backlog) != 0) {
        ADD_FAILURE() << "listen on port 21: " << std::strerror(errno);
        return {};
    }
    return listener;
}

// A server that neither takes nor refuses the control connection (its
// queue is full) is given the reply bound, not the system's minutes.
TEST(FtpConnect, AServerThatNeverTakesTheConnectionIsBounded) {
    sockaddr_in a{};
    const ko::unique_fd listener = listen_on_the_ftp_port(0, a);
    ASSERT_TRUE(listener);
    ko::unique_fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ftpSetReplyTimeout(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ftpOpen("127.0.0.1"), nullptr);
    EXPECT_EQ(ftpGetError(), FTP_E_CONNECT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(std::chrono::seconds(1)));
    ftpSetReplyTimeout(30);
}

// A server that greets and then reads nothing of a command longer than the
// connection's buffers hold: the command fails within the reply bound.
TEST(FtpConnect, ACommandTheServerNeverReadsIsBounded) {
    sockaddr_in a{};
    const ko::unique_fd listener = listen_on_the_ftp_port(1, a);
    ASSERT_TRUE(listener);
    // The server's receive buffer small and fixed (the connection taken
    // inherits it): what the kernel takes of the command is at most the
    // client's send buffer (4 MiB at most).
    const int small = 4096;
    ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ko::unique_fd served;
    std::thread greeter([&] {
        served.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        static constexpr char hello[] = "220 ready\r\n";
        if (served) (void)::send(served.get(), hello, sizeof hello - 1, MSG_NOSIGNAL);
    });
    ftpSetReplyTimeout(1);
    FtpPtr c(ftpOpen("127.0.0.1"));
    greeter.join();
    ASSERT_TRUE(c) << ftpErrorMessage(ftpGetError());
    // Four times that.
    const std::string argument(std::size_t{16} << 20, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ftpWriteCmd(c.get(), "NOOP", argument.c_str()), FTP_E_NETWRITE);
    // The bound is on time without progress, and a loaded machine's kernel
    // takes the first megabytes into its buffers slowly: the fault (a send
    // that waits for ever) is told by any bound far below ctest's.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // Closed (its QUIT unanswered) within the short bound too.
    c.reset();
    ftpSetReplyTimeout(30);
}

TEST_F(FtpClient, PasswordNeverReachesTheLog) {
    fs::path log_path = local / "ftp.log";
    FilePtr log(std::fopen(log_path.c_str(), "w"));
    ftpSetLogFile(log.get());
    ftpSetDebugLevel(99);
    write_file(local / "f", "data\n");
    ASSERT_EQ(ftpPutAsciiFile("127.0.0.1", user, pass, (local / "f").c_str(), "f"), 0);
    ASSERT_EQ(ftpPutAsciiFile("127.0.0.1", user, "Wrong-Pw-1", (local / "f").c_str(), "f"), -29);
    std::string text = read_file(log_path);
    EXPECT_NE(text.find("ftpPass: User successfully logged in"), std::string::npos) << text;
    EXPECT_EQ(text.find(pass), std::string::npos) << text;
    EXPECT_EQ(text.find("Wrong-Pw-1"), std::string::npos) << text;
}

TEST(FtpErrors, TextsOfLocalAndReplyNumbers) {
    struct Case {
        int number;
        const char *text;
    };
    const Case cases[] = {
        {0, "successful function"},
        {-1, "network write error"},
        {-23, "cannot allocate memory"},
        {-43, "User name okay, need password."},
        {-24, "Requested action not taken.\nFile name not allowed."},
        {-98, "*=*=* unknown error number *=*=*"},
        {5, "*=*=* unknown error number *=*=*"},
    };
    for (const auto &tc : cases) EXPECT_STREQ(ftpErrorMessage(tc.number), tc.text);
    ftpSetError(-5);
    EXPECT_EQ(ftpGetError(), -5);
    ftpClrError();
    EXPECT_EQ(ftpGetError(), 0);
}

} // namespace
