// Synthetic playback: event staircases, marker streams and the count
// estimate.

#include "klv3/playback/kelvane3_gen_playback.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/playback/kelvane3_playback.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

using klv3::print;
using klv3::set_error;

namespace {

// Rising edges of an event, normalised to 0 .. 1.
constexpr std::array<double, 20> kMedium = {
    0.00041552,  0.002555217, 0.007721091, 0.024238893, 0.067110164, 0.158435741, 0.310558828,
    0.507653132, 0.705945485, 0.859264085, 0.947647152, 0.98215604,  0.990105001, 0.991797483,
    0.994168226, 0.99380691,  0.989084441, 0.98556002,  0.988964002, 1.0};
// These are the values of kMedium from its fifth entry up to 0.98215604, followed by 1.0. The edge
// thus starts four rows later in the curve and reaches full height at the ninth row.
constexpr std::array<double, 20> kRise10 = {
    0.067110164, 0.158435741, 0.310558828, 0.507653132, 0.705945485, 0.859264085, 0.947647152,
    0.98215604,  1.0,         1.0,         1.0,         1.0,         1.0,         1.0,
    1.0,         1.0,         1.0,         1.0,         1.0,         1.0};

constexpr double kBaseline = 100.0, kTop = 60000.0;
// Both levels lie outside a playback word on purpose of the clamp in word_of, which turns them
// into 0xFFFF and 0x0000.
constexpr double kResetStart = 100000.0, kResetEnd = -100.0;
constexpr std::uint16_t kMarkStart = 0xFFFC, kMarkEnd = 0x0003;
// This bounds only the event and reset counters; a stream numbered 256 or higher is still
// generated but not counted.
constexpr int kMaxStreams = 256;

bool marker_type(int t) {
    // The decision rests on one bit of the enum value, so the number given to a new sub-frame type
    // decides whether marker streams are resolved and written for it.
    return (t & 8) != 0;
}

// A level as a playback word.
std::uint16_t word_of(double v) {
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined in C++. Fractions are cut off: 100.9 becomes 100.
    if (v > 65535.0) return 0xFFFF;
    if (v < 0.0) return 0x0000;
    return static_cast<std::uint16_t>(v);
}

// Where the sub-frames of a full frame stand while a stream is built row by
// row (the event streams and the markers of the linear types follow it).
struct SubFrames {
    // The record is held by reference and read at each step, so it must outlive this object and
    // have its open lengths filled in by sub_frame_layout first.
    const Klv3GenDataType &g;
    int ffl;
    long ff_start;
    int ff_count = 0;
    int count = 0;
    long start = 0;
    // Until the first full frame starts, the length in force is sf_fixed, whatever the sub-frame
    // type.
    long len;
    int inc;
    SubFrames(const Klv3GenDataType &gd, int full, int sf_inc)
        : g(gd), ffl(full), ff_start(gd.first_front_porch), len(gd.sf_fixed), inc(sf_inc) {}

