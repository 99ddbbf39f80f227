// The `kelvane3 cshare` subtree: charge-sharing detection per channel, the
// minimum neighbour energies, and the trigger routing through each victim
// channel's crosstalk map and mapping registers.

#include "common/string_printf.h"
#include "klv3/card/kelvane3_cshare.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fields.h"
#include "koserver/klv3cmd/tree.h"
#include "koserver/klv3cmd/trigger/trigger_select.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Configures charge sharing: a per-channel control register, minimum neighbour energies, and the
// routing of measure triggers between channels. The setup and threshold commands check the
// firmware's crosstalk-correction kind and then make a single register write. The trigger map
// command does more: it reads the crosstalk maps of the chosen victim channels, rewrites their
// trigger fields for the selected neighbours, and hands each map to write_victim with the mapping
// registers derived from it. It works on maps already in the hardware, so the neighbour numbers
// must have been loaded before it runs.
constexpr char kSetupArgs[] =
    "%d %d all coinc-pm2 coinc-pm1 coinc-exact neb-trig ignore-large = %d";
// The five energies after `+` may be left out; energies() fills the gaps from the first one.
constexpr char kMinEngArgs[] = "%d %d %d + %d %d %d %d %d = %d";
// The neighbour keywords must stay last and in this order, because neighbour_mask() shifts their
// bits down as one block.
constexpr char kTriggerMapArgs[] = "%d %d %s chan %d first-chan %d last-chan %d stretch first4 "
                                   "first6 neb0 neb1 neb2 neb3 neb4 neb5 = %d";
constexpr char kListArgs[] = "%d = %d";

constexpr int SU_ALL = pt_qual_bit(kSetupArgs, "all");
constexpr int SU_PM2 = pt_qual_bit(kSetupArgs, "coinc-pm2");
constexpr int SU_PM1 = pt_qual_bit(kSetupArgs, "coinc-pm1");
constexpr int SU_EXACT = pt_qual_bit(kSetupArgs, "coinc-exact");
constexpr int SU_NEB_TRIG = pt_qual_bit(kSetupArgs, "neb-trig");
constexpr int SU_IGNORE_LARGE = pt_qual_bit(kSetupArgs, "ignore-large");

constexpr int TM_CHAN = pt_qual_bit(kTriggerMapArgs, "chan");
constexpr int TM_FIRST_CHAN = pt_qual_bit(kTriggerMapArgs, "first-chan");
constexpr int TM_LAST_CHAN = pt_qual_bit(kTriggerMapArgs, "last-chan");
constexpr int TM_STRETCH = pt_qual_bit(kTriggerMapArgs, "stretch");
// The TM_ bits tell whether a keyword was given; these numbers find its value in Qualifier[].
constexpr int kChanQual = pt_qual_index(kTriggerMapArgs, "chan");
constexpr int kFirstChanQual = pt_qual_index(kTriggerMapArgs, "first-chan");
constexpr int kLastChanQual = pt_qual_index(kTriggerMapArgs, "last-chan");
// The neighbour keywords from first4 on: first4, first6, neb0 .. neb5.
constexpr int kFirst4Index = pt_qual_index(kTriggerMapArgs, "first4");
// Eight consecutive keywords put neb5 seven places after first4. The build stops if a keyword is
// inserted between them, which would make neighbour_mask() pick the wrong neighbours.
static_assert(pt_qual_index(kTriggerMapArgs, "neb5") == kFirst4Index + 7);

// This is the same region and size that kelvane3_load_xtk_map fills, so loading a map afterwards
// replaces the trigger fields set here.
constexpr int kXtkMapRegion = 12;
constexpr int kXtkMapWords = 256;
// The largest value that fits the six width bits, 20 to 25.
constexpr int kMaxWidth = 63;
// Crosstalk-map word: bits 0-3 neighbour number, 7 neighbour enabled,
// 20-25 measure-event width, 29 stretch, 30 measure trigger enabled.
constexpr int kXtkCorrCShare = 2; // crosstalk-correction kind with charge sharing

// The line of firmware without charge sharing (`what` the setting asked
// for), -1.
int no_cshare(int cn, const char *what, int kind) {
    sv_printf(cn,
              "! ERROR: Trying to %s but firmware does not support it. correction type code=%d\n",
              what, kind);
    return -1;
}

