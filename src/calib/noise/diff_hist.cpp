// Trigger-filter differential histograms over clean background chunks.

#include "calib/noise/diff_hist.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/channel_range.h"
#include "calib/common/scope_guard.h"
#include "calib/common/scope_path.h"
#include "calib/common/stream_walk.h"
#include "common/string_printf.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ko::calib {

namespace {

// Fixed sizes of the command's tables: reset counts of 15 bits for each of
// 32 cards, and one persistence module per channel below 128 (512 channels
// without persistence).
constexpr int kMaxCards = 32;
constexpr int kResetBits = 15;
constexpr int kMaxPersistChan = 128;
constexpr int kMaxChan = 512;
constexpr int kRootMax = 100;

const char *const kSingleNames[5] = {"hist_diff_glitch", "hist_diff1_trig_b",
                                     "hist_diff1_trig_b_fast", "hist_diff2_trig_b",
                                     "hist_diff_trig_c"};

} // namespace

bool DiffSlotTable::in_use(int k) const {
    if (k < 0 || k >= kDiffSlots || sep[static_cast<std::size_t>(k)] < 1) return false;
    if (mode == 0 && k == 3) return sep[static_cast<std::size_t>(diff2_source())] >= 1;
    return true;
}

std::string DiffSlotTable::module_name(int k) const {
    const auto i = static_cast<std::size_t>(k);
    if (mode == 2) return ko::string_printf("hist_diff_sum%04d", ave[i]);
    if (mode == 1) return ko::string_printf("hist_diff_sum%d_sep%d", ave[i], sep[i]);
    return k < 5 ? kSingleNames[k] : "";
}

void apply_slot_qualifiers(DiffSlotTable &t, const DiffSlotQualifiers &q) {
    if (q.glitch_short) t.ave[0] = 1, t.sep[0] = 1;
    if (q.glitch_long) t.ave[0] = 1, t.sep[0] = 4;
    if (q.glitch_sum2) t.ave[0] = 2;
    if (q.glitch_sum4) t.ave[0] = 4;
    if (q.glitch_sep) t.sep[0] = *q.glitch_sep;
    t.ave[1] = t.ave[3] = 1;
    t.ave[1] = q.trig_b_ave;
    if (q.trig_b_sep1) t.sep[1] = *q.trig_b_sep1;
    if (q.trig_b_sep2) t.sep[3] = *q.trig_b_sep2;
    t.ave[4] = q.trig_c_ave;
    if (q.trig_c_sep) t.sep[4] = *q.trig_c_sep;
}

void apply_all_glitch(DiffSlotTable &t) {
    t.mode = 1;
    for (int k = 0; k < kDiffSlots; ++k) {
        t.ave[static_cast<std::size_t>(k)] = k < 16 ? 1 : (k < 32 ? 2 : 4);
        t.sep[static_cast<std::size_t>(k)] = k % 16 + 1;
    }
}

void apply_all_run_ave(DiffSlotTable &t) {
    t.mode = 2;
    t.num_x = 8192;
    t.offset = 4096;
    for (int k = 0; k < 12; ++k) {
        t.ave[static_cast<std::size_t>(k)] = 1 << k;
        t.sep[static_cast<std::size_t>(k)] = (1 << k) + 20;
    }
}

bool chunk_is_flat(std::span<const int> x, int n, double tolerance, float &lhs) {
    const int chunk = static_cast<int>(x.size());
    long long a = 0, b = 0;
    for (int k = 0; k < n; ++k) a += x[static_cast<std::size_t>(k)];
    for (int k = chunk - n; k < chunk; ++k) b += x[static_cast<std::size_t>(k)];
    // The baseline means are single precision, compared in double.
    lhs = static_cast<float>(a) / static_cast<float>(n);
    const float rhs = static_cast<float>(b) / static_cast<float>(n);
    const double d = static_cast<double>(rhs - lhs);
    return !(d > tolerance || d < -tolerance);
}

