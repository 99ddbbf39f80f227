// MWD decay measurement: stretch fits, collection and outlier analysis.

#include "calib/trigger/measure_mwd.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_setup.h"
#include "calib/trigger/measure_trigger_b.h"
#include "common/string_printf.h"
#include "datamod/access.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/system/kelvane3.h"
#include "maths/lmdif.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ko::calib {

namespace {

// The fit module's shape from a checked copy of its header; its elements
// go through the module access calls, as another process may truncate or
// rewrite it at any time.  False, with the reason kept for the channel,
// when the channel's frame cannot be used (or an earlier access failed).
bool fit_frame(MwdState &st, void *mod, int chan, ko::datamod::ModuleShape &shape) {
    std::string &fault = st.module_fault[static_cast<std::size_t>(chan)];
    // The first fault of a channel sticks: later calls return here without touching the module, so
    // the stored reason remains the original one.
    if (!fault.empty()) return false;
    fault = ko::datamod::read_shape(mod, "mwd_m_c", shape);
    // An empty string means success. Type, row count and channel are all checked before any offset
    // is computed from the shape.
    if (fault.empty() && (shape.data_type != DATA_DOUBLE || shape.ny < 2 || chan >= shape.nt))
        fault = "module 'mwd_m_c' does not hold two rows of doubles for channel " +
                std::to_string(chan);
    return fault.empty();
}

// Turns the access calls' "empty means success" strings into a bool, storing the reason so that
// fit_frame refuses the channel from then on.
bool kept(MwdState &st, int chan, std::string why) {
    if (why.empty()) return true;
    st.module_fault[static_cast<std::size_t>(chan)] = std::move(why);
    return false;
}

} // namespace

MwdFit mwd_fit(std::span<const double> w) {
    MwdFit f;
    const int n = static_cast<int>(w.size());
    // Three unknowns need at least three samples; a shorter stretch returns the default fit.
    if (n < 3) return f;
    // Model: w(i) = a exp(-b (i + 1)) + c, i counted from the stretch start.
    auto residuals = [w](int m, int, const double *x, double *fvec) {
        for (int i = 0; i < m; ++i)
            fvec[i] = w[static_cast<std::size_t>(i)] - (x[0] * std::exp(-x[1] * (i + 1)) + x[2]);
    };
    // The starting guess for b corresponds to a decay time of 1 / 0.0001 = 10000 samples.
    double x[3] = {1000.0, 0.0001, 100.0};
    std::vector<double> fvec(static_cast<std::size_t>(n));
    ko::maths::lmdif1(residuals, n, std::span<double>(x, 3), fvec, 1e-5);
    f.a = x[0], f.b = x[1], f.c = x[2];
    // A decay of at least 1000 codes towards an offset within the ADC
    // range, with a finite decay time (b = 0 is no decay at all).
    const double tau = 1.0 / f.b;
    // A negative b gives a negative decay time and is refused, and a NaN fails the comparisons.
    // For example a = 5000, b = 0.00002, c = 300 has a decay time of 50000 samples and is
    // accepted; with a = 800 it is refused.
    f.accepted = f.c >= 0 && f.c <= 65536 && std::isfinite(tau) && tau >= 0 && f.a >= 1000;
    return f;
}

void mwd_do_lmdiff(MwdState &st, const std::uint16_t *ana_ptr, int offset, int n_points,
                   int scope_inc, int chan, MOD_IMAGE3D *mod) {
    std::vector<double> w(static_cast<std::size_t>(std::max(n_points, 0)));
    // The samples of one channel lie scope_inc words apart, so offset and n_points count samples,
    // not words.
    for (int i = 0; i < n_points; ++i)
        w[static_cast<std::size_t>(i)] =
            ana_ptr[static_cast<std::ptrdiff_t>(offset + i) * scope_inc];
    const MwdFit f = mwd_fit(w);
    // The column follows from where the stretch starts, so two stretches that start within the
    // same block share a column and the later fit replaces the earlier.
    const int col = offset / kMwdBlock;
    ko::datamod::ModuleShape shape;
    if (!mod || col >= kMwdColumns || !fit_frame(st, mod, chan, shape) || col >= shape.nx) return;
    // Row 0 takes the decay time 1 / b and row 1 the offset. A refused fit writes zeros, which
    // mwd_m_c_calculation passes over because it collects positive pairs.
    const double m = f.accepted ? 1.0 / f.b : 0.0, c = f.accepted ? f.c : 0.0;
    if (!kept(st, chan, ko::datamod::write_span(mod, shape.offset_of(col, 0, chan), &m, sizeof m)))
        return;
    if (!kept(st, chan, ko::datamod::write_span(mod, shape.offset_of(col, 1, chan), &c, sizeof c)))
        return;
    st.mwd_last_row[static_cast<std::size_t>(chan)] = col;
}

