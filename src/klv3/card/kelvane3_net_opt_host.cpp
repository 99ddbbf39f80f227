// Network optimisation on the host: counter files, CPU topology, interface
// addresses, use analysis and CPU assignment.

#include "klv3/card/kelvane3_net_opt_host.h"

#include "common/string_printf.h"
#include "common/user_file.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace klv3::netopt {

namespace {

// counters_setup takes rows 0..198 and refuses the next, which bounds its index into w.irq.
constexpr int kMaxLines = 200;
// Highest CPU id the per-CPU arrays can hold. The loops over CPUs run up to and including it.
constexpr int kMaxCpu = KLV3_NET_OPT_CPUS - 1;

// k must not be negative, since the cast would turn it into a huge index.
bool in(const cpu_set_t &s, int k) {
    return CPU_ISSET(static_cast<std::size_t>(k), &s) != 0;
}

// Lines of a text, each without its line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The pieces are views into text, which has to outlive them. A final line feed adds no empty
    // line: "a\nb\n" gives two lines, while "a\n\n" gives "a" and an empty one.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The carriage return counts as blank, so lines with CR LF endings parse alike. The line feed is
// left out because split_lines has already removed it.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}
std::string_view trim_left(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return s;
}

// The next count of a line (base detection as strtod has it); false when
// there is none.
bool next_count(std::string_view &rest, double &v) {
    // On failure the leading blanks are gone but the token itself stays in rest, so the caller can
    // still read it as something else.
    rest = trim_left(rest);
    // Keeps out words such as "nan" or "inf", which strtod would accept as numbers. With a sign in
    // front they still pass, which is why counters_pass tests for finite values.
    if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest.front())) ||
                          rest.front() == '-' || rest.front() == '+'))
        return false;
    const std::string token(rest.substr(0, rest.find_first_of(" \t")));
    char *end = nullptr;
    v = std::strtod(token.c_str(), &end);
    // The whole token has to be a number: "12abc" is refused, not read as 12.
    if (end == token.c_str() || *end != '\0') return false;
    rest.remove_prefix(token.size());
    return true;
}

// A line of the counter file: its label and what follows the ':'.
bool split_label(std::string_view line, std::string_view &label, std::string_view &rest) {
    // "  24:  5  0 PCI-MSI-edge eth0" gives the label "24" and the rest from behind the first
    // colon. Without a colon both outputs keep their values.
    line = trim_left(trim_right(line));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    label = line.substr(0, colon);
    rest = line.substr(colon + 1);
    return true;
}

// Tells device interrupts such as "24" from the summary rows such as "NMI" or "ERR". The latter
// may carry fewer counts than there are CPUs, so a missing count is an error for numbered rows
// alone.
bool numbered(std::string_view label) {
    return !label.empty() && std::isdigit(static_cast<unsigned char>(label.front()));
}

// Counts a choice of CPU k.
struct Use2 {
    int cpu[KLV3_NET_OPT_CPUS] = {};
    // A socket that is unknown (-1) or beyond the array is left out of this tally, though its CPU
    // is still counted.
    int socket[KLV3_NET_OPT_SOCKETS] = {};
};

// Answers -1 for a CPU whose package cpu_physical has not found; k must be in 0..kMaxCpu.
int socket_of(const Kelvane3NetOpt &w, int k) {
    return w.cpu_package[k];
}

void count(Use2 &u, const Kelvane3NetOpt &w, int k) {
    ++u.cpu[k];
    const int s = socket_of(w, k);
    if (s >= 0 && s < KLV3_NET_OPT_SOCKETS) ++u.socket[s];
}

// An unknown socket reads as unused, so its CPUs stay eligible in the passes that look for a free
// socket.
int socket_use(const Use2 &u, const Kelvane3NetOpt &w, int k) {
    const int s = socket_of(w, k);
    return s >= 0 && s < KLV3_NET_OPT_SOCKETS ? u.socket[s] : 0;
}

} // namespace

// Zero is a valid interrupt, card and CPU number, so "not known" has to be -1 and is set after the
// clearing. A negative irq_num also ends the interrupt list for card_to_irq, analyse_use and
// results.
void init(Kelvane3NetOpt &w) {
    std::memset(&w, 0, sizeof w);
    w.path = -1;
    for (auto &c : w.card) c.scope_irq_num = c.scope_irq_cpu = c.scope_cpu_id = -1;
    for (auto &c : w.chan) c.hist_irq_num = c.hist_cpu_id = -1;
    for (auto &i : w.irq) i.irq_num = i.card = i.cpu_id = -1;
    for (auto &p : w.cpu_package) p = -1;
}

