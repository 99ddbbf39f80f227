#pragma once
// DMA stream 6 of a simulated card: the 10G transmit engine that sends a
// scope buffer to the host as numbered frames of UDP datagrams, and resends
// chosen frames when asked.
//
// The host drives it with the card processor's commands (personality
// writes with bit 6 in the stream mask): 1 resets (stops sending), 3 builds
// the descriptors {source stream, byte address, bytes (0: the rest of the
// buffer), block bytes (0: the engine's block size)} and writes stream 6's
// frame values into the status block, 4 starts the transfer, 9 resends
// {first frame, frames}.  Each transmission numbers its frames from the
// card's 10G frame counter (reset by bit 31 of RDMA register 15).
//
// Scope buffers are DMA streams 2 and up; a buffer's size is its stream's
// data_size in the status block.  Its 16-bit samples hold a pattern of the
// card's pattern number k, the buffer b and the sample index n (as after a
// scope run), unless poked:
//     sample 2m   = m & 0xFFFF
//     sample 2m+1 = k << 12 | (b & 15) << 8 | (m >> 16) & 0xFF
// A Kelvane3 card keeps samples big-endian and swaps them to little-endian
// only while bit 1 of its global register 4 is set; the newer generations
// keep them little-endian.
//
// Datagrams carry the programmed packet size of data (RDMA register 12) and
// the trailer; they go from the card's 10G address and port to the host
// port of RDMA register 9, or of farm entry 255 with farm-mode firmware
// (bit 5 of RDMA register 15), one every (RDMA register 13) x 6.4 ns.  A
// datagram whose data are not whole 64-bit words is padded with 8 bytes
// (bit 29), which with farm-mode firmware start with the pad-unit count 1.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace klv3sim {

class Card;
class Simulator;

class Stream6 {
  public:
    Stream6() = default;
    Stream6(const Stream6 &) = delete;
    Stream6 &operator=(const Stream6 &) = delete;
    ~Stream6() { stop(); }

    // A processor command of the card: its result word when it concerns
    // stream 6, else nothing (the card answers as it otherwise would).
    std::optional<std::uint32_t> command(Card &card, std::uint32_t sub, std::uint32_t mask,
                                         std::span<const std::uint32_t> words);
    // A host write into the card's memory (the frame-counter reset).
    void on_store(const Card &card, std::uint32_t space, std::uint32_t address,
                  const std::uint8_t *item, int width);
    // "stream6 NAME ..." on this card (see the README).
    std::string control(Card &card, const std::string &name, const std::vector<std::string> &w);

    // A fault on the datagrams of one frame (and packet).
    struct Fault {
        enum Kind { Drop, NoStart, NoEnd, Renumber, Extra, Short, Dup, Swap } kind;
        std::uint64_t frame = 0;
        std::uint64_t packet = 0;
        std::uint32_t value = 0; // Renumber: the frame number sent
        bool always = false;
    };
    // One transmission, built when it is asked for.
    struct Plan;
    // Samples set by pokes and loads over a buffer's pattern: runs of
    // consecutive samples by their first index, apart and not touching.
    using SampleRuns = std::map<std::uint64_t, std::vector<std::uint16_t>>;

  private:
    // "load B SAMPLE FILE": the file's samples into buffer B from SAMPLE on.
    std::string load(std::uint64_t buffer, std::uint64_t at, const std::string &file);
    // Sets samples at, at + 1, ... of buffer b to `values`.
    void set_samples(int b, std::uint64_t at, const std::vector<std::uint16_t> &values);
    void stop();
    // Sends frames first .. first + count - 1; a resend waits behind the
    // transmission under way, anything else stops it.
    void send(Card &card, std::uint64_t first, std::uint64_t count, bool resend);
    void run(std::shared_ptr<const Plan> plan, int fd);

    int pattern_card_ = 0;
    std::uint32_t default_block_ = 65536;
    // Buffer -> its poked or loaded samples; a transmission keeps the runs
    // in force when it was asked for.
    std::map<int, std::shared_ptr<const SampleRuns>> pokes_;
    std::vector<Fault> faults_;
    bool no_resend_ = false, silent_ = false;
    // Datagrams of every transmission lost, in parts per million, drawn
    // from a generator of fixed seed.
    std::uint64_t lose_ppm_ = 0;
    std::mt19937_64 lose_seeds_{0x6b6c7633};
    // Whole transfers that lose their last datagram (-1: every one).
    int drop_last_ = 0;
    // The descriptors built.
    bool built_ = false;
    int source_ = 0;
    std::uint64_t addr_ = 0, size_ = 0, block_ = 0, frames_ = 0;
    std::uint32_t counter_ = 0; // the 10G frame counter
    std::uint64_t starts_ = 0, resends_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> resend_log_;

    std::thread thread_;
    std::atomic<bool> stop_{false}, running_{false};
    // Resends asked for while a transmission is under way, each with its
    // socket; `sending_`: the thread takes them (guarded by queue_mutex_).
    std::mutex queue_mutex_;
    std::deque<std::pair<std::shared_ptr<const Plan>, int>> queue_;
    bool sending_ = false;
    std::atomic<std::uint64_t> datagrams_{0};
};

// The control command "stream6 NAME ...".
std::string stream6_control(Simulator &sim, const std::vector<std::string> &w);

// The 32-bit words of a processor command's payload: big-endian items
// (first protocol generation) or host-order ones.
std::vector<std::uint32_t> payload_words(std::span<const std::uint8_t> bytes, bool big_endian);

} // namespace klv3sim
