// The `kelvane3 net-opt` subtree: which interfaces, interrupts and CPUs
// serve each card, the CPUs chosen for the interface interrupts and the
// receive threads, and the scripts that apply them.  The host files are
// read under the root directory of the environment variable KO_HOST_ROOT
// ("/" when it is not set).

#include "calib/common/calib_common.h"
#include "common/string_printf.h"
#include "common/typed_line.h"
#include "datamod/access.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/card/kelvane3_net_opt_host.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/readout/kelvane3_net_opt.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/system/kelvane3.h"
#include "koserver/klv3cmd/tree.h"
#include "koserver/klv3cmd/trigger/trigger_select.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace no = klv3::netopt;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// These signatures are used twice: by the command table at the end and by the constants below,
// which look qualifiers up by name. Renaming a qualifier here means changing its lookup too.
constexpr char kShowIrqsArgs[] = "%s delay %d num-pass %d softirqs = %d";
constexpr char kFindIfArgs[] = "%d + %s = %d";
constexpr char kPathArgs[] = "%d = %d";
constexpr char kFindHistArgs[] = "%d no-playback ipxr-card %d = %d";
constexpr char kByNicArgs[] =
    "%d scope-with-irq scope-near-irq scope-wide first-cpu %d hist-near = %d";
constexpr char kResultsArgs[] = "%d + %s %s = %d";
constexpr char kSetArgs[] = "%d %d + %d %d %d = %d";

// The bits are tested against `quals`; the index constants pick the slot of Qualifier holding the
// value. Qualifiers that are plain flags, such as softirqs, need only the bit.
constexpr int SI_DELAY = pt_qual_bit(kShowIrqsArgs, "delay");
constexpr int SI_NUM_PASS = pt_qual_bit(kShowIrqsArgs, "num-pass");
constexpr int SI_SOFTIRQS = pt_qual_bit(kShowIrqsArgs, "softirqs");
constexpr int kDelayQual = pt_qual_index(kShowIrqsArgs, "delay");
constexpr int kNumPassQual = pt_qual_index(kShowIrqsArgs, "num-pass");
constexpr int FH_NO_PLAYBACK = pt_qual_bit(kFindHistArgs, "no-playback");
constexpr int FH_IPXR_CARD = pt_qual_bit(kFindHistArgs, "ipxr-card");
constexpr int kIpxrCardQual = pt_qual_index(kFindHistArgs, "ipxr-card");
constexpr int BN_WITH = pt_qual_bit(kByNicArgs, "scope-with-irq");
constexpr int BN_NEAR = pt_qual_bit(kByNicArgs, "scope-near-irq");
constexpr int BN_WIDE = pt_qual_bit(kByNicArgs, "scope-wide");
constexpr int BN_FIRST_CPU = pt_qual_bit(kByNicArgs, "first-cpu");
constexpr int BN_HIST_NEAR = pt_qual_bit(kByNicArgs, "hist-near");
constexpr int kFirstCpuQual = pt_qual_index(kByNicArgs, "first-cpu");

// one_reading creates the module under this name and link_irqs attaches to it by the same name, so
// both must use this constant.
constexpr const char *kIrqModule = "irqs";
// One time frame of the interrupt-finding runs in clock cycles: the 1 s
// the check run announces.
constexpr std::uint32_t kFrameCycles = 80000000;
// Fewer counts than this in the check run's frame: the channel is named as
// counting too little.
constexpr int kGoodCounts = 20000;

// The work space: made on first use, kept for the life of the server.
std::unique_ptr<Kelvane3NetOpt> g_work;

// Returns a borrowed pointer: g_work keeps ownership, so callers must not delete it. What one
// command finds out is still there for the next. The nothrow form turns a failed allocation into
// an error line and a null result.
Kelvane3NetOpt *work(int cn) {
    if (!g_work) {
        g_work.reset(new (std::nothrow) Kelvane3NetOpt);
        if (!g_work) {
            sv_printf(cn, "! ERROR: Out of memory allocating KElvane3 network optimising work "
                          "space\n");
            return nullptr;
        }
        // Runs once, straight after the allocation. bind depends on `path` being negative until a
        // path has been bound.
        no::init(*g_work);
    }
    return g_work.get();
}

// The variable is looked up again at each call, so a change applies from the next command. An
// empty value counts as not set.
no::HostFiles host() {
    const char *root = std::getenv("KO_HOST_ROOT");
    return no::HostFiles(root && *root ? root : "/");
}

// The text goes through "%s", so a percent sign in it is not taken as a format. Clearing
// afterwards lets a loop reuse the same buffer without printing lines twice.
void print(int cn, no::Lines &out) {
    if (!out.text().empty()) sv_printf(cn, "%s", out.text().c_str());
    out.clear();
}

// Binds the work space to the system of `path` on first use: every system
// channel's card and channel of card.
Kelvane3NetOpt *bind(int cn, int path) {
    Kelvane3NetOpt *w = work(cn);
    // A negative path is not bound, and a work space that is already bound comes back as it is, so
    // the channel table is filled only once.
    if (!w || path < 0 || w->path >= 0) return w;
    const int nchan = klv3_get_num_chan(path);
    if (nchan < 0) {
        sv_printf(cn, "! ERROR reading number of channels from path %d: %s\n", path,
                  klv3_get_error_message());
        return nullptr;
    }
    const int ncards = klv3_get_num_cards(path);
    // Checked before the loop below writes, because the card and channel tables of the work space
    // have these fixed sizes.
    if (ncards > KLV3_NET_OPT_CARDS || nchan > KLV3_NET_OPT_CHANS) {
        sv_printf(cn,
                  "! ERROR: path %d has %d cards and %d channels; network optimisation holds at "
                  "most %d cards and %d channels\n",
                  path, ncards, nchan, KLV3_NET_OPT_CARDS, KLV3_NET_OPT_CHANS);
        return nullptr;
    }
    for (int ch = 0; ch < nchan; ++ch) {
        int leaf = 0, idx = 0, card = 0;
        if (klv3_resolve_path_chan_card(path, ch, &leaf, &idx, &card) < 0) {
            sv_printf(cn, "! ERROR: Error resolving chan : %s\n", klv3_get_error_message());
            return nullptr;
        }
        w->chan[ch].card = card;
        w->chan[ch].chan_of_card = idx;
    }
    // Set last, so a channel that fails to resolve leaves the work space unbound and the next call
    // starts again from channel 0.
    w->path = path;
    return w;
}

