// libFuzzer harness: 64-bit event datagrams of one channel of a farm-mode
// card, taken by the code its receive thread runs on each datagram, against
// a small histogram layout with a calibration histogram, a software scaler
// module and a frame status module, each followed by guard words.
//
// The first six bytes choose the layout and the channel's settings (bits of
// the energy and aux fields and their modes, look-up tables, format
// register bits, sub-frames, frames, circular mode, acknowledge mode); the
// rest is a run of datagrams, each a little-endian 16-bit length and that
// many bytes (a length beyond the input takes what is left).
//
// After every datagram: no guard word changed, and outside circular mode
// (which clears the frames it reuses) no histogram or calibration counter
// went down; the dropped count never goes down.
#include "klv3/readout/kelvane3_hist_hgt64.h"
#include "klv3/system/kelvane3.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The checks run after every datagram: kept out of the coverage the fuzzer
// steers by, and fast.
#define KO_UNGUIDED __attribute__((no_sanitize("coverage")))

constexpr std::size_t kGuard = 32;
constexpr std::uint32_t kGuardWord = 0xA5A5A5A5u;
constexpr int kChannels = 2;

// Counters with guard words on both sides.
struct Guarded {
    std::vector<std::uint32_t> m;
    std::vector<std::uint32_t> before;
    std::size_t n = 0;

    std::uint32_t *make(std::size_t words) {
        n = words;
        m.assign(kGuard + n + kGuard, kGuardWord);
        std::fill_n(m.begin() + kGuard, n, 0u);
        return m.data() + kGuard;
    }
    // Raw pointers: the loops stay free of calls into instrumented code.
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

// A 3D module of 32-bit words in ordinary memory, laid out as in shared
// memory: the header, then the data (no row labels), then guard words.
struct Module {
    std::vector<std::uint32_t> m;

    MOD_IMAGE3D *make(int nx, int ny, int nt) {
        constexpr std::size_t head = sizeof(MOD_IMAGE3D) / 4;
        const std::size_t n = static_cast<std::size_t>(nx) * ny * nt;
        m.assign(head + n + kGuard, 0);
        std::fill(m.begin() + static_cast<std::ptrdiff_t>(head + n), m.end(), kGuardWord);
        auto *mod = reinterpret_cast<MOD_IMAGE3D *>(m.data());
        mod->data_type = DATA_LONG;
        mod->disp_type = 0x10003;
        mod->num_x = static_cast<std::uint32_t>(nx);
        mod->num_y = static_cast<std::uint32_t>(ny);
        mod->num_t = static_cast<std::uint32_t>(nt);
        mod->data_offset = sizeof(MOD_IMAGE3D);
        return mod;
    }
    KO_UNGUIDED void check() const {
        const std::uint32_t *guard = m.data() + m.size() - kGuard;
        for (std::size_t i = 0; i < kGuard; ++i)
            if (guard[i] != kGuardWord) std::abort();
    }
};

struct State {
    Guarded hist, calib;
    Module scalers, status;
    std::vector<std::uint16_t> roi_lut = std::vector<std::uint16_t>(4096);
    std::vector<std::uint8_t> pileup_lut = std::vector<std::uint8_t>(2048);
    State() {
        for (std::size_t i = 0; i < roi_lut.size(); ++i)
            roi_lut[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
        for (std::size_t i = 0; i < pileup_lut.size(); ++i)
            pileup_lut[i] = static_cast<std::uint8_t>(i * 37);
    }
};

State *g = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g = new State;
    KLV3Path &top = Klv3Sys[0];
    top.valid = 1;
    top.type = 0;
    top.num_cards = 1;
    top.num_chan = kChannels;
    top.max_num_chan = kChannels;
    for (Histogram &h : top.histogram) {
        pthread_mutex_init(&h.mutex, nullptr);
        pthread_mutex_init(&h.tf_mutex, nullptr);
        pthread_mutex_init(&h.tfstat_mutex, nullptr);
        h.udpsock.socket = -1; // acknowledges go nowhere
        h.list_mode_fd = -1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 6) return 0;
    KLV3Path &top = Klv3Sys[0];
    Histogram &h = top.histogram[0];
    const std::uint8_t *b = data;