// Appends to the text gathered so far without adding a line feed, so one line may be built by
// several calls, as the socket list in assign_by_nic is.
void Lines::add(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    text_ += ko::string_vprintf(fmt, ap);
    va_end(ap);
}

// Every name is looked up below this root, so the same readers can work on a copied /proc and /sys
// tree. An empty root means the live system.
HostFiles::HostFiles(std::string root) : root_(root.empty() ? "/" : std::move(root)) {}

std::string HostFiles::path(std::string_view name) const {
    std::string p = root_;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Root "/" becomes empty so that "/proc/interrupts" does not get a double slash; root "/snap/"
    // gives "/snap/proc/interrupts".
    if (p == "/") p.clear();
    if (name.empty() || name.front() != '/') p += '/';
    p += name;
    return p;
}

// Failure gives no text in two cases, which *opened tells apart: false when the file could not be
// opened, true when reading it failed.
std::optional<std::string> HostFiles::read(std::string_view name, bool *opened) const {
    const std::string p = path(name);
    std::string why;
    // release() gives up the automatic close, so both exits after a successful open close the
    // descriptor themselves.
    const int fd = ko::open_regular_file(p.c_str(), why).release();
    if (opened) *opened = fd >= 0;
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    // Reads until end of file, because files in /proc and /sys do not report their real length
    // beforehand.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Learns the shape of the counter file: the number of CPUs from the header and one label per row.
// It also enters the numbered rows in w.irq under their row index. counters_pass uses the same row
// index for its planes, so this has to run first. The counts themselves are checked here but not
// kept.
int counters_setup(std::string_view text, const std::string &file, Kelvane3NetOpt &w,
                   CounterLayout &layout, Lines &out) {
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.empty()) {
        out.add("! ERROR reading %s, errno=%d\n", file.c_str(), 0);
        return -1;
    }
    layout = CounterLayout{};
    // The header: CPU0 CPU1 ... in order.
    std::string_view head = lines[0];
    int posn = 0;
    for (;;) {
        head = trim_left(head);
        if (head.empty()) break;
        const std::string_view token = head.substr(0, head.find_first_of(" \t"));
        head.remove_prefix(token.size());
        if (token.substr(0, 3) != "CPU") {
            out.add("! ERROR: Expecting CPU at first line, posn %d\n", posn);
            return -1;
        }
        const std::string digits(token.substr(3));
        char *end = nullptr;
        const long n = std::strtol(digits.c_str(), &end, 10);
        // Column c has to be CPU c, since the planes are indexed by column. "CPU0 CPU2" therefore
        // fails at position 1 with number 2. A bare "CPU" needs its own test, because strtol would
        // read it as 0.
        if (digits.empty() || *end != '\0' || n != layout.ncpu) {
            out.add("! ERROR: unexpected CPU number %d at position %d from '%s'\n",
                    static_cast<int>(n), posn, std::string(token).c_str());
            return -1;
        }
        ++layout.ncpu;
        ++posn;
    }
    for (std::size_t li = 1; li < lines.size(); ++li) {
        // Row index without the header. Messages show i + 2, the line number in the file counted
        // from 1.
        const int i = static_cast<int>(li) - 1;
        // A blank line is accepted as the last one; elsewhere it fails below for want of a colon.
        if (trim_left(lines[li]).empty() && li + 1 == lines.size()) break;
        if (i >= kMaxLines - 1) {
            out.add("! ERROR: too many lines\n");
            return -1;
        }
        std::string_view label, rest;
        if (!split_label(lines[li], label, rest)) {
            out.add("! ERROR: Cannot find first ':' in line %d, '%s'\n", i + 2,
                    std::string(lines[li]).c_str());
            return -1;
        }
        // Moves rest past the counts so that the controller and name remain. A summary row such as
        // "ERR: 0" stops at its first missing count without an error.
        for (int c = 0; c < layout.ncpu; ++c) {
            double v = 0;
            if (next_count(rest, v)) continue;
            if (!numbered(label)) break;
            out.add("! ERROR: Cannot read number of interrupts at line=%d, cpu=%d\n", i + 2, c);
            return -1;
        }
        // Added for summary rows too, before they are skipped, so that label, w.irq and plane rows
        // keep the same index.
        layout.labels.emplace_back(label);
        if (!numbered(label)) continue;
        const int irq = std::atoi(std::string(label).c_str());
        // The name: after the counts, the controller type and the blanks
        // around it skipped.
        rest = trim_left(rest);
        // find_first_of answers npos when nothing follows the controller type; the minimum keeps
        // the removal within the view. From "PCI-MSI-edge  eth0-rx-0" the name "eth0-rx-0" is
        // left, and card_to_irq compares its beginning with the interface name.
        rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t")));
        const std::string name(trim_left(rest));
        kelvane3_irq_info &e = w.irq[i];
        // On a repeated setup an unchanged interrupt keeps its entry, including the card and CPU
        // assigned to it.
        if (e.irq_num == irq) continue;
        if (e.irq_num >= 0)
            out.add("# WARNING: IRQ Line %d has changed from %d to %d. WHY\n", i, e.irq_num, irq);
        e.irq_num = irq;
        if (name.size() > sizeof e.name - 1)
            out.add("# WARNING: Truncating IRQ name %s\n", name.c_str());
        std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    }
    return 0;
}

