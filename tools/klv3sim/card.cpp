/*
 * Answers a host's requests as a simulated card, in one of two wire formats chosen by the persona.
 * request_size tells whether the bytes so far hold a whole request; take then numbers and logs it,
 * has answer_gen1 or answer_gen2 carry it out, and bends the reply with the faults set for that
 * number. Register and buffer accesses go through load and store, where the simulated parts can
 * watch or change them during a host request. Behind these lie the DMA buffers, the read-only
 * cells made by rebuild_fixed, and a sparse map for the rest.
 */
#include "card.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <algorithm>
#include <cstring>

namespace klv3sim {

namespace {

// Largest request or reply body the simulator takes or makes.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

// The caller must have checked that bytes holds at least a whole header. Copying avoids reading a
// struct from memory that may not be aligned for it.
template <typename Header> Header header_of(std::span<const std::uint8_t> bytes) {
    Header h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

// Grows a short buffer but does not cut a long one, so a header can be rewritten in place with the
// body after it kept.
template <typename Header> void put_header(std::vector<std::uint8_t> &out, const Header &h) {
    if (out.size() < sizeof h) out.resize(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
}

void append(std::vector<std::uint8_t> &out, const std::vector<std::uint8_t> &more) {
    if (more.empty()) return;
    std::size_t at = out.size();
    out.resize(at + more.size());
    std::memcpy(out.data() + at, more.data(), more.size());
}

// A plain reversal, so answer_gen1 uses it in both directions: 78 56 34 12 becomes 12 34 56 78 and
// back. The two ranges must not overlap.
void put_be(std::uint8_t *dst, const std::uint8_t *le_item, int size) {
    for (int i = 0; i < size; ++i) dst[i] = le_item[size - 1 - i];
}

} // namespace

const char *persona_name(Persona p) {
    return p == Persona::Gen1 ? "gen1" : "gen2";
}

// How far the address moves from one item of a transfer to the next. Three words read from
// BUS_RAW_REG at 0xA0000000 come from that address, then +4 and +8; with a step of 0 they all come
// from the same one.
int Card::step(std::uint32_t space) const {
    // Tested before the persona, since these spaces lie above the bus numbers and step by one item
    // on both kinds of card.
    if (space >= kPersonalitySpace) return 1;
    if (persona_ == Persona::Gen1) {
        switch (space) {
        case BUS_RAW_REG:
        case BUS_DIRECT:
            return 4; // byte addresses of 32-bit items
        case BUS_SPI:
        case BUS_I2C:
            return 0; // every item goes to one device address
        default:
            return 1;
        }
    }
    return space == KLV4_BUS_I2C || space == KLV4_BUS_SPI ? 0 : 1;
}

// Channel 2, region 5, offset 3 is 0xA025000C on Gen1, which counts bytes, and 0x94003 on Gen2,
// which counts words. outside_bram takes addresses apart by the same layout, so the two must
// change together.
std::pair<std::uint32_t, std::uint32_t> Card::register_address(int chan, int region,
                                                               int offset) const {
    auto c = static_cast<std::uint32_t>(chan), r = static_cast<std::uint32_t>(region),
         o = static_cast<std::uint32_t>(offset);
    if (persona_ == Persona::Gen1)
        return {BUS_RAW_REG, 0xA0000000u + ((c & 15) << 20) + ((r & 15) << 16) + 4 * o};
    return {KLV4_BUS_KELVANE, ((c & 31) << 18) | ((r & 15) << 14) | o};
}

// Derives the read-only cells and the memory sizes from board_, so it has to run again after
// board_ changes, or the card goes on showing its old identity.
void Card::rebuild_fixed() {
    fixed_.clear();
    bram_ = bram_words(board_);
    if (!board_.present) return;
    for (int slot = 0; slot < 16; ++slot) {
        auto [space, address] = register_address(slot, 0, 0);
        // Slots the board lacks get a fixed 0 instead of no entry: they read as empty, and a
        // host's write cannot make them look present.
        fixed_[key(space, address)] = slot < board_.slots ? board_.revision : 0;
    }
    // The first-generation boards keep their globals in pseudo-channel 15,
    // the newer ones in 31.
    const int globals = ((board_.revision >> 16) & 0xff) == 0 ? 15 : 31;
    // The three feature words appear at offsets 37 to 39 of region 15. On a Gen1 card
    // register_address keeps only four channel bits, so 31 ends up as 15 there.
    for (int i = 0; i < 3; ++i) {
        auto [space, address] = register_address(globals, 15, 37 + i);
        fixed_[key(space, address)] = board_.w[static_cast<std::size_t>(i)];
    }
}

void Card::store(std::uint32_t space, std::uint32_t address, const std::uint8_t *item, int width) {
    // The simulated parts are told before the memory changes, so they can still read the old
    // value. They hear of a write even when it goes to a read-only cell and is dropped below.
    if (in_host_) clocks_.on_write(*this, txn_, space, address, item, width);
    if (in_host_) scalers_.on_write(*this, space, address, item, width);
    if (in_host_) stream6_.on_store(*this, space, address, item, width);
    if (in_host_) mini_persona_.on_write(*this, space, address, item, width);
    if (in_host_) mdio_.on_write(*this, space, address, item, width);
    if (is_dma_buffer(space)) {
        // Buffers are kept as bytes while the address counts 32-bit words: address 3 is byte 12.
        // The product is made in 64 bits so that a high address does not wrap.
        write_buffer(space, std::uint64_t{address} * 4, item,
                     static_cast<std::size_t>(std::clamp(width, 0, 24)));
        return;
    }
    // A write to a read-only cell is dropped without an error, and the host's reply still reports
    // it as done.
    if (fixed_.count(key(space, address))) return;
    Cell &c = memory_[key(space, address)];
    // Only the first width bytes change: a 2-byte write to a cell that held 4 bytes leaves the
    // upper two as they were.
    std::memcpy(c.data(), item, static_cast<std::size_t>(std::clamp(width, 0, 24)));
}

void Card::load(std::uint32_t space, std::uint32_t address, std::uint8_t *item, int width) const {
    // The stored value comes first, so that each simulated part can then replace it in item. Where
    // two of them change the same address, the later call wins.
    load_memory(space, address, item, width);
    if (in_host_) clocks_.after_read(*this, space, address, item, width);
    if (in_host_) scalers_.after_read(*this, space, address, item, width);
    if (in_host_) mini_persona_.after_read(*this, space, address, item, width);
    if (in_host_) mdio_.after_read(*this, space, address, item, width);
}

void Card::write_buffer(std::uint32_t space, std::uint64_t at, const std::uint8_t *bytes,
                        std::size_t n) {
    // The buffer is made on its first write and grows to the furthest byte written, with zeros in
    // the gaps.
    std::vector<std::uint8_t> &b = buffers_[space];
    if (b.size() < at + n) b.resize(at + n, 0);
    std::memcpy(b.data() + at, bytes, n);
}

std::uint32_t Card::load_word(std::uint32_t space, std::uint32_t address) const {
    std::uint8_t item[4];
    load(space, address, item, 4);
    return item_word(item, 4);
}

// Reads the stored value without telling the simulated parts. What has not been written reads as
// zeros, so item is filled for any width up to 24.
void Card::load_memory(std::uint32_t space, std::uint32_t address, std::uint8_t *item,
                       int width) const {
    std::size_t n = static_cast<std::size_t>(std::clamp(width, 0, 24));
    if (is_dma_buffer(space)) {
        std::memset(item, 0, n);
        auto b = buffers_.find(space);
        const std::uint64_t at = std::uint64_t{address} * 4;
        // A read across the end of the buffer gets the bytes that exist and zeros for the rest:
        // with 6 bytes stored, a 4-byte read at address 1 copies bytes 4 and 5.
        if (b != buffers_.end() && at < b->second.size())
            std::memcpy(
                item, b->second.data() + at,
                static_cast<std::size_t>(std::min<std::uint64_t>(n, b->second.size() - at)));
        return;
    }
    if (auto f = fixed_.find(key(space, address)); f != fixed_.end()) {
        // Laid out lowest byte first, so a read narrower than 4 bytes gets the low part of the
        // word and a wider one gets zeros after it.
        std::uint8_t le[4] = {
            static_cast<std::uint8_t>(f->second), static_cast<std::uint8_t>(f->second >> 8),
            static_cast<std::uint8_t>(f->second >> 16), static_cast<std::uint8_t>(f->second >> 24)};
        std::memset(item, 0, n);
        std::memcpy(item, le, std::min<std::size_t>(n, 4));
        return;
    }
    auto it = memory_.find(key(space, address));
    if (it == memory_.end())
        std::memset(item, 0, n);
    else
        std::memcpy(item, it->second.data(), n);
}

long Card::request_size(std::span<const std::uint8_t> in) const {
    // The result is the whole request's length once all of it is there, 0 while more bytes are
    // needed, and -1 when they cannot be a request. A header announcing 100 bytes gives 0 until
    // the hundredth has come in.
    long size = announced_size(in);
    return size > 0 && static_cast<std::size_t>(size) > in.size() ? 0 : size;
}

long Card::announced_size(std::span<const std::uint8_t> in) const {
    if (persona_ == Persona::Gen1) {
        if (in.size() < sizeof(ProtocolHeader)) return 0;
        auto h = header_of<ProtocolHeader>(in);
        // Refusing an oversized length here keeps a bad header from making the caller wait for,
        // and hold, a body of that size.
        if (h.magic.get() != MAGIC || h.payload_sz.get() > kMaxBody) return -1;
        return static_cast<long>(sizeof h + h.payload_sz.get());
    }
    if (in.size() < sizeof(Klv4ProtocolHeader)) return 0;
    auto h = header_of<Klv4ProtocolHeader>(in);
    if (h.magic.get() != MAGIC) return -1;
    // payload_sz is a length only for commands that carry a payload; a read-modify-write, for one,
    // keeps its AND mask there.
    if (!klv4_request_has_payload(h.command)) return static_cast<long>(sizeof h);
    if (h.payload_sz.get() > kMaxBody) return -1;
    return static_cast<long>(sizeof h + h.payload_sz.get());
}

// Expects one whole request as measured by request_size. With apply false the reply is built in
// the same way but nothing is stored, and reads still run.
std::vector<std::uint8_t> Card::answer_gen1(std::span<const std::uint8_t> req, bool apply) {
    auto h = header_of<ProtocolHeader>(req);
    auto payload = req.subspan(sizeof h);
    const int size = fem1_item_size(h.data_width);
    const std::uint32_t space = h.bus_target;
    const int st = step(space);

    ProtocolHeader r = h;
    // A Gen1 reply has a 32-bit word after its header even when refused, so its payload is at
    // least 4 bytes.
    r.payload_sz.set(4);
    std::uint32_t word = 0;
    std::vector<std::uint8_t> body;
    if (h.command == CMD_ACCESS && h.state == STATE_READ && payload.size() >= 4) {
        klv3::wire::be32 count;
        std::memcpy(count.bytes, payload.data(), 4);
        std::uint32_t n = count.get();
        // The product is made in size_t, so a huge count cannot wrap to a small size and pass.
        // Both tests come before any item is read: a refused transfer has no partial effect.
        if (std::size_t{n} * size > kMaxBody || outside_bram(space, h.address.get(), n)) {
            r.state = STATE_READ | FEM1_STATE_NACK_BIT;
        } else {
            r.state = STATE_READ | FEM1_STATE_ACK_BIT;
            word = n;
            body.resize(std::size_t{n} * size);
            for (std::uint32_t i = 0; i < n; ++i) {
                std::uint8_t item[4];
                // The index goes along with the address because, with a step of 0, the address
                // alone does not tell the items apart.
                load_item(space, h.address.get() + i * st, i, item, size);
                put_be(body.data() + i * size, item, size);
            }
            r.payload_sz.set(static_cast<std::uint32_t>(4 + body.size()));
        }
    } else if (h.command == CMD_ACCESS && h.state == STATE_WRITE &&
               outside_bram(space, h.address.get(),
                            static_cast<std::uint32_t>(payload.size() / size))) {
        r.state = STATE_WRITE | FEM1_STATE_NACK_BIT;
    } else if (h.command == CMD_ACCESS && h.state == STATE_WRITE) {
        // Bytes that do not fill an item are left over: a payload of 10 bytes with 4-byte items
        // writes 2.
        std::uint32_t n = static_cast<std::uint32_t>(payload.size() / size);
        if (apply) {
            for (std::uint32_t i = 0; i < n; ++i) {
                std::uint8_t item[4];
                put_be(item, payload.data() + i * size, size); // big-endian to host order
                store_item(space, h.address.get() + i * st, i, item, size);
            }
        }
        r.state = STATE_WRITE | FEM1_STATE_ACK_BIT;
        word = n;
    } else if (h.command == CMD_PERSONALITY) {
        std::vector<std::uint32_t> words(payload.size() / 4);
        for (std::size_t i = 0; i < words.size(); ++i) {
            klv3::wire::be32 v;
            std::memcpy(v.bytes, payload.data() + 4 * i, 4);
            words[i] = v.get();
        }
        // For this command bus_target holds the sub-command and the address field its mask. The
        // two handlers after it are asked only while the result is still 0, and the word stays as
        // it is when they have no answer.
        word = personality_write(h.bus_target, h.address.get(), words, apply).result;
        if (apply && word == 0)
            word = stream6_.command(*this, h.bus_target, h.address.get(), words).value_or(word);
        if (apply && word == 0)
            word = playback_.command(*this, h.bus_target, h.address.get(), words).value_or(word);
        r.state = STATE_WRITE | FEM1_STATE_ACK_BIT;
    } else {
        r.state = static_cast<std::uint8_t>(h.state | FEM1_STATE_NACK_BIT);
    }
    std::vector<std::uint8_t> out(sizeof r + 4);
    put_header(out, r);
    klv3::wire::be32 w;
    w.set(word);
    std::memcpy(out.data() + sizeof r, w.bytes, 4);
    append(out, body);
    return out;
}

std::vector<std::uint8_t> Card::answer_gen2(std::span<const std::uint8_t> req, bool apply) {
    auto h = header_of<Klv4ProtocolHeader>(req);
    const int w = h.data_width;
    const std::uint32_t n = h.num_ops.get();
    const std::uint32_t address = h.address.get();
    // Starts from the request so that the fields not set here are echoed. The cleared ones hold
    // operands in some requests and must not come back as if they were results.
    Klv4ProtocolHeader r = h;
    r.state = 0;
    r.payload_sz.set(0);
    r.extra1.set(0);
    r.extra2.set(0);
    r.extra3.set(0);
    std::vector<std::uint8_t> body;
    // Has to pass before w serves as an item size or a divisor: a width of 0 would divide by zero
    // in the write case.
    auto width_ok = [&](bool frame_status) {
        return w == 1 || w == 2 || w == 4 || (frame_status && w == KLV4_WIDTH_FRAME_STATUS);
    };
    auto read_items = [&](std::uint32_t space) {
        body.resize(std::size_t{n} * w);
        int st = step(space);
        for (std::uint32_t i = 0; i < n; ++i)
            load_item(space, address + i * st, i, body.data() + std::size_t{i} * w, w);
        r.payload_sz.set(static_cast<std::uint32_t>(body.size()));
    };
    auto write_items = [&](std::uint32_t space, const std::uint8_t *src, std::uint32_t count) {
        int st = step(space);
        // Without apply nothing is stored, yet the count is still reported, so that a fault can be
        // laid over an otherwise normal reply.
        if (apply)
            for (std::uint32_t i = 0; i < count; ++i)
                store_item(space, address + i * st, i, src + std::size_t{i} * w, w);
        r.num_ops.set(count);
    };
    const std::uint8_t *embedded = req.data() + KLV4_EMB_OFFSET;
    auto payload = req.subspan(sizeof h);
    // A transfer past the end of a look-up memory is refused as a whole.
    const bool personality = h.command == KLV4_CMD_PERSONALITY_READ ||
                             h.command == KLV4_CMD_PERSONALITY_WRITE ||
                             h.command == KLV4_CMD_PERSONALITY_WRITE_EMB;
    // A read-modify-write touches one item whatever num_ops says. Personality commands skip the
    // range test below because their bus_target is a sub-command, not an address space.
    const std::uint32_t items = h.command == KLV4_CMD_RMW ? 1 : n;
    if (!personality && (outside_bram(h.bus_target, address, items) ||
                         mini_persona_.outside_buffer(*this, h.bus_target, address, items))) {
        r.state = 1;
        std::vector<std::uint8_t> out(sizeof r);
        put_header(out, r);
        return out;
    }

    switch (h.command) {
    case KLV4_CMD_READ:
        if (!width_ok(false) || std::size_t{n} * w > kMaxBody) {
            r.state = 1;
            break;
        }
        read_items(h.bus_target);
        break;
    case KLV4_CMD_PERSONALITY_READ:
        if (!width_ok(true) || std::size_t{n} * w > kMaxBody) {
            r.state = 1;
            break;
        }
        // The parts that make up their own answers are asked first; only when neither has one does
        // the reply come from the values stored in the sub-command's personality space.
        if (auto b = scalers_.personality_read(h.bus_target, h.extra1.get(), address, n, w)) {
            body = std::move(*b);
            r.payload_sz.set(static_cast<std::uint32_t>(body.size()));
            break;
        }
        if (auto b = mini_persona_.personality_read(*this, h.bus_target, h.extra1.get(), address, n,
                                                    w)) {
            body = std::move(*b);
            r.payload_sz.set(static_cast<std::uint32_t>(body.size()));
            break;
        }
        read_items(kPersonalitySpace + h.bus_target);
        break;
    case KLV4_CMD_WRITE:
        if (!width_ok(false)) {
            r.state = 1;
            break;
        }
        // The claimed count is cut to what the payload holds: num_ops 10 with 32 bytes of 4-byte
        // items writes 8 and reports 8.
        write_items(h.bus_target, payload.data(),
                    std::min<std::uint32_t>(n, static_cast<std::uint32_t>(payload.size() / w)));
        break;
    case KLV4_CMD_WRITE_EMB:
        if (!width_ok(false) || std::size_t{n} * w > KLV4_EMB_BYTES) {
            r.state = 1;
            break;
        }
        write_items(h.bus_target, embedded, n);
        break;
    case KLV4_CMD_RMW: {
        if (!width_ok(false)) {
            r.state = 1;
            break;
        }
        // load fills just w bytes, so the zeros stand in for the upper part of old when the width
        // is 1 or 2.
        std::uint8_t item[4] = {0, 0, 0, 0};
        load(h.bus_target, address, item, w);
        std::uint32_t old = 0;
        std::memcpy(&old, item, 4);
        // payload_sz is the mask of bits to keep and extra1 the bits to set: old 0xF0F0 with mask
        // 0xFF00 and 0x0001 gives 0xF001, which goes back in num_ops.
        std::uint32_t now = (old & h.payload_sz.get()) | h.extra1.get();
        std::memcpy(item, &now, 4);
        if (apply) store(h.bus_target, address, item, w);
        r.num_ops.set(now);
        break;
    }
    case KLV4_CMD_PERSONALITY_WRITE:
    case KLV4_CMD_PERSONALITY_WRITE_EMB: {
        const bool emb = h.command == KLV4_CMD_PERSONALITY_WRITE_EMB;
        // Limited by the bytes that are really there, in the payload or in the embedded area, so
        // the copy below stays within the request.
        const std::size_t count =
            std::min<std::size_t>(n, emb ? KLV4_EMB_BYTES / 4 : payload.size() / 4);
        std::vector<std::uint32_t> words(count);
        if (count > 0) std::memcpy(words.data(), emb ? embedded : payload.data(), 4 * count);
        PersonalityResult p = personality_write(h.bus_target, address, words, apply);
        r.num_ops.set(p.result);
        r.extra1.set(p.details[0]);
        r.extra2.set(p.details[1]);
        r.extra3.set(p.details[2]);
        if (apply && p.result == 0)
            if (auto rc = stream6_.command(*this, h.bus_target, address, words)) r.num_ops.set(*rc);
        if (apply && p.result == 0)
            if (auto rc = playback_.command(*this, h.bus_target, address, words))
                r.num_ops.set(*rc);
        break;
    }
    case KLV4_CMD_MEM_ZERO: {
        if (!width_ok(false)) {
            r.state = 1;
            break;
        }
        std::uint8_t zero[4] = {0, 0, 0, 0};
        int st = step(h.bus_target);
        if (apply)
            for (std::uint32_t i = 0; i < n; ++i) store(h.bus_target, address + i * st, zero, w);
        r.num_ops.set(n);
        break;
    }
    default:
        r.state = 1;
    }
    // A refused request gets a bare header, whatever a case had put in body before it failed.
    if (r.state != 0) {
        body.clear();
        r.payload_sz.set(0);
    }
    std::vector<std::uint8_t> out(sizeof r);
    put_header(out, r);
    append(out, body);
    return out;
}

// Works on a finished reply. Some faults change its bytes or length; the others leave them alone
// and set a field of the Answer for whoever sends it.
void Card::apply_fault(const Fault &f, std::vector<std::uint8_t> &reply, Answer &a) const {
    const bool gen1 = persona_ == Persona::Gen1;
    switch (f.kind) {
    case Fault::State:
        if (gen1) {
            reply[offsetof(ProtocolHeader, state)] = static_cast<std::uint8_t>(f.value);
        } else {
            reply[offsetof(Klv4ProtocolHeader, state)] = static_cast<std::uint8_t>(f.value);
            if (f.value != 0) reply.resize(sizeof(Klv4ProtocolHeader)); // no payload
        }
        break;
    case Fault::Count:
        if (gen1) {
            // The count is the word straight after the Gen1 header; the items behind it stay as
            // they are, so count and length may disagree.
            klv3::wire::be32 w;
            w.set(f.value);
            std::memcpy(reply.data() + sizeof(ProtocolHeader), w.bytes, 4);
        } else {
            auto h = header_of<Klv4ProtocolHeader>(reply);
            // Only a reply that has a body is resized. Four 4-byte items with a claimed count of 2
            // shrink to 8 bytes; a count of 8 pads them with zeros to 32, while payload_sz keeps
            // its old value.
            std::size_t old_body = reply.size() - sizeof h;
            h.num_ops.set(f.value);
            put_header(reply, h);
            // A read reply's payload follows the count it claims.
            if (old_body > 0 && h.data_width > 0)
                reply.resize(sizeof h + std::min(kMaxBody, std::size_t{f.value} * h.data_width));
        }
        break;
    case Fault::Magic:
        if (gen1) {
            klv3::wire::be32 w;
            w.set(f.value);
            std::memcpy(reply.data(), w.bytes, 4);
        } else {
            klv3::wire::le32 w;
            w.set(f.value);
            std::memcpy(reply.data(), w.bytes, 4);
        }
        break;
    case Fault::PayloadSz:
        if (gen1) {
            // A Gen1 payload size includes the count word: a value of 12 leaves that word and 8
            // bytes, and 0 still leaves the word although the header claims nothing.
            auto h = header_of<ProtocolHeader>(reply);
            h.payload_sz.set(f.value);
            put_header(reply, h);
            // The count word stays: the body after it is cut or padded to
            // the size claimed.
            reply.resize(sizeof h +
                         std::min<std::size_t>(std::max<std::uint32_t>(f.value, 4), kMaxBody));
        } else {
            auto h = header_of<Klv4ProtocolHeader>(reply);
            h.payload_sz.set(f.value);
            put_header(reply, h);
        }
        break;
    case Fault::SetBytes:
        // value is a byte offset into the reply here, and the reply grows with zeros when the
        // bytes reach past its end.
        if (reply.size() < f.value + f.bytes.size()) reply.resize(f.value + f.bytes.size());
        std::copy(f.bytes.begin(), f.bytes.end(), reply.begin() + f.value);
        break;
    case Fault::Truncate:
        a.truncate = f.value;
        break;
    case Fault::Drop:
        a.drop = true;
        break;
    case Fault::Delay:
        a.delay_ms = static_cast<int>(f.value);
        break;
    case Fault::Stall:
        a.stall_ms = static_cast<int>(f.value);
        break;
    case Fault::Mute:
        a.drop = true;
        break;
    case Fault::Dribble:
        a.dribble_ms = static_cast<int>(f.value);
        break;
    }
}

Answer Card::take(int conn, std::span<const std::uint8_t> req) {
    // Counted up before use, so the first request is number 1. Faults are looked up by this
    // number.
    const std::uint64_t txn = ++txn_;
    log(conn, "req", txn, {req.begin(), req.end()});
    std::vector<Fault> faults;
    if (auto it = faults_.find(txn); it != faults_.end()) {
        // Taken out of the map before use, so each fault strikes one request. The move must come
        // first, since erase ends the iterator.
        faults = std::move(it->second);
        faults_.erase(it);
    }
    // A card that answers with an error code does not carry the request out.
    const bool gen1 = persona_ == Persona::Gen1;
    // Decided before the request is answered, because stored values could not be taken back
    // afterwards. Gen1 succeeds only with the ACK bit set and the NACK bit clear; on Gen2 any
    // state but 0 is an error.
    bool refused = std::any_of(faults.begin(), faults.end(), [&](const Fault &f) {
        if (f.kind != Fault::State) return false;
        if (!gen1) return f.value != 0;
        return !(f.value & FEM1_STATE_ACK_BIT) || (f.value & FEM1_STATE_NACK_BIT);
    });
    Answer a;
    // Marks accesses as the host's, so that load and store pass them on to the simulated parts
    // while the answer is made.
    in_host_ = true;
    a.reply = gen1 ? answer_gen1(req, !refused) : answer_gen2(req, !refused);
    in_host_ = false;
    // Applied in the order they were set, each to the result of the one before: bytes set after a
    // resize land in the resized reply.
    for (const Fault &f : faults) apply_fault(f, a.reply, a);
    if (std::any_of(faults.begin(), faults.end(),
                    [](const Fault &f) { return f.kind == Fault::Mute; }))
        muted_ = true;
    // Once muted, the card still carries out and logs later requests; only their answers are
    // dropped.
    if (muted_) a.drop = true;
    return a;
}

void Card::log(int conn, std::string kind, std::uint64_t txn, std::vector<std::uint8_t> bytes) {
    // The index counts all log entries, while txn ties an entry to its request.
    log_.push_back(LogEntry{next_index_++, conn, std::move(kind), txn, std::move(bytes)});
}

PersonalityResult Card::personality_write(std::uint32_t sub, std::uint32_t mask,
                                          std::span<const std::uint32_t> words, bool apply) {
    // An answer set by a test in personality_ supplies the result and details; without one they
    // come from the processor. An answer from scalers_ outranks both.
    auto it = personality_.find(sub);
    PersonalityResult set = it == personality_.end() ? PersonalityResult{} : it->second;
    // A descriptor check answer a test set for the stream (scalers.h)
    // comes first.
    auto checked = scalers_.personality_write(sub, mask);
    // A refused request must not reach the processor, so only the prepared answers are used.
    if (!apply) return checked ? *checked : set;
    std::optional<std::uint32_t> forced;
    // Even with a set result the processor gets the command, with that result handed to it, so its
    // own handling of the command is not skipped.
    if (it != personality_.end()) forced = set.result;
    auto a = processor_.command(*this, txn_, sub, mask, words, forced);
    PersonalityResult r;
    r.result = a[0];
    r.details =
        it != personality_.end() ? set.details : std::array<std::uint32_t, 3>{a[1], a[2], a[3]};
    return checked ? *checked : r;
}

std::uint32_t Card::timing_a() const {
    return global_word(2);
}

std::uint32_t Card::global_word(int offset) const {
    // With a board present its revision decides where the globals are, by the same rule as in
    // rebuild_fixed: 0x00030001 has 3 in bits 16 to 23 and so uses channel 31. Without a board the
    // persona decides.
    const bool newer =
        board_.present ? ((board_.revision >> 16) & 0xff) != 0 : persona_ == Persona::Gen2;
    auto [space, address] = register_address(newer ? 31 : 15, 15, offset);
    std::uint8_t item[4];
    // Reads past the simulated parts, so asking for a global word during a host request does not
    // count as an access by the host.
    load_memory(space, address, item, 4);
    std::uint32_t v;
    std::memcpy(&v, item, 4);
    return v;
}

} // namespace klv3sim
