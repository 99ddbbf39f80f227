// The count-enable toggle test: while the internal time frame generator
// steps through its frames, the channels' discriminator enables go off in
// the frames of one phase of a toggle period and on again in the next;
// afterwards every frame's histogram and all-event scaler are checked.

#include "koserver/klv3cmd/dma/diag_cmds.h"

#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// The qualifier bits and value indexes below are looked up by name in this one argument string at
// compile time, so a qualifier renamed there must be renamed here too.
constexpr const char *kTE = kKlv3ToggleEnbArgs;
constexpr int TE_EVEN = pt_qual_bit(kTE, "even");
constexpr int TE_PERIOD = pt_qual_bit(kTE, "period");
constexpr int TE_OFFSET = pt_qual_bit(kTE, "offset");
constexpr int TE_DEBUG = pt_qual_bit(kTE, "debug");
constexpr int kPeriodQual = pt_qual_index(kTE, "period");
constexpr int kOffsetQual = pt_qual_index(kTE, "offset");

// Flag bits of the global time status word. They lie above the low 24 bits, from which the polling
// loop takes the frame number, so the two never mix.
constexpr std::uint32_t kPaused = 1u << 26, kFinished = 1u << 27;
constexpr int kBins = 4096;
// Frames fetched per read. The first chunk also serves as the sample from which the thresholds are
// worked out.
constexpr int kChunk = 20;
constexpr int kMaxErrors = 200;
constexpr int kAllEvents = 3; // the all-event scaler

// One million nanoseconds. The result of nanosleep is ignored because an early wake-up only makes
// the callers poll sooner.
void sleep_1ms() {
    const timespec t{0, 1000000};
    ::nanosleep(&t, nullptr);
}

// The state of one run. kelvane3_toggle_tests fills it in and checks it before the first register
// is touched.
struct Toggle {
    int cn, path, num_chan;
    // The period must be at least 1 and the offset within 0 .. period - 1, since frames are sorted
    // by their remainder.
    int period, offset;
    int io_errors = 0;

    bool off_frame(int f) const { return f % period == offset; }

    // Sets or clears every channel's discriminator enables; false at the
    // first register that cannot be read or written (the cards do not
    // answer: the run cannot go on).
    bool set_enables(bool enable) {
        // Each channel's two words are read, changed in one enable field each and written back, so
        // the other trigger settings survive. A failure part way leaves the channels before it
        // already switched.
        for (int c = 0; c < num_chan; ++c) {
            klv3::card::Word w[2];
            if (klv3::card::read_chan_words(path, c, 0, 10, w, 2) != 0) {
                sv_printf(cn, "! Error reading trigger regs: %s\n", klv3_get_error_message());
                ++io_errors;
                return false;
            }
            w[0] = klv3::card::set_in(w[0], klv3::fields::kTrigBEnableCfd, enable ? 1 : 0);
            w[1] = klv3::card::set_in(w[1], klv3::fields::kTrigBEnableOtd, enable ? 1 : 0);
            if (klv3::card::write_chan_words(path, c, 0, 10, w, 2) != 0) {
                sv_printf(cn, "! Error writing trigger regs: %s\n", klv3_get_error_message());
                ++io_errors;
                return false;
            }
        }
        return true;
    }

    // Reads the status word into s. A failure is printed and counted here, so callers only have to
    // end the run.
    bool status(std::uint32_t &s) {
        if (klv3_get_glob_time_statA(path, 0, &s) == 0) return true;
        sv_printf(cn, "! Error reading Global time status : %s\n", klv3_get_error_message());
        ++io_errors;
        return false;
    }
};

// A frame's count: the sum of its bins.
long frame_count(const std::uint32_t *bins) {
    // The sum is kept in a long because 4096 bins of 32-bit counts can add up to more than 32 bits
    // hold.
    long sum = 0;
    for (int b = 0; b < kBins; ++b) sum += bins[b];
    return sum;
}

// Histograms of one channel, frames first..first+n-1; the buffer is
// cleared first, so a failed read checks zero counts.
bool read_hist(int path, int chan, int first, int n, std::vector<std::uint32_t> &buf) {
    buf.assign(static_cast<std::size_t>(n) * kBins, 0);
    // The frames land one after another, kBins words each, which is why the callers find frame i
    // of the chunk at i * kBins.
    return klv3_histogram_read4d(path, buf.data(), 0, 0, chan, first, kBins, 1, 1, n) == 0;
}

} // namespace