// Takes one reading of the counters: plane0 keeps the absolute counts, plane1 the increase since
// the previous reading. Use over an interval thus needs two passes with the same planes. Both are
// laid out as row * ncpu + CPU.
int counters_pass(std::string_view text, const CounterLayout &layout, std::span<double> plane0,
                  std::span<double> plane1, Lines &out) {
    const std::vector<std::string_view> lines = split_lines(text);
    const int ncpu = layout.ncpu;
    int rc = 0;
    for (int i = 0; i < layout.nlines() && static_cast<std::size_t>(i) + 1 < lines.size(); ++i) {
        std::string_view label, rest;
        if (!split_label(lines[static_cast<std::size_t>(i) + 1], label, rest)) continue;
        for (int c = 0; c < ncpu; ++c) {
            const std::size_t at = static_cast<std::size_t>(i) * ncpu + c;
            // Planes shorter than the layout end the pass quietly; what was taken so far stays
            // valid.
            if (at >= plane0.size() || at >= plane1.size()) return rc;
            double v = 0;
            if (!next_count(rest, v)) {
                if (numbered(label)) {
                    out.add("! ERROR: Cannot read number of interrupts at line=%d, cpu=%d\n", i + 2,
                            c);
                    return -1;
                }
                out.add("# Warning omitting from CPU %d on line %d\n", c, i + 2);
                // The columns missing from a summary row are zeroed in both planes, so they show
                // no use and leave no stale count for the next pass.
                for (int r = c; r < ncpu; ++r) {
                    plane0[static_cast<std::size_t>(i) * ncpu + r] = 0;
                    plane1[static_cast<std::size_t>(i) * ncpu + r] = 0;
                }
                break;
            }
            // A bad count is named and its cell left as it was; the other
            // counts are still taken, and the reading fails.
            if (v < 0 || v > 1e20 || !std::isfinite(v)) {
                out.add("! ERROR: Bad number from '%s' => %g\n", std::string(label).c_str(), v);
                rc = -1;
                continue;
            }
            // Has to come before plane0 is overwritten: with 100 stored and 130 read, plane1
            // becomes 30 and plane0 130.
            plane1[at] = v - plane0[at];
            plane0[at] = v;
        }
    }
    return rc;
}

// Reads the kernel's list form: "0-3,8" sets CPUs 0, 1, 2, 3 and 8. An empty text is a valid empty
// set. After an error the set holds the items before the bad one, so callers must not use it.
int parse_cpu_list(std::string_view text, const std::string &file, cpu_set_t &set, Lines &out) {
    CPU_ZERO(&set);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::string line(text);
    std::size_t p = 0;
    auto bad = [&] {
        out.add("! ERROR reading file %s, line '%s' posn %d\n", file.c_str(), line.c_str(),
                static_cast<int>(p));
        return -1;
    };
    auto number = [&](long &v) {
        const std::size_t start = p;
        v = 0;
        while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) {
            // Capped at 2^20 so that a long run of digits cannot overflow.
            v = std::min(v * 10 + (line[p] - '0'), 1L << 20);
            ++p;
        }
        return p > start;
    };
    auto skip = [&] {
        while (p < line.size() && blank(line[p])) ++p;
    };
    skip();
    if (p == line.size()) return 0;
    for (;;) {
        skip();
        long a = 0, b = 0;
        if (!number(a)) return bad();
        b = a;
        skip();
        if (p < line.size() && line[p] == '-') {
            ++p;
            skip();
            if (!number(b)) return bad();
            skip();
            if (b < a) return bad();
        }
        // Testing b covers a as well, since a is not negative and not above b by now.
        if (b > kMaxCpu) {
            out.add("! ERROR: reading file '%s', CPU number %d is out of range 0..%d\n",
                    file.c_str(), static_cast<int>(b), kMaxCpu);
            return -1;
        }
        for (long k = a; k <= b; ++k) CPU_SET(static_cast<std::size_t>(k), &set);
        if (p == line.size()) return 0;
        if (line[p] != ',') return bad();
        // A number has to follow the comma, so "0-3," is refused on the next turn.
        ++p;
    }
}

