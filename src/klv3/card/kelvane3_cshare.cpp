// Charge-sharing registers of the channel processors: plain packers over
// the channel register access.

#include "klv3/card/kelvane3_cshare.h"

#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <string>

using klv3::path_ok;
using klv3::set_error;

namespace klv3::cshare {

namespace {
// The same mask serves the register word and the record's override_discard, so a value read back
// (0 or 0x400) can be handed to pack_control again and gives the same bit.
constexpr std::uint32_t kOverrideDiscard = 0x400;
// Bounds every loop over neighbours, so a large count cannot run past the two words, the map or
// the caller's arrays; a negative count becomes 0 and the loops do nothing.
int count(int num_neb) {
    return std::clamp(num_neb, 0, KLV3_CSHARE_NEBS);
}
} // namespace

// Packs into a local word and copies it out only on success, which is what keeps the caller's word
// untouched when a field is refused. The flags are reduced to 0 or 1 first, so only the
// coincidence mode can fail the range check.
bool pack_control(const char *who, const Klv3CShrControl &c, card::Word &word) {
    card::Word w;
    // A negative override asks for the bit; others carry it as read back.
    if (!fields::pack(
            who, w,
            {{fields::kCShareCoincMode, c.coinc_mode},
             {fields::kCShareEnable, c.enable ? 1 : 0},
             {fields::kCShareNebTrig, c.enb_neb_trig ? 1 : 0},
             {fields::kCShareMaskLarge, c.enb_mask_large ? 1 : 0},
             {fields::kCShareOverrideDiscard,
              c.override_discard < 0 || (c.override_discard & kOverrideDiscard) ? 1 : 0}}))
        return false;
    word = w;
    return true;
}

// Reverses pack_control with plain shifts. For example 0x507 gives enable 1, coinc_mode 3,
// enb_neb_trig 1, enb_mask_large 0 and override_discard 0x400, which stays in place as a mask
// value instead of being shifted down to 1.
Klv3CShrControl unpack_control(std::uint32_t w) {
    Klv3CShrControl c{};
    c.enable = static_cast<int>(w & 1);
    c.coinc_mode = static_cast<int>((w >> 1) & 3);
    c.enb_neb_trig = static_cast<int>((w >> 8) & 1);
    c.enb_mask_large = static_cast<int>((w >> 9) & 1);
    c.override_discard = static_cast<int>(w & kOverrideDiscard);
    return c;
}

// Neighbour n goes to word n / 3, field n % 3: neighbour 4 lands in the second word's middle
// field, bits 10-19. Both words are built locally, so a bad energy at any position leaves the
// caller's pair as it was.
bool pack_min_eng(const char *who, int num_neb, const int *value, card::Word words[2]) {
    card::Word w[2];
    for (int n = 0; n < count(num_neb); ++n)
        if (!fields::pack(who, w[n / 3], {{fields::kMinEng[n % 3], value[n]}})) return false;
    words[0] = w[0];
    words[1] = w[1];
    return true;
}

// Entries of value from num_neb on are not written, so the caller's contents survive there.
void unpack_min_eng(const std::uint32_t words[2], int num_neb, int *value) {
    for (int n = 0; n < count(num_neb); ++n)
        value[n] = static_cast<int>((words[n / 3] >> (10 * (n % 3))) & 0x3FF);
}

// Each neighbour is packed on its own as a 6-bit entry and then shifted into place. Board 1 with
// channel 5 for neighbour 2 gives entry 21, placed at bit 12 as 0x15000.
bool pack_mapping(const char *who, int num_neb, const int *rel_board, const int *chan_of_card,
                  std::uint64_t &map) {
    std::uint64_t m = 0;
    for (int n = 0; n < count(num_neb); ++n) {
        std::uint32_t e = 0;
        if (!fields::pack(who, e,
                          {{fields::kCShareMapBoard, rel_board[n]},
                           {fields::kCShareMapChan, chan_of_card[n]}}))
            return false;
        // Widened to 64 bits before the shift: neighbour 5 starts at bit 30, and a 32-bit shift
        // would drop the upper four bits of its entry.
        const std::uint64_t entry = e;
        // not a field: an entry the table packed, placed in the 36-bit map
        m |= entry << (6 * n);
    }
    map = m;
    return true;
}

void unpack_mapping(std::uint64_t map, int num_neb, int *rel_board, int *chan_of_card) {
    for (int n = 0; n < count(num_neb); ++n) {
        // The mask to six bits limits the channel to 0..15 and the board to 0..3, whatever stands
        // above the entry in the map.
        const auto entry = static_cast<int>((map >> (6 * n)) & 63);
        chan_of_card[n] = entry & 15;
        rel_board[n] = entry >> 4;
    }
}

} // namespace klv3::cshare

