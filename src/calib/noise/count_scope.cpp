// Scope counting, ADC histograms and noise.

#include "calib/noise/count_scope.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_setup.h"
#include "calib/common/channel_range.h"
#include "calib/common/scope_path.h"
#include "calib/common/stream_walk.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ko::calib {

// Works purely on edges between neighbouring samples. The counters and bins are added to, not
// reset, so a caller can carry totals over several captures. Both marks count as clear before
// sample 0, so a mark already set there counts as a rise.
void count_marks(const std::uint16_t *dig, int num_t, int inc, std::uint16_t reset_bit,
                 std::uint16_t event_bit, std::uint32_t &resets, std::uint32_t &events,
                 std::span<std::uint32_t> durations) {
    bool reset_was = false, event_was = false;
    int run = 0;
    // With an empty span top is -1 and the lengths are dropped while resets and events still
    // count.
    const int top = static_cast<int>(durations.size()) - 1;
    for (int i = 0; i < num_t; ++i) {
        const std::uint16_t d = dig[static_cast<std::ptrdiff_t>(i) * inc];
        const bool reset = d & reset_bit, event = d & event_bit;
        if (reset && !reset_was) ++resets;
        if (event) {
            if (!event_was) ++events;
            ++run;
        } else if (run > 0) {
            // The bin index is the length itself, so bin 0 stays untouched. With 100 bins, a mark
            // of 3 samples goes to bin 3, and one of 250 samples to bin 99.
            if (top >= 0) ++durations[static_cast<std::size_t>(std::min(run, top))];
            run = 0;
        }
        reset_was = reset;
        event_was = event;
    }
}

// Adds to what `hist` already holds, which lets the caller gather several passes in one row. The
// marks of sample i sit at the same stride position as its value, so one index serves both arrays.
void histogram_adc(const std::uint16_t *ana, const std::uint16_t *dig, int num_t, int inc,
                   std::uint16_t skip_bit, std::span<std::uint32_t> hist) {
    // A 16-bit value can reach index 65535, so a shorter span is refused whole here instead of
    // checking the index at every sample.
    if (hist.size() < 65536) return;
    const bool mask = dig && skip_bit;
    for (int i = 0; i < num_t; ++i) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * inc;
        if (mask && (dig[at] & skip_bit)) continue;
        ++hist[ana[at]];
    }
}

// One walk collects the weighted sums, the outer bins and the highest count; each width then takes
// a walk of its own. Counts of 1 in bins 10 and 14 give mean 12, variance 148 - 144 = 4 and sd 2.
std::optional<HistFigures> hist_figures(std::span<const std::uint32_t> h) {
    double s = 0, si = 0, sii = 0;
    int first = -1, last = -1;
    std::uint32_t most = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (!h[i]) continue;
        const double n = h[i], x = static_cast<double>(i);
        s += n;
        si += n * x;
        sii += n * x * x;
        if (first < 0) first = static_cast<int>(i);
        last = static_cast<int>(i);
        most = std::max(most, h[i]);
    }
    // No bin had a count, so s is 0 and the mean below would divide by zero.
    if (first < 0) return std::nullopt;
    HistFigures f;
    f.mean = si / s;
    const double var = sii / s - f.mean * f.mean;
    // Rounding in the subtraction can leave a variance of a single-bin histogram slightly below
    // zero, which must not reach the square root.
    f.sd = var > 0 ? std::sqrt(var) : 0.0;
    f.first = first;
    f.last = last;
    std::uint32_t level = most;
    for (int k = 0; k < 4; ++k) {
        // Integer division, repeated on the already truncated level: a highest count of 2500 gives
        // 250, 25, 2 and then 0, so three widths are defined. A highest count below 10 defines
        // none.
        level /= 10;
        if (level == 0) break;
        int lo = -1, hi = -1;
        for (std::size_t i = 0; i < h.size(); ++i)
            if (h[i] > level) {
                if (lo < 0) lo = static_cast<int>(i);
                hi = static_cast<int>(i);
            }
        // The highest bin is above any level reached here, so lo and hi are both set. The width is
        // a difference of bin numbers: bins 100 to 103 give 3, and a single bin gives 0.
        f.width[static_cast<std::size_t>(k)] = hi - lo;
        f.levels = k + 1;
    }
    return f;
}