namespace {

// Scratch space of the chunk kernel, kept between calls.
struct ChunkWorkspace {
    // Running sums of the chunk, P[i] = x[0] + ... + x[i-1], modulo 2^32:
    // every two-sum difference is a difference of four of them, exact as
    // long as it fits 32 bits.
    std::vector<std::uint32_t> prefix;
    // Sums of `sums_of` samples from each position, P[i + A] - P[i]; 0 when
    // they are not filled for this chunk.
    std::vector<std::uint32_t> sums;
    int sums_of = 0;
    // Differentials of one slot when they are needed as values (errant
    // limit, second differential source, scaling or clamping).
    std::vector<int> vals;
    // kParts partial histograms of 16-bit counters of kPartBins bins each,
    // the zero bin in the middle; zero outside a count.
    std::vector<std::uint16_t> part;
};

// Slots of one sum length with separations S, S + 1 ... S + kMaxGroup - 1
// are counted together: they share the loads of the sums.
constexpr int kMaxGroup = 4;
constexpr int kParts = 8;
// A partial histogram takes at most half the positions of a slot plus a few
// per count: below this many positions its 16-bit counters cannot wrap.
constexpr int kMaxLocalCount = 2 * 65500;
// Wider bin spans go straight to the row: values spread over many bins
// rarely repeat one bin in a row, and the flush would cost more than it
// saves.
constexpr int kMaxLocalSpan = 512;
// A fixed length of the partial histograms keeps them at fixed distances
// from each other, one register for all.
constexpr int kPartBins = 2 * kMaxLocalSpan + 8;
constexpr int kPartZero = kMaxLocalSpan;

// Adds the partial histograms p[0 .. W) (biased to the zero bin) into row
// at offset over lo .. hi, clearing them.
template <int W>
void flush_parts(std::uint16_t *const *p, std::uint32_t *row, int offset, int lo, int hi) {
    std::uint32_t *r = row + offset;
    for (int i = lo; i <= hi; ++i) {
        std::uint32_t sum = 0;
        for (int u = 0; u < W; ++u) {
            sum += p[u][i];
            p[u][i] = 0;
        }
        r[i] += sum;
    }
}

// Counts val(0 .. cnt) (all within lo .. hi) into the row at
// row[offset + v].  Successive positions go to four partial histograms, so
// that increments of one bin (noise clusters in few bins) do not each wait
// for the one before; the partial counts are then added into the row.
template <class Value>
void count_local(Value val, int cnt, std::uint32_t *row, int offset, int lo, int hi,
                 std::uint16_t *part) {
    std::uint16_t *p[4];
    for (int u = 0; u < 4; ++u) p[u] = part + u * kPartBins + kPartZero;
    int j = 0;
    for (; j + 4 <= cnt; j += 4) {
        ++p[0][val(j)];
        ++p[1][val(j + 1)];
        ++p[2][val(j + 2)];
        ++p[3][val(j + 3)];
    }
    for (; j < cnt; ++j) ++p[0][val(j)];
    flush_parts<4>(p, row, offset, lo, hi);
}

// Counts G slots of one sum length whose separations follow each other:
// slot g's differential at position j is q[j + S + g] - q[j], for j below
// cnt - g, into rows[g] at offset + value (all within -span .. span).  Each
// slot has two partial histograms for alternate positions.
template <int G>
void count_group(const std::uint32_t *q, int S, int cnt, std::uint32_t *const *rows, int offset,
                 int span, std::uint16_t *part) {
    constexpr int W = 2;
    std::uint16_t *p[G][W];
    for (int g = 0; g < G; ++g)
        for (int u = 0; u < W; ++u) p[g][u] = part + (g * W + u) * kPartBins + kPartZero;
    const int full = cnt - (G - 1);
    int j = 0;
    for (; j + W <= full; j += W)
        for (int u = 0; u < W; ++u) {
            const std::uint32_t base = q[j + u];
            const std::uint32_t *r = q + j + u + S;
            for (int g = 0; g < G; ++g) ++p[g][u][static_cast<int>(r[g] - base)];
        }
    for (; j < cnt; ++j)
        for (int g = 0; g < G && j < cnt - g; ++g) ++p[g][0][static_cast<int>(q[j + S + g] - q[j])];
    for (int g = 0; g < G; ++g) flush_parts<W>(p[g], rows[g], offset, -span, span);
}

// Counts val(0 .. cnt), known to fall inside the row, at row[offset + v].
template <class Value> void count_direct(Value val, int cnt, std::uint32_t *row, int offset) {
    std::uint32_t *r = row + offset;
    for (int j = 0; j < cnt; ++j) ++r[val(j)];
}

// Counts v[0 .. cnt) at row[v + offset], clamped at both ends.
void count_clamped(const int *v, int cnt, std::uint32_t *row, int offset, int num_x) {
    for (int j = 0; j < cnt; ++j)
        ++row[std::clamp(static_cast<long long>(v[j]) + offset, 0LL,
                         static_cast<long long>(num_x) - 1)];
}

// Counts v[0 .. cnt) at row[offset + v], clamped at both ends.  `span`,
// when not negative, bounds |v|; otherwise the values' own range is taken.
void count_values(const int *v, int cnt, std::uint32_t *row, int offset, int num_x, long long span,
                  std::uint16_t *part) {
    if (cnt <= 0) return;
    long long lo = -span, hi = span;
    if (span < 0) {
        int l = v[0], h = v[0];
        for (int j = 1; j < cnt; ++j) {
            l = std::min(l, v[j]);
            h = std::max(h, v[j]);
        }
        lo = l;
        hi = h;
    }
    if (offset + lo < 0 || offset + hi > num_x - 1)
        count_clamped(v, cnt, row, offset, num_x);
    else if (lo >= -kMaxLocalSpan && hi <= kMaxLocalSpan && cnt <= kMaxLocalCount)
        count_local([v](int j) { return v[j]; }, cnt, row, offset, static_cast<int>(lo),
                    static_cast<int>(hi), part);
    else
        count_direct([v](int j) { return v[j]; }, cnt, row, offset);
}

// v[0 .. cnt) divided by div, truncating toward zero.
void divide(int *v, int cnt, int div) {
    if (div > 0 && (div & (div - 1)) == 0) {
        int shift = 0;
        while ((1 << shift) < div) ++shift;
        const int round = div - 1;
        for (int j = 0; j < cnt; ++j) v[j] = (v[j] + ((v[j] >> 31) & round)) >> shift;
    } else {
        for (int j = 0; j < cnt; ++j) v[j] /= div;
    }
}

} // namespace

