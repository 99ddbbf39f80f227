#pragma once
// The 10G PHY of a simulated card behind its MDIO master (switched on by a
// test): command words written to the MDIO command register (global 1 on a
// generation-1 card; RDMA 14 otherwise, acting on the write with bit 31
// set) run clause-45 address, write, read and read-with-increment frames
// against a register file per port and device; the status register (global
// 33 / RDMA 25) shows busy (bit 31) for a settable number of reads after
// each frame, and the last read's data in bits 0-15.  Every command word
// written is logged in order.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace klv3sim {

class Card;
class Simulator;

class MdioPhy {
  public:
    void on_write(const Card &card, std::uint32_t space, std::uint32_t address,
                  const std::uint8_t *item, int width);
    void after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                    std::uint8_t *item, int width);

    void set_on(bool on);
    bool on() const { return on_; }
    // Status reads that show busy after each frame; -1: busy for ever, from
    // now on.
    void set_busy_reads(int n) {
        busy_reads_ = n;
        if (n < 0) busy_left_ = -1;
    }
    void set(int port, int device, int address, std::uint16_t v) {
        regs_[{port, device, address}] = v;
    }
    std::uint16_t get(int port, int device, int address) const {
        auto it = regs_.find({port, device, address});
        return it == regs_.end() ? 0 : it->second;
    }
    const std::vector<std::uint32_t> &log() const { return log_; }
    void clear_log() { log_.clear(); }

  private:
    void run(std::uint32_t word);

    bool on_ = false;
    int busy_reads_ = 0;
    int busy_left_ = 0;
    std::uint16_t last_ = 0;
    std::map<std::tuple<int, int, int>, std::uint16_t> regs_;
    std::map<std::pair<int, int>, int> address_;
    std::vector<std::uint32_t> log_;
};

// The control command `mdio NAME on|off|busy N|never|set PORT DEV ADDR V|
// get PORT DEV ADDR|log|log-clear`.
std::string mdio_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
