/*
 * Logs host writes to a card's clock registers and answers host reads of them with the lock bits,
 * counts and MMCM state that a test has set up. Both directions first map the bus address to a
 * device, and an access that maps to none changes nothing here. Writes also restart the read
 * counts on which later answers depend, so what a status read returns follows from the order of
 * the writes and reads before it. The second half parses the clk-* text commands, which switch the
 * behaviours on and print the log.
 */
#include "clocks.h"

#include "card.h"
#include "numbers.h"
#include "simulator.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klv3sim {

namespace {

// Host writes kept at most (the oldest go first).
constexpr std::size_t kMaxLog = 100000;

constexpr std::uint32_t kPllStatus = 5; // SPI address of the control and status word
constexpr std::uint32_t kPllLockBits = 0x03000000;
constexpr std::uint32_t kCounters = 0x10; // second global block, offset of counter 0
constexpr std::uint32_t kMmcmFirst = 0x1c00;
constexpr std::uint32_t kMmcmLast = 0x1cd7;
constexpr std::uint32_t kMmcmStatus = 0x1c01;
constexpr std::uint32_t kMmcmMonitor = 0x1c02;

// Changes at most the first four bytes: a narrower item gets the low bytes of v, and a wider one
// keeps the rest of what memory put there.
void put_item(std::uint8_t *item, int width, std::uint32_t v) {
    std::memcpy(item, &v, static_cast<std::size_t>(std::min(width, 4)));
}

} // namespace

// Gives the kind and address under which an access is logged and later looked up.
// Second-generation global registers take the form 0x100000 plus offset whatever their bus
// address, so counter 2 is glob 0x100012.
ClockDevices::Target ClockDevices::target(const Card &card, std::uint32_t space,
                                          std::uint32_t address) const {
    if (card.persona() == Persona::Gen1) {
        // Step 0 makes on_write expect the next item of a transfer at the same chip address, so a
        // multi-word SPI write becomes one log entry.
        if (space == BUS_SPI) return {"spi", address, 0};
        if (card.register_address(15, 15, 0) == std::pair{space, address}) return {"glob", 0, 1};
        return {};
    }
    // The four counters are adjacent, so one transfer across them makes one entry, while offsets 0
    // and 3 are logged apart.
    for (std::uint32_t off : {0u, 3u, kCounters, kCounters + 1, kCounters + 2, kCounters + 3})
        if (card.register_address(30, 15, static_cast<int>(off)) == std::pair{space, address})
            return {"glob", 0x100000 | off, 1};
    if (space == KLV4_BUS_DMA && address >= kMmcmFirst && address <= kMmcmLast)
        return {"dma", address, 1};
    if (space == KLV4_BUS_CHAN_SPI) return {"chanspi", address, 1};
    return {};
}

void ClockDevices::on_write(const Card &card, std::uint64_t txn, std::uint32_t space,
                            std::uint32_t address, const std::uint8_t *item, int width) {
    Target t = target(card, space, address);
    if (t.kind.empty()) return;
    const std::uint32_t v = item_word(item, width);

    // An item extends the last entry when it has the same transaction and kind and lands where the
    // next one is due: with step 1, an entry at 0x1c08 holding three values expects 0x1c0b.
    // Because of the early return, the state changes further down run once per entry, on its first
    // item.
    if (!log_.empty()) {
        ClockWrite &last = log_.back();
        const auto next = last.address + static_cast<std::uint32_t>(t.step * last.values.size());
        if (last.txn == txn && last.kind == t.kind && next == t.address) {
            last.values.push_back(v);
            return;
        }
    }
    if (log_.size() >= kMaxLog) log_.pop_front();
    log_.push_back(ClockWrite{txn, t.kind, t.address, {v}});

    // Chip 0 opens a new set-up, so the next lock wait counts as the first again.
    if (t.kind == "spi" && t.address == 0) pll_.waits = 0;
    // Writing both PLL chips before the next status read makes one wait, because this only raises
    // a flag and leaves the counting to that read.
    if (t.kind == "spi" && (t.address == 2 || t.address == 3)) {
        pll_.programmed = true;
        pll_.reads = 0;
    }
    if (t.kind == "glob" && t.address == (0x100000 | kCounters) && v == 0) counter_reads_ = 0;
}

