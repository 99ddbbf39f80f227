// Width and fine-time dependent tail and lead tables.

#include "calib/tails/tail_width.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_tables.h"
#include "calib/common/trigger_timing.h"
#include "klv3/card/kelvane3_format.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace calib {

namespace {

constexpr std::size_t kRootMax = 100;
constexpr int kRows = 16;     // rows of a width-dependent table
constexpr int kClasses = 256; // fine x 16 + width
constexpr int kMergeRows = kClasses + 1;

enum class Mode { width_only, width_fine, merged, fine_only };

// The table of `len` entries from a 1024-entry table: as it is, or as a
// width-dependent row.
TailTable reduce(const TailTable &t, int len) {
    if (len >= kTailLength) return t;
    TailTable row(static_cast<std::size_t>(len), 0);
    std::vector<std::int32_t> full(512);
    width_row(t, full);
    std::copy_n(full.begin(), std::min<std::size_t>(full.size(), row.size()), row.begin());
    row.back() = 0;
    return row;
}

enum class ClassResult { done, skipped, failed };

// The tail (and lead) rows of class k of a by-width module of M classes.
ClassResult class_rows(int cn, int ch, const std::string &name, MOD_IMAGE *ave, int M, int k,
                       const TailWidth &q, bool with_lead, int num_t, int lead_t, TailTable &tail,
                       TailTable &lead) {
    const std::span<const double> cfd = module_row(ave, 2 * M + k), otd = module_row(ave, M + k);
    const int cfd_last = last_above(cfd, 0.5);
    if (cfd_last == 0) {
        sv_printf(cn, "! WARNING : Cannot find event end point on channel %d. Omitting\n", ch);
        return ClassResult::skipped;
    }
    const int start = std::min(first_above(cfd, 0.5), first_above(otd, 0.5)) - 1;
    const int end = std::max(cfd_last, last_above(otd, 0.5)) + 1 + q.end_offset;
    sv_printf(cn, "# Event signal Starts at %d and ends at bin %d\n", start, end);
    if (end < 0) {
        sv_printf(cn, "! ERROR: Event end %d lies before the first sample of module %s\n", end,
                  name.c_str());
        return ClassResult::failed;
    }
    std::span<const double> S = module_row(ave, k);
    if (q.fit_ramp >= 0) {
        const int base = with_lead ? (start - 1) * 3 / 4 : start - 1;
        if (!ramp_corrected(cn, name, ave, k, 4 * M + k, 5 * M + k, q.fit_ramp, end, base))
            return ClassResult::failed;
        S = module_row(ave, 5 * M + k);
    }
    const std::vector<double> w = tail_samples(cn, S, end);
    sv_printf(cn, "# Event Height at end of event =%g, at far end =%g\n", w[0], w[kTailLength - 1]);
    tail = reduce(tail_table(w), num_t);
    if (with_lead) lead = reduce(lead_table(S, start, w), lead_t);
    return ClassResult::done;
}

// Rows d of one channel's table in a table module.
struct Rows {
    MOD_IMAGE *mod = nullptr;
    int first_row = 0; // the channel's first row
    int len = 0;
    std::int32_t *row(int d) const {
        return static_cast<std::int32_t *>(vy_get_ptr(mod, 0, first_row + d, 0));
    }
    void copy(int from, int to) const { std::copy_n(row(from), len, row(to)); }
    void put(int d, const TailTable &t) const {
        std::copy_n(t.begin(), std::min<std::size_t>(t.size(), static_cast<std::size_t>(len)),
                    row(d));
    }
};

// Fills the rows of block b..b + R - 1 that no class supplied: rows before
// the first computed one take its copy, a row whose next row is computed
// the mean of its neighbours, any other a copy of the modal row.  False
// when no row of the block was computed (nothing changed).
bool complete_block(int cn, int ch, int f, const Rows &rows, std::array<bool, kRows> &done, int b,
                    int R, int modal_row, bool tail_lines) {
    if (tail_lines) {
        std::printf("Copying tail data as necessary\n");
        std::fflush(stdout);
    }
    int j = 0;
    for (; j < R; ++j) {
        if (tail_lines) {
            std::printf("Chan %d: checking width_mapped=%d, tail_width_done[%d]=%d\n", ch, j, b + j,
                        static_cast<int>(done[b + j]));
            std::fflush(stdout);
        }
        if (done[b + j]) break;
    }
    if (j == R) return false;
    for (int t = 0; t < j; ++t) {
        rows.copy(b + j, b + t);
        if (tail_lines)
            sv_printf(cn,
                      "# INFO: Width or Fine and Width: Chan=%d: Copying from width %d to %d "
                      "fine_time=%d\n",
                      ch, j, t, f);
        done[b + t] = true;
    }
    for (j = 1; j < R; ++j) {
        const int d = b + j;
        if (done[d]) continue;
        if (j < R - 1 && done[d + 1]) {
            const std::int32_t *lo = rows.row(d - 1), *hi = rows.row(d + 1);
            std::int32_t *out = rows.row(d);
            for (int x = 0; x < rows.len; ++x)
                out[x] = static_cast<std::int32_t>((std::int64_t{lo[x]} + hi[x]) / 2);
            if (tail_lines)
                sv_printf(cn,
                          "# INFO: Width or Width and fine : Averaging tail chan %d to width%d, "
                          "dst_index=%d\n",
                          ch, j, d);
        } else {
            // The modal row, or (when its class could not be computed) the
            // row before, which is filled by now.
            rows.copy(done[modal_row] ? modal_row : d - 1, d);
            if (tail_lines)
                sv_printf(cn,
                          "# INFO: Width or Width and fine : Copying tail chan %d from width %d to "
                          "width %d, dst_index=%d\n",
                          ch, modal_row - b, j, d);
        }
        done[d] = true;
    }
    return true;
}

// The channel's output: lead file and region 10, region 5 and tail file,
// channel-control bit 18, then the width-time file and region 11.
bool write_channel(int cn, int path, int ch, const Rows &tail, const Rows *lead,
                   const std::string &tail_root, const std::string &lead_root,
                   std::span<const std::int32_t> wtt, bool fine_time, int num_width,
                   int lead_width) {
    auto words = [](const Rows &r, int nrows) {
        TailTable w;
        for (int d = 0; d < nrows; ++d) w.insert(w.end(), r.row(d), r.row(d) + r.len);
        return w;
    };
    if (lead) {
        const TailTable l = words(*lead, lead_width);
        if (!write_words_file(cn, table_file_name(lead_root, ch), std::span<const std::int32_t>(l)))
            return false;
        if (!write_table_region(cn, path, ch, kRegionEventLead, l)) return false;
    }
    const TailTable t = words(tail, num_width);
    if (!write_table_region(cn, path, ch, kRegionEventTail, t)) return false;
    if (!write_words_file(cn, table_file_name(tail_root, ch), std::span<const std::int32_t>(t)))
        return false;
    std::uint32_t cont = 0;
    if (klv3_get_chan_cont(path, ch, &cont) < 0 ||
        klv3_set_chan_cont(path, ch, cont | kChanContLeadTailByWidth) < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return false;
    }
    if (fine_time) {
        if (!write_words_file(cn, width_time_file_name(tail_root, ch), wtt)) return false;
        if (!write_table_region(cn, path, ch, kRegionWidthTime, wtt)) return false;
    }
    return true;
}

} // namespace