    // At row t: a full frame starting; true when a sub-frame begins here.
    bool step(long t) {
        bool began = false;
        // Rows must be passed in rising order. event_stream calls only at event starts, so t may
        // already be past ff_start; taking start from ff_start and not from t keeps the frames on
        // their grid. One full frame is advanced per call.
        if (t >= ff_start) {
            ++ff_count;
            start = ff_start;
            count = 0;
            len = g.sf_back_porch;
            ff_start += std::max(ffl, 1);
        }
        // Here the count follows from the row alone, with no sequence to keep: ffl = 1000,
        // sf_divisor = 100 and t = 1250 give 250 / 100 = 2. This type has no markers, so no
        // beginning is reported.
        if (g.sub_frame_type == Klv3GDSFDivisor) {
            count = g.sf_divisor > 0 && ffl > 0 ? static_cast<int>((t % ffl) / g.sf_divisor) : 0;
            return false;
        }
        if (start + len <= t) {
            start += len;
            began = true;
            const int n = g.num_sub_frames;
            if (g.sub_frame_type == Klv3GDSFMarkLinear ||
                g.sub_frame_type == Klv3GDSFMarkTriangle) {
                // The count runs 0, 1 .. n + 1, n + 2 and back to 0, unless a new full frame
                // resets it earlier. With n = 4, sf_min = 100 and a linear step of 20, counts 1 to
                // 5 last 100, 120, 140, 160 and 180 rows; count n + 2 then lasts the back porch
                // and the following 0 the front porch.
                if (count == 0) {
                    len = g.sf_min;
                    count = 1;
                } else if (count == n + 1) {
                    len = g.sf_back_porch;
                    count = n + 2;
                } else if (count == n + 2) {
                    len = g.sf_front_porch;
                    count = 0;
                } else {
                    ++count;
                    // The count has already been raised when it is compared, so with n = 8 the
                    // length grows up to count 4 and shrinks from count 5 on.
                    if (g.sub_frame_type == Klv3GDSFMarkTriangle && count > n / 2)
                        len -= inc;
                    else
                        len += inc;
                }
            } else {
                ++count;
                len = g.sf_fixed;
                // After the last sub-frame the count is held at n + 1 and the front porch is used,
                // until the next full frame sets it back to 0.
                if (count > n) {
                    count = n + 1;
                    len = g.sf_front_porch;
                }
            }
            // A length that never advances would hold the sub-frame still.
            if (len < 1 && g.sub_frame_type != Klv3GDSFNone) len = 1;
        }
        return began;
    }
};

// One object serves all cards of a generate call, indexed by the stream number across those cards.
struct Counts {
    std::array<int, kMaxStreams> events{}, resets{};
};

// One event stream into the work row.
void event_stream(std::vector<double> &w, const Klv3GenDataType &g, int ffl, int sf_inc, int n,
                  const std::array<double, 20> &shape, Counts &counts) {
    const long num_t = static_cast<long>(w.size());
    // From reset_at on, no new event starts and a reset is forced; an event already running is cut
    // at event_end. With 10000 rows and a reset_time of 20 these are rows 9800 and 9930. That
    // leaves room for a last reset, so the image ends at the baseline from which its first row
    // starts.
    const long reset_at = num_t - g.reset_time - 180;
    const long event_end = num_t - g.reset_time - 50;
    double current = kBaseline, frac = 0.0;
    SubFrames sf(g, ffl, sf_inc);
    // The sums are formed in double. Each stream adds n x stream_sep to both separations, so
    // streams with a higher n run slower when stream_sep is positive.
    const double rmin = 1.0 / (double(g.max_sep) + double(n) * g.stream_sep);
    const double rmax = 1.0 / (double(g.min_sep) + double(n) * g.stream_sep);
    auto count = [&](std::array<int, kMaxStreams> &a) {
        if (n >= 0 && n < kMaxStreams) ++a[std::size_t(n)];
    };
    long t = 0;
    while (t < num_t) {
        // Only the counters matter here, so the result is ignored: sf.count and sf.ff_count set
        // the height of the event about to start.
        sf.step(t);
        long sep = g.min_sep;
        switch (g.period_type) {
        case Klv3GDPFixed:
            // Events are pulled onto multiples of min_sep without coming closer than min_sep. With
            // min_sep = 100, an event at row 130 gets 200 - 30 = 170 and the next one starts at
            // row 300.
            sep = t % g.min_sep == 0 ? g.min_sep : 2L * g.min_sep - t % g.min_sep;
            break;
        case Klv3GDPLinear:
            // The product is taken in 64 bits, since a row number times a separation range can
            // exceed an int. The separation grows evenly from the minimum towards the maximum
            // across the memory.
            sep = g.min_sep + long(n) * g.stream_sep +
                  static_cast<long>(std::int64_t{t} * (g.max_sep - g.min_sep) / num_t);
            break;
        case Klv3GDPLinearRate:
        case Klv3GDPTriangleRate: {
            double rate;
            if (g.period_type == Klv3GDPLinearRate)
                rate = rmin + (rmax - rmin) * double(t) / double(num_t);
            else if (t < num_t / 2)
                rate = rmin + (rmax - rmin) * double(t) / (0.5 * double(num_t));
            else
                rate = rmin + (rmax - rmin) * double(num_t - 1 - t) / (0.5 * double(num_t));
            // The part cut off by the integer separation is carried into the next event, so the
            // mean rate is kept. At a steady rate of 0.4 the exact separation is 2.5 and the rows
            // alternate between 2 and 3.
            const double x = 1.0 / rate + frac;
            sep = static_cast<long>(x);
            frac = x - double(sep);
            break;
        }
        }
        sep = std::max(sep, 1L); // a separation of 0 would never advance

        double h = g.ave_hgt;
        if (g.height_type == Klv3GDHKAlphaBeta) {
            // Where RAND_MAX is 2147483647 this is true for one draw in five, which gives a mean
            // height of 0.8 x 1 + 0.2 x 1.2 = 1.04 times ave_hgt, the factor used by the count
            // estimate.
            if (std::rand() <= 429496728) h = 1.2 * g.ave_hgt;
        } else if (g.height_type == Klv3GDHLinear) {
            if (g.sub_frame_type == Klv3GDSFNone) {
                h = (double(t) / double(num_t) + 0.5) * g.ave_hgt;
            } else {
                // The height tells which sub-frame an event belongs to: with ave_hgt = 1000 and
                // count 3 of 4 it is (0.75 + 0.5) x 1000 = 1250. The next line scales it by the
                // full frame as well, up to 3 times at the last one.
                h = (double(sf.count) / double(g.num_sub_frames) + 0.5) * g.ave_hgt;
                if (g.num_frames > 0) h *= 2.0 * double(sf.ff_count) / double(g.num_frames) + 1.0;
            }
        }

        bool reset = t >= reset_at;
        if (!reset) {
            // From the level L at its start: L + h x shape[k], then L + h.
            const double level = current;
            // After 20 rows the shape stays at its last value, 1.0. With a separation under 20 the
            // event is cut short, and the next one climbs from the level reached so far. As t is
            // below reset_at, which lies before event_end, and sep is at least 1, at least one row
            // is written, so the outer loop advances.
            for (long k = 0; k < sep && t < event_end && t < num_t; ++k, ++t)
                current = w[std::size_t(t)] = level + h * shape[std::size_t(std::min(k, 19L))];
            count(counts.events);
            // With full events of height 1000 the level climbs from 100 to 60100 in 60 events, and
            // the 60th triggers the reset.
            reset = current > kTop;
        }
        if (!reset) continue;
        // The reset: its start, a slew back to the baseline, its end and a
        // flat run.
        if (t >= num_t) break;
        w[std::size_t(t++)] = kResetStart;
        // The slope is set by the level reached, so the fall takes about reset_time rows from
        // wherever it starts: from 60100 with reset_time = 20 it is -3000 per row. reset_time is
        // at least 1 after check_sub_frames, which keeps this division valid.
        const double slew = (kBaseline - current) / g.reset_time;
        // Stopping 22 rows before the end leaves room for the baseline row, the end level and the
        // 20 flat rows that follow.
        while (current > kBaseline && t < num_t - 22) {
            current += slew;
            w[std::size_t(t++)] = current;
        }
        if (t < num_t) w[std::size_t(t++)] = kBaseline;
        if (t < num_t) w[std::size_t(t++)] = kResetEnd;
        for (int k = 0; k < 20 && t < num_t; ++k) w[std::size_t(t++)] = kBaseline;
        // The flat run is stretched to the next multiple of min_sep, so that fixed-period events
        // resume on the same grid after a reset.
        if (g.period_type == Klv3GDPFixed)
            while (t % g.min_sep != 0 && t < num_t - 8) w[std::size_t(t++)] = kBaseline;
        // Too little room is left for more events, so the rest is filled with baseline and the
        // outer loop ends.
        if (t >= num_t - 99)
            while (t < num_t) w[std::size_t(t++)] = kBaseline;
        count(counts.resets);
        current = kBaseline;
    }
}

void put(std::uint16_t *img, int ns, int col, long t, std::uint16_t v) {
    // All streams of a card share one image, row by row with ns words per row. The index is formed
    // in size_t so that a large memory does not overflow an int.
    img[std::size_t(t) * std::size_t(ns) + std::size_t(col)] = v;
}

// The full-frame markers into column `col`.
void full_frame_markers(std::uint16_t *img, int ns, int col, long num_t, const Klv3GenDataType &g,
                        int ffl) {
    int syncs = 0;
    const bool omit_last = (g.omit_sync_flags & Klv3GDSFOmitLastFull) != 0;
    for (long t = 0; t < num_t - 8; ++t) {
        if (t < g.first_front_porch) {
            put(img, ns, col, t, 990);
            continue;
        }
        // With no full-frame length the remainder is skipped, and the rows after the front porch
        // form one single frame.
        const long at = ffl > 0 ? (t - g.first_front_porch) % ffl : t - g.first_front_porch;
        if (at == 0) {
            // Without the omit flag one more start is written than there are frames, which closes
            // the last one: num_frames = 3 gives 4 starts, or 3 with the flag. A withheld start
            // leaves its row at the image's initial 0.
            if (g.num_frames <= 0 || (omit_last ? syncs < g.num_frames : syncs <= g.num_frames))
                put(img, ns, col, t, kMarkStart);
            ++syncs;
        } else if (at == g.ff_marker_width) {
            put(img, ns, col, t, kMarkEnd);
        } else {
            put(img, ns, col, t, static_cast<std::uint16_t>(1000 + syncs));
        }
    }
    for (long t = std::max(0L, num_t - 8); t < num_t; ++t) put(img, ns, col, t, kMarkEnd);
}

// The sub-frame markers into column `col`: fixed sub-frames, or the
// sequence of the linear and triangle types the event streams follow.
void sub_frame_markers(std::uint16_t *img, int ns, int col, long num_t, const Klv3GenDataType &g,
                       int ffl, int sf_inc) {
    // Fixed sub-frames are tracked row by row here and not through SubFrames, because this stream
    // also has to stop its sub-frames after num_frames full frames.
    if (g.sub_frame_type == Klv3GDSFMarkFixed) {
        int ff_count = 0, count = 0;
        long start = 0, len = g.sf_fixed;
        for (long t = 0; t < num_t - 8; ++t) {
            if (t < g.first_front_porch) {
                put(img, ns, col, t, 1500);
                continue;
            }
            const long at = ffl > 0 ? (t - g.first_front_porch) % ffl : t - g.first_front_porch;
            // With a front porch of 100, a back porch of 50 and sf_fixed = 200, the first full
            // frame starts at row 100 and its sub-frames at rows 150, 350, 550 and so on.
            if (at == 0) {
                ++ff_count;
                count = 0;
                start = t;
                len = g.sf_back_porch;
            }
            // Past the last requested full frame no further sub-frame starts; only the end mark of
            // a start at the frame's first row is written. num_frames = 0 lets the sub-frames go
            // on to the end of the memory.
            if (g.num_frames != 0 && ff_count > g.num_frames) {
                put(img, ns, col, t, t == start + g.sf_marker_width ? kMarkEnd : 14000);
            } else if (t == start + len) {
                put(img, ns, col, t, kMarkStart);
                ++count;
                len = g.sf_fixed;
                start = t;
                // The start after the last sub-frame closes it, and the front porch follows.
                // sub_frame_layout has widened that porch by the rounding rest, so it ends just
                // where the next full frame begins.
                if (count > g.num_sub_frames) {
                    count = g.num_sub_frames + 1;
                    len = g.sf_front_porch;
                }
            } else if (t == start + g.sf_marker_width) {
                put(img, ns, col, t, kMarkEnd);
            } else {
                put(img, ns, col, t, static_cast<std::uint16_t>(16000 + count));
            }
        }
    } else {
        // This object gets the same record, frame length and step as the one in event_stream. Both
        // therefore walk the same sequence, and the event heights change in step with the marks,
        // though events only look at it where they start.
        SubFrames sf(g, ffl, sf_inc);
        for (long t = 0; t < num_t - 8; ++t) {
            if (t < g.first_front_porch) {
                put(img, ns, col, t, 1500);
                continue;
            }
            // A start takes precedence over an end mark that falls on the same row.
            if (sf.step(t))
                put(img, ns, col, t, kMarkStart);
            else if (t == sf.start + g.sf_marker_width)
                put(img, ns, col, t, kMarkEnd);
            else
                put(img, ns, col, t, static_cast<std::uint16_t>(16000 + sf.count));
        }
    }
    for (long t = std::max(0L, num_t - 8); t < num_t; ++t) put(img, ns, col, t, kMarkEnd);
}

// The record's lengths and counts in cycles (and the sub-frame count), by
// name.
std::array<std::pair<const char *, int>, 12> cycle_fields(const Klv3GenDataType &g) {
    // This one list serves both the test for negative values and the test against the memory size,
    // so a length added to the record is checked by both once it is entered here and the array
    // size is raised.
    return {{{"sf_marker_width", g.sf_marker_width},
             {"sf_fixed", g.sf_fixed},
             {"num_sub_frames", g.num_sub_frames},
             {"sf_min", g.sf_min},
             {"sf_max", g.sf_max},
             {"sf_front_porch", g.sf_front_porch},
             {"sf_back_porch", g.sf_back_porch},
             {"sf_full_frame", g.sf_full_frame},
             {"sf_divisor", g.sf_divisor},
             {"ff_marker_width", g.ff_marker_width},
             {"first_front_porch", g.first_front_porch},
             {"reset_time", g.reset_time}}};
}

// Streams per card and the card's playback bytes.
int card_geometry(int path, int card, int &per_card, std::uint32_t &bytes) {
    per_card = klv3_get_playback_nstreams(path, card);
    if (per_card < 0) {
        print("ERROR reading playback streams : %s\n", klv3_get_error_message());
        return per_card;
    }
    // On a Mini the reported stream count is replaced by 2, but only after a failed query has been
    // returned as an error.
    if (Klv3Sys[path].features.generation == KelvaneGen3Mini) per_card = 2;
    KLV3_DMA_StatusBlock sb{};
    if (int rc = klv3_get_dma_status_block(path, card, &sb); rc != 0) {
        print("ERROR  klv3_get_dma_status_block returns %s", klv3_get_error_message());
        return rc;
    }
    // The playback size is read from the second stream definition of the card's status block.
    bytes = sb.stream_def[1].data_size;
    return 0;
}

} // namespace