// The environment is read again at each call, so a changed value applies from the next command on.
int scope_diag_wait_ms() {
    const char *env = std::getenv("KO_CALIB_SCOPE_WAIT_MS");
    int ms = 0;
    if (env) {
        const char *end = env + std::strlen(env);
        auto [p, ec] = std::from_chars(env, end, ms);
        // The whole text must be a plain decimal number in range. "250" is taken, while "250ms", "
        // 250", "+250" and "70000" all fall back to the default.
        if (ec == std::errc() && p == end && ms >= 0 && ms <= 60000) return ms;
    }
    return 2000;
}

namespace {

// The path as the three diagnostics see it, and the channels measured.
struct Frame {
    // cpc starts at 1 because channel numbers are divided by it to find a card; first and last are
    // both inclusive.
    int cn = 0, path = 0;
    int num_chan = 0, cards = 0, cpc = 1;
    KLV3ScopeModule *mod = nullptr;
    int first = 0, last = 0;
};

// Fills f step by step and returns false at the first refusal, so f may be half filled then and
// must not be used. The channel range comes last because it needs the path's channel count.
bool open_frame(int cn, int path, std::optional<int> chan, Frame &f) {
    f.cn = cn;
    f.path = path;
    ScopePathRules rules;
    rules.no_channels = NoChannelsWording::BadPath;
    rules.check_cards = true;
    rules.no_scope = NoScopeWording::CannotDetermine;
    ScopePath sp;
    if (!open_scope_path(cn, path, rules, sp)) return false;
    f.num_chan = sp.num_chan;
    f.cards = sp.cards;
    f.cpc = sp.chans_per_card;
    f.mod = sp.scope;
    return channel_range(cn, f.num_chan, ChannelRange{chan, std::nullopt, std::nullopt}, f.first,
                         f.last);
}

// Carries over what the three commands share. Each caller still adds its own setup and card_done,
// and those lambdas capture the caller's locals by reference, so capture() must run before these
// go out of scope.
CapturePass capture_of(const Frame &f, int num_pass) {
    CapturePass p;
    p.cn = f.cn;
    p.path = f.path;
    p.first_chan = f.first;
    p.last_chan = f.last;
    p.chans_per_card = f.cpc;
    p.num_pass = num_pass;
    p.fixed_wait = true;
    p.fixed_wait_ms = scope_diag_wait_ms();
    session_hooks(p, nullptr);
    return p;
}

// A stop by the user counts as a failure here too, which makes the callers skip the figures they
// work out after the last pass.
int result_of(CaptureResult r) {
    return r == CaptureResult::Done ? 0 : -1;
}

// The result stands for one word of the module: converting it to a number reads the word and
// assigning to it writes it. Callers that update a word often work on a local copy instead.
ko::datamod::ModuleCell<std::uint32_t> cell32(void *mod, int x, int y) {
    return {mod, x, y};
}
ko::datamod::ModuleCell<float> cellf(void *mod, int x, int y) {
    return {mod, x, y};
}

using Row32 = ko::datamod::ModuleRow<std::uint32_t>;

// Row y of a module of 32-bit words, at least `len` long, copied out: false
// after the line.
bool load_row(int cn, const void *mod, int y, int len, Row32 &row) {
    // An empty text from load means success. The length is tested as well because callers go on to
    // take the first `len` words as a span, which a shorter row could not supply.
    const std::string why = row.load(mod, y);
    if (why.empty() && row.size() >= len) return true;
    sv_printf(cn, "! ERROR: %s\n", why.empty() ? "module row is too short" : why.c_str());
    return false;
}

// Needed after every change to a loaded row: the counts are made in the copy and reach the module
// only here.
bool store_row(int cn, const Row32 &row) {
    const std::string why = row.store();
    if (why.empty()) return true;
    sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return false;
}

// The digital marks of a stream: null after the command's line.
const std::uint16_t *marks_of(const Frame &f, klv3::ScopeCapture &cap, int c, int s, int &bit_posn,
                              const char *line) {
    // `line` is used as a printf format with the error text as its one argument, so it must hold
    // exactly one %s. bit_posn receives the position to which callers add a mark's own offset.
    const std::uint16_t *dig = nullptr;
    bit_posn = 0;
    if (cap.details(f.mod, c, s, nullptr, &bit_posn, &dig) < 0 || !dig) {
        sv_printf(f.cn, line, klv3_get_error_message());
        return nullptr;
    }
    return dig;
}

constexpr char kPointersLine[] = "! ERROR readign scope data pointers:'%s'\n";

// Copies card c's capture out of the module: false after the command's line.
bool copy_card(const Frame &f, klv3::ScopeCapture &cap, int c) {
    // Stream 0 is asked for only to bring the capture in; its pointer is just tested. Callers read
    // the stride and the sample count from cap after this succeeds.
    if (cap.stream(f.mod, c, 0)) return true;
    sv_printf(f.cn, "! ERROR: %s\n", klv3_get_error_message());
    return false;
}

// A position outside 0 to 15 gives the mask 0, which matches no sample: count_marks then finds no
// such mark and histogram_adc skips nothing. Position 5 gives 0x0020.
std::uint16_t bit(int posn) {
    return posn >= 0 && posn < 16 ? static_cast<std::uint16_t>(1u << posn) : 0;
}

} // namespace

