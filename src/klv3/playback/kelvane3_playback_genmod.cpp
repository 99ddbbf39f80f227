// Playback waveforms from event shapes, rate trains and high-rate events,
// and the rising-level rule of the height/separation analysis.

#include "klv3/playback/kelvane3_playback_genmod.h"

#include "common/string_printf.h"

#include <algorithm>
#include <cmath>

namespace klv3::genmod {

namespace {

// Builds playback waveforms as rows of doubles in which out-of-range levels mark resets, and
// word_of later turns those into 0xFFFF and 0x0000. For module patterns, choose_shapes or
// calculated_shapes fixes the usable rows and the event window, then module_waveform asks
// chunk_params for the events of one chunk after another and adds them to a running level.
// rate_waveform and high_rate_waveform instead walk the memory event by event and share reset_at.
// The level starts at kBaseline, and passing kTop brings on a reset while there is still headroom
// below 65535. No state survives between calls, but the Shapes must come from the same table and
// settings as the waveform.
constexpr double kBaseline = 100.0, kTop = 60000.0, kResetStart = 100000.0;
constexpr int kMaxShapes = 512;
// Rows a reset takes at most: its start, ten falling rows, the baseline and
// its end, and some to spare.
constexpr long kResetRoom = 20;

// The first sample above half the height (0 when sample 0 is, the row's
// length when none is).
int crossing(const ShapeTable &t, int row) {
    const double half = t.height(row) / 2.0;
    if (t.at(row, 0) > half) return 0;
    // The last value of a row is its height, not a sample, so the scan stops one short of it.
    for (int i = 1; i < t.num_x - 1; ++i)
        if (t.at(row, i) > half) return i;
    return t.num_x;
}

} // namespace

bool choose_shapes(const ShapeTable &t, Pattern type, Shapes &out, std::string &error,
                   std::vector<std::string> &info) {
    out = Shapes{};
    if (t.num_x < 2 || t.num_y < 6) {
        error = ko::string_printf(
            "! ERROR: An event shape module needs rows 0 and 5 of 2 values or more, "
            "not %d rows of %d\n",
            t.num_y, t.num_x);
        return false;
    }
    if (t.num_y < 13) {
        // A small module has one shape: row 5 is preferred, and row 0 serves when row 5 has zero
        // height.
        const int row = t.height(5) != 0.0 ? 5 : t.height(0) != 0.0 ? 0 : -1;
        if (row < 0) {
            error = "! Cannot find an event shapes with height > 0\n";
            return false;
        }
        out.modal_row = row;
        out.used_row = {row};
        out.num_width = 1;
    } else {
        // Six blocks of num_width rows are followed by one row of event counts: 13 rows give 2
        // widths, with block 5 in rows 10 and 11 and the counts in row 12.
        out.num_width = (t.num_y - 1) / 6;
        info.push_back(ko::string_printf("# Event shape module of %d rows holds %d widths\n",
                                         t.num_y, out.num_width));
        // ShapeTable::at would repeat the last value past the row's end, so widths without a count
        // of their own are given 0 and drop out.
        auto count = [&](int k) { return k < t.num_x ? t.at(t.num_y - 1, k) : 0.0; };
        // Block 0 is tried only when block 5 yields no usable width, so used_row never mixes the
        // two blocks.
        for (int block : {5, 0}) {
            double best = -1.0;
            for (int k = 0; k < out.num_width; ++k) {
                const int row = block * out.num_width + k;
                if (t.height(row) > 0.0 && count(k) > 100.0) {
                    out.used_row.push_back(row);
                    // The strict comparison keeps the narrower width when two counts are equal.
                    if (count(k) > best) {
                        best = count(k);
                        out.modal_row = row;
                    }
                    out.max_used_width = k + 1;
                }
            }
            if (!out.used_row.empty()) break;
        }
        if (out.used_row.empty()) {
            error = "! Cannot find and event shapes with height > 0\n";
            return false;
        }
        if (out.used_row.size() > kMaxShapes) {
            error = ko::string_printf("! ERROR: %d usable event widths, at most %d can be used\n",
                                      static_cast<int>(out.used_row.size()), kMaxShapes);
            return false;
        }
        info.push_back(ko::string_printf("# INFO: Using %d widths up to %d\n",
                                         static_cast<int>(out.used_row.size()),
                                         out.max_used_width));
    }
    // The window is placed around the half-height crossing of the modal row and then applies to
    // the other widths too. Outside Calibrate, a crossing at 40 in a row of 1000 gives pre 25 and
    // post 150, that is values 15 to 189; a crossing at 10 cuts pre to 10 so the window starts at
    // value 0.
    out.event_posn = crossing(t, out.modal_row);
    if (type == Pattern::Calibrate) {
        out.pre = out.event_posn;
        out.post = t.num_x - out.event_posn;
    } else {
        out.pre = std::min(out.event_posn, 25);
        out.post = std::max(0, std::min(150, t.num_x - out.event_posn));
    }
    return true;
}

// Here used_row holds variation numbers, not table rows; module_waveform splits each into a width
// step and a sub-row phase. The list stops at kMaxShapes even when num_width is larger.
Shapes calculated_shapes(const Settings &s) {
    Shapes out;
    out.num_width = s.nfine_calc * s.nwid_calc;
    for (int i = 0; i < std::min(out.num_width, kMaxShapes); ++i) out.used_row.push_back(i);
    out.max_used_width = 10;
    out.pre = s.type == Pattern::Calibrate ? 100 : 25;
    out.post = s.type == Pattern::Calibrate ? 1200 : 150;
    return out;
}

// The Calibrate chunk is longer because its window is: calculated events there take 100 + 1200
// rows, which would not fit in 512.
int base_separation(const Settings &s) {
    return s.type == Pattern::Calibrate ? 2048 : 512;
}

namespace {

// The width choice of ThreeEvents and HeightSep with several widths.
void choose_widths(const Settings &s, const Shapes &sh, Chunk &c, int w, int perm,
                   int base_separation, std::vector<std::string> &info) {
    const auto &u = sh.used_row;
    const int n = static_cast<int>(u.size());
    // The digits of w in base n pick the widths, the first event changing fastest. With n = 3, w =
    // 5 gives entries 2 and 1, and the third event copies the first until w reaches n * n = 9.
    c.src_row[0] = u[std::size_t(w % n)];
    if (s.same_width) {
        c.src_row.fill(c.src_row[0]);
    } else {
        c.src_row[1] = u[std::size_t((w / n) % n)];
        c.src_row[2] = w / n / n == 0 ? c.src_row[0] : u[std::size_t((w / n / n) % n)];
    }
    // The base cancels out, so this prints once every 3600 chunks, the 20 * 20 * 9 steps after
    // which ThreeEvents moves to its next width choice.
    if (static_cast<long>(perm) * base_separation % (3600L * base_separation) == 0)
        info.push_back(
            ko::string_printf("# From Chunk %d: src_row[0]=%d, src_row[1]=%d, src_row[2]=%d\n",
                              perm, c.src_row[0], c.src_row[1], c.src_row[2]));
}

} // namespace

// Reads perm as a counter of mixed digits, the fastest first, so a chunk's events depend only on
// its number and the settings and can be worked out again without the waveform.
Chunk chunk_params(const Settings &s, const Shapes &sh, int perm, int num_perm_vary_2nd,
                   std::vector<std::string> &info, int base_sep) {
    Chunk c;
    const bool widths = sh.num_width > 1 && !sh.used_row.empty();
    const int U = static_cast<int>(sh.used_row.size());
    if (!widths) c.src_row.fill(s.calc_events ? 0 : sh.modal_row);
    switch (s.type) {
    case Pattern::Calibrate:
        c.nevents = 1;
        c.scale[0] = 1.0;
        if (widths) c.src_row[0] = sh.used_row[std::size_t(perm % U)];
        break;
    case Pattern::ThreeEvents: {
        c.nevents = 3;
        const int b = s.simple_min_sep >= 1 ? s.simple_min_sep : sh.max_used_width + 3;
        c.sep[0] = perm % 20 + b;
        c.sep[1] = (perm / 20) % 20 + b;
        const int q = perm / 400;
        c.scale[0] = 1.375;
        // The nine steps are 1.0, then 0.25 to 2.0. For perm 1234 the separations are b + 14 and b
        // + 1, and q = 3 gives 0.75.
        c.scale[1] = q % 9 == 0 ? 1.0 : (q % 9) * 0.25;
        c.scale[2] = 1.1;
        if (widths) choose_widths(s, sh, c, q / 9, perm, base_sep, info);
        break;
    }
    case Pattern::ReferencePlusPilup: {
        // A cycle of 276 is 20 single separations (19 down to 0) plus 16 * 16 pairs (15 down to 0
        // each). For r = 37 both separations are 14.
        const int r = perm % 276;
        c.sep[0] = 25;
        c.scale[0] = 1.375;
        if (r < 20) {
            c.nevents = 4;
            c.sep[1] = 19 - r;
            c.sep[2] = 25;
        } else {
            c.nevents = 5;
            c.sep[1] = 15 - ((r - 20) % 16);
            c.sep[2] = 15 - (r - 20) / 16;
            c.sep[3] = 25;
        }
        if (!widths) {
            // The first 32 steps scale the pile-up events alike in sixteenths, step 0 standing for
            // 1.0; the other 64 pair two scales of 0.25 to 2.0. For g = 45 they are 1.5 and 0.5.
            const int g = (perm / 276) % 96;
            if (g < 32) {
                c.iscale = g;
                const double f = g == 0 ? 1.0 : g * 0.0625;
                c.scale[1] = c.scale[2] = c.scale[3] = f;
            } else {
                c.iscale = g - 32;
                c.scale[1] = 1.0;
                c.scale[2] = ((g % 8) + 1) * 0.25;
                c.scale[3] = ((g - 32) / 8 + 1) * 0.25;
            }
        } else {
            const int w = perm / 276;
            c.iscale = w;
            c.scale[1] = (w % 9 + 4) * 0.25;
            c.scale[2] = 1.0;
            c.scale[3] = (8 - w % 9) * 0.25;
            // The first U steps give all five events the same width, the next U rotate through the
            // list: with U = 3 and x = 4 the entries are 1, 2, 0, 1, 2.
            const int x = (w / 9) % (2 * U);
            for (int e = 0; e < 5; ++e)
                c.src_row[std::size_t(e)] =
                    x < U ? sh.used_row[std::size_t(x)] : sh.used_row[std::size_t((x + e) % U)];
        }
        // Must follow the scale choices above: with four events the last one is index 3, whose
        // pile-up scale is replaced here.
        c.scale[std::size_t(c.nevents - 1)] = 1.1;
        if (r == 0)
            info.push_back(ko::string_printf("iscale=%d, scale[0]=%g, scale[1]=%g\n", c.iscale,
                                             c.scale[0], c.scale[1]));
        break;
    }
    case Pattern::HeightSep: {
        const int nf = std::max(1, s.hs_nfine_sep);
        // The digits run fine step, separation, height, then w. hs_num_sep and hs_num_hgt divide
        // below and must not be 0.
        const int f = perm % nf, p = perm / nf;
        c.sep[0] = p % s.hs_num_sep;
        const int p2 = p / s.hs_num_sep;
        const int j = p2 % s.hs_num_hgt, w = p2 / s.hs_num_hgt;
        const double h = double(j + 1) / s.hs_num_hgt * s.hs_max_scale;
        c.scale[0] = h;
        double second = h;
        // Spreads the second height evenly from h * (1 - hs_vary_2nd) to h * (1 + hs_vary_2nd);
        // with 5 steps and 0.5 that is 0.5h to 1.5h. The test for more than one step also avoids a
        // division by zero.
        if (s.hs_vary_2nd > 0 && num_perm_vary_2nd > 1)
            second = h * ((2.0 * (w % num_perm_vary_2nd)) / (num_perm_vary_2nd - 1) - 1.0) *
                         s.hs_vary_2nd +
                     h;
        c.scale[1] = second;
        c.nevents = 2;
        // A shift of less than a row is imitated by splitting the second event over two adjacent
        // rows. With nf = 4 and f = 1 the parts are 0.75 and 0.25, and their sum stays `second`.
        if (nf > 1) {
            c.sep[1] = 1;
            c.nevents = 3;
            c.scale[2] = double(f) / nf * second;
            c.scale[1] = (1.0 - double(f) / nf) * second;
        }
        if (widths) choose_widths(s, sh, c, w, perm, base_sep, info);
        break;
    }
    }
    return c;
}

void module_waveform(std::vector<double> &w, const Settings &s, const Shapes &sh,
                     const ShapeTable &t, int num_perm_vary_2nd, std::vector<std::string> &info) {
    const long num_t = static_cast<long>(w.size());
    const int base = base_separation(s);
    const bool reset_each_time = s.type != Pattern::Calibrate;
    // Calculated shapes level off at 1, so they need a height of their own; module shapes already
    // carry theirs.
    const double glob_scale = s.calc_events ? 400.0 : 1.0;
    double current = kBaseline;
    for (int perm = 0; static_cast<long>(perm) * base < num_t; ++perm) {
        const long first = static_cast<long>(perm) * base;
        const long end = std::min(first + base, num_t);
        for (long r = first; r < end; ++r) w[std::size_t(r)] = current;
        const Chunk c = chunk_params(s, sh, perm, num_perm_vary_2nd, info, base);
        long start = first, reached = end;
        for (int e = 0; e < c.nevents; ++e) {
            if (e > 0) start += c.sep[std::size_t(e - 1)];
            const int src = c.src_row[std::size_t(e)];
            const double k = c.scale[std::size_t(e)] * glob_scale;
            long win_end;
            if (s.calc_events) {
                const int nf = std::max(1, s.nfine_calc), nw = std::max(1, s.nwid_calc);
                // With nf = 2, nw = 3 and src = 5 the time constant is 2.5 + 2 * 3 / 3 = 4.5 rows
                // and the phase is half a row.
                const double tau = 2.5 + double(src / nf) * 3.0 / nw;
                const double ft = nf == 1 ? 0.0 : double(src % nf) / nf;
                // Starting `pre` rows in puts the rise where a module shape has its half-height
                // crossing.
                const long from = start + sh.pre;
                for (long i = 0; i < sh.post && from + i < num_t; ++i)
                    if (from + i >= 0)
                        w[std::size_t(from + i)] += k * (1.0 - std::exp(-(i + ft) / tau));
                win_end = from + sh.post;
            } else {
                const int row = sh.num_width > 1 ? src : sh.modal_row;
                const long len = sh.pre + sh.post;
                for (long i = 0; i < len && start + i < num_t; ++i)
                    w[std::size_t(start + i)] += k * t.at(row, sh.event_posn - sh.pre + i);
                win_end = start + len;
            }
            // Later events add to the raised level.
            const long last = std::min(win_end, num_t) - 1;
            // Holds the level of the window's last row to the end of the chunk, so the next event
            // or the reset starts from a plateau.
            if (last >= 0)
                for (long r = win_end; r < end; ++r) w[std::size_t(r)] = w[std::size_t(last)];
            reached = std::max(end, std::min(win_end, num_t));
        }
        current = w[std::size_t(reached - 1)];
        if (current > kTop || reset_each_time) {
            const long lim = end;
            // Normally the reset begins 120 rows before the chunk's end, at row 392 of 512, and
            // overwrites the plateau there.
            long r = std::max(first, reached - 120);
            const double slope = (kBaseline - current) / 10.0;
            if (r < lim) w[std::size_t(r++)] = kResetStart;
            // From 10100 the slope is -1000, giving 10100, 9100 and so on down to 1100. A level at
            // or below the baseline takes no falling row, so a zero slope cannot loop.
            for (double v = current; v > kBaseline && r < lim; v += slope) w[std::size_t(r++)] = v;
            if (r < lim) w[std::size_t(r++)] = kBaseline;
            if (r < lim) w[std::size_t(r++)] = -1.0;
            while (r < lim) w[std::size_t(r++)] = kBaseline;
            current = kBaseline;
        }
    }
}

namespace {

// A reset at row t from level L: its start, a fall in steps of a tenth,
// the baseline and its end.  The row after it.
long reset_at(std::vector<double> &w, long t, double L) {
    const long num_t = static_cast<long>(w.size());
    if (t < num_t) w[std::size_t(t)] = kResetStart;
    ++t;
    const double slope = (kBaseline - L) / 10.0;
    // The bound keeps two rows free for the baseline and the end mark, even close to the end of
    // the memory.
    for (double v = L; v > kBaseline && t < num_t - 2; v += slope) w[std::size_t(t++)] = v;
    if (t < num_t) w[std::size_t(t++)] = kBaseline;
    if (t < num_t) w[std::size_t(t++)] = -100.0;
    return t;
}

} // namespace

void rate_waveform(std::vector<double> &w, const ShapeTable &t, int height_row) {
    const long num_t = static_cast<long>(w.size());
    const int posn = crossing(t, height_row);
    const long from = posn < 15 ? 0 : posn - 15;
    double L = kBaseline;
    long row = 0;
    // The last event stops where its reset still fits before the end, so
    // the memory always ends at the baseline.
    const long stop = num_t - kResetRoom;
    while (row < num_t - 100) {
        // The spacing grows from 40 rows at the start to 100 halfway and just under 160 at the
        // end; the 64-bit product cannot overflow where long has 32 bits.
        const long sep = static_cast<long>(std::int64_t{row} * 120 / num_t) + 40;
        double last = L;
        for (long k = 0; k < sep && row < stop; ++k, ++row)
            last = w[std::size_t(row)] = L + t.at(0, from + k);
        // The event's last row becomes the base of the next, so the levels climb as a staircase
        // until a reset.
        L = last;
        if (L > kTop || row >= num_t - 100) {
            row = reset_at(w, row, L);
            L = kBaseline;
            if (row >= num_t - 99) break;
        }
    }
    // Also fills the whole memory when it has 100 rows or fewer, since no event is started then.
    for (; row < num_t; ++row) w[std::size_t(row)] = kBaseline;
}

void high_rate_waveform(std::vector<double> &w, int period, const std::function<long()> &draw,
                        int &num_events, int &num_resets) {
    const long num_t = static_cast<long>(w.size());
    num_events = num_resets = 0;
    double L = kBaseline;
    long t = 0;
    const long stop = num_t - kResetRoom; // as in rate_waveform
    for (int counter = 1; t < num_t; ++counter) {
        // Only a memory of 20 rows or fewer gets here, and it receives a reset without events; in
        // longer ones the reset further down ends the loop first.
        if (t >= stop) {
            t = reset_at(w, t, L);
            ++num_resets;
            for (; t < num_t; ++t) w[std::size_t(t)] = kBaseline;
            break;
        }
        // A draw of 0 to 2147483647 makes an event 100 to 900 high, a third of it per row. Draws
        // are also used for the noise rows, so their order is part of the result.
        const double step = (double(draw()) * 800.0 / 2147483647.0 + 100.0) / 3.0;
        const long start = t;
        for (int k = 0; k < 3 && t < stop; ++k) w[std::size_t(t++)] = L + k * step;
        L += 3 * step;
        num_events = counter;
        // The noise of up to 10 is added to the row and not to L, so it does not build up. A
        // period of 3 or less puts events back to back.
        if (period > 3)
            for (; t < start + period && t < stop; ++t)
                w[std::size_t(t)] = L + double(draw()) * 10.0 / 2147483647.0;
        // L passes kTop by at most one event, reaching about 60900, so ordinary levels stay within
        // a 16-bit word.
        if (L > kTop || t >= num_t - 100) {
            t = reset_at(w, t, L);
            ++num_resets;
            L = kBaseline;
            if (t >= num_t - 99) {
                for (; t < num_t; ++t) w[std::size_t(t)] = kBaseline;
                break;
            }
        }
    }
}

std::uint16_t word_of(double v, double top) {
    if (v > top) return 0xFFFF;
    if (v < 0.0) return 0x0000;
    // Guards the cast when `top` is above 65535, as converting a double that does not fit the
    // integer type is undefined.
    return v >= 65535.0 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(v);
}

} // namespace klv3::genmod

double kelvane3_playback_analyse_find_rising(const double *srcp, double level, int num,
                                             int stride) {
    if (num < 1 || srcp[0] >= level) return 0.0;
    for (int i = 1; i < num; ++i) {
        const double v = srcp[std::size_t(i) * std::size_t(stride)];
        if (v >= level) {
            const double prev = srcp[std::size_t(i - 1) * std::size_t(stride)];
            // The previous value is below the level and this one is not, so the divisor is always
            // positive.
            return i + (level - prev) / (v - prev);
        }
    }
    // A crossing yields at most `num`, so this value cannot be mistaken for one.
    return num + 10.0;
}
