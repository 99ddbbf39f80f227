#pragma once
// Records the card's DMA processor keeps in its memory and the host reads
// as 32-bit words through the board transport (which hands them over in
// host order): the per-stream definitions and the two status blocks, the
// 448-byte block of the Kelvane3 generation and the 1356-byte block of the
// newer generations.

#include <cstddef>
#include <cstdint>

enum DMAFrameRule : std::uint32_t {
    AllOneFrame = 0,
    FramePerDesc = 1,
    FrameByBytes = 2,
};

// One DMA stream of a card.
struct __attribute__((packed)) DMAStream {
    std::int32_t state;
    std::uint32_t base_addr;
    std::int32_t is_tx;
    std::uint32_t desc;
    std::uint32_t num_desc;
    std::uint32_t data_start;
    std::uint32_t data_size; // bytes
    std::uint32_t max_block_bytes;
    std::int32_t defined_desc;
    std::uint32_t transfer_start;
    std::uint32_t transfer_size;
    std::int32_t num_frames;
    std::uint32_t frame_rule; // DMAFrameRule
};

inline constexpr int KLV3_DMA_NUM_STATUS = 8;
inline constexpr int KLV3_DMA_NUM_STREAMS = 8;
inline constexpr int KLV4_DMA_NUM_STATUS = 9;
inline constexpr int KLV4_DMA_NUM_STREAMS = 25;

// The status block of a Kelvane3 card; stream_def is indexed by stream
// number.
struct __attribute__((packed)) KLV3_DMA_StatusBlock {
    std::uint32_t status[KLV3_DMA_NUM_STATUS];
    DMAStream stream_def[KLV3_DMA_NUM_STREAMS];
};

// The status block of the newer generations.
struct __attribute__((packed)) KLV4_DMA_StatusBlock {
    std::uint32_t status[KLV4_DMA_NUM_STATUS];
    DMAStream stream_def[KLV4_DMA_NUM_STREAMS];
    std::int32_t mem_layout;
    std::int32_t padding[4];
};

static_assert(sizeof(DMAStream) == 52);
static_assert(offsetof(DMAStream, data_size) == 24);
static_assert(offsetof(DMAStream, num_frames) == 44);
static_assert(offsetof(DMAStream, frame_rule) == 48);
static_assert(sizeof(KLV3_DMA_StatusBlock) == 448);
static_assert(offsetof(KLV3_DMA_StatusBlock, stream_def) == 32);
static_assert(sizeof(KLV4_DMA_StatusBlock) == 1356);
static_assert(offsetof(KLV4_DMA_StatusBlock, stream_def) == 36);
static_assert(offsetof(KLV4_DMA_StatusBlock, mem_layout) == 1336);
static_assert(sizeof(KLV3_DMA_StatusBlock) % 4 == 0 && sizeof(KLV4_DMA_StatusBlock) % 4 == 0,
              "status blocks travel as whole 32-bit words");

// The request of a descriptor check (all zero: every descriptor of the
// stream).
struct __attribute__((packed)) KLV3_DMA_MsgCheckDesc {
    std::uint32_t first_desc;
    std::uint32_t num_desc;
    std::uint32_t options;
};

// The Kelvane3 Mini's answer to a descriptor check of a circular stream.
struct __attribute__((packed)) KLV3_DMA_CheckCircular {
    std::uint64_t num_good;
    std::uint64_t num_completed;
    std::uint64_t last_tf;
    std::uint32_t error_code;
    std::uint32_t desc_num;
    std::uint32_t dma_status;
    std::uint32_t desc_status;
    std::uint64_t desc_tf;
};

static_assert(sizeof(KLV3_DMA_MsgCheckDesc) == 12);
static_assert(sizeof(KLV3_DMA_CheckCircular) == 48);
static_assert(offsetof(KLV3_DMA_CheckCircular, dma_status) == 32);
static_assert(offsetof(KLV3_DMA_CheckCircular, desc_tf) == 40);