void kelvane3_mwd_process(MwdState &st, const std::uint16_t *dig_ptr, const std::uint16_t *ana_ptr,
                          int t, int pre, int post, int scope_inc, std::uint16_t otd_mask,
                          int min_length, int n_events, int chan, MOD_IMAGE3D *mod) {
    const auto c = static_cast<std::size_t>(chan);
    // Both are references into the state, so the end of the last event and the number of fits
    // carry over from one call to the next. An end left by an earlier call is compared with the
    // new indexes, so both must count from the same sample.
    int &end = st.otd_end[c];
    int &fits = st.mwd_n_m_events_counted[c];
    bool seen_event_this_run = false, seen_cfd_high = false;
    auto fit = [&](int i) {
        mwd_do_lmdiff(st, ana_ptr, end, i - end, scope_inc, chan, mod);
        // Counted whether or not the fit is accepted, so n_events limits the attempts and not the
        // usable points.
        ++fits;
    };
    for (int i = t - pre; i <= t + post - 1; ++i) {
        const bool on = (dig_ptr[static_cast<std::ptrdiff_t>(i) * scope_inc] & otd_mask) != 0;
        if (!on) {
            // `end` is set on the falling edge, to the first low sample, and stays there through
            // the quiet stretch that follows.
            if (seen_cfd_high) end = i;
            seen_cfd_high = false;
        } else if (!seen_event_this_run) {
            seen_event_this_run = seen_cfd_high = true;
            // An `end` of 0 means that no event end has been seen yet. With end = 1000, min_length
            // = 10000 and a rise at 12000, the stretch is 11000 long and samples 1000 to 11999 are
            // fitted; a stretch of exactly 10000 is not.
            if (end != 0 && fits < n_events && i - end > min_length) fit(i);
        } else if (!seen_cfd_high) {
            seen_cfd_high = true;
            if (end != 0 && i - end > min_length && fits < n_events) fit(i);
        }
    }
}

void mwd_m_c_calculation(MwdState &st, MOD_IMAGE3D *mod, std::span<const int> chans,
                         bool last_pass) {
    if (!mod) return;
    for (int chan : chans) {
        const auto c = static_cast<std::size_t>(chan);
        ko::datamod::ModuleShape shape;
        if (!fit_frame(st, mod, chan, shape)) continue;
        const std::int64_t last = std::min<std::int64_t>(st.mwd_last_row[c], shape.nx);
        std::vector<double> m(static_cast<std::size_t>(std::max<std::int64_t>(last, 0)));
        std::vector<double> off(m.size());
        const auto bytes = static_cast<std::int64_t>(m.size() * sizeof(double));
        // A failed read leaves this channel's fault set, so later passes skip it while the other
        // channels carry on.
        if (!kept(st, chan,
                  ko::datamod::read_span(mod, shape.offset_of(0, 0, chan), m.data(), bytes)) ||
            !kept(st, chan,
                  ko::datamod::read_span(mod, shape.offset_of(0, 1, chan), off.data(), bytes)))
            continue;
        auto &list = st.points[c];
        for (std::size_t x = 0; x < m.size(); ++x) {
            // Zero marks a refused fit or an unused column. The list grows over the passes up to
            // kMwdMaxPoints, and further pairs are dropped.
            if (m[x] > 0 && off[x] > 0 && static_cast<int>(list.size()) < kMwdMaxPoints)
                list.push_back({m[x], off[x], 0});
        }
        st.mwd_m_c_storage_count[c] = static_cast<int>(list.size());
        // After the last pass the fits are left in the module.
        if (last_pass) continue;
        // The next pass's fits land in the same columns: what was collected
        // is not collected again.
        const std::int64_t cols = std::min<std::int64_t>(kMwdColumns, shape.nx) * shape.es;
        if (!kept(st, chan, ko::datamod::zero_span(mod, shape.offset_of(0, 0, chan), cols)) ||
            !kept(st, chan, ko::datamod::zero_span(mod, shape.offset_of(0, 1, chan), cols)))
            continue;
        // Reached only when both rows were cleared, so the marker is not reset over columns that
        // still hold old fits.
        st.mwd_last_row[c] = 0;
    }
}

