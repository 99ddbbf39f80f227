#pragma once
// One simulated card: its persona (which protocol generation it speaks), its
// bus memory, the faults to inject on chosen transactions and the byte log
// of everything it received and sent.

#include "bram.h"
#include "clocks.h"
#include "fem_sensor.h"
#include "i2c_devices.h"
#include "mdio.h"
#include "mini_persona.h"
#include "playback.h"
#include "processor.h"
#include "scalers.h"
#include "stream6.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace klv3sim {

enum class Persona { Gen1, Gen2 };

const char *persona_name(Persona p);

// An item of `width` bytes as a 32-bit word (its first four bytes).
inline std::uint32_t item_word(const std::uint8_t *item, int width) {
    std::uint32_t v = 0;
    std::memcpy(&v, item, static_cast<std::size_t>(std::min(width, 4)));
    return v;
}

// A fault injected on one transaction.
struct Fault {
    enum Kind {
        State,     // reply state byte = value (generation 2: error code, no payload)
        Count,     // reply item count / num_ops = value
        Magic,     // reply magic = value
        PayloadSz, // reply payload_sz = value (generation 1: body cut or padded to match)
        SetBytes,  // overwrite reply bytes at offset `value`
        Truncate,  // send `value` bytes of the reply, then close the connection
        Drop,      // send no reply
        Delay,     // hold the reply (and those behind it) for `value` ms
        Stall,     // read nothing more from the connection for `value` ms
        Mute,      // no reply, to this request or any later one (until faults-clear)
        Dribble,   // send the reply one byte every `value` ms
    };
    Kind kind;
    std::uint32_t value = 0;
    std::vector<std::uint8_t> bytes; // SetBytes
};

// What the card does with one request.
struct Answer {
    std::vector<std::uint8_t> reply;
    bool drop = false;
    std::optional<std::size_t> truncate; // then close
    int delay_ms = 0;
    int stall_ms = 0;
    int dribble_ms = 0; // send the reply a byte at a time, this far apart
};

struct LogEntry {
    std::uint64_t index;
    int conn;
    std::string kind; // open, req, rep, close, shut, junk
    std::uint64_t txn;
    std::vector<std::uint8_t> bytes;
};

// Personality command results of a card (per sub-command).
struct PersonalityResult {
    std::uint32_t result = 0;
    std::array<std::uint32_t, 3> details{};
};

// The firmware identity of a card: its revision word, the channel slots
// that answer a probe, and the feature words W0..W2.  The revision doubles
// as every present slot's probe word (offset 0 of register region 0); absent
// slots read zero there.  These words, and W0..W2 in global registers 37-39,
// are read-only to the host, so register initialisation never erases them.
struct Board {
    bool present = false;
    std::uint32_t revision = 0;
    int slots = 0; // 0..16
    std::array<std::uint32_t, 3> w{};
};

class Card {
  public:
    Card(std::string name, Persona persona) : name_(std::move(name)), persona_(persona) {}

    const std::string &name() const { return name_; }
    Persona persona() const { return persona_; }
    void set_persona(Persona p) {
        persona_ = p;
        rebuild_fixed();
    }

    const Board &board() const { return board_; }
    void set_board(const Board &b) {
        board_ = b;
        rebuild_fixed();
    }
    // The address of a channel or global register (chan, region, offset) in
    // this card's generation: the space and the address.
    std::pair<std::uint32_t, std::uint32_t> register_address(int chan, int region,
                                                             int offset) const;

    // Memory spaces: a bus number as the card's generation puts it on the
    // wire, or kPersonalitySpace + sub-command for personality reads.
    static constexpr std::uint32_t kPersonalitySpace = 0x100;
    // Address step per item of a space (0: every item at the same address).
    int step(std::uint32_t space) const;
    // Items are stored as their host-order (little-endian) bytes; an item
    // never written reads as zeros.
    void store(std::uint32_t space, std::uint32_t address, const std::uint8_t *item, int width);
    void load(std::uint32_t space, std::uint32_t address, std::uint8_t *item, int width) const;
    // A load of one 4-byte item, as a word.
    std::uint32_t load_word(std::uint32_t space, std::uint32_t address) const;
    void clear_memory() {
        memory_.clear();
        buffers_.clear();
    }
    // DMA buffers (spaces 100 + n) are flat byte memories: the item at word
    // address A of any width holds bytes 4A, 4A + 1, ...  A bulk write of
    // bytes from byte `at` (the playback upload's data path).
    static bool is_dma_buffer(std::uint32_t space) {
        return space >= kDmaBufferSpace && space < kPersonalitySpace;
    }
    static constexpr std::uint32_t kDmaBufferSpace = 100;
    void write_buffer(std::uint32_t space, std::uint64_t at, const std::uint8_t *bytes,
                      std::size_t n);

    // Bytes of the first complete request in `in`: 0 while incomplete, -1
    // when the bytes cannot be a request (the connection is then dropped).
    long request_size(std::span<const std::uint8_t> in) const;
    // Takes one complete request: numbers it, logs it and decides the reply
    // (normal answer with the faults of this transaction applied).
    Answer take(int conn, std::span<const std::uint8_t> req);

