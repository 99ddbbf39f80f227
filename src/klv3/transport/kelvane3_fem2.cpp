// Board transport: the generation-2 protocol, with pipelined transfers.
//
// A large transfer is cut into transactions of at most 64 KiB; requests are
// sent without blocking while replies are outstanding, and a reply is taken
// only when the socket's send buffer is full or every request is out.
// Replies come back in request order and are matched by order alone.

#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

using klv3::set_error;

// Reads one reply header and checks its magic before a caller looks at its other fields. errno is
// put in the text for a negative result only; zero reports 0. Returns `bytes`, or -1 with the
// error text set.
int responseTransaction2(int fd, Klv4ProtocolHeader *transaction, std::size_t bytes) {
    std::size_t got = 0;
    int rc = klv3::fem::recv_exact(fd, transaction, bytes, &got);
    if (rc <= 0) {
        set_error("responseTransaction2: Reading protocol header response from server failed "
                  "errno=%d ",
                  rc < 0 ? errno : 0);
        return -1;
    }
    // Replies follow one another on the stream without separators, so a wrong magic means the
    // reading position is lost. The callers leave `out_of_step` set when this returns -1.
    if (transaction->magic.get() != MAGIC) {
        set_error("responseTransaction2: Corrupt header magic detected: got 0x%x expected 0x%x",
                  transaction->magic.get(), MAGIC);
        return -1;
    }
    return static_cast<int>(bytes);
}

// Must directly follow the header that announces the payload, because its bytes come next on the
// stream. On failure the caller's buffer may already be partly overwritten; p8 in the text is the
// payload pointer advanced by `got`.
int responsePayload2(int fd, void *payload, std::size_t bytes) {
    std::size_t got = 0;
    int rc = klv3::fem::recv_exact(fd, payload, bytes, &got);
    if (rc <= 0) {
        auto *p8 = static_cast<std::uint8_t *>(payload) + got;
        set_error("responsePayload2: Reading payload from server failed errno=%d, payload=%p, "
                  "bytes=%u, p8=%p",
                  rc < 0 ? errno : 0, payload, static_cast<unsigned>(bytes),
                  static_cast<void *>(p8));
        return -1;
    }
    return static_cast<int>(bytes);
}