int calc_tail_width(int cn, int path, const std::string &average_root, const std::string &tail_root,
                    const std::string &lead_root, const TailWidth &q) {
    const int N = klv3_get_num_chan(path);
    if (N < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    int first = 0, last = 0;
    if (!channel_range(cn, N, q.range, first, last)) return -1;
    const int F = q.num_fine;
    if (F != 1 && F != 2 && F != 4 && F != 8 && F != 16) {
        sv_printf(cn, "! ERROR: Expected num_fine_time = 1, 2, 4, 8, or 16, not %d\n", F);
        return -1;
    }
    int num_t = 0, num_width = 0;
    const int geo =
        klv3_has_lead_tail_corr_width(path, first, kRegionEventTail, &num_t, &num_width);
    if (geo < 0) {
        sv_printf(cn, "! ERROR determining correction by width capability: %s\n",
                  klv3_get_error_message());
        return -1;
    }
    if (geo == 0 || num_width != kRows) {
        sv_printf(cn, "! ERROR: Requested by width lead/tail, but firmware does not support it\n");
        return -1;
    }
    const bool has_lead = klv3_has_lead_corr(path, 0) >= 1;
    int lead_t = 1, lead_w = 1;
    if (has_lead &&
        klv3_has_lead_tail_corr_width(path, first, kRegionEventLead, &lead_t, &lead_w) < 0) {
        sv_printf(cn, "! ERROR determining correction by width capability: %s\n",
                  klv3_get_error_message());
        return -1;
    }
    if (F > 1) {
        const int ft = klv3_has_fine_time(path, first);
        if (ft < 0) {
            sv_printf(cn, "! ERROR determining fine time capability: %s\n",
                      klv3_get_error_message());
            return -1;
        }
        if (ft == 0) {
            sv_printf(
                cn,
                "! ERROR: Requested by fine-time lead/tail, but firmware does not support it\n");
            return -1;
        }
    }
    ModuleLinks links;
    MOD_IMAGE *tail_mod = links.make(cn, format("event_tail%dx%d", num_width, N), num_t,
                                     num_width * N, "Time", "Channel", 0);
    if (!tail_mod) return -1;
    MOD_IMAGE *lead_mod = nullptr;
    if (!lead_root.empty()) {
        if (!has_lead) {
            sv_printf(cn, "# Event Lead correction was requested, but firmware does not support "
                          "it. Continuing without event lead correction\n");
        } else {
            // A lead region without rows by width cannot hold these tables.
            if (lead_w != kRows) {
                sv_printf(cn, "! ERROR: Requested by width lead/tail, but firmware does not "
                              "support it\n");
                return -1;
            }
            lead_mod = links.make(cn, format("event_lead%dx%d", lead_w, N), lead_t, lead_w * N,
                                  "Time", "Channel", 0);
            if (!lead_mod) return -1;
        }
    }
    const bool with_lead = lead_mod != nullptr;
    if (first > last) return 0;
    std::string root = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root.size() > 1 && root.back() == '_') root.pop_back();
    const int R = num_width / F;

    for (int ch = first; ch <= last; ++ch) {
        ModuleLinks chan_links;
        const std::string name = format("%s_%02d", root.c_str(), ch);
        auto *ave = static_cast<MOD_IMAGE *>(chan_links.link(name));
        if (!ave) {
            sv_printf(cn, "! ERROR: Cannot open average module name %s\n", name.c_str());
            return -1;
        }
        const int rows = static_cast<int>(ave->num_y);
        const int M = (rows - 1) / 6;
        if ((rows - 1) % 6 != 0 || M < 4) {
            sv_printf(cn,
                      "! ERROR: Average module name %s is wrong size. Expected num_y-1=%d to "
                      "divide by %d\n",
                      name.c_str(), rows - 1, 6);
            return -1;
        }
        if (ave->data_type != DATA_DOUBLE || ave->num_x < 1) {
            sv_printf(cn, "! ERROR: Average module name %s does not hold averages (data type %d)\n",
                      name.c_str(), static_cast<int>(ave->data_type));
            return -1;
        }
        const int W = M / F;
        if ((W != kRows && W != 1) || W * F != M) {
            sv_printf(cn, "! ERROR: Require num-wdith=%d (or 1 if all fine ) not %d\n", kRows, W);
            return -1;
        }
        sv_printf(cn, "# INFO: mod_num_width=%d, num_fine_time=%d => num_width_raw=%d\n", M, F, W);
        const int fine_time = klv3_has_fine_time(path, ch);
        if (fine_time < 0) {
            sv_printf(cn, "! ERROR determining fine time capability: %s\n",
                      klv3_get_error_message());
            return -1;
        }
        if (fine_time == 0 && F >= 2) {
            sv_printf(cn,
                      "! ERROR: Requested by fine-time lead/tail, but firmware does not support it "
                      "on channel %d\n",
                      ch);
            return -1;
        }
        sv_printf(cn, "# Processing chan %d from module %s\n", ch, name.c_str());
        const Mode mode = W == 1    ? Mode::fine_only
                          : F == 1  ? Mode::width_only
                          : F == 16 ? Mode::merged
                                    : Mode::width_fine;
        auto count = [&](int k) { return module_value(ave, k, 6 * M); };
        const Rows tail{tail_mod, ch * num_width, num_t};
        const Rows lead{lead_mod, ch * lead_w, lead_t};
        std::array<bool, kRows> tail_done{}, lead_done{};
        std::vector<std::int32_t> wtt(kClasses, 0);
        MOD_IMAGE *tail_merge = nullptr, *lead_merge = nullptr;
        int modal_width = 0;

        switch (mode) {
        case Mode::width_only: {
            for (int i = 0; i < kClasses; ++i) wtt[i] = i % kRows;
            double best = -1;
            for (int w = 0; w < kRows; ++w) {
                sv_printf(cn, "# Chan %d : width_raw=%d num_ave=%g\n", ch, w, count(w));
                if (count(w) >= q.min_num && count(w) > best) {
                    best = count(w);
                    modal_width = w;
                }
            }
            sv_printf(cn, "# INFO : fine time only: modal_width=%d\n", modal_width);
            break;
        }
        case Mode::fine_only:
            for (int g = 0; g < kRows; ++g)
                for (int w = 0; w < kRows; ++w) wtt[g * kRows + w] = (g / (kRows / F)) * R;
            for (int f = 0; f < F; ++f)
                if (count(f) < q.min_num)
                    sv_printf(cn,
                              "# Warning: Chan %d fine=%d num_ave=%d, insufficient counts, "
                              "filling form best\n",
                              ch, f, static_cast<int>(count(f)));
            break;
        case Mode::merged:
            tail_merge = chan_links.make(cn, format("event_tail_merge%d", kMergeRows), num_t,
                                         kMergeRows, "Time", "Fine/Width", 0);
            if (!tail_merge) return -1;
            clear_mod(tail_merge);
            if (with_lead) {
                lead_merge = chan_links.make(cn, format("event_lead_merge%d", kMergeRows), lead_t,
                                             kMergeRows, "Time", "Channel", 0);
                if (!lead_merge) return -1;
                clear_mod(lead_merge);
            }
            break;
        case Mode::width_fine:
            break;
        }

        // The computed row with the most events: the source of blocks whose
        // classes all fell short.
        int best_row = -1;
        double best_count = -1;
        std::vector<int> empty_blocks;
        for (int f = 0; f < F; ++f) {
            const int b = f * R;
            int lo = 0, hi = kRows - 1, modal = 0;
            if (mode == Mode::width_fine) {
                lo = kRows;
                hi = -1;
                double best = -1;
                for (int w = 0; w < kRows; ++w) {
                    const double n = count(f * kRows + w);
                    sv_printf(cn, "# Chan %d fine_time=%d, width_raw=%d num_ave=%f\n", ch, f, w, n);
                    if (n < q.min_num) continue;
                    lo = std::min(lo, w);
                    hi = std::max(hi, w);
                    if (n > best) {
                        best = n;
                        modal = w;
                    }
                }
                if (hi < 0) {
                    lo = 0; // no class of this fine time: its block is filled later
                } else {
                    while (hi - lo + 1 > R) {
                        if (count(f * kRows + hi) > count(f * kRows + lo))
                            ++lo;
                        else
                            --hi;
                    }
                    sv_printf(cn,
                              "# Chan %d : fine_time=%d : first_width_raw=%d, "
                              "last_width_raw=%d, modal_width_raw=%d, num_width_mapped=%d\n",
                              ch, f, lo, hi, modal, R);
                }
                for (int g = f * kRows / F; g < (f + 1) * kRows / F; ++g) {
                    for (int w = 0; w < kRows - 1; ++w)
                        wtt[g * kRows + w] = b + std::min(std::max(w - lo, 0), R - 1);
                    wtt[g * kRows + kRows - 1] = b + (modal - lo);
                }
            } else if (mode == Mode::width_only) {
                modal = modal_width;
            } else if (mode == Mode::fine_only) {
                hi = 0;
                if (F == 16)
                    sv_printf(cn,
                              "# INFO: Fine-only: Chan %d : fine_time=%d : first_width_raw=%d, "
                              "last_width_raw=%d\n",
                              ch, f, 0, 0);
            }
            for (int w = lo; w <= hi; ++w) {
                const int k = f * W + w;
                const int d = mode == Mode::merged ? f * kRows + w : b + (w - lo);
                sv_printf(cn, "# Chan %d width=%d fine=%d num_ave=%g, src_index=%d, dst_index=%d\n",
                          ch, w, f, count(k), k, d);
                if (count(k) < q.min_num) continue;
                TailTable t, l;
                const ClassResult r =
                    class_rows(cn, ch, name, ave, M, k, q, with_lead, num_t, lead_t, t, l);
                if (r == ClassResult::failed) return -1;
                if (r == ClassResult::skipped) continue;
                if (mode == Mode::merged) {
                    const Rows tm{tail_merge, 0, num_t};
                    tm.put(d, t);
                    *static_cast<std::int32_t *>(vy_get_ptr(tail_merge, d, kClasses, 0)) =
                        static_cast<std::int32_t>(count(k));
                    if (lead_merge) Rows{lead_merge, 0, lead_t}.put(d, l);
                    best_row = d;
                    continue;
                }
                tail.put(d, t);
                if (with_lead) lead.put(d, l);
                sv_printf(cn, "# Chan %d: Marking row %d done\n", ch, d);
                tail_done[d] = lead_done[d] = true;
                if (count(k) > best_count) {
                    best_count = count(k);
                    best_row = d;
                }
            }
            const bool complete = mode == Mode::width_only || mode == Mode::width_fine ||
                                  (mode == Mode::fine_only && (F == 4 || F == 8) && tail_done[b]);
            if (!complete) continue;
            const int modal_row = mode == Mode::fine_only ? b : b + (modal - lo);
            if (with_lead) complete_block(cn, ch, f, lead, lead_done, b, R, modal_row, false);
            if (!complete_block(cn, ch, f, tail, tail_done, b, R, modal_row, true))
                empty_blocks.push_back(f);
        }

        if (best_row < 0) {
            sv_printf(cn, "! ERROR: Chan %d: no class reaches min-num=%d, no tables made\n", ch,
                      q.min_num);
            return -1;
        }
        if (mode == Mode::merged) {
            kelvane3_lead_tail_merge(cn, ch, tail_merge, lead_merge, tail_mod, lead_mod, q.min_num,
                                     F, W, num_width, lead_w, wtt);
        } else {
            for (int f : empty_blocks) {
                sv_printf(cn,
                          "# Warning: Chan %d fine=%d: no class reaches min-num, copying modal "
                          "rows\n",
                          ch, f);
                for (int d = f * R; d < (f + 1) * R; ++d) {
                    tail.copy(best_row, d);
                    if (with_lead) lead.copy(best_row, d);
                    tail_done[d] = lead_done[d] = true;
                }
            }
            if (mode == Mode::fine_only) {
                const int modal_fine = best_row / R;
                for (int d = 0; d < num_width; ++d) {
                    if (with_lead && !lead_done[d]) {
                        lead.copy(best_row, d);
                        lead_done[d] = true;
                    }
                    if (!tail_done[d]) {
                        tail.copy(best_row, d);
                        sv_printf(cn,
                                  "# INFO: fine time only chan=%d, copying tail from fine=%d to "
                                  "fine=%d\n",
                                  ch, modal_fine, d);
                        tail_done[d] = true;
                    }
                }
            }
        }
        if (!write_channel(cn, path, ch, tail, with_lead ? &lead : nullptr, tail_root, lead_root,
                           wtt, fine_time != 0, num_width, lead_w))
            return -1;
    }
    return 0;
}

} // namespace calib