// Runs count_marks on each captured channel and keeps the totals in the modules, resets in row 0
// and events in row 1 of the counts. Because the modules are cleared once before the first pass,
// later passes add up.
int count_scope(int cn, int path, int num_pass, std::optional<int> chan) {
    if (!check_num_pass(cn, num_pass)) return -1;
    Frame f;
    if (!open_frame(cn, path, chan, f)) return -1;
    ko::module::ModuleSet links;
    MOD_IMAGE *counts = links.make(cn, "resets_and_events", f.num_chan, 2, "Chan", "Y", 0);
    if (!counts) return -1;
    MOD_IMAGE *times =
        links.make(cn, "event_time", kEventTimeBins, f.num_chan, "Event Time", "Chan", 0);
    if (!times) return -1;
    if (!clear_or_stop(cn, counts) || !clear_or_stop(cn, times)) return -1;

    // Shared by the two lambdas: setup fills in the streams for half u, and card_done uses them to
    // match streams to channels. It has to outlive the capture call.
    CapturedStreams st;
    st.chans_per_card = f.cpc;
    int otd, cfd = 0, trig_c, reset = 1, gr;
    CapturePass p = capture_of(f, num_pass);
    p.read_per_card = true;
    p.setup = [&](int u) {
        if (kelvane3_calib_setup_trig_or_servo(cn, path, u, 1, &st.first_stream, &st.last_stream,
                                               &otd, &cfd, &trig_c, &reset, &gr, &st.need_upper4, 0,
                                               0) < 0) {
            sv_printf(cn, "! Error setting scope multiplexers: %s\n", klv3_get_error_message());
            return -1;
        }
        return 0;
    };
    p.card_done = [&](int u, int, int c) {
        klv3::ScopeCapture cap; // the card's capture, copied out of the module
        if (!copy_card(f, cap, c)) return false;
        const int inc = cap.inc(), num_t = cap.num_t();
        return for_each_captured_channel(st, u, c, f.first, f.last, [&](int ch, int s) {
            sv_printf(cn, "# Chan=%d, for %d points\n", ch, num_t);
            int base = 0;
            const std::uint16_t *dig = marks_of(f, cap, c, s, base, kPointersLine);
            if (!dig || inc < 1) return false;
            // The channel's counters and time row, copied in and out once a
            // pass.
            std::uint32_t resets = cell32(counts, ch, 0), cfds = cell32(counts, ch, 1);
            Row32 row;
            if (!load_row(cn, times, ch, kEventTimeBins, row)) return false;
            count_marks(dig, num_t, inc, bit(base + reset), bit(base + cfd), resets, cfds,
                        row.span().first(kEventTimeBins));
            cell32(counts, ch, 0) = resets;
            cell32(counts, ch, 1) = cfds;
            return store_row(cn, row);
        });
    };
    return result_of(capture(p));
}