namespace {

// Selects the request layout in build_request, and the reply handling and return codes in
// run_transfer.
enum class Kind { Write, MemZero, Read };

// One transaction of a transfer: its first address, item count and the
// caller's bytes it sends (write) or fills (read).
struct Chunk {
    std::uint32_t address = 0;
    int n = 0;
    // Points into the caller's buffer, which must stay in place until the reply is taken. Null for
    // a zero fill, whose requests carry no data.
    std::uint8_t *data = nullptr;
};

struct Transfer {
    const char *name; // the operation, for its error texts
    Kind kind;
    int command;
    // For a personality read this holds the subcommand, which travels in the same header field.
    int bus;
    int width;
    // Copied into the header for reads only, with the same three words in each transaction of the
    // transfer.
    std::uint32_t extra[3] = {0, 0, 0};
    // Gives the next transaction; false when all were given.
    std::function<bool(Chunk &)> next;
};

// Has to pass before max_items divides by the width. The frame status width is accepted by
// personality reads only.
bool width_ok(int width, bool frame_status_too = false) {
    return width == 1 || width == 2 || width == 4 ||
           (frame_status_too && width == KLV4_WIDTH_FRAME_STATUS);
}

// With the 64 KiB limit this gives 65536 items of one byte, 32768 of two or 16384 of four.
int max_items(int width) {
    return KLV4_MAX_TRANSFER_BYTES / width;
}

// Advances the handle's sequence number on each call, so the handle's mutex must be held. Fields
// not set here, such as payload_sz and the extra words, start from the value-initialised header
// and are filled in by the caller where needed.
Klv4ProtocolHeader new_header(FemHandle &h, int command, int bus, int width, std::uint32_t address,
                              int n) {
    Klv4ProtocolHeader hdr{};
    hdr.magic.set(MAGIC);
    hdr.sequence.set(++h.seq);
    hdr.command = static_cast<std::uint8_t>(command);
    hdr.bus_target = static_cast<std::uint8_t>(bus);
    hdr.data_width = static_cast<std::uint8_t>(width);
    hdr.state = 0;
    hdr.address.set(address);
    hdr.num_ops.set(static_cast<std::uint32_t>(n));
    return hdr;
}

// The request of one transaction; a write of at most four items travels
// inside the header.
std::vector<std::uint8_t> build_request(FemHandle &h, const Transfer &t, const Chunk &c) {
    std::size_t bytes = static_cast<std::size_t>(c.n) * t.width;
    std::vector<std::uint8_t> req(sizeof(Klv4ProtocolHeader));
    switch (t.kind) {
    case Kind::Write: {
        // The limit counts items, not bytes: four items are 4 bytes at width 1 and 16 bytes at
        // width 4.
        bool emb = c.n <= KLV4_EMB_MAX_ITEMS;
        auto hdr =
            new_header(h, emb ? KLV4_CMD_WRITE_EMB : t.command, t.bus, t.width, c.address, c.n);
        // Set only when data follows the header. An embedded write is described by its item count
        // and width.
        if (!emb) hdr.payload_sz.set(static_cast<std::uint32_t>(bytes));
        std::memcpy(req.data(), &hdr, sizeof hdr);
        // The embedded bytes go in after the header was copied; the other way round the header
        // copy would overwrite them.
        if (emb)
            std::memcpy(req.data() + KLV4_EMB_OFFSET, c.data, bytes);
        else
            req.insert(req.end(), c.data, c.data + bytes);
        break;
    }
    case Kind::MemZero: {
        // Header only: num_ops and the width say how much to clear, and no data follows.
        auto hdr = new_header(h, t.command, t.bus, t.width, c.address, c.n);
        std::memcpy(req.data(), &hdr, sizeof hdr);
        break;
    }
    case Kind::Read: {
        auto hdr = new_header(h, t.command, t.bus, t.width, c.address, c.n);
        // For a read this is the size wanted back, since the request itself has no payload: 10
        // items of width 4 give 40.
        hdr.payload_sz.set(static_cast<std::uint32_t>(bytes));
        hdr.extra1.set(t.extra[0]);
        hdr.extra2.set(t.extra[1]);
        hdr.extra3.set(t.extra[2]);
        std::memcpy(req.data(), &hdr, sizeof hdr);
        break;
    }
    }
    return req;
}

// Runs a pipelined transfer on a handle in step, with its mutex held.
int run_transfer(FemHandle &h, const Transfer &t) {
    // Returns 0 on success and -5 when the card reports an error. Other failures of a read give
    // -1; a write or zero fill gives -3 for a failed send, -4 for a failed reply and -6 for a
    // wrong item count.
    const int fd = h.m_skt.get();
    const bool reads = t.kind == Kind::Read;
    std::deque<Chunk> in_flight; // sent, reply not yet taken
    std::vector<std::uint8_t> req;
    std::size_t sent = 0;   // bytes of `req` already sent
    bool half_sent = false; // `req` is not completely sent
    bool more = true;       // the transfer has transactions left to request
    bool failing = false;   // an error reply was seen: drain, request nothing new
    int result = 0;
    // Kept outside the loop together with `req`, because a request that was sent in part is
    // finished in a later pass.
    Chunk cur;

    // Set until every request is sent and every reply taken.
    h.out_of_step = true;
    for (;;) {
        // A new request is drawn only after the previous one has gone out whole, as their bytes
        // may not mix on the stream. An error stops new requests, but a half-sent one is still
        // completed below so that its reply can be drained.
        if (!half_sent && !failing && more) {
            more = t.next(cur);
            if (more) {
                req = build_request(h, t, cur);
                sent = 0;
                half_sent = true;
            }
        }
        if (half_sent) {
            std::size_t remaining = 0;
            // Block only when nothing is in flight: otherwise a full socket
            // means it is time to take a reply.
            int rc = sendTransaction(fd, req.data() + sent, req.size() - sent,
                                     in_flight.empty() ? 0 : 1, &remaining);
            // Tested before the general failure case, so a full socket is not taken for an error.
            // `remaining` counts the unsent end of the request: with 300 of 1000 bytes left,
            // `sent` becomes 700 and the next attempt starts there. Control then falls through to
            // take a reply.
            if (rc == FEM_SEND_WOULD_BLOCK) {
                sent = req.size() - remaining;
            } else if (rc < 0) {
                // The early returns for transport failures leave `out_of_step` set, so the next
                // call's sync has to bring the handle back into step first.
                if (reads) return -1;
                if (t.kind == Kind::Write) set_error("%s: sendTransaction failed", t.name);
                return -3;
            } else {
                // The chunk is queued only once its request is completely sent, then the loop
                // tries the next request before it takes a reply.
                half_sent = false;
                in_flight.push_back(cur);
                continue;
            }
        }
        // Nothing is half sent or unanswered here, so the transfer is over. A transfer of zero
        // items leaves in the first pass with result 0 and no traffic.
        if (in_flight.empty()) break;

        // The oldest request belongs to the next reply, so taking from the front is what pairs
        // each payload with its buffer.
        Chunk c = in_flight.front();
        in_flight.pop_front();
        Klv4ProtocolHeader rep;
        if (responseTransaction2(fd, &rep, sizeof rep) < 0) {
            if (reads) return -1;
            if (t.kind == Kind::Write)
                set_error(failing ? "%s: responseTransaction2 failed"
                                  : "%s: responseTransaction failed",
                          t.name);
            return -4;
        }
        const std::uint32_t done = rep.num_ops.get();
        if (reads) {
            if (rep.state != 0) {
                // An error reply carries no payload; the others still land.
                if (!failing)
                    set_error("%s: FEM response contained error code=%d", t.name, rep.state);
                // No further requests are built, but the loop goes on taking the outstanding
                // replies so that the handle ends in step.
                failing = true;
                result = -5;
                continue;
            }
            // With another item count the length of the following payload is in doubt, so the call
            // ends here and leaves the handle out of step.
            if (done != static_cast<std::uint32_t>(c.n)) {
                set_error("Length mismatch when reading: requested %d got %d", c.n,
                          static_cast<int>(done));
                return -1;
            }
            // Lands directly in the caller's buffer, so chunks received before or after an error
            // reply stay there even when the call returns -5.
            if (responsePayload2(fd, c.data, static_cast<std::size_t>(c.n) * t.width) < 0)
                return -1;
            continue;
        }
        // The first failure has already fixed the result and the error text; later replies are
        // taken just to empty the stream.
        if (failing) continue; // drained unchecked
        // The state is checked before the count, so a reply with both wrong gives -5 and not -6.
        if (rep.state != 0) {
            set_error("%s: FEM response contained error code=%d", t.name, rep.state);
            result = -5;
        } else if (done != static_cast<std::uint32_t>(c.n)) {
            set_error("%s: Length mismatch during FEM write transaction: requested = %d  "
                      "responded = %d",
                      t.name, c.n, static_cast<int>(done));
            result = -6;
        }
        if (result != 0) {
            if (t.kind == Kind::MemZero) {
                // Returns at once; replies still outstanding leave the
                // handle out of step.
                h.out_of_step = half_sent || !in_flight.empty();
                return result;
            }
            failing = true;
        }
    }
    // Reached through the break alone, with each request answered. A read or write that returns
    // -5, or a write that returns -6, therefore still leaves the handle usable without a resync.
    h.out_of_step = false;
    return result;
}

// A transfer of `num` consecutive items from `address`.
std::function<bool(Chunk &)> linear(int width, std::uint32_t address, int num, int step,
                                    std::uint8_t *data) {
    // Example: 40000 items of width 4 from address 0 with step 1 become (0, 16384 items), (16384,
    // 16384 items) and (32768, 7232 items). With step 0 the three chunks share address 0.
    int left = num;
    // The lambda changes its own copies of the arguments, so the position lives in the returned
    // function and it serves one transfer.
    return [=](Chunk &c) mutable {
        if (left <= 0) return false;
        c.n = std::min(max_items(width), left);
        c.address = address;
        c.data = data;
        // The data pointer advances in bytes, while the address advances by `step` per item. The
        // address sum is unsigned and wraps modulo 2^32.
        if (data) data += static_cast<std::size_t>(c.n) * width;
        address += static_cast<std::uint32_t>(c.n) * static_cast<std::uint32_t>(step);
        left -= c.n;
        return true;
    };
}

// Checks the handle, locks it and brings it into step; `code` and the
// not-connected text when it cannot.
class Session {
  public:
    // A new call to a card: an earlier call's reason is not this one's.
    Session(FemHandle *h, bool read_class) : h_(h), read_class_(read_class) {
        klv3::clear_transport_reason();
    }
    // Must be true before sync, which dereferences the handle.
    bool valid() const { return h_ && h_->m_valid; }
    // Locks the handle for the rest of the call and brings it into step;
    // false with the not-connected text when it cannot.
    bool sync() {
        // Held in a member, so the lock lasts until the Session of the public call is destroyed.
        lock_ = std::unique_lock(h_->mutex);
        // On failure the lock stays owned, which is how fail() knows that the text was already
        // set.
        if (!klv3::fem::ready(*h_, not_connected())) return false;
        watch_.emplace(*h_);
        return true;
    }
    // The not-connected code, with its text set unless sync set it.
    int fail() const {
        if (!lock_.owns_lock()) set_error("%s", not_connected());
        // Gives the not-connected code of the call's class: -1 for reads, -2 for writes.
        return read_class_ ? -1 : -2;
    }