// Reports a file that cannot be opened apart from one that cannot be read or exceeds 48 KiB. In
// these cases set is left as the caller had it.
int read_cpu_set(const HostFiles &host, const std::string &file, cpu_set_t &set, Lines &out) {
    bool opened = false;
    const std::optional<std::string> text = host.read(file, &opened);
    if (!opened) {
        out.add("! ERROR: Cannot open file '%s'\n", file.c_str());
        return -1;
    }
    if (!text || text->size() > 49152) {
        out.add("! ERROR reading from file '%s'\n", file.c_str());
        return -1;
    }
    return parse_cpu_list(*text, file, set, out);
}

// Comes before cpu_physical, if_cpu and assign_by_nic, which all start from w.online.
int read_online(const HostFiles &host, Kelvane3NetOpt &w, Lines &out) {
    return read_cpu_set(host, "/sys/devices/system/cpu/online", w.online, out);
}

// Reduces the online CPUs to one per core and notes the socket of each online CPU. Needs
// read_online first. A failure part-way leaves w.physical partly reduced.
int cpu_physical(const HostFiles &host, Kelvane3NetOpt &w, Lines &out) {
    w.physical = w.online;
    char name[128];
    for (int k = 0; k <= kMaxCpu; ++k) {
        if (!in(w.physical, k)) continue;
        std::snprintf(name, sizeof name,
                      "/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list", k);
        cpu_set_t siblings;
        if (read_cpu_set(host, name, siblings, out) != 0) return -1;
        if (CPU_COUNT(&siblings) < 2) continue;
        // The lowest-numbered sibling stands for the core. If CPU 0 lists "0,8", CPU 8 is cleared
        // here and its own file is not read later.
        for (int s = k + 1; s <= kMaxCpu; ++s)
            if (in(siblings, s)) CPU_CLR(static_cast<std::size_t>(s), &w.physical);
    }
    // Offline CPUs keep -1, as does anything left over from an earlier run.
    for (auto &p : w.cpu_package) p = -1;
    bool seen[KLV3_NET_OPT_SOCKETS] = {};
    for (int k = 0; k <= kMaxCpu; ++k) {
        if (!in(w.online, k)) continue;
        std::snprintf(name, sizeof name,
                      "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", k);
        bool opened = false;
        const std::optional<std::string> text = host.read(name, &opened);
        if (!opened) {
            out.add("! ERROR: Cannot open file '%s'\n", name);
            return -1;
        }
        int id = 0;
        if (!text || std::sscanf(text->c_str(), "%d", &id) != 1) {
            out.add("! ERROR: Cannot read file '%s'\n", name);
            return -1;
        }
        // cpu_package stores a signed char, so a larger id would change its value silently.
        if (id > 127 || id < -128) {
            out.add("! ERROR a package id=%d does not fit in char, modify code\n", id);
            return -1;
        }
        w.cpu_package[k] = static_cast<signed char>(id);
        if (id >= 0 && id < KLV3_NET_OPT_SOCKETS) seen[id] = true;
    }
    // Counts distinct ids, not the highest one: packages 0 and 2 make two sockets. Ids beyond the
    // array are stored per CPU but not counted.
    w.num_sockets = 0;
    for (bool s : seen) w.num_sockets += s ? 1 : 0;
    return 0;
}