// Works on the offset for loop_count 0 and on the decay time otherwise. Points with status 0 are
// in use; rejected ones get status 1 and are not taken back. The returned statistics include the
// points this very call rejects. Example: nine values of 100 and one of 200 give a mean of 110 and
// a deviation of about 30, so 200 lies above the limit of roughly 170 and is rejected.
std_vars mwd_process_std_anoms(std::vector<mwd_m_c_point> &points, int loop_count) {
    auto value = [loop_count](const mwd_m_c_point &p) { return loop_count == 0 ? p.c : p.m; };
    std_vars v;
    for (const auto &p : points)
        if (p.status == 0) v.add(value(p));
    const double s = std::sqrt(v.variance);
    for (auto &p : points)
        if (p.status == 0 && (value(p) > v.mean + 2 * s || value(p) < v.mean - 2 * s)) p.status = 1;
    return v;
}

int mwd_remove_anoms(int cn, MwdState &st, int first, int last) {
    std::printf("Starting post measurement MWD data processing...\n");
    std::vector<double> buffer;
    try {
        // The median uses at most 1000 values, so after this reservation the buffer never has to
        // grow.
        buffer.reserve(1000);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR: Cannot allocate memory!\n");
        return -1;
    }
    for (int chan = first; chan <= last; ++chan) {
        auto &points = st.points[static_cast<std::size_t>(chan)];
        std::printf("Chan %d : We have %d starting points of appropriate length\n", chan,
                    static_cast<int>(points.size()));
        // Offsets are cleaned first, then decay times. A point rejected for its offset has status
        // 1 and so no longer influences the decay time's median or spread.
        for (int q = 0; q < 2; ++q) {
            auto value = [q](const mwd_m_c_point &p) { return q == 0 ? p.c : p.m; };
            buffer.clear();
            for (const auto &p : points)
                if (p.status == 0 && value(p) > 0 && buffer.size() < 1000)
                    buffer.push_back(value(p));
            std::sort(buffer.begin(), buffer.end());
            const int n = static_cast<int>(buffer.size());
            // For an even count this picks the upper of the two middle values: index 2 out of 4.
            const int at = n == 1000 ? 500 : n / 2;
            const double median = n > 0 ? buffer[static_cast<std::size_t>(at)] : 0.0;
            std::printf(q == 0 ? "Chan %d :Median value of offset is %f @ %d from %d points\n"
                               : "Chan %d :Median value of 1/m is %f @ %d from %d points\n",
                        chan, median, at, n);
            // Gross high values go before the spread is computed, since they would widen the
            // two-deviation limits enough to hide others. Low values are left to those limits.
            for (auto &p : points)
                if (value(p) > 2 * median) p.status = 1;
            mwd_process_std_anoms(points, q);
        }
        // A second round on the survivors, whose spread is now narrower. The decay time statistics
        // already leave out the points that the offset call has just rejected.
        const std_vars off = mwd_process_std_anoms(points, 0);
        const std_vars tau = mwd_process_std_anoms(points, 1);
        std::printf("Chan %d: offset average %f with std %f and %d points\n", chan, off.mean,
                    std::sqrt(off.variance), off.count);
        std::printf("Chan %d: 1/m average %f with std %f and %d points\n", chan, tau.mean,
                    std::sqrt(tau.variance), tau.count);
        // The multiplier has 32 fractional bits; without a decay time there
        // is none.
        const long long mult =
            tau.mean > 0 ? static_cast<long long>(std::trunc(4294967296.0 / tau.mean)) : 0;
        std::printf("32 bit decimal representing multiplier with 32 fractional bits for "
                    "set-mwd-multiplier: %lld\n",
                    mult);
    }
    std::fflush(stdout);
    return 0;
}

