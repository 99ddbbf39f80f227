// Register initialisation, look-up memory defaults and the tables that
// operators and calibration replace: quotients with a gain scaling, regions
// of interest, pile-up times and the crosstalk map, each sent to the card's
// look-up memory or to the channel's software table as the firmware says.

#include "klv3/card/kelvane3_lut.h"

#include "common/user_file.h"
#include "klv3/card/kelvane3_chan_regs.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/system/kelvane3_hist_lock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using klv3::HistogramLock;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

constexpr int kFirstRegion = 1, kLastRegion = 13;
constexpr int kRoiRegion = 4, kPileupRegion = 7, kXtkMapRegion = 12;
constexpr int kEnergies = 4096;               // input energies of a spectrum
// This value doubles as the highest input energy and as the mark of an unclaimed table entry,
// which klv3_set_roi relies on to detect overlaps.
constexpr int kRoiOthers = kEnergies - 1;     // the bin of energies outside every region
constexpr int kPileupEntries = kEnergies / 2; // one entry per two energies
constexpr int kMaxPileupWidth = 127;
constexpr int kXtkWords = 256;
constexpr int kMaxB2bStream = 6;

bool check_path(const char *name, int path) {
    if (path_ok(path)) return true;
    set_error("%s: invalid path %d", name, path);
    return false;
}

// The channels a call applies to: every channel for a negative chan.
std::vector<int> chosen_channels(int path, int chan) {
    // A non-negative channel is passed through unchecked, so callers must bound it themselves or
    // let klv3_resolve_path refuse it. The path must be open, since num_chan is read from it.
    std::vector<int> out;
    if (chan >= 0) {
        out.push_back(chan);
    } else {
        for (int c = 0; c < Klv3Sys[path].num_chan; ++c) out.push_back(c);
    }
    return out;
}

// The register block every channel starts from: every word clear but
// reset A's.
std::array<klv3::card::Word, klv3::regs::kBlockWords> default_block() {
    std::array<klv3::card::Word, klv3::regs::kBlockWords> w{};
    w[klv3::regs::kReset] = klv3::card::Word::constant(klv3::regs::kResetADefault);
    return w;
}

// The rounded reciprocal 2^31 / i, scaled by a positive finite s, in the
// 32-bit word the card divides by: a quotient past the word saturates at
// its top, so the table never rises with i.
std::uint32_t quotient(int i, double s) {
    // Adding half the divisor turns the truncating division into rounding. For i = 3 the numerator
    // is 2147483649 and the result 715827883, where plain truncation would give 715827882. The
    // divisor must be at least 1.
    const std::int64_t numerator = (std::int64_t{1} << 31) + i / 2;
    // Zero or a negative scaling means no scaling. The largest result here is 2^31 for i = 1,
    // which fits the word without a cap.
    if (!(s > 0.0)) return static_cast<std::uint32_t>(numerator / i);
    // The numerator is scaled before the division, so the quotient is truncated only once at the
    // end. With i = 1 and a scaling of 2 this gives 2^32, one too many for the word, and the cap
    // below returns 0xFFFFFFFF.
    const double scaled = std::trunc(static_cast<double>(numerator) * s);
    // Past the 64-bit range the product saturates.
    constexpr double kTop = 9.2233720368547748e18;
    // Converting a double that is too large for a 64-bit integer is undefined in C++, so the
    // comparison has to come before the cast. kTop lies just below 2^63.
    const std::int64_t n = scaled >= kTop ? std::numeric_limits<std::int64_t>::max()
                                          : static_cast<std::int64_t>(scaled);
    constexpr std::int64_t kWordTop = 0xFFFFFFFF;
    return static_cast<std::uint32_t>(std::min(n / i, kWordTop));
}

