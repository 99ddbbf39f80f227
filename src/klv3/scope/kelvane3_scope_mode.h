#pragma once
// Scope mode: the scope data module of a system and the decoding of its
// streams.
//
// The module is a named data module (datamod/img_mod.h) shared with other
// processes (the display program, the calibration commands): a header with
// the magic "klv3scp", a layout number, per-card selection records, then the
// 16-bit samples of every card.  Layouts 0 to 7 use the small header
// (KLV3ScopeModule, 220 bytes), 8 and above the large one (KLV4ScopeModule,
// 800 bytes); the layout says how many streams each card records and how
// they are interleaved.  Known layouts: 0 (Kelvane3, 6 streams), 1 (10
// plain streams), 8 to 12 (Kelvane3 Mini, 1, 2, 3, 4 or 6 streams), 16 to 18
// (Kelvane4 and Kelvane3 V7, 4, 8 or 16 streams).
//
// Every call reads the header through the checked module access
// (datamod/access.h), so the module pointer must be the start of a module
// this process has linked.  Failures return -1 or null with the library's
// error text (kelvane3.h).

#include "klv3/system/kelvane3.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr char KLV3_SCOPE_MAGIC[8] = "klv3scp";

// Selection words of one card in the small header: stream s (0..5) has its
// source in bits 4s..4s+3 of src_sel, its alternative in the same bits of
// alternate and its channel in bits 4s+4..4s+7 of chan_sel.
struct __attribute__((packed)) klv3_scope_card {
    std::uint32_t chan_sel;
    std::uint32_t src_sel;
    std::uint32_t alternate;
};

struct __attribute__((packed)) klv3_scope_module_head {
    char magic[8];
    std::int32_t layout;
    std::int32_t num_cards;
    std::int32_t hw_version;
    std::int32_t total_lwords_per_card; // 32-bit words of sample space per card
    std::int32_t num_t;                 // samples per stream
    klv3_scope_card card[16];
};

// One card of the large header: sixteen hardware slots, slot k < 8 in
// nibble k of word 0, slot k >= 8 in nibble k-8 of word 1.
struct __attribute__((packed)) klv4_scope_card {
    std::uint32_t control; // the card's scope control word; bits 4-6 the stream mode
    std::uint32_t chan_sel[2];
    std::uint32_t src_sel[2];
    std::uint32_t alternate[2];
    std::uint32_t pad[4];
    std::int32_t num_chan;
};

struct __attribute__((packed)) klv4_scope_module_head {
    char magic[8];
    std::int32_t layout;
    std::int32_t num_cards;
    std::int32_t hw_version;
    std::int32_t total_lwords_per_card;
    std::int32_t num_t;
    std::int32_t current_lwords_per_card; // words per card of the current set-up
    klv4_scope_card card[16];
};

// The mapped module: a header, then the samples.
struct KLV3ScopeModule : klv3_scope_module_head {};
struct KLV4ScopeModule : klv4_scope_module_head {};

static_assert(sizeof(klv3_scope_card) == 12);
static_assert(offsetof(klv3_scope_card, chan_sel) == 0);
static_assert(offsetof(klv3_scope_card, src_sel) == 4);
static_assert(offsetof(klv3_scope_card, alternate) == 8);
static_assert(sizeof(klv3_scope_module_head) == 220 && sizeof(KLV3ScopeModule) == 220);
static_assert(offsetof(klv3_scope_module_head, magic) == 0);
static_assert(offsetof(klv3_scope_module_head, layout) == 8);
static_assert(offsetof(klv3_scope_module_head, num_cards) == 12);
static_assert(offsetof(klv3_scope_module_head, hw_version) == 16);
static_assert(offsetof(klv3_scope_module_head, total_lwords_per_card) == 20);
static_assert(offsetof(klv3_scope_module_head, num_t) == 24);
static_assert(offsetof(klv3_scope_module_head, card) == 28);
static_assert(sizeof(klv4_scope_card) == 48);
static_assert(offsetof(klv4_scope_card, control) == 0);
static_assert(offsetof(klv4_scope_card, chan_sel) == 4);
static_assert(offsetof(klv4_scope_card, src_sel) == 12);
static_assert(offsetof(klv4_scope_card, alternate) == 20);
static_assert(offsetof(klv4_scope_card, pad) == 28);
static_assert(offsetof(klv4_scope_card, num_chan) == 44);
static_assert(sizeof(klv4_scope_module_head) == 800 && sizeof(KLV4ScopeModule) == 800);
static_assert(offsetof(klv4_scope_module_head, magic) == 0);
static_assert(offsetof(klv4_scope_module_head, layout) == 8);
static_assert(offsetof(klv4_scope_module_head, num_cards) == 12);
static_assert(offsetof(klv4_scope_module_head, hw_version) == 16);
static_assert(offsetof(klv4_scope_module_head, total_lwords_per_card) == 20);
static_assert(offsetof(klv4_scope_module_head, num_t) == 24);
static_assert(offsetof(klv4_scope_module_head, current_lwords_per_card) == 28);
static_assert(offsetof(klv4_scope_module_head, card) == 32);

