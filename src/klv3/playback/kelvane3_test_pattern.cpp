// The server's test patterns: the detector signal, digital ramps and the
// 32-bit counter, and their upload.

#include "klv3/playback/kelvane3_test_pattern.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/playback/kelvane3_playback.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace klv3::playback {

namespace {

// One detector-like stream of the test pattern: a leakage ramp with noise,
// reset when it reaches the top.
struct DetectorStream {
    double sig, leakage, reset_start, reset_stop, reset_cycles = 20.0, reset_rate = 0.0, noise;
    bool in_reset = false;
    int num_resets = 0;

    std::uint16_t sample(double x, NoiseSource source) const {
        const double v = noise > 0.0 ? source(x, noise) : x;
        const long i = static_cast<long>(v); // toward zero
        return static_cast<std::uint16_t>(i < 4 ? 4 : i > 65531 ? 65531 : i);
    }
    // The word of the next row.
    std::uint16_t step(bool inc_reset, bool last_row, NoiseSource source) {
        std::uint16_t w;
        if (!in_reset) {
            sig += leakage;
            if (sig > reset_start) {
                in_reset = true;
                reset_rate = (reset_stop - 1.0 - sig) / reset_cycles;
                w = 0xFFFF;
            } else {
                w = sample(sig, source);
            }
        } else {
            sig += reset_rate;
            if (sig <= reset_stop) {
                in_reset = false;
                if (inc_reset) reset_stop -= 1.0;
                ++num_resets;
                sig = reset_stop;
                w = 0x0000;
            } else {
                w = sample(sig, source);
            }
        }
        // The memory never ends inside a reset.
        if (last_row && in_reset) w = 0x0000;
        return w;
    }
};

// Streams in use and rows of the image for the firmware's stream count
// `fw` and a memory of `nbytes`; false after the error line.
bool rows_and_streams(int card, int fw, std::uint32_t nbytes, int gen, const TestPatternRequest &r,
                      const ko::LineReport &report, int &num_streams, long &num_t) {
    // No rows to divide the memory into.
    if (fw == 0) {
        report.printf("! ERROR: card %d reports no playback streams\n", card);
        return false;
    }
    if (fw == 16 && !r.enb16chan) {
        num_streams = 8;
        num_t = nbytes / 16;
    } else if (fw == 12 && r.enb16chan) {
        report.printf("! ERROR: Requeted 16 streams, but firmware supports only %d\n", fw);
        return false;
    } else {
        num_streams = fw;
        num_t = static_cast<long>(nbytes / (2u * static_cast<unsigned>(fw)));
    }
    // A memory without room for one row would get nothing and still be
    // marked as loaded.
    if (num_t < 1) {
        report.printf("! ERROR: The playback memory of %u bytes holds no row of %d streams\n",
                      nbytes, num_streams);
        return false;
    }
    if (gen == KelvaneGen3Mini && !r.enb16chan) num_streams = 1;
    return true;
}

// Upload, the higher stream count on the newer generations, the count line
// and the playback run flag.
int upload(int path, int card, int gen, std::vector<std::uint32_t> &image, std::uint32_t nbytes,
           int num_streams, const TestPatternRequest &r, const TestPatternResets &resets,
           const ko::LineReport &report) {
    const int up = klv3_write_playback_data(path, card, image.data(), nbytes, r.no_retry);
    image = {};
    if (up < 0) {
        report.printf("! ERROR %s\n", klv3_get_error_message());
        return up;
    }
    if (gen == KelvaneGen3V7 || gen == KelvaneGen4) {
        const klv3::card::Bits clear = klv3::card::higher_playback_clear(num_streams == 16);
        const klv3::card::Word set = klv3::card::higher_playback_set(num_streams == 16);
        report.printf("# RMW on scope control and %08X, or %08X\n", ~clear.bits(), set.bits());
        klv3::card::rmw_glob4_word(path, card, 4, clear, set);
    }
    const int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        report.printf("! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    report.printf("# Generated %d, %d Resets\n", resets.stream0, resets.stream1);
    return klv3_set_run_flags(path, flags | 1);
}

} // namespace

TestPatternResets fill_test_pattern(std::span<std::uint32_t> image, long rows, int streams,
                                    const TestPatternRequest &r, NoiseSource noise) {
    auto *w16 = klv3::words16(image).data();
    const auto ns = static_cast<std::size_t>(streams);
    if (r.pattern == TestPattern::ramps) {
        for (long t = 0; t < rows; ++t)
            for (std::size_t s = 0; s < ns; ++s)
                w16[std::size_t(t) * ns + s] =
                    static_cast<std::uint16_t>((t * long(s + 1)) % 65536);
        return {};
    }
    if (r.pattern == TestPattern::counter32) {
        for (std::size_t i = 0; i < std::size_t(rows) * ns / 2; ++i)
            image[i] = static_cast<std::uint32_t>(i);
        return {};
    }
    DetectorStream st[2] = {{200.0, 0.001, 65530.0, 50.0, 20.0, 0.0, 5.0},
                            {1000.0, 0.002, 63000.0, 50.0, 20.0, 0.0, 7.0}};
    if (r.long_reset || r.inc_reset) {
        // Without long-reset the reset ends at 0.
        const double long_resets = r.long_reset.value_or(0);
        for (auto &k : st) {
            k.leakage = 1.0;
            k.noise = 0.0;
            k.reset_stop = -long_resets;
        }
    }
    // Stream 1 in the first word of each row, stream 0 in the second; rows
    // of more streams keep the others 0.
    const std::size_t stride = std::max<std::size_t>(2, ns);
    for (long t = 0; t < rows; ++t) {
        const bool last = t == rows - 1;
        w16[std::size_t(t) * stride + 1] = st[0].step(r.inc_reset, last, noise);
        w16[std::size_t(t) * stride] = st[1].step(r.inc_reset, last, noise);
    }
    return {st[0].num_resets, st[1].num_resets};
}

int generate_test_pattern(int path, int card, const TestPatternRequest &r, NoiseSource noise,
                          const ko::LineReport &report) {
    const int gen = klv3_get_generation(path, 0);
    KLV3_DMA_StatusBlock sb{};
    if (const int rc = klv3_get_dma_status_block(path, card, &sb); rc != 0) {
        report.printf("! ERROR  klv3_get_dma_status_block returns %s\n", klv3_get_error_message());
        return rc;
    }
    const std::uint32_t nbytes = sb.stream_def[1].data_size;
    const int fw = klv3_get_playback_nstreams(path, card);
    if (fw < 0) {
        report.printf("! ERROR reading playback streams : %s\n", klv3_get_error_message());
        return fw;
    }
    int num_streams = 0;
    long num_t = 0;
    if (!rows_and_streams(card, fw, nbytes, gen, r, report, num_streams, num_t)) return -1;
    std::vector<std::uint32_t> image;
    try {
        image.assign((std::size_t{nbytes} + 3) / 4, 0);
    } catch (const std::bad_alloc &) {
        report.printf("! ERROR Can't malloc enough memory %d bytes\n", static_cast<int>(nbytes));
        return -1;
    }
    const TestPatternResets resets = fill_test_pattern(image, num_t, num_streams, r, noise);
    return upload(path, card, gen, image, nbytes, num_streams, r, resets, report);
}

} // namespace klv3::playback
