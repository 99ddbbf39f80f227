// Run format and channel control: the format and sub-frame registers of a
// channel, the geometry they give its Histogram record, the number of time
// frames that fit in its buffer, and the channel control words.

#include "klv3/control/kelvane3_format.h"

#include "klv3/card/kelvane3_chan_regs.h"
#include "klv3/control/kelvane3m_format.h"
#include "klv3/system/kelvane3_hist_lock.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace klv3::card {
// This file's key to the whole-word fields: the control and format words its callers give whole.
class FormatWholeWords {
  public:
    // Takes the caller's word as it stands, with no composition from single fields. Every raw
    // control, format and sub-frame word in this file goes through here, so the key is made in one
    // place.
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::HistogramLock;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;
using namespace klv3::regs;
namespace fields = klv3::fields;

namespace {

// 12 bits are 4096 energy bins. The format word holds the distance from this limit, not the bits
// themselves: 10 bits are stored as a shift of 2, and klv3_read_format subtracts again.
constexpr int kMaxNbitsEng = 12;
// Time frames are limited so that a frame index and its bins fit 28 bits.
constexpr int kMaxTotalBits = 28;

int write_word(int path, int chan, int offset, klv3::card::Word word) {
    return klv3::card::write_chan_word(path, chan, 0, offset, word);
}

// A path check under the caller's name.
bool check_path(const char *name, int path) {
    // False comes with the error text already set, and the callers turn it into -2. It has to run
    // before Klv3Sys is indexed with the path.
    if (path_ok(path)) return true;
    set_error("%s: invalid path %d", name, path);
    return false;
}

// The shape a format word or request gives a channel.
struct Geometry {
    // nbits_aux1 leaves the sub-frames out, since their count need not be a power of two. They
    // come in as a factor in nbins_aux1() and frame().
    int nbits_eng = 0, nbits_aux1 = 0, nbits_aux2 = 0;
    int aux1_mode = 0, aux2_mode = 0;
    int num_sub_frames = 1, ts_divide = 1;
    std::uint32_t format_reg = 0;

    int nbins_eng() const { return 1 << nbits_eng; }
    // With 1 aux1 bit and 100 sub-frames the axis has 2 * 100 = 200 bins.
    int nbins_aux1() const { return (1 << nbits_aux1) * num_sub_frames; }
    int nbins_aux2() const { return 1 << nbits_aux2; }
    // Words of one time frame (saturated: a count of sub-frames from a
    // caller or a card never overflows it).
    long long frame() const {
        // The limit is divided by the base instead of testing the product, because a signed
        // overflow would already have happened by then. 12 energy bits and 4 sub-frames give 4096
        // * 4 = 16384 words.
        const long long base = 1LL << (nbits_eng + nbits_aux1 + nbits_aux2);
        if (num_sub_frames > std::numeric_limits<long long>::max() / base)
            return std::numeric_limits<long long>::max();
        return base * num_sub_frames;
    }
    // Sub-frames are not counted in these bits, so limit_frames depends on the three bit widths
    // alone.
    int total_bits() const { return nbits_eng + nbits_aux1 + nbits_aux2; }