  private:
    const char *not_connected() const {
        return read_class_ ? "femAccessRead: Not connected to the FEM"
                           : "femAccessWrite: Not connected to the FEM";
    }
    FemHandle *h_;
    bool read_class_;
    std::unique_lock<std::mutex> lock_;
    // Declared after the lock: it ends the call before the lock is released.
    std::optional<klv3::fem::CallWatch> watch_;
};

int bad_width(const char *name, int width) {
    set_error("%s: Width %d unsupported", name, width);
    return -1;
}

// Callers refuse negative counts only. Zero is valid.
int bad_count(const char *name, int n) {
    set_error("%s: Invalid item count %d", name, n);
    return -1;
}

// Common end of plain reads, personality reads and long region rows. The caller must hold a synced
// Session, and `payload` needs room for num * width bytes.
int read_locked(FemHandle &h, const char *name, int command, int bus, int width,
                std::uint32_t address, int num, int step, void *payload, std::uint32_t e1,
                std::uint32_t e2, std::uint32_t e3) {
    Transfer t{name, Kind::Read, command, bus, width, {e1, e2, e3}, {}};
    t.next = linear(width, address, num, step, static_cast<std::uint8_t *>(payload));
    return run_transfer(h, t);
}

// One request and its reply (read-modify-write, personality write).
int single(FemHandle &h, const std::vector<std::uint8_t> &req, Klv4ProtocolHeader &rep) {
    int fd = h.m_skt.get();
    // Set before the send and cleared after a whole reply, so a failure in between makes the next
    // call resync. A reply with an error state is still a whole one; checking the state is left to
    // the caller.
    h.out_of_step = true;
    if (sendTransaction(fd, req.data(), req.size(), 0, nullptr) < 0) return -3;
    if (responseTransaction2(fd, &rep, sizeof rep) < 0) return -4;
    h.out_of_step = false;
    return 0;
}

} // namespace

