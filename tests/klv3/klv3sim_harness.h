#pragma once
// Tests drive the board simulator (tools/klv3sim) through this class: it
// starts the simulator as a child process, waits until it is ready and
// speaks its line-based control protocol (cards, memory, faults, byte log).

#include "ko_test/process.h"
#include "ko_test/tcp.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ko_test {

// One entry of a card's byte log.
struct SimLogEntry {
    std::uint64_t index = 0;
    int conn = 0;          // connection number on the card (from 1)
    std::string kind;      // open, req, rep, late (held, never sent), close (by the peer), shut (by
                           // the card), junk
    std::uint64_t txn = 0; // transaction number of req and rep entries
    std::size_t len = 0;   // bytes of the entry (`bytes` may be cut by `max`)
    std::vector<std::uint8_t> bytes;
};

struct SimCard {
    std::string name;
    std::string persona; // gen1 or gen2
    std::string address;
    int port1 = 0;
    int port2 = 0;
};

class Klv3Sim {
  public:
    // Starts the simulator with extra command-line arguments.
    explicit Klv3Sim(std::vector<std::string> args = {});
    ~Klv3Sim();

    // A control line and its reply (the prompt removed).
    std::string control(const std::string &line);
    // A control line that must succeed (its reply starts with "* ").
    std::string ok(const std::string &line);

    // Defines or changes a card: persona "gen1" or "gen2", options such as
    // "addr=127.0.0.2 port1=30123 rcvbuf=4096".
    SimCard card(const std::string &name, const std::string &persona,
                 const std::string &options = "");
    void poke(const std::string &card, const std::string &space, std::uint32_t address,
              const std::vector<std::uint32_t> &values);
    std::vector<std::uint32_t> peek(const std::string &card, const std::string &space,
                                    std::uint32_t address, int n = 1);
    // The card's revision word, channel slots answering the probe and
    // feature words W0..W2 (read-only to the host).
    void board(const std::string &card, std::uint32_t revision, int slots, std::uint32_t w0 = 0,
               std::uint32_t w1 = 0, std::uint32_t w2 = 0);
    // Register words (chan, region, offset) in the card's generation.
    std::vector<std::uint32_t> regpeek(const std::string &card, int chan, int region, int offset,
                                       int n = 1);
    void regpoke(const std::string &card, int chan, int region, int offset,
                 const std::vector<std::uint32_t> &values);
    // Injects a fault on the k-th next transaction of the card (see the
    // simulator's help: "nack", "error 7", "count 3", "truncate 10", ...).
    void fault(const std::string &card, int k, const std::string &spec);
    // The byte log from entry `from` on, each entry cut to `max` bytes.
    std::vector<SimLogEntry> log(const std::string &card, std::uint64_t from = 0,
                                 std::size_t max = SIZE_MAX);
    // The index the next log entry will take.
    std::uint64_t log_next(const std::string &card);
    std::uint64_t transactions(const std::string &card);
    int connections(const std::string &card);
    // Waits until the card has taken `n` connections that are still open
    // (accepting happens in the simulator's own time).
    bool wait_connections(const std::string &card, int n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Prints what the simulator wrote and, while it runs, the card's first
    // log entries: the diagnostics of a failed test.
    void print_diagnostics(const std::string &card);

    ChildProcess &process() { return *proc_; }

  private:
    std::unique_ptr<ChildProcess> proc_;
    std::unique_ptr<TcpClient> ctl_;
};

// The host names of a system's cards as the hardware library takes them:
// one text of 16 characters per card.
std::vector<char> fem_host_names(const std::vector<std::string> &hosts);

// Entries of one kind ("req", "rep", "open", ...).
std::vector<SimLogEntry> of_kind(const std::vector<SimLogEntry> &log, const std::string &kind);

// The requests of a byte log that change the card, told by their headers:
// a write of generation 1 (state byte WRITE), and a write, read-modify-
// write, personality write or memory zeroing of generation 2 (the magic
// word's byte order tells the generation).  Reads are left out.
std::vector<SimLogEntry> writes_of(const std::vector<SimLogEntry> &log);

// Little- and big-endian words of a byte string.
std::uint32_t le32_at(const std::vector<std::uint8_t> &b, std::size_t off);
std::uint32_t be32_at(const std::vector<std::uint8_t> &b, std::size_t off);

// Bytes from a hex text ("deadbeef01...").
std::vector<std::uint8_t> unhex(const std::string &hex);

} // namespace ko_test
