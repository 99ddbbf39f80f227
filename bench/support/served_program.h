/*
 * Runs a server program as a child process and talks to it over one loopback TCP session. The
 * constructor picks a port, spawns the program, connects and reads up to the first prompt, so a
 * finished object is ready for commands. After that, each command sends one line and collects
 * bytes until the next prompt, one exchange at a time. Whichever method reaps the child resets the
 * process id to -1, which stops later code from signalling a reused id. CPU time is read
 * separately, from /proc.
 */
#pragma once
// What the benchmarks that drive a real command server share.

#include "common/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench {

// A command server (vyld or ko.server) started with -port=<a free port>,
// its output in a file, and one session of it; killed when it goes.
class ServedProgram {
    using Clock = std::chrono::steady_clock;

  public:
    ServedProgram(const std::string &path, const std::vector<std::string> &env = {}) {
        char out[] = "/tmp/served_bench_XXXXXX";
        const int fd = ::mkstemp(out);
        if (fd < 0) throw std::runtime_error("cannot make the output file");
        ::close(fd);
        out_ = out;
        // A program that exits before it accepts a connection gets another attempt on a new port.
        // One still running after 30 seconds without listening ends the attempts with an
        // exception.
        for (int attempt = 0; attempt < 20 && !sock_; ++attempt) {
            port_ = free_port();
            start(path, env);
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (!sock_ && Clock::now() < deadline && running()) {
                try_connect();
                if (!sock_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!sock_ && running())
                throw std::runtime_error(path + " does not listen: " + output());
        }
        if (!sock_) throw std::runtime_error(path + " found no free port: " + output());
        // Takes the greeting and first prompt, which would otherwise be returned as the reply to
        // the first command.
        read_prompt();
    }
    ~ServedProgram() {
        // The call to running() also reaps a child that has already ended, so the kill reaches
        // only a process whose id is still ours.
        if (pid_ > 0 && running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unlink(out_.c_str());
    }
    ServedProgram(const ServedProgram &) = delete;
    ServedProgram &operator=(const ServedProgram &) = delete;

    // Sends a line and returns the reply up to the prompt.
    std::string command(const std::string &line) {
        const std::string l = line + "\r\n";
        // With MSG_NOSIGNAL a closed session gives an error here instead of a SIGPIPE that would
        // end the benchmark. A partial send counts as failure too.
        if (::send(sock_.get(), l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("the program went away");
        return read_prompt();
    }
    // Rereads the whole file at each call; a caller wanting only new text must remember the
    // earlier length.
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // Waits for the end of the program after `shutdown`; its status.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A normal exit gives its own code; death by a signal gives 128 plus its number, so
        // SIGKILL (9) yields 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. Nothing
    // reserves it until the server binds it.
    static int free_port() {
        ko::unique_fd s(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    void start(const std::string &path, const std::vector<std::string> &extra_env) {
        // Descriptor 2 is duplicated from 1 after 1 is opened, so both streams share one file
        // offset and do not overwrite each other. O_TRUNC drops the output of an earlier attempt.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_TRUNC, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            // The name keeps its '=', so an override of "DISPLAY=" does not also remove
            // "DISPLAY_X=1".
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(extra_env.begin(), extra_env.end(),
                             [&](const std::string &x) { return x.starts_with(name); }))
                env.push_back(entry);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        const std::vector<std::string> argv{path, "-port=" + std::to_string(port_)};
        // These arrays only borrow the strings' storage, so argv and env must stay unchanged until
        // the spawn returns. Both need a closing null pointer.
        std::vector<char *> a, e;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (const auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, a.data(), e.data());
        ::posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + path);
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        // Zero means the child has not ended. Otherwise it is reaped here and its exit status is
        // dropped.
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    void try_connect() {
        ko::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        // Without TCP_NODELAY, small command lines could be held back and inflate measured round
        // trips.
        int one = 1;
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sock_ = std::move(s);
    }
    std::string read_prompt() {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!(pending_.size() >= 2 && pending_.ends_with("> "))) {
            if (Clock::now() > deadline) throw std::runtime_error("no prompt from the program");
            pollfd p{sock_.get(), POLLIN, 0};
            // The short timeout brings the loop back to its deadline check at least about every
            // 100 ms while the program is silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
            // Zero bytes means the peer closed, so a command that ends the program can finish with
            // this exception.
            if (n <= 0) throw std::runtime_error("the program closed the session");
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply;
        // The swap leaves pending_ empty for the next command; the returned text still ends with
        // the prompt.
        reply.swap(pending_);
        return reply;
    }

    std::string out_;
    int port_ = 0;
    pid_t pid_ = -1;
    ko::unique_fd sock_;
    std::string pending_;
};

// User and system CPU seconds of a process so far.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends at the last ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    // Counting starts at 3, the first field after the name; 14 and 15 are user and system ticks.
    // With 100 ticks a second, 250 and 50 give 3.0 seconds.
    for (int field = 3; rest >> f && field <= 15; ++field)
        if (field >= 14) ticks += std::atof(f.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace bench
