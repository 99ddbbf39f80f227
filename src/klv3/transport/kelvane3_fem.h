#pragma once
// Board transport: one TCP transaction connection to a card's front-end
// module (FEM), speaking generation 1 or generation 2 of the transaction
// protocol, decided by the port that accepts the connection.
//
// Every call locks the handle's mutex for its whole length, so the
// transactions of two threads on one connection never interleave.  Failures
// return a negative code and leave the library's error text
// (klv3_get_error_message).
//
// A call that fails between a request and its reply (a short or corrupt
// reply, a count mismatch, a closed connection, an early return) leaves the
// handle out of step: replies may still be on their way.  The next call on
// the handle then first reconnects to the port that accepted it, so no call
// ever takes a stale reply; when the card does not accept, that call fails
// with the not-connected code.  There are no time-outs: a silent card blocks
// the calling thread.

#include "common/unique_fd.h"
#include "klv3/transport/kelvane3_fem_protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>

enum ProtocolGeneration {
    ProtocolFEM1 = 0,
    ProtocolFEM2 = 1,
};

// sendTransaction's result when a non-blocking send would block.
inline constexpr int FEM_SEND_WOULD_BLOCK = -20;

// Longest wait for a card's reply header, its payload, or for the card to
// take a request, in seconds.
inline constexpr int KLV3_CARD_TIMEOUT_SECONDS = 10;
// The bound in force: the environment's KO_CARD_TIMEOUT (whole seconds,
// 1 up to the default) may shorten it; anything else leaves the default.
std::chrono::seconds klv3_card_timeout();

struct FemHandle {
    ko::unique_fd m_skt; // the TCP socket; closed (-1) after close
    int m_valid = 0;     // 1 while connected
    ProtocolGeneration protocol_generation = ProtocolFEM1;
    int max_tx_bytes = 0;           // 65536 for both generations (informative)
    int max_rx_bytes = 0;           // 1020 for generation 1, 65536 for generation 2 (informative)
    std::uint32_t base_address = 0; // 0xA0000000 for generation 1, 0 for generation 2
    std::uint32_t seq = 0;          // generation-2 sequence counter, 0 at connect
    std::mutex mutex;               // serialises whole calls on this connection
    int max_posted_writes = 0;
    int num_posted_writes = 0;

    // Where the connection was accepted, for reconnecting.
    sockaddr_in peer{};
    // A request was sent whose reply was not (completely) taken.
    bool out_of_step = false;
    // "the card at ADDRESS:PORT", for texts.
    std::string name;
    // A wait gave up: the connection is closed and calls fail at once with
    // `lost_text` until kelvane3FemReconnect.  Both under `mutex`.
    bool lost = false;
    std::string lost_text;
};

// Opens a connection to `hostname`: fem1_port first (generation 1); when it
// is not given or does not accept, fem2_port on a fresh socket (generation
// 2).  Null with the error text when neither accepts.
FemHandle *kelvane3FemInitialise(const char *hostname, int fem1_port, int fem2_port);
// Shuts the connection down, closes it and frees the handle (null is ignored).
void kelvane3FemClose(FemHandle *handle);
// True when a wait on the handle gave up and its connection was closed.
bool kelvane3FemLost(FemHandle *handle);
// Connects a lost handle again, to the port that accepted it first (a handle
// that is not lost is left as it is): 0, or -1 with the error text.
int kelvane3FemReconnect(FemHandle *handle);

// Generation 1.  `offset_inc_scale` is the address step per item; payloads
// hold items in host order.
int femAccessWrite(FemHandle *handle, int bus, int width, std::uint32_t address, int num_writes,
                   int offset_inc_scale, const void *payload);
int femAccessRead(FemHandle *handle, int bus, int width, std::uint32_t address, int num,
                  int offset_inc_scale, void *payload);
// Sends `size` 32-bit words to the card's processor; the reply's result word.
int femPersonalityWrite(FemHandle *handle, int subCommand, int width, std::uint32_t streamMask,
                        int size, const std::uint32_t *payload);