// The path's card count and first card; false after an error line.
bool cards_of(int cn, int path, const char *message, int &ncards, int &first) {
    // `message` is used as the format itself, so it must hold exactly one %s, for the library's
    // error text.
    ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, message, klv3_get_error_message());
        return false;
    }
    first = Klv3Sys[path].startingCard;
    return true;
}

// Sleeps `seconds`, ending early on ^C.
void pause_for(double seconds) {
    // Counted in whole seconds of the system clock: fractions of `seconds` are dropped, and a
    // pause of 1 s ends once the clock shows the next second.
    const auto end = std::time(nullptr) + static_cast<std::time_t>(seconds);
    // Slices of 50 ms keep the wait responsive: a stop request is looked for between two slices
    // instead of after the whole delay.
    timespec slice{0, 50000000L};
    while (!sv_should_stop() && std::time(nullptr) < end) ::nanosleep(&slice, nullptr);
}

// ---------------------------------------------------------------------------
// show-irqs

int show_interrupts(int quals, int cn, const char *name) {
    // With no qualifiers this is a single pass without a pause, which is what the interrupt
    // searches ask for through one_reading.
    double delay = 0;
    int passes = 1;
    const bool with_delay = quals & SI_DELAY, with_passes = quals & SI_NUM_PASS;
    // A delay without num-pass takes two passes, so that the second shows the change over the
    // delay. For example, delay 5 alone gives 2 passes and delay 5 with num-pass 10 gives 10.
    if (with_delay) {
        delay = Qualifier[kDelayQual].IntArg;
        passes = with_passes ? Qualifier[kNumPassQual].IntArg : 2;
    }
    // Several passes need a pause between them: num-pass 4 alone, or with delay 0, becomes 4
    // passes with a delay of 1 s. Delay 0 without num-pass does not come here and runs its 2
    // passes without a pause.
    if ((with_delay && delay == 0 && with_passes) || (with_passes && !with_delay)) {
        sv_printf(cn, "# Using default delay of 1 s\n");
        delay = 1;
        passes = Qualifier[kNumPassQual].IntArg;
    }
    Kelvane3NetOpt *w = work(cn);
    if (!w) return -1;
    const no::HostFiles files = host();
    const std::string file = (quals & SI_SOFTIRQS) ? "/proc/softirqs" : "/proc/interrupts";
    bool opened = false;
    std::optional<std::string> text = files.read(file, &opened);
    // `opened` separates a file that cannot be opened from one that opens but cannot be read,
    // which is reported further down with errno.
    if (!opened) {
        sv_printf(cn, "! ERROR Cannot open %s\n", files.path(file).c_str());
        return -1;
    }
    // A negative count ends successfully once the file is known to open, before a module is made.
    // A count of 0 still makes the module but takes no pass.
    if (passes < 0) return 0;
    if (!text) {
        sv_printf(cn, "! ERROR reading %s, errno=%d\n", file.c_str(), errno);
        return -1;
    }
    no::Lines out;
    no::CounterLayout layout;
    // This first text only settles the layout, meaning the CPUs and lines that give the module its
    // size. The counting passes read the file afresh.
    const int rc = no::counters_setup(*text, file, *w, layout, out);
    print(cn, out);
    if (rc != 0) return -1;
    // The pointers borrow the strings of layout.labels, so `layout` must stay alive and unchanged
    // while they are in use. The null entry ends the list.
    std::vector<const char *> labels;
    for (const std::string &l : layout.labels) labels.push_back(l.c_str());
    labels.push_back(nullptr);
    mh_com *head = nullptr;
    MOD_IMAGE3D *mod = app_mkmod3d(cn, name, layout.ncpu, layout.nlines(), 2, "CPU", "INT",
                                   "Val/Delta", labels.data(), 2, &head);
    if (!mod) return -1;
    // Gives back the link to the module on every way out below, including the early returns on
    // errors and on a stop.
    struct Unlink {
        mh_com *h;
        ~Unlink() { munlink(h); }
    } unlink{head};
    // The cast comes first so that the product is worked out in size_t rather than int.
    const std::size_t plane = static_cast<std::size_t>(layout.ncpu) * layout.nlines();
    // The planes are counted in this process and written into the module
    // after each pass through the module access calls: another process may
    // truncate or rewrite the module at any time.
    ko::datamod::ModuleShape shape;
    // Both planes lie one after the other. With 8 CPUs and 100 lines, `plane` is 800, the vector
    // holds 1600 doubles and `bytes` is 12800.
    std::vector<double> planes(2 * plane);
    const std::int64_t bytes = static_cast<std::int64_t>(planes.size() * sizeof(double));
    std::string why = ko::datamod::read_shape(mod, name, shape);
    // The module's present contents are loaded before the first pass, so counters_pass starts from
    // the counts an earlier call stored. Starting from zeros would lose the change since that
    // call.
    if (why.empty()) why = ko::datamod::read_span(mod, shape.data_offset, planes.data(), bytes);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    // Views into `planes`, which must therefore not be resized from here on. The first holds the
    // values and the second the changes.
    const std::span<double> plane0(planes.data(), plane), plane1(planes.data() + plane, plane);
    if (sv_should_stop()) return 0;
    for (int pass = 1; pass <= passes; ++pass) {
        text = files.read(file, &opened);
        if (!text) {
            sv_printf(cn, "! ERROR Cannot open %s\n", files.path(file).c_str());
            return -1;
        }
        // The result is kept aside until the planes have been stored and the messages printed.
        // Only then does a failed pass end the command.
        const int prc = no::counters_pass(*text, layout, plane0, plane1, out);
        // A pass that failed keeps the counts it could read, as stored.
        why = ko::datamod::write_span(mod, shape.data_offset, planes.data(), bytes);
        print(cn, out);
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return -1;
        }
        if (prc != 0) return -1;
        if (sv_should_stop()) return 0;
        // The pause also follows the last pass, so 2 passes with a delay of 1 s pause twice. A
        // stop request is tested first and skips it.
        if (delay > 0) pause_for(delay);
    }
    return 0;
}