    h.path = 0;
    h.card = 0;
    h.chan_of_card = b[4] & 0x40 ? 1 : 0;
    h.chan_of_system = b[4] & 0x80 ? -1 : 0;
    h.nbits_eng = 2 + b[0] % 7;
    h.nbits_aux1 = (b[0] >> 3) % 3;
    h.nbits_aux2 = (b[0] >> 5) % 3;
    h.nbins_eng = 1 << h.nbits_eng;
    h.nbins_aux1 = 1 << h.nbits_aux1;
    h.nbins_aux2 = 1 << h.nbits_aux2;
    h.aux1_mode = b[1] & 7;
    h.aux2_mode = (b[1] >> 3) & 3;
    h.roi_lut = b[1] & 0x40 ? g->roi_lut.data() : nullptr;
    h.pileup_time_lut = b[1] & 0x80 ? g->pileup_lut.data() : nullptr;
    h.format_reg = (b[2] & 0x0F) | (b[2] & 0x80 ? 0x80000000u : 0);
    top.features.output_format = b[2] & 0x10 ? 5 : 1;
    top.features.ack_eof = static_cast<char>((b[2] >> 5) & 3);
    h.num_sub_frames = 1 + (b[3] & 3);
    h.ts_divide = 1 + (b[3] >> 2);
    const int frames = 1 + (b[4] & 3);
    top.scaler_num_sub_frames = 1 + ((b[4] >> 2) & 3) % 3;
    top.scaler_num_tf = static_cast<std::uint32_t>(frames);
    top.total_scaler_num_tf = static_cast<std::uint32_t>(frames * top.scaler_num_sub_frames);
    const bool circular = b[4] & 0x20;
    top.run_flags = circular ? 0x100 : 0;
    h.good_thres = b[5] * 16;
    h.window[0] = {b[5], b[5] * 8};
    h.window[1] = {0, 4095};

    // The histogram holds every frame (and sub-frame) of the layout, or,
    // for odd fifth bytes, a little less: the code must not assume it fits.
    const int T = h.nbits_eng + h.nbits_aux1 + h.nbits_aux2;
    std::size_t words = static_cast<std::size_t>(frames * h.num_sub_frames) << T;
    if (b[5] & 1) words -= words / 3;
    h.buffer = g->hist.make(words);
    h.bufsiz = static_cast<std::uint32_t>(words);
    const std::size_t calib_words = static_cast<std::size_t>(frames)
                                    << (10 + h.nbits_aux1 + h.nbits_aux2);
    h.calib_buffer = b[3] & 0x80 ? nullptr : g->calib.make(calib_words);
    h.calib_bufsiz = h.calib_buffer ? static_cast<std::uint32_t>(calib_words) : 0;
    if (!h.calib_buffer) g->calib.make(0);
    top.scalers_mod =
        g->scalers.make(klv3::soft_scaler::kWords, kChannels, frames * top.scaler_num_sub_frames);
    top.tf_status_mod = g->status.make(frames, 4, kChannels);

    h.cur_tf = 0;
    h.cur_tf_ext = 0;
    h.prev_hw_time_frame = 0;
    h.tf_top = 0;
    h.first_circ_overrun = -1;
    h.num_circ_overrun = 0;
    h.dropped_frames = 0;
    h.reset_frame = 0;

    klv3::Hgt64Receiver rx(h);
    if (!rx.start()) std::abort();
    std::size_t at = 6;
    while (at + 2 <= size) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        const std::size_t bytes = std::min(len, size - at);
        g->hist.snapshot();
        g->calib.snapshot();
        const int dropped = h.dropped_frames;
        rx.take(data + at, bytes);
        at += bytes;
        g->hist.check(!circular);
        g->calib.check(!circular);
        g->scalers.check();
        g->status.check();
        if (h.dropped_frames < dropped) std::abort();
    }
    return 0;
}