// Generation 2.
int fem2AccessWrite(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                    int num_writes, int offset_inc_scale, const void *payload);
int fem2AccessRead(FemHandle *handle, int bus, int width_bytes, std::uint32_t address, int num,
                   int offset_inc_scale, void *payload);
int fem2AccessReadModifyWrite(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                              std::uint32_t and_mask, std::uint32_t or_mask, std::uint32_t *result);
int fem2AccessMemZero(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                      int num_writes, int offset_inc_scale);
int fem2AccessReadRoI(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                      int row_length_ops, int num_rows, int src_stride_ops, int dst_stride_ops,
                      int offset_inc_scale, void *payload);
int fem2PersonalityWrite(FemHandle *handle, int subCommand, int width_bytes,
                         std::uint32_t streamMask, int num_lwords, const std::uint32_t *payload,
                         int num_details, std::uint32_t *details);
int fem2PersonalityRead(FemHandle *handle, int subCommand, int width_bytes, std::uint32_t address,
                        int num, int offset_inc_scale, void *payload, std::uint32_t extra1,
                        std::uint32_t extra2, std::uint32_t extra3);

// Steps shared by both generations.
// Sends `bytes_in` bytes; non-blocking sends return FEM_SEND_WOULD_BLOCK with
// the unsent count in *remaining when the socket is full, blocking ones wait
// for room at most the card time-out.  -1 on failure.
int sendTransaction(int fd, const void *transaction, std::size_t bytes_in, int non_blocking,
                    std::size_t *remaining);
// Receives a generation-1 reply header (and `bytes` - 16 following bytes)
// and checks its magic; a positive count, or -1.
int responseTransaction(int fd, void *transaction, std::size_t bytes);
// Receives `bytes` generation-1 payload bytes and converts them to host
// order by width; the item count, or -1.
int responsePayload(int fd, void *payload, std::size_t bytes, int width);
// Generation-2 counterparts (no byte order conversion).
int responseTransaction2(int fd, Klv4ProtocolHeader *transaction, std::size_t bytes);
int responsePayload2(int fd, void *payload, std::size_t bytes);

namespace klv3::fem {

// Internal to the transport: brings an out-of-step handle back into step by
// reconnecting to its port (false when the card does not accept; the
// handle's socket is then closed).  Call with the handle's mutex held.
bool resync(FemHandle &h);
// Makes a call ready to send: false, with `not_connected` (extended by the
// reason when the card is lost) as the error text, when the handle is lost
// or cannot be brought into step.  Call with the handle's mutex held.
bool ready(FemHandle &h, const char *not_connected);

// Watches one call on a handle, made with the handle's mutex held: when a
// wait of the call gave up, the destructor extends the error text by the
// reason, closes the connection and marks the handle lost.
class CallWatch {
  public:
    explicit CallWatch(FemHandle &h);
    ~CallWatch();
    CallWatch(const CallWatch &) = delete;
    CallWatch &operator=(const CallWatch &) = delete;

  private:
    FemHandle &h_;
};

// The one line that says a card does not answer: its address, how it
// failed (`how`, "its connection was refused"), and what to check.
std::string no_answer(const std::string &card, const char *how);
std::string card_name(const sockaddr_in &addr);

// Connects `fd` to `addr` within the card time-out; false when the card
// does not accept.
bool connect_fd(int fd, const sockaddr_in &addr);
// Switches Nagle's algorithm off: every transaction waits for its reply.
bool set_nodelay(int fd);

// Starts the bound of an exchange: every wait of this thread until the next
// request (or the end of the call's CallWatch) ends at it.
void begin_exchange();

// Receives exactly `bytes` bytes, within the bound of the exchange: 1 done, 0 end of stream, -1
// error (errno; ETIMEDOUT or EINTR when the wait gave up, see CallWatch).
int recv_exact(int fd, void *buf, std::size_t bytes, std::size_t *got);

} // namespace klv3::fem