int klv3_playback_get_num_t(int path, int card) {
    if (!klv3::path_ok(path)) {
        set_error("klv3_playback_get_num_t: invalid path %d", path);
        return -2;
    }
    if (klv3_get_generation(path, 0) < 0) {
        print("ERROR reading generation: %s \n", klv3_get_error_message());
        return -1;
    }
    int per_card = 0;
    std::uint32_t bytes = 0;
    if (int rc = card_geometry(path, card, per_card, bytes); rc != 0) return rc;
    // A row is one 16-bit word for each stream: 1048576 bytes with 2 streams give 262144 rows. A
    // card without streams gives 0 here, whereas klv3_playback_generate refuses it.
    return per_card > 0 ? static_cast<int>(bytes / (2u * unsigned(per_card))) : 0;
}

namespace {

// The separations every rate law needs: 0, or -1 with the text.
int check_separations(const char *fn, const Klv3GenDataType &g) {
    // A separation below one cycle never advances.
    if (g.min_sep < 1) {
        set_error("%s: invalid minimum separation=%d", fn, g.min_sep);
        return -1;
    }
    // The rate laws divide by the maximum separation.
    if (g.period_type != Klv3GDPFixed && g.max_sep < 1) {
        set_error("%s: invalid maximum separation=%d", fn, g.max_sep);
        return -1;
    }
    return 0;
}

// The cards and streams that carry the timing markers (-1: none).
struct MarkerStreams {
    // The -1 defaults match no card or stream number in fill_streams, so a marker stream that was
    // not resolved is simply not written.
    int sf_card = -1, sf_chan = -1, ff_card = -1, ff_chan = -1;
};

// The sub-frame request: its marker streams resolved, its lengths checked
// and defaulted.  0, or a negative code with the text.
int check_sub_frames(const char *fn, int path, Klv3GenDataType &g, MarkerStreams &m) {
    if (g.sub_frame_type != Klv3GDSFNone) {
        if (g.height_type == Klv3GDHFixed || g.height_type == Klv3GDHKAlphaBeta)
            print("WARNING: sub-frame is not coded event height with Fixed or AlphaBeta event "
                  "height, so will not be visible in data\n");
        if (marker_type(g.sub_frame_type)) {
            int leaf;
            if (int rc = klv3_resolve_path_chan_card(path, g.sf_marker_chan, &leaf, &m.sf_chan,
                                                     &m.sf_card);
                rc < 0) {
                const std::string before = klv3::error_text();
                set_error("%s: Cannot determine card and channel for timing markers system channel "
                          "%d: %s",
                          fn, g.sf_marker_chan, before.c_str());
                return rc;
            }
            // The full-frame marker stream is optional and a negative channel leaves it out; the
            // sub-frame marker channel is resolved for each marker type.
            if (g.ff_marker_chan >= 0) {
                if (int rc = klv3_resolve_path_chan_card(path, g.ff_marker_chan, &leaf, &m.ff_chan,
                                                         &m.ff_card);
                    rc < 0) {
                    const std::string before = klv3::error_text();
                    set_error("%s: Cannot determine card and channel for Full frame timing markers "
                              "system channel %d: %s",
                              fn, g.ff_marker_chan, before.c_str());
                    return rc;
                }
            }
        }
        // sub_frame_layout divides by whichever of the two values was given, so at least one must
        // be positive.
        if (g.sub_frame_type == Klv3GDSFDivisor && g.sf_divisor <= 0 && g.num_sub_frames <= 0) {
            set_error("%s: Please specify sf_divisor or num_sub_frames when using fixed length "
                      "divisor sub frames",
                      fn);
            return -1;
        }
        if (g.sub_frame_type == Klv3GDSFMarkFixed && g.num_sub_frames == 0 && g.sf_fixed == 0) {
            set_error("%s: Please specify one and only one of num_sub_frames and sf_fixed when "
                      "using fixed length sub frames",
                      fn);
            return -1;
        }
    }
    // These defaults are written into the caller's record before the loop below, so a negative
    // value in one of the three fields is replaced and not refused. A width of at least 1 keeps an
    // end mark off the row of its start.
    if (g.sf_marker_width < 1) g.sf_marker_width = 1;
    if (g.ff_marker_width < 1) g.ff_marker_width = 1;
    if (g.reset_time < 1) g.reset_time = 20;
    // Lengths and counts in cycles: none below 0.
    for (const auto &[name, v] : cycle_fields(g))
        if (v < 0) {
            set_error("%s: invalid %s=%d (0 or more)", fn, name, v);
            return -1;
        }
    return 0;
}

// The full-frame length in a playback memory of num_t rows, after the
// request's lengths are checked against the memory.  0, or -1 with the text.
int full_frame_length(const char *fn, const Klv3GenDataType &g, int num_t, int &ffl) {
    // Lengths beyond the memory mean nothing, and kept within it the
    // sums of lengths below stay within an int.
    if (g.min_sep > num_t) {
        set_error("%s: minimum separation=%d is beyond the %d rows of playback memory", fn,
                  g.min_sep, num_t);
        return -1;
    }
    for (const auto &[name, v] : cycle_fields(g))
        if (v > num_t) {
            set_error("%s: %s=%d is beyond the %d rows of playback memory", fn, name, v, num_t);
            return -1;
        }
    // The last 8 rows are reserved for closing end marks, and the front porch comes before the
    // first frame. With 10008 rows and a porch of 1000, 9000 rows remain; 3 frames without a given
    // length then get 3000 each.
    const int usable = (num_t - 8) - g.first_front_porch;
    if (g.sf_full_frame != 0) {
        ffl = g.sf_full_frame;
        if (static_cast<long>(g.num_frames) * ffl > usable) {
            set_error("%s: (num_frames=%d) x (full_frame_len=%d) = %lld > (num_t=%d)-(first_front_"
                      "porch=%d)=%d",
                      fn, g.num_frames, ffl, static_cast<long long>(g.num_frames) * ffl, num_t - 8,
                      g.first_front_porch, usable);
            return -1;
        }
    } else {
        ffl = g.num_frames <= 0 ? usable : usable / g.num_frames;
    }
    return 0;
}

// The sub-frame lengths and counts the request leaves open, from the full
// frame of ffl rows; sf_inc the step of the linear and triangle types.  0,
// or -1 with the text.
int sub_frame_layout(const char *fn, Klv3GenDataType &g, int num_t, int ffl, int &sf_inc) {
    // The porches are taken from each full frame before it is divided, so the lengths below
    // describe only the part between them.
    const int active = ffl - (g.sf_front_porch + g.sf_back_porch);
    switch (g.sub_frame_type) {
    case Klv3GDSFDivisor:
        // A given count wins over a given divisor: 3000 rows and 10 sub-frames set the divisor to
        // 300, whatever it was. Without a count, a divisor of 300 sets the count to 10.
        if (g.num_sub_frames > 0)
            g.sf_divisor = ffl / g.num_sub_frames;
        else
            g.num_sub_frames = ffl / g.sf_divisor;
        break;
    case Klv3GDSFMarkFixed:
        if (g.num_sub_frames > 0)
            g.sf_fixed = active / g.num_sub_frames;
        else
            g.num_sub_frames = active / g.sf_fixed;
        // The rows lost in the integer division go to the front porch, so the parts add up to the
        // full frame. With ffl = 3000, both porches 50 and 7 sub-frames, sf_fixed is 2900 / 7 =
        // 414, the rest is 2 and the front porch becomes 52.
        g.sf_front_porch += active - g.num_sub_frames * g.sf_fixed;
        break;
    case Klv3GDSFMarkLinear:
    case Klv3GDSFMarkTriangle:
        if (g.num_sub_frames == 0) {
            // The count follows from the mean of the shortest and longest length: 2900 active rows
            // with 100 and 190 give 5800 / 290 = 20. If both lengths are 0 the count stays 0 and
            // is refused below.
            if (g.sf_min + g.sf_max > 0) g.num_sub_frames = 2 * active / (g.sf_min + g.sf_max);
        } else {
            const int mean = active / g.num_sub_frames;
            g.sf_min = 2 * mean / 5;
            g.sf_max = 3 * mean / 5;
        }
        // Besides refusing a pointless sequence, this keeps the division below from a count of 0.
        if (g.num_sub_frames < 2) {
            set_error("%s: Calculated num_sub_frames=%d < 2 from min_length=%d, "
                      "max_length=%d, num_t=%d useable frame length=%d",
                      fn, g.num_sub_frames, g.sf_min, g.sf_max, num_t - 8, ffl);
            return -1;
        }
        sf_inc = (g.sf_max - g.sf_min) / g.num_sub_frames;
        // The triangle has only half of the sub-frames in which to climb, so its step is doubled.
        if (g.sub_frame_type == Klv3GDSFMarkTriangle) sf_inc *= 2;
        break;
    default:
        break;
    }
    return 0;
}

// The layout of one card's generated image.
struct CardImage {
    int card, first, per_card, gen;
    long num_t;
    int ffl, sf_inc;
};

// Every enabled stream of the card into its column of the image: the
// marker streams their markers, the others their events.
void fill_streams(std::uint16_t *img, std::vector<double> &work, const CardImage &ci,
                  const Klv3GenDataType &g, const MarkerStreams &m,
                  const std::array<double, 20> &shape, Counts &counts) {
    const int c = ci.card, per_card = ci.per_card;
    // On a KelvaneGen3 card with two streams the columns are exchanged, so stream 0 is stored as
    // the second word of each row. Numbering, masks and marker matching still use s.
    const bool swap = ci.gen == KelvaneGen3 && per_card == 2;
    for (int s = 0; s < per_card; ++s) {
        // Numbers count from the first card of this call, so generating one card alone starts at
        // 0. The number selects the mask bit, the extra separation and the counter slot.
        const int n = (c - ci.first) * per_card + s;
        // The mask is tested first, so it also silences a marker stream; the column keeps the
        // zeros of the fresh image. Streams beyond 63 have no mask bit and are always generated.
        if (n <= 63 && (g.dis_stream_mask >> n) & 1u) continue;
        const int col = swap ? 1 - s : s;
        const bool markers = marker_type(g.sub_frame_type);
        // If both marker roles fall on the same stream, the full-frame markers win, because they
        // are tested first.
        if (markers && c == m.ff_card && s == m.ff_chan) {
            full_frame_markers(img, per_card, col, ci.num_t, g, ci.ffl);
        } else if (markers && c == m.sf_card && s == m.sf_chan) {
            print("Card=%d, stream=%d : Subframe type =%d, sf_len for first=%d\n", c, s,
                  static_cast<int>(g.sub_frame_type), g.sf_fixed + g.first_front_porch);
            sub_frame_markers(img, per_card, col, ci.num_t, g, ci.ffl, ci.sf_inc);
        } else {
            // The work row is shared by all streams of the card, so the previous stream's levels
            // are cleared first.
            std::fill(work.begin(), work.end(), 0.0);
            event_stream(work, g, ci.ffl, ci.sf_inc, n, shape, counts);
            for (long t = 0; t < ci.num_t; ++t)
                put(img, per_card, col, t, word_of(work[std::size_t(t)]));
        }
    }
}

} // namespace

