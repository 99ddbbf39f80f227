// What the 10G benchmarks share: failing with a reason, the private network
// and mount namespaces with loopback aliases, the board simulator as a child
// process with its control connection, and the plain receive sockets.
// KLV3SIM_PATH is the simulator's path, given by the build.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace klv3_bench {

[[noreturn]] inline void fail(const std::string &what) {
    throw std::runtime_error(what);
}

inline void check(bool ok, const std::string &what) {
    if (!ok) fail(what + ": " + (errno ? std::strerror(errno) : "failed"));
}

// Texts joined by appending (GCC 12 at -O3 warns about operator+ chains).
template <typename... T> std::string cat(const T &...parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

inline void set_if_address(int fd, const std::string &name, const std::string &addr) {
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr);
    check(::ioctl(fd, SIOCSIFADDR, &ifr) == 0, "address " + addr);
    ::inet_pton(AF_INET, "255.0.0.0", &sin->sin_addr);
    check(::ioctl(fd, SIOCSIFNETMASK, &ifr) == 0, "netmask");
}

// Private network and mount namespaces with a tmpfs of `shm_bytes` on
// /dev/shm (for the fixed module names).
inline void enter_private_namespaces(std::uint64_t shm_bytes) {
    check(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0, "unshare (run as root)");
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
    const std::string opt = "size=" + std::to_string(shm_bytes);
    check(::mount("tmpfs", "/dev/shm", "tmpfs", 0, opt.c_str()) == 0, "tmpfs on /dev/shm");
}

// Brings lo up (in the private network namespace) with `addrs` as its
// aliases lo:1, lo:2, ... in that order.
inline void add_loopback_addresses(const std::vector<std::string> &addrs) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    check(::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0, "lo flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    check(::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0, "lo up");
    int alias = 1;
    for (const std::string &addr : addrs) set_if_address(fd, "lo:" + std::to_string(alias++), addr);
    ::close(fd);
}

// A datagram socket bound to `ip`:`port` with a receive buffer of
// `rcvbuf` bytes, for a plain receive loop.
inline int plain_socket(const char *ip, int port, int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // As the library sets its sockets: past the system's limit where the
    // process may.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    check(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "plain bind");
    return fd;
}

// The simulator as a child process and its control connection.
class Simulator {
  public:
    Simulator() {
        int out[2];
        check(::pipe(out) == 0, "pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const char *argv[] = {KLV3SIM_PATH, nullptr};
        check(posix_spawn(&pid_, KLV3SIM_PATH, &fa, nullptr, const_cast<char **>(argv), environ) ==
                  0,
              "start klv3sim");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string text;
        char c;
        while (text.find("klv3sim ready control=") == std::string::npos &&
               ::read(out[0], &c, 1) == 1)
            text += c;
        std::string line;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const int port = std::atoi(line.c_str());
        check(port > 0, "simulator control port");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        check(::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "control");
    }
    ~Simulator() {
        ::close(fd_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Sends one control command; its reply without the prompt, which must
    // be a success ("* ...").
    std::string command(const std::string &line) {
        std::string l = line + "\n";
        check(::write(fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size()), "control write");
        std::string r;
        char buf[4096];
        while (r.size() < 2 || r.compare(r.size() - 2, 2, "> ") != 0) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            check(n > 0, "control read");
            r.append(buf, static_cast<std::size_t>(n));
        }
        r.resize(r.size() - 2);
        if (r.rfind("* ", 0) != 0) fail("simulator: '" + line + "' answered " + r);
        return r;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

} // namespace klv3_bench