// The command proper is a thin wrapper; the work sits in show_interrupts so that the searches can
// take a reading without going through the command line.
int kelvane3_show_interrupts(int quals, int cn, const char *name) {
    return show_interrupts(quals, cn, name);
}

// ---------------------------------------------------------------------------
// Interfaces, CPUs, interrupts

// The host side of each card's data link, as the path was configured.
std::vector<std::uint32_t> card_hosts(int path, int ncards) {
    // Entry k belongs to card k. A card without a usable path gets 0 instead of being left out,
    // which keeps the positions in step with the card numbers.
    std::vector<std::uint32_t> hosts;
    const KLV3Path &p = Klv3Sys[path];
    for (int k = 0; k < ncards && k < KLV3_NET_OPT_CARDS; ++k) {
        // Unless the type is 1, the path is its own single card: card 0 uses `path` and later
        // cards get -1. For type 1 the card's own path comes from sub_path; with sub_path 4 and 5,
        // card 1 uses path 5. The bound keeps the index inside sub_path.
        const int leaf = p.type != 1          ? (k == 0 ? path : -1)
                         : k < KLV3_MAX_CARDS ? p.sub_path[k]
                                              : -1;
        // The range test must come before Klv3Sys is indexed, as `leaf` can be -1 here.
        hosts.push_back(klv3::path_in_range(leaf) ? no::ipv4_of(Klv3Sys[leaf].host10GIPaddr) : 0);
    }
    return hosts;
}

// Matches the host address of each card against the addresses of this machine's interfaces and
// leaves the outcome in the work space, where cpu_info and irq-by-nic look for it. Other steps
// call it with a null `file` when they only need the work space filled.
int find_net_if(int cn, int path, const char *file) {
    int ncards = 0, first = 0;
    if (!cards_of(cn, path, "! ERROR: reading starting card indexx :%s\n", ncards, first))
        return klv3_get_num_cards(path);
    Kelvane3NetOpt *w = bind(cn, path);
    if (!w) return -1;
    std::unique_ptr<ko::klv3cmd::ScriptFile> results;
    if (file && *file) {
        // Opened before the search, so a file name that cannot be written is reported before any
        // matching is done.
        results = std::make_unique<ko::klv3cmd::ScriptFile>(file);
        if (!*results) {
            sv_printf(cn, "! EROR: Cannot open output file %s: %s\n", file, results->why());
            return -1;
        }
    }
    int rc = 0;
    const auto addrs = no::host_addresses();
    if (!addrs) {
        sv_printf(cn, "! ERROR reading network interface info\n");
        rc = -1;
    } else {
        no::Lines out;
        std::string lines;
        // The lines for the file are collected only when a file was asked for. Messages are
        // printed whether or not the matching succeeded.
        rc = no::match_interfaces(*w, card_hosts(path, ncards), *addrs, out,
                                  results ? &lines : nullptr);
        print(cn, out);
        if (results) results->write(lines);
    }
    // Given up (not closed) after an error: the old file stays.
    if (results && rc == 0 && !results->close()) {
        sv_printf(cn, "! ERROR: Cannot write output file %s: %s\n", file, results->why());
        rc = -1;
    }
    return rc;
}

int kelvane3_find_net_if(int, int cn, int path, const char *file) {
    return find_net_if(cn, path, file);
}

// The find-cpus steps: interfaces when the first card has none, online
// CPUs, physical cores and sockets, local CPUs.
int cpu_info(int cn, int path) {
    Kelvane3NetOpt *w = bind(cn, path);
    if (!w) return -1;
    // An empty name on card 0 means the interfaces have not been found yet. When it is already
    // filled, the earlier search is reused.
    if (w->card[0].if_name[0] == '\0' && find_net_if(cn, path, nullptr) != 0) return -1;
    const int ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, "! ERROR: Reading number of cards : %s\n", klv3_get_error_message());
        return -1;
    }
    const no::HostFiles files = host();
    no::Lines out;
    // Each step runs only when the one before it returned 0, since they build up the same work
    // space. The collected lines are printed in either case, so the reason for a failure reaches
    // the user.
    int rc = no::read_online(files, *w, out);
    if (rc == 0) rc = no::cpu_physical(files, *w, out);
    if (rc == 0) rc = no::if_cpu(files, *w, ncards, out);
    print(cn, out);
    return rc == 0 ? 0 : -1;
}

int kelvane3_net_opt_cpu_info(int, int cn, int path) {
    return cpu_info(cn, path);
}

