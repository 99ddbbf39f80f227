// Random-access read checks of sub-frame scalers and histograms.

#include "calib/playback/sf_read_check.h"

#include "calib/common/calib_common.h"
#include "common/string_printf.h"
#include "klv3/control/kelvane3_dtc_read.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "session_api/session_api.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace ko::calib {

namespace {

// Checks that reading part of the sub-frame data gives the same values as reading all of it. A
// Stage reads the whole block once as the reference, then reads it again piece by piece and as
// overlapping regions, comparing each value with the reference. One stage runs on raw counts and a
// second on dead-time corrected doubles; both add to one error count, which decides the result.
// Reads go through the SfReads interface and messages through a callback, so the comparison itself
// does not depend on the session or the library.
constexpr int kPrintLimit = 99;
// The most histogram bins a check reads into memory (a few hundred MB with
// the corrected copies).
constexpr long long kMaxCheckValues = 1LL << 24;

// Callers may offer ranges computed from a small n and rely on this to drop the impossible ones.
// With n = 1, {n - 2, 1} starts at -1 and {0, n - 1} has count 0, so both are rejected.
bool usable(SfRange r, int n) {
    return r.first >= 0 && r.first < n && r.first + r.count <= n && r.count >= 1;
}
// Keeps the order and any duplicates, so for small n the same range can be read more than once.
std::vector<SfRange> keep_usable(std::initializer_list<SfRange> all, int n) {
    std::vector<SfRange> out;
    for (SfRange r : all)
        if (usable(r, n)) out.push_back(r);
    return out;
}

// Binds the read interface to one path. In both f (first) and n (count) the order is inner index,
// sub-frame, channel, frame.
class LibraryReads final : public SfReads {
  public:
    explicit LibraryReads(int path) : path_(path) {}
    int raw(SfReadKind kind, std::uint32_t *to, const int f[4], const int n[4]) override {
        if (kind == SfReadKind::scalers)
            return klv3_scaler_read_sf(path_, to, unsigned(f[0]), unsigned(f[1]), unsigned(f[2]),
                                       unsigned(f[3]), unsigned(n[0]), unsigned(n[1]),
                                       unsigned(n[2]), unsigned(n[3]));
        return klv3_histogram_read4d(path_, to, f[0], f[1], f[2], f[3], n[0], n[1], n[2], n[3]);
    }
    // The scalers pointer is used only for histograms; a corrected scaler read ignores it.
    int corrected(SfReadKind kind, double *to, double *scalers, const int f[4],
                  const int n[4]) override {
        if (kind == SfReadKind::scalers)
            return klv3_scaler_dtc_read_sf(path_, to, unsigned(f[0]), unsigned(f[1]),
                                           unsigned(f[2]), unsigned(f[3]), unsigned(n[0]),
                                           unsigned(n[1]), unsigned(n[2]), unsigned(n[3]));
        return klv3_hist_dtc_read4d(path_, to, scalers, f[0], f[1], f[2], f[3], n[0], n[1], n[2],
                                    n[3]);
    }
    std::string error() const override { return klv3_get_error_message(); }