// Finds the CPUs near each card's network device. It needs the interface names from
// match_interfaces and the online set, and stops at the first card that fails.
int if_cpu(const HostFiles &host, Kelvane3NetOpt &w, int ncards, Lines &out) {
    for (int k = 0; k < std::min(ncards, KLV3_NET_OPT_CARDS); ++k) {
        if (w.card[k].if_name[0] == '\0') {
            out.add("! ERROR: Card %d: network interface not determined (see find-interfaces)\n",
                    k);
            return -1;
        }
        const std::string file =
            std::string("/sys/class/net/") + w.card[k].if_name + "/device/local_cpulist";
        cpu_set_t local;
        if (read_cpu_set(host, file, local, out) != 0) return -1;
        // The kernel's list may name CPUs that are offline, and a thread or interrupt cannot be
        // placed there.
        CPU_AND(&w.card[k].cpu_local, &local, &w.online);
    }
    return 0;
}

// No value means the system call failed; an empty list means there is no IPv4 address. An
// interface with several addresses appears once for each.
std::optional<std::vector<IfAddr>> host_addresses() {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<IfAddr> out;
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        // getifaddrs may give entries without an address, so the pointer is tested before the
        // family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        IfAddr e;
        e.name = a->ifa_name;
        // Kept in host byte order, as ipv4_of returns it, so that match_interfaces can compare
        // plain integers.
        e.ipv4 = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
        out.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return out;
}

std::uint32_t ipv4_of(const char *text) {
    in_addr a{};
    if (!text || ::inet_pton(AF_INET, text, &a) != 1) return 0;
    return ntohl(a.s_addr);
}

// Looks for the interface that carries each card's host address and stores its name in w.card. A
// card without a match makes the result -1, but the remaining cards are still searched.
int match_interfaces(Kelvane3NetOpt &w, std::span<const std::uint32_t> card_hosts,
                     const std::vector<IfAddr> &addrs, Lines &out, std::string *results) {
    const int ncards =
        static_cast<int>(std::min<std::size_t>(card_hosts.size(), KLV3_NET_OPT_CARDS));
    int rc = 0;
    for (int k = 0; k < ncards; ++k) {
        const std::uint32_t want = card_hosts[static_cast<std::size_t>(k)];
        if (want == 0) {
            out.add("! ERROR: Card %d has no host address to look for\n", k);
            rc = -1;
            continue;
        }
        bool found = false;
        for (const IfAddr &a : addrs) {
            // The search goes on after a match: when several interfaces carry the address, all are
            // listed and the last one stays in if_name.
            if (a.ipv4 != want) continue;
            found = true;
            out.add("# Card %d: %s\n", k, a.name.c_str());
            if (results) {
                char line[64];
                std::snprintf(line, sizeof line, "%d\t", k);
                *results += line + a.name + "\n";
            }
            if (a.name.size() > sizeof w.card[k].if_name - 1)
                out.add("# WARNING: Truncating interface name %s\n", a.name.c_str());
            std::snprintf(w.card[k].if_name, sizeof w.card[k].if_name, "%s", a.name.c_str());
        }
        if (!found) {
            in_addr text{};
            text.s_addr = htonl(want);
            char dotted[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &text, dotted, sizeof dotted);
            out.add("! ERROR: Card %d: host address %s is on no network interface\n", k, dotted);
            rc = -1;
        }
    }
    return rc;
}

// Marks the interrupts of each card by comparing the start of their names with the interface name,
// so one card may own several queues. Needs match_interfaces and counters_setup before it.
int card_to_irq(Kelvane3NetOpt &w, int ncards, Lines &out) {
    for (int k = 0; k < std::min(ncards, KLV3_NET_OPT_CARDS); ++k) {
        const std::string_view name = w.card[k].if_name;
        // An empty name is a prefix of any interrupt name and would claim the whole list.
        if (name.empty()) {
            out.add("! ERROR: Card %d: network interface not determined (see find-interfaces)\n",
                    k);
            return -1;
        }
        out.add("# Card %d: Searching for irqs names '%s'\n", k, w.card[k].if_name);
        int found = 0;
        for (kelvane3_irq_info &e : w.irq) {
            if (e.irq_num < 0) break;
            if (std::string_view(e.name).substr(0, name.size()) == name) {
                e.card = k;
                ++found;
            }
        }
        if (found == 0) {
            out.add("! ERROR: Cannot find which IRQ services network interface '%s' for card %d\n",
                    w.card[k].if_name, k);
            return -1;
        }
        out.add("# Card %d: %d IRQS found\n", k, found);
    }
    return 0;
}