// Works from what the work space already holds. The two searches and irq-by-nic see to it that
// interfaces and an interrupt reading are there before they call this.
int card_to_irq(int cn, int path) {
    int ncards = 0, first = 0;
    if (!cards_of(cn, path, "! ERROR: reading starting card index :%s\n", ncards, first))
        return klv3_get_num_cards(path);
    Kelvane3NetOpt *w = bind(cn, path);
    if (!w) return -1;
    if (ncards == 0) return 0;
    no::Lines out;
    const int rc = no::card_to_irq(*w, ncards, out);
    print(cn, out);
    return rc;
}

int kelvane3_card_to_irq(int, int cn, int path) {
    return card_to_irq(cn, path);
}

// The "irqs" module of the searches: one more reading, then its planes,
// read as a copy checked against the module (another process may truncate
// or rewrite it at any time).
struct IrqModule {
    // A non-null `head` means a link is held, which the destructor gives back. Pass the object by
    // reference: a copy would release the same link a second time.
    mh_com *head = nullptr;
    void *mod = nullptr;
    int ncpu_ = 0;
    std::vector<double> plane1_;
    ~IrqModule() {
        if (head) munlink(head);
    }
    // Copies the second plane of the module as it is now; false after an
    // error line.
    bool read(int cn) {
        ko::datamod::ModuleShape shape;
        std::string why = ko::datamod::read_shape(mod, kIrqModule, shape);
        // The second plane can be used only if there are at least two of them and the elements are
        // doubles. The limit on nx lets the CPU count fit the int it is stored in.
        if (why.empty() && (shape.kind != 1 || shape.data_type != DATA_DOUBLE || shape.nt < 2 ||
                            shape.nx > INT32_MAX))
            why = std::string("module '") + kIrqModule +
                  "' is not a 3D module of doubles with two planes";
        const std::int64_t n = shape.nx * shape.ny;
        if (why.empty()) {
            plane1_.resize(static_cast<std::size_t>(n));
            // Copies the plane at t = 1, the changes since the previous reading, at 8 bytes per
            // double. For 8 CPUs and 100 lines that is 800 values or 6400 bytes.
            why = ko::datamod::read_span(mod, shape.offset_of(0, 0, 1), plane1_.data(), n * 8);
        }
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return false;
        }
        // Updated only after a complete copy. After a false return the count and the plane need
        // not belong together, and the callers here give up.
        ncpu_ = static_cast<int>(shape.nx);
        return true;
    }
    int ncpu() const { return ncpu_; }
    // A view of the copy held here, valid until the next read, which may resize it.
    std::span<const double> plane1() const { return plane1_; }
};

// Passing 0 for the qualifiers means one pass over /proc/interrupts and no use of the Qualifier
// slots, which at that time belong to the calling command. Afterwards the second plane covers the
// time since the reading before.
int one_reading(int cn) {
    return show_interrupts(0, cn, kIrqModule);
}

int link_irqs(int cn, IrqModule &m) {
    const char *name = kIrqModule;
    void *data = nullptr;
    // The module must already exist, so the callers take a reading first. On failure `head` is put
    // back to null to keep the destructor from releasing a link that was never made.
    if (_os_link(&name, &m.head, &data, nullptr, nullptr) != 0) {
        sv_printf(cn, "! Cannot link to data module %s\n", kIrqModule);
        m.head = nullptr;
        return -1;
    }
    m.mod = data;
    return 0;
}

// Exercises one card at a time with a scope read and takes an interrupt reading after each. The
// change between two readings then shows which interrupts that card's data used.
int find_scope_irq(int cn, int path) {
    const int ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, "! ERROR: Cannot read number of cards: %s \n", klv3_get_error_message());
        return ncards;
    }
    Kelvane3NetOpt *w = bind(cn, path);
    if (!w) return -1;
    if (int rc = find_net_if(cn, path, nullptr); rc != 0) return rc;
    // Histogramming is stopped before the first reading, so that its traffic does not add to the
    // counts credited to the scope reads.
    if (int rc = klv3_histogram_stop(path, -1); rc < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return rc;
    }
    // This reading creates the module that link_irqs needs and is the starting point for card 0.
    // Inside the loop, the reading after one card is the starting point for the next.
    if (int rc = one_reading(cn); rc != 0) return rc;
    IrqModule m;
    if (link_irqs(cn, m) != 0) return -1;
    if (int rc = card_to_irq(cn, path); rc != 0) return rc;
    // Bounded by the table size as well as by the card count, since the results are stored per
    // card in the work space.
    for (int k = 0; k < std::min(ncards, KLV3_NET_OPT_CARDS); ++k) {
        if (int rc = klv3_read_scope_data(path, k); rc < 0) {
            sv_printf(cn, "! ERROR reading scope data: %s\n", klv3_get_error_message());
            (void)ko::calib::stopped(cn); // the stop line when the read was stopped
            return rc;
        }
        if (int rc = one_reading(cn); rc != 0) return rc;
        if (!m.read(cn)) return -1;
        no::Lines analysis;
        const no::Use u = no::analyse_use(*w, k, m.plane1(), m.ncpu(), analysis);
        // `entry` is a position in the work space's interrupt table, not an interrupt number; the
        // number is looked up for the message.
        for (const auto &[entry, use] : u.used)
            sv_printf(cn, "# Card %d : irq %d num = %g\n", k, w->irq[entry].irq_num, use);
        sv_printf(cn, "# Card %d: Most used IRQ=%d, num_used=%d\n", k, u.most_irq, u.num_used);
        kelvane3_net_opt_card &c = w->card[k];
        c.scope_irq_num = u.most_irq;
        c.scope_num_used = u.num_used;
        // Cleared before the spread test, so that a repeated search does not keep the flag of an
        // earlier one.
        c.scope_needs_all_card = 0;
        print(cn, analysis);
        if (u.spread) {
            sv_printf(cn, "# ....  scope data spread over multiple IRQS USING ALL.\n");
            c.scope_needs_all_card = 1;
        }
    }
    return 0;
}