int histogram_chunk(const DiffSlotTable &t, std::span<const int> x, int n,
                    std::span<std::uint32_t *const> rows, std::span<int> d1) {
    thread_local ChunkWorkspace ws;
    const int chunk = static_cast<int>(x.size());
    const int num_x = t.num_x, offset = t.offset;
    if (ws.prefix.size() < x.size() + 1) {
        ws.prefix.resize(x.size() + 1);
        ws.sums.resize(x.size() + 1);
        ws.vals.resize(x.size() + 1);
    }
    if (ws.part.empty()) ws.part.assign(std::size_t{kParts} * kPartBins, 0);
    std::uint32_t *P = ws.prefix.data();
    P[0] = 0;
    int lo = chunk > 0 ? x[0] : 0, hi = lo;
    for (int i = 0; i < chunk; ++i) {
        const int xi = x[static_cast<std::size_t>(i)];
        P[i + 1] = P[i] + static_cast<std::uint32_t>(xi);
        lo = std::min(lo, xi);
        hi = std::max(hi, xi);
    }
    // Every two-sum difference of A samples lies within A times the spread
    // of the chunk.
    const long long spread = static_cast<long long>(hi) - lo;
    ws.sums_of = 0;
    int *v = ws.vals.data();
    const int num_slots = std::min(kDiffSlots, static_cast<int>(rows.size()));
    const auto slot = [&](int k) { return static_cast<std::size_t>(k); };
    // Values beyond 128-sample sums are scaled down to fit the series'
    // histogram.
    const auto divisor = [&](int A) { return t.mode == 2 && A > 128 ? A / 128 : 1; };
    const auto positions = [&](int A, int S) { return std::max(chunk + 1 - A - n - S - n, 0); };
    // Slots with their own handling: the second differential and its source
    // in mode 0.
    const auto special = [&](int k) { return t.mode == 0 && (k == 3 || k == t.diff2_source()); };
    int errant = 0;
    for (int k = 0; k < num_slots; ++k) {
        std::uint32_t *row = rows[slot(k)];
        if (!row) continue;
        const int A = t.ave[slot(k)], S = t.sep[slot(k)];
        const int lim = t.errant[slot(k)];
        const int div = divisor(A);
        const bool d1_source = t.mode == 0 && k == t.diff2_source();
        if (t.mode == 0 && k == 3) {
            // Second differential: the first differentials stored by the
            // source slot, S apart.
            const auto src = slot(t.diff2_source());
            const int end = chunk + 1 - (t.ave[src] + n + t.sep[src]) - S;
            const int cnt = std::max(end - n, 0);
            const int *d = d1.data() + n;
            for (int j = 0; j < cnt; ++j) v[j] = d[j + S] - d[j];
            count_values(v, cnt, row, offset, num_x, -1, ws.part.data());
            continue;
        }
        // D(j) = sum_{m<A} (x[j+m+S] - x[j+m]), 0 for A <= 0.
        const int cnt = positions(A, S);
        if (cnt == 0) continue;
        if (A <= 0) {
            if (d1_source) std::fill(d1.begin() + n, d1.begin() + n + cnt, 0);
            row[std::clamp(offset, 0, num_x - 1)] += static_cast<std::uint32_t>(cnt);
            continue;
        }
        if (ws.sums_of != A) {
            std::uint32_t *y = ws.sums.data();
            for (int i = 0; i + A <= chunk; ++i) y[i] = P[i + A] - P[i];
            ws.sums_of = A;
        }
        const std::uint32_t *q = ws.sums.data() + n;
        auto from_sums = [q, S](int j) { return static_cast<int>(q[j + S] - q[j]); };
        const long long span = A * spread / div;
        const bool inside = offset - span >= 0 && offset + span <= num_x - 1;
        const bool local = inside && span <= kMaxLocalSpan && cnt <= kMaxLocalCount;
        const bool as_values = lim > 0 || d1_source || div > 1 || !inside;
        if (local && !as_values) {
            // The following slots of this sum length and the next
            // separations, counted from the same sums.
            std::array<std::uint32_t *, kMaxGroup> group{row};
            int g = 1;
            while (g < kMaxGroup && k + g < num_slots) {
                const int kg = k + g;
                if (!rows[slot(kg)] || t.ave[slot(kg)] != A || t.sep[slot(kg)] != S + g ||
                    t.errant[slot(kg)] > 0 || special(kg) || positions(A, S + g) == 0)
                    break;
                group[slot(g)] = rows[slot(kg)];
                ++g;
            }
            const int sp = static_cast<int>(span);
            switch (g) {
            case 4:
                count_group<4>(q, S, cnt, group.data(), offset, sp, ws.part.data());
                break;
            case 3:
                count_group<3>(q, S, cnt, group.data(), offset, sp, ws.part.data());
                break;
            case 2:
                count_group<2>(q, S, cnt, group.data(), offset, sp, ws.part.data());
                break;
            default:
                count_local(from_sums, cnt, row, offset, -sp, sp, ws.part.data());
                break;
            }
            k += g - 1;
            continue;
        }
        if (!as_values) {
            count_direct(from_sums, cnt, row, offset);
            continue;
        }
        for (int j = 0; j < cnt; ++j) v[j] = from_sums(j);
        if (lim > 0)
            for (int j = 0; j < cnt; ++j) errant += v[j] > lim || v[j] < -lim;
        if (d1_source) std::copy(v, v + cnt, d1.begin() + n);
        if (div > 1) divide(v, cnt, div);
        // Beyond the bound of the chunk's spread, the values' own range
        // decides.
        count_values(v, cnt, row, offset, num_x, inside ? span : -1, ws.part.data());
    }
    return errant;
}