// Thresholds of a block the firmware lacks would change nothing: refused.
// A path that cannot answer is left to the write, which says why.
bool lacks_cshare(int cn, int path) {
    // Channel 0 answers for the whole path.
    const int kind = klv3_get_xtk_corr(path, 0);
    if (kind < 0 || kind == kXtkCorrCShare) return false;
    no_cshare(cn, "set Charge sharing minimum energies", kind);
    return true;
}

int kelvane3_cshare_write_control(int quals, int cn, int path, int chan) {
    Klv3CShrControl c{};
    c.override_discard = -1;
    // Giving no keyword at all is the request to disable; the firmware kind is not queried then,
    // and the control is written with enable left at 0. `neb-trig` by itself counts as a request
    // to enable, and is refused below for want of a mode.
    if ((quals & (SU_ALL | SU_PM2 | SU_PM1 | SU_EXACT | SU_NEB_TRIG | SU_IGNORE_LARGE)) == 0) {
        sv_printf(cn, "# Disabling Charge sharing detection\n");
    } else {
        const int kind = klv3_get_xtk_corr(path, 0);
        if (kind < 0) {
            sv_printf(cn,
                      "! ERROR determining whetehr crosstalk correction is present in firmware: "
                      "%s\n",
                      klv3_get_error_message());
            return kind;
        }
        if (kind != kXtkCorrCShare) return no_cshare(cn, "enable Charge sahring correction", kind);
        c.enable = 1;
        // The position in this list is the coinc_mode value: all 0, coinc-pm2 1, coinc-pm1 2,
        // coinc-exact 3. Reordering it would change what is written to the hardware.
        const int modes[] = {SU_ALL, SU_PM2, SU_PM1, SU_EXACT};
        int given = 0;
        for (int m = 0; m < 4; ++m)
            if (quals & modes[m]) {
                c.coinc_mode = m;
                ++given;
            }
        // `all coinc-exact` counts 2 and `neb-trig` alone counts 0; both stop here, before
        // anything is written.
        if (given != 1) {
            sv_printf(cn, "! Please specify one and only one of the coincidence modes\n");
            return -1;
        }
        c.enb_neb_trig = (quals & SU_NEB_TRIG) ? 1 : 0;
        c.enb_mask_large = (quals & SU_IGNORE_LARGE) ? 1 : 0;
    }
    const int rc = klv3_write_cshare_control(path, chan, &c);
    if (rc != 0)
        sv_printf(cn, "! ERROR: Setting Charge sharing control register: %s\n",
                  klv3_get_error_message());
    return rc;
}

// Six energies, each e0 unless given.
std::array<int, KLV3_CSHARE_NEBS> energies(int e0, int e1, int e2, int e3, int e4, int e5) {
    std::array<int, KLV3_CSHARE_NEBS> e{};
    e.fill(e0);
    const int given[] = {e1, e2, e3, e4, e5};
    // The parser's count separates an omitted energy from a typed 0. With e0 = 50, e1 = 70 and a
    // count of 1, the result is 70 for neighbour 1 and 50 for the other five. The cap of 5 keeps
    // the index inside both arrays.
    for (int k = 0; k < std::min(OptionalArgumentCount, 5); ++k) e[1 + k] = given[k];
    return e;
}

int kelvane3_cshare_set_min_eng_mark(int, int cn, int path, int chan, int e0, int e1, int e2,
                                     int e3, int e4, int e5) {
    // Checked before the write, so that the user gets a reason instead of a setting without
    // effect.
    if (lacks_cshare(cn, path)) return -1;
    const auto e = energies(e0, e1, e2, e3, e4, e5);
    const int rc = klv3_write_cshare_min_eng_mark(path, chan, KLV3_CSHARE_NEBS, e.data());
    if (rc != 0) sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
    return rc;
}

