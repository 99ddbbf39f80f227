/*
 * Gives the caller a network namespace of its own and configures its loopback interface with ioctl
 * requests. The order matters: the namespace comes first, then a socket inside it, then lo is
 * brought up, then the aliases are added. The first failing step ends the work and its reason is
 * returned as text.
 */
#include "ko_test/netns.h"

#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace ko_test {

namespace {

std::string errno_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// An interface request for `name` (shorter than IFNAMSIZ).
bool name_request(ifreq &ifr, const std::string &name) {
    // The zeroed request keeps the name terminated, as fewer than IFNAMSIZ bytes are copied.
    ifr = ifreq{};
    if (name.size() >= IFNAMSIZ) return false;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return true;
}

bool set_address(int fd, const std::string &ifname, unsigned long request,
                 const std::string &addr) {
    ifreq ifr;
    if (!name_request(ifr, ifname)) return false;
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    if (::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) != 1) return false;
    return ::ioctl(fd, request, &ifr) == 0;
}

} // namespace

std::string enter_private_netns(const std::vector<std::string> &loopback_aliases) {
    if (::unshare(CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNET)");
    // Serves only as a handle for the ioctl calls. A socket belongs to the namespace it was
    // created in, so it must be opened after unshare.
    ko::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno_text("socket");
    ifreq ifr;
    name_request(ifr, "lo");
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return errno_text("SIOCGIFFLAGS lo");
    // Adds to the flags just read, so the others keep their values.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) return errno_text("SIOCSIFFLAGS lo");
    int n = 0;
    for (const auto &a : loopback_aliases) {
        if (a.rfind("127.", 0) != 0) return "alias " + a + " is not a loopback address";
        // Each alias gets its own label, lo:1 for the first and lo:2 for the second.
        std::string name = "lo:" + std::to_string(++n);
        if (!set_address(fd.get(), name, SIOCSIFADDR, a))
            return errno_text("SIOCSIFADDR " + name + " " + a);
        if (!set_address(fd.get(), name, SIOCSIFNETMASK, "255.0.0.0"))
            return errno_text("SIOCSIFNETMASK " + name);
    }
    return {};
}

} // namespace ko_test
