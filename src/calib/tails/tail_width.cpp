// Width and fine-time dependent tail and lead tables.

#include "calib/tails/tail_width.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_tables.h"
#include "calib/common/event_average.h"
#include "calib/common/trigger_timing.h"
#include "common/string_printf.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace ko::calib {

namespace {

// Turns averaged events, sorted into classes by pulse width and fine time, into tail and lead
// correction tables of 16 rows a channel. calc_tail_width drives a TailWidthRun: inputs are
// checked first, since that yields the geometry the table modules are made with, and then the
// channels run in turn. For each one a mode is chosen from the class layout, computed classes go
// into rows of the shared table modules, gaps are filled from computed rows, and write_channel
// puts out files and regions. The done flags, the best row and the width-time map carry the state
// between those steps. With 16 fine times by 16 widths the classes first go to merge modules,
// which kelvane3_lead_tail_merge boils down to the rows available.
constexpr std::size_t kRootMax = 100;
constexpr int kRows = 16;     // rows of a width-dependent table
constexpr int kClasses = 256; // fine x 16 + width
// 257 rows: classes sit at their own index 0..255, so the row index doubles as the class number
// when the tables are merged. The lead merge module is made the same size, though only its first
// 256 rows are filled.
constexpr int kMergeRows = kClasses + 1;

// Decides how a class finds its row: by width alone, by a window of widths within each fine time's
// block, by merging similar classes, or by fine time alone. set_up_mode picks it and the later
// steps branch on it.
enum class Mode { width_only, width_fine, merged, fine_only };

// The table of `len` entries from a 1024-entry table: as it is, or as a
// width-dependent row.
TailTable reduce(const TailTable &t, int len) {
    // A full-length table passes through untouched. A shorter one is built from the 512 words of
    // width_row: len 512 takes them all, a smaller len cuts them off, and words past 512 stay 0.
    // The last word is then forced to 0 in every shortened row.
    if (len >= kTailLength) return t;
    TailTable row(static_cast<std::size_t>(len), 0);
    std::vector<std::int32_t> full(512);
    width_row(t, full);
    std::copy_n(full.begin(), std::min<std::size_t>(full.size(), row.size()), row.begin());
    row.back() = 0;
    return row;
}

// Skipped means this class has no usable event end, so its row is left to the filling steps;
// failed ends the whole command, its "! " line already printed.
enum class ClassResult { done, skipped, failed };

// The tail (and lead) rows of class k of a by-width module of num_classes
// classes.
ClassResult class_rows(int cn, int ch, const std::string &name, MOD_IMAGE *ave, int num_classes,
                       int k, const TailWidth &opts, bool with_lead, int num_t, int lead_t,
                       TailTable &tail, TailTable &lead) {
    // With M classes, class k has its signal in row k, OTD in M + k and CFD in 2M + k. For M = 16
    // and k = 3 these are rows 3, 19 and 35.
    AverageRow cfd_row, otd_row, signal;
    if (!read_average_row(cn, ave, 2 * num_classes + k, cfd_row) ||
        !read_average_row(cn, ave, num_classes + k, otd_row) ||
        !read_average_row(cn, ave, k, signal))
        return ClassResult::failed;
    const std::span<const double> cfd = cfd_row.span(), otd = otd_row.span();
    // Index 0 stands for "no high CFD sample". That costs the channel just this class, not the
    // run.
    const int cfd_last = last_above(cfd, 0.5);
    if (cfd_last == 0) {
        sv_printf(cn, "! WARNING : Cannot find event end point on channel %d. Omitting\n", ch);
        return ClassResult::skipped;
    }
    // The event spans both discriminators: the earlier of the two starts, less one sample, to the
    // later of the two ends, plus one and the offset. A last high CFD sample at 40, a last high
    // OTD sample at 44 and an offset of 2 give end = 47.
    const int start = std::min(first_above(cfd, 0.5), first_above(otd, 0.5)) - 1;
    const int end = std::max(cfd_last, last_above(otd, 0.5)) + 1 + opts.end_offset;
    sv_printf(cn, "# Event signal Starts at %d and ends at bin %d\n", start, end);
    // tail_samples must not get a negative end, which a large negative end_offset can produce.
    if (end < 0) {
        sv_printf(cn, "! ERROR: Event end %d lies before the first sample of module %s\n", end,
                  name.c_str());
        return ClassResult::failed;
    }
    // A negative fit_ramp means no ramp correction. Otherwise the fit goes to row 4M + k and the
    // corrected row to 5M + k (67 and 83 for M = 16, k = 3), and `signal` is replaced, so that
    // both tables below come from the corrected samples.
    if (opts.fit_ramp >= 0) {
        // Number of leading samples averaged as the baseline. When a lead table is wanted it stops
        // at three quarters of the pre-event stretch, further from the event start: start = 21
        // gives 15 samples instead of 20. ramp_corrected subtracts this mean only when the number
        // is above 10.
        const int base = with_lead ? (start - 1) * 3 / 4 : start - 1;
        if (!ramp_corrected(cn, name, ave, k, 4 * num_classes + k, 5 * num_classes + k,
                            opts.fit_ramp, end, base, signal))
            return ClassResult::failed;
    }
    const std::vector<double> heights = tail_samples(cn, signal.span(), end);
    sv_printf(cn, "# Event Height at end of event =%g, at far end =%g\n", heights[0],
              heights[kTailLength - 1]);
    // The tables are computed at full length and shortened afterwards, so the averages behind them
    // use all 1024 samples whatever the size of the hardware row.
    tail = reduce(tail_table(heights), num_t);
    if (with_lead) lead = reduce(lead_table(signal.span(), start, heights), lead_t);
    return ClassResult::done;
}

// Rows d of one channel's table in a table module.
struct Rows {
    // A light view of one channel's rows: it holds the module pointer without owning it, and d
    // counts from the channel's own first row. For channel 2 with 16 rows a channel, d = 5 is
    // module row 37.
    Rows() = default;
    Rows(MOD_IMAGE *m, int first, int length) : mod(m), first_row(first), len(length) {}
    MOD_IMAGE *mod = nullptr;
    int first_row = 0; // the channel's first row
    int len = 0;
    // The first refusal of the module access calls (the rows are copied in
    // and out through the guard), reported by the caller.
    mutable std::string fault;
    // A copy of row d, `len` words (zeros past what could be read).
    TailTable row(int d) const {
        // A refused read yields a row of zeros rather than an error, so callers must look at
        // `fault` before they use the data. Only the first refusal is kept, as later ones would
        // hide the cause.
        TailTable out(static_cast<std::size_t>(std::max(len, 0)), 0);
        ko::datamod::ModuleRow<std::int32_t> r;
        const std::string why = r.load(mod, first_row + d);
        if (!why.empty()) {
            if (fault.empty()) fault = why;
            return out;
        }
        std::copy_n(r.span().begin(), std::min<std::size_t>(out.size(), r.span().size()),
                    out.begin());
        return out;
    }
    // Writes the first `len` words of t into row d: false when refused.
    bool put(int d, std::span<const std::int32_t> t) const {
        ko::datamod::ModuleRow<std::int32_t> r;
        // The row is loaded before it is changed, because store writes the row back from the copy:
        // words past the first n keep what the module held.
        std::string why = r.load(mod, first_row + d);
        if (why.empty()) {
            const std::size_t n =
                std::min({t.size(), static_cast<std::size_t>(std::max(len, 0)), r.span().size()});
            std::copy_n(t.begin(), n, r.span().begin());
            why = r.store();
        }
        if (why.empty()) return true;
        if (fault.empty()) fault = why;
        return false;
    }
    // When the read is refused, zeros go to row `to`. The refusal stays in `fault`, which
    // write_channel tests before it writes anything out.
    void copy(int from, int to) const { put(to, row(from)); }
};

// Fills the rows of block base..base + rows_in_block - 1 that no class supplied: rows before
// the first computed one take its copy, a row whose next row is computed
// the mean of its neighbours, any other a copy of the modal row.  False
// when no row of the block was computed (nothing changed).
bool complete_block(int cn, int ch, int f, const Rows &rows, std::array<bool, kRows> &done,
                    int base, int rows_in_block, int modal_row, bool tail_lines) {
    // Progress lines are wanted for the tail pass only; the lead pass over the same block runs
    // silently and does the same filling.
    if (tail_lines) {
        std::printf("Copying tail data as necessary\n");
        std::fflush(stdout);
    }
    // Finds the first computed row of the block. `done` is indexed by the channel's row, base + j,
    // not by the position in the block.
    int j = 0;
    for (; j < rows_in_block; ++j) {
        if (tail_lines) {
            std::printf("Chan %d: checking width_mapped=%d, tail_width_done[%d]=%d\n", ch, j,
                        base + j, static_cast<int>(done[base + j]));
            std::fflush(stdout);
        }
        if (done[base + j]) break;
    }
    // Nothing here to copy from. The block stays untouched and unmarked so that the caller can
    // fill it later from another fine time.
    if (j == rows_in_block) return false;
    // Filling the leading rows first guarantees that the loop below finds a filled row before each
    // row it visits. With base 4 and rows 5 and 7 computed, row 4 becomes a copy of row 5 here,
    // and row 6 the mean of 5 and 7 below.
    for (int t = 0; t < j; ++t) {
        rows.copy(base + j, base + t);
        if (tail_lines)
            sv_printf(cn,
                      "# INFO: Width or Fine and Width: Chan=%d: Copying from width %d to %d "
                      "fine_time=%d\n",
                      ch, j, t, f);
        done[base + t] = true;
    }
    for (j = 1; j < rows_in_block; ++j) {
        const int row = base + j;
        if (done[row]) continue;
        // The test on j keeps the lookup inside the block: without it the last row would read the
        // next fine time's flag, or for the last block one past the end of the array.
        if (j < rows_in_block - 1 && done[row + 1]) {
            const TailTable lo = rows.row(row - 1), hi = rows.row(row + 1);
            TailTable out(lo.size());
            // The sum is formed in 64 bits, since two large 32-bit words could overflow; the
            // division by 2 truncates towards zero.
            for (std::size_t x = 0; x < out.size(); ++x)
                out[x] = static_cast<std::int32_t>((std::int64_t{lo[x]} + hi[x]) / 2);
            rows.put(row, out);
            if (tail_lines)
                sv_printf(cn,
                          "# INFO: Width or Width and fine : Averaging tail chan %d to width%d, "
                          "dst_index=%d\n",
                          ch, j, row);
        } else {
            // The modal row, or (when its class could not be computed) the
            // row before, which is filled by now.
            rows.copy(done[modal_row] ? modal_row : row - 1, row);
            if (tail_lines)
                sv_printf(cn,
                          "# INFO: Width or Width and fine : Copying tail chan %d from width %d to "
                          "width %d, dst_index=%d\n",
                          ch, modal_row - base, j, row);
        }
        // Marking at once, while moving upwards, lets the next gap use this row as its lower
        // neighbour. A run of gaps is thus filled from the modal row, except that its last one is
        // averaged when a computed row follows.
        done[row] = true;
    }
    return true;
}

// The channel's output: lead file and region 10, region 5 and tail file,
// channel-control bit 18, then the width-time file and region 11.
bool write_channel(int cn, int path, int ch, const Rows &tail, const Rows *lead,
                   const std::string &tail_root, const std::string &lead_root,
                   std::span<const std::int32_t> wtt, bool fine_time, int num_width,
                   int lead_width) {
    // Joins rows 0..nrows - 1 end to end, in the order the region and the file take them. Reading
    // can itself be refused, hence the further `refused` test after each use.
    auto words = [](const Rows &r, int nrows) {
        TailTable w;
        for (int d = 0; d < nrows; ++d) {
            const TailTable one = r.row(d);
            w.insert(w.end(), one.begin(), one.end());
        }
        return w;
    };
    auto refused = [&](const Rows &r) {
        if (r.fault.empty()) return false;
        sv_printf(cn, "! ERROR: %s\n", r.fault.c_str());
        return true;
    };
    // Rows refused while the tables were being filled surface here, since Rows::put and Rows::copy
    // results are not tested at the point of call. Both views are tested before the first file is
    // written.
    if (refused(tail) || (lead && refused(*lead))) return false;
    if (lead) {
        const TailTable l = words(*lead, lead_width);
        if (refused(*lead)) return false;
        if (!write_words_file(cn, table_file_name(lead_root, ch), std::span<const std::int32_t>(l)))
            return false;
        if (!write_table_region(cn, path, ch, kRegionEventLead, l)) return false;
    }
    const TailTable t = words(tail, num_width);
    if (refused(tail)) return false;
    if (!write_table_region(cn, path, ch, kRegionEventTail, t)) return false;
    if (!write_words_file(cn, table_file_name(tail_root, ch), std::span<const std::int32_t>(t)))
        return false;
    // The control word is read back and the bit added to it, so the channel's other settings
    // survive. It comes after the tables, so the mode is switched on with the new data in the
    // regions.
    std::uint32_t cont = 0;
    if (klv3_get_chan_cont(path, ch, &cont) < 0 ||
        klv3_set_chan_cont(path, ch, cont | kChanContLeadTailByWidth) < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return false;
    }
    // Depends on the channel's fine-time capability and not on the number of fine times asked for:
    // a capable channel gets its width-time map even for a width-only run, where the map ignores
    // the fine time.
    if (fine_time) {
        if (!write_words_file(cn, width_time_file_name(tail_root, ch), wtt)) return false;
        if (!write_table_region(cn, path, ch, kRegionWidthTime, wtt)) return false;
    }
    return true;
}

// The steps of one run of the command: the set-up, then for every channel
// its average module, the rows of every fine time's classes, the rows no
// class supplied and the output.  Each step returns false after its "! "
// line.
class TailWidthRun {
  public:
    // The two roots and the options are held by reference, so the caller's objects must outlive
    // the run.
    TailWidthRun(int cn, int path, const std::string &tail_root, const std::string &lead_root,
                 const TailWidth &opts)
        : cn_(cn), path_(path), tail_root_(tail_root), lead_root_(lead_root), opts_(opts) {}

