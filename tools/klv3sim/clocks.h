#pragma once
// The clock devices of a simulated card, seen through the host's traffic:
//  - generation 1: the timing SPI bus (distribution chips 0 and 1, PLL
//    chips 2 and 3, control and status word 5) and global register 0;
//  - generation 2: clock control (global 0x100000), ADC control (0x100003),
//    the four frequency counters (0x100010..0x100013), the ADC clock MMCM
//    (DMA-or-clock registers 0x1c00..0x1cd7) and the ADC board SPI
//    registers.
// Every host write to them is logged in order.  The behaviours (PLL lock
// bits, counters, MMCM lock) start when a test sets them; until then the
// registers are plain memory.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace klv3sim {

class Card;
class Simulator;

// Consecutive items of one transaction to one device or register block.
struct ClockWrite {
    std::uint64_t txn = 0;
    std::string kind; // spi, glob, dma, chanspi
    std::uint32_t address = 0;
    std::vector<std::uint32_t> values;
};

class ClockDevices {
  public:
    // A host write of one item (little-endian bytes of `width`).
    void on_write(const Card &card, std::uint64_t txn, std::uint32_t space, std::uint32_t address,
                  const std::uint8_t *item, int width);
    // A host read of one item, after memory has filled it: the devices that
    // are switched on put their own value in.
    void after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                    std::uint8_t *item, int width);

    const std::deque<ClockWrite> &log() const { return log_; }
    void clear_log() { log_.clear(); }

    // Reads of SPI address 5 that show bits 24 and 25 (both PLL stages
    // locked) from the n-th read on after a PLL chip was programmed; -1:
    // never.  The first wait of a set-up (after distribution chip 0 was
    // written) takes `first`, the later ones `later`.
    void set_pll_lock(int first, int later) {
        pll_.on = true;
        pll_.lock_after = {first, later};
    }

    struct Counters {
        std::array<double, 4> hz{};
        int ready_after = 1;     // reads of word 0 after the start; -1: never
        double reg_clock = 0;    // seconds; 0: by the board's generation
        bool adc_valid = true;   // bit 29
        unsigned never_mask = 0; // counters whose bit 31 never sets
    };
    void set_counters(const Counters &c) {
        counters_ = c;
        counters_on_ = true;
        counter_reads_ = 0;
    }

    void set_mmcm(bool locked, std::uint32_t monitor) {
        mmcm_on_ = true;
        mmcm_locked_ = locked;
        mmcm_monitor_ = monitor;
    }

  private:
    // The device a host access reaches, or kind empty.
    struct Target {
        std::string kind;
        std::uint32_t address = 0; // device or register offset
        int step = 1;
    };
    Target target(const Card &card, std::uint32_t space, std::uint32_t address) const;

    std::deque<ClockWrite> log_;

    struct Pll {
        bool on = false;
        std::array<int, 2> lock_after{1, 1};
        int waits = 0;           // lock waits since distribution chip 0 was written
        bool programmed = false; // a PLL chip written since the last status read
        int reads = 0;           // status reads since a PLL chip was written
    } pll_;

    bool counters_on_ = false;
    Counters counters_;
    int counter_reads_ = 0;

    bool mmcm_on_ = false;
    bool mmcm_locked_ = false;
    std::uint32_t mmcm_monitor_ = 0;
};

// The control commands clk-* (see the simulator's README).
std::string clock_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