namespace {

// The path and the channels the command works on.
struct Frame {
    int cn = 0, path = 0;
    int num_chan = 0, cards = 0, cpc = 1;
    KLV3ScopeModule *scope = nullptr;
    int first = 0, last = 0;
};

// The trigger-B slots from the channels' settings: the first channel of the
// range defines them, every other one must agree.
bool slots_from_hardware(const Frame &f, int sep_offset, DiffSlotTable &t) {
    const int cn = f.cn;
    for (int ch = f.first; ch <= f.last; ++ch) {
        Kelvane3_TriggerB b{};
        if (klv3_get_trigger_b(f.path, ch, &b) < 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                      klv3_get_error_message());
            return false;
        }
        const int s1 = b.sep1 + sep_offset, s3 = b.sep2 + sep_offset, a = 1 << b.avemode;
        const int s2 = b.fast_sep1 + 1, a2 = 1 << b.fast_avemode;
        if (ch == f.first) {
            t.sep[1] = s1, t.sep[3] = s3, t.ave[1] = t.ave[3] = a;
            if (b.enb_fast_otd) {
                t.sep[2] = s2, t.ave[2] = a2;
                t.fast_diff2 = b.enb_fast_diff2 != 0;
                sv_printf(cn, "# Fast chan %d:ave=%d, sep=%d\n", ch, a2, s2);
            }
            continue;
        }
        if (s1 != t.sep[1] || s3 != t.sep[3] || a != t.ave[1] || a != t.ave[3]) {
            sv_printf(cn,
                      "! ERROR inconsistent trigger filter setting between channel %d and %d. "
                      "Work in chunks if necessary\n",
                      f.first, ch);
            return false;
        }
        if (b.enb_fast_otd && (s2 != t.sep[2] || a2 != t.ave[2])) {
            sv_printf(cn,
                      "! ERROR inconsistent fast trigger filter setting between channel %d and "
                      "%d. Work in chunks if necessary\n",
                      f.first, ch);
            return false;
        }
        if (!b.enb_fast_otd && t.sep[2] >= 1) {
            sv_printf(cn,
                      "! ERROR inconsistent fast trigger filter setting. Enabled on channel %d "
                      "but not enabled on chan %d. Work in chunks if necessary\n",
                      f.first, ch);
            return false;
        }
        if ((b.enb_fast_diff2 != 0) != t.fast_diff2) {
            sv_printf(cn,
                      "! ERROR inconsistent fast diff2 trigger filter setting. Chan=%d =%d but  "
                      "chan=%d = %d. Work in chunks if necessary\n",
                      f.first, t.fast_diff2 ? 1 : 0, ch, b.enb_fast_diff2);
            return false;
        }
    }
    return true;
}