// The default content of a region's first `size` words.
void fill_default(int region, double scaling, std::vector<std::uint32_t> &buf, int size) {
    // The buffer must hold at least `size` words; anything beyond them is left from an earlier
    // fill. The scaling is used by region 3 alone.
    for (int i = 0; i < size; ++i) {
        const auto u = static_cast<std::uint32_t>(i);
        std::uint32_t v = 0;
        switch (region) {
        case 3:
            // Entry i holds the reciprocal of i + 1, which keeps entry 0 from dividing by zero.
            v = quotient(i + 1, scaling);
            break;
        case kRoiRegion:
            // The identity mapping: each energy goes to the bin of the same number.
            v = u;
            break;
        case kPileupRegion:
            // All bits set is the widest value for a card's table. When the same buffer goes to
            // the software table, each entry is cut to 8 bits and becomes 255.
            v = 0xFFFFFFFFu;
            break;
        case 11:
            v = u & 15;
            break;
        case kXtkMapRegion:
            // The same pattern that klv3_bram_init_xtk writes when enabled: the low four bits
            // repeat 0 to 15 under fixed upper bits, so entry 18 holds 0xC2.
            v = 0xC0u | (u & 15);
            break;
        default:
            v = 0;
            break;
        }
        buf[static_cast<std::size_t>(i)] = v;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Register blocks

namespace {

// Writes `size` words of a table (a default block, a look-up memory) into a
// channel's region: a table's words are written whole.
int write_table(int path, int chan, int region, int offset, int size, const std::uint32_t *table) {
    return klv3::card::write_chan_table(path, chan, region, offset, table, size);
}

} // namespace

int klv3_register_init(int path, int chan) {
    if (!check_path("klv3_register_init", path)) return -2;
    const auto words = default_block();
    // The channel is handed on as given, negative included, so this one call stands for the whole
    // selection while the loop below handles the software state channel by channel.
    int rc = klv3::card::write_chan_words(path, chan, 0, 0, words.data(), klv3::regs::kBlockWords);
    if (rc != 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_register_init: Write failed: %s", inner.c_str());
        return rc;
    }
    const KLV3Path &p = Klv3Sys[path];
    for (int c : chosen_channels(path, chan)) {
        int leaf, k;
        rc = klv3_resolve_path(path, c, &leaf, &k);
        if (rc < 0) return rc;
        // Per-channel software state lives on the leaf path under the leaf's own channel number,
        // so a node's channel has to be resolved first. It is reset together with the registers so
        // that both start from the same point.
        Klv3Sys[leaf].explicit_chan_cont[k] = 0;
    }
    // A single channel is finished here; only the all-channels form goes on to the spare slots.
    if (chan >= 0) return 0;
    // Channel slots that the system does not use are quietened too.
    for (int card = 0; card < p.num_cards && card < KLV3_MAX_CARDS; ++card) {
        const int leaf = p.type == 1 ? p.sub_path[card] : path;
        if (!klv3::path_in_range(leaf)) {
            set_error("klv3_register_init: resolved illegal sub path (path=%d) for card %d", leaf,
                      card);
            return -4;
        }
        const KLV3Path &l = Klv3Sys[leaf];
        // Slots are counted within the leaf: with 8 channels in use out of 10, slots 8 and 9 get
        // the default block. The write itself still names the caller's path and card.
        for (int slot = l.num_chan; slot < l.max_num_chan; ++slot) {
            if (klv3::card::write_unused_words(path, card, slot, 0, 0, words.data(),
                                               klv3::regs::kBlockWords) != 0) {
                std::string inner = klv3::error_text();
                set_error("klv3_register_init: Writing unused register card=%d, chan=%d failed: "
                          "%s",
                          card, slot, inner.c_str());
                // A failure here gives -1 instead of the write's own code, which survives only in
                // the quoted text.
                return -1;
            }
        }
    }
    return 0;
}

namespace {

// Each trigger selected by its own number (0x3210).
klv3::card::Word default_trigger_select() {
    klv3::card::Word w;
    for (int i = 0; i < 4; ++i) w = klv3::card::set_in(w, klv3::fields::kTrigSelect[i], i);
    return w;
}

} // namespace

int klv3_glob_register_init(int path, int card) {
    if (!check_path("klv3_glob_register_init", path)) return -2;
    const KLV3Path &p = Klv3Sys[path];
    // There is no lower bound because a negative card selects all of them.
    if (card >= p.num_cards) {
        set_error("klv3_glob_register_init: Invalid card number %d", card);
        return -3;
    }
    // A Kelvane3 path succeeds without any write, as the calls below use the register family of
    // the newer generations. The test follows the card check, so a bad card number is still
    // reported.
    if (p.features.generation == KelvaneGen3) return 0;
    const int first = card < 0 ? 0 : card;
    const int last = card < 0 ? p.num_cards - 1 : card;
    // Wraps each write so that a failure gets this function's name in the text while the write's
    // own code goes back to the caller.
    auto write = [&](int k, int offset, klv3::card::Word value) {
        int rc = klv3::card::write_glob4_word(path, k, offset, value);
        if (rc != 0) {
            std::string inner = klv3::error_text();
            set_error("klv3_glob_register_init: Write failed: %s", inner.c_str());
        }
        return rc;
    };
    constexpr int kTriggerSelect = 14, kBoardNumber = 0;
    for (int k = first; k <= last; ++k)
        if (int rc = write(k, kTriggerSelect, default_trigger_select()); rc != 0) return rc;
    // Only Kelvane4 cards are numbered, each with its index in the given path. This is a second
    // pass, so the trigger selection is in place on all chosen cards before the first number is
    // written.
    if (p.features.generation == KelvaneGen4)
        for (int k = first; k <= last; ++k)
            if (int rc =
                    write(k, kBoardNumber, klv3::card::place_word(klv3::fields::kBoardNumber, k));
                rc != 0)
                return rc;
    return 0;
}

// ---------------------------------------------------------------------------
// Look-up memory defaults

int klv3_bram_init(int path, int chan, int region, double scaling) {
    if (!check_path("klv3_bram_init", path)) return -2;
    // A scaling that is not a number would leave the card dividing by
    // nonsense: it is refused before anything is written.
    if (!std::isfinite(scaling)) {
        set_error("klv3_bram_init: scaling %g is not a finite number", scaling);
        return -1;
    }
    // Only the upper end is checked, since a negative channel means all of them. The region check
    // below works the same way, and region 0 is refused.
    if (chan >= Klv3Sys[path].num_chan) {
        set_error("klv3_bram_init: invalid chan %d", chan);
        return -6;
    }
    if (region >= 0 && (region < kFirstRegion || region > kLastRegion)) {
        set_error("klv3_bram_init: region %d is out of range 1 to %d", region, kLastRegion);
        return -6;
    }
    const int first = region < 0 ? kFirstRegion : region;
    const int last = region < 0 ? kLastRegion : region;
    const std::vector<int> chans = chosen_channels(path, chan);
    // One buffer serves the whole call, so it is sized for the largest table among the chosen
    // regions and channels.
    int largest = 0;
    for (int r = first; r <= last; ++r)
        for (int c : chans) largest = std::max(largest, klv3_bram_size(path, c, r));
    // None of the chosen channels has any of the chosen regions: there is nothing to do, and that
    // counts as success.
    if (largest == 0) return 0;
    std::vector<std::uint32_t> buf(static_cast<std::size_t>(largest));

    for (int r = first; r <= last; ++r) {
        for (int c : chans) {
            int leaf, k;
            int rc = klv3_resolve_path(path, c, &leaf, &k);
            if (rc < 0) return rc;
            const int size = klv3_bram_size(path, c, r);
            // A channel without this region is skipped and not treated as an error, which lets a
            // call for all regions run on systems that have only some of them.
            if (size < 1) continue;
            // Refilled for each channel because the size may differ from one channel to the next.
            fill_default(r, scaling, buf, size);
            // The scaling is kept in software because klv3_get_scaling answers from here, not from
            // the card. The fallback to 1.0 matches quotient(), which ignores a scaling of zero or
            // below.
            if (r == 3) Klv3Sys[leaf].histogram[k].gain_scaling = scaling > 0.0 ? scaling : 1.0;
            if (klv3_has_bram(path, c, r) > 0) {
                rc = write_table(path, c, r, 0, size, buf.data());
                if (rc != 0) {
                    std::string inner = klv3::error_text();
                    set_error("klv3_bram_init: Write failed of region %d: %s", r, inner.c_str());
                    return rc;
                }
            }
            // This test is independent of the one above: a channel that has both a card table and
            // a software table gets both filled, whereas klv3_set_roi picks one.
            if (klv3_has_soft_lut(path, c, r) > 0) {
                // The default region of interest is no mapping at all.
                if (r == kRoiRegion)
                    klv3_write_soft_lut(path, c, r, size, nullptr);
                else
                    klv3_write_soft_lut(path, c, r, size, buf.data());
            }
        }
    }
    return 0;
}

int klv3_init_roi(int path, int chan) {
    // The scaling of 0.0 is only a filler: the region of interest defaults do not use it, and the
    // recorded gain scaling changes only with region 3.
    return klv3_bram_init(path, chan, kRoiRegion, 0.0);
}

double klv3_get_scaling(int path, int chan) {
    if (!check_path("klv3_get_scaling", path)) return -1.0;
    int leaf, k;
    if (klv3_resolve_path(path, chan, &leaf, &k) < 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_get_scaling : Error with channel number: %s", inner.c_str());
        // Cannot be confused with a scaling stored by klv3_bram_init, which is always positive.
        return -1.0;
    }
    return Klv3Sys[leaf].histogram[k].gain_scaling;
}

// ---------------------------------------------------------------------------
// Regions of interest

int klv3_set_roi(int path, int chan, int num_roi, const KLV3Roi *roi) {
    if (!check_path("klv3_set_roi", path)) return -2;
    // No regions at all means going back to the default mapping, so `roi` is not read and may be
    // null in this case.
    if (num_roi == 0) return klv3_init_roi(path, chan);
    if (chan >= Klv3Sys[path].num_chan) {
        set_error("klv3_set_roi: invalid chan %d", chan);
        return -6;
    }
    // Each energy starts out in the 'others' bin, and the regions then claim theirs. The whole
    // table is built and checked here before the first channel is written.
    std::vector<std::uint32_t> table(kEnergies, kRoiOthers);
    // The next free output bin. It runs on across the regions, so bins are handed out without gaps
    // in the order the caller lists the regions, whatever their energies.
    int total = 0;
    for (int i = 0; i < num_roi; ++i) {
        const KLV3Roi &r = roi[i];
        if (r.lhs > r.rhs) {
            set_error("klv3_set_roi: ROI %d, left=%d > right=%d", i, r.lhs, r.rhs);
            return -6;
        }
        if (r.lhs < 0 || r.lhs > kRoiOthers || r.rhs < 0 || r.rhs > kRoiOthers) {
            set_error("klv3_set_roi: ROI %d, left=%d and right=%d should be in range 0..%d", i,
                      r.lhs, r.rhs, kRoiOthers);
            return -6;
        }
        if (r.out_bins < 1) {
            set_error("klv3_set_roi: ROI %d, output number of bins %d, expected at least 1", i,
                      r.out_bins);
            return -6;
        }
        const int width = r.rhs + 1 - r.lhs;
        // Each output bin must cover the same whole number of energies. A region from 100 to 199
        // in 50 bins has width 100 and step 2: energies 100 and 101 go to its first bin, 198 and
        // 199 to its fiftieth, and the next region starts 50 bins further on.
        if (width % r.out_bins != 0) {
            set_error("klv3_set_roi: ROI %d, input range left=%d and right=%d must divide by "
                      "output number of bins %d\n",
                      i, r.lhs, r.rhs, r.out_bins);
            return -6;
        }
        const int step = width / r.out_bins;
        int overlaps = 0;
        int e = r.lhs;
        for (int b = 0; b < r.out_bins; ++b, ++total)
            for (int s = 0; s < step; ++s, ++e) {
                std::uint32_t &entry = table[static_cast<std::size_t>(e)];
                // An entry that no longer holds the 'others' value was claimed earlier. A real bin
                // number can equal that value only once all 4096 energies have been assigned, so
                // the mark stays unambiguous.
                if (entry != kRoiOthers) ++overlaps;
                entry = static_cast<std::uint32_t>(total);
            }
        // Tested after the region has been laid out in full, so the message can give the number of
        // shared energies.
        if (overlaps > 0) {
            set_error("klv3_set_roi: ROI %d overlaps previous bins in %d locations\n", i, overlaps);
            return -6;
        }
    }

    // One region over the whole range onto every bin is the identity.
    const bool identity_request = num_roi == 1 && roi[0].lhs == 0 && roi[0].rhs == kRoiOthers;
    bool identity = false;
    for (int c : chosen_channels(path, chan)) {
        int leaf, k;
        int rc = klv3_resolve_path(path, c, &leaf, &k);
        if (rc < 0) return rc;
        const int nbins = Klv3Sys[leaf].histogram[k].nbins_eng;
        if (identity_request && roi[0].out_bins == nbins) identity = true;
        // With 1024 bins at most 1023 may be asked for, which leaves the last one free. The
        // identity is exempt because its region covers the whole range and leaves no energy over.
        // The test is made per channel, so channels earlier in the loop already have the new table
        // when a later one is refused.
        if (!identity && total >= nbins) {
            set_error("klv3_set_roi: Chan %d, total output bins required =%d > available =%d "
                      "Note last bin is reserved for 'others'\n",
                      c, total, nbins - 1);
            return -6;
        }
        // The card's table takes precedence; the software table is written only when the channel
        // has no memory for this region on the card.
        if (klv3_has_bram(path, c, kRoiRegion) > 0) {
            rc = write_table(path, c, kRoiRegion, 0, kEnergies, table.data());
        } else if (klv3_has_soft_lut(path, c, kRoiRegion) > 0) {
            rc = klv3_write_soft_lut(path, c, kRoiRegion, kEnergies, table.data());
        } else {
            set_error("klv3_set_roi: Chan %d, does not support RoI\n", c);
            return -1;
        }
        if (rc != 0) return rc;
    }
    // Success returns the number of output bins used, not 0.
    return total;
}

// ---------------------------------------------------------------------------
// Software tables

int klv3_write_soft_lut(int path, int chan, int region_num, int nwords, const std::uint32_t *data) {
    if (!check_path("klv3_write_soft_lut", path)) return -2;
    // All channels are handled by calling this function once per channel, ending at the first
    // negative result; the channels before it keep the new table.
    if (chan < 0) {
        int rc = 0;
        for (int c = 0; c < Klv3Sys[path].num_chan; ++c) {
            rc = klv3_write_soft_lut(path, c, region_num, nwords, data);
            if (rc < 0) return rc;
        }
        return rc;
    }
    int leaf, k;
    if (klv3_resolve_path(path, chan, &leaf, &k) < 0) return -1;
    Histogram &h = Klv3Sys[leaf].histogram[k];
    if (region_num == kRoiRegion) {
        // Held while the table is freed, allocated and filled, so that code taking the same lock,
        // such as klv3_read_soft_lut, never meets a released or half-written table.
        HistogramLock lock(h);
        // Null data asks for no mapping: the table is removed instead of being filled with the
        // identity. Doing so twice is harmless, since the pointer is cleared after the first time.
        if (!data) {
            if (h.roi_lut) {
                print("........ Freeing the old RoI table, thisPath=%d, thisChan=%d\n", leaf, k);
                std::free(h.roi_lut);
                h.roi_lut = nullptr;
            }
            return 0;
        }
        if (nwords != kEnergies) {
            set_error("klv3_write_soft_lut: Nwords %d mistmacth on RoI Memory", nwords);
            return -1;
        }
        // The table is allocated on first use and then overwritten in place, so replacing one
        // mapping by another needs no new memory.
        if (!h.roi_lut) {
            // Released with free() by the table's reset and by close.
            h.roi_lut =
                static_cast<std::uint16_t *>(std::malloc(kEnergies * sizeof(std::uint16_t)));
            if (!h.roi_lut) {
                set_error("klv3_write_soft_lut: Cannot allocate memory for software RoI LUT");
                return -1;
            }
        }
        // Output bins built by klv3_set_roi are at most 4095, so the cut to 16 bits loses nothing.
        for (int i = 0; i < kEnergies; ++i) h.roi_lut[i] = static_cast<std::uint16_t>(data[i]);
        return 0;
    }
    if (region_num == kPileupRegion) {
        if (nwords != kPileupEntries) {
            set_error("klv3_write_soft_lut: Nwords %d mistmacth on Pileup Max width LUT", nwords);
            return -1;
        }
        // Unlike the region of interest table, this one is not created on demand; it must exist
        // before the first write.
        if (!h.pileup_time_lut) {
            set_error("klv3_write_soft_lut: Pileup Max Width LUT has not been malloced");
            return -1;
        }
        // Entries are cut to 8 bits. The widths from klv3_build_pileup_time are at most 127 and
        // pass unchanged.
        for (int i = 0; i < kPileupEntries; ++i)
            h.pileup_time_lut[i] = static_cast<std::uint8_t>(data[i]);
        return 0;
    }
    // An unsupported region only prints a warning and returns 0, so an initialisation over all
    // regions is not broken off by it.
    print("Warning: Cannot write soft LUT type %d yet\n", region_num);
    return 0;
}

int klv3_read_soft_lut(int path, int chan, int region_num, int nwords, std::uint32_t *data) {
    // Differs from the write call in two ways: a bad path gives -1, not -2, and there is no
    // expansion of a negative channel, as `data` has room for one table only.
    if (!check_path("klv3_read_soft_lut", path)) return -1;
    int leaf, k;
    if (klv3_resolve_path(path, chan, &leaf, &k) < 0) return -1;
    Histogram &h = Klv3Sys[leaf].histogram[k];
    if (region_num == kRoiRegion) {
        HistogramLock lock(h);
        if (nwords != kEnergies) {
            set_error("klv3_read_soft_lut: Nwords %d mistmacth on RoI Memory", nwords);
            return -1;
        }
        // No table means the default mapping is in force. It is reported as an error, so the
        // caller has to treat this case as the identity itself.
        if (!h.roi_lut) {
            set_error("klv3_read_soft_lut: RoI LUT has not been malloced");
            return -1;
        }
        for (int i = 0; i < kEnergies; ++i) data[i] = h.roi_lut[i];
        return 0;
    }
    if (region_num == kPileupRegion) {
        if (nwords != kPileupEntries) {
            set_error("klv3_read_soft_lut: Nwords %d mistmacth on Pileup Max width LUT", nwords);
            return -1;
        }
        if (!h.pileup_time_lut) {
            set_error("klv3_read_soft_lut: Pileup Max Width LUT has not been malloced");
            return -1;
        }
        for (int i = 0; i < kPileupEntries; ++i) data[i] = h.pileup_time_lut[i];
        return 0;
    }
    print("Warning: Cannot read soft LUT type %d yet\n", region_num);
    return 0;
}

// ---------------------------------------------------------------------------
// Pile-up time table

namespace {

// Checks the points; a single point of negative width becomes 127.
bool check_pileup_points(int num, KLV3_PileupTimes *pts) {
    // The shorthand for one maximum width everywhere. It changes the caller's array and returns
    // before the energy is looked at, which is why pileup_table clamps that energy.
    if (num == 1 && pts[0].width < 0) {
        pts[0].width = kMaxPileupWidth;
        return true;
    }
    for (int i = 0; i < num; ++i) {
        const int e = pts[i].eng;
        // Energies must rise strictly, not just stay level: pileup_table divides by the difference
        // of neighbouring energies, and two equal ones would make it zero.
        if (e < 0 || e > kRoiOthers || (i > 0 && e <= pts[i - 1].eng)) {
            set_error("klv3_build_pileup_time: Expected Energy values in range 0..4095 and "
                      "ascending order. Problem at pair %d, energy=%d",
                      i, e);
            return false;
        }
        if (pts[i].width < 0 || pts[i].width > kMaxPileupWidth) {
            set_error("klv3_build_pileup_time: Expected Max event width in range 0..127, not %d "
                      "at pair %d",
                      pts[i].width, i);
            return false;
        }
    }
    return true;
}

// Widths by half-energy, straight lines between the points.
std::vector<std::uint32_t> pileup_table(int num, const KLV3_PileupTimes *pts) {
    std::vector<std::uint32_t> t(kPileupEntries);
    auto put = [&](int k, int w) {
        if (k >= 0 && k < kPileupEntries)
            t[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(w);
    };
    // Entries are clamped to the table: a single point's energy is not
    // checked.
    int k = 0;
    // Entries below the first point take its width. With a single point, this loop and the last
    // one together fill the whole table with one value.
    const int start = std::clamp(pts[0].eng / 2, 0, kPileupEntries);
    for (; k < start; ++k) put(k, pts[0].width);
    // k carries on from loop to loop, so each entry is set once. Entry k stands for energy 2k:
    // between points (100, 20) and (200, 40), entry 75 is energy 150 and gets (20 * 50 + 40 * 50)
    // / 100 = 30.
    for (int i = 1; i < num; ++i) {
        const long e0 = pts[i - 1].eng, e1 = pts[i].eng;
        const long w0 = pts[i - 1].width, w1 = pts[i].width;
        for (; k < pts[i].eng / 2; ++k)
            put(k, static_cast<int>((w0 * (e1 - 2L * k) + w1 * (2L * k - e0)) / (e1 - e0)));
    }
    // From the last point upwards the width stays constant.
    for (; k < kPileupEntries; ++k) put(k, pts[num - 1].width);
    return t;
}

} // namespace

int klv3_build_pileup_time(int path, int chan, int num, KLV3_PileupTimes *pileup_time,
                           const char *fname) {
    if (!check_path("klv3_build_pileup_time", path)) return -2;
    const int nchan = Klv3Sys[path].num_chan;
    if (chan >= nchan) {
        set_error("klv3_build_pileup_time: Invalid Channel %d, expected 0..%d", chan, nchan - 1);
        return -1;
    }
    if (num < 1 || !pileup_time) {
        set_error("klv3_build_pileup_time: Expected at least one point, not %d", num);
        return -1;
    }
    // Must come before the table is built, since it both guarantees the ordering the interpolation
    // needs and replaces a negative single width.
    if (!check_pileup_points(num, pileup_time)) return -1;
    const std::vector<std::uint32_t> table = pileup_table(num, pileup_time);

    if (fname) {
        // The optional listing is finished before any channel is written, so a file that cannot be
        // produced ends the call with the old pile-up tables still in use.
        ko::replacement_file out(fname);
        std::FILE *const f = out.stream();
        bool ok = f != nullptr;
        // One line per table entry: the index, which is half the energy, then the width. The loop
        // ends at the first failed print, and commit is then not reached.
        for (int k = 0; ok && k < kPileupEntries; ++k)
            ok = std::fprintf(f, "%d\t%d\n", k, static_cast<int>(table[k])) > 0;
        if (ok) ok = out.commit();
        if (!ok) {
            // The file object's own explanation is preferred; errno is consulted only when it has
            // none.
            const std::string why =
                out.why().empty() ? ko::user_file_detail::reason(errno) : out.why();
            set_error("klv3_build_pileup_time: Cannot open output file %s: %s\n", fname,
                      why.c_str());
            return -1;
        }
    }

    for (int c : chosen_channels(path, chan)) {
        // As with the regions of interest, the card's memory is used if the channel has it and the
        // software table otherwise. A channel with neither ends the call, after the channels
        // before it have been updated.
        if (klv3_has_bram(path, c, kPileupRegion) > 0) {
            int rc = write_table(path, c, kPileupRegion, 0, kPileupEntries, table.data());
            if (rc != 0) {
                std::string inner = klv3::error_text();
                set_error("klv3_build_pileup_time: Write failed on Pileup Time BRAM chan %d: %s", c,
                          inner.c_str());
                return rc;
            }
        } else if (klv3_has_soft_lut(path, c, kPileupRegion) > 0) {
            int rc = klv3_write_soft_lut(path, c, kPileupRegion, kPileupEntries, table.data());
            if (rc != 0) {
                std::string inner = klv3::error_text();
                set_error("klv3_build_pileup_time: Write failed on Pileup Time Software LUT chan "
                          "%d: %s",
                          c, inner.c_str());
                return rc;
            }
        } else {
            set_error("klv3_build_pileup_time: This version supports neither Hardware nor "
                      "Software Pileup time tables");
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Crosstalk map

int klv3_bram_init_xtk(int path, int chan, int b2b_stream, int enable) {
    if (!check_path("klv3_bram_init_xtk", path)) return -2;
    if (chan >= Klv3Sys[path].num_chan) {
        set_error("klv3_bram_init_xtk: invalid chan %d", chan);
        return -6;
    }
    // A negative stream is accepted and selects offset 0 below.
    if (b2b_stream > kMaxB2bStream) {
        set_error("klv3_bram_init_xtk: region %d is out of range 0 to %d", b2b_stream,
                  kMaxB2bStream);
        return -6;
    }
    // All zeros is the disabled map, so turning the feature off still writes the full 256 words
    // over whatever was there.
    std::vector<std::uint32_t> map(kXtkWords, 0);
    if (enable)
        for (int i = 0; i < kXtkWords; ++i)
            map[static_cast<std::size_t>(i)] = 0xC0u | (static_cast<std::uint32_t>(i) & 15);
    // The stream number sits above the low eight bits, so each stream has its own offset: stream 0
    // gives 0x002 and stream 3 gives 0x302.
    const int offset = b2b_stream >= 0 ? (b2b_stream << 8) | 2 : 0;
    for (int c : chosen_channels(path, chan)) {
        // The region's presence is not asked for first, unlike in klv3_bram_init, so a channel
        // that refuses the write ends the call with that write's code.
        int rc = write_table(path, c, kXtkMapRegion, offset, kXtkWords, map.data());
        if (rc != 0) {
            std::string inner = klv3::error_text();
            set_error("klv3_bram_init_xtk: Write failed of region %d: %s", b2b_stream,
                      inner.c_str());
            return rc;
        }
    }
    return 0;
}
