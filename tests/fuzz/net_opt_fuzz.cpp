// libFuzzer harness: the host files of network optimisation, through the
// functions the net-opt commands call, with the files served from memory.
// The first byte chooses: bit 0 clear, interrupt counter files (the first
// reading lays out the rows, two later readings fill the planes, then the
// interfaces' interrupts are found and their use analysed); bit 0 set, the
// CPU files (online list, thread siblings, package ids, each interface's
// local CPUs) then the CPU assignment, with bits 1-2 the scope mode and
// bit 3 histogram threads near their card.  The rest is split at NUL bytes
// into the files, in that order.
//
// Interrupt entries stay within the table with terminated names; counts
// kept are finite and not negative; every CPU chosen is online; the
// physical and local CPU sets lie within the online set; every step ends
// with -1 exactly when it wrote a "! " line.
#include "klv3/card/kelvane3_net_opt_host.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace no = klv3::netopt;

constexpr int kCards = 2;
constexpr int kChans = 4;

// The pieces of the input, by name.
class MemoryHost : public no::HostFiles {
  public:
    explicit MemoryHost(const std::vector<std::string> &pieces) : pieces_(pieces) {}
    std::optional<std::string> read(std::string_view name, bool *opened) const override {
        int k = -1;
        if (name == "/sys/devices/system/cpu/online")
            k = 0;
        else if (name.ends_with("/thread_siblings_list"))
            k = 1;
        else if (name.ends_with("/physical_package_id"))
            k = 2;
        else if (name.ends_with("/local_cpulist"))
            k = 3;
        const bool have = k >= 0 && static_cast<std::size_t>(k) < pieces_.size();
        if (opened) *opened = have;
        if (!have) return std::nullopt;
        return pieces_[static_cast<std::size_t>(k)];
    }

  private:
    const std::vector<std::string> &pieces_;
};

bool subset(const cpu_set_t &a, const cpu_set_t &b) {
    for (int k = 0; k < KLV3_NET_OPT_CPUS; ++k)
        if (CPU_ISSET(static_cast<std::size_t>(k), &a) &&
            !CPU_ISSET(static_cast<std::size_t>(k), &b))
            return false;
    return true;
}

bool online(const Kelvane3NetOpt &w, int k) {
    return k >= 0 && k < KLV3_NET_OPT_CPUS && CPU_ISSET(static_cast<std::size_t>(k), &w.online);
}

// A step's result, checked against its lines: -1 when it wrote a "! "
// line, 0 when it did not; the lines are then dropped.
int step(int rc, no::Lines &out) {
    const std::string &t = out.text();
    const bool error = t.starts_with("! ") || t.find("\n! ") != std::string::npos;
    if (rc != (error ? -1 : 0)) std::abort();
    out.clear();
    return rc;
}

void check_entries(const Kelvane3NetOpt &w) {
    for (const kelvane3_irq_info &e : w.irq) {
        if (::strnlen(e.name, sizeof e.name) == sizeof e.name) std::abort();
        if (e.card < -1 || e.card >= kCards) std::abort();
    }
}

void counters(Kelvane3NetOpt &w, const std::vector<std::string> &pieces) {
    no::Lines out;
    no::CounterLayout layout;
    if (step(no::counters_setup(pieces[0], "/proc/interrupts", w, layout, out), out) != 0) return;
    check_entries(w);
    if (layout.ncpu < 0 || layout.nlines() >= KLV3_NET_OPT_IRQS) std::abort();
    const std::size_t plane = static_cast<std::size_t>(layout.ncpu) * layout.nlines();
    if (plane > (1u << 20)) return;
    std::vector<double> p0(plane, 0), p1(plane, 0);
    for (int pass = 0; pass < 2; ++pass) {
        const std::string &text = pieces[std::min<std::size_t>(pieces.size() - 1, 1 + pass)];
        if (step(no::counters_pass(text, layout, p0, p1, out), out) != 0) return;
        for (double v : p0)
            if (!std::isfinite(v) || v < 0) std::abort();
    }
    // The interfaces named after the first two entries' names.
    for (int k = 0; k < kCards; ++k)
        std::snprintf(w.card[k].if_name, sizeof w.card[k].if_name, "%.4s", w.irq[k].name);
    if (step(no::card_to_irq(w, kCards, out), out) != 0) return;
    check_entries(w);
    for (int k = 0; k < kCards; ++k) {
        const no::Use u = no::analyse_use(w, k, p1, layout.ncpu, out);
        if (u.most < -1 || u.most >= KLV3_NET_OPT_IRQS) std::abort();
        if (u.num_used != static_cast<int>(u.used.size())) std::abort();
        for (const auto &[i, use] : u.used)
            if (i < 0 || i >= KLV3_NET_OPT_IRQS || w.irq[i].card != k || !(use > 0)) std::abort();
    }
}

void cpus(Kelvane3NetOpt &w, const std::vector<std::string> &pieces, std::uint8_t how) {
    const MemoryHost host(pieces);
    no::Lines out;
    for (int k = 0; k < kCards; ++k)
        std::snprintf(w.card[k].if_name, sizeof w.card[k].if_name, "eth%d", k);
    for (int ch = 0; ch < kChans; ++ch) w.chan[ch].card = ch % kCards;
    if (step(no::read_online(host, w, out), out) != 0) return;
    if (step(no::cpu_physical(host, w, out), out) != 0) return;
    if (!subset(w.physical, w.online)) std::abort();
    for (int k = 0; k < KLV3_NET_OPT_CPUS; ++k)
        if (!online(w, k) && w.cpu_package[k] != -1) std::abort();
    if (w.num_sockets < 0 || w.num_sockets > KLV3_NET_OPT_SOCKETS) std::abort();
    if (step(no::if_cpu(host, w, kCards, out), out) != 0) return;
    for (int k = 0; k < kCards; ++k)
        if (!subset(w.card[k].cpu_local, w.online)) std::abort();
    no::AssignOptions opt;
    opt.scope_mode = how >> 1 & 3;
    opt.hist_near = how & 8;
    opt.first_cpu = how >> 4;
    if (step(no::assign_by_nic(w, kCards, kChans, opt, out), out) == 0) {
        for (int k = 0; k < kCards; ++k) {
            if (!online(w, w.card[k].scope_irq_cpu)) std::abort();
            const int s = w.card[k].scope_cpu_id;
            if (s != -1 && !online(w, s) && s != 0) std::abort();
        }
        for (int ch = 0; ch < kChans; ++ch) {
            const int h = w.chan[ch].hist_cpu_id;
            if (h != -1 && !online(w, h) && h != 0) std::abort();
        }
    }
    std::string irq_script, cpu_script;
    no::results(w, 0, kCards, kChans, out, &irq_script, &cpu_script);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::string> pieces;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    for (;;) {
        const std::size_t nul = rest.find('\0');
        pieces.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    auto w = std::make_unique<Kelvane3NetOpt>();
    no::init(*w);
    if (data[0] & 1)
        cpus(*w, pieces, data[0]);
    else
        counters(*w, pieces);
    return 0;
}