int fem2AccessWrite(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                    int num_writes, int offset_inc_scale, const void *payload) {
    // The handle, width and count are checked before sync, so a bad argument returns without
    // taking the lock or contacting the card.
    Session s(handle, false);
    if (!s.valid()) return s.fail();
    if (!width_ok(width_bytes)) return bad_width("fem2AccessWrite", width_bytes);
    if (num_writes < 0) return bad_count("fem2AccessWrite", num_writes);
    if (!s.sync()) return s.fail();
    // The payload is only read: the chunk pointer is not const because reads
    // share it.
    auto *src = const_cast<std::uint8_t *>(static_cast<const std::uint8_t *>(payload));
    Transfer t{"fem2AccessWrite", Kind::Write, KLV4_CMD_WRITE, bus, width_bytes, {}, {}};
    t.next = linear(width_bytes, address, num_writes, offset_inc_scale, src);
    return run_transfer(*handle, t);
}

// Sends headers only, yet each transaction still covers at most max_items items. Chunks before a
// failing one may already be cleared, as the fill stops at the first bad reply.
int fem2AccessMemZero(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                      int num_writes, int offset_inc_scale) {
    Session s(handle, false);
    if (!s.valid()) return s.fail();
    if (!width_ok(width_bytes)) return bad_width("fem2AccessMemZero", width_bytes);
    if (num_writes < 0) return bad_count("fem2AccessMemZero", num_writes);
    if (!s.sync()) return s.fail();
    Transfer t{"fem2AccessMemZero", Kind::MemZero, KLV4_CMD_MEM_ZERO, bus, width_bytes, {}, {}};
    t.next = linear(width_bytes, address, num_writes, offset_inc_scale, nullptr);
    return run_transfer(*handle, t);
}