// Differs from the mark command in the final write alone, which goes to the trigger thresholds.
int kelvane3_cshare_set_min_eng_trig(int, int cn, int path, int chan, int e0, int e1, int e2,
                                     int e3, int e4, int e5) {
    if (lacks_cshare(cn, path)) return -1;
    const auto e = energies(e0, e1, e2, e3, e4, e5);
    const int rc = klv3_write_cshare_min_eng_trig(path, chan, KLV3_CSHARE_NEBS, e.data());
    if (rc != 0) sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_cshare_list_min_eng(int, int cn, int path) {
    const int nchan = klv3_get_num_chan(path);
    int rc = 0;
    for (int ch = 0; ch < nchan; ++ch) {
        int e[KLV3_CSHARE_NEBS] = {};
        // A channel that cannot be read has no values to list.
        if (klv3_read_cshare_min_eng_mark(path, ch, KLV3_CSHARE_NEBS, e) != 0) {
            sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
            // The failure is remembered while the loop goes on: if one of 8 channels cannot be
            // read, the other 7 are still listed and the command returns -1.
            rc = -1;
            continue;
        }
        sv_printf(cn, "# Chan %d : %4d %4d %4d %4d %4d %4d\n", ch, e[0], e[1], e[2], e[3], e[4],
                  e[5]);
    }
    return rc;
}

// The neighbour numbers the keywords select (bit n: neighbour n).
unsigned neighbour_mask(int quals) {
    // After the shift first4 is bit 0, first6 bit 1 and neb0 to neb5 are bits 2 to 7. `neb0 neb2`
    // gives 4 + 16 = 20, and 20 >> 2 = 5, neighbours 0 and 2. Beside a neb keyword first4 adds
    // nothing: `first4 neb4` gives 65 and a mask of 16. The cast to unsigned keeps the shift from
    // dragging in a sign bit.
    const unsigned kw = static_cast<unsigned>(quals) >> kFirst4Index;
    if (kw == 1) return 15; // first4 alone
    if (kw == 2) return 63; // first6 alone
    return (kw >> 2) & 63;
}

// The updated map of victim d written where it goes: the mapping
// registers, the map file, the map memory.
int write_victim(int cn, int path, int d, const char *root, std::vector<klv3::card::Word> &map,
                 const std::array<int, KLV3_CSHARE_NEBS> &rel,
                 const std::array<int, KLV3_CSHARE_NEBS> &coc) {
    // Registers, file and map memory are written in that order, and the first failure stops
    // without undoing earlier steps. A file that cannot be written therefore leaves the old map in
    // the hardware, though the mapping registers have already changed.
    if (klv3_write_cshare_mapping(path, d, KLV3_CSHARE_NEBS, rel.data(), coc.data()) != 0) {
        sv_printf(cn, "! ERROR writing charge sharing mapping registers : %s\n",
                  klv3_get_error_message());
        return -1;
    }
    // A root of `run` and victim 3 give run_xtk_map03.dat.
    const std::string name = ko::string_printf("%s_xtk_map%02d.dat", root, d);
    ko::klv3cmd::ScriptFile out(name.c_str());
    if (!out) {
        sv_printf(cn, "! ERROR: Cannot open output file %s: %s\n", name.c_str(), out.why());
        return -1;
    }
    std::vector<std::uint32_t> words;
    words.reserve(map.size());
    for (klv3::card::Word w : map) words.push_back(w.bits());
    // Four bytes a word, so a map of 256 words makes a file of 1024 bytes with no header.
    std::string bytes(words.size() * 4, '\0');
    std::memcpy(bytes.data(), words.data(), bytes.size()); // the host's order: little-endian
    out.write(bytes);
    // The result of write() is not looked at, so closing is where a failed write is noticed.
    if (!out.close()) {
        sv_printf(cn, "! ERROR writing file %s: %s\n", name.c_str(), out.why());
        return -1;
    }
    // The count is the fixed 256, not map.size(), so the caller must pass a map of at least that
    // many words.
    if (klv3::card::write_chan_words(path, d, kXtkMapRegion, 0, map.data(), kXtkMapWords) != 0) {
        sv_printf(cn, "! Error writing xtk map BRAM, dst %d : %s\n", d, klv3_get_error_message());
        return -1;
    }
    return 0;
}

// Works in phases: settle the channel range, check the width, read every map in the range, then
// change and write back one victim at a time. Nothing is written until all the checks and reads
// have succeeded.
int kelvane3_cshr_trigger_map(int quals, int cn, int path, int width, const char *root) {
    const int cpc = klv3_get_chans_per_card(path);
    // When the first query fails its code is carried over and the second is not made, so the
    // message printed belongs to the query that failed.
    const int nchan = cpc < 0 ? cpc : klv3_get_num_chan(path);
    if (cpc < 0 || nchan < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return -1;
    }
    int first = 0, last = nchan - 1;
    if (quals & TM_CHAN) {
        const int k = Qualifier[kChanQual].IntArg;
        if (k < 0 || k >= nchan) {
            sv_printf(cn, "! ERROR : expected %d <= chan <= %d , not %d\n", 0, nchan - 1, k);
            return -1;
        }
        first = last = k;
    }
    // The range keywords are applied after `chan` and can move either end of it: `chan 5 last-chan
    // 7` covers 5 to 7.
    if (quals & TM_FIRST_CHAN) {
        const int f = Qualifier[kFirstChanQual].IntArg;
        if (f < 0 || f >= nchan) {
            sv_printf(cn, "! ERROR : expected %d <= first_chan <= %d , not %d\n", 0, nchan - 1, f);
            return -1;
        }
        first = f;
    }
    if (quals & TM_LAST_CHAN) {
        const int l = Qualifier[kLastChanQual].IntArg;
        if (l < 0 || l >= nchan || l < first) {
            sv_printf(cn, "! ERROR : expected %d <= last_chan <= %d , not %d\n", 0, nchan - 1, l);
            return -1;
        }
        last = l;
    }
    const unsigned mask = neighbour_mask(quals);
    const bool stretch = (quals & TM_STRETCH) != 0;
    // An empty mask switches triggers off. The width then skips the two range tests here, but
    // still has to pass the field check further down. Without stretch a width of 0 is refused;
    // with stretch, 0 is a valid extension.
    if (mask == 0) {
        sv_printf(cn, "# Disabling all Charge sharing triggers\n");
    } else if (!stretch && (width < 1 || width > kMaxWidth)) {
        sv_printf(cn, "! ERROR: Measure Event width should be in range 1..%d, not %d\n", kMaxWidth,
                  width);
        return -1;
    } else if (stretch && (width < 0 || width > kMaxWidth)) {
        sv_printf(cn, "! ERROR: Measure Event width stretch should be in range 0..%d, not %d\n",
                  kMaxWidth, width);
        return -1;
    }
    // `chan 2 first-chan 5` ends up with first 5 and last 2. Returning here also keeps the vector
    // size below from being computed from a negative difference.
    if (first > last) return 0;
    using klv3::card::Word;
    namespace fld = klv3::fields;
    std::vector<std::vector<Word>> maps(static_cast<std::size_t>(last - first + 1),
                                        std::vector<Word>(kXtkMapWords));
    // All maps are read before the first one is written, so a read failure on a late channel
    // leaves the earlier victims unchanged.
    for (int d = first; d <= last; ++d) {
        if (klv3::card::read_chan_words(path, d, kXtkMapRegion, 0,
                                        maps[static_cast<std::size_t>(d - first)].data(),
                                        kXtkMapWords) != 0) {
            sv_printf(cn, "! Error reading xtk map BRAM, dst %d : %s\n", d,
                      klv3_get_error_message());
            return -1;
        }
    }
    // The width is tested against its field once, ahead of the loop that stores it in the map
    // words.
    if (!fld::check("init-xtk-map", {{fld::kXtkMapWidth, width}})) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return -1;
    }
    for (int d = first; d <= last; ++d) {
        std::vector<Word> &map = maps[static_cast<std::size_t>(d - first)];
        std::array<int, KLV3_CSHARE_NEBS> rel{}, coc{};
        const int card = d / cpc;
        // The index into a victim's map is the source channel number, which is why card and
        // channel on the card can be derived from s below.
        for (int s = 0; s < kXtkMapWords; ++s) {
            // The trigger fields cleared; a selected enabled neighbour's
            // set: the width, the measure trigger and the stretch.
            Word &w = map[static_cast<std::size_t>(s)];
            // Cleared in every word, selected or not, so triggers from an earlier run do not
            // linger. With an empty mask this clearing is the whole change to the map; the
            // neighbour number and the other bits are kept.
            w = klv3::card::set_in(w, fld::kXtkMapWidth, 0);
            w = klv3::card::set_in(w, fld::kXtkMapStretch, 0);
            w = klv3::card::set_in(w, fld::kXtkMapTrigger, 0);
            const int n = static_cast<int>(fld::kXtkMapNeb.get(w.bits()));
            // The number comes from hardware and its four bits can hold up to 15, so it is
            // compared with KLV3_CSHARE_NEBS before it serves as an array index.
            if (!fld::kXtkMapNebEnabled.get(w.bits()) || n >= KLV3_CSHARE_NEBS ||
                !((mask >> n) & 1))
                continue;
            w = klv3::card::set_in(w, fld::kXtkMapWidth, width);
            w = klv3::card::set_in(w, fld::kXtkMapTrigger, 1);
            w = klv3::card::set_in(w, fld::kXtkMapStretch, stretch ? 1 : 0);
            // With 8 channels per card, victim 3 and source 10 give source card 1 and channel 2 on
            // it. The victim is on card 0, so the relation is 2: 0 means the same card, 1 a lower
            // one, 2 a higher one. If two sources carry the same neighbour number, the later one
            // stays in the registers. Neighbours not selected keep 0 in both arrays and are
            // written that way.
            const int src_card = s / cpc;
            coc[static_cast<std::size_t>(n)] = s % cpc;
            rel[static_cast<std::size_t>(n)] = src_card == card ? 0 : src_card < card ? 1 : 2;
            sv_printf(cn,
                      "# Victim %d returns data to src=%d == rel_board=%d, chan of card=%d as neb "
                      "num=%d\n",
                      d, s, rel[static_cast<std::size_t>(n)], coc[static_cast<std::size_t>(n)], n);
        }
        // A failure ends the command here; victims already handled keep their new registers, files
        // and maps.
        if (write_victim(cn, path, d, root, map, rel, coc) != 0) return -1;
    }
    return 0;
}

} // namespace