  private:
    int path_;
};

// One stage of the check over values of type V (raw: 32-bit counts, with
// dead-time correction: doubles).
template <typename V> class Stage {
  public:
    // Keeps references to reads, errors and say, so all three must outlive the stage.
    Stage(SfReadKind kind, SfReads &reads, int F, int Ch, int S, int &errors, const SayLine &say)
        : kind_(kind), reads_(reads), F_(F), Ch_(Ch), S_(S),
          inner_(kind == SfReadKind::scalers ? kSfScalers : kSfEnergies), errors_(errors),
          say_(say) {}

    // 0, or the negative result to return.
    int run();

  private:
    static constexpr bool kCorrected = std::is_same_v<V, double>;

    const char *dtc_name() const { return kCorrected ? "Using DTC" : "No DTC"; }
    // Position in the full block, with the inner index running fastest, then sub-frame, channel
    // and frame. With S = 2 and Ch = 4, the value (3, 1, 2, 0) lies at ((0 x 4 + 2) x 2 + 1) x
    // inner_ + 3 = 5 x inner_ + 3.
    std::size_t index(int i, int sf, int ch, int tf) const {
        return ((std::size_t(tf) * std::size_t(Ch_) + std::size_t(ch)) * std::size_t(S_) +
                std::size_t(sf)) *
                   std::size_t(inner_) +
               std::size_t(i);
    }
    // Reports a failed read itself, so callers just pass the negative result up without a message
    // of their own.
    int read(V *to, double *scalers, const int f[4], const int n[4]) {
        int rc;
        if constexpr (kCorrected)
            rc = reads_.corrected(kind_, to, scalers, f, n);
        else
            rc = reads_.raw(kind_, to, f, n);
        if (rc < 0)
            say_(ko::string_printf(kind_ == SfReadKind::scalers
                                       ? "! ERROR reading scalar data : %s\n"
                                       : "! ERROR reading histogram data : %s\n",
                                   reads_.error().c_str()));
        return rc;
    }
    // A difference at (i, sf, ch, tf); `header` is printed before the
    // first printed difference of its group.
    void differs(const std::string &header, bool &header_done, int i, int sf, int ch, int tf,
                 V read, V expected, long src_offset) {
        // Counting goes on beyond the limit, so the final total is complete while only the first
        // 99 differences are printed. The count spans both stages, which means a noisy raw stage
        // can leave the corrected stage with nothing printed, headers included.
        if (++errors_ <= kPrintLimit) {
            if (!header_done) say_(header);
            header_done = true;
            if constexpr (kCorrected)
                say_(ko::string_printf("# ERROR at (%d, %d, %d, %d) read=%g expected=%g\n", i, sf,
                                       ch, tf, read, expected));
            else if (src_offset >= 0)
                say_(ko::string_printf(
                    "# ERROR at (%d, %d, %d, %d) read=%d expected=%d at src_offset=%d\n", i, sf, ch,
                    tf, int(read), int(expected), int(src_offset)));
            else
                say_(ko::string_printf("# ERROR at (%d, %d, %d, %d) read=%d expected=%d\n", i, sf,
                                       ch, tf, int(read), int(expected)));
        }
    }
    int point_pass();
    int region_pass();
    // ^C, or the client has gone: the check ends.
    bool interrupted() const {
        // Prints its line on each call that finds a stop, so a caller must return at once rather
        // than ask again.
        if (!sv_should_stop()) return false;
        say_("STOPPED By ^c\n");
        return true;
    }

    SfReadKind kind_;
    SfReads &reads_;
    int F_, Ch_, S_, inner_;
    int &errors_;
    const SayLine &say_;
    std::vector<V> full_, part_;
    std::vector<double> full_scalers_, part_scalers_;
};

// The reference read has to succeed before either pass, since both compare against full_ and
// neither checks whether it was filled.
template <typename V> int Stage<V>::run() {
    // The index of the first value of frame F_, one past the last frame, is the size of the whole
    // block.
    const std::size_t total = index(0, 0, 0, F_);
    const bool with_scalers = kCorrected && kind_ == SfReadKind::mca;
    try {
        full_.assign(total, V{});
        // As large as full_, because the region pass also asks for ranges that cover a whole
        // dimension, up to the complete block.
        part_.assign(total, V{});
        if (with_scalers) {
            full_scalers_.assign(std::size_t(kSfScalers) * S_ * Ch_ * F_, 0.0);
            part_scalers_.assign(full_scalers_.size(), 0.0);
        }
    } catch (const std::bad_alloc &) {
        say_("! ERROR: Out of memory\n");
        return -1;
    }
    const int f[4] = {0, 0, 0, 0}, n[4] = {inner_, S_, Ch_, F_};
    if (const int rc = read(full_.data(), with_scalers ? full_scalers_.data() : nullptr, f, n);
        rc < 0)
        return rc;
    if (const int rc = point_pass(); rc < 0) return rc;
    return region_pass();
}

// Reads the smallest units: single values for scalers, one whole spectrum per sub-frame, channel
// and frame for histograms. Each result lands at the start of part_, whatever its position in the
// full block.
template <typename V> int Stage<V>::point_pass() {
    const std::string header =
        kind_ == SfReadKind::scalers
            ? ko::string_printf("# ERROR reading point at a time %s\n", dtc_name())
            : ko::string_printf("# ERROR reading MCA at a time %s\n", dtc_name());
    bool header_done = false;
    // For histograms the step equals inner_, so the i0 loop runs once; for scalers it makes inner_
    // separate reads.
    const int step = kind_ == SfReadKind::scalers ? 1 : inner_;
    for (int tf = 0; tf < F_; ++tf)
        for (int ch = 0; ch < Ch_; ++ch) {
            // Asked once per channel rather than per read, so a stop takes effect after the
            // current channel's sub-frames are done.
            if (interrupted()) return -1;
            for (int sf = 0; sf < S_; ++sf)
                for (int i0 = 0; i0 < inner_; i0 += step) {
                    const int f[4] = {i0, sf, ch, tf}, n[4] = {step, 1, 1, 1};
                    // Passes no scaler buffer even for corrected histograms; their scalers are
                    // compared in the region pass only.
                    if (const int rc = read(part_.data(), nullptr, f, n); rc < 0) return rc;
                    for (int i = 0; i < step; ++i) {
                        const V want = full_[index(i0 + i, sf, ch, tf)];
                        // Exact comparison, for doubles too: both reads are expected to yield
                        // identical values, with no tolerance. A NaN on either side counts as a
                        // difference.
                        if (part_[std::size_t(i)] != want)
                            differs(header, header_done, i0 + i, sf, ch, tf, part_[std::size_t(i)],
                                    want, -1);
                    }
                }
        }
    return 0;
}

// Tries every combination of the frame, channel, sub-frame and inner ranges, at most 8 x 8 x 11 x
// 11 = 7744 reads per stage. The ranges mix single items, both ends and nearly full spans, so that
// offsets and counts are exercised in each dimension together.
template <typename V> int Stage<V>::region_pass() {
    const auto frames = sf_outer_ranges(F_), chans = sf_outer_ranges(Ch_),
               subs = sf_sub_frame_ranges(S_), inners = sf_inner_ranges(kind_);
    const bool with_scalers = kCorrected && kind_ == SfReadKind::mca;
    for (SfRange fr : frames)
        for (SfRange cr : chans)
            for (SfRange sr : subs)
                for (SfRange ir : inners) {
                    if (interrupted()) return -1;
                    if (ir.first + ir.count > inner_) continue;
                    const int f[4] = {ir.first, sr.first, cr.first, fr.first},
                              n[4] = {ir.count, sr.count, cr.count, fr.count};
                    // Clears what the previous region left behind; otherwise a value this read
                    // failed to write could match by accident.
                    std::fill(part_.begin(), part_.end(), V{});
                    std::fill(part_scalers_.begin(), part_scalers_.end(), 0.0);
                    if (const int rc =
                            read(part_.data(), with_scalers ? part_scalers_.data() : nullptr, f, n);
                        rc < 0)
                        return rc;
                    const std::string header = ko::string_printf(
                        "# ERROR reading region (%d, %d, %d, %d) for (%d, %d, %d, %d) %s\n", f[0],
                        f[1], f[2], f[3], n[0], n[1], n[2], n[3], dtc_name());
                    bool header_done = false;
                    // The region comes back packed, without gaps for what was not asked for, so
                    // these positions run on through all the loops and are never reset. With n =
                    // {2, 3, 1, 1}, the second sub-frame starts at at = 2, while src jumps by
                    // inner_ in the full block.
                    std::size_t at = 0, sat = 0;
                    for (int l = 0; l < n[3]; ++l)
                        for (int k = 0; k < n[2]; ++k)
                            for (int j = 0; j < n[1]; ++j) {
                                const int tf = f[3] + l, ch = f[2] + k, sf = f[1] + j;
                                for (int i = 0; i < n[0]; ++i, ++at) {
                                    const std::size_t src = index(f[0] + i, sf, ch, tf);
                                    if (part_[at] != full_[src])
                                        differs(header, header_done, f[0] + i, sf, ch, tf,
                                                part_[at], full_[src], long(src));
                                }
                                if (!with_scalers) continue;
                                // The full set of scalers is expected for each sub-frame whatever
                                // inner range was requested, so sat moves by kSfScalers here and
                                // not by n[0].
                                for (int s = 0; s < kSfScalers; ++s, ++sat) {
                                    const double want =
                                        full_scalers_[((std::size_t(tf) * std::size_t(Ch_) +
                                                        std::size_t(ch)) *
                                                           std::size_t(S_) +
                                                       std::size_t(sf)) *
                                                          kSfScalers +
                                                      std::size_t(s)];
                                    if (part_scalers_[sat] == want) continue;
                                    // Shares the error count, the print limit and the region's
                                    // header with the value differences above.
                                    if (++errors_ <= kPrintLimit) {
                                        if (!header_done) say_(header);
                                        header_done = true;
                                        say_(ko::string_printf(
                                            "# ERROR at scalars: (%d, %d, %d, %d) read=%g "
                                            "expected=%g\n",
                                            s, sf, ch, tf, part_scalers_[sat], want));
                                    }
                                }
                            }
                }
    return 0;
}

} // namespace