int kelvane3_lead_tail_merge(int cn, int ch, MOD_IMAGE *tail_merge, MOD_IMAGE *lead_merge,
                             MOD_IMAGE *tail_tables, MOD_IMAGE *lead_tables, int min_num, int, int,
                             int num_tail_rows, int num_lead_rows, std::span<std::int32_t> wtt) {
    using calib::kClasses;
    const int num_t = static_cast<int>(tail_merge->num_x);
    const int lead_t = lead_merge ? static_cast<int>(lead_merge->num_x) : 0;
    std::vector<std::int64_t> c(kClasses);
    for (int k = 0; k < kClasses; ++k)
        c[k] = *static_cast<const std::int32_t *>(vy_get_ptr(tail_merge, k, kClasses, 0));
    // A class is used with enough events; an empty class never is.
    auto used = [&](int k) { return c[k] > 0 && c[k] >= min_num; };
    auto modal_of = [&](bool only_used) {
        int m = -1;
        for (int k = 0; k < kClasses; ++k)
            if ((!only_used || used(k)) && (m < 0 || c[k] > c[m])) m = k;
        return m;
    };
    int U = 0;
    for (int k = 0; k < kClasses; ++k) U += used(k) ? 1 : 0;
    int modal = modal_of(true);
    sv_printf(cn, "# Chan %d: uncombined requires %d correction tables\n", ch, U);
    for (int e = 0; e < kClasses; ++e) wtt[e] = used(e) ? e : std::max(modal, 0);

    auto row = [](MOD_IMAGE *m, int y) {
        return static_cast<std::int32_t *>(vy_get_ptr(m, 0, y, 0));
    };
    // The count-weighted spread of two classes about their mean over the
    // first 50 entries of their tail (and lead) rows.
    auto spread = [&](MOD_IMAGE *m, int len, int i, int j) {
        const std::int32_t *a = row(m, i), *b = row(m, j);
        double s = 0;
        for (int x = 0; x < std::min(50, len); ++x) {
            const std::int64_t mean =
                (std::int64_t{a[x]} * c[i] + std::int64_t{b[x]} * c[j]) / (c[i] + c[j]);
            const double da = static_cast<double>(a[x] - mean),
                         db = static_cast<double>(b[x] - mean);
            s += static_cast<double>(c[i]) * da * da + static_cast<double>(c[j]) * db * db;
        }
        return s;
    };
    // Costs are kept between merges: a merge changes only the survivor's count.
    std::vector<double> cost(kClasses * kClasses, -1.0);
    auto pair_cost = [&](int i, int j) {
        double &v = cost[static_cast<std::size_t>(i * kClasses + j)];
        if (v < 0)
            v = spread(tail_merge, num_t, i, j) +
                (lead_merge ? spread(lead_merge, lead_t, i, j) : 0.0);
        return v;
    };
    while (U > num_tail_rows) {
        int bi = -1, bj = -1;
        double best = 0;
        for (int i = 0; i < kClasses; ++i) {
            if (!used(i)) continue;
            for (int j = i + 1; j < kClasses; ++j) {
                if (!(c[j] > min_num && c[j] > 0)) continue;
                const double v = pair_cost(i, j);
                if (bi < 0 || v < best) {
                    best = v;
                    bi = i;
                    bj = j;
                }
            }
        }
        if (bi < 0) break; // no pair may merge
        sv_printf(cn, "# Merging row %d and %d\n", bi, bj);
        c[bi] += c[bj];
        c[bj] = 0;
        for (auto &e : wtt)
            if (e == bj) e = bi;
        for (int k = 0; k < kClasses; ++k) {
            cost[static_cast<std::size_t>(bi * kClasses + k)] = -1.0;
            cost[static_cast<std::size_t>(k * kClasses + bi)] = -1.0;
        }
        --U;
    }
    modal = modal_of(false);
    int modal_row = -1;
    int k = 0;
    for (int r = 0; r < U; ++r, ++k) {
        while (k < kClasses && !used(k)) ++k;
        if (k >= kClasses) {
            sv_printf(
                cn, "! Coding error: cannot find valid data at chan %d, j=%d, num_used=%d, k=%d\n",
                ch, r, U, k);
            break;
        }
        std::copy_n(row(tail_merge, k), num_t, row(tail_tables, ch * num_tail_rows + r));
        if (lead_merge && lead_tables)
            std::copy_n(row(lead_merge, k), lead_t, row(lead_tables, ch * num_lead_rows + r));
        for (int e = 0; e < kClasses; ++e)
            if (wtt[e] == k) {
                wtt[e] = r;
                sv_printf(cn, "# Chan %d: row=%d : fine=%d, width=%d => correction=%d\n", ch, e,
                          e / 16, e % 16, r);
            }
        if (k == modal) modal_row = r;
    }
    if (modal_row >= 0)
        for (int e = 240; e < kClasses; ++e) wtt[e] = modal_row;
    return 0;
}