// clang-format off
PARSE_TREE kelvane3_cshare_tree[] = {
    PT_COMMAND("setup", "Setup and enable Charge sharing detection control register.", "Path/Channel (-1 to apply to all channels)/Use all neighbour charge measures, even if they overlap an neighbour event/Use neighbour charge measurements when non-overlapping or coincident  + or -2 cycles/Use neighbour charge measurements when non-overlapping or coincident  + or -1 cycles/Use neighbour charge measurements when non-overlapping or coincident  + or -0 cycles/Enable dummy trigger on victim channel/Ignore very large charge sharing measurements as errant", kSetupArgs, kelvane3_cshare_write_control),
    PT_COMMAND("set-min-eng-mark", "Set minimum energy measured on a neighbour to cause 'central' channel to be marked as charge shared.", "Path/Channel (-1 to apply to all channels)/Minimum energy for neighbour number 0 or all/Minimum energy for neighbour number 1 (default use value from 0)/Minimum energy for neighbour number 2 (default use value from 0)/Minimum energy for neighbour number 3 (default use value from 0)/Minimum energy for neighbour number 4 (default use value from 0)/Minimum energy for neighbour number 5 (default use value from 0)", kMinEngArgs, kelvane3_cshare_set_min_eng_mark),
    PT_COMMAND("set-min-eng-trig", "Set minimum energy measured on a neighbour to cause that victim to dummy trigger to ignore charge.", "Path/Channel (-1 to apply to all channels)/Minimum energy for neighbour number 0 or all/Minimum energy for neighbour number 1 (default use value from 0)/Minimum energy for neighbour number 2 (default use value from 0)/Minimum energy for neighbour number 3 (default use value from 0)/Minimum energy for neighbour number 4 (default use value from 0)/Minimum energy for neighbour number 5 (default use value from 0)", kMinEngArgs, kelvane3_cshare_set_min_eng_trig),
    PT_COMMAND("trigger-map", "Generate trigger mapping to allow 'central' channels to request charge measurements from neighbour and write mapping registers to route this data back to the requesting channels", "Path/Width or stretch of measure event signal/Root filename for updated xtk map files/Do 1 channel (default all)/Specify first channel (default 0)/Specify last channle (default num-1)/Make neighbour event trigger a stretched version of the sending channels event signal/Use first 4 neighbours (for 64 element)/Use first 6 neighbour (for Brask 19 element)/Use neighour 0/Use neighour 1/Use neighour 2/Use neighour 3/Use neighour 4/Use neighour 5", kTriggerMapArgs, kelvane3_cshr_trigger_map),
    PT_COMMAND("list-min-eng", "List minimum energy threshold levels", "Path", kListArgs, kelvane3_cshare_list_min_eng),
    PT_END,
};
// clang-format on
