// A large `system` reply to a client that reads nothing, in ko.server and in
// vyld, beside a plain copy of the same program's output from a pipe into
// memory, in one run.  Each program runs the command for a session whose
// client reads nothing (a small receive buffer, so that almost all of the
// reply is queued in the program), and another session's command, sent
// right after it, is answered once it has ended: the time from the line to
// that answer is what the relay of the whole reply into the session's queue
// costs everyone else (commands run one at a time); the program's own CPU
// time meanwhile is the relay's cost without the program that prints (on
// a loaded machine the plain copy of `yes | head` alone may take 0.3 s).
// Each case runs a few times and the fastest run is reported.  Goal: 30 MB
// relayed and queued with well under 0.3 s of the program's time; the
// exit status is 0 when each program stays under 0.3 s of CPU time and
// within 0.3 s of the plain copy.
//
//   session_large_reply_bench [path/to/ko.server] [path/to/vyld] [runs (default 3)]

#include "common/unique_fd.h"
#include "served_program.h"
#include "xkit/xkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Case {
    const char *name;
    const char *command; // a shell command line
};
constexpr Case kCases[] = {
    {"yes | head -c 30000000 (30 MB, 15 M lines)", "yes | head -c 30000000"},
    {"seq 1 1000000 (6.9 MB, 1 M lines)", "seq 1 1000000"},
};

// The plain baseline: the shell command's output read from a pipe (as
// large as the relay's) into memory, in large reads.
double plain_copy_ms(const char *command, std::size_t &bytes) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    const char *argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc =
        ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char **>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    if (rc != 0) throw std::runtime_error("cannot run sh");
    std::string text;
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(p[0], buf.data(), buf.size());
        if (n <= 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::waitpid(pid, nullptr, 0);
    const double t = ms(Clock::now() - t0);
    ::close(p[0]);
    bytes = text.size();
    return t;
}

// A session of the program whose client reads nothing once it has its
// prompt.
ko::unique_fd quiet_session(int port) {
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int rcvbuf = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect");
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!got.ends_with("> ")) {
        if (Clock::now() > until) throw std::runtime_error("no prompt");
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("the program closed the session");
        got.append(buf, static_cast<std::size_t>(n));
    }
    return fd;
}

struct Relayed {
    double ms = 1e30;     // from the quiet session's line to the other's answer
    double cpu_ms = 1e30; // the program's own CPU time meanwhile
};

// One run of the command for a quiet session of `program`.
Relayed relayed(bench::ServedProgram &program, const char *command) {
    ko::unique_fd quiet = quiet_session(program.port());
    const std::string line = std::string("system '") + command + "'\r\n";
    const double cpu0 = bench::cpu_seconds(program.pid());
    const auto t0 = Clock::now();
    if (::send(quiet.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot send the line");
    // The command runs once its reply has begun; the other line is run
    // after it.
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (int held = 0; ::ioctl(quiet.get(), FIONREAD, &held) != 0 || held == 0;) {
        if (Clock::now() > until) throw std::runtime_error("no reply to the quiet session");
        pollfd p{quiet.get(), POLLIN, 0};
        ::poll(&p, 1, 1);
    }
    const std::string reply = program.command("1");
    const double t = ms(Clock::now() - t0);
    const double cpu = (bench::cpu_seconds(program.pid()) - cpu0) * 1000;
    if (reply.find("* 1") == std::string::npos)
        throw std::runtime_error("unexpected reply: " + reply);
    return {t, cpu};
}

} // namespace

int main(int argc, char **argv) {
#if defined(KO_SERVER_PATH) && defined(VYLD_PATH)
    std::string ko_path = KO_SERVER_PATH, vyld_path = VYLD_PATH;
#else
    std::string ko_path = "ko.server", vyld_path = "vyld";
#endif
    if (argc > 1) ko_path = argv[1];
    if (argc > 2) vyld_path = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    constexpr double kGoalMs = 300;
    bool met = true;
    try {
        xkit::Xvfb x;
        bench::ServedProgram ko(ko_path);
        bench::ServedProgram vyld(vyld_path, x.program_env());
        std::printf("%-44s %9s %19s %19s\n", "reply to a client that reads nothing", "plain",
                    "ko.server (cpu)", "vyld (cpu)");
        for (const Case &c : kCases) {
            double plain = 1e30;
            Relayed in_ko, in_vyld;
            std::size_t bytes = 0;
            for (int r = 0; r < runs; ++r) {
                plain = std::min(plain, plain_copy_ms(c.command, bytes));
                const Relayed k = relayed(ko, c.command), v = relayed(vyld, c.command);
                in_ko = {std::min(in_ko.ms, k.ms), std::min(in_ko.cpu_ms, k.cpu_ms)};
                in_vyld = {std::min(in_vyld.ms, v.ms), std::min(in_vyld.cpu_ms, v.cpu_ms)};
            }
            std::printf("%-44s %9.1f %9.1f (%7.1f) %9.1f (%7.1f)\n", c.name, plain, in_ko.ms,
                        in_ko.cpu_ms, in_vyld.ms, in_vyld.cpu_ms);
            met = met && in_ko.cpu_ms < kGoalMs && in_vyld.cpu_ms < kGoalMs &&
                  in_ko.ms < plain + kGoalMs && in_vyld.ms < plain + kGoalMs;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "session_large_reply_bench: %s\n", e.what());
        return 2;
    }
    std::printf("goal: each program relays and queues every reply with less than %.0f ms of its "
                "own CPU time, and within %.0f ms of the plain copy: %s\n",
                kGoalMs, kGoalMs, met ? "met" : "NOT met");
    return met ? 0 : 1;
}