int kelvane3_net_opt_find_scope_irq(int, int cn, int path) {
    return find_scope_irq(cn, path);
}

// Waits for the time frame generator of `card` to finish (bit 25 clear,
// or bit 26 or 27 set), or ^C.  False after a read failure.
bool wait_frames(int cn, int path, int card) {
    for (;;) {
        std::uint32_t v = 0;
        if (klv3_get_glob_time_statA(path, card, &v) < 0) {
            sv_printf(cn, "! ERROR: Cannot read timing status: %s\n", klv3_get_error_message());
            return false;
        }
        // The low 24 bits of the status word are shown as the frame number.
        klv3::print("frame=%d\n", static_cast<int>(v & 0xFFFFFF));
        // With v = 0x02000005, only bit 25 is set above frame 5, so the wait goes on; with bit 25
        // clear, or with 0x04000000 added, it ends. A stop request also returns true, so a caller
        // cannot tell it from a finished run.
        if (!(v & (1u << 25)) || (v & (3u << 26)) || sv_should_stop()) return true;
        // Polls every 200 ms, so the end of a run is noticed up to about that much late.
        timespec step{0, 200000000L};
        ::nanosleep(&step, nullptr);
    }
}

// Writes every channel's trigger B back with `enable` 3 for channels of
// card j (all when j < 0) and 0 for the others.
bool enable_chan_of_card(int cn, Kelvane3NetOpt &w, int path, int nchan, int j) {
    for (int ch = 0; ch < nchan; ++ch) {
        Kelvane3_TriggerB t{};
        // The order inside the condition matters: read, then change `enable`, then write back. A
        // failed read short-circuits, so nothing is written, and the other trigger settings keep
        // the values that were read. With j = 2, channels whose chan_of_card is 2 get 3 and the
        // others 0; with j = -1, all get 3.
        if (klv3_get_trigger_b(path, ch, &t) < 0 ||
            (t.enable = (j < 0 || w.chan[ch].chan_of_card == j) ? 3 : 0,
             klv3_set_trigger_b(path, ch, &t) < 0)) {
            sv_printf(cn, "! ERROR getting trigger set-up: %s\n", klv3_get_error_message());
            return false;
        }
    }
    return true;
}

// Puts the registers, BRAM and triggers into a known state before generating data, so that the
// search does not depend on a real signal. The steps build on each other, and the first failure
// ends the set-up.
int setup_playback(int cn, int path) {
    sv_printf(cn, "# Setting system to use playback data to exercise all channels\n");
    if (klv3_register_init(path, -1) < 0) {
        sv_printf(cn, "! ERROR setting up for playback : init registers : %s\n",
                  klv3_get_error_message());
        return -1;
    }
    if (klv3_bram_init(path, -1, -1, -1.0) < 0 || klv3_set_chan_cont(path, -1, 0x20000004) < 0) {
        sv_printf(cn, "! ERROR setting up for playback : init BRAM : %s\n",
                  klv3_get_error_message());
        return -1;
    }
    // The braces zero the whole struct, so trigger fields not named below are written as 0.
    Kelvane3_TriggerB t{};
    t.avemode = 1;
    t.enable = 3;
    t.scaled_thres_mode = 9;
    t.arm_thres = 50;
    t.end_thres = 25;
    t.rearm_thres = 75;
    t.data_delay = 66;
    t.event_time = 3;
    t.over_thres_delay = 3;
    t.over_thres_trim = 2;
    if (klv3_set_trigger_b(path, -1, &t) < 0) {
        sv_printf(cn, "! ERROR setting up for playback : Setting triggers: %s\n",
                  klv3_get_error_message());
        return -1;
    }
    // Goes through the command interpreter as if typed: for path 0 the line is "kelvane3 playback
    // generate-high-rate 0 -1 80".
    const std::string line =
        ko::string_printf("kelvane3 playback generate-high-rate %d -1 80", path);
    if (ko::run_as_typed(cn, line) < 0) {
        sv_printf(cn, "! ERROR setting up for playback : generating playback data\n");
        return -1;
    }
    return 0;
}

// The check run's histograms: bins read per channel.
constexpr int kCheckBins = 4096;
// Run data format of the check run (klv3_format_run's last argument).
constexpr int kCheckRunFormat = 12;