    bool check_inputs();
    bool make_table_modules();
    // False when the channel range is empty (nothing to do).
    bool any_channel() const { return first_ <= last_; }
    int first() const { return first_; }
    int last() const { return last_; }
    bool process_channel(int ch, const std::string &root);

  private:
    // The working state of one channel.
    struct Channel {
        int ch = 0;
        ko::module::ModuleSet links; // the average and merge modules
        std::string name;
        MOD_IMAGE *ave = nullptr;
        int num_classes = 0;   // M: fine x width classes in the average module
        int num_width_raw = 0; // W: width classes a fine time
        int fine_time = 0;     // the channel's fine-time capability
        Mode mode = Mode::width_only;
        // Views into the table modules shared by the channels. `lead` has a null module when no
        // lead tables are made and must not be used then.
        Rows tail, lead;
        // Rows computed or filled so far. Tail and lead need separate flags: completing a block
        // marks its rows, and with one shared array the lead pass would leave the tail pass
        // nothing to fill.
        std::array<bool, kRows> tail_done{}, lead_done{};
        // The width-time map: entry fine x 16 + width holds the table row for that raw fine time
        // and width. It has 256 entries whatever the number of fine times.
        std::vector<std::int32_t> wtt = std::vector<std::int32_t>(kClasses, 0);
        MOD_IMAGE *tail_merge = nullptr, *lead_merge = nullptr;
        int modal_width = 0;
        // The computed row with the most events: the source of blocks
        // whose classes all fell short.
        int best_row = -1;
        double best_count = -1;
        // Fine times whose block had no computed row; they wait until the best row over all fine
        // times is known.
        std::vector<int> empty_blocks;
        // The class counts follow the six rows a class, in row 6M with column k for class k. For M
        // = 16 that is row 96.
        double count(int k) const { return module_value(ave, k, 6 * num_classes); }
    };

