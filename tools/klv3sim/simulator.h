#pragma once
// The board simulator's event loop: the card ports, the card connections and
// the control connections, all served by one thread with poll().

#include "card.h"
#include "farm_emitter.h"
#include "mini_streams.h"
#include "run_gate.h"
#include "run_source.h"
#include "udp_emitter.h"

#include "common/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace klv3sim {

using Clock = std::chrono::steady_clock;

// The ports of a card: both are always bound; the port of the card's
// generation listens unless the card refuses, the other one refuses.
struct CardPorts {
    std::string address = "127.0.0.1";
    int port1 = 0;
    int port2 = 0;
    int rcvbuf = 0; // receive buffer of accepted connections (0: system default)
    bool refusing = false;
    bool pair = false; // port2 is always port1 + 1
    ko::unique_fd sock1;
    ko::unique_fd sock2;
};

struct SimCard {
    std::unique_ptr<Card> card;
    CardPorts ports;
    // The card's 10G data link (udp_emitter.h).
    UdpEmitter udp;
    // Its 64-bit event datagrams in farm mode (farm_emitter.h).
    FarmEmitter farm;
    // Its scope-difference datagrams (output format 8, diffs_emitter.h).
    FarmEmitter diffs;
    // The Mini card's result streams (mini_streams.h).
    MiniStreams mini;
    // Timing register A and the fixed time frame, for the emitters' run
    // jobs (run_gate.h).
    RunGate run;
    // The events it sends while a run counts (run_source.h).
    RunSource source;
};

// One reply queued on a connection, released at `at`.
struct Outgoing {
    std::vector<std::uint8_t> bytes;
    Clock::time_point at;
    std::uint64_t txn = 0;
    bool close_after = false;
    bool released = false; // logged and being written
    std::size_t sent = 0;
    int dribble_ms = 0; // above 0: one byte of the reply every dribble_ms
};

struct CardConn {
    ko::unique_fd fd;
    SimCard *card;
    int id;
    std::vector<std::uint8_t> in;
    std::deque<Outgoing> out;
    Clock::time_point paused_until{};
    bool dead = false;
    // The card has sent its last bytes and shut its side: what the host still
    // sends is read and dropped until it closes, so that its pipelined sends
    // never race the close and it always meets the end on its read.
    bool draining = false;
};

struct ControlConn {
    ko::unique_fd fd;
    std::string in;
    std::string out;
    bool dead = false;
    bool close_after_output = false;
};

class Simulator {
  public:
    // Starts listening for control connections; throws on failure.
    Simulator(const std::string &control_address, int control_port);
    int control_port() const { return control_port_; }

    // Defines or redefines a card; an error text, empty on success.  A
    // negative port2 means port1 + 1.
    std::string define_card(const std::string &name, Persona persona, const std::string &address,
                            int port1, int port2, int rcvbuf);
    SimCard *find(const std::string &name);
    std::string describe(const SimCard &c) const;

    // Runs until a control connection asks to quit.
    void run();

  private:
    void accept_control();
    void accept_card(SimCard &c, int listen_fd);
    void read_control(ControlConn &cc);
    void write_control(ControlConn &cc);
    void read_card(CardConn &conn);
    void pump(CardConn &conn);
    void flush(CardConn &conn);
    void close_conn(CardConn &conn, const char *kind);
    void close_card_conns(SimCard &c, const char *kind);
    std::string open_ports(SimCard &c);
    std::string set_refusing(SimCard &c, bool refusing);

    std::string execute(const std::string &line);
    std::string cmd_card(const std::vector<std::string> &w);
    std::string cmd_log(const std::vector<std::string> &w);
    std::string cmd_fault(const std::vector<std::string> &w);
    std::string cmd_board(Card &card, const std::vector<std::string> &w);
    // The commands on one named card (the name is known to exist).
    std::string execute_words(const std::vector<std::string> &w);

    ko::unique_fd control_listen_;
    int control_port_ = 0;
    std::map<std::string, std::unique_ptr<SimCard>> cards_;
    std::list<CardConn> conns_;
    std::list<ControlConn> controls_;
    bool quit_ = false;
};

} // namespace klv3sim