// For n = 4 all eight ranges are kept; for n = 1 only {0, 1} remains, three times over.
std::vector<SfRange> sf_outer_ranges(int n) {
    return keep_usable(
        {{0, 1}, {1, 1}, {n - 2, 1}, {n - 1, 1}, {0, n}, {0, n - 1}, {1, n - 1}, {0, n - 2}}, n);
}

// Adds ranges from the middle: with S = 8, {4, 2} and {5, 2}. Below S = 4 the quarter is 0 and
// both are dropped.
std::vector<SfRange> sf_sub_frame_ranges(int S) {
    return keep_usable({{0, 1},
                        {1, 1},
                        {S - 2, 1},
                        {S - 1, 1},
                        {S / 2, 1},
                        {S / 2, S / 4},
                        {S / 2 + 1, S / 4},
                        {0, S},
                        {0, S - 1},
                        {1, S - 1},
                        {0, S - 2}},
                       S);
}

// Mixes odd and even starts with odd and even lengths; {5, 12} covers bins 5 to 16 and {1, 4095}
// bins 1 to 4095.
std::vector<SfRange> sf_inner_ranges(SfReadKind kind) {
    if (kind == SfReadKind::scalers)
        return keep_usable({{0, 1},
                            {1, 1},
                            {2, 2},
                            {4, 2},
                            {7, 1},
                            {8, 1},
                            {4, 3},
                            {0, 9},
                            {0, 8},
                            {1, 8},
                            {0, 7}},
                           kSfScalers);
    return keep_usable({{0, 1},
                        {1, 1},
                        {2, 2},
                        {5, 12},
                        {6, 13},
                        {7, 15},
                        {8, 17},
                        {0, 4096},
                        {0, 4095},
                        {1, 4095},
                        {0, 4094}},
                       kSfEnergies);
}