// A one-second run of every channel (each frame of kFrameCycles), to see
// that every channel counts: false after an error line when no channel
// does or the run fails.  Channels that count too little are named in an
// error line and `*some_low` set: the search goes on, and fails at its end.
bool check_channels_count(int cn, int path, int ipxr, int nchan, bool *some_low) {
    const char *check = "! ERROR checking system will histogram: ";
    sv_printf(cn, "# Running system for 1 s to check all channel are receiving counts\n");
    // Format, clear, timing, start: each step must succeed before the next, so the histograms read
    // at the end hold only counts of this run.
    if (klv3_format_run(path, -1, 0, 0, 0, 0, 0, kCheckRunFormat) < 0) {
        sv_printf(cn, "%sSetting run data format: %s\n", check, klv3_get_error_message());
        return false;
    }
    if (klv3_histogram_clear(path, 0, nchan, 0, 2) < 0) {
        sv_printf(cn, "%sClearing memory: %s\n", check, klv3_get_error_message());
        return false;
    }
    if (klv3_ipxr_setup2(path, ipxr, 1, kFrameCycles, 0, 3, 0, 0, 0) < 0) {
        sv_printf(cn, "%sSetting up IPXR : %s\n", check, klv3_get_error_message());
        return false;
    }
    if (klv3_histogram_start(path, -1) < 0) {
        sv_printf(cn, "%sStarting Acquisition : %s\n", check, klv3_get_error_message());
        return false;
    }
    if (!wait_frames(cn, path, ipxr)) {
        sv_printf(cn, "%sStarting Acquisition : %s\n", check, klv3_get_error_message());
        return false;
    }
    // One buffer serves all channels in turn; each read fills all 4096 bins again.
    std::vector<std::uint32_t> bins(kCheckBins);
    int low = 0;
    for (int ch = 0; ch < nchan; ++ch) {
        if (klv3_histogram_read4d(path, bins.data(), 0, 0, ch, 0, kCheckBins, 1, 1, 1) < 0) {
            sv_printf(cn, "%sReading data : %s\n", check, klv3_get_error_message());
            return false;
        }
        // Summed in 64 bits: 4096 bins of up to 4294967295 counts come to about 1.8e13, far beyond
        // 32 bits.
        long long sum = 0;
        for (std::uint32_t b : bins) sum += b;
        // A sum of 19999 is reported and 20000 is enough. The cast to int in the message loses
        // nothing, as only sums below the limit get there.
        if (sum < kGoodCounts) {
            sv_printf(cn, "# WARNING: Chan %d: Count %d < %d\n", ch, static_cast<int>(sum),
                      kGoodCounts);
            ++low;
        }
    }
    // With no counting channel at all there would be no traffic to trace, so the search ends here.
    // If only some are low, it can still learn from the rest.
    if (nchan == 0 || low == nchan) {
        sv_printf(cn, "! ERROR: Cannot find good counts on any channel. System should be setup to "
                      "allow IPXR control with moderate count rate or real or playback data\n");
        return false;
    }
    if (low > 0)
        sv_printf(cn, "! ERROR: Too few counts on %d channels need minimum of %d\n", low,
                  kGoodCounts);
    *some_low = low > 0;
    return true;
}

// The interrupt each channel of card channel j uses most, from the counts
// of the run with only those channels enabled.
void record_hist_irqs(int cn, Kelvane3NetOpt &w, IrqModule &m, int nchan, int j) {
    // One reading serves all cards at once: every channel at position j is analysed against its
    // own card, using the same plane of changes.
    for (int ch = 0; ch < std::min(nchan, KLV3_NET_OPT_CHANS); ++ch) {
        kelvane3_net_opt_chan &c = w.chan[ch];
        if (c.chan_of_card != j) continue;
        no::Lines analysis;
        const no::Use u = no::analyse_use(w, c.card, m.plane1(), m.ncpu(), analysis);
        for (const auto &[entry, use] : u.used)
            sv_printf(cn, "# Card %d: Chan of card %d: Chan=%d: irq %d num = %g\n", c.card, j, ch,
                      w.irq[entry].irq_num, use);
        sv_printf(cn, "# Card %d: Chan of card %d: Chan=%d: Most used IRQ=%d, num_used=%d\n",
                  c.card, j, ch, u.most_irq, u.num_used);
        // Stored per channel, with the flag cleared before the spread test, so that a new search
        // replaces the earlier result completely.
        c.hist_irq_num = u.most_irq;
        c.hist_num_used = u.num_used;
        c.hist_needs_all_card = 0;
        print(cn, analysis);
        if (u.spread) {
            sv_printf(cn, "# ....  hist data spread over multiple IRQS USING ALL.\n");
            c.hist_needs_all_card = 1;
        }
    }
}

// Runs one frame with only card channel j of every card enabled and
// records its interrupts: 0, or the result after an error line.  A timing
// status that cannot be read ends the wait with its error line and clears
// `*whole`: the search goes on, and fails at its end.
int run_chan_of_card(int cn, Kelvane3NetOpt &w, IrqModule &m, int path, int ipxr, int nchan, int j,
                     bool *whole) {
    sv_printf(cn, "# Enabling chan of card %d on all cards\n", j);
    // The triggers are changed while the system is armed or paused, before it is told to continue,
    // so the frame runs with the new selection from its start.
    if (!enable_chan_of_card(cn, w, path, nchan, j)) return -1;
    if (int rc = klv3_histogram_continue(path, -1); rc < 0) {
        sv_printf(cn, "! ERROR : Cannot Continue system\n");
        return rc;
    }
    if (!wait_frames(cn, path, ipxr)) *whole = false;
    // Pausing after the frame leaves the system ready for the next card channel, whose run begins
    // with a continue.
    if (int rc = klv3_histogram_pause(path, -1); rc < 0) {
        sv_printf(cn, "! ERROR : Cannot pause system\n");
        return rc;
    }
    // Holds the change since the reading of the previous card channel, or since the starting
    // reading for the first one.
    if (int rc = one_reading(cn); rc != 0) return rc;
    if (!m.read(cn)) return -1;
    record_hist_irqs(cn, w, m, nchan, j);
    return 0;
}

