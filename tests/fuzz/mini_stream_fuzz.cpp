// libFuzzer harness: blocks of the Kelvane3 Mini's three result streams
// (event list, histogram frames, scaler frames), taken by the code each
// stream's receive thread runs on what it reads, against a small layout:
// histograms of channels 0 and 1 and the scaler memory in ordinary memory
// with guard words after them, the frame status modules as real modules.
//
// The first three bytes choose the stream and the layout (channels of the
// card, energy bits, frames, sub-frames, circular mode); the rest is a run
// of blocks, each a little-endian 16-bit length and that many bytes (a
// length beyond the input takes what is left), completed to the stream's
// block size with filler words (list) or zeros (frames).
//
// After every block: no guard word changed; on the list stream outside
// circular mode (which clears the frames it reuses) no counter went down,
// and the dropped count never goes down.
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#define KO_UNGUIDED __attribute__((no_sanitize("coverage")))

constexpr std::size_t kGuard = 32;
constexpr std::uint32_t kGuardWord = 0xA5A5A5A5u;
constexpr int kScalerRecord = 15;
constexpr int kMaxFrames = 4;
constexpr std::size_t kListBlock = 8192;

struct Guarded {
    std::vector<std::uint32_t> m, before;
    std::size_t n = 0;
    std::uint32_t *make(std::size_t words) {
        n = words;
        m.assign(kGuard + n + kGuard, kGuardWord);
        std::fill_n(m.begin() + kGuard, n, 0u);
        return m.data() + kGuard;
    }
    KO_UNGUIDED void snapshot() {
        before.resize(n);
        if (n) std::memcpy(before.data(), m.data() + kGuard, n * 4);
    }
    KO_UNGUIDED void check(bool grows) const {
        const std::uint32_t *p = m.data(), *after = p + kGuard + n, *was = before.data();
        for (std::size_t i = 0; i < kGuard; ++i)
            if (p[i] != kGuardWord || after[i] != kGuardWord) std::abort();
        if (grows)
            for (std::size_t i = 0; i < n; ++i)
                if (p[kGuard + i] < was[i]) std::abort();
    }
};

struct State {
    std::array<Guarded, 2> hist;
    Guarded scalers;
    std::string names[2];
    MOD_IMAGE3D *status[2] = {};
    std::vector<unsigned char> block;
};

State *g = nullptr;

void remove_modules() {
    for (const std::string &n : g->names) ::shm_unlink(("/" + n).c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g = new State;
    // Frame status modules: x the frame slot, y the row, t the channel.
    for (int k = 0; k < 2; ++k) {
        g->names[k] = "fuzz_mini_" + std::to_string(::getpid()) + (k ? "_sc" : "_tf");
        g->status[k] = klv3_mkmod3d(g->names[k].c_str(), kMaxFrames + 1, 4, 4, "Frame", "Row",
                                    "Channel", nullptr, DATA_LONG, nullptr);
        if (!g->status[k]) std::abort();
    }
    std::atexit(remove_modules);
    KLV3Path &p = Klv3Sys[0];
    p.valid = 1;
    p.type = 0;
    p.num_cards = 1;
    p.tf_status_mod = g->status[0];
    p.scalar_tf_status_mod = g->status[1];
    for (Histogram &h : p.histogram) {
        h.udpsock.socket = -1;
        h.list_mode_fd = -1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    KLV3Path &p = Klv3Sys[0];
    const int stream = data[0] % 3; // 0 list, 1 histogram frames, 2 scalers
    const bool circular = data[0] & 4;
    p.num_chan = p.max_num_chan = 1 + ((data[0] >> 3) & 3);
    p.run_flags = circular ? 0x100 : 0;
    const int frames = 1 + (data[2] & 3);
    p.scaler_num_tf = static_cast<std::uint32_t>(frames);
    for (int c = 0; c < 2; ++c) {
        Histogram &h = p.histogram[c];
        h.path = 0;
        h.card = 0;
        h.chan_of_card = c;
        h.chan_of_system = c;
        h.nbits_eng = 2 + data[1] % 7;
        h.nbits_aux1 = (data[1] >> 3) & 1;
        h.nbits_aux2 = 0;
        h.nbins_eng = 1 << h.nbits_eng;
        h.nbins_aux1 = 1 << h.nbits_aux1;
        h.nbins_aux2 = 1;
        h.num_sub_frames = 1 + ((data[2] >> 2) & 1);
        h.ts_divide = 1 + (data[2] >> 3);
        // The histogram holds frames + 1 frames (and sub-frames), or for a
        // set bit 7 a little less: the code must not assume it fits.
        std::size_t words = static_cast<std::size_t>((frames + 1) * h.num_sub_frames)
                            << (h.nbits_eng + h.nbits_aux1);
        if (data[1] & 0x80) words -= words / 3 + 1;
        h.buffer = g->hist[c].make(words);
        h.bufsiz = static_cast<std::uint32_t>(words);
        h.cur_tf = 0;
        h.cur_tf_ext = 0;
        h.dropped_frames = 0;
        h.eof_count = 0;
    }
    Histogram &s = p.histogram[kScalerRecord];
    s.path = 0;
    s.card = 0;
    s.chan_of_card = kScalerRecord;
    s.chan_of_system = data[1] & 0x40 ? -1 : 0;
    // x 8 scalers, y the system's channels, t the frames and one more.
    const std::size_t scaler_words = static_cast<std::size_t>(8 * p.num_chan * (frames + 1));
    s.buffer = g->scalers.make(scaler_words);
    s.bufsiz = static_cast<std::uint32_t>(scaler_words);
    s.cur_tf_ext = 0;

    klv3::MiniListBlocks list(p.histogram[0]);
    klv3::MiniFrameBlocks frames_stream(stream == 1 ? p.histogram[0] : s);
    if (stream == 0 ? !list.start() : !frames_stream.start()) std::abort();

    std::size_t at = 3;
    while (at + 2 <= size) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        const std::size_t bytes = std::min(len, size - at);
        const std::size_t block = stream == 0 ? kListBlock : frames_stream.next_bytes();
        if (block == 0) break; // the thread ends
        g->block.assign(block, 0);
        if (stream == 0)
            for (std::size_t i = 0; i < block; i += 2) g->block[i + 1] = 0xF0; // fillers
        std::memcpy(g->block.data(), data + at, std::min(bytes, block));
        at += bytes;
        for (auto &h : g->hist) h.snapshot();
        const int dropped = p.histogram[0].dropped_frames + p.histogram[1].dropped_frames;
        bool goes_on = true;
        if (stream == 0)
            list.take(reinterpret_cast<const std::uint16_t *>(g->block.data()));
        else
            goes_on = frames_stream.take(g->block.data());
        for (auto &h : g->hist) h.check(stream == 0 && !circular);
        g->scalers.check(false);
        if (p.histogram[0].dropped_frames + p.histogram[1].dropped_frames < dropped) std::abort();
        if (!goes_on) break;
    }
    return 0;
}