// Works in two passes: the first derives a threshold per channel from the opening chunk, the
// second holds every frame's histogram sum and all-event scaler against it. Returns the number of
// violations, or 1 after a message when a channel's sample lacks on or off frames. The period must
// not be zero, as it divides the frame number.
int check_toggle_data(int cn, int path, int num_chan, int num_frames, int toggle_period,
                      int toggle_offset, int max_errors) {
    auto off = [&](int f) { return f % toggle_period == toggle_offset; };
    // Thresholds per channel, halfway between the average on and off counts
    // of the first chunk.
    const int chunk = std::min(num_frames, kChunk);
    // The sample needs an off frame. With offset 25 and period 30, frames 0..19 contain none, so a
    // 20-frame sample starts at frame 25: that frame is off and 26..44 are on.
    const int start = chunk > toggle_offset ? 0 : toggle_offset;
    std::vector<long> threshold(static_cast<std::size_t>(std::max(num_chan, 0)));
    std::vector<std::uint32_t> buf;
    for (int c = 0; c < num_chan; ++c) {
        if (chunk > 0 && !read_hist(path, c, start, chunk, buf))
            sv_printf(cn, "! Error reading data : %s\n", klv3_get_error_message());
        long sum_on = 0, sum_off = 0;
        int num_on = 0, num_off = 0;
        for (int i = 0; i < chunk; ++i) {
            const long n = frame_count(buf.data() + static_cast<std::size_t>(i) * kBins);
            if (off(start + i)) {
                sum_off += n;
                ++num_off;
            } else {
                sum_on += n;
                ++num_on;
            }
        }
        // Without both kinds of frame there is no midpoint, and the averages below would divide by
        // zero.
        if (num_on == 0 || num_off == 0) {
            sv_printf(cn,
                      "! Cannot find frames with count on and off using toggle_period=%d, "
                      "toggle_offset=%d, num_frames=%d, chunk_num_tf=%d. num_on=%d, num_off=%d\n",
                      toggle_period, toggle_offset, num_frames, chunk, num_on, num_off);
            return 1;
        }
        const long ave_on = sum_on / num_on, ave_off = sum_off / num_off;
        // Integer midpoint: an on average of 1000 and an off average of 10 give 505. Off frames
        // may then count up to 505 and on frames must reach at least 505.
        threshold[static_cast<std::size_t>(c)] = (ave_on + ave_off) / 2;
        sv_printf(cn, "# Chan %d: Ave on=%ld, Ave off=%ld, threshold= %ld\n", c, ave_on, ave_off,
                  threshold[static_cast<std::size_t>(c)]);
    }

    int errors = 0;
    // Prints the first max_errors - 1 errors, then one notice, then only counts. With a limit of
    // 200, errors 1..199 are shown, the 200th prints the notice and later ones are silent, yet the
    // returned total includes them all.
    auto error = [&](const char *fmt, int chan, int frame, long found, long expected) {
        ++errors;
        if (errors < max_errors)
            sv_printf(cn, fmt, chan, frame, found, expected);
        else if (errors == max_errors)
            sv_printf(cn, "! Too many error, Counting\n");
    };
    std::vector<std::uint32_t> scalers;
    for (int t0 = 0; t0 < num_frames; t0 += kChunk) {
        // The last chunk may be shorter: 50 frames are read as 20, 20 and 10.
        const int n = std::min(kChunk, num_frames - t0);
        sv_printf(cn, "# TF=%d..%d\n", t0, t0 + n - 1);
        // Cleared for each chunk, so a failed read cannot leave the previous chunk's scalers to be
        // checked as if they belonged to these frames.
        scalers.assign(static_cast<std::size_t>(KLV3_NUM_SCALERS) * num_chan * n, 0);
        if (klv3_scaler_read(path, scalers.data(), 0, 0, static_cast<unsigned>(t0),
                             KLV3_NUM_SCALERS, static_cast<unsigned>(num_chan),
                             static_cast<unsigned>(n)) != 0)
            sv_printf(cn, "! Error reading scalar data : %s\n", klv3_get_error_message());
        for (int c = 0; c < num_chan; ++c) {
            if (!read_hist(path, c, t0, n, buf))
                sv_printf(cn, "! Error reading MCA data : %s\n", klv3_get_error_message());
            const long thr = threshold[static_cast<std::size_t>(c)];
            for (int i = 0; i < n; ++i) {
                const int f = t0 + i;
                const long count = frame_count(buf.data() + static_cast<std::size_t>(i) * kBins);
                // The scaler index varies fastest, then the channel, then the frame within the
                // chunk. With 4 channels, frame 2 of the chunk and channel 1 start at (2 * 4 + 1)
                // * KLV3_NUM_SCALERS.
                const long all =
                    scalers[(static_cast<std::size_t>(i) * num_chan + c) * KLV3_NUM_SCALERS +
                            kAllEvents];
                // Both comparisons are strict, so a count equal to the threshold passes in either
                // kind of frame. The all-event scaler is held to the threshold taken from the
                // histograms.
                if (off(f)) {
                    if (count > thr)
                        error("! ERROR: Too many counts in chan %d frame %d, found %ld expected "
                              "<= %ld\n",
                              c, f, count, thr);
                    if (all > thr)
                        error("! ERROR: Too many counts in all event scalar chan %d frame %d, "
                              "found %ld expected <= %ld\n",
                              c, f, all, thr);
                } else {
                    if (count < thr)
                        error("! ERROR: Too few counts in chan %d frame %d, found %ld expected "
                              ">= %ld\n",
                              c, f, count, thr);
                    if (all < thr)
                        error("! ERROR: Too few counts in all event scalar, chan %d frame %d, "
                              "found %ld expected >= %ld\n",
                              c, f, all, thr);
                }
            }
        }
    }
    return errors;
}

