#pragma once
// Network optimisation on the host: which interfaces, interrupts and CPUs
// serve each card, and the CPUs chosen for the interface interrupts and the
// library's receive threads.  The host files (/proc/interrupts,
// /proc/softirqs, the CPU topology and each interface's local CPUs under
// /sys) are read through one HostFiles object holding a root directory, "/"
// by default, so that tests can give a fixture tree or scripted readings.
//
// Every step appends its "# " and "! " lines to a Lines sink, for the
// command that ran it to print, and returns 0, or -1 when it wrote a "! "
// line: a step that goes on past one (the other counts of a reading, the
// other cards) still ends with -1.

#include <sched.h>

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int KLV3_NET_OPT_CARDS = 32;
inline constexpr int KLV3_NET_OPT_CHANS = 512;
inline constexpr int KLV3_NET_OPT_IRQS = 200;
inline constexpr int KLV3_NET_OPT_CPUS = 1024;
inline constexpr int KLV3_NET_OPT_SOCKETS = 128;

struct kelvane3_net_opt_card {
    char if_name[12];         // the card's interface, empty until found
    int scope_irq_num;        // interrupt carrying its scope data, -1 none
    int scope_irq_cpu;        // CPU chosen for its interface interrupts, -1 none
    int scope_cpu_id;         // CPU chosen for its scope-data thread, -1 none
    int scope_num_used;       // its interrupts that saw scope traffic
    int scope_needs_all_card; // scope traffic spread over several interrupts
    cpu_set_t cpu_local;      // online CPUs local to the interface's device
};

struct kelvane3_net_opt_chan {
    int card, chan_of_card;
    int hist_irq_num; // interrupt carrying the channel's histogram data, -1 none
    int hist_cpu_id;  // CPU chosen for its histogram thread, -1 none
    int hist_num_used, hist_needs_all_card;
};

struct kelvane3_irq_info {
    int irq_num; // -1: the entry holds no numbered interrupt line
    char name[20];
    int card;   // card whose interface it serves, -1 none
    int cpu_id; // CPU assigned to it, -1 none
};

// The work space of the network optimisation commands.
struct Kelvane3NetOpt {
    int path; // -1 until bound to a system
    kelvane3_net_opt_card card[KLV3_NET_OPT_CARDS];
    kelvane3_net_opt_chan chan[KLV3_NET_OPT_CHANS];
    kelvane3_irq_info irq[KLV3_NET_OPT_IRQS];
    cpu_set_t online;
    cpu_set_t physical;                         // the lowest-numbered hardware thread of each core
    signed char cpu_package[KLV3_NET_OPT_CPUS]; // socket of each CPU, -1 not online
    int num_sockets;
};

namespace klv3::netopt {

// The initial state: nothing found, nothing chosen.
void init(Kelvane3NetOpt &w);

class Lines {
  public:
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    const std::string &text() const { return text_; }
    void clear() { text_.clear(); }

  private:
    std::string text_;
};

class HostFiles {
  public:
    explicit HostFiles(std::string root = "/");
    virtual ~HostFiles() = default;
    // The file `name` (an absolute host path) as seen under the root.
    std::string path(std::string_view name) const;
    // Its whole contents (reads retried after interruption); nothing, with
    // *opened telling whether it could be opened, on failure.
    virtual std::optional<std::string> read(std::string_view name, bool *opened = nullptr) const;

  private:
    std::string root_;
};

// The CPU columns and the lines of a counter file, as its first reading
// found them.
struct CounterLayout {
    int ncpu = 0;
    std::vector<std::string> labels; // one per line after the header
    int nlines() const { return static_cast<int>(labels.size()); }
};

// The first reading: header, labels, and the interrupt entries of the
// numbered lines (a number that changed takes its new name).
int counters_setup(std::string_view text, const std::string &file, Kelvane3NetOpt &w,
                   CounterLayout &layout, Lines &out);
// A later reading: plane 1 (line i, CPU c at i x ncpu + c) = the count less
// plane 0, then plane 0 = the count.
int counters_pass(std::string_view text, const CounterLayout &layout, std::span<double> plane0,
                  std::span<double> plane1, Lines &out);

// The Linux CPU list format ("0-3,8,10-11"); `file` names the source in
// the messages.
int parse_cpu_list(std::string_view text, const std::string &file, cpu_set_t &set, Lines &out);
int read_cpu_set(const HostFiles &host, const std::string &file, cpu_set_t &set, Lines &out);
// online, then physical cores and sockets, then each card's local CPUs.
int read_online(const HostFiles &host, Kelvane3NetOpt &w, Lines &out);
int cpu_physical(const HostFiles &host, Kelvane3NetOpt &w, Lines &out);
int if_cpu(const HostFiles &host, Kelvane3NetOpt &w, int ncards, Lines &out);

// One IPv4 address of a host interface (address in host byte order).
struct IfAddr {
    std::string name;
    std::uint32_t ipv4 = 0;
};
// The host's interface addresses; nothing when they cannot be listed.
std::optional<std::vector<IfAddr>> host_addresses();
// A dotted IPv4 address in host order; 0 when the text is not one.
std::uint32_t ipv4_of(const char *text);
// Names the interface of each card k whose host side of the data link has
// the address card_hosts[k] (0: none known); `results` (when given) gets a
// line "card\tinterface" per match.  A card without an address, or whose
// address no interface carries, gets an error line naming it; -1 then.
int match_interfaces(Kelvane3NetOpt &w, std::span<const std::uint32_t> card_hosts,
                     const std::vector<IfAddr> &addrs, Lines &out, std::string *results);

// The interrupt entries whose names start with each card's interface.
int card_to_irq(Kelvane3NetOpt &w, int ncards, Lines &out);

// Which of a card's interrupts carried the traffic of a test reading
// (plane 1 of the counters).
struct Use {
    int most = -1;     // entry of the most used interrupt, -1 none
    int most_irq = -1; // its number
    int num_used = 0;
    bool spread = false;
    std::vector<std::pair<int, double>> used; // (entry, use) of those used, in order
};
Use analyse_use(const Kelvane3NetOpt &w, int card, std::span<const double> plane1, int ncpu,
                Lines &out);

struct AssignOptions {
    int scope_mode = 0; // 0 none, 1 with the interrupt, 2 near it, 3 wide
    int first_cpu = 0;
    bool hist_near = false;
};
// The CPU choices of irq-by-nic from what discovery found.
int assign_by_nic(Kelvane3NetOpt &w, int ncards, int nchan, const AssignOptions &opt, Lines &out);

// The report of the work space; the two scripts' lines when asked for.
void results(const Kelvane3NetOpt &w, int path, int ncards, int nchan, Lines &out,
             std::string *irq_script, std::string *cpu_script);

// CPUs first, first + step, ... up to last (last 0: first alone; below
// first: none), only 0..1023; step 0 counts as 1.
cpu_set_t cpu_range(int first, int last, int step);

} // namespace klv3::netopt