int klv3_playback_generate(int path, int card, Klv3GenDataType *gd) {
    const char *fn = "klv3_playback_generate";
    const int gen = klv3_get_generation(path, 0);
    if (gen < 0) {
        print("ERROR reading generation: %s \n", klv3_get_error_message());
        return gen;
    }
    Klv3GenDataType &g = *gd;
    const KLV3Path &p = Klv3Sys[path];
    if (card < -1 || card >= p.num_cards) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    const int first = card < 0 ? 0 : card, last = card < 0 ? p.num_cards - 1 : card;
    const auto &shape = g.event_shape == Klv3GDESRise10 ? kRise10 : kMedium;
    if (int rc = check_separations(fn, g); rc != 0) return rc;
    // Heights become playback words: finite, within the word's range.
    if (!(std::isfinite(g.ave_hgt) && g.ave_hgt >= 0.0 && g.ave_hgt <= 65535.0)) {
        set_error("%s: invalid average height=%g (0 .. 65535)", fn, g.ave_hgt);
        return -1;
    }
    MarkerStreams m;
    if (int rc = check_sub_frames(fn, path, g, m); rc != 0) return rc;

    Counts counts;
    int num_t = 0, sf_inc = 0;
    for (int c = first; c <= last; ++c) {
        int per_card = 0;
        std::uint32_t bytes = 0;
        if (int rc = card_geometry(path, c, per_card, bytes); rc != 0) return rc;
        // The refusal must come before the row count below, which divides by per_card.
        if (per_card <= 0) {
            set_error("%s: card %d reports no playback streams", fn, c);
            return -1;
        }
        num_t = static_cast<int>(bytes / (2u * unsigned(per_card)));
        std::vector<std::uint32_t> image;
        std::vector<double> work;
        try {
            // The image is allocated in 32-bit words, rounded up so that an odd size still fits:
            // 10 bytes need 3 words.
            image.assign((std::size_t{bytes} + 3) / 4, 0);
            work.assign(std::size_t(num_t), 0.0);
        } catch (const std::bad_alloc &) {
            print("ERROR Can't malloc enough memory %d bytes\n", static_cast<int>(bytes));
            return -1;
        }
        int ffl = 0;
        // This runs for each card because each may have its own memory size. Cards earlier in the
        // loop have already been written when a later one is refused.
        if (int rc = full_frame_length(fn, g, num_t, ffl); rc != 0) return rc;
        // The layout fills in the caller's record, so it runs only for the first card. A second
        // run would take the computed counts and lengths for values given by the caller. sf_inc is
        // kept outside the loop for the later cards.
        if (c == first)
            if (int rc = sub_frame_layout(fn, g, num_t, ffl, sf_inc); rc != 0) return rc;
        // This is a 16-bit view of the same storage, so filling it fills the image that is written
        // to the card below.
        auto *img = klv3::words16(image).data();
        fill_streams(img, work, {c, first, per_card, gen, num_t, ffl, sf_inc}, g, m, shape, counts);
        if (int rc = klv3_write_playback_data(path, c, image.data(), bytes, 0); rc < 0) {
            print("ERROR writeing playback data : %s\n", klv3_get_error_message());
            return rc;
        }
        if (gen == KelvaneGen3V7 || gen == KelvaneGen3Mini || gen == KelvaneGen4) {
            // card_geometry has set a Mini to 2 streams, so for that generation this is true on
            // each card.
            const bool higher = per_card == 16 || (gen == KelvaneGen3Mini && per_card == 2);
            klv3::card::rmw_glob4_word(path, c, 4, klv3::card::higher_playback_clear(higher),
                                       klv3::card::higher_playback_set(higher));
        }
    }
    const int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        print("ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    print("# Generated %d, %d events, %d, %d Resets\n", counts.events[0], counts.events[1],
          counts.resets[0], counts.resets[1]);
    // Bit 0 is added to the run flags already set, and only after all images have been written.
    klv3_set_run_flags(path, flags | 1);
    // Storing the row count lets the count estimate work from the same record without asking the
    // card. After several cards it is that of the last one.
    g.num_t = num_t;
    return num_t;
}

