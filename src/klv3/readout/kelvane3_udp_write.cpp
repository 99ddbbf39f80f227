// Upload into a card's DMA buffer over the 10G link with an acknowledge per
// packet, and the playback memory write that uses it.

#include "klv3/readout/kelvane3_udp_write.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/dma/kelvane3_dma_check.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/transport/kelvane3_error.h"

#include "common/peer_deadline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace klv3::card {
// This file's key to the whole-word fields: playback data, written whole.
class DmaWholeWords {
  public:
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::print;
using klv3::set_error;

namespace {
std::atomic<long> g_ack_wait_us{500};
} // namespace

namespace klv3 {

void set_upload_ack_wait(std::chrono::microseconds limit) {
    g_ack_wait_us = static_cast<long>(std::max<std::chrono::microseconds::rep>(1, limit.count()));
}

std::vector<UploadPacket> upload_packets(std::size_t nbytes) {
    std::vector<UploadPacket> out;
    out.reserve(nbytes / KLV3_UPLOAD_PACKET_BYTES + 1);
    std::size_t at = 0;
    for (std::uint32_t frame = 0; at < nbytes; ++frame) {
        for (std::uint32_t packet = 0; packet < KLV3_UPLOAD_PACKETS_PER_FRAME && at < nbytes;
             ++packet) {
            const std::size_t left = nbytes - at;
            std::size_t n = std::min(left, KLV3_UPLOAD_PACKET_BYTES);
            if (left > KLV3_UPLOAD_PACKET_BYTES && left < KLV3_UPLOAD_PACKET_BYTES + 16)
                n = KLV3_UPLOAD_CUT_PACKET_BYTES;
            std::uint32_t word = packet;
            if (packet == 0) word |= KLV3_UPLOAD_START_OF_FRAME;
            if (packet + 1 == KLV3_UPLOAD_PACKETS_PER_FRAME || n == left)
                word |= KLV3_UPLOAD_END_OF_FRAME;
            out.push_back({frame, word, at, n});
            at += n;
        }
    }
    return out;
}

} // namespace klv3

namespace {

constexpr std::size_t kAckBytes = 9000;
constexpr std::size_t kFrameBytes = KLV3_UPLOAD_PACKET_BYTES * KLV3_UPLOAD_PACKETS_PER_FRAME;

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Waits at most the acknowledge limit for the socket to become readable and
// reads what came: the read's result, or -1 (errno ETIMEDOUT) when nothing
// came in time.  A bound of this read alone: the socket and the process's
// signals stay as they are.
ssize_t read_ack(int fd, std::uint8_t *rx, std::size_t n) {
    const auto limit = std::chrono::microseconds(g_ack_wait_us.load(std::memory_order_relaxed));
    const ko::PeerDeadline deadline(
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
        std::chrono::steady_clock::now() + limit);
    if (!ko::wait_ready(fd, POLLIN, deadline, {})) return -1;
    return ::recv(fd, rx, n, MSG_DONTWAIT);
}

// Reads whatever waits on the socket (late acknowledges of an earlier
// attempt) without waiting.  Datagrams of any length count, empty ones
// too; a peer that keeps sending cannot hold the drain longer than
// kMaxDrained datagrams.
void drain(int fd) {
    constexpr int kMaxDrained = 100000;
    std::uint8_t buf[kAckBytes];
    for (int i = 0; i < kMaxDrained; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno != EINTR) break;
    }
}

// Bytes the first `frames` frames of an upload of `nbytes` carry.
std::size_t frame_bytes(std::size_t nbytes, std::uint32_t frames) {
    std::size_t sum = 0;
    for (const auto &p : klv3::upload_packets(nbytes)) {
        if (p.frame >= frames) break;
        sum += p.bytes;
    }
    return sum;
}

// Stops and resets the card's data path before an upload.
int reset_data_path(int path, int card) {
    const bool gen1 = Klv3Sys[path].features.generation == KelvaneGen3;
    namespace fld = klv3::fields;
    namespace card_ = klv3::card;
    std::uint32_t v = 0;
    // Stopping the card is a read-modify-write: when its reply failed the
    // card may still run, so the upload does not go on.
    if (const int rc = gen1 ? card_::rmw_glob_word(path, card, 2, fld::kTimeARun, {}, &v)
                            : card_::rmw_glob4_word(path, card, 2, fld::kTimeARun, {}, &v);
        rc != 0)
        return rc;
    const int reg = gen1 ? 8 : 12;
    // The data path in upload mode, reset or running.
    auto write = [&](bool reset) {
        const card_::Word w = card_::set_in(card_::place_word(fld::kDataPathReset, reset ? 3 : 0),
                                            fld::kDataPathMode, 6);
        return gen1 ? card_::write_glob_word(path, card, reg, w)
                    : card_::write_glob4_word(path, card, reg, w);
    };
    if (int rc = write(true); rc != 0) return rc;
    if (int rc = klv3_dma_reset(path, card, 0xFE); rc != 0) return rc;
    return write(false);
}

} // namespace