namespace {

namespace cs = klv3::cshare;

bool valid(const char *fn, int path) {
    if (path_ok(path)) return true;
    set_error("%s: invalid path %d", fn, path);
    return false;
}

int write_words(int path, int chan, int offset, int n, const klv3::card::Word *words) {
    return klv3::card::write_chan_words(path, chan, 0, offset, words, n);
}

// Reads n words; a failure keeps the register layer's text behind ours.
int read_words(const char *fn, int path, int chan, int offset, int n, std::uint32_t *words) {
    const int rc = klv3_read_reg(path, chan, 0, offset, n, words);
    if (rc != 0) {
        // The text is copied before set_error is called, because the new message is built from it.
        const std::string inner = klv3::error_text();
        set_error("%s: Read failed : %s", fn, inner.c_str());
    }
    return rc;
}

// A null value array is treated as zero neighbours, so it is not dereferenced and two empty words
// are still written.
int write_min_eng(const char *fn, int path, int chan, int offset, int num_neb, const int *value) {
    if (!valid(fn, path)) return -2;
    klv3::card::Word w[2];
    if (!cs::pack_min_eng(fn, value ? num_neb : 0, value, w)) return -1;
    return write_words(path, chan, offset, 2, w);
}

int read_min_eng(const char *fn, int path, int chan, int offset, int num_neb, int *value) {
    if (!valid(fn, path)) return -2;
    std::uint32_t w[2];
    const int rc = read_words(fn, path, chan, offset, 2, w);
    if (rc != 0) return rc;
    // A null array still costs the register read, so the caller learns whether the read worked.
    if (value) cs::unpack_min_eng(w, num_neb, value);
    return 0;
}

} // namespace

int klv3_write_cshare_control(int path, int chan, const Klv3CShrControl *control) {
    const char *fn = "klv3_write_cshare_control";
    if (!valid(fn, path)) return -2;
    klv3::card::Word w;
    // Packing comes before any register traffic, so a mode out of range changes nothing on the
    // card. A null control skips the packing but not the write.
    if (control && !cs::pack_control(fn, *control, w)) return -1;
    return write_words(path, chan, cs::kControlOffset, 1, &w);
}

int klv3_read_cshare_control(int path, int chan, Klv3CShrControl *control) {
    const char *fn = "klv3_read_cshare_control";
    if (!valid(fn, path)) return -2;
    std::uint32_t w = 0;
    const int rc = read_words(fn, path, chan, cs::kControlOffset, 1, &w);
    if (rc != 0) return rc;
    if (control) {
        // The fields are copied one by one so that the caller's unused array is left alone.
        const Klv3CShrControl c = cs::unpack_control(w);
        control->enable = c.enable;
        control->coinc_mode = c.coinc_mode;
        control->enb_neb_trig = c.enb_neb_trig;
        control->enb_mask_large = c.enb_mask_large;
        control->override_discard = c.override_discard;
    }
    return 0;
}

int klv3_write_cshare_min_eng_mark(int path, int chan, int num_neb, const int *value) {
    return write_min_eng("klv3_write_cshare_min_eng_mark", path, chan, cs::kMinEngMarkOffset,
                         num_neb, value);
}
int klv3_write_cshare_min_eng_trig(int path, int chan, int num_neb, const int *value) {
    return write_min_eng("klv3_write_cshare_min_eng_trig", path, chan, cs::kMinEngTrigOffset,
                         num_neb, value);
}
int klv3_read_cshare_min_eng_mark(int path, int chan, int num_neb, int *value) {
    return read_min_eng("klv3_read_cshare_min_eng_mark", path, chan, cs::kMinEngMarkOffset, num_neb,
                        value);
}
int klv3_read_cshare_min_eng_trig(int path, int chan, int num_neb, int *value) {
    return read_min_eng("klv3_read_cshare_min_eng_trig", path, chan, cs::kMinEngTrigOffset, num_neb,
                        value);
}

int klv3_write_cshare_mapping(int path, int chan, int num_neb, const int *rel_board,
                              const int *chan_of_card) {
    const char *fn = "klv3_write_cshare_mapping";
    if (!valid(fn, path)) return -2;
    // The map stays 0 when either array is null, and that zero map is written. Neighbour 5
    // straddles the two registers: its low two bits end the first word and its upper four begin
    // the second.
    std::uint64_t map = 0;
    if (rel_board && chan_of_card && !cs::pack_mapping(fn, num_neb, rel_board, chan_of_card, map))
        return -1;
    namespace fld = klv3::fields;
    // pack_mapping made a map of 36 bits at most.
    const klv3::card::Word w[2] = {
        klv3::card::place_word(fld::kCShareMapLow, static_cast<std::int64_t>(map & 0xFFFFFFFFu)),
        klv3::card::place_word(fld::kCShareMapHigh, static_cast<std::int64_t>(map >> 32))};
    // Nine hex digits show all 36 bits of the map.
    const auto m = static_cast<unsigned long>(map);
    klv3::print("mapping= %09lx\n", m);
    klv3::print("mapping= %09lx. map[0]=%08X, map[1]=0x%08X\n", m, w[0].bits(), w[1].bits());
    return write_words(path, chan, cs::kMappingOffset, 2, w);
}

int klv3_read_cshare_mapping(int path, int chan, int num_neb, int *rel_board, int *chan_of_card) {
    const char *fn = "klv3_read_cshare_mapping";
    if (!valid(fn, path)) return -2;
    // Only the low four bits of the second word belong to the map (32 + 4 = 36). They are masked,
    // and widened before the shift by 32. Both arrays must be given for anything to be unpacked.
    std::uint32_t w[2];
    const int rc = read_words(fn, path, chan, cs::kMappingOffset, 2, w);
    if (rc != 0) return rc;
    // not a field: a map read back
    if (rel_board && chan_of_card)
        cs::unpack_mapping(w[0] | (static_cast<std::uint64_t>(w[1] & 15) << 32), num_neb, rel_board,
                           chan_of_card);
    return 0;
}