// Sums the increases in plane1 over the CPUs for each interrupt of the card, then judges whether
// the load is spread over several interrupts or sits on one. Needs card_to_irq and a counters_pass
// with the same layout.
Use analyse_use(const Kelvane3NetOpt &w, int card, std::span<const double> plane1, int ncpu,
                Lines &out) {
    Use r;
    double most = 0;
    std::vector<std::pair<int, double>> mine;
    for (int i = 0; i < KLV3_NET_OPT_IRQS; ++i) {
        const kelvane3_irq_info &e = w.irq[i];
        if (e.irq_num < 0) break;
        if (e.card != card) continue;
        double u = 0;
        for (int c = 0; c < ncpu; ++c) {
            const std::size_t at = static_cast<std::size_t>(i) * ncpu + c;
            if (at < plane1.size()) u += plane1[at];
        }
        mine.emplace_back(i, u);
        if (u > 0) {
            ++r.num_used;
            r.used.emplace_back(i, u);
        }
        if (u > most) {
            most = u;
            r.most = i;
            r.most_irq = e.irq_num;
        }
    }
    // With one interrupt in use, or none, there is nothing to compare. Without any use most_irq
    // keeps its initial value.
    if (r.num_used < 2) {
        out.add("# ....  All on IRQ=%d\n", r.most_irq);
        return r;
    }
    int significant = 0;
    double others = 0;
    for (const auto &[i, u] : mine) {
        // Significant means more than 2% of the busiest: with 1000 on that one, more than 20. The
        // busiest counts itself, so two or more mean at least one other.
        if (u > most / 50) ++significant;
        if (i != r.most) others += u;
    }
    out.add("# ....  Num with significant use=%d, total on others=%g\n", significant, others);
    // A ninth of the busiest is a tenth of the total: with 900 on the busiest, more than 100 on
    // the others means it carries less than 90%.
    if (significant >= 2 || others > most / 9)
        r.spread = true;
    else
        out.add("# ....  Vast majority on IRQ=%d\n", r.most_irq);
    return r;
}

namespace {

// local is null when the failed choice was not tied to the CPUs near one card.
void dump_cpus(const Kelvane3NetOpt &w, const cpu_set_t *local, const Use2 &u, Lines &out) {
    for (int k = 0; k < 32; ++k) {
        if (local)
            out.add("# cpu %d: Online=%d, physical=%d, local=%d, used=%d\n", k, in(w.online, k),
                    in(w.physical, k), in(*local, k), u.cpu[k]);
        else
            out.add("# cpu %d: Online=%d, physical=%d, used=%d\n", k, in(w.online, k),
                    in(w.physical, k), u.cpu[k]);
    }
}

// The least used CPU of socket p in `set` from `first` on (a later one
// only when strictly less used); -1 none.
int least_used_in_socket(const Kelvane3NetOpt &w, const Use2 &u, const cpu_set_t &set, int p,
                         int first, int current) {
    // current carries the best CPU of an earlier call, or -1. Searching a second set therefore
    // changes the choice only for a strictly less used CPU, which makes the order of calls the
    // order of preference.
    int best = current;
    for (int k = std::max(first, 0); k <= kMaxCpu; ++k) {
        if (!in(set, k) || socket_of(w, k) != p) continue;
        if (best < 0 || u.cpu[k] < u.cpu[best]) best = k;
    }
    return best;
}

} // namespace