// Reads have side effects: those of the PLL status and of counter 0 are counted, so an extra read
// brings the lock or ready bits closer.
void ClockDevices::after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                              std::uint8_t *item, int width) {
    Target t = target(card, space, address);
    if (t.kind == "spi" && t.address == kPllStatus && pll_.on) {
        // The first status read after a chip write begins a wait. With lock_after {3, 1}, writing
        // chips 0, 2 and 3 shows the bits from the third read; after another write of chip 2,
        // waits becomes 2 and the first read shows them.
        if (pll_.programmed) {
            ++pll_.waits;
            pll_.programmed = false;
        }
        ++pll_.reads;
        const int n = pll_.lock_after[pll_.waits <= 1 ? 0 : 1];
        // Lock bits held in memory are dropped, so a value the host wrote cannot pass for a lock;
        // the other bits go through. A threshold of 0 acts like 1, since reads is at least 1 here.
        std::uint32_t v = item_word(item, width) & ~kPllLockBits;
        if (n >= 0 && pll_.reads >= n) v |= kPllLockBits;
        put_item(item, width, v);
        return;
    }
    // The comparison leaves out global registers 0 and 3, and target reports nothing above counter
    // 3, so j stays within 0 to 3.
    if (t.kind == "glob" && counters_on_ && t.address >= (0x100000 | kCounters)) {
        const unsigned j = t.address - (0x100000 | kCounters);
        // Only counter 0 advances the read count, so reading all four in order shows one common
        // ready state.
        if (j == 0) ++counter_reads_;
        const bool done = counters_.ready_after >= 0 && counter_reads_ >= counters_.ready_after;
        // The board's register clock: 10 ns on the newest generation, else
        // 12.5 ns; the counters count for 100000 register clocks.
        double reg_clock = counters_.reg_clock;
        // Bits 16 to 23 of the revision decide when the test gave no clock; a board with revision
        // 0 gets 12.5 ns.
        if (reg_clock <= 0)
            reg_clock = ((card.board().revision >> 16) & 0xff) >= 3 ? 1e-8 : 1.25e-8;
        // 100 MHz gives 100000 at 10 ns and 125000 at 12.5 ns. Results from 1048576 up wrap, as
        // the field has 20 bits.
        const auto count =
            static_cast<std::uint32_t>(std::llround(counters_.hz[j] * 100000.0 * reg_clock)) &
            0xfffff;
        std::uint32_t v = count;
        // The mask holds back bit 31 alone; bit 30 depends only on the read count.
        if (done && !(counters_.never_mask >> j & 1)) v |= 0x80000000u;
        if (done) v |= 0x40000000u;
        if (counters_.adc_valid) v |= 0x20000000u;
        put_item(item, width, v);
        return;
    }
    // Unlike the PLL word, the value is replaced as a whole, so what the host wrote here is not
    // read back.
    if (t.kind == "dma" && mmcm_on_ && t.address == kMmcmStatus) {
        put_item(item, width, mmcm_locked_ ? 1u : 0u);
        return;
    }
    if (t.kind == "dma" && mmcm_on_ && t.address == kMmcmMonitor)
        put_item(item, width, mmcm_monitor_);
}

// ---------------------------------------------------------------------------
// Control commands

namespace {

const char kClockHelp[] =
    "# clk-lock NAME N1|never [N2|never]  SPI address 5 shows the PLL lock bits (24, 25) from\n"
    "#   the N-th status read after a PLL chip (2, 3) was written: N1 in the first wait of a\n"
    "#   set-up (after chip 0 was written), N2 (default N1) in later waits\n"
    "# clk-freq NAME HZ0 [HZ1 HZ2 HZ3] [ready=N|never] [regclk=S] [valid=0|1] [never=MASK]\n"
    "#   frequency counters at global 0x100010..13: counts HZ x 100000 register clocks\n"
    "#   (bits 0-19); bit 31 (and 30) from the N-th read of counter 0 after a start (a write\n"
    "#   of 0), never for the counters of MASK; bit 29 = valid\n"
    "# clk-mmcm NAME locked|unlocked [MONITOR]  ADC clock MMCM status (0x1c01 bit 0), monitor\n"
    "# clk-log NAME [KIND ADDR ITEM]      host writes to the clock devices, in order:\n"
    "#   * KIND ADDR V... (KIND spi, glob, dma, chanspi), then * end; with KIND ADDR\n"
    "#   ITEM only item ITEM (from 0) of each write of KIND to ADDR, one * V a line\n"
    "# clk-log-clear NAME                 forget them\n";

// Base 0 lets 0x10 mean 16 and 010 mean 8. The word "never" succeeds with -1, which is why valid=
// and never= test for n >= 0 themselves. On failure n keeps its value.
bool parse_count(const std::string &s, int &n) {
    if (s == "never") {
        n = -1;
        return true;
    }
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || *end || v < 0 || v > 1000000) return false;
    n = static_cast<int>(v);
    return true;
}