int klv3_write_data_10g_transmit(int path, const std::uint32_t *buffer, std::uint32_t nbytes) {
    KLV3Path &p = Klv3Sys[path];
    const int debug = path_debug(p);
    const int fd = p.udpsock.socket;
    if (debug) print("klv3_write_data_10g_transmit: Sending %u bytes\n", nbytes);
    const std::uint64_t start = now_us();
    const bool farm = p.features.farm_mode != 0;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer);

    std::vector<std::uint8_t> tx(8 + KLV3_UPLOAD_PACKET_BYTES + 8);
    std::uint8_t rx[kAckBytes];
    int sent = 0;
    const auto packets = klv3::upload_packets(nbytes);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto &pk = packets[i];
        const std::uint32_t packet = pk.word & 0x0FFFFFFF;
        const bool last = i + 1 == packets.size();
        if (debug >= 2 && pk.bytes == KLV3_UPLOAD_CUT_PACKET_BYTES)
            print("Reducing the second to last packet by 16 to leave last packet size > 16\n");
        if (debug >= 2 && last)
            print("last packet of %d bytes in frame %d packet %d\n", static_cast<int>(pk.bytes),
                  static_cast<int>(pk.frame), static_cast<int>(packet));
        // The data as whole words: a partial last word is filled with zero,
        // never read from beyond the caller's bytes.
        std::fill(tx.begin(), tx.end(), 0);
        std::memcpy(tx.data(), &pk.frame, 4);
        std::memcpy(tx.data() + 4, &pk.word, 4);
        std::memcpy(tx.data() + 8, bytes + pk.offset, pk.bytes);
        std::uint32_t data[2];
        std::memcpy(data, tx.data() + 8, 8);
        if (debug >= 2 && (packet == 0 || packet == 127 || last))
            print("packet %d tx buffer: 0x%x 0x%x %d %d to path %d\n", static_cast<int>(packet),
                  pk.frame, pk.word, static_cast<int>(data[0]), static_cast<int>(data[1]), fd);
        const std::size_t len = 8 + pk.bytes;
        // One datagram at a time, each sent after the last one's
        // acknowledge: the socket has room for it, and never waits.
        const ssize_t w = ::send(fd, tx.data(), len, MSG_DONTWAIT);
        if (w != static_cast<ssize_t>(len)) {
            set_error("write failed for packet %d in frame %d: write returned %d, errno=%d",
                      static_cast<int>(packet), static_cast<int>(pk.frame), static_cast<int>(w),
                      errno);
            return w < 0 ? static_cast<int>(w) : -1;
        }
        std::memset(rx, 0, 24);
        const ssize_t r = read_ack(fd, rx, sizeof rx);
        if (r <= 0) {
            set_error("failed to get an acknowledge packet for packet %d in frame %d: read "
                      "returned %d",
                      static_cast<int>(packet), static_cast<int>(pk.frame), static_cast<int>(r));
            return r < 0 ? static_cast<int>(r) : -1;
        }
        std::uint32_t ack[2];
        std::memcpy(ack, rx + (farm ? 0 : 8), 8);
        if (packet == 0 && (ack[0] != pk.frame || ack[1] != pk.word)) {
            set_error("mismatch in acknowledge packet %d in frame %d: frame & packet nos do not "
                      "match: sent data[0](0x%x) & data[1](0x%x) : received rx[2](0x%x) & "
                      "rx[3](0x%x)",
                      0, static_cast<int>(pk.frame), pk.frame, pk.word, ack[0], ack[1]);
            return -1;
        }
        if (packet != 0 && (ack[0] != data[0] || ack[1] != data[1])) {
            set_error("mismatch in acknowledge packet %d in frame %d: frame & packet nos do not "
                      "match: sent data[2](0x%x) & data[3](0x%x) : received rx[2](0x%x) & "
                      "rx[3](0x%x)",
                      static_cast<int>(packet), static_cast<int>(pk.frame), data[0], data[1],
                      ack[0], ack[1]);
            return -1;
        }
        sent += static_cast<int>(pk.bytes);
        if (debug >= 2 && (pk.word & KLV3_UPLOAD_END_OF_FRAME))
            print("frame nos %d complete, %u bytes left to send\n", static_cast<int>(pk.frame),
                  nbytes - static_cast<std::uint32_t>(pk.offset + pk.bytes));
    }
    p.udpsock.elapsedTime = now_us() - start;
    return sent;
}