// Places interrupts first, then scope threads, then histogram threads, counting each stage's
// choices so that the load spreads. It needs the sets and sockets from cpu_physical, the local
// CPUs from if_cpu and, for the interrupt entries, the cards from card_to_irq.
int assign_by_nic(Kelvane3NetOpt &w, int ncards, int nchan, const AssignOptions &opt, Lines &out) {
    int rc = 0;
    Use2 used;
    const int f = std::max(opt.first_cpu, 0);
    ncards = std::min(ncards, KLV3_NET_OPT_CARDS);
    nchan = std::min(nchan, KLV3_NET_OPT_CHANS);
    // Interface interrupts: one CPU per card.
    for (int card = 0; card < ncards; ++card) {
        const cpu_set_t &local = w.card[card].cpu_local;
        int chosen = -1;
        // The demands are relaxed pass by pass: a free core on a socket not yet used, then a free
        // core, then any online CPU even if taken. All three stay among the CPUs local to the
        // card.
        for (int pass = 0; pass < 3 && chosen < 0; ++pass)
            for (int k = f; k <= kMaxCpu && chosen < 0; ++k) {
                const bool ok = pass == 0 ? in(w.physical, k) && in(local, k) && used.cpu[k] == 0 &&
                                                socket_use(used, w, k) == 0
                                : pass == 1 ? in(w.physical, k) && in(local, k) && used.cpu[k] == 0
                                            : in(w.online, k) && in(local, k);
                if (ok) chosen = k;
            }
        if (chosen < 0) {
            out.add("! ERROR: Cannot choose a core for card %d\n", card);
            dump_cpus(w, &local, used, out);
            return -1;
        }
        out.add("# Card %d: CPU %d\n", card, chosen);
        w.card[card].scope_irq_cpu = chosen;
        count(used, w, chosen);
        for (kelvane3_irq_info &e : w.irq)
            if (e.card == card && e.irq_num >= 0) e.cpu_id = chosen;
    }
    // Sockets that serve no interface, in the order of their lowest CPU.
    std::vector<int> unconnected;
    // Makes a socket appear once, though many CPUs belong to it.
    bool listed[KLV3_NET_OPT_SOCKETS] = {};
    for (int k = 0; k <= kMaxCpu; ++k) {
        const int s = socket_of(w, k);
        if (!in(w.online, k) || s < 0 || s >= KLV3_NET_OPT_SOCKETS) continue;
        if (used.socket[s] == 0 && !listed[s]) {
            listed[s] = true;
            unconnected.push_back(s);
        }
    }
    out.add("# Number of unconnected CPU sockets = %d : ", static_cast<int>(unconnected.size()));
    for (int s : unconnected) out.add(" %d", s);
    out.add("\n");
    // The use after the interrupts alone. It is restored before the histogram threads are placed,
    // so the scope threads do not push them away.
    const Use2 saved = used;
    // Scope-data threads.
    if (opt.scope_mode != 0) {
        for (int card = 0; card < ncards; ++card) {
            kelvane3_net_opt_card &c = w.card[card];
            if (opt.scope_mode == 1) {
                // Shares the interrupt's CPU and is not counted as a further use.
                c.scope_cpu_id = c.scope_irq_cpu;
            } else if (opt.scope_mode == 2) {
                const int p = c.scope_irq_cpu >= 0 ? socket_of(w, c.scope_irq_cpu) : -1;
                // Whole cores are searched before all online CPUs, so a hyper-thread sibling wins
                // only when it is less used than the best core. With the interrupt on CPU 0 and
                // cores 0-3 in the socket, the first choice is CPU 1.
                int k = least_used_in_socket(w, used, w.physical, p, f, -1);
                k = least_used_in_socket(w, used, w.online, p, f, k);
                if (k < 0) k = 0;
                count(used, w, k);
                c.scope_cpu_id = k;
            } else {
                // The highest use of a socket. Within whole cores, then all online CPUs, sockets
                // below this value come first: with uses 2 and 1, a free CPU of the second socket
                // is taken. Unlike mode 2, a CPU already in use is not accepted.
                int m = 0;
                for (int s : used.socket) m = std::max(m, s);
                int chosen = -1;
                for (int pass = 0; pass < 4 && chosen < 0; ++pass) {
                    const cpu_set_t &set = pass < 2 ? w.physical : w.online;
                    const bool below = pass % 2 == 0;
                    for (int k = f; k <= kMaxCpu && chosen < 0; ++k) {
                        const int su = socket_use(used, w, k);
                        if (in(set, k) && used.cpu[k] == 0 && (below ? su < m : su == m))
                            chosen = k;
                    }
                }
                if (chosen < 0) {
                    out.add("! ERROR: Cannot choose a core for anywhere ???? \n");
                    dump_cpus(w, nullptr, used, out);
                    c.scope_cpu_id = -1;
                    rc = -1; // the other cards are still placed
                    continue;
                }
                count(used, w, chosen);
                c.scope_cpu_id = chosen;
            }
        }
        for (int card = 0; card < ncards; ++card)
            out.add("# Card %d: Scope CPU ID=%d\n", card, w.card[card].scope_cpu_id);
    }
    // Goes back to the state in which the interrupts alone are counted.
    used = saved;
    // Histogram threads near their card's interrupt socket, then in the
    // sockets that serve no interface.
    if (opt.hist_near) {
        for (int ch = 0; ch < nchan; ++ch) {
            kelvane3_net_opt_chan &c = w.chan[ch];
            // A channel whose card number is out of range is placed as if it belonged to card 0.
            const int card = c.card >= 0 && c.card < KLV3_NET_OPT_CARDS ? c.card : 0;
            const int irq_cpu = w.card[card].scope_irq_cpu;
            const int p0 = irq_cpu >= 0 ? socket_of(w, irq_cpu) : -1;
            std::vector<int> tries{p0};
            tries.insert(tries.end(), unconnected.begin(), unconnected.end());
            // k is carried through all searches, so the card's own socket wins ties. With cores
            // 0-1 there, 2-3 on an unconnected socket and the interrupt on CPU 0, four channels
            // get CPUs 1, 2, 3 and 0.
            int k = -1;
            for (const cpu_set_t *set : {&w.physical, &w.online})
                for (int p : tries) k = least_used_in_socket(w, used, *set, p, 0, k);
            if (k < 0) k = 0;
            count(used, w, k);
            c.hist_cpu_id = k;
            out.add("# Chan %d: CPU %d\n", ch, k);
        }
    }
    return rc;
}