// Builds the histograms during the capture and derives the noise figures from the finished rows
// afterwards, so the figures cover all passes together.
int hist_scope(int cn, int path, int num_pass, std::optional<int> chan, bool full_width,
               bool mask_reset) {
    if (!check_num_pass(cn, num_pass)) return -1;
    Frame f;
    if (!open_frame(cn, path, chan, f)) return -1;
    ko::module::ModuleSet links;
    MOD_IMAGE *hist = links.make(cn, "kelvane3_hist", 65536, f.num_chan, "ADC Value", "Chan", 0);
    if (!hist || !clear_or_stop(cn, hist)) return -1;
    MOD_IMAGE *noise = nullptr;
    if (full_width) {
        noise = links.make(cn, "kelvane3_noise", f.num_chan, 9, "Chan", "ADC Units", 1);
        if (!noise) return -1;
    }

    CapturedStreams st;
    st.chans_per_card = f.cpc;
    int reset = 0;
    CapturePass p = capture_of(f, num_pass);
    // The per-card read is turned off only when the range reaches from the first card to the last.
    // With 10 channels a card and 2 cards, channels 3 to 19 touch both cards and count as whole,
    // while 3 to 9 do not.
    p.read_per_card = !(f.first / f.cpc == 0 && f.last / f.cpc == f.cards - 1);
    p.read_error_blank = true;
    p.setup = [&](int u) {
        const int rc = kelvane3_calib_setup_inp(cn, path, u, &st.first_stream, &st.last_stream,
                                                &reset, &st.need_upper4, 0);
        if (rc < 0)
            sv_printf(cn, "! ERROR setting scope mode multiplexers: %s\n",
                      klv3_get_error_message());
        return rc;
    };
    p.card_done = [&](int u, int, int c) {
        klv3::ScopeCapture cap; // the card's capture, copied out of the module
        if (!copy_card(f, cap, c)) return false;
        const int inc = cap.inc(), num_t = cap.num_t();
        return for_each_captured_channel(st, u, c, f.first, f.last, [&](int ch, int s) {
            sv_printf(cn, "# Chan=%d, for %d points\n", ch, num_t);
            int base = 0;
            const std::uint16_t *ana = cap.stream(f.mod, c, s);
            const std::uint16_t *dig = marks_of(f, cap, c, s, base, kPointersLine);
            if (!dig) return false;
            // The stride must be at least 1, since 0 would read one sample over and over and a
            // negative one would walk in front of the stream.
            if (!ana || inc < 1) {
                sv_printf(cn, kPointersLine, klv3_get_error_message());
                return false;
            }
            // The row already holds the counts of earlier passes; loading it, adding and storing
            // it back is what accumulates them.
            Row32 row;
            if (!load_row(cn, hist, ch, 65536, row)) return false;
            histogram_adc(ana, dig, num_t, inc, mask_reset ? bit(base + reset) : 0,
                          row.span().first(65536));
            return store_row(cn, row);
        });
    };
    if (const int rc = result_of(capture(p)); rc != 0) return rc;

    // Without full_width the loop does not run at all, which matters because noise is null then.
    // Rows 0 to 4 take mean, sd, first bin, last bin and their distance, and rows 5 to 8 the
    // widths, written only as far as `levels` goes.
    for (int ch = f.first; full_width && ch <= f.last; ++ch) {
        Row32 row;
        if (!load_row(cn, hist, ch, 65536, row)) return -1;
        const auto fig = hist_figures(row.span().first(65536));
        if (!fig) {
            // Nothing was counted: no mean, no spread.
            for (int r = 0; r <= 4; ++r) cellf(noise, ch, r) = 0.0f;
            continue;
        }
        cellf(noise, ch, 0) = static_cast<float>(fig->mean);
        cellf(noise, ch, 1) = static_cast<float>(fig->sd);
        cellf(noise, ch, 2) = static_cast<float>(fig->first);
        cellf(noise, ch, 3) = static_cast<float>(fig->last);
        cellf(noise, ch, 4) = static_cast<float>(fig->last - fig->first);
        for (int k = 0; k < fig->levels; ++k)
            cellf(noise, ch, 5 + k) = static_cast<float>(fig->width[static_cast<std::size_t>(k)]);
    }
    return 0;
}