// The default chunk; the flatness test compares the means of its first and
// last eighth.
constexpr int kDefaultChunk = 1024, kBaselineShare = 8;
constexpr int kMinChunk = 100, kMaxChunk = 65536;
// The running-average series needs chunks long enough for its 2048-sample
// sums.
constexpr int kRunAveChunk = 16384;
// A persistence view has 1000 rows; the chunk's first mean sits 500 codes
// above its bottom row.
constexpr int kPersistRows = 1000, kPersistBelow = 500;
// The scope captures the channels of a card in two halves: 0..4, then 5 on.
constexpr int kSecondHalfFirst = kChansPerHalf;
// A chunk starts this many samples after every card's resets have ended,
// once the reset's step has settled.
constexpr int kQuietAfterReset = 99;
// Fewer chunks than a tenth of those possible is an error (resets too
// frequent or stuck); fewer than a third a warning, and too few for a
// channel.
constexpr int kErrorShare = 10, kWarnShare = 3;

// The command's table, modules and counts, one method per step.
class DiffHistograms {
  public:
    DiffHistograms(int cn, int path, const HistDiffs &h) : cn_(cn), path_(path), args_(h) {
        frame_.cn = cn;
        frame_.path = path;
    }
    // 0, or a negative value after a "! " line.
    int run();

  private:
    int check_inputs();
    int check_channels();
    bool make_modules();
    bool set_up_half(int half);
    bool capture_and_scan(int pass, int half);
    bool scan_for_chunks(int half);
    bool scan_chunks(int half);
    int resets_at(int i);
    void histogram_chunk_at(int start, int half);
    int report();

    const int cn_, path_;
    const HistDiffs &args_;
    Frame frame_;
    DiffSlotTable slots_;
    int sep_offset_ = 0;
    int chunk_ = kDefaultChunk, baseline_len_ = kDefaultChunk / kBaselineShare;
    std::string root_;
    bool errant_only_ = false;
    std::vector<int> d1_, x_;
    ko::module::ModuleSet links_;
    std::vector<MOD_IMAGE *> persist_;
    std::array<MOD_IMAGE *, kDiffSlots> hist_{};
    std::vector<int> num_good_, reset_high_, card_mask_;
    int num_chunks_ = 0;
    // The run flags of the scope read, written back however the command ends.
    std::optional<ScopeReadFlags> flags_;
    // The scope set-up of the current half.
    int first_stream_ = 0, last_stream_ = 0, all_dig_ = 0, reset_mask_ = 0, need_upper4_ = 0;
    int inc_ = 1; // the scope module's stride, read after the set-up
    std::vector<const std::uint16_t *> dig_;
    // The capture being scanned, copied out of the module card by card.
    klv3::ScopeCapture capture_;
    std::array<std::uint32_t *, kDiffSlots> rows_{};
    // The histogram rows a pass adds into, by slot and channel: copied out
    // of their modules at a pass's first use and written back at its end.
    std::map<std::pair<int, int>, ko::datamod::ModuleRow<std::uint32_t>> pass_rows_;
    std::uint32_t *pass_row(int k, int ch);
    bool store_pass_rows();
};

// The path, the chunk and the slot table: 0 or the negative result.
int DiffHistograms::check_inputs() {
    const int cn = cn_, path = path_;
    ScopePath sp;
    if (!open_scope_path(cn, path, ScopePathRules{}, sp)) return -1;
    frame_.num_chan = sp.num_chan;
    frame_.cards = sp.cards;
    frame_.cpc = sp.chans_per_card;
    frame_.scope = sp.scope;
    int sep_max = 0;
    if (const int rc = klv3_trigger_b_get_diff_params(path, &sep_offset_, &sep_max); rc < 0) {
        sv_printf(cn, "! ERROR Reading trigger B hardware limits: %s\n", klv3_get_error_message());
        return rc;
    }
    if (args_.length) {
        if (*args_.length < kMinChunk || *args_.length > kMaxChunk) {
            sv_printf(cn, "! ERROR: Expected chunk in range 100..65536 not %d\n", *args_.length);
            return -1;
        }
        chunk_ = *args_.length;
        baseline_len_ = chunk_ / kBaselineShare;
    }
    root_ = args_.persist ? args_.persist->substr(0, kRootMax) : std::string();
    if (!check_num_pass(cn, args_.num_pass)) return -1;
    if (args_.col_sat < 0) {
        sv_printf(cn, "! ERROR : expected colour saturation control > 0, not %d\n", args_.col_sat);
        return -1;
    }
    frame_.first = 0;
    frame_.last = frame_.num_chan - 1;
    if (args_.chan) {
        if (!check_chan(cn, "chan", *args_.chan, frame_.num_chan)) return -1;
        frame_.first = frame_.last = *args_.chan;
    }
    for (int k = 0; k < 4; ++k) {
        if (!args_.errant[static_cast<std::size_t>(k)]) continue;
        if (!args_.persist) {
            sv_printf(cn, "! ERROR: Please specifiy persistance module name for errant hists\n");
            return -1;
        }
        slots_.errant[static_cast<std::size_t>(k)] = *args_.errant[static_cast<std::size_t>(k)];
        errant_only_ = true;
    }
    apply_slot_qualifiers(slots_, args_.slots);
    if (args_.trig_c_hw) {
        const int ch = args_.chan.value_or(0);
        Kelvane3_TriggerC c{};
        if (klv3_get_trigger_c(path, ch, &c) < 0) {
            sv_printf(cn, "! ERROR extracting trigger c setup on chan %d: %s\n", ch,
                      klv3_get_error_message());
            return -1;
        }
        // The hardware's separation and averaging codes as samples.
        slots_.sep[4] = c.sep1 + 3;
        slots_.ave[4] = 2 << c.avemode;
    }
    if (args_.all_glitch) apply_all_glitch(slots_);
    if (args_.all_run_ave) {
        apply_all_run_ave(slots_);
        chunk_ = kRunAveChunk;
    }
    return check_channels();
}