std::unique_ptr<SfReads> library_sf_reads(int path) {
    return std::make_unique<LibraryReads>(path);
}

// Returns 0 only if both stages ran to the end without a difference. A failed read, a stop or lack
// of memory returns early with the negative result and no closing line; differences alone do not
// stop the check, but give -1 at the end.
int check_sf_reads(SfReadKind kind, SfReads &reads, int frames, int chans, int sub_frames,
                   const SayLine &say) {
    int errors = 0;
    {
        // The inner scope frees the raw buffers before the corrected stage allocates its larger
        // ones.
        Stage<std::uint32_t> raw(kind, reads, frames, chans, sub_frames, errors, say);
        if (const int rc = raw.run(); rc < 0) return rc;
    }
    {
        Stage<double> corrected(kind, reads, frames, chans, sub_frames, errors, say);
        if (const int rc = corrected.run(); rc < 0) return rc;
    }
    if (errors == 0) {
        say("# Finished with no errors\n");
        return 0;
    }
    say(ko::string_printf("! Finished with %d errors\n", errors));
    return -1;
}

int check_sf_read_command(int cn, int path, SfReadKind kind, std::optional<int> num_tf) {
    // One frame unless given; an explicit 0 is not replaced by the default and is refused below.
    const int F = num_tf.value_or(1);
    const int S = klv3_scaler_get_num_sub_frames(path);
    const int Ch = klv3_get_num_chan(path);
    if (S < 1 || Ch < 1) {
        sv_printf(cn, "! ERROR: determining number of sub-frames or channels : %s\n",
                  klv3_get_error_message());
        return -1;
    }
    if (F < 1) {
        sv_printf(cn, "! ERROR: num-tf must be 1 or more, not %d\n", F);
        return -1;
    }
    // The check holds every value of the frames twice, as read and as
    // corrected.
    const long long values = static_cast<long long>(kSfEnergies) * S * Ch * F;
    if (values > kMaxCheckValues) {
        sv_printf(cn,
                  "! ERROR: num-tf %d needs %lld values of %d sub-frames and %d channels, more "
                  "than the %lld the check holds\n",
                  F, values, S, Ch, kMaxCheckValues);
        return -1;
    }
    const auto reads = library_sf_reads(path);
    // A string_view need not end in a null character, hence the explicit length in the format.
    return check_sf_reads(kind, *reads, F, Ch, S, [cn](std::string_view l) {
        sv_printf(cn, "%.*s", int(l.size()), l.data());
    });
}

} // namespace ko::calib