// Needs no histogram: sums are kept in memory and minimum and maximum in the module. Mean, sd and
// spread are written only once all passes are done.
int measure_noise(int cn, int path, int num_pass, std::optional<int> chan) {
    if (!check_num_pass(cn, num_pass)) return -1;
    Frame f;
    if (!open_frame(cn, path, chan, f)) return -1;
    ko::module::ModuleSet links;
    MOD_IMAGE *noise = links.make(cn, "kelvane3_noise", f.num_chan, 9, "Chan", "ADC Units", 1);
    if (!noise) return -1;
    for (int ch = 0; ch < f.num_chan; ++ch) {
        // Starting values at the opposite ends of the 16-bit range, so that the first capture's
        // minimum and maximum replace them.
        cellf(noise, ch, 2) = 65535.0f;
        cellf(noise, ch, 3) = 0.0f;
    }
    // Exact sums of the values and their squares, per channel of the path.
    std::vector<std::uint64_t> sum(static_cast<std::size_t>(f.num_chan)),
        sum2(static_cast<std::size_t>(f.num_chan));

    CapturedStreams st;
    st.chans_per_card = f.cpc;
    int reset = 0;
    CapturePass p = capture_of(f, num_pass);
    p.read_per_card = true;
    p.setup = [&](int u) {
        const int rc = kelvane3_calib_setup_inp(cn, path, u, &st.first_stream, &st.last_stream,
                                                &reset, &st.need_upper4, 0);
        if (rc < 0)
            sv_printf(cn, "! ERROR setting scope mode multiplexers: %s\n",
                      klv3_get_error_message());
        return rc;
    };
    int num_t = 0;
    std::vector<std::uint16_t> ana; // the stream, copied out once a capture
    p.card_done = [&](int u, int, int c) {
        num_t = klv3_scope_mod_get_num_t(f.mod);
        return for_each_captured_channel(st, u, c, f.first, f.last, [&](int ch, int s) {
            sv_printf(cn, "# Chan=%d, for %d points\n", ch, num_t);
            const std::string why = klv3_scope_mod_read_stream(f.mod, c, s, ana);
            if (!why.empty()) {
                sv_printf(cn, "! ERROR reading scope data pointers:'%s'\n", why.c_str());
                return false;
            }
            // Integer sums lose nothing to rounding. A square stays below 2^32, so 64 bits have
            // room for about four thousand million samples.
            std::uint64_t s1 = 0, s2 = 0;
            std::uint16_t lo = 65535, hi = 0;
            for (int i = 0; i < num_t && i < static_cast<int>(ana.size()); ++i) {
                const std::uint64_t v = ana[static_cast<std::size_t>(i)];
                s1 += v;
                s2 += v * v;
                lo = std::min<std::uint16_t>(lo, static_cast<std::uint16_t>(v));
                hi = std::max<std::uint16_t>(hi, static_cast<std::uint16_t>(v));
            }
            sum[static_cast<std::size_t>(ch)] += s1;
            sum2[static_cast<std::size_t>(ch)] += s2;
            if (num_t > 0) {
                // The cell is turned into a float first because std::min needs both arguments of
                // one type. Comparing with the stored value carries the minimum across passes.
                cellf(noise, ch, 2) =
                    std::min(static_cast<float>(cellf(noise, ch, 2)), static_cast<float>(lo));
                cellf(noise, ch, 3) =
                    std::max(static_cast<float>(cellf(noise, ch, 3)), static_cast<float>(hi));
            }
            return true;
        });
    };
    if (const int rc = result_of(capture(p)); rc != 0) return rc;

    // Samples per channel over the whole run, a channel being captured once a pass: 1000 points
    // and 4 passes give 4000. With no samples the loop below is skipped, which avoids a division
    // by zero.
    const double n = static_cast<double>(num_t) * num_pass;
    for (int ch = f.first; ch <= f.last && n > 0; ++ch) {
        const double mean = static_cast<double>(sum[static_cast<std::size_t>(ch)]) / n;
        const double var =
            static_cast<double>(sum2[static_cast<std::size_t>(ch)]) / n - mean * mean;
        cellf(noise, ch, 0) = static_cast<float>(mean);
        cellf(noise, ch, 1) = static_cast<float>(var > 0 ? std::sqrt(var) : 0.0);
        // Maximum minus minimum, read back from rows 3 and 2, which by now cover every pass.
        cellf(noise, ch, 4) = cellf(noise, ch, 3) - static_cast<float>(cellf(noise, ch, 2));
    }
    return 0;
}

} // namespace ko::calib