// The channel range against the path and the fixed tables, then the
// trigger-B slots from the hardware: 0 or -1.
int DiffHistograms::check_channels() {
    const int cn = cn_;
    // chan was checked on its own with the other arguments; first and last
    // override it and are checked with the resolved range.
    if (!ordered_channel_range(cn, frame_.num_chan,
                               ChannelRange{args_.chan, args_.first, args_.last}, frame_.first,
                               frame_.last))
        return -1;
    if (frame_.cards > kMaxCards) {
        sv_printf(cn, "! ERROR: hist-diffs handles at most %d cards, not %d\n", kMaxCards,
                  frame_.cards);
        return -1;
    }
    const int chan_limit = args_.persist ? kMaxPersistChan : kMaxChan;
    if (frame_.last >= chan_limit) {
        sv_printf(cn, "! ERROR: hist-diffs handles channels below %d%s, not %d\n", chan_limit,
                  args_.persist ? " with persistence displays" : "", frame_.last);
        return -1;
    }
    if (args_.trig_b_hw && !slots_from_hardware(frame_, sep_offset_, slots_)) return -1;
    return 0;
}

// The persistence views and the slots' histograms, their rows of the
// channel range cleared, and the work arrays.
bool DiffHistograms::make_modules() {
    const int cn = cn_;
    d1_.assign(static_cast<std::size_t>(chunk_), 0);
    x_.assign(static_cast<std::size_t>(chunk_), 0);
    persist_.assign(static_cast<std::size_t>(frame_.num_chan), nullptr);
    // A view per channel, each made and cleared: the stop (^C, the client
    // gone) is asked before each.
    for (int ch = frame_.first; args_.persist && ch <= frame_.last; ++ch) {
        if (stopped(cn)) return false;
        MOD_IMAGE *m = links_.make(cn, ko::string_printf("%s_%02d", root_.c_str(), ch), chunk_,
                                   kPersistRows, "Time", "ADC Value", 0);
        if (!m || !clear_or_stop(cn, m)) return false;
        persist_[static_cast<std::size_t>(ch)] = m;
    }
    for (int k = 0; k < kDiffSlots; ++k) {
        if (!slots_.in_use(k)) continue;
        MOD_IMAGE *m = links_.make(cn, slots_.module_name(k), slots_.num_x, frame_.num_chan,
                                   "ADC Value", "Channel", 0);
        if (!m) return false;
        // The rows cleared through the module access calls at offsets from a
        // checked copy of the header: another process may truncate the
        // module at any time.
        ko::datamod::ModuleShape shape;
        std::string why = ko::datamod::read_shape(m, slots_.module_name(k), shape);
        for (int ch = frame_.first; why.empty() && ch <= frame_.last; ++ch)
            why = ko::datamod::zero_span(m, shape.offset_of(0, ch, 0),
                                         std::int64_t{slots_.num_x} * 4);
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return false;
        }
        hist_[static_cast<std::size_t>(k)] = m;
    }
    num_good_.assign(static_cast<std::size_t>(frame_.num_chan), 0);
    reset_high_.assign(static_cast<std::size_t>(kMaxCards * kResetBits), 0);
    card_mask_.assign(static_cast<std::size_t>(kMaxCards), 0);
    dig_.assign(static_cast<std::size_t>(frame_.cards), nullptr);
    return true;
}

// The scope streams of one half of the cards' channels and the reset marks
// that end a chunk.
bool DiffHistograms::set_up_half(int half) {
    const int cn = cn_;
    if (kelvane3_calib_setup_inp_all_resets(cn, path_, half, &first_stream_, &last_stream_,
                                            &all_dig_, &reset_mask_, &need_upper4_, 1) < 0) {
        sv_printf(cn, "! Error setting scope stream 0: %s\n", klv3_get_error_message());
        return false;
    }
    sv_printf(cn, "# Extracting digital for all streams from stream %d, using mask 0x%04X\n",
              all_dig_, reset_mask_);
    inc_ = klv3_scope_mod_get_inc(frame_.scope);
    if (args_.ignore_others)
        return kelvane3_calib_setup_inp_all_masks(cn, path_, frame_.first, frame_.last,
                                                  card_mask_) >= 0;
    std::fill(card_mask_.begin(), card_mask_.end(), reset_mask_);
    return true;
}