int fem2AccessRead(FemHandle *handle, int bus, int width_bytes, std::uint32_t address, int num,
                   int offset_inc_scale, void *payload) {
    Session s(handle, true);
    if (!s.valid()) return s.fail();
    if (!width_ok(width_bytes)) return bad_width("fem2AccessRead", width_bytes);
    if (num < 0) return bad_count("fem2AccessRead", num);
    if (!s.sync()) return s.fail();
    return read_locked(*handle, "fem2AccessRead", KLV4_CMD_READ, bus, width_bytes, address, num,
                       offset_inc_scale, payload, 0, 0, 0);
}

// The subcommand takes the place of the bus. A long read is split like a plain one.
int fem2PersonalityRead(FemHandle *handle, int subCommand, int width_bytes, std::uint32_t address,
                        int num, int offset_inc_scale, void *payload, std::uint32_t extra1,
                        std::uint32_t extra2, std::uint32_t extra3) {
    Session s(handle, true);
    if (!s.valid()) return s.fail();
    if (!width_ok(width_bytes, true)) return bad_width("fem2PersonalityRead", width_bytes);
    if (num < 0) return bad_count("fem2PersonalityRead", num);
    if (!s.sync()) return s.fail();
    return read_locked(*handle, "fem2PersonalityRead", KLV4_CMD_PERSONALITY_READ, subCommand,
                       width_bytes, address, num, offset_inc_scale, payload, extra1, extra2,
                       extra3);
}

// Reads a rectangle row by row; lengths and strides count items. With address 0, width 4, scale 1,
// a source stride of 256 and a destination stride of 100, row 2 is read from address 512 and
// stored at byte 800.
int fem2AccessReadRoI(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                      int row_length_ops, int num_rows, int src_stride_ops, int dst_stride_ops,
                      int offset_inc_scale, void *payload) {
    Session s(handle, true);
    if (!s.valid()) return s.fail();
    if (!width_ok(width_bytes)) return bad_width("fem2AccessReadRoI", width_bytes);
    if (num_rows < 0 || row_length_ops < 0)
        return bad_count("fem2AccessReadRoI", num_rows < 0 ? num_rows : row_length_ops);
    // An empty region succeeds without locking the handle or contacting the card.
    if (num_rows == 0 || row_length_ops == 0) return 0;
    if (!s.sync()) return s.fail();
    auto *dst = static_cast<std::uint8_t *>(payload);
    auto row_address = [&](int r) {
        return address + static_cast<std::uint32_t>(r) *
                             static_cast<std::uint32_t>(src_stride_ops) *
                             static_cast<std::uint32_t>(offset_inc_scale);
    };
    auto row_data = [&](int r) {
        // The cast comes first so that the product is computed in ptrdiff_t and not in int.
        return dst + static_cast<std::ptrdiff_t>(r) * dst_stride_ops * width_bytes;
    };
    // A row that does not fit one transaction, over 16384 items at width 4, runs as a split
    // transfer of its own. The session keeps the lock across the rows, and the first failing row
    // ends the call with earlier rows already stored.
    if (row_length_ops > max_items(width_bytes)) {
        for (int r = 0; r < num_rows; ++r) {
            int rc =
                read_locked(*handle, "fem2AccessRead", KLV4_CMD_READ, bus, width_bytes,
                            row_address(r), row_length_ops, offset_inc_scale, row_data(r), 0, 0, 0);
            if (rc < 0) return rc;
        }
        return 0;
    }
    int r = 0;
    Transfer t{"fem2AccessReadRoI", Kind::Read, KLV4_CMD_READ, bus, width_bytes, {}, {}};
    // Here one row is one transaction, so ten rows of 8 items are ten pipelined requests.
    // Capturing by reference works because run_transfer finishes before these locals go away.
    t.next = [&](Chunk &c) {
        if (r >= num_rows) return false;
        c.address = row_address(r);
        c.n = row_length_ops;
        c.data = row_data(r);
        ++r;
        return true;
    };
    return run_transfer(*handle, t);
}

