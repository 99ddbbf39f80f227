#pragma once
// The 10G data link of a simulated card: a job of UDP datagrams, built in
// full before it is sent, goes from the card's 10G address and data port to
// the host address and port the library programmed into the card's RDMA
// registers, at a set rate, on a thread of its own.  A job may carry faults
// (datagrams dropped, duplicated, swapped, oversized, undersized or cut to
// an odd length) and reports the datagrams and events per channel it sent.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace klv3sim {

class Simulator;
class Card;
class RunGate;

// "a.b.c.d:port".
std::string address_text(const sockaddr_in &a);
// The datagram socket a card sends its 10G data from: bound to `from` (the
// card's address and data port), with a large send buffer; -1 with the
// reason in `err`.
int open_sender(const sockaddr_in &from, bool nonblocking, std::string &err);

// Pins the calling thread to a CPU (cpu < 0: leaves it where it is).
void pin_to_cpu(int cpu);
// Waits until datagram `index` of a send paced at one datagram every
// period_ns from start is due (period_ns 0: at once), or stop is set.
void wait_due(std::chrono::steady_clock::time_point start, double period_ns, std::uint64_t index,
              const std::atomic<bool> &stop);

// A word of the card's RDMA registers (the 10G block and its farm look-up
// table).
std::uint32_t rdma(const Card &card, std::uint32_t reg);

// The addresses and datagram size the card's 10G block holds: from the
// card's 10G address and port to the host address and port, datagrams of
// the programmed packet size.
struct Link {
    sockaddr_in from{}, to{};
    std::size_t datagram_bytes = 0;
};
Link link_of(const Card &card);

// One datagram of a job.
struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::array<std::uint32_t, 16> events{}; // event words per channel it carries
    // The trailer's frame and packet numbers on the first pass (trailer_at
    // < 0: the datagram has no trailer to renumber).
    long trailer_at = -1;
    std::uint32_t frame = 0, packet_word = 0;
};

struct UdpJob {
    sockaddr_in from{}, to{};
    std::vector<Datagram> datagrams; // in the order they leave
    std::uint64_t repeat = 1;        // passes over the datagrams
    // Number steps per pass: frames (frames end within a pass) or packets.
    std::uint32_t frame_step = 0, packet_step = 0;
    double pps = 0; // datagrams per second; 0: as fast as the socket takes them
    int cpu = -1;   // CPU the sending thread is pinned to
    // A job of the card's run (run_gate.h): datagrams leave only while the
    // run bits are set, for the host port the card holds as the run starts;
    // with run_frames its frame numbers are counted from the fixed time
    // frame the card held when the run started.
    const RunGate *gate = nullptr;
    bool run_frames = false;
};

class UdpEmitter {
  public:
    UdpEmitter() = default;
    UdpEmitter(const UdpEmitter &) = delete;
    UdpEmitter &operator=(const UdpEmitter &) = delete;
    ~UdpEmitter() { stop(); }

    // Starts a job (a running one is stopped first).  An error text, empty
    // on success.
    std::string start(UdpJob job);
    void stop();
    // "idle", "running" or "done" and the counts of the last job.
    std::string status() const;
    // The event words per channel the last job has sent so far.  Taken
    // after the card's run has stopped, it is final for that run: the job
    // sends nothing more until the run starts again.
    std::array<std::uint64_t, 16> sent() const;

    // The numbers the next datagram takes unless a job sets its own.
    std::uint32_t next_frame = 0, next_packet = 0;

  private:
    void run(UdpJob job, int fd);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    bool started_ = false;
    std::atomic<std::uint64_t> datagrams_{0}, errors_{0};
    std::atomic<std::uint64_t> micros_{0}; // from the first datagram to the last
    mutable std::mutex events_mutex_;      // events_, and each send of a run
    std::array<std::uint64_t, 16> events_{};
};

// The control command "udp NAME ..." (see the README).
std::string udp_control(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
