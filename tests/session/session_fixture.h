#pragma once
// Test fixture of the session library: a session slot whose connection is
// one end of a socket pair, the other end held by the test, and the
// application hooks registered with a stand-in for the interpreter.

#include "lang/session_api.h"
#include "session/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace session_test {
// What the interpreter stand-in does with a line of an include file.
inline std::function<int(int cn, const std::string &line, int *was_value)> on_script_line;

// The hooks the tests register with the session server: the interpreter is
// the stand-in above; the other hooks are left out.
inline sv_application test_application() {
    sv_application app;
    app.user_default_port = 1972;
    app.user_default_startup_file = ".ko.inc";
    app.user_service = [](int cn, char *line, int, FILE *, FILE *) {
        return on_script_line ? on_script_line(cn, line, nullptr) : 0;
    };
    app.user_service_script = [](int cn, char *line, int, FILE *, FILE *, int *was_assignment) {
        if (was_assignment) *was_assignment = 0;
        return on_script_line ? on_script_line(cn, line, was_assignment) : 0;
    };
    return app;
}
} // namespace session_test

namespace session_test {

// Session `kCn` is open on a socket pair; `peer` is the client's end.
class SessionTest : public ::testing::Test {
  protected:
    static constexpr int kCn = 5;

    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        server_fd = sv[0];
        peer = sv[1];
        use_network = 1;
        close_server = 0;
        sv_quit = 0;
        sv_init_session(kCn, server_fd, server_fd, true);
        ++nr_conns;
        on_script_line = nullptr;
        sv_set_application(test_application());
        // The client reads all the time, as a real one does, so that the
        // server's writes never wait for it.
        collector_ = std::thread([this] {
            while (!stop_) {
                pollfd p{peer, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) continue;
                char buf[65536];
                ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    if (n == 0) break;
                    continue;
                }
                std::lock_guard lock(mutex_);
                collected_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }

    void TearDown() override {
        stop_ = true;
        collector_.join();
        if (client[kCn].valid) {
            sv_free_session(kCn);
            --nr_conns;
            ::close(server_fd);
        }
        ::close(peer);
        on_script_line = nullptr;
        sv_set_application(sv_application{});
        use_network = 0;
    }

    client_descriptor &cd() { return client[kCn]; }

    void send_peer(const std::string &s) {
        ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }

    // What has arrived at the peer since the last call, once nothing more
    // has come for `idle`.
    std::string received(std::chrono::milliseconds idle = std::chrono::milliseconds(50)) {
        std::size_t seen = static_cast<std::size_t>(-1);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (collected_.size() == seen) {
                    std::string out;
                    out.swap(collected_);
                    return out;
                }
                seen = collected_.size();
            }
            std::this_thread::sleep_for(idle);
        }
    }

    int server_fd = -1;
    int peer = -1;

  private:
    std::thread collector_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string collected_;
};

} // namespace session_test