bool parse_double(const std::string &s, double &d) {
    char *end = nullptr;
    d = std::strtod(s.c_str(), &end);
    return !s.empty() && !*end && std::isfinite(d) && d >= 0;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

} // namespace

// The list must hold at least the command word, since w[0] is read before any size check. Result
// lines start with *, errors with ! and help lines with #.
std::string clock_command(Simulator &sim, const std::vector<std::string> &w) {
    const std::string &cmd = w[0];
    if (cmd == "clk-help") return kClockHelp;
    if (w.size() < 2) return "! " + cmd + ": needs a card name\n";
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    Card &card = *c->card;
    ClockDevices &dev = card.clocks();

    if (cmd == "clk-lock") {
        int first, later;
        if (w.size() < 3 || w.size() > 4 || !parse_count(w[2], first) ||
            !parse_count(w.size() == 4 ? w[3] : w[2], later))
            return "! usage: clk-lock NAME N1|never [N2|never]\n";
        dev.set_pll_lock(first, later);
        return "* ok\n";
    }
    if (cmd == "clk-freq") {
        // Collected in a local object, so a bad argument leaves the card's former counters in
        // force. Frequencies not given stay 0 and read as a count of 0.
        ClockDevices::Counters k;
        std::size_t n_hz = 0;
        for (std::size_t i = 2; i < w.size(); ++i) {
            const std::string &a = w[i];
            auto eq = a.find('=');
            bool ok;
            if (eq == std::string::npos) {
                // The index is tested before the element is used, so a fifth frequency is refused
                // instead of landing past the array.
                ok = n_hz < 4 && parse_double(a, k.hz[n_hz]);
                ++n_hz;
            } else {
                std::string key = a.substr(0, eq), val = a.substr(eq + 1);
                int n = 0;
                if (key == "ready") {
                    ok = parse_count(val, k.ready_after);
                } else if (key == "regclk") {
                    ok = parse_double(val, k.reg_clock);
                } else if (key == "valid") {
                    ok = parse_count(val, n) && n >= 0 && n <= 1;
                    k.adc_valid = n == 1;
                } else if (key == "never") {
                    ok = parse_count(val, n) && n >= 0 && n <= 15;
                    k.never_mask = static_cast<unsigned>(n);
                } else {
                    ok = false;
                }
            }
            if (!ok) return "! bad argument " + a + " (see clk-help)\n";
        }
        if (n_hz == 0) return "! usage: clk-freq NAME HZ0 [HZ1 HZ2 HZ3] [options] (see clk-help)\n";
        dev.set_counters(k);
        return "* ok\n";
    }
    if (cmd == "clk-mmcm") {
        int monitor = 0;
        if (w.size() < 3 || w.size() > 4 || (w[2] != "locked" && w[2] != "unlocked") ||
            (w.size() == 4 && !parse_count(w[3], monitor)))
            return "! usage: clk-mmcm NAME locked|unlocked [MONITOR]\n";
        dev.set_mmcm(w[2] == "locked", static_cast<std::uint32_t>(monitor));
        return "* ok\n";
    }
    if (cmd == "clk-log" && w.size() == 5) {
        std::uint32_t address = 0, item = 0;
        if (!number(w[3], address) || !number(w[4], item))
            return "! usage: clk-log NAME [KIND ADDR ITEM]\n";
        std::string out;
        // Addresses are compared in their logged form. Entries too short to have the item are
        // passed over without an error, so there can be fewer lines than matching writes.
        for (const ClockWrite &e : dev.log())
            if (e.kind == w[2] && e.address == address && item < e.values.size())
                out.append("* ").append(hex(e.values[item])).append("\n");
        return out + "* end\n";
    }
    if (cmd == "clk-log") {
        std::string out;
        for (const ClockWrite &e : dev.log()) {
            out.append("* ").append(e.kind).append(" ").append(hex(e.address));
            for (std::uint32_t v : e.values) out.append(" ").append(hex(v));
            out += "\n";
        }
        return out + "* end\n";
    }
    if (cmd == "clk-log-clear") {
        dev.clear_log();
        return "* ok\n";
    }
    return "! unknown command " + cmd + " (see clk-help)\n";
}

} // namespace klv3sim