// ---------------------------------------------------------------------------
// The module

// Creates the module `name` for `num_cards` cards (1..16) of `lwords_per_card`
// 32-bit words each in `layout` (one of the known layouts), or re-links an
// existing one whose magic, layout family, card count and size fit (its
// samples and selections kept; `num_t` recomputed from the words asked
// for).  `mod_head` receives the link (null: the link is kept privately).
// The mapped module, or null with the error text; a refusal creates and
// changes nothing.
KLV3ScopeModule *klv3_scope_mod_create(const char *name, int num_cards, int lwords_per_card,
                                       mh_com **mod_head, int layout);
// Copies samples first .. first + count - 1 (count -1: to the last of the
// num_t) of a card's stream out of the module through the guard into `out`
// (resized; consecutive samples, whatever the layout's interleave), so that
// code outside this library reads a capture without a pointer into the
// mapping.  Empty on success, otherwise the reason (a bad card, stream,
// range or layout, or a module that no longer holds the stream) and `out`
// is empty.  `out` keeps its capacity, so a buffer reused for every capture
// allocates once.
std::string klv3_scope_mod_read_stream(KLV3ScopeModule *mod, int card, int stream,
                                       std::vector<std::uint16_t> &out, std::int64_t first = 0,
                                       std::int64_t count = -1);
// The header's samples per stream and cards, read from a copy of it; -1
// with the text when the module no longer holds its header.
int klv3_scope_mod_get_num_t(KLV3ScopeModule *mod);
int klv3_scope_mod_get_num_cards(KLV3ScopeModule *mod);
int klv3_scope_mod_get_inc(KLV3ScopeModule *mod);
// Where sample 0 of a card's stream lies, in bytes from the module's start
// (its samples klv3_scope_mod_get_inc 16-bit words apart), for a writer
// that goes through the guard (datamod/access.h: reserve_span, guarded);
// -1 with the text for a bad card, stream or layout or a module that no
// longer holds the stream.
std::int64_t klv3_scope_mod_stream_offset(KLV3ScopeModule *mod, int card, int stream);
int klv3_scope_mod_get_nstreams(KLV3ScopeModule *mod);
int klv3_scope_mod_max_nstreams(KLV3ScopeModule *mod);
// The channel (0..15) a card's stream records; -1 on error.
int klv3_scope_chan(KLV3ScopeModule *mod, int card, int stream);
// Moves a Kelvane3 Mini module (1, 2, 3, 4 or 6 streams) or a Kelvane4
// module (4, 8 or 16) to the layout of that many streams; 0 or -1.  Other
// modules are left alone (0).
int klv3_scope_set_streams(KLV3ScopeModule *mod, int nstreams);
// Recomputes `num_t` from the layout: 0.
int klv3_scope_calc_num_t(KLV3ScopeModule *mod);

// ---------------------------------------------------------------------------
// Stream decoding

enum Klv3ScopeStream : int {
    Klv3ScopeStream_Error = -1,
    Klv3ScopeStream_NotPresent = 0,
    Klv3ScopeStream_Unsigned = 1,   // unsigned samples
    Klv3ScopeStream_Signed = 2,     // two's-complement samples
    Klv3ScopeStream_AllDigital = 3, // the whole sample is digital bits
    Klv3ScopeStream_AuxDigital = 4, // digital bits for other streams
};

// Source names by source number (null where a number has no name).
extern const char *const klv3_scope_name_s0[16];
extern const char *const klv3_scope_name_s123[16];
extern const char *const klv3_scope_name_s4[16];
extern const char *const klv3_scope_name_s5[16];
extern const char *const klv3m_scope_name_s0[16];
extern const char *const klv3m_scope_name_s1[16];
extern const char *const klv3m_scope_name_s2to4[16];
extern const char *const klv3m_scope_name_s5[16];
extern const char *const klv4_scope_name_s0[16];
extern const char *const klv4_scope_name_s1[16];
extern const char *const klv4_scope_name_s2to5[16];
extern const char *const klv4_scope_name_s6to11[16];
extern const char *const klv4_scope_name_s12[16];
extern const char *const klv4_scope_name_s13[16];
extern const char *const klv4_scope_name_s14to15[16];
extern const char *const klv4_scope_cshr_src_name[16];

