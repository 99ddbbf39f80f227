// A short soak of one ko.server with many misbehaving peers at once:
// clients that flood output and never read, clients that vanish while their
// command sleeps, and modules that another process truncates under the
// server, beside 300 idle sessions.  Well-behaved sessions are answered
// throughout, the server never ends, and it ends cleanly (no leak in a
// sanitizer build) when told to.  KO_SOAK_SECONDS sets the length (15 s by
// default); bench/session/session_soak is the long form, run by hand.

#include "session_e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// A thread body that turns an exception (a session not answered in time)
// into a test failure instead of ending the test program.
template <class F> auto guarded(const char *what, F f) {
    return [what, f]() mutable {
        try {
            f();
        } catch (const std::exception &e) {
            ADD_FAILURE() << what << ": " << e.what();
        }
    };
}

int soak_seconds() {
    const char *s = std::getenv("KO_SOAK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 15;
}

// The server's descriptors, without those kept with the modules it has
// mapped (the modules outlive the sessions that made them).
std::size_t open_descriptors(int pid) {
    std::size_t n = 0;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.starts_with("/dev/shm/")) continue;
        ++n;
    }
    return n;
}

TEST(SessionSoakE2e, ManyMisbehavingPeersWhileOthersAreServed) {
    raise_open_file_limit();
    ServerProcess srv(KO_SERVER_PATH);
    auto watcher = srv.connect();
    const std::size_t fds_before = open_descriptors(srv.process().pid());
    // Idle sessions fill most of the table; each is answered at the end.
    std::vector<ko::unique_fd> idle = connect_all(srv.port(), 300);
    for (auto &fd : idle) ASSERT_TRUE(read_prompt(fd.get(), 20s));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak_seconds());

    std::string flood;
    for (int i = 0; i < 3000; ++i) flood += "status\r\n";

    std::atomic<bool> done{false};
    std::atomic<long> worst{0};
    std::atomic<int> answered{0};
    // Well-behaved sessions: round trips all the time.
    std::vector<std::thread> good;
    for (int k = 0; k < 4; ++k) {
        good.emplace_back(guarded("well-behaved session", [&] {
            std::unique_ptr<TcpClient> c;
            try {
                c = srv.connect();
            } catch (const std::exception &e) {
                ADD_FAILURE() << "a well-behaved session was not served: " << e.what();
                return;
            }
            while (!done) {
                const long ms = round_trip(*c).count();
                long w = worst;
                while (ms > w && !worst.compare_exchange_weak(w, ms)) {
                }
                ++answered;
                std::this_thread::sleep_for(20ms);
            }
        }));
    }
    // Stalled readers, several at once (none of them holds the server).
    std::thread stalled(guarded("flooding sessions", [&] {
        while (!done) {
            std::vector<std::unique_ptr<TcpClient>> cs;
            std::vector<std::unique_ptr<RawSender>> senders;
            for (int i = 0; i < 4; ++i) {
                try {
                    cs.push_back(srv.connect());
                } catch (const std::exception &e) {
                    ADD_FAILURE() << "a flooding session was not served: " << e.what();
                    return;
                }
                senders.push_back(std::make_unique<RawSender>(cs.back()->fd(), flood));
            }
            for (auto &c : cs) c->wait_closed(20s);
        }
    }));
    // Vanishing clients: a command that sleeps (or prints), then the client
    // is gone; they do not wait for their prompt.
    std::thread vanishing(guarded("vanishing clients", [&] {
        while (!done) {
            std::vector<ko::unique_fd> cs = connect_all(srv.port(), 4);
            for (std::size_t i = 0; i < cs.size(); ++i) {
                const std::string line = i % 2 ? "sleep 1e9\r\n" : "status\r\n";
                ::send(cs[i].get(), line.data(), line.size(), MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(100ms);
            cs.clear();
            std::this_thread::sleep_for(300ms);
        }
    }));
    // Shrinking modules: made, opened, truncated, then used.
    std::thread shrinking(guarded("shrinking modules", [&] {
        std::unique_ptr<TcpClient> c;
        try {
            c = srv.connect();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "the module session was not served: " << e.what();
            return;
        }
        while (!done) {
            const ModuleName m;
            c->command("module create " + m.q() + " 512 512 header");
            const std::string h = c->command("module open " + m.q() + " header");
            ChildProcess cut({"/usr/bin/truncate", "-s", "1000", "/dev/shm/" + m.name});
            cut.wait();
            c->command("module clear " + m.q());
            c->command("module set-point " + m.q() + " 500 500 1");
            if (h.starts_with("* ")) {
                const std::string n = h.substr(2, h.size() - 3);
                c->command("read 0 0 0 512 512 1 from " + n);
                c->command("close " + n);
            }
        }
    }));
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(srv.process().running()) << srv.process().output().substr(0, 4000);
    }
    done = true;
    for (auto &t : good) t.join();
    stalled.join();
    vanishing.join();
    shrinking.join();

    EXPECT_GT(answered.load(), 10);
    EXPECT_LE(worst.load(), kServedWithinMillis);
    for (auto &fd : idle) {
        ::send(fd.get(), "5\r\n", 3, MSG_NOSIGNAL);
        EXPECT_TRUE(read_prompt(fd.get(), 10s));
    }
    idle.clear();
    // Every session of the soak has gone: the server holds no more
    // descriptors than before it (give it a pass of its loop to notice).
    const auto settle = std::chrono::steady_clock::now() + 20s;
    while (open_descriptors(srv.process().pid()) > fds_before &&
           std::chrono::steady_clock::now() < settle) {
        EXPECT_EQ(watcher->command("2", 30s), "* 2\n");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(open_descriptors(srv.process().pid()), fds_before);
    // An orderly end: the sanitizer's leak check runs and passes.
    watcher->send_line("shutdown");
    EXPECT_EQ(srv.process().wait(60s), 0) << srv.process().output().substr(0, 4000);
    EXPECT_EQ(srv.process().output().find("LeakSanitizer"), std::string::npos);
    EXPECT_EQ(srv.process().output().find("AddressSanitizer"), std::string::npos);
}

} // namespace