// One capture of the current half: the playback line, the run and every
// card's scope data with its reset marks, then the chunks' histograms.
bool DiffHistograms::capture_and_scan(int pass, int half) {
    CapturePass p;
    p.cn = cn_;
    p.path = path_;
    p.caller_set_up = true;
    p.read_cards.assign(static_cast<std::size_t>(frame_.cards), true);
    if (args_.playback)
        p.before_pass = [&](int) { return run_playback(cn_, *args_.playback, pass); };
    p.card_read = [&](int c) {
        // Every card's capture is copied out of the module as it is read.
        if (c == 0) capture_.renew();
        dig_[static_cast<std::size_t>(c)] = capture_.stream(frame_.scope, c, all_dig_);
        if (dig_[static_cast<std::size_t>(c)]) return true;
        sv_printf(cn_, "! ERROR reading scope data %s\n", klv3_get_error_message());
        return false;
    };
    p.pass_done = [&](int) { return scan_for_chunks(half); };
    return capture(p) == CaptureResult::Done;
}

// The reset marks of every card at sample i, each counted by bit.
int DiffHistograms::resets_at(int i) {
    const int inc = inc_;
    int resets = 0;
    for (int c = 0; c < frame_.cards; ++c) {
        const int r = dig_[static_cast<std::size_t>(c)][static_cast<std::ptrdiff_t>(i) * inc] &
                      card_mask_[static_cast<std::size_t>(c)];
        for (int bit = 0; r && bit < kResetBits; ++bit)
            if (r & (1 << bit)) ++reset_high_[static_cast<std::size_t>(c * kResetBits + bit)];
        resets |= r;
    }
    return resets;
}

// One chunk starting at `start`, every channel of the range whose two ends
// agree.
void DiffHistograms::histogram_chunk_at(int start, int half) {
    const int inc = inc_;
    const CapturedStreams captured{first_stream_, last_stream_, need_upper4_, frame_.cpc};
    for (int c = 0; c < frame_.cards; ++c)
        for_each_captured_channel(captured, half, c, frame_.first, frame_.last, [&](int ch, int s) {
            const std::uint16_t *ana = capture_.stream(frame_.scope, c, s);
            if (!ana) return;
            for (int k = 0; k < chunk_; ++k)
                x_[static_cast<std::size_t>(k)] = ana[static_cast<std::ptrdiff_t>(start + k) * inc];
            float lhs = 0;
            if (!chunk_is_flat(x_, baseline_len_, args_.event_tol, lhs)) return;
            ++num_good_[static_cast<std::size_t>(ch)];
            for (int k = 0; k < kDiffSlots; ++k)
                rows_[static_cast<std::size_t>(k)] = pass_row(k, ch);
            const int errant = histogram_chunk(slots_, x_, baseline_len_, rows_, d1_);
            MOD_IMAGE *pm = persist_[static_cast<std::size_t>(ch)];
            if (pm && (!errant_only_ || errant > 0))
                kelvane3_accumulate_persist(s, dig_[static_cast<std::size_t>(c)], ana, start, pm, 0,
                                            chunk_, static_cast<int>(lhs - kPersistBelow), 1,
                                            args_.col_sat, static_cast<std::uint16_t>(reset_mask_),
                                            0, 0, inc, 0, 0);
        });
}

// Chunks start kQuietAfterReset samples after a reset ends and follow each
// other until the next reset: false when stopped (after the line).
std::uint32_t *DiffHistograms::pass_row(int k, int ch) {
    MOD_IMAGE *h = hist_[static_cast<std::size_t>(k)];
    if (!h) return nullptr;
    auto [at, made] = pass_rows_.try_emplace({k, ch});
    // A row that cannot be read (its module cut meanwhile) is not counted
    // into; the pass's end says why.
    if (made && !at->second.load(h, ch).empty()) return nullptr;
    if (!at->second || at->second.size() < slots_.num_x) return nullptr;
    return at->second.data();
}

bool DiffHistograms::store_pass_rows() {
    std::string why;
    for (auto &[key, row] : pass_rows_) {
        const std::string r = row ? row.store() : std::string("histogram row could not be read");
        if (why.empty()) why = r;
    }
    pass_rows_.clear();
    if (why.empty()) return true;
    sv_printf(cn_, "! ERROR: %s\n", why.c_str());
    return false;
}

bool DiffHistograms::scan_for_chunks(int half) {
    // The rows this pass counts into are written back whatever ends it.
    const bool scanned = scan_chunks(half);
    const bool stored = store_pass_rows();
    return scanned && stored;
}