    // Faults: on the transaction with this number (counted from 1 over the
    // card's life, across connections).
    void add_fault(std::uint64_t txn, Fault f) { faults_[txn].push_back(std::move(f)); }
    void clear_faults() {
        faults_.clear();
        muted_ = false;
    }
    // The card answers nothing any more (a hung firmware).
    bool muted() const { return muted_; }
    std::uint64_t transactions() const { return txn_; }

    void set_personality(std::uint32_t sub, PersonalityResult r) { personality_[sub] = r; }

    void log(int conn, std::string kind, std::uint64_t txn, std::vector<std::uint8_t> bytes);
    const std::deque<LogEntry> &log_entries() const { return log_; }
    std::uint64_t next_log_index() const { return next_index_; }
    void clear_log() { log_.clear(); }
    int next_conn_id() { return ++conns_; }

    // The clock devices (switched on by tests) and their write log.
    ClockDevices &clocks() { return clocks_; }

  private:
    // Memory and the read-only words, without the devices.
    void load_memory(std::uint32_t space, std::uint32_t address, std::uint8_t *item,
                     int width) const;
    // The size the request in `in` announces once its header is complete.
    long announced_size(std::span<const std::uint8_t> in) const;
    void rebuild_fixed();
    using Cell = std::array<std::uint8_t, 24>;
    static std::uint64_t key(std::uint32_t space, std::uint32_t address) {
        return (std::uint64_t{space} << 32) | address;
    }
    std::vector<std::uint8_t> answer_gen1(std::span<const std::uint8_t> req, bool apply);
    std::vector<std::uint8_t> answer_gen2(std::span<const std::uint8_t> req, bool apply);
    void apply_fault(const Fault &f, std::vector<std::uint8_t> &reply, Answer &a) const;

    std::string name_;
    Persona persona_;
    std::unordered_map<std::uint64_t, Cell> memory_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> buffers_;
    Board board_;
    // Read-only 32-bit words (key as memory_).
    std::unordered_map<std::uint64_t, std::uint32_t> fixed_;
    std::map<std::uint64_t, std::vector<Fault>> faults_;
    std::map<std::uint32_t, PersonalityResult> personality_;
    std::uint64_t txn_ = 0;
    bool muted_ = false;
    std::deque<LogEntry> log_;
    std::uint64_t next_index_ = 1;
    int conns_ = 0;

    // Devices with behaviour of their own: the transfers of a request go
    // item by item through these, which hand other addresses to memory.
  public:
    FemSensor &fem_sensor() { return fem_sensor_; }
    I2cDevices &i2c() { return i2c_; }

  private:
    bool is_i2c(std::uint32_t space) const;
    bool is_fem_sensor(std::uint32_t space, std::uint32_t address) const;
    void load_item(std::uint32_t space, std::uint32_t address, std::uint32_t index,
                   std::uint8_t *item, int width) const;
    void store_item(std::uint32_t space, std::uint32_t address, std::uint32_t index,
                    const std::uint8_t *item, int width);
    FemSensor fem_sensor_;
    mutable I2cDevices i2c_;
    // Host traffic (a request being answered) reaches the devices; the
    // control commands see plain memory.
    bool in_host_ = false;
    mutable ClockDevices clocks_;

    // The look-up memories of the channel slots (bram.cpp): whether a host
    // transfer of n items from (space, address) reaches past its region.
  public:
    bool outside_bram(std::uint32_t space, std::uint32_t address, std::uint32_t n) const;

  private:
    std::array<std::uint32_t, 16> bram_{};

    // The DMA processor (processor.cpp): personality writes go through it.
  public:
    CardProcessor &processor() { return processor_; }
    // Timing register A as the host last left it.
    std::uint32_t timing_a() const;
    // A word of the card's global registers (the generation's pseudo-channel).
    std::uint32_t global_word(int offset) const;

  private:
    PersonalityResult personality_write(std::uint32_t sub, std::uint32_t mask,
                                        std::span<const std::uint32_t> words, bool apply);
    CardProcessor processor_;
    // Run progress and scalers (the generator, descriptor checks).
  public:
    ScalerDevices &scalers() { return scalers_; }

  private:
    mutable ScalerDevices scalers_;
    // DMA stream 6, the 10G transmit engine (stream6.h): it takes the
    // processor commands and host writes that concern it.
  public:
    Stream6 &stream6() { return stream6_; }

  private:
    Stream6 stream6_;
    // The Kelvane3 Mini's status records, buffer bounds and memory
    // clearing (mini_persona.h).
  public:
    MiniPersona &mini_persona() { return mini_persona_; }

  private:
    mutable MiniPersona mini_persona_;
    // Receive DMA stream 7, the playback upload (playback.h).
  public:
    PlaybackReceiver &playback() { return playback_; }

  private:
    PlaybackReceiver playback_;
    // The 10G PHY behind the MDIO master (mdio.h).
  public:
    MdioPhy &mdio() { return mdio_; }

  private:
    mutable MdioPhy mdio_;
};

} // namespace klv3sim