// Enables the same card channel on all cards together, runs a frame and sees which interrupts
// grew. The number of runs is thus the channels per card and not the total: 4 cards of 8 channels
// take 8 runs, not 32.
int find_hist_irq(int quals, int cn, int path) {
    const int ipxr = (quals & FH_IPXR_CARD) ? Qualifier[kIpxrCardQual].IntArg : 0;
    Kelvane3NetOpt *w = bind(cn, path);
    if (!w) return -1;
    const int ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, "! ERROR: Cannot read number of cards: %s \n", klv3_get_error_message());
        return ncards;
    }
    const int cpc = klv3_get_chans_per_card(path);
    const int nchan = klv3_get_num_chan(path);
    if (cpc < 0 || nchan < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return -1;
    }
    // The playback set-up replaces register and trigger settings, so no-playback is the way to
    // search with a signal and set-up that are already in place.
    if (!(quals & FH_NO_PLAYBACK) && setup_playback(cn, path) != 0) return -1;
    bool some_low = false;
    if (!check_channels_count(cn, path, ipxr, nchan, &some_low)) return -1;

    if (int rc = find_net_if(cn, path, nullptr); rc != 0) return rc;
    // Stops what the check run left going before the starting reading, so that its interrupts are
    // not counted for the first card channel.
    if (int rc = klv3_histogram_stop(path, -1); rc < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return rc;
    }
    // Must come before link_irqs, which needs the module to exist, and before card_to_irq, which
    // works on the interrupts of the work space.
    if (int rc = one_reading(cn); rc != 0) return rc;
    IrqModule m;
    if (link_irqs(cn, m) != 0) return -1;
    if (int rc = card_to_irq(cn, path); rc != 0) return rc;

    // Sets up as many frames as there are channels per card, one for each turn of the loop below.
    if (klv3_ipxr_setup2(path, ipxr, cpc, kFrameCycles, 1, 3, 0, 0, 0) < 0) {
        sv_printf(cn, "! ERROR : Cannot setup IPXR\n");
        return -1;
    }
    if (int rc = klv3_histogram_clear(path, 0, nchan, 0, cpc); rc < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return rc;
    }
    sv_printf(cn, "# Running system enabling each channel to see which interrupts are used\n");
    // Armed once for the whole search; the loop then moves it on with a continue and a pause for
    // each card channel.
    if (int rc = klv3_histogram_arm(path, -1); rc < 0) {
        sv_printf(cn, "! ERROR : Cannot arm system\n");
        return rc;
    }
    bool whole = true;
    for (int j = 0; j < cpc; ++j)
        if (int rc = run_chan_of_card(cn, *w, m, path, ipxr, nchan, j, &whole); rc != 0) return rc;
    // The last run left only the highest card channel enabled, so every channel is enabled again.
    if (!enable_chan_of_card(cn, *w, path, nchan, -1)) return -1;
    // Errors it went on after: channels that counted too little, a wait
    // that could not read the timing status.
    return some_low || !whole ? -1 : 0;
}

int kelvane3_net_opt_find_hist_irq(int quals, int cn, int path) {
    return find_hist_irq(quals, cn, path);
}

// ---------------------------------------------------------------------------
// Assignment, results, CPU sets

int kelvane3_net_opt_assign_by_nic(int quals, int cn, int path) {
    no::AssignOptions opt;
    // Counts the scope choices, because a later one overwrites scope_mode: scope-near-irq with
    // scope-wide would leave 3, but `modes` is 2 and the command is refused.
    int modes = 0;
    if (quals & BN_WITH) opt.scope_mode = 1, ++modes;
    if (quals & BN_NEAR) opt.scope_mode = 2, ++modes;
    if (quals & BN_WIDE) opt.scope_mode = 3, ++modes;
    if (modes > 1) {
        sv_printf(cn, "! ERROR: Please specify at most 1 scope CPU choice\n");
        return -1;
    }
    if (quals & BN_FIRST_CPU) opt.first_cpu = Qualifier[kFirstCpuQual].IntArg;
    if (opt.first_cpu < 0) {
        sv_printf(cn, "! ERROR: Expected %s >= 0, not %d\n", "first-cpu", opt.first_cpu);
        return -1;
    }
    opt.hist_near = (quals & BN_HIST_NEAR) != 0;
    Kelvane3NetOpt *w = bind(cn, path);
    if (!w) return -1;
    const int ncards = klv3_get_num_cards(path);
    // The channel count is not asked for after a failed card count, so the error text printed
    // below belongs to the call that failed.
    const int nchan = ncards < 0 ? ncards : klv3_get_num_chan(path);
    if (ncards < 0 || nchan < 0) {
        sv_printf(cn, "! ERROR: Reading number of cards : %s\n", klv3_get_error_message());
        return ncards < 0 ? ncards : nchan;
    }
    // From here on only what is missing is gathered: interfaces if card 0 has no name, a reading
    // if the first interrupt entry is still negative, CPUs if none are known to be online. The
    // matching of cards to interrupts is done each time.
    if (w->card[0].if_name[0] == '\0')
        if (int rc = find_net_if(cn, path, nullptr); rc != 0) return rc;
    if (w->irq[0].irq_num < 0)
        if (int rc = one_reading(cn); rc != 0) return rc;
    if (card_to_irq(cn, path) != 0) return -1;
    if (CPU_COUNT(&w->online) == 0 && cpu_info(cn, path) != 0) return -1;
    no::Lines out;
    const int rc = no::assign_by_nic(*w, ncards, nchan, opt, out);
    print(cn, out);
    return rc;
}