// Alternative names by source * 16 + alternative (null where a source has
// no such alternative); kelvane3_scope_alt_names.cpp.  The number of rows
// (sources) is the array's size / 16.
extern const char *const klv3_scope_alt_names_s0[64];
extern const char *const klv3_scope_alt_names_s123[64];
extern const char *const klv3_scope_alt_names_s4[256];
extern const char *const klv3_scope_alt_names_s5[256];
extern const char *const klv3m_scope_alt_names_s0[256];
extern const char *const klv3m_scope_alt_names_s1[256];
extern const char *const klv3m_scope_alt_names_s2to4[192];
extern const char *const klv3m_scope_alt_names_s5[256];
extern const char *const klv4_scope_alt_names_s0[256];
extern const char *const klv4_scope_alt_names_s1[256];
extern const char *const klv4_scope_alt_names_s2to5[192];
extern const char *const klv4_scope_alt_names_s6to11[240];
extern const char *const klv4_scope_alt_names_s12to13[256];
extern const char *const klv4_scope_cshr_alt_name[192];

// Layout 0: the stream's source number; layout 1: 1 for stream 0, else 0;
// -1 for other layouts and errors.
int klv3_scope_get_str_sel(KLV3ScopeModule *mod, int card, int stream);
// The display name of the stream's source; null on error or for a layout
// without names.
const char *klv3_scope_stream_name(KLV3ScopeModule *mod, int card, int stream);
// The stream's source and alternative (either pointer may be null): 0;
// layout 1 has no selection and answers 0, 1 or 2 without writing; -1 on
// error.
int klv3_scope_stream_src_alt(KLV3ScopeModule *mod, int card, int stream, int *src, int *alt);
// Whether the stream's digital bits carry event marks (1) or not (0), and
// the index of each mark among them (-1: none); -1 on error.
int klv3_scope_stream_has_event(KLV3ScopeModule *mod, int card, int stream, int *otd_posn,
                                int *cfd_posn, int *reset_posn, int *glob_reset_posn);
// The stream's kind, and where its digital marks (num_dig bits from bit
// bit_posn of the samples of stream dig_stream of the same card) and extra
// bits (from bit extra_posn of stream extra_stream) lie; every output may
// be null.  (The readout's own form, with pointers into the module, is in
// klv3/scope/kelvane3_scope_raw.h.)
Klv3ScopeStream klv3_scope_stream_marks(KLV3ScopeModule *mod, int card, int stream, int *num_dig,
                                        int *bit_posn, int *dig_stream, int *num_extra,
                                        int *extra_posn, int *extra_stream);

namespace klv3 {

// One capture of the scope module, copied out through the guard stream
// group by stream group (the streams the layout interleaves) as each is
// first asked for, for readers that look at many small pieces
// of a capture (per trigger, per event) in the module's own interleave:
// sample t of a stream is at [t * klv3_scope_mod_get_inc(mod)] of its
// pointer.  The pointers point into the copy, never into the module, and
// stay valid until renew() or the copy's end.  A module cut short or gone
// while a card is copied is a null pointer (or Error) with the library's
// error text (kelvane3.h), never a fault.
class ScopeCapture {
  public:
    // Forgets the copies: the next look copies the module again.  Call it
    // when the module holds a new capture (a copy of another module renews
    // by itself).
    void renew() {
        parts_.clear();
        mod_ = nullptr;
    }
    // Renews and copies every card of the module now: empty, or the reason
    // the capture cannot be read (the module cut short or gone, or, when
    // `num_t` or `inc` is not -1, holding another number of samples or
    // another step than the caller works with).
    std::string take(KLV3ScopeModule *mod, int num_t = -1, int inc = -1);
    // Empty when the copy holds num_t samples (-1: any) inc words apart
    // (-1: any), otherwise the reason.
    std::string fits(int num_t, int inc) const;
    // Sample 0 of a card's stream in the copy; null with the text.
    const std::uint16_t *stream(KLV3ScopeModule *mod, int card, int stream);
    // The stream's kind and marks as klv3_scope_stream_marks gives them,
    // with pointers to the digital and extra words in the copy.
    Klv3ScopeStream details(KLV3ScopeModule *mod, int card, int stream, int *num_dig, int *bit_posn,
                            const std::uint16_t **dig, int *num_extra = nullptr,
                            int *extra_posn = nullptr, const std::uint16_t **extra = nullptr);
    // Samples per stream of the copied capture (0 before the first copy),
    // and the words between a stream's samples (1 before).
    int num_t() const;
    int inc() const;