bool DiffHistograms::scan_chunks(int half) {
    const int num_t = capture_.num_t();
    int prev = 1, timer = 0, start = -1;
    for (int i = 0; i < num_t; ++i) {
        const int resets = resets_at(i);
        // The countdown restarts when the resets end and opens a chunk
        // when it runs out.
        if (resets == 0 && prev != 0) {
            timer = kQuietAfterReset;
        } else if (timer == 1) {
            timer = 0;
            start = i;
        } else if (timer != 0) {
            --timer;
        }
        if (start != -1) {
            if (resets != 0) {
                start = -1;
            } else if (i - start == chunk_) {
                ++num_chunks_;
                histogram_chunk_at(start, half);
                start = i;
            }
        }
        prev = resets;
        if (stopped(cn_)) return false;
    }
    return true;
}

// The reset counts by card and bit, and how many chunks each channel used:
// 0, or -1 when too few.
int DiffHistograms::report() {
    const int cn = cn_;
    const int num_t = std::max(klv3_scope_mod_get_num_t(frame_.scope), 0);
    // In 64 bits: many passes over a long capture overflow an int.
    const long long per_chan = static_cast<long long>(args_.num_pass) * (num_t / chunk_);
    const long long doubling = need_upper4_ ? 2 : 1;
    const long long possible = per_chan * doubling;
    sv_printf(cn, "# Measuring reset ticks out of a total of %lld ticks\n",
              static_cast<long long>(num_t) * args_.num_pass * doubling);
    sv_printf(cn,
              "# Bit position  0     1     2     3     4     5     6     7     8     9    10    "
              "11    12    13    14\n");
    for (int c = 0; c < frame_.cards; ++c) {
        std::string line = ko::string_printf("# Card  %d: ", c);
        for (int bit = 0; bit < kResetBits; ++bit)
            line += ko::string_printf(" %5d",
                                      reset_high_[static_cast<std::size_t>(c * kResetBits + bit)]);
        sv_printf(cn, "%s\n", line.c_str());
    }
    int rc = 0;
    if (possible / kErrorShare > num_chunks_) {
        sv_printf(
            cn,
            "! ERROR: From scanning RESETS found only %d chunks out of possible %lld, so rate "
            "is too high or RESET STUCK HIGH\n",
            num_chunks_, possible);
        return -1;
    }
    if (possible / kWarnShare > num_chunks_)
        sv_printf(cn,
                  "# Warning: From scanning RESETS found only %d chunks out of possible %lld, so "
                  "suggests that rate too high or RESET STUCK HIGH\n",
                  num_chunks_, possible);
    else
        sv_printf(cn, "# From scanning resets used %d chunks out of a possible %lld\n", num_chunks_,
                  possible);
    for (int ch = frame_.first; ch <= frame_.last; ++ch) {
        const int good = num_good_[static_cast<std::size_t>(ch)];
        if (good < per_chan / kWarnShare) {
            sv_printf(cn,
                      "! ERROR Channel %d found only %d out of %lld chunks, reduce rate or "
                      "investigate leakage rate and tolerance\n",
                      ch, good, per_chan);
            rc = -1;
        } else {
            sv_printf(cn, "#  OK Channel %d : Used %4d out of %4lld chunks\n", ch, good, per_chan);
        }
    }
    return rc;
}

int DiffHistograms::run() {
    if (const int rc = check_inputs(); rc < 0) return rc;
    if (!make_modules() || !flags_.emplace(cn_, path_).ok()) return -1;
    for (int pass = 0; pass < args_.num_pass; ++pass) {
        for (int half = 0; half <= 1; ++half) {
            const int first_chan_of_card = kSecondHalfFirst * half;
            if (!kelvane3_need_this_half(path_, 0, frame_.first, frame_.last, half, frame_.cpc))
                continue;
            sv_printf(cn_, "# Source Channels = %d ... %d, pass %d\n", first_chan_of_card,
                      half ? frame_.cpc : kSecondHalfFirst - 1, pass);
            // A set-up cut short by the stop says so after its own line.
            if (!set_up_half(half)) {
                (void)stopped(cn_);
                return -1;
            }
            if (!capture_and_scan(pass, half)) return -1;
        }
    }
    if (!flags_->restore()) return -1;
    // The trigger-C histogram carries its averaging length in its first
    // word for measure-diffs.
    if (slots_.mode == 0 && hist_[4]) {
        ko::datamod::ModuleShape shape;
        const auto length = static_cast<std::uint32_t>(slots_.ave[4]);
        std::string why = ko::datamod::read_shape(hist_[4], slots_.module_name(4), shape);
        if (why.empty())
            why =
                ko::datamod::write_span(hist_[4], shape.offset_of(0, 0, 0), &length, sizeof length);
        if (!why.empty()) {
            sv_printf(cn_, "! ERROR: %s\n", why.c_str());
            return -1;
        }
    }
    return report();
}

} // namespace

int histogram_diffs(int cn, int path, const HistDiffs &h) {
    return DiffHistograms(cn, path, h).run();
}

} // namespace ko::calib