int klv3_write_data_10g_dummy(int path) {
    KLV3Path &p = Klv3Sys[path];
    std::vector<std::uint32_t> d(2 + 2000, 0x55555555u);
    d[0] = 0x01020304u;
    d[1] = 0xC000AAAAu;
    const ssize_t w = ::send(p.udpsock.socket, d.data(), d.size() * 4, MSG_DONTWAIT);
    if (w < 0) set_error("klv3_write_data_10g_dummy: write returned %d, errno=%d", -1, errno);
    return static_cast<int>(w);
}

int klv3_write_data_10g_int(int path, int card, const std::uint32_t *buffer, int dest_buf,
                            std::uint32_t offset, std::uint32_t nbytes, int no_retry,
                            int test_mode) {
    const char *fn = "klv3_write_data_10g";
    if (!klv3::path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &top = Klv3Sys[path];
    if (card == -1) {
        // Every card gets the data; the first failure (its text kept) is
        // the result, so no card's failure is hidden by a later success.
        int rc = 0;
        std::string saved;
        for (int c = 0; c < top.num_cards; ++c) {
            const int r = klv3_write_data_10g_int(path, c, buffer, dest_buf, offset, nbytes,
                                                  no_retry, test_mode);
            if (r < 0 && rc >= 0) {
                rc = r;
                saved = klv3::error_text();
            } else if (rc >= 0) {
                rc = r;
            }
        }
        if (rc < 0) set_error("%s", saved.c_str());
        return rc;
    }
    const int leaf = klv3::card_leaf(fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    KLV3Path &l = Klv3Sys[leaf];
    if (l.udpsock.socket < 0) {
        set_error("%s: card %d has no scope socket to send from", fn, card);
        return -1;
    }

    const int attempts = no_retry ? 1 : 5;
    int sent = -1;
    for (int attempt = 0;; ++attempt) {
        if (int rc = reset_data_path(path, card); rc != 0) return rc;
        if (!top.features.farm_mode) {
            if (int rc = klv3_set_udp_port(path, card, l.udpsock.hostPort); rc != 0) {
                set_error("%s: Cannot set Port on fem", fn);
                return rc;
            }
        }
        drain(l.udpsock.socket);
        KLV3_DMA_MsgBuildDesc desc{};
        desc.src_stream = dest_buf;
        desc.addr = offset;
        desc.size_bytes = nbytes;
        desc.block_size = 0;
        if (int rc = klv3_dma_build_desc(path, card, 7, &desc); rc != 0) return rc;
        const KLV3_DMA_MsgStart start{};
        if (int rc = klv3_dma_start(path, card, 7, &start); rc != 0) return rc;
        sent = klv3_write_data_10g_transmit(leaf, buffer, nbytes);
        if (sent < 0) {
            const std::string text = klv3::error_text();
            print("klv3_write_data_10g_transmit returns %d:%s\n", sent, text.c_str());
            print(".... Retry count=%d\n", attempt);
        }
        if (test_mode) klv3_write_data_10g_dummy(leaf);
        if (sent >= 0) break;
        if (attempt + 1 >= attempts) return sent;
    }

    // Which frames arrived whole; the rest again from the first missing one.
    const auto *at = reinterpret_cast<const std::uint8_t *>(buffer);
    std::size_t left = nbytes;
    std::uint32_t confirmed = 0;
    // Five resend passes; the last one's frames are checked too, and an
    // upload the card never holds whole is a failure.
    constexpr int kResendPasses = 5;
    for (int pass = 0;; ++pass) {
        const auto frames = static_cast<std::uint32_t>((left + kFrameBytes - 1) / kFrameBytes);
        KLV3_DMA_MsgCheckDesc check{};
        check.first_desc = confirmed;
        check.num_desc = frames;
        check.options = 0;
        const int reply = klv3_dma_check_desc(path, card, 7, &check, nullptr, nullptr, nullptr);
        if (reply < 0) return reply;
        print("checking if %d frames were successfully transmitted: replied with %d\n",
              static_cast<int>(frames), reply);
        if (static_cast<std::uint32_t>(reply) >= frames) return sent;
        if (pass == kResendPasses) {
            set_error("%s: card %d holds %d of %u frames of the upload complete after %d resend "
                      "passes",
                      fn, card, static_cast<int>(confirmed) + reply, confirmed + frames,
                      kResendPasses);
            return -1;
        }
        if (int rc = klv3_dma_resend(path, card, 7, reply, static_cast<int>(frames) - reply);
            rc != 0)
            return rc;
        confirmed += static_cast<std::uint32_t>(reply);
        // The confirmed frames carried these bytes (a frame cut short at its
        // last packet carries fewer than a full frame).
        const std::size_t done = frame_bytes(left, static_cast<std::uint32_t>(reply));
        at += done;
        left -= done;
        print("resend %d bytes of data\n", static_cast<int>(left));
        // Whole words from `at`: the upload's bytes start word-aligned and
        // every frame but the last carries whole words.
        sent = klv3_write_data_10g_transmit(leaf, reinterpret_cast<const std::uint32_t *>(at),
                                            static_cast<std::uint32_t>(left));
        if (sent < 0) return sent;
    }
}

int klv3_write_data_10g(int path, int card, const std::uint32_t *buffer, int dest_buf,
                        std::uint32_t offset, std::uint32_t nbytes, int no_retry) {
    return klv3_write_data_10g_int(path, card, buffer, dest_buf, offset, nbytes, no_retry, 0);
}

int klv3_write_playback_data(int path, int card, const std::uint32_t *buffer, std::uint32_t nbytes,
                             int no_retry) {
    if (!klv3::path_ok(path)) {
        set_error("klv3_write_playback_data: invalid path %d", path);
        return -2;
    }
    if (Klv3Sys[path].features.generation == KelvaneGen3Mini) {
        // Whole words only: the bytes of a partial last word go in a word
        // filled with zero.
        const std::uint32_t words = (nbytes + 3) / 4;
        if (buffer == nullptr)
            return klv3m_write_dma_buff(path, card, 1, 0, static_cast<int>(words), nullptr);
        const auto place = [](std::uint32_t w) {
            return klv3::card::DmaWholeWords::place(klv3::fields::kDmaBufferWord, w);
        };
        std::vector<klv3::card::Word> out;
        out.reserve(words);
        for (std::uint32_t i = 0; i < nbytes / 4; ++i) out.push_back(place(buffer[i]));
        if (const std::uint32_t tail = nbytes % 4; tail != 0) {
            std::uint32_t last = 0;
            std::memcpy(&last, buffer + nbytes / 4, tail);
            out.push_back(place(last));
        }
        static const klv3::card::Word none;
        return klv3m_write_dma_buff(path, card, 1, 0, static_cast<int>(words),
                                    out.empty() ? &none : out.data());
    }
    return klv3_write_data_10g(path, card, buffer, 1, 0, nbytes, no_retry);
}
