#pragma once
// Upload of data into a card's DMA buffer over its 10G link: numbered UDP
// packets to the card's receive DMA stream 7, each acknowledged by the card
// before the next leaves, then a check of how many frames arrived whole and
// a resend of the rest.  The Kelvane3 Mini takes its playback memory through
// a plain DMA-buffer write of the transport instead.
//
// Packet: the frame number (from 0 for the upload's first frame), the
// packet word (bit 31 start of frame, bit 30 end of frame, bits 0-27 the
// packet number 0..127) and up to 8000 data bytes.  The acknowledge holds
// two words (at its start with farm-mode firmware, at bytes 8..15
// otherwise): the frame number and packet word for packet 0 of a frame, the
// packet's first two data words for every other packet.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::size_t KLV3_UPLOAD_PACKET_BYTES = 8000;
inline constexpr std::size_t KLV3_UPLOAD_CUT_PACKET_BYTES = 7984;
inline constexpr int KLV3_UPLOAD_PACKETS_PER_FRAME = 128;
inline constexpr std::uint32_t KLV3_UPLOAD_START_OF_FRAME = 1u << 31;
inline constexpr std::uint32_t KLV3_UPLOAD_END_OF_FRAME = 1u << 30;

// The playback memory (DMA buffer 1) of one card from `buffer` (nbytes
// bytes): a DMA-buffer write on the Kelvane3 Mini, an upload over the 10G
// link otherwise.  0 or more, or a negative code with the library's text.
int klv3_write_playback_data(int path, int card, const std::uint32_t *buffer, std::uint32_t nbytes,
                             int no_retry);
// nbytes of `buffer` into DMA buffer `dest_buf` of the card (card -1: every
// card) from byte `offset`: up to 5 attempts from a data-path reset (1 with
// no_retry), then up to 5 passes that resend what the card reports missing.
// The bytes of the last send, or a negative code.
int klv3_write_data_10g(int path, int card, const std::uint32_t *buffer, int dest_buf,
                        std::uint32_t offset, std::uint32_t nbytes, int no_retry);
int klv3_write_data_10g_int(int path, int card, const std::uint32_t *buffer, int dest_buf,
                            std::uint32_t offset, std::uint32_t nbytes, int no_retry,
                            int test_mode);
// Sends nbytes of `buffer` over the scope socket of a card's leaf path,
// waiting 500 microseconds at most for each acknowledge.  The data bytes
// sent, or a negative code.
int klv3_write_data_10g_transmit(int path, const std::uint32_t *buffer, std::uint32_t nbytes);
// One test packet: frame 0x01020304, packet word 0xC000AAAA, 2000 words of
// 0x55555555.
int klv3_write_data_10g_dummy(int path);

namespace klv3 {

// How long each acknowledge may take: 500 microseconds, which a card
// answers well within.  Test rigs of simulated cards on a busy host widen
// it; nothing else changes it.
void set_upload_ack_wait(std::chrono::microseconds limit);

// One packet of an upload: its frame number, packet word and the bytes of
// the upload it carries.
struct UploadPacket {
    std::uint32_t frame;
    std::uint32_t word;
    std::size_t offset;
    std::size_t bytes;
};
// The packets of an upload of nbytes bytes: 8000 data bytes each, the last
// holding the rest; when 8001 to 8015 bytes remain the packet is cut to 7984
// so that the last one holds more than 16; a frame ends after packet 127 or
// with the upload's last byte.
std::vector<UploadPacket> upload_packets(std::size_t nbytes);

} // namespace klv3