    bool open_average(Channel &c, const std::string &root);
    bool set_up_mode(Channel &c);
    // The width classes of fine time f whose rows are computed, and its
    // modal one.
    WidthRange fine_time_widths(Channel &c, int f);
    bool compute_rows(Channel &c, int f, const WidthRange &widths);
    void fill_remaining_rows(Channel &c);

    int cn_, path_;
    const std::string &tail_root_, &lead_root_;
    const TailWidth &opts_;
    int num_chan_ = 0, first_ = 0, last_ = 0;
    int num_fine_ = 1;
    int num_t_ = 0, num_width_ = 0; // the tail table geometry
    bool has_lead_ = false;
    int lead_t_ = 1, lead_w_ = 1; // the lead table geometry
    int rows_per_fine_ = 0;       // R: the rows of a fine time's block
    ko::module::ModuleSet links_; // the table modules
    MOD_IMAGE *tail_mod_ = nullptr, *lead_mod_ = nullptr;
};

bool TailWidthRun::check_inputs() {
    // The table geometry is filled in here, so this has to succeed before make_table_modules or
    // process_channel runs.
    num_chan_ = klv3_get_num_chan(path_);
    if (num_chan_ < 1) {
        sv_printf(cn_, "! ERROR: Cannot read num_chan from path %d, %s\n", path_,
                  klv3_get_error_message());
        return false;
    }
    if (!channel_range(cn_, num_chan_, opts_.range, first_, last_)) return false;
    num_fine_ = opts_.num_fine;
    // These are the divisors of 16, so both the 16 raw fine times and the 16 table rows split
    // evenly into blocks.
    if (num_fine_ != 1 && num_fine_ != 2 && num_fine_ != 4 && num_fine_ != 8 && num_fine_ != 16) {
        sv_printf(cn_, "! ERROR: Expected num_fine_time = 1, 2, 4, 8, or 16, not %d\n", num_fine_);
        return false;
    }
    const int geo =
        klv3_has_lead_tail_corr_width(path_, first_, kRegionEventTail, &num_t_, &num_width_);
    if (geo < 0) {
        sv_printf(cn_, "! ERROR determining correction by width capability: %s\n",
                  klv3_get_error_message());
        return false;
    }
    // The rest of the code assumes 16 rows a channel, in the size of the done arrays and in the
    // 4-bit width index, so another geometry is refused.
    if (geo == 0 || num_width_ != kRows) {
        sv_printf(cn_, "! ERROR: Requested by width lead/tail, but firmware does not support it\n");
        return false;
    }
    // A lead correction is optional. Its geometry is read here, but whether it has 16 rows is
    // tested only when a lead root was given.
    has_lead_ = klv3_has_lead_corr(path_, 0) >= 1;
    if (has_lead_ &&
        klv3_has_lead_tail_corr_width(path_, first_, kRegionEventLead, &lead_t_, &lead_w_) < 0) {
        sv_printf(cn_, "! ERROR determining correction by width capability: %s\n",
                  klv3_get_error_message());
        return false;
    }
    if (num_fine_ > 1) {
        const int ft = klv3_has_fine_time(path_, first_);
        if (ft < 0) {
            sv_printf(cn_, "! ERROR determining fine time capability: %s\n",
                      klv3_get_error_message());
            return false;
        }
        if (ft == 0) {
            sv_printf(
                cn_,
                "! ERROR: Requested by fine-time lead/tail, but firmware does not support it\n");
            return false;
        }
    }
    // With 4 fine times each gets 4 rows; with 16 just one; with a single one all 16.
    rows_per_fine_ = num_width_ / num_fine_;
    return true;
}

bool TailWidthRun::make_table_modules() {
    // One module holds all channels, 16 rows each, so channel ch owns rows ch x 16 to ch x 16 +
    // 15.
    tail_mod_ = links_.make(cn_, ko::string_printf("event_tail%dx%d", num_width_, num_chan_),
                            num_t_, num_width_ * num_chan_, "Time", "Channel", 0);
    if (!tail_mod_) return false;
    // Returning with lead_mod_ still null is how a tail-only run is expressed. Later steps test
    // that pointer, not lead_root_ or has_lead_.
    if (lead_root_.empty()) return true;
    if (!has_lead_) {
        sv_printf(cn_, "# Event Lead correction was requested, but firmware does not support "
                       "it. Continuing without event lead correction\n");
        return true;
    }
    // A lead region without rows by width cannot hold these tables.
    if (lead_w_ != kRows) {
        sv_printf(cn_, "! ERROR: Requested by width lead/tail, but firmware does not "
                       "support it\n");
        return false;
    }
    lead_mod_ = links_.make(cn_, ko::string_printf("event_lead%dx%d", lead_w_, num_chan_), lead_t_,
                            lead_w_ * num_chan_, "Time", "Channel", 0);
    return lead_mod_ != nullptr;
}

bool TailWidthRun::open_average(Channel &c, const std::string &root) {
    EventAverage expect;
    expect.layout = AverageLayout::ClassesThenDoubles;
    c.ave = open_event_average(cn_, c.links, root, c.ch, expect, c.name);
    if (!c.ave) return false;
    // Six rows a class (signal, OTD, CFD, work, fit, ramp-corrected) and
    // the class counts.
    ko::datamod::ModuleShape shape;
    if (const std::string why = ko::datamod::module_shape(c.ave, shape); !why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    // The row count gives the number of classes: 97 rows are 16 classes, 385 are 64 and 1537 are
    // 256. For 64 classes and 4 fine times that leaves 16 widths each.
    c.num_classes = (static_cast<int>(shape.ny) - 1) / 6;
    c.num_width_raw = c.num_classes / num_fine_;
    // The product test catches what the division rounds away: 70 classes over 4 fine times would
    // pass as 17 or 16 widths only if the remainder were ignored.
    if ((c.num_width_raw != kRows && c.num_width_raw != 1) ||
        c.num_width_raw * num_fine_ != c.num_classes) {
        sv_printf(cn_, "! ERROR: Require num-wdith=%d (or 1 if all fine ) not %d\n", kRows,
                  c.num_width_raw);
        return false;
    }
    sv_printf(cn_, "# INFO: mod_num_width=%d, num_fine_time=%d => num_width_raw=%d\n",
              c.num_classes, num_fine_, c.num_width_raw);
    // check_inputs asked the first channel only, and only for more than one fine time. Each
    // channel is asked again, as the answer also decides whether its width-time map is written.
    c.fine_time = klv3_has_fine_time(path_, c.ch);
    if (c.fine_time < 0) {
        sv_printf(cn_, "! ERROR determining fine time capability: %s\n", klv3_get_error_message());
        return false;
    }
    if (c.fine_time == 0 && num_fine_ >= 2) {
        sv_printf(cn_,
                  "! ERROR: Requested by fine-time lead/tail, but firmware does not support it "
                  "on channel %d\n",
                  c.ch);
        return false;
    }
    sv_printf(cn_, "# Processing chan %d from module %s\n", c.ch, c.name.c_str());
    return true;
}

bool TailWidthRun::set_up_mode(Channel &c) {
    // The single-width test comes first, so 16 fine times with one width are fine_only and not
    // merged. Merging is kept for the full 16 x 16 layout, where a fine time would have just one
    // row for 16 widths.
    c.mode = c.num_width_raw == 1 ? Mode::fine_only
             : num_fine_ == 1     ? Mode::width_only
             : num_fine_ == 16    ? Mode::merged
                                  : Mode::width_fine;
    c.tail = Rows{tail_mod_, c.ch * num_width_, num_t_};
    c.lead = Rows{lead_mod_, c.ch * lead_w_, lead_t_};
    switch (c.mode) {
    case Mode::width_only: {
        // Every width class has its own row, whatever the fine time.
        for (int i = 0; i < kClasses; ++i) c.wtt[i] = i % kRows;
        double best = -1;
        for (int w = 0; w < kRows; ++w) {
            sv_printf(cn_, "# Chan %d : width_raw=%d num_ave=%g\n", c.ch, w, c.count(w));
            // Widths short of min_num cannot be modal, because their rows are not computed. The
            // strict comparison leaves a tie with the lower width.
            if (c.count(w) >= opts_.min_num && c.count(w) > best) {
                best = c.count(w);
                c.modal_width = w;
            }
        }
        sv_printf(cn_, "# INFO : fine time only: modal_width=%d\n", c.modal_width);
        break;
    }
    case Mode::fine_only:
        // The 16 raw fine times fall into one group a fine time, each to the
        // first row of its block.
        for (int g = 0; g < kRows; ++g)
            for (int w = 0; w < kRows; ++w)
                c.wtt[g * kRows + w] = (g / (kRows / num_fine_)) * rows_per_fine_;
        for (int f = 0; f < num_fine_; ++f)
            if (c.count(f) < opts_.min_num)
                sv_printf(cn_,
                          "# Warning: Chan %d fine=%d num_ave=%d, insufficient counts, "
                          "filling form best\n",
                          c.ch, f, static_cast<int>(c.count(f)));
        break;
    case Mode::merged:
        c.tail_merge = c.links.make(cn_, ko::string_printf("event_tail_merge%d", kMergeRows),
                                    num_t_, kMergeRows, "Time", "Fine/Width", 0);
        // Cleared because classes that are not computed write nothing: their counts must read 0
        // for the merge to pass over them.
        if (!c.tail_merge || !clear_or_stop(cn_, c.tail_merge)) return false;
        if (lead_mod_) {
            c.lead_merge = c.links.make(cn_, ko::string_printf("event_lead_merge%d", kMergeRows),
                                        lead_t_, kMergeRows, "Time", "Channel", 0);
            if (!c.lead_merge || !clear_or_stop(cn_, c.lead_merge)) return false;
        }
        break;
    case Mode::width_fine:
        break;
    }
    return true;
}

WidthRange TailWidthRun::fine_time_widths(Channel &c, int f) {
    const int base = f * rows_per_fine_;
    switch (c.mode) {
    case Mode::width_fine: {
        std::array<double, kRows> counts{};
        for (int w = 0; w < kRows; ++w) {
            // Fine time f owns 16 consecutive classes, so with f = 2 and width 6 the count is that
            // of class 38.
            counts[w] = c.count(f * kRows + w);
            sv_printf(cn_, "# Chan %d fine_time=%d, width_raw=%d num_ave=%f\n", c.ch, f, w,
                      counts[w]);
        }
        const WidthRange widths = width_classes_in_use(counts, opts_.min_num, rows_per_fine_);
        if (widths.any)
            sv_printf(cn_,
                      "# Chan %d : fine_time=%d : first_width_raw=%d, "
                      "last_width_raw=%d, modal_width_raw=%d, num_width_mapped=%d\n",
                      c.ch, f, widths.first, widths.last, widths.modal, rows_per_fine_);
        // Each raw fine time of this one maps its widths to the rows of
        // the block, those outside the range to the nearest end; the
        // widest class (15, overflow) to the modal row.
        for (int g = f * kRows / num_fine_; g < (f + 1) * kRows / num_fine_; ++g) {
            for (int w = 0; w < kRows - 1; ++w)
                c.wtt[g * kRows + w] =
                    base + std::min(std::max(w - widths.first, 0), rows_per_fine_ - 1);
            c.wtt[g * kRows + kRows - 1] = base + (widths.modal - widths.first);
        }
        return widths;
    }
    case Mode::width_only:
        return {0, kRows - 1, c.modal_width, true};
    case Mode::fine_only:
        if (num_fine_ == 16)
            sv_printf(cn_,
                      "# INFO: Fine-only: Chan %d : fine_time=%d : first_width_raw=%d, "
                      "last_width_raw=%d\n",
                      c.ch, f, 0, 0);
        return {0, 0, 0, true};
    case Mode::merged:
        break;
    }
    return {0, kRows - 1, 0, true};
}

bool TailWidthRun::compute_rows(Channel &c, int f, const WidthRange &widths) {
    const int base = f * rows_per_fine_;
    const bool with_lead = lead_mod_ != nullptr;
    for (int w = widths.first; w <= widths.last; ++w) {
        // k is the class in the average module and `row` its place in the output. With 4 fine
        // times, f = 2, a window from width 5 and w = 6, class 38 goes to row 9. In merged mode
        // the two are equal, as the choice of rows comes later.
        const int k = f * c.num_width_raw + w;
        const int row = c.mode == Mode::merged ? f * kRows + w : base + (w - widths.first);
        sv_printf(cn_, "# Chan %d width=%d fine=%d num_ave=%g, src_index=%d, dst_index=%d\n", c.ch,
                  w, f, c.count(k), k, row);
        // A class with too few events is passed over even inside the window; its row is filled
        // from its neighbours or the modal row.
        if (c.count(k) < opts_.min_num) continue;
        TailTable tail_row, lead_row;
        const ClassResult r = class_rows(cn_, c.ch, c.name, c.ave, c.num_classes, k, opts_,
                                         with_lead, num_t_, lead_t_, tail_row, lead_row);
        if (r == ClassResult::failed) return false;
        if (r == ClassResult::skipped) continue;
        if (c.mode == Mode::merged) {
            // Row kClasses of the tail merge module holds the class counts.
            const Rows tail_merge{c.tail_merge, 0, num_t_}, lead_merge{c.lead_merge, 0, lead_t_};
            std::string why;
            if (!tail_merge.put(row, tail_row))
                why = tail_merge.fault;
            else
                why = ko::datamod::write_cell<std::int32_t>(c.tail_merge, row, kClasses, 0,
                                                            static_cast<std::int32_t>(c.count(k)));
            if (why.empty() && c.lead_merge && !lead_merge.put(row, lead_row))
                why = lead_merge.fault;
            if (!why.empty()) {
                sv_printf(cn_, "! ERROR: %s\n", why.c_str());
                return false;
            }
            // In merged mode this only records that some class was computed, which process_channel
            // tests; the merge finds its own modal class from the counts.
            c.best_row = row;
            continue;
        }
        // The results of these writes are not tested here: a refusal stays in the view and stops
        // write_channel.
        c.tail.put(row, tail_row);
        if (with_lead) c.lead.put(row, lead_row);
        sv_printf(cn_, "# Chan %d: Marking row %d done\n", c.ch, row);
        c.tail_done[row] = c.lead_done[row] = true;
        // Only computed rows compete, so best_row is a sound source for copies. On equal counts
        // the earlier row stays.
        if (c.count(k) > c.best_count) {
            c.best_count = c.count(k);
            c.best_row = row;
        }
    }
    // Fine-only blocks are completed here only for 4 or 8 fine times
    // whose own row was computed; the rest take the modal fine time's
    // row at the end.
    const bool complete =
        c.mode == Mode::width_only || c.mode == Mode::width_fine ||
        (c.mode == Mode::fine_only && (num_fine_ == 4 || num_fine_ == 8) && c.tail_done[base]);
    if (!complete) return true;
    // The modal width as a row of the block: base 8, a window from width 5 and modal width 7 give
    // row 10. In fine_only mode the block's first row is its only computed one.
    const int modal_row = c.mode == Mode::fine_only ? base : base + (widths.modal - widths.first);
    // The lead result is not needed: tail and lead rows are marked together when computed, so the
    // tail call reports an empty block for both.
    if (with_lead)
        complete_block(cn_, c.ch, f, c.lead, c.lead_done, base, rows_per_fine_, modal_row, false);
    if (!complete_block(cn_, c.ch, f, c.tail, c.tail_done, base, rows_per_fine_, modal_row, true))
        c.empty_blocks.push_back(f);
    return true;
}

void TailWidthRun::fill_remaining_rows(Channel &c) {
    const bool with_lead = lead_mod_ != nullptr;
    // The merge takes over both jobs of the other modes: it writes the channel's rows in the table
    // modules and fills the width-time map. The done flags play no part.
    if (c.mode == Mode::merged) {
        kelvane3_lead_tail_merge(cn_, c.ch, c.tail_merge, c.lead_merge, tail_mod_, lead_mod_,
                                 opts_.min_num, num_fine_, c.num_width_raw, num_width_, lead_w_,
                                 c.wtt);
        return;
    }
    // These blocks had no class to interpolate from, so each of their rows becomes a copy of the
    // channel's best computed row, which may belong to another fine time.
    for (int f : c.empty_blocks) {
        sv_printf(cn_,
                  "# Warning: Chan %d fine=%d: no class reaches min-num, copying modal "
                  "rows\n",
                  c.ch, f);
        for (int row = f * rows_per_fine_; row < (f + 1) * rows_per_fine_; ++row) {
            c.tail.copy(c.best_row, row);
            if (with_lead) c.lead.copy(c.best_row, row);
            c.tail_done[row] = c.lead_done[row] = true;
        }
    }
    // In fine_only mode with 2 or 16 fine times, or where a fine time fell short, rows are still
    // unmarked here and take the best fine time's row.
    if (c.mode != Mode::fine_only) return;
    const int modal_fine = c.best_row / rows_per_fine_;
    for (int row = 0; row < num_width_; ++row) {
        if (with_lead && !c.lead_done[row]) {
            c.lead.copy(c.best_row, row);
            c.lead_done[row] = true;
        }
        if (!c.tail_done[row]) {
            c.tail.copy(c.best_row, row);
            sv_printf(cn_,
                      "# INFO: fine time only chan=%d, copying tail from fine=%d to "
                      "fine=%d\n",
                      c.ch, modal_fine, row);
            c.tail_done[row] = true;
        }
    }
}

bool TailWidthRun::process_channel(int ch, const std::string &root) {
    // Fresh state for each channel: flags, map and best row must not carry over, or a gap could
    // pass as filled.
    Channel c;
    c.ch = ch;
    if (!open_average(c, root) || !set_up_mode(c)) return false;
    for (int f = 0; f < num_fine_; ++f)
        if (!compute_rows(c, f, fine_time_widths(c, f))) return false;
    // Tested only after the last fine time, since one good class anywhere is enough to fill the
    // others. It must precede the filling, which copies from best_row.
    if (c.best_row < 0) {
        sv_printf(cn_, "! ERROR: Chan %d: no class reaches min-num=%d, no tables made\n", ch,
                  opts_.min_num);
        return false;
    }
    fill_remaining_rows(c);
    return write_channel(cn_, path_, ch, c.tail, lead_mod_ ? &c.lead : nullptr, tail_root_,
                         lead_root_, c.wtt, c.fine_time != 0, num_width_, lead_w_);
}

} // namespace

WidthRange width_classes_in_use(std::span<const double, 16> counts, int min_num, int rows) {
    // The start values are an impossible window, first 16 and last -1, so the first class in use
    // sets both ends and a last below 0 afterwards means none was found. `any` stays false until
    // then. Classes below min_num may lie inside the window.
    WidthRange widths{kRows, -1, 0, false};
    double best = -1;
    for (int w = 0; w < kRows; ++w) {
        const double n = counts[static_cast<std::size_t>(w)];
        if (n < min_num) continue;
        widths.first = std::min(widths.first, w);
        widths.last = std::max(widths.last, w);
        // Strictly greater, so modal is the lowest width with the largest count. The shrinking
        // below relies on this: whichever end is dropped, it is never the modal width, so modal -
        // first stays a valid row offset.
        if (n > best) {
            best = n;
            widths.modal = w;
        }
    }
    if (widths.last < 0) {
        widths.first = 0; // no class of this fine time: its block is filled later
        return widths;
    }
    widths.any = true;
    // More classes than rows: the window shrinks from the end with the
    // fewer events (the last one on a tie), keeping the busiest widths.
    while (widths.last - widths.first + 1 > rows) {
        if (counts[static_cast<std::size_t>(widths.last)] >
            counts[static_cast<std::size_t>(widths.first)])
            ++widths.first;
        else
            --widths.last;
    }
    return widths;
}

int calc_tail_width(int cn, int path, const std::string &average_root, const std::string &tail_root,
                    const std::string &lead_root, const TailWidth &q) {
    TailWidthRun run(cn, path, tail_root, lead_root, q);
    if (!run.check_inputs() || !run.make_table_modules()) return -1;
    // An empty range counts as success, though the table modules have been made by then.
    if (!run.any_channel()) return 0;
    // The root is cut to 100 characters and then loses one trailing underscore, so "ave_" and
    // "ave" name the same modules. A root of just "_" is kept, as it would otherwise become empty.
    std::string root = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root.size() > 1 && root.back() == '_') root.pop_back();
    // The first channel to fail ends the command; what earlier channels wrote to files and regions
    // stays.
    for (int ch = run.first(); ch <= run.last(); ++ch)
        if (!run.process_channel(ch, root)) return -1;
    return 0;
}

} // namespace ko::calib