int fem2AccessReadModifyWrite(FemHandle *handle, int bus, int width_bytes, std::uint32_t address,
                              std::uint32_t and_mask, std::uint32_t or_mask,
                              std::uint32_t *result) {
    Session s(handle, false);
    if (!s.valid()) return s.fail();
    if (!width_ok(width_bytes)) return bad_width("fem2AccessReadModifyWrite", width_bytes);
    if (!s.sync()) return s.fail();
    auto hdr = new_header(*handle, KLV4_CMD_RMW, bus, width_bytes, address, 1);
    hdr.payload_sz.set(and_mask); // the AND mask at offset 20
    hdr.extra1.set(or_mask);      // the OR mask at offset 24
    std::vector<std::uint8_t> req(sizeof hdr);
    std::memcpy(req.data(), &hdr, sizeof hdr);
    Klv4ProtocolHeader rep;
    if (int rc = single(*handle, req, rep); rc < 0) return rc;
    if (rep.state != 0) {
        set_error("fem2AccessReadModifyWrite: FEM response contained error code=%d", rep.state);
        return -5;
    }
    // num_ops of this reply is handed out as the value, which is why it is not compared with an
    // item count.
    if (result) *result = rep.num_ops.get();
    return 0;
}

// Sends one transaction that is not split, with the stream mask in the address field. Unlike a
// transfer of zero items, a call with no words still sends its request.
int fem2PersonalityWrite(FemHandle *handle, int subCommand, int width_bytes,
                         std::uint32_t streamMask, int num_lwords, const std::uint32_t *payload,
                         int num_details, std::uint32_t *details) {
    Session s(handle, false);
    if (!s.valid()) return s.fail();
    if (!width_ok(width_bytes)) return bad_width("fem2PersonalityWrite", width_bytes);
    if (num_lwords < 0) return bad_count("fem2PersonalityWrite", num_lwords);
    std::size_t bytes =
        static_cast<std::size_t>(width_bytes) * static_cast<std::size_t>(num_lwords);
    // At width 4, 16384 words just fit; 16385 words make 65540 bytes and are refused before the
    // card is contacted.
    if (bytes > static_cast<std::size_t>(KLV4_MAX_TRANSFER_BYTES)) {
        set_error("fem2PersonalityWrite: Cannot send transaction length %zd bytes",
                  static_cast<ssize_t>(bytes));
        return -3;
    }
    if (!s.sync()) return s.fail();
    bool emb = num_lwords <= KLV4_EMB_MAX_ITEMS;
    auto hdr =
        new_header(*handle, emb ? KLV4_CMD_PERSONALITY_WRITE_EMB : KLV4_CMD_PERSONALITY_WRITE,
                   subCommand, width_bytes, streamMask, num_lwords);
    if (!emb) hdr.payload_sz.set(static_cast<std::uint32_t>(bytes));
    std::vector<std::uint8_t> req(sizeof hdr);
    std::memcpy(req.data(), &hdr, sizeof hdr);
    const auto *src = reinterpret_cast<const std::uint8_t *>(payload);
    // Skips the copy for an empty payload, whose pointer may be null.
    if (bytes > 0) {
        if (emb)
            std::memcpy(req.data() + KLV4_EMB_OFFSET, src, bytes);
        else
            req.insert(req.end(), src, src + bytes);
    }
    Klv4ProtocolHeader rep;
    if (int rc = single(*handle, req, rep); rc < 0) {
        set_error(rc == -3 ? "fem2PersonalityWrite: sendTransaction failed"
                           : "fem2PersonalityWrite: responseTransaction2 failed");
        return rc;
    }
    if (rep.state != 0) {
        set_error("fem2PersonalityWrite: FEM response contained error code=%d", rep.state);
        return -5;
    }
    if (details && num_details > 0) {
        const klv3::wire::le32 *words[3] = {&rep.extra1, &rep.extra2, &rep.extra3};
        // The reply has three detail words: asking for five fills details[0] to details[2] and
        // leaves the rest untouched.
        for (int i = 0; i < std::min(num_details, 3); ++i) details[i] = words[i]->get();
    }
    // Success returns the item count from the reply, so callers must test for a negative value and
    // not for nonzero.
    return static_cast<int>(rep.num_ops.get());
}