int kelvane3_net_opt_results(int, int cn, int path, const char *irq_file, const char *cpu_file) {
    // Tests the pointer directly instead of calling work(), which would create an empty work space
    // just to show it.
    if (!g_work) {
        sv_printf(cn, "! ERROR: No network optimisation results to show\n");
        return -1;
    }
    // Results without the host's CPUs would read as a host of none.
    if (CPU_COUNT(&g_work->online) == 0) {
        sv_printf(cn,
                  "! ERROR: No CPU topology has been read: run 'kelvane3 net-opt find-cpus "
                  "%d' first\n",
                  path);
        return -1;
    }
    const int ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, "! ERROR: reading starting card index :%s\n", klv3_get_error_message());
        return ncards;
    }
    // A channel count that cannot be read is taken as 0, so the results for the cards are still
    // shown.
    const int nchan = std::max(klv3_get_num_chan(path), 0);
    std::unique_ptr<ko::klv3cmd::ScriptFile> irq_out, cpu_out;
    // Both files are opened before anything is shown, and a null or empty name means that script
    // is not wanted. If the second cannot be opened, the first is dropped without being closed.
    for (auto [name, out] : {std::pair{irq_file, &irq_out}, std::pair{cpu_file, &cpu_out}}) {
        if (!name || !*name) continue;
        *out = std::make_unique<ko::klv3cmd::ScriptFile>(name);
        if (!**out) {
            sv_printf(cn, "! ERROR: Cannot open script fie '%s' for write: %s\n", name,
                      (*out)->why());
            return -1;
        }
    }
    no::Lines out;
    std::string irq_lines, cpu_lines;
    // The scripts are built up in strings and written afterwards. A null pointer tells results()
    // that the script was not asked for.
    no::results(*g_work, path, ncards, nchan, out, irq_out ? &irq_lines : nullptr,
                cpu_out ? &cpu_lines : nullptr);
    print(cn, out);
    int rc = 0;
    // A file that cannot be written does not keep the other from being written; the failure is
    // remembered in `rc`.
    for (auto [file, lines, name] : {std::tuple{irq_out.get(), &irq_lines, irq_file},
                                     std::tuple{cpu_out.get(), &cpu_lines, cpu_file}}) {
        if (!file) continue;
        file->write(*lines);
        if (!file->close()) {
            sv_printf(cn, "! ERROR: Cannot write script file '%s': %s\n", name, file->why());
            rc = -1;
        }
    }
    return rc;
}

// The CPU range of scope-set and hist-set; false after an error line.
bool range(int cn, int first, int last, int step, cpu_set_t &set) {
    // Only a negative step is refused here. A step of 0 and the first and last CPU go to cpu_range
    // as given.
    if (step < 0) {
        sv_printf(cn, "! ERROR: Expected %s >= 0, not %d\n", "step", step);
        return false;
    }
    set = no::cpu_range(first, last, step);
    return true;
}

// `set` is not initialised until range has succeeded, so the early return must stay ahead of its
// use.
int kelvane3_scope_cpu_set(int, int cn, int path, int card, int first, int last, int step) {
    cpu_set_t set;
    if (!range(cn, first, last, step, set)) return -1;
    const int rc = klv3_scope_cpu_set(path, card, &set);
    if (rc < 0) sv_printf(cn, "! ERROR: setting CPU SET : %s\n", klv3_get_error_message());
    return rc;
}

// Takes a channel where scope-set takes a card; otherwise the arguments are alike, which is why
// both commands share kSetArgs.
int kelvane3_hist_cpu_set(int, int cn, int path, int chan, int first, int last, int step) {
    cpu_set_t set;
    if (!range(cn, first, last, step, set)) return -1;
    const int rc = klv3_hist_cpu_set(path, chan, &set);
    if (rc < 0) sv_printf(cn, "! ERROR: setting CPU SET : %s\n", klv3_get_error_message());
    return rc;
}

} // namespace

// clang-format off
PARSE_TREE kelvane3_net_opt_tree[] = {
    PT_COMMAND("show-irqs", "Read number of IRQs from /proc/interrupts and store in data module for display by vyld. t=1 shows change since previous call", "Module name for results/Delay to between passes/Number of passes to take/Read the soft irqs file", kShowIrqsArgs, kelvane3_show_interrupts),
    PT_COMMAND("find-interfaces", "Find the network interfaces used for each card.", "Path/File name for results", kFindIfArgs, kelvane3_find_net_if),
    PT_COMMAND("find-cpus", "Scan the system running to find what CPUS are present", "Path to find network cards", kPathArgs, kelvane3_net_opt_cpu_info),
    PT_COMMAND("card-to-irq", "Find which cards service which IRQS", "Path", kPathArgs, kelvane3_card_to_irq),
    PT_COMMAND("find-hist-irq", "Scan the system running histogramming to find which IRQs are used", "Path/Do not generate playback data/Card wired for IPXR (default 0)", kFindHistArgs, kelvane3_net_opt_find_hist_irq),
    PT_COMMAND("find-scope-irq", "Scan the system running klv3_read_scope_data card at a time to find which IRQ is used", "Path", kPathArgs, kelvane3_net_opt_find_scope_irq),
    PT_COMMAND("irq-by-nic", "Allocate a different CPU to handle all the IRQS from each NIC", "Path/Allocate scope receive thread to same CPU as IRQ/Allocate scope in same socket as IRQ/Spread scope wideley/First CPU to consider/Histogram thread near scope IRQ CPU", kByNicArgs, kelvane3_net_opt_assign_by_nic),
    PT_COMMAND("show-results", "Show information gained and results of optimisation process so far", "Path/File name for shell script to setup IRQS/File name ko.server script to setup CPU affinity", kResultsArgs, kelvane3_net_opt_results),
    PT_COMMAND("scope-set", "Set which CPU are used by scope mode receive thread on specified card", "Path/Card/First or only CPU id/Last CPU id for range/Step (default 1) for range of CPU ids", kSetArgs, kelvane3_scope_cpu_set),
    PT_COMMAND("hist-set", "Set which CPU are used by histogram receive thread on specified channel", "Path/Channel/First or only CPU id/Last CPU id for range/Step (default 1) for range of CPU ids", kSetArgs, kelvane3_hist_cpu_set),
    PT_END,
};
// clang-format on