namespace {

struct Estimate {
    long est = 0, min = 0, max = 0;
};

} // namespace

int klv3_playback_generate_est_counts(int path, int chan, unsigned int tf, Klv3GenDataType *gd,
                                      std::int64_t ts1, std::int64_t ts2, int *est_minP,
                                      double *max_rateP) {
    const char *fn = "klv3_playback_generate_est_counts";
    if (!klv3::path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    Klv3GenDataType &g = *gd;
    int leaf = 0, chan_of_card = 0, card = 0;
    if (int rc = klv3_resolve_path_chan_card(path, chan, &leaf, &chan_of_card, &card); rc < 0)
        return rc;
    const KLV3Path &p = Klv3Sys[path];
    const KelvaneGeneration gen = p.features.generation;
    const int per_card = gen == KelvaneGen3Mini ? 2 : p.features.num_playback_streams;
    // A record that did not come from klv3_playback_generate may have no row count yet; it is then
    // read from the card and kept in the record for later calls.
    if (g.num_t <= 0) {
        KLV3_DMA_StatusBlock sb{};
        if (int rc = klv3_get_dma_status_block(path, card, &sb); rc != 0) {
            const std::string before = klv3::error_text();
            set_error("%s: Cannot read Status block: %s", fn, before.c_str());
            return rc;
        }
        g.num_t = per_card > 0
                      ? static_cast<int>(sb.stream_def[1].data_size / (2u * unsigned(per_card)))
                      : 0;
    }
    if (int rc = check_separations(fn, g); rc != 0) return rc;
    // The stream number is built from the card's position in the path, for example card 1 with 2
    // streams and channel 1 gives 3. It has to select the same mask bit and separations as the
    // generated stream.
    const int n = card * per_card + chan_of_card + (gen == KelvaneGen3 ? (chan & 1) : 0);
    if (n <= 63 && (g.dis_stream_mask >> n) & 1u) {
        if (est_minP) *est_minP = 0;
        if (max_rateP) *max_rateP = 0.0;
        return 0;
    }
    if (g.period_type == Klv3GDPLinear || g.period_type > Klv3GDPTriangleRate) {
        set_error("%s: Cannot support period variation type=%d yet", fn,
                  static_cast<int>(g.period_type));
        return -1;
    }

    const long num_t = g.num_t;
    Estimate e;
    double rate = 1.0 / g.min_sep;
    bool write_rate = true;
    // Fixed separations need no rate curve: 10000 rows at min_sep = 100 give 100 events. Taking
    // this branch when the row count is 0 also avoids the divisions by num_t below.
    if (g.period_type == Klv3GDPFixed || num_t <= 0) {
        e.est = e.min = e.max = static_cast<long>((ts2 - ts1) / g.min_sep);
    } else {
        const double rmin = 1.0 / (double(g.max_sep) + double(n) * g.stream_sep);
        const double rmax = 1.0 / (double(g.min_sep) + double(n) * g.stream_sep);
        rate = rmax;
        // te is an allowance in rows, used only on the second and later cards of a Mini path and
        // growing with tf: tf = 100 gives 45. It widens the limits below and leaves the estimate
        // itself alone.
        const long te = gen == KelvaneGen3Mini && p.num_cards > 1 && card > 0
                            ? static_cast<long>(tf * 0.05 + 40)
                            : 0;
        const double nt = double(num_t);
        // One pass of memory from row w1 to row w2.
        auto pass = [&](long w1, long w2) {
            Estimate r;
            if (g.period_type == Klv3GDPLinearRate) {
                auto at = [&](long x) { return rmin + (rmax - rmin) * double(x) / nt; };
                // The events in a window are the area under the rate curve, here one trapezoid:
                // rates of 0.01 and 0.03 at the ends of 1000 rows give 0.02 x 1000 = 20.
                r.est = static_cast<long>((at(w1) + at(w2)) / 2.0 * double(w2 - w1));
                r.min = r.max = r.est;
                // This is the most events that te rows can hold, at the highest rate. It widens
                // the limits only when the window comes within te rows of the start or the end of
                // the memory.
                const long slack = static_cast<long>(std::ceil(double(te) * rmax));
                if (w1 < te) {
                    r.min = r.est - 2;
                    r.max = r.est + slack + 1;
                }
                if (w2 + te > num_t) {
                    r.max += 1;
                    r.min = std::max(0L, r.min - slack - 2);
                }
                return r;
            }
            const long half = num_t / 2;
            // ru and rd are the rising and falling halves of the law that event_stream uses for
            // the triangle, so both must be changed together.
            auto ru = [&](long x) { return rmin + (rmax - rmin) * double(x) / (0.5 * nt); };
            auto rd = [&](long x) {
                return rmin + (rmax - rmin) * double(num_t - 1 - x) / (0.5 * nt);
            };
            double rl;
            long est;
            // A window across the peak is summed as two trapezoids that meet at rmax, since one
            // across both halves would miss the peak. rl is the lowest rate in the window; as the
            // curve rises and then falls, it lies at one of the ends.
            if (w1 < half && w2 < half) {
                est = static_cast<long>((ru(w1) + ru(w2)) / 2.0 * double(w2 - w1));
                rl = ru(w1);
            } else if (w1 < half) {
                est = static_cast<long>((rmax + ru(w1)) / 2.0 * double(half - 1 - w1)) +
                      static_cast<long>((rd(w2) + rmax) / 2.0 * double(w2 - half));
                rl = std::min(rd(w2), ru(w1));
            } else if (w1 == half) {
                est = static_cast<long>((rd(w2) + rmax) / 2.0 * double(w2 - half));
                rl = rd(w2);
            } else {
                est = static_cast<long>((rd(w1) + rd(w2)) / 2.0 * double(w2 - w1));
                rl = rd(w2);
            }
            const long e1 = static_cast<long>(std::ceil(double(te) * (rmax - rmin) / (0.5 * nt)));
            // The slope divided by the squared rate is the change of the separation from one row
            // to the next, largest where the rate is lowest. With a rate range of 0.01, half =
            // 5000 and rl = 0.001 it is 0.000002 / 0.000001 = 2, which is added to the upper limit
            // only.
            const long adj =
                half > 0 && rl > 0
                    ? static_cast<long>(std::floor((rmax - rmin) / double(half) / rl / rl + 0.5))
                    : 0;
            r.est = est;
            r.max = est + e1 + adj;
            r.min = est - e1;
            if (w1 < te) {
                r.max += 1;
                r.min -= 2;
            }
            if (w2 + te > num_t) {
                r.max += 1;
                r.min = std::max(0L, r.min - 2);
            }
            return r;
        };
        // The time stamps are split into a pass number and a row within the memory. With num_t =
        // 1000, 2700 to 5200 runs from row 700 of pass 2 to row 200 of pass 5, with 2 whole passes
        // between them.
        const std::int64_t row1 = ts1 / num_t, row2 = ts2 / num_t;
        const long w1 = static_cast<long>(ts1 % num_t), w2 = static_cast<long>(ts2 % num_t);
        if (row1 == row2) {
            e = pass(w1, w2);
        } else {
            const Estimate a = pass(w1, num_t - 1), b = pass(0, w2);
            const std::int64_t whole = row2 - row1 - 1;
            Estimate f{};
            if (whole > 0) f = pass(0, num_t - 1);
            e.est = a.est + b.est + static_cast<long>(whole) * f.est;
            e.max = a.max + b.max + static_cast<long>(whole) * f.max;
            e.min = std::max(0L, a.min + b.min + static_cast<long>(whole) * f.min);
            // Across several passes the rate is not reported and *max_rateP keeps what the caller
            // put there.
            write_rate = false;
        }
    }
    // Events lost in the resets.
    const double ave = g.ave_hgt * (g.height_type == Klv3GDHKAlphaBeta ? 1.04 : 1.0);
    // 59900 is kTop - kBaseline, the climb between two resets, so a mean height of 1000 gives 59
    // events for each reset.
    const long per_reset = ave > 0 ? static_cast<long>(59900.0 / ave) : 0;
    const long resets = per_reset > 0 ? e.est / per_reset : 0;
    // Four events for each reset and six more are taken off the lower limit only: an estimate of
    // 600 at 59 events per reset has 10 resets and lowers it by 46. The function returns the upper
    // limit, and the estimate itself is not handed out.
    e.min -= 4 * resets + 6;
    if (est_minP) *est_minP = static_cast<int>(e.min);
    if (max_rateP && write_rate) *max_rateP = rate;
    return static_cast<int>(e.max);
}