int kelvane3_lead_tail_merge(int cn, int ch, MOD_IMAGE *tail_merge, MOD_IMAGE *lead_merge,
                             MOD_IMAGE *tail_tables, MOD_IMAGE *lead_tables, int min_num, int, int,
                             int num_tail_rows, int num_lead_rows, std::span<std::int32_t> wtt) {
    using ko::calib::kClasses;
    using Copy = ko::datamod::ModuleRow<std::int32_t>;
    // The merge modules, copied in whole: a row a class, then the counts.
    Copy tails, leads;
    // Works on copies, so the merge modules themselves stay unchanged. The count row is index 256,
    // hence the demand for more than 256 rows; the lead module carries no counts and needs only
    // the 256 classes.
    std::string why = tails.load(tail_merge, 0, 0, 0, -1);
    if (why.empty() && tails.shape().ny <= kClasses)
        why = "tail merge module has no row of class counts";
    if (why.empty() && lead_merge) why = leads.load(lead_merge, 0, 0, 0, -1);
    if (why.empty() && lead_merge && leads.shape().ny < kClasses)
        why = "lead merge module has fewer rows than classes";
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    const int num_t = static_cast<int>(tails.shape().nx);
    const int lead_t = lead_merge ? static_cast<int>(leads.shape().nx) : 0;
    auto row = [](Copy &m, int y) {
        return m.data() + static_cast<std::ptrdiff_t>(y) * m.shape().nx;
    };
    // Counts are 64-bit because they are summed in merges and multiplied by table words. Classes
    // past the width of the count row stay at 0 and so unused.
    std::vector<std::int64_t> c(kClasses);
    for (int k = 0; k < kClasses && k < num_t; ++k) c[k] = row(tails, kClasses)[k];
    // A class is used with enough events; an empty class never is.
    auto used = [&](int k) { return c[k] > 0 && c[k] >= min_num; };
    // Returns the lowest class with the largest count, or -1 when only used classes are admitted
    // and there are none.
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
    // A class without enough events borrows the modal class. As its entry then holds that class
    // number, it follows the modal class through later merges without special care.
    for (int e = 0; e < kClasses; ++e) wtt[e] = used(e) ? e : std::max(modal, 0);

    // The count-weighted spread of two classes about their mean over the
    // first 50 entries of their tail (and lead) rows.
    auto spread = [&](Copy &m, int len, int i, int j) {
        const std::int32_t *a = row(m, i), *b = row(m, j);
        // Example for one entry: words 100 and 200 with counts 3 and 1 have the mean 125, so the
        // cost is 3 x 625 + 1 x 5625 = 7500. A difference between busy classes therefore costs
        // more than the same one between sparse classes.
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
            v = spread(tails, num_t, i, j) + (lead_merge ? spread(leads, lead_t, i, j) : 0.0);
        return v;
    };
    // Greedy reduction: each pass joins the cheapest pair of classes and lowers U by one. When the
    // classes already fit the rows, nothing is merged.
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
        // The survivor, the lower class of the pair, keeps its own table unaveraged; only its
        // count grows, which gives it more weight in later costs. The zero count takes bj out of
        // all further passes.
        c[bi] += c[bj];
        c[bj] = 0;
        // Entries already redirected to bj by earlier merges move along too, so each entry that
        // led to bj now names the survivor directly.
        for (auto &e : wtt)
            if (e == bj) e = bi;
        // Both the row and the column of bi are dropped, since bi can be either the lower or the
        // higher class of a pair. Costs of bj need no reset, as it is no longer used.
        for (int k = 0; k < kClasses; ++k) {
            cost[static_cast<std::size_t>(bi * kClasses + k)] = -1.0;
            cost[static_cast<std::size_t>(k * kClasses + bi)] = -1.0;
        }
        --U;
    }
    // Taken again because merging changes the counts: two joined classes can now outnumber the
    // earlier modal one.
    modal = modal_of(false);
    int modal_row = -1;
    int k = 0;
    // Packs the surviving classes into rows 0, 1, 2 and so on in class order: if classes 3 and 20
    // remain, they become rows 0 and 1.
    for (int r = 0; r < U; ++r, ++k) {
        while (k < kClasses && !used(k)) ++k;
        if (k >= kClasses) {
            sv_printf(
                cn, "! Coding error: cannot find valid data at chan %d, j=%d, num_used=%d, k=%d\n",
                ch, r, U, k);
            break;
        }
        // Row k of a merge module into row `to` of a table module.
        auto put = [&](Copy &from, int len, MOD_IMAGE *tables, int to) {
            Copy out;
            std::string refusal = out.load(tables, to);
            if (refusal.empty()) {
                std::copy_n(row(from, k), std::min(len, out.size()), out.data());
                refusal = out.store();
            }
            if (!refusal.empty()) sv_printf(cn, "! ERROR: %s\n", refusal.c_str());
            return refusal.empty();
        };
        if (!put(tails, num_t, tail_tables, ch * num_tail_rows + r)) return -1;
        if (lead_merge && lead_tables && !put(leads, lead_t, lead_tables, ch * num_lead_rows + r))
            return -1;
        // Changing class numbers to row numbers in place works because classes are visited upwards
        // and r never exceeds k: an entry already rewritten holds a row below the present r, so it
        // cannot match a later k.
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