  private:
    // The streams first .. first + count - 1 of a card, interleaved as in
    // the module.
    struct Part {
        int card = 0, first = 0, count = 0;
        int num_t = 0;
        int inc = 1;
        std::unique_ptr<std::uint16_t[]> words;
    };
    const Part *copy(KLV3ScopeModule *mod, int card, int stream);
    KLV3ScopeModule *mod_ = nullptr;
    std::vector<Part> parts_;
};

} // namespace klv3

// ---------------------------------------------------------------------------
// The path's selection and the module (the path's `scope_mod`)

// Copies every card's scope selection words (and, on the newer generations,
// the control word) into the module and moves it to the layout of the
// cards' stream mode: 0, -2 invalid path, -7 no module, or the register
// read's code.
int klv3_scope_settings_to_mod(int path);
// Writes the selection kept in the module back to every card (bit 8 of the
// control word stays as the card has it): 0, -2, -7, -1 for a layout that
// does not fit the generation, or the register access's code.
int klv3_scope_settings_from_mod(int path);

namespace klv3 {

// The module side of the scope options of the newer generations: stores
// `control` as the card's control word in the path's scope module when the
// path has one (0 otherwise); -1 with the text when the module cannot take
// it.
int scope_mod_store_control(int path, int card, std::uint32_t control);
// After the options of every card: recomputes the module's `num_t` when the
// path has a module.  0, or -1 with the text.
int scope_mod_options_done(int path);

} // namespace klv3

// ---------------------------------------------------------------------------
// Inside the library: the layout table and the stream modes of the control
// word, shared by the module code and the register copies.

namespace klv3::scope {

enum class Family { Klv3, Plain, Mini, Klv4 };

// One known layout.  Stream s of card c at time t lies at
//     (group_mul * (s / inc) + card_mul * c) * unit + s % inc + inc * t
// 16-bit words from the start of the samples, unit being num_t (with
// half_total_unit: total_lwords_per_card / 2); num_t is
// (W * nt_mul / nt_div) * nt_post for W words per card.
struct Layout {
    int number;
    Family family;
    int nstreams;
    int max_nstreams;
    int inc;
    int group_mul;
    int card_mul;
    bool half_total_unit;
    int nt_mul, nt_div, nt_post;
    std::array<int, 16> slot;      // hardware slot of each stream (large header)
    std::array<int, 16> chan_slot; // the nibble that holds each stream's channel
};

extern const Layout layouts[10];
const Layout *find_layout(int number); // null for a layout outside the table
std::int64_t num_t_for(const Layout &l, std::int64_t words);
std::int64_t header_size(int layout);
// Bytes of a new module.
std::int64_t module_size(int layout, std::int64_t num_cards, std::int64_t words);

// Stream-count codes of the control word (kCountMask of
// kelvane3_scope_select.h) and the layout of each; Kelvane3 V7 cards use the
// Kelvane4 rows.
struct ScopeStreamMode {
    KelvaneGeneration generation; // KelvaneGen3Mini or KelvaneGen4
    int nstreams;
    int code;
    int layout;
};
extern const ScopeStreamMode stream_modes[8];
// The generation whose rows of stream_modes a generation uses.
inline KelvaneGeneration stream_mode_rows(KelvaneGeneration g) {
    return g == KelvaneGen3Mini ? KelvaneGen3Mini : KelvaneGen4;
}

// klv3_scope_calc_num_t, with `fn` naming the caller in a failure text.
int recalc_num_t(KLV3ScopeModule *mod, const char *fn);

// Writes `size` bytes at `offset` of the module (header or card record)
// through the checked access; false with "<fn>: <reason>" when refused.
bool store(KLV3ScopeModule *mod, std::int64_t offset, const void *from, std::int64_t size,
           const char *fn);
bool store_i32(KLV3ScopeModule *mod, std::int64_t offset, std::int32_t value, const char *fn);
// Reads `size` bytes at `offset` of the module likewise.
bool fetch(KLV3ScopeModule *mod, std::int64_t offset, void *to, std::int64_t size, const char *fn);

} // namespace klv3::scope