// Reports the plan and, where a script string is given, appends the commands that would carry it
// out; nothing is applied here. Entries without an assigned CPU are left out.
void results(const Kelvane3NetOpt &w, int path, int ncards, int nchan, Lines &out,
             std::string *irq_script, std::string *cpu_script) {
    ncards = std::min(ncards, KLV3_NET_OPT_CARDS);
    nchan = std::min(nchan, KLV3_NET_OPT_CHANS);
    char line[128];
    for (int k = 0; k < ncards; ++k) {
        const kelvane3_net_opt_card &c = w.card[k];
        if (c.if_name[0]) {
            out.add("# Info Card %d : interface name='%s'\n", k, c.if_name);
            if (c.scope_irq_num >= 0)
                out.add("# .... Scope IRQ Number = %d, needs all card=%d\n", c.scope_irq_num,
                        c.scope_needs_all_card);
        } else {
            out.add("# Info Card %d : interface name not determined yet.\n", k);
        }
    }
    for (int k = 0; k < ncards; ++k) {
        if (w.card[k].scope_cpu_id < 0) continue;
        out.add("# Card %d: Scope CPU ID=%d\n", k, w.card[k].scope_cpu_id);
        if (cpu_script) {
            std::snprintf(line, sizeof line, "kelvane3 net-opt scope-set %d %d %d\n", path, k,
                          w.card[k].scope_cpu_id);
            *cpu_script += line;
        }
    }
    for (int ch = 0; ch < nchan; ++ch) {
        if (w.chan[ch].hist_cpu_id < 0) continue;
        out.add("# Chan %d: Hist CPU ID=%d\n", ch, w.chan[ch].hist_cpu_id);
        if (cpu_script) {
            std::snprintf(line, sizeof line, "kelvane3 net-opt hist-set %d %d %d\n", path, ch,
                          w.chan[ch].hist_cpu_id);
            *cpu_script += line;
        }
    }
    out.add("# Total Number of cores=%d, Number of physical cores=%d, Number of sockets=%d\n",
            CPU_COUNT(&w.online), CPU_COUNT(&w.physical), w.num_sockets);
    for (int i = 0; i < KLV3_NET_OPT_IRQS; ++i) {
        const kelvane3_irq_info &e = w.irq[i];
        if (e.irq_num < 0) break;
        if (e.cpu_id < 0) continue;
        out.add("# IRQ Line %d : Number %d, => CPU %d\n", i, e.irq_num, e.cpu_id);
        // Writing a CPU number to smp_affinity_list binds the interrupt to that CPU when the
        // script is run.
        if (irq_script) {
            std::snprintf(line, sizeof line, "echo %d >/proc/irq/%d/smp_affinity_list\n", e.cpu_id,
                          e.irq_num);
            *irq_script += line;
        }
    }
}

// Both ends are inclusive: 2, 8, 3 gives CPUs 2, 5 and 8. A last of 0 means the single CPU first,
// and a last below first gives an empty set.
cpu_set_t cpu_range(int first, int last, int step) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (last == 0) last = first;
    if (step <= 0) step = 1;
    // Only ids 0..kMaxCpu can be set: the walk starts at the first of them
    // on the step and ends at the last, however wide the range given.
    long k = first;
    // Moves a negative start up by whole steps to the first id not below zero: -5 with step 2
    // gains 6 and starts at 1. The long keeps the sums from overflowing for extreme arguments.
    if (k < 0) k += (-k + step - 1) / step * step;
    for (const long end = std::min<long>(last, kMaxCpu); k <= end; k += step)
        CPU_SET(static_cast<std::size_t>(k), &set);
    return set;
}

} // namespace klv3::netopt
