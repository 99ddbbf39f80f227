#pragma once
// The playback receiver of a simulated card: receive DMA stream 7, which
// takes the host's upload of a playback memory over the 10G link.
//
// The host builds the stream's descriptor (processor sub-command 3, stream
// mask bit 7: {destination buffer, byte offset, bytes, block bytes}) and
// starts it (sub-command 4); from then the card takes datagrams at its 10G
// address and data port (RDMA 7 bits 16-31, RDMA 8).  Each datagram is an
// 8-byte header (frame number; bit 31 start of frame, bit 30 end of frame,
// bits 0-27 packet number) and data; it is acknowledged at once to its
// sender with two words: the header words for packet 0, the first two data
// words otherwise, at bytes 8..15 of a 16-byte datagram, or as an 8-byte
// datagram with farm-mode firmware (bit 5 of RDMA 15).  The data go into
// the destination DMA buffer (bus 100 + buffer, 32-bit items by word
// address) from the byte offset, in arrival order, never past the
// descriptor's bytes.  A descriptor check (sub-command 13 on stream 7)
// answers how many frames from its first descriptor arrived whole; a
// resend (sub-command 9 {first, count}) counts from the first descriptor
// of the last check, and the next data go where that frame started.  A
// stream reset (sub-command 1 with bit 7) closes the receiver.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace klv3sim {

class Card;
class Simulator;

class PlaybackReceiver {
  public:
    PlaybackReceiver() = default;
    PlaybackReceiver(const PlaybackReceiver &) = delete;
    PlaybackReceiver &operator=(const PlaybackReceiver &) = delete;
    ~PlaybackReceiver() { close(); }

    // A processor command of the card (already taken by the processor): a
    // result word when it concerns stream 7, else nothing.
    std::optional<std::uint32_t> command(Card &card, std::uint32_t sub, std::uint32_t mask,
                                         std::span<const std::uint32_t> words);
    // The answer of a descriptor check of stream 7.
    std::uint32_t check(std::span<const std::uint32_t> words);

    // The socket while the stream is started (-1 otherwise).
    int fd() const { return fd_; }
    // Takes every datagram waiting on the socket.
    void on_readable(Card &card);
    // Acknowledges held back by a fault: when the next is due, and sending
    // those that are.
    std::optional<std::chrono::steady_clock::time_point> next_due() const;
    void send_due();

    // "playback NAME ..." (see the README).
    std::string control(const std::string &name, const std::vector<std::string> &w);

    struct Fault {
        enum Kind { AckDrop, AckCorrupt, AckDelay, Drop, Dup, Lose } kind;
        std::uint32_t frame = 0, packet = 0;
        int ms = 0;
    };

  private:
    void close();
    void take(Card &card, const std::uint8_t *d, std::size_t n, const sockaddr_in &from);
    void store(Card &card, const std::uint8_t *d, std::size_t n);
    void ack(std::uint32_t w0, std::uint32_t w1, const sockaddr_in &to, bool farm, int delay_ms);

    struct Frame {
        std::uint64_t start = 0; // byte position of its first data
        std::uint32_t next_packet = 0;
        bool ok = true, ended = false;
    };
    struct Held {
        std::vector<std::uint8_t> bytes;
        sockaddr_in to{};
        std::chrono::steady_clock::time_point at;
    };

    int fd_ = -1;
    bool built_ = false;
    std::uint32_t buffer_ = 1;
    std::uint64_t offset_ = 0, size_ = 0;
    std::uint64_t pos_ = 0;        // where the next data go
    std::uint32_t check_base_ = 0; // first descriptor of the last check
    std::vector<Frame> frames_;
    std::vector<Fault> faults_;
    std::vector<Held> held_;
    std::vector<std::string> log_;
    std::uint64_t datagrams_ = 0, resends_ = 0;
    std::string error_;
};

// The control command "playback NAME ...".
std::string playback_control(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