    // Takes no lock itself: the caller holds the record's HistogramLock, so that the bit widths,
    // bin counts and sub-frames change together for whoever reads the record under that lock.
    void store(Histogram &h) const {
        h.nbits_eng = nbits_eng;
        h.nbits_aux1 = nbits_aux1;
        h.nbits_aux2 = nbits_aux2;
        h.nbins_eng = nbins_eng();
        h.nbins_aux1 = nbins_aux1();
        h.nbins_aux2 = nbins_aux2();
        h.aux1_mode = aux1_mode;
        h.aux2_mode = aux2_mode;
        h.num_sub_frames = num_sub_frames;
        h.ts_divide = ts_divide;
        h.format_reg = format_reg;
    }
};

// The aux1 bits of a mode, widened by one for the flags pattern 01; the
// look-up's negative code on failure.
int aux1_bits(int path, int aux1_mode, std::uint32_t flags12) {
    // The negative code must leave before the extra bit is added, or -1 would become 0 and pass
    // for a valid width. Flag patterns other than 01 add nothing.
    const int n = klv3_nbits_aux1(path, aux1_mode);
    if (n < 0) return n;
    return n + (flags12 == kFmtAux1ExtraBit ? 1 : 0);
}

// Time frames limited by the bits of a frame index and, with run flag 4, by
// the scaler frames.
long limit_frames(const Geometry &g, long tf) {
    // 12 energy and 4 aux bits leave 28 - 16 = 12 bits for the frame index, so at most 4096
    // frames. From 28 bits on a single frame is answered, which also keeps the shift count from
    // going negative.
    if (g.total_bits() >= kMaxTotalBits)
        tf = 1;
    else
        tf = std::min(tf, 1L << (kMaxTotalBits - g.total_bits()));
    return tf;
}

// Without run flag 4 the count passes through unchanged. With it, a path whose scaler_num_tf is 0
// gets 0 frames, which klv3_read_format avoids for the diagnostic view.
long limit_to_scalers(const KLV3Path &p, long tf) {
    if (p.run_flags & 4) tf = std::min<long>(tf, p.scaler_num_tf);
    return tf;
}

bool is_mini(const KLV3Path &p) {
    return p.features.generation == KelvaneGen3Mini;
}

// Sets the text only; the caller chooses the return code. The memory is given in words, the unit
// of Geometry::frame().
void too_big(const char *name, const Geometry &g, long long memory) {
    set_error("%s: Requested time frame (nbits_eng=%d, nbits_aux1=%d, nbits_aux=%d) is too big "
              "from buffer size %d",
              name, g.nbits_eng, g.nbits_aux1, g.nbits_aux2, static_cast<int>(memory));
}

// Prints and leaves the error text alone, because the call goes on: both callers set the frame
// count to 1 after it.
void allow_first_part(const char *name, const Geometry &g, long long memory) {
    print("%s: Warning Requested time frame (nbits_eng=%d, nbits_aux1=%d, nbits_aux=%d)=%ld is "
          "too big from buffer size %d, allowing first part only\n",
          name, g.nbits_eng, g.nbits_aux1, g.nbits_aux2, static_cast<long>(g.frame()),
          static_cast<int>(memory));
}

// Calls `one(c)` for channels 0..num_chan-1, stopping at the first negative
// result; the last result, or `none` without channels.
template <class F> int each_channel(int path, int none, F one) {
    // A path without channels skips the loop, so `none` decides what that means to the caller.
    // Channels done before a failing one keep their new settings.
    int rc = none;
    for (int c = 0; c < Klv3Sys[path].num_chan; ++c) {
        rc = one(c);
        if (rc < 0) return rc;
    }
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Channel control

namespace {

// Common body of the two control-word setters. keep_copy is true for the first word, whose value
// is also remembered in the path and whose good-grade mode goes into the Histogram record.
int set_control(const char *name, int path, int chan, int offset,
                const klv3::fields::WholeField &whole, std::uint32_t word, bool keep_copy) {
    if (!check_path(name, path)) return -2;
    const KLV3Path &p = Klv3Sys[path];
    if (chan < 0) {
        if (p.num_chan < 1) {
            set_error("%s: illegal channel specified (%d)", name, chan);
            return -1;
        }
        // Unlike each_channel, this loop goes on after a channel that fails, so the remaining
        // channels still get their word.
        int rc = -1;
        for (int c = 0; c < p.num_chan; ++c)
            rc = set_control(name, path, c, offset, whole, word, keep_copy);
        return rc;
    }
    if (chan >= p.num_chan) {
        set_error("%s: illegal channel specified (%d)", name, chan);
        return -1;
    }
    int leaf, c;
    // A channel number of a system path is turned into the card path that owns it and the index
    // there; the record and the explicit copy live under that pair.
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    if (keep_copy) {
        Histogram &h = Klv3Sys[leaf].histogram[c];
        {
            // The good-grade mode sits in the same record as the geometry and is changed under the
            // same lock as Geometry::store.
            HistogramLock lock(h);
            h.good_grade_mode = static_cast<int>(kGoodGradeMode.get(word));
        }
        // The copy is made before the register write, so it holds the requested word even when the
        // write then returns an error.
        Klv3Sys[leaf].explicit_chan_cont[c] = word;
    }
    // The write takes the caller's path and channel, not the resolved pair, which was needed just
    // for the record.
    return write_word(path, chan, offset, klv3::card::FormatWholeWords::place(whole, word));
}

} // namespace

int klv3_set_chan_cont(int path, int chan, std::uint32_t chan_cont) {
    return set_control("klv3_set_chan_cont", path, chan, kChanCont, klv3::fields::kChanContWord,
                       chan_cont, true);
}

int klv3_set_chan_cont2(int path, int chan, std::uint32_t chan_cont2) {
    return set_control("klv3_set_chan_cont2", path, chan, kChanCont2, klv3::fields::kChanCont2Word,
                       chan_cont2, false);
}

int klv3_get_chan_cont(int path, int chan, std::uint32_t *chan_cont) {
    if (!check_path("klv3_get_chan_cont", path)) return -2;
    return klv3_read_reg(path, chan, 0, kChanCont, 1, chan_cont);
}

int klv3_get_max_ave(int path, int chan) {
    if (!check_path("klv3_get_max_ave", path)) return -2;
    std::uint32_t word = 0;
    if (klv3_get_chan_cont(path, chan, &word) < 0) {
        // The inner text is copied first, because set_error replaces the very text that is being
        // quoted. The same pattern is used wherever a callee's text gets a prefix.
        std::string inner = klv3::error_text();
        set_error("klv3_get_max_ave: %s", inner.c_str());
        return -1;
    }
    // The code counts doublings: 0 gives 128, 3 gives 1024, and the largest 3-bit code, 7, gives
    // 16384.
    return 128 << kAveCode.get(word);
}

// ---------------------------------------------------------------------------
// Raw words

int klv3_set_format_reg(int path, int chan, std::uint32_t format) {
    // Writes the register and leaves the Histogram record alone. After a raw write,
    // klv3_read_format brings the record back in line with the card.
    if (!check_path("klv3_set_format_reg", path)) return -2;
    return write_word(path, chan, kFormat,
                      klv3::card::FormatWholeWords::place(klv3::fields::kFormatWord, format));
}

int klv3_get_format_reg(int path, int chan, std::uint32_t *format) {
    if (!check_path("klv3_get_format_reg", path)) return -2;
    return klv3_read_reg(path, chan, 0, kFormat, 1, format);
}

int klv3_set_num_sub_frames_reg(int path, int chan, std::uint32_t sub_frames) {
    if (!check_path("klv3_set_num_sub_frames_reg", path)) return -2;
    return write_word(
        path, chan, kNumSubFrames,
        klv3::card::FormatWholeWords::place(klv3::fields::kNumSubFramesWord, sub_frames));
}

int klv3_get_num_sub_frames_reg(int path, int chan, std::uint32_t *sub_frames) {
    if (!check_path("klv3_get_num_sub_frames_reg", path)) return -2;
    return klv3_read_reg(path, chan, 0, kNumSubFrames, 1, sub_frames);
}

int klv3_get_aux1_mode(int path, int chan, int *aux1_mode, int *aux1_thres) {
    if (!check_path("klv3_get_aux1_mode", path)) return -2;
    std::uint32_t word = 0;
    int rc = klv3_get_format_reg(path, chan, &word);
    if (rc < 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_get_aux1_mode: %s", inner.c_str());
        return rc;
    }
    // Both values come out of one register read, so they belong together even if the format is
    // changed between two calls.
    if (aux1_mode) *aux1_mode = static_cast<int>(kFmtAux1Mode.get(word));
    if (aux1_thres) *aux1_thres = static_cast<int>(kFmtAux1Thres.get(word));
    return 0;
}

// ---------------------------------------------------------------------------
// Run format

int klv3_format_run(int path, int chan, int aux1_mode, int aux1_thres, int aux2_cont, int flags,
                    int aux2_mode, int nbits_eng) {
    // The two zeros ask for no sub-frames; klv3_format_run_int turns both the count and the
    // divider into 1.
    return klv3_format_run_int(path, chan, aux1_mode, aux1_thres, aux2_cont, flags, aux2_mode,
                               nbits_eng, 0, 0);
}

int klv3_format_sub_frames(int path, int chan, int just_good, int just_good_thres, int flags,
                           int nbits_eng, int num_sub_frames, int ts_divide) {
    if (!check_path("klv3_format_sub_frames", path)) return -2;
    if (Klv3Sys[path].features.output_format != 3) {
        set_error("klv3_format_sub_frames: Called on firmware which does not support outputing "
                  "time stamps");
        return -1;
    }
    // Mode 15 is the one non-zero aux1 mode that klv3_format_run_int accepts together with
    // sub-frames, and aux2_cont has to be 0 for the same reason.
    return klv3_format_run_int(path, chan, just_good ? 15 : 0, just_good_thres, 0, flags, 0,
                               nbits_eng, num_sub_frames, ts_divide);
}

// Works in a fixed order: check the arguments, pack the format word, derive the geometry, test
// that a frame fits, store the geometry, then write the registers. A refusal up to the fit test
// leaves the record as it was. A positive result is a frame count, not an error.
int klv3_format_run_int(int path, int chan, int aux1_mode_in, int aux1_thres, int aux2_cont,
                        int flags, int aux2_mode, int nbits_eng, int num_sub_frames,
                        int ts_divide) {
    static constexpr const char *kName = "klv3_format_run";
    if (!check_path(kName, path)) return -2;
    KLV3Path &p = Klv3Sys[path];
    // The result is the frame count of the last channel, or 0 without channels. The first channel
    // that fails ends the loop, with the ones before it already formatted.
    if (chan < 0)
        return each_channel(path, 0, [&](int c) {
            return klv3_format_run_int(path, c, aux1_mode_in, aux1_thres, aux2_cont, flags,
                                       aux2_mode, nbits_eng, num_sub_frames, ts_divide);
        });

    if (num_sub_frames > 1) {
        if (aux1_mode_in != 0 && aux1_mode_in != 15) {
            set_error("klv3_format_run: Subframes modes is only possible with NO aux1 data, "
                      "cannot do aux1_mode=%d",
                      aux1_mode_in);
            return -1;
        }
        if (aux2_cont != 0) {
            set_error("klv3_format_run: Subframes modes is only possible with NO aux1 data, "
                      "cannot do aux2_cont=%d",
                      aux2_cont);
            return -1;
        }
        if (ts_divide < 1) {
            set_error("klv3_format_run: Subframes modes requires ts_dive>= 1, not %d", ts_divide);
            return -1;
        }
    } else {
        // Zero and negative counts become 1 too, so the factor in the geometry and the value
        // written to the register are at least 1.
        num_sub_frames = 1;
    }

    int leaf, c;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    // The upper limit also keeps the packed shift, 12 - nbits_eng, from going negative.
    if (nbits_eng < p.features.min_nbits_eng || nbits_eng > kMaxNbitsEng) {
        set_error("klv3_format_run: nbits_eng=%d, expected %d..%d", nbits_eng,
                  p.features.min_nbits_eng, kMaxNbitsEng);
        return -1;
    }
    // Every field of the format word is checked before anything is written.
    const bool sub_frames_bit = num_sub_frames > 1 || aux1_mode_in == 100;
    // Starts from the flag bits that belong in the word; other bits of `flags` are dropped here,
    // so they cannot land in a field packed below.
    std::uint32_t format_word = static_cast<std::uint32_t>(flags) & kFmtFlagsKept;
    // pack() adds the fields to the kept flags, and false ends the call with nothing stored. Aux1
    // mode 100 goes in as mode 0 with the sub-frame bit set, even with a single sub-frame.
    if (!fields::pack(kName, format_word,
                      {{fields::kFmtAux2Cont, aux2_cont},
                       {fields::kFmtEngShift, kMaxNbitsEng - nbits_eng},
                       {fields::kFmtAux2Mode, aux2_mode},
                       {fields::kFmtAux1Thres, aux1_thres},
                       {fields::kFmtAux1Mode, aux1_mode_in == 100 ? 0 : aux1_mode_in},
                       {fields::kFmtSubFrames, sub_frames_bit ? 1 : 0}}))
        return -1;
    if (is_mini(p) && klv3::mini_format_layout(path, chan, nbits_eng) != 0) return -1;

    const auto uflags = static_cast<std::uint32_t>(flags);
    Geometry g;
    g.nbits_eng = nbits_eng;
    g.nbits_aux2 = klv3_nbits_adc(path, aux2_cont);
    if (g.nbits_aux2 < 0) return g.nbits_aux2;
    g.aux1_mode = aux1_mode_in == 100 ? 0 : aux1_mode_in;
    // Uses the same two flag bits that were kept in the format word, so klv3_read_format finds the
    // same aux1 width from the register.
    g.nbits_aux1 = aux1_bits(path, g.aux1_mode, kFmtFlags12.get(uflags));
    if (g.nbits_aux1 < 0) return g.nbits_aux1;
    g.aux2_mode = aux2_mode;
    g.num_sub_frames = num_sub_frames;
    g.ts_divide = ts_divide < 1 ? 1 : ts_divide;
    g.format_reg = format_word;
    // The time frames that fit, and the memory they live in.
    Histogram &h = Klv3Sys[leaf].histogram[c];
    const long long frame = g.frame();
    const long long bufsiz = h.bufsiz;
    // `memory` is what the frame is tested against below, and `tf` how many frames go into it.
    // They differ by where a Mini keeps its histograms.
    long long tf, memory = bufsiz;
    if (!is_mini(p)) {
        tf = bufsiz / frame;
    } else if (p.readout_mode & Klv3mRd_SendHistFrames) {
        // Histogram frames carry energy bins without an aux axis, so the division is by nbins_eng.
        // One frame is held back unless run flag 0x100 is set: 409600 words with 4096 bins give 99
        // frames, or 100 with the flag.
        tf = bufsiz / g.nbins_eng() - ((p.run_flags & 0x100) ? 0 : 1);
    } else if (p.readout_mode & Klv3mRd_SendHistList) {
        tf = bufsiz / frame;
    } else {
        // The histograms stay in card memory, so the count comes from the laid-out card frames,
        // and the host buffer size plays no part.
        tf = p.hist_frames_num_tf;
        memory = static_cast<long long>(g.nbins_eng()) * Klv3Sys[leaf].hist_frames_num_tf;
    }
    if (is_mini(p) && h.diag_bufsiz != 0) {
        const long long diag = h.diag_bufsiz;
        // With a diagnostic buffer this test replaces the one against `memory`. For a buffer of
        // 65536 words, a frame of up to 65536 fits, one up to 131072 is allowed with its first
        // part as one frame, and a larger one is refused.
        if (frame > 2 * diag) {
            too_big(kName, g, diag);
            return -1;
        }
        if (frame > diag) {
            allow_first_part(kName, g, diag);
            tf = 1;
        }
    } else if (frame > memory) {
        too_big(kName, g, memory);
        return -1;
    }
    tf = limit_frames(g, static_cast<long>(tf));

    // The geometry changes only for a format the buffer can hold, so the
    // receive threads never see a frame larger than their memory.
    {
        HistogramLock lock(h);
        g.store(h);
    }
    print("klv3_format_run: nbins_eng=%d, nbins_aux1=%d, nbins_aux2=%d, max_num_dets=%d\n",
          g.nbins_eng(), g.nbins_aux1(), g.nbins_aux2(), klv3_get_max_num_chan(path));
    print("klv3_format_run: Determined num_tf=%d\n", static_cast<int>(tf));

    // The record already holds the new geometry here. If a register write fails, klv3_read_format
    // can set the record again from what the card holds.
    if (klv3_set_format_reg(path, chan, g.format_reg) < 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_format_run: %s", inner.c_str());
        return -1;
    }
    if (klv3_set_num_sub_frames_reg(path, chan, static_cast<std::uint32_t>(num_sub_frames)) < 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_format_run: Cannot set num_sub_frames_reg: %s", inner.c_str());
        return -1;
    }
    // Runs once the record and both registers carry the new sub-frame count, and before the
    // returned count is limited by the scaler frames.
    klv3_update_scalar_num_sub_frames(path);
    return static_cast<int>(limit_to_scalers(p, static_cast<long>(tf)));
}

// ---------------------------------------------------------------------------
// Read-back

int klv3_read_format(int path, int chan, int diag_hist, int *num_used_chanP, int *nbins_eng,
                     int *nbins_aux1, int *nbins_aux2, int *nbins_tf) {
    static constexpr const char *kName = "klv3_read_format";
    if (!check_path(kName, path)) return -2;
    KLV3Path &p = Klv3Sys[path];
    // The channels before the last are read to refresh their records, and their results are
    // dropped. The last one fills the outputs and gives the return code. A path without channels
    // ends up reading channel 0.
    if (chan < 0) {
        for (int c = 0; c + 1 < p.num_chan; ++c)
            klv3_read_format(path, c, diag_hist, nullptr, nullptr, nullptr, nullptr, nullptr);
        return klv3_read_format(path, std::max(p.num_chan - 1, 0), diag_hist, num_used_chanP,
                                nbins_eng, nbins_aux1, nbins_aux2, nbins_tf);
    }

    std::uint32_t word = 0, sub_frames = 0;
    int rc = klv3_get_format_reg(path, chan, &word);
    if (rc == 0) rc = klv3_get_num_sub_frames_reg(path, chan, &sub_frames);
    if (rc < 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_read_format: %s", inner.c_str());
        return rc;
    }
    int leaf, c;
    rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;

    Geometry g;
    g.format_reg = word;
    g.aux1_mode = static_cast<int>(kFmtAux1Mode.get(word));
    g.nbits_aux1 = aux1_bits(path, g.aux1_mode, kFmtFlags12.get(word));
    if (g.nbits_aux1 < 0) return g.nbits_aux1;
    g.nbits_aux2 = klv3_nbits_adc(path, static_cast<int>(kFmtAux2Cont.get(word)));
    if (g.nbits_aux2 < 0) return g.nbits_aux2;
    // Reverses the packing of klv3_format_run_int: a stored shift of 2 gives 12 - 2 = 10 bits.
    g.nbits_eng = kMaxNbitsEng - static_cast<int>(kFmtEngShift.get(word));
    // A word from a card that was never formatted, or damaged, must not
    // give a shift count outside the energy range.
    if (g.nbits_eng < p.features.min_nbits_eng) {
        set_error("klv3_read_format: Chan %d: format word 0x%08X gives nbits_eng=%d, expected "
                  "%d..%d",
                  chan, word, g.nbits_eng, p.features.min_nbits_eng, kMaxNbitsEng);
        return -1;
    }
    g.aux2_mode = static_cast<int>(kFmtAux2Mode.get(word));
    // Tests the count against the largest int shifted down by the aux1 bits, so that nbins_aux1()
    // cannot overflow. With 4 aux1 bits the largest accepted count is 134217727.
    if (sub_frames > static_cast<std::uint32_t>(std::numeric_limits<int>::max() >> g.nbits_aux1)) {
        set_error("klv3_read_format: Chan %d: num_sub_frames=%u does not fit the aux1 axis", chan,
                  sub_frames);
        return -1;
    }
    // A register still at 0 means no sub-frames, which the geometry expresses as a factor of 1.
    g.num_sub_frames = sub_frames == 0 ? 1 : static_cast<int>(sub_frames);
    // The divider is in neither of the two registers read, so the record gets the neutral value 1.
    g.ts_divide = 1;

    Histogram &h = Klv3Sys[leaf].histogram[c];
    {
        HistogramLock lock(h);
        g.store(h);
    }
    // The number of used channels is asked for only when the caller wants it; otherwise null is
    // passed on.
    int mini_used = 0;
    if (is_mini(p))
        if (int mrc =
                klv3::mini_read_format_card(path, chan, num_used_chanP ? &mini_used : nullptr);
            mrc != 0)
            return mrc;

    if (nbins_eng) *nbins_eng = g.nbins_eng();
    const long long frame = g.frame();
    const long long bufsiz = h.bufsiz;
    // These are the axes reported to the caller. They shrink to 1 where the chosen view has no aux
    // axis, while the record keeps the full geometry.
    int out_aux1 = g.nbins_aux1(), out_aux2 = g.nbins_aux2();
    long long tf = 0, memory = bufsiz;
    if (!is_mini(p)) {
        if (diag_hist == 1) {
            // Diagnostic histograms exist on the Kelvane3 Mini only.
            if (nbins_eng) *nbins_eng = 0;
            if (nbins_aux1) *nbins_aux1 = 0;
            if (nbins_aux2) *nbins_aux2 = 0;
            too_big(kName, g, 0);
            return -1;
        }
        if (frame > bufsiz) {
            too_big(kName, g, bufsiz);
            return -1;
        }
        tf = bufsiz / frame;
    } else {
        if (diag_hist == 0 && (p.readout_mode & Klv3mRd_SendHistFrames)) {
            out_aux1 = out_aux2 = 1;
            // The same formula as in klv3_format_run_int. The two must stay in step, or the
            // read-back would report another frame count than the format call answered.
            tf = bufsiz / g.nbins_eng() - ((p.run_flags & 0x100) ? 0 : 1);
        } else if (diag_hist == 0 && (p.readout_mode & Klv3mRd_SendHistList)) {
            tf = bufsiz / frame;
        } else if (diag_hist == 0) {
            out_aux1 = out_aux2 = 1;
            tf = p.hist_frames_num_tf;
            memory = static_cast<long long>(g.nbins_eng()) * Klv3Sys[leaf].hist_frames_num_tf;
        } else if (diag_hist == 1) {
            // Without a diagnostic buffer `memory` is 0: the count becomes 0 and the size test
            // below is skipped, so the call still succeeds.
            memory = h.diag_bufsiz;
            // The card's diagnostic buffer: one frame when it holds less.
            tf = h.diag_bufsiz != 0 && memory < frame ? 1 : memory / frame;
        } else {
            tf = bufsiz / frame;
        }
        // Same tolerance as in klv3_format_run_int: up to twice the memory is let through as a
        // single partial frame, and anything larger is refused.
        if (memory > 0 && frame > memory) {
            if (frame > 2 * memory) {
                too_big(kName, g, memory);
                return -1;
            }
            allow_first_part(kName, g, memory);
            tf = 1;
        }
    }
    if (nbins_aux1) *nbins_aux1 = out_aux1;
    if (nbins_aux2) *nbins_aux2 = out_aux2;
    // The diagnostic buffer keeps its own frames while no scaler frames
    // are laid out.
    tf = is_mini(p) && diag_hist == 1 && p.scaler_num_tf == 0
             ? limit_frames(g, static_cast<long>(tf))
             : limit_to_scalers(p, limit_frames(g, static_cast<long>(tf)));
    if (num_used_chanP) *num_used_chanP = is_mini(p) ? mini_used : p.num_chan;
    klv3_update_scalar_num_sub_frames(path);
    print("klv3_read_format: diag_hist=%d, nbins_eng=%d, nbins_aux1=%d, nbins_aux2=%d, "
          "num_tf=%d\n",
          diag_hist, g.nbins_eng(), out_aux1, out_aux2, static_cast<int>(tf));
    if (nbins_tf) *nbins_tf = static_cast<int>(tf);
    return 0;
}