// Returns -1 when an argument, the channel count or a card access fails, otherwise the number of
// data errors. The enables for frame 0 are set first, then the generator is followed to its end,
// and only then is the data read back.
int kelvane3_toggle_tests(int quals, int cn, int path) {
    Toggle t{cn, path, 0, 2, 1};
    if (quals & TE_PERIOD) t.period = Qualifier[kPeriodQual].IntArg;
    // An explicit offset wins over "even". With neither, the offset is 1, so at the default period
    // of 2 the odd frames are off; "even" turns off the even ones.
    t.offset = (quals & TE_OFFSET) ? Qualifier[kOffsetQual].IntArg : (quals & TE_EVEN) ? 0 : 1;
    // A frame's phase is its remainder by the period.
    if (t.period < 1) {
        sv_printf(cn, "! ERROR: Expected toggle period of at least 1, not %d\n", t.period);
        return -1;
    }
    // The phases are the remainders 0 .. period - 1.
    if (!arg_in_range(cn, "toggle offset", t.offset, 0, t.period - 1)) return -1;
    const bool debug = (quals & TE_DEBUG) != 0;
    t.num_chan = klv3_get_num_chan(path);
    if (t.num_chan < 1) {
        sv_printf(cn, "! ERROR: Cannot read number of channels: %s\n", klv3_get_error_message());
        return -1;
    }
    // Frame 0 has phase 0, so it is an off frame exactly when the offset is 0.
    const bool first_on = t.offset != 0;
    if (debug)
        sv_printf(cn, first_on ? "# Enabling counts for first frame\n"
                               : "# Disabling counts for first frame\n");
    if (!t.set_enables(first_on)) return -1;

    // A status that cannot be read ends the run: the generator cannot be
    // followed.
    std::uint32_t s = 0;
    if (!t.status(s)) return -1;
    // A finished flag left from an earlier run would end the polling loop at its first pass, so it
    // must clear before polling begins.
    if (s & kFinished) {
        sv_printf(cn, "# Internal Time frame generator is already finished. Waiting for it to "
                      "start again\n");
        while ((s & kFinished) && !sv_should_stop()) {
            sleep_1ms();
            if (!t.status(s)) return -1;
        }
        sv_printf(cn, "# Polling time frame\n");
    }

    // No frame number is -1, so the first frame seen always counts as a change.
    int last_seen = -1, last_frame = 0, continues = 0;
    while (!sv_should_stop()) {
        if (!t.status(s)) return -1;
        last_frame = static_cast<int>(s & 0xffffff);
        if (s & kFinished) {
            // The run is over: the enables are switched back on whatever the phase of the last
            // frame was.
            if (!t.set_enables(true)) return -1;
            break;
        }
        const bool paused = (s & kPaused) != 0;
        // While paused, the frame about to start.
        const int frame = last_frame + (paused ? 1 : 0);
        bool changed = false;
        // Acts once per frame. If the generator pauses at 4, frame 5 is prepared; when the status
        // later shows 5 running, it equals last_seen and nothing is written again.
        if (frame != last_seen) {
            last_seen = frame;
            const int phase = frame % t.period;
            // Registers are written only at the off phase and the one after it; other phases keep
            // the state. With period 4 and offset 3, frame 3 switches off, frame 4 (phase 0)
            // switches on, and frames 5 and 6 need no access.
            if (phase == t.offset || phase == (t.offset + 1) % t.period) {
                const bool enable = phase != t.offset;
                if (debug)
                    sv_printf(cn, "# %s counting at frame %d paused=%d\n",
                              enable ? "Enabling" : "Disabling", frame, paused ? 1 : 0);
                if (!t.set_enables(enable)) return -1;
                changed = true;
            }
        }
        // The enables were written above, before the generator is told to continue, so the coming
        // frame starts with them in place.
        if (paused) {
            klv3_histogram_pause(path, 0);
            klv3_histogram_continue(path, 0);
            ++continues;
        } else if (!changed) {
            // Sleeps only when nothing was done; after a register write the status is read again
            // at once, as time has already passed.
            sleep_1ms();
        }
    }
    // Frames are numbered from 0, so the last number seen is one less than the count.
    const int num_frames = last_frame + 1;
    sv_printf(cn, "# Checking data in %d frames after %d continues\n", num_frames, continues);
    const int errors =
        check_toggle_data(cn, path, t.num_chan, num_frames, t.period, t.offset, kMaxErrors);
    if (errors != 0 || t.io_errors != 0)
        sv_printf(cn, "# Toggle enable tests failed with %d IO Errors and %d Data Errors\n",
                  t.io_errors, errors);
    else
        sv_printf(cn, "# Passed toggle enb  tests\n");
    return errors;
}
