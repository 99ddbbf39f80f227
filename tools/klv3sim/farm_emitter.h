#pragma once
// The 64-bit event datagrams of a simulated farm-mode card: a job of
// datagrams, built in full before it is sent, goes from the card's 10G
// address and data port to the farm look-up entry of each datagram's
// channel (host address and port the library programmed), at a set rate,
// on a thread of its own.  The same socket takes the host's end-of-frame
// acknowledgements, which are logged until the next job.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace klv3sim {

class Simulator;
class RunGate;

struct FarmDatagram {
    std::vector<std::uint8_t> bytes;
    int chan = 0;             // look-up entry it goes to
    std::uint32_t events = 0; // event words it carries
    bool header = true;       // starts with a header (not raw=)
};

struct FarmJob {
    sockaddr_in from{};
    std::array<sockaddr_in, 16> to{}; // per channel
    std::vector<FarmDatagram> datagrams;
    std::uint64_t repeat = 1;
    double pps = 0; // 0: as fast as the socket takes them
    int cpu = -1;
    // A job of the card's run (run_gate.h): datagrams leave only while the
    // run bits are set; with run_frames the header frames are counted from
    // the fixed time frame the card held when the run started.
    const RunGate *gate = nullptr;
    bool run_frames = false;
};

// One acknowledgement the card received.
struct FarmAck {
    int from_port = 0;
    std::vector<std::uint8_t> bytes;
};

class FarmEmitter {
  public:
    FarmEmitter() = default;
    FarmEmitter(const FarmEmitter &) = delete;
    FarmEmitter &operator=(const FarmEmitter &) = delete;
    ~FarmEmitter() { stop(); }

    std::string start(FarmJob job);
    void stop();
    std::string status() const;
    std::vector<FarmAck> acks() const;
    // The event words per channel the job has sent so far; final for a
    // run once taken after the card's run has stopped (nothing more leaves
    // until it starts again).
    std::array<std::uint64_t, 16> sent() const;

  private:
    void run(FarmJob job, int fd);
    void take_acks(int fd);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    bool started_ = false;
    std::atomic<std::uint64_t> datagrams_{0}, errors_{0}, micros_{0};
    mutable std::mutex mutex_; // events_ and acks_
    std::array<std::uint64_t, 16> events_{};
    std::vector<FarmAck> acks_;
    mutable std::mutex send_mutex_; // sent_, and each send of a run
    std::array<std::uint64_t, 16> sent_{};
};

// The control command "farm NAME ..." (see the README).
std::string farm_control(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