int measure_mwd(int cn, int path, const MeasureMwd &q, TriggerBChangeFn change) {
    int n = 0, cards = 0;
    auto set = new_set(cn, path, n, cards);
    if (!set) return -1;
    const int cpc = set->chans_per_card;
    set->pre = 200, set->post = 10000, set->extra = 200;
    set->first_chan = 0;
    set->last_chan = std::min(n, kTrigBMaxChan) - 1;
    set->mwd_min_length = q.min_length.value_or(10000);
    set->mwd_n_events = q.n_events.value_or(1000);
    set->num_pass = q.num_pass.value_or(1);
    if (!check_num_pass(cn, set->num_pass)) return -1;
    const std::string playback = q.playback.value_or("");
    // The set holds a bare pointer into this string, so `playback` has to live until the workers
    // are done.
    set->playback = q.playback ? playback.c_str() : nullptr;
    if (set->mwd_n_events > kMwdMaxEvents) {
        sv_printf(cn, "! ERROR: mwd_n_events must be less than %d not %d\n", kMwdMaxEvents,
                  set->mwd_n_events);
        return -1;
    }
    // All four limit pointers share this one array of -1.0. It lives on this function's stack, so
    // the set must not be used after the return.
    std::array<K3FloatAve, kTrigBMaxChan> none;
    none.fill(-1.0);
    set->min_event = set->max_event = set->min_event_close = set->max_event_close = none.data();
    auto state = std::make_unique<MwdState>();
    // The set borrows the state; ownership stays here, and the analysis at the end reads the
    // points from it.
    set->mwd = state.get();

    ko::module::ModuleSet links;
    set->mca_mod[0] = links.make(cn, ko::string_printf("mca_phase%d_%d", 1, n), 4096, n,
                                 "ADC Value", "Counts", 0);
    if (!set->mca_mod[0] || !clear_or_stop(cn, set->mca_mod[0])) return -1;
    // The name and the two rows must agree with what fit_frame checks, or every channel would be
    // marked faulty.
    set->mwd_m_c_mod = links.make3d(cn, "mwd_m_c", kMwdColumns, 2, n, "Row", "Variable", "Chan", 2);
    if (!set->mwd_m_c_mod || !clear_or_stop(cn, set->mwd_m_c_mod)) return -1;

    for (int ch = set->first_chan; ch <= set->last_chan; ++ch) {
        Kelvane3_TriggerB tb{};
        if (klv3_get_trigger_b(path, ch, &tb) < 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                      klv3_get_error_message());
            return -1;
        }
        if (tb.enb_variable_width) {
            if (int rc = change(cn, path, ch, kTrigBChangeEventTime, 127, 0, 0); rc < 0) return rc;
            set->variable_width_mode[static_cast<std::size_t>(ch)] = 1;
        }
    }
    // Written back however the command ends.
    ScopeReadFlags flags(cn, path);
    if (!flags.ok()) return -1;
    set->first_card = 0;
    // The card follows from the channel number: with 8 channels per card, last channel 19 is on
    // card 2. The result is limited to the cards present.
    set->last_card = std::min(set->last_chan / cpc, cards - 1);
    const bool threaded =
        set->last_card > set->first_card && set->last_card - set->first_card < kTrigBMaxThreads;
    // The scope streams are set up for one half of the channels at a time, and a half that holds
    // no wanted channel is passed over.
    for (int u = 0; u <= 1; ++u) {
        if (!kelvane3_need_this_half(path, 0, set->first_chan, set->last_chan, u, cpc)) continue;
        // Fills in the stream range and bit offsets of the set for this half, so it has to run
        // before the workers start.
        if (int rc = kelvane3_calib_setup_trig_or_servo(
                cn, path, u, 0, &set->first_stream, &set->last_stream, &set->otd_offset,
                &set->cfd_offset, &set->trig_c_offset, &set->reset_bit_offset, &set->gr_bit_offset,
                &set->need_upper4, 0, 0);
            rc < 0) {
            sv_printf(cn, "! ERROR setting scope multiplexers : %s\n", klv3_get_error_message());
            return rc;
        }
        set->upper4 = u;
        set->phase = 0;
        if (run_workers(*set, threaded) < 0) return -1;
    }
    // Runs after both halves, when the points of all the channels have been collected.
    if (mwd_remove_anoms(cn, *state, set->first_chan, set->last_chan) < 0) return -1;
    // Restored explicitly on the normal path so that a failure to write the flags back reaches the
    // caller.
    return flags.restore() ? 0 : -1;
}

} // namespace ko::calib
