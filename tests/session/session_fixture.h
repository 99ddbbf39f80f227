#pragma once
// Test fixture of the session library: a session slot whose connection is
// one end of a socket pair, the other end held by the test, and the
// application hooks registered with a stand-in for the interpreter.

#include "session/server.h"
#include "session_api/session_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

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
                std::lock_guard lock(mutex_);
                if (!take_available()) break;
                arrived_.notify_all();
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

    // What has arrived at the peer since the last call.  The session API
    // writes before it returns, so everything a call sent is there.
    std::string received() {
        std::lock_guard lock(mutex_);
        take_available();
        return std::exchange(collected_, std::string());
    }

    // Waits until `marker` has arrived (another thread sends it) and returns
    // what arrived up to its end; the rest stays for the next call.  Empty
    // after `timeout`.
    std::string received_through(const std::string &marker,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        std::size_t at = std::string::npos;
        arrived_.wait_for(lock, timeout, [&] {
            take_available();
            at = collected_.find(marker);
            return at != std::string::npos;
        });
        if (at == std::string::npos) return {};
        std::string head = collected_.substr(0, at + marker.size());
        collected_.erase(0, at + marker.size());
        return head;
    }

    int server_fd = -1;
    int peer = -1;

  private:
    // Takes what the peer's end holds now into `collected_` (under mutex_).
    // False at the end of the stream.
    bool take_available() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return true;
            collected_.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::thread collector_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string collected_;
};

} // namespace session_test
