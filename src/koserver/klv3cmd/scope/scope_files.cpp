// `kelvane3 scope load-mod`, `setup-inp` and `setup-save`: recorded scope
// files into a scope module, every card's streams on the ADC inputs, and
// the stream selections as a script of scope commands.

#include "common/user_file.h"
#include "koserver/klv3cmd/scope/scope_cmds.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_setup.h"
#include "common/unique_fd.h"
#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "koserver/klv3cmd/scope/scope_tree.h"
#include "lang/arg_check.h"
#include "session_api/session_api.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace ko::klv3cmd {
namespace {

// ^C is looked at once every 65536 samples written.
constexpr int kStopCheckMask = 0xFFFF;

// Writes `num_t` samples of the stream at byte `offset` of the module, `inc` words apart, taking
// sample t from `value(t)`: the span is reserved first (the module is
// sparse) and written under a guard.  Empty, or the reason.
template <class F>
std::string write_stream(KLV3ScopeModule *mod, std::int64_t offset, int num_t, int inc, F value) {
    // A stream without samples counts as written: the empty string means success to the callers.
    if (num_t <= 0) return {};
    // The span runs from the first sample to the last and leaves out the gap after it: 4 samples 3
    // words apart take (3 * 3 + 1) * 2 = 20 bytes. The sum is done in 64 bits because samples
    // times spacing can pass the range of an int.
    const std::int64_t length = ((std::int64_t{num_t} - 1) * inc + 1) * 2;
    std::string why = ko::datamod::reserve_span(mod, offset, length);
    if (!why.empty()) return why;
    // A stream of a large module takes a while: ^C or a client that has
    // gone ends it (the caller then stops).
    return ko::datamod::guarded_bytes(mod, offset, length, [&](std::byte *base) {
        // offset counts bytes but the pointer steps in 16-bit words, so inc below is a spacing in
        // samples, not in bytes.
        auto *p = reinterpret_cast<std::uint16_t *>(base + offset);
        for (int t = 0; t < num_t; ++t) {
            // The mask is zero at t = 0, 65536, 131072 and so on, which works only while the
            // constant is a power of two less one. Breaking off leaves the rest of the stream as
            // it was and still returns no reason, so a caller must ask about a stop itself before
            // it treats the stream as complete.
            if ((t & kStopCheckMask) == 0 && sv_should_stop()) break;
            // The index is widened before the multiplication, as t * inc could overflow an int in
            // a large module.
            p[static_cast<std::ptrdiff_t>(t) * inc] = value(t);
        }
    });
}

// One stream of a recorded scope file: a fixed count of 16-bit samples, the
// length the recorder writes; the file holds whole streams one after
// another.
constexpr std::int64_t kFileStreamSamples = 67031660;
// 67031660 samples of 2 bytes make 134063320 bytes. The constant is 64 bits wide so that offsets
// of later streams in the file do not overflow.
constexpr std::int64_t kFileStreamBytes = kFileStreamSamples * 2;
// A module made for the files holds three 32-bit words per sample of a
// card, so that its samples per stream are the file stream's.
constexpr int kWordsPerFileSample = 3;

// The file name of card `card` from the operator's pattern: "%d" takes the
// card number, "%%" a percent sign.  False for any other conversion or more
// than one "%d".
bool card_file_name(const std::string &pattern, int card, std::string &out) {
    // With card 3, "run%d_50%%.dat" becomes "run3_50%.dat". When the answer is false, out holds
    // only the part expanded so far and must not be used as a name.
    out.clear();
    int conversions = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        // The pair "%%" is taken before "%d" is looked for, so "%%d" gives the plain text "%d" and
        // no card number. The bounds test sends a lone percent sign at the end of the pattern to
        // the refusal below.
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            // Steps over the second character of the pair, which would otherwise be read again as
            // the start of a new conversion.
            ++i;
        } else if (i + 1 < pattern.size() && pattern[i + 1] == 'd' && conversions++ == 0) {
            out += std::to_string(card);
            ++i;
        } else {
            return false;
        }
    }
    // A pattern with no "%d" is accepted too; every card then gets the same file name.
    return true;
}

// Holds the link on the module for as long as the ScopeLoad that contains it lives, so each early
// return gives the link up without code of its own. A null head means nothing was linked.
struct ModLink {
    mh_com *head = nullptr;
    ~ModLink() {
        if (head) munlink(head);
    }
};

// One `kelvane3 scope load-mod`: the files of cards first .. first+num-1
// into the system's scope module, linked or made for them.  Each step
// prints its error line and answers false.
class ScopeLoad {
  public:
    // System 0 gives the module name "klv3_scope0". Nothing is linked or opened until the steps
    // below are called.
    ScopeLoad(int cn, int sysnum) : cn_(cn), modname_("klv3_scope" + std::to_string(sysnum)) {}

    // The steps depend on each other and are called in the order declared: the options fix the
    // total of cards, link_module sets mod_, module_has_room sets mod_cards_, and cards_fit
    // compares against that before load_cards touches a file.
    bool read_options(int quals, const char *pattern);
    // Links an existing module of the system's name, when there is one.
    bool link_module();
    // The existing module holds the total of cards asked for.
    bool module_has_room();
    int num_cards() const { return num_cards_; }
    // The cards loaded lie in the module's cards.
    bool cards_fit();
    // Goes through the cards in rising order and ends at the first that fails. Cards loaded before
    // it stay in the module.
    bool load_cards();

  private:
    // Copies the module's stream count, sample spacing and samples per stream into the fields. It
    // needs mod_ set, so it runs either at the start of load_cards or right after the module is
    // made.
    void take_shape();
    bool load_card(int i);
    bool first_file(std::int64_t size);
    bool clear_dig_stream(int c);
    bool read_file_stream(int fd, int s);
    bool write_module_stream(int c, int s);

    int cn_;
    std::string modname_;
    int first_card_ = 0, num_cards_ = 1, total_cards_ = 0;
    bool first_dig_ = false;
    // Module stream that receives file stream 0; file stream s goes to this number plus s.
    int mod_first_stream_ = 0;
    // The pattern as typed and its expansion for the card in hand; fname_ is also what the error
    // lines print.
    std::string pattern_, fname_;
    ModLink link_;
    // Points into the module that link_ keeps linked, and is null until one has been found or
    // made. It must not be used after link_ is gone.
    KLV3ScopeModule *mod_ = nullptr;
    // Card space to check against: the existing module's own count, or the total asked for when
    // the module is still to be made.
    int mod_cards_ = 0;
    int nstreams_ = 0, inc_ = 0, num_t_ = 0;
    // One file stream, reused for every stream of every card. It is sized once, by the first file,
    // and always holds kFileStreamSamples samples after that.
    std::vector<std::uint16_t> buffer_;
    // Fixed by the first file: its streams, and how many of them are loaded.
    std::int64_t file_streams_ = 0;
    int num_load_ = 0;
};

bool ScopeLoad::read_options(int quals, const char *pattern) {
    first_card_ = (quals & pt_qual_bit(kScopeLoadArgs, "first-card"))
                      ? Qualifier[pt_qual_index(kScopeLoadArgs, "first-card")].IntArg
                      : 0;
    num_cards_ = (quals & pt_qual_bit(kScopeLoadArgs, "num-cards"))
                     ? Qualifier[pt_qual_index(kScopeLoadArgs, "num-cards")].IntArg
                     : 1;
    const int total_q = (quals & pt_qual_bit(kScopeLoadArgs, "total-cards"))
                            ? Qualifier[pt_qual_index(kScopeLoadArgs, "total-cards")].IntArg
                            : 0;
    // Cards of one system: the first card, the number of files (none below
    // 1) and the module's total are all counted in them.
    if (!arg_in_range(cn_, "first-card", first_card_, 0, KLV3_MAX_CARDS - 1) ||
        !arg_in_range(cn_, "num-cards", num_cards_, INT_MIN, KLV3_MAX_CARDS) ||
        !arg_in_range(cn_, "total-cards", total_q, 0, KLV3_MAX_CARDS))
        return false;
    // Without `total-cards` the total reaches just past the last card loaded: first card 2 with 3
    // files gives 5, for cards 0 to 4. A total of 0 typed by the operator counts as not given.
    total_cards_ = total_q != 0 ? total_q : first_card_ + num_cards_;
    first_dig_ = quals & pt_qual_bit(kScopeLoadArgs, "first-dig");
    // Without a digital stream in the files, module stream 0 (the marks)
    // stays clear and the files' streams start at 1.
    mod_first_stream_ = (quals & pt_qual_bit(kScopeLoadArgs, "mod-first-stream"))
                            ? Qualifier[pt_qual_index(kScopeLoadArgs, "mod-first-stream")].IntArg
                            : (first_dig_ ? 0 : 1);
    pattern_ = pattern ? pattern : "";
    // Trial expansion with card 0. Whether a pattern is valid does not depend on the card number,
    // so load_card can later ignore the answer for the real cards.
    if (!card_file_name(pattern_, 0, fname_)) {
        sv_printf(cn_,
                  "! ERROR: File name '%s' may hold one %%d for the card number and no other "
                  "conversion\n",
                  pattern_.c_str());
        return false;
    }
    return true;
}

// Answers true both when a module was linked and when there is none; mod_ tells the two apart.
// False means only that the name belongs to something else.
bool ScopeLoad::link_module() {
    const char *np = modname_.c_str();
    mh_data *m = nullptr;
    // Any failure to link is taken as "no such module", and the load goes on to make one.
    if (_os_link(&np, &link_.head, &m, nullptr, nullptr) < 0) return true;
    char magic[8] = {};
    // The size is tested first, so that the magic and the later reads of head fields stay inside
    // the module. The magic is copied out before the comparison. On a refusal link_ already holds
    // the head and unlinks it.
    if (datamod_mod_size(m) < static_cast<std::int64_t>(sizeof(klv3_scope_module_head)) ||
        (std::memcpy(magic, m, sizeof magic), std::memcmp(magic, KLV3_SCOPE_MAGIC, 8) != 0)) {
        sv_printf(cn_, "! ERROR: Module '%s' exists but is not a scope data module\n",
                  modname_.c_str());
        return false;
    }
    mod_ = reinterpret_cast<KLV3ScopeModule *>(m);
    return true;
}

bool ScopeLoad::module_has_room() {
    // Stands when no module exists yet, since the one made later gets exactly this many cards.
    mod_cards_ = total_cards_;
    if (!mod_) return true;
    std::int32_t nc = 0;
    klv3::scope::fetch(mod_, offsetof(klv3_scope_module_head, num_cards), &nc, sizeof nc,
                       "load-mod");
    mod_cards_ = nc;
    // The default total is compared as well: first card 2 with 3 files asks for 5, which a module
    // of 4 cards refuses. A module with more cards than asked for is accepted.
    if (total_cards_ > nc) {
        sv_printf(cn_,
                  "! ERROR: Scope module exists but with space for only %d cards, requested "
                  "total_cards=%d, first=%d, num=%d\n",
                  nc, total_cards_, first_card_, num_cards_);
        return false;
    }
    return true;
}

bool ScopeLoad::cards_fit() {
    // Still needed after module_has_room because `total-cards` can be smaller than the cards
    // loaded: total 2 with first card 1 and 2 files ends at 3 and is refused. The sum cannot
    // overflow, as read_options has bounded both numbers.
    if (first_card_ < 0 || first_card_ + num_cards_ > mod_cards_) {
        sv_printf(cn_,
                  "! ERROR: Cards %d..%d do not fit in scope module '%s' with space for %d cards\n",
                  first_card_, first_card_ + num_cards_ - 1, modname_.c_str(), mod_cards_);
        return false;
    }
    return true;
}

void ScopeLoad::take_shape() {
    nstreams_ = klv3_scope_mod_get_nstreams(mod_);
    inc_ = klv3_scope_mod_get_inc(mod_);
    std::int32_t n = 0;
    klv3::scope::fetch(mod_, offsetof(klv3_scope_module_head, num_t), &n, sizeof n, "load-mod");
    num_t_ = n;
}

bool ScopeLoad::load_cards() {
    // A linked module already has a shape. Otherwise first_file takes it once the first file has
    // opened and the module is made.
    if (mod_) take_shape();
    for (int i = 0; i < num_cards_; ++i)
        if (!load_card(i)) return false;
    return true;
}

bool ScopeLoad::load_card(int i) {
    const int c = first_card_ + i;
    // The pattern passed read_options, so the result needs no check here.
    card_file_name(pattern_, c, fname_);
    std::string why;
    ko::unique_fd fd = ko::open_regular_file(fname_.c_str(), why);
    if (!fd) {
        // Only a regular file: a FIFO or a device must never hold the server.
        sv_printf(cn_, "! ERROR: Cannot open file '%s'\n", fname_.c_str());
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        sv_printf(cn_, "! ERROR: Cannot stat file '%s'\n", fname_.c_str());
        return false;
    }
    const std::int64_t size = st.st_size;
    // Only the first file decides how many streams are loaded. A later file of another size gets a
    // warning and is tried all the same: extra data at its end is ignored, and one too short fails
    // in read_file_stream.
    if (i == 0) {
        if (!first_file(size)) return false;
    } else if (file_streams_ * kFileStreamBytes != size) {
        sv_printf(cn_,
                  "# Warning : File sizes do not seem to match or size = %ld does NOT divide "
                  "into %d streams. Are you sure?\n",
                  static_cast<long>(size), static_cast<int>(file_streams_));
    }
    // Comes before the streams are written, because `mod-first-stream 0` may put file data into
    // stream 0 and clearing it afterwards would wipe that data.
    if (!first_dig_ && !clear_dig_stream(c)) return false;
    for (int s = 0; s < num_load_; ++s) {
        if (ko::calib::stopped(cn_)) return false;
        // Each stream is read whole before any of it goes to the module, so a read error leaves
        // that module stream untouched.
        if (!read_file_stream(fd.get(), s) || !write_module_stream(c, s)) return false;
        // write_module_stream answers true even when a stop cut its copying short, so the stop has
        // to be looked for again here, or a partly written last stream would count as loaded.
        if (ko::calib::stopped(cn_)) return false;
    }
    return true;
}

// The first file fixes the streams loaded from every file, and makes the
// module when none was linked.
bool ScopeLoad::first_file(std::int64_t size) {
    // Whole streams only, as the division drops a remainder: 804379920 bytes give 6 streams. A
    // file shorter than one stream gives 0 and is refused below.
    file_streams_ = size / kFileStreamBytes;
    if (!mod_) {
        mh_com *h = nullptr;
        // The size argument is 3 * 67031660 = 201094980 words, which fits the int it is cast to.
        mod_ = klv3_scope_mod_create(modname_.c_str(), total_cards_,
                                     static_cast<int>(kWordsPerFileSample * kFileStreamSamples), &h,
                                     0);
        if (!mod_) {
            sv_printf(cn_, "! ERROR: Cannot Create scope data module '%s'\n", modname_.c_str());
            return false;
        }
        // Handing the head to link_ makes the new module subject to the same unlinking as one that
        // was found.
        link_.head = h;
        // The shape is read back from the new module because the range check below needs its
        // stream count.
        take_shape();
    }
    // Streams that do not fit are refused before anything is allocated or
    // the module is touched.
    num_load_ = static_cast<int>(first_dig_ ? file_streams_ - 1 : file_streams_);
    // mod_first_stream_ comes straight from the operator without a range check, so its sign is
    // tested here and the sum is done in 64 bits. In a module of 6 streams, 5 streams from stream
    // 1 end at 6 and fit, while 6 streams would end at 7 and are refused.
    if (num_load_ < 1 || mod_first_stream_ < 0 ||
        static_cast<std::int64_t>(mod_first_stream_) + num_load_ > nstreams_) {
        sv_printf(cn_, "# ERROR : first =%d + num=%d does not fit in module with %d streams\n",
                  mod_first_stream_, num_load_, nstreams_);
        return false;
    }
    // The buffer takes about 134 MB, so running out of memory is a real case; it ends this load
    // with an error line instead of an exception leaving the command.
    try {
        buffer_.resize(static_cast<std::size_t>(kFileStreamSamples));
    } catch (const std::bad_alloc &) {
        sv_printf(cn_, "! ERROR: Cannot malloc buffer to read data\n");
        return false;
    }
    return true;
}

bool ScopeLoad::clear_dig_stream(int c) {
    const std::int64_t at = klv3_scope_mod_stream_offset(mod_, c, 0);
    // A negative offset means there is no stream 0 to clear, which is no error here, whereas
    // write_module_stream refuses a stream it cannot find.
    if (at < 0) return true;
    const std::string why =
        write_stream(mod_, at, num_t_, inc_, [](int) { return std::uint16_t{0}; });
    if (!why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    // write_stream returns no reason when it stops early, so this check is what tells a finished
    // clearing from one broken off.
    return !ko::calib::stopped(cn_);
}

// File stream s whole into the buffer.
bool ScopeLoad::read_file_stream(int fd, int s) {
    auto *bytes = reinterpret_cast<char *>(buffer_.data());
    std::int64_t got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from what has arrived until
    // the stream is full.
    while (got < kFileStreamBytes) {
        // The position is given in full each time, so the descriptor's own file position plays no
        // part: stream 2 starts at byte 268126640. The bytes land in the buffer as they are, with
        // no change of byte order.
        const ssize_t r = ::pread(fd, bytes + got, static_cast<std::size_t>(kFileStreamBytes - got),
                                  s * kFileStreamBytes + got);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended inside the stream, which is treated like a read error; without
        // this the loop would never end on a short file. An interrupted call was already retried
        // above.
        if (r <= 0) {
            sv_printf(cn_, "! ERROR: error reading file '%s'\n", fname_.c_str());
            return false;
        }
        got += r;
    }
    return true;
}

// The buffer into module stream first+s of card c, cleared past the file's
// samples.
bool ScopeLoad::write_module_stream(int c, int s) {
    const int stream = mod_first_stream_ + s;
    // The shorter of the two lengths is copied. A module with 1000 samples per stream takes the
    // first 1000 of the file, and one with 70000000 gets 67031660 samples followed by 2968340
    // zeros.
    const int copy = static_cast<int>(std::min<std::int64_t>(num_t_, kFileStreamSamples));
    sv_printf(cn_,
              "# Writing file stream %d to module stream %d, file_num_t=%d, mod_num_t=%d, "
              "num_t=%d, mod_inc=%d\n",
              s, stream, static_cast<int>(kFileStreamSamples), num_t_, copy, inc_);
    const std::int64_t at = klv3_scope_mod_stream_offset(mod_, c, stream);
    if (at < 0) {
        sv_printf(cn_, "! ERROR: Cannot find stream %d of card %d in module '%s'\n", stream, c,
                  modname_.c_str());
        return false;
    }
    // All num_t_ samples are written, not just the copied ones, so data from an earlier recording
    // cannot show through at the end. The test on t also keeps the index inside the buffer.
    const std::string why = write_stream(mod_, at, num_t_, inc_, [&](int t) {
        return t < copy ? buffer_[static_cast<std::size_t>(t)] : std::uint16_t{0};
    });
    if (!why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    return true;
}

} // namespace
} // namespace ko::klv3cmd

int kelvane3_scope_load(int quals, int cn, int sysnum, const char *pattern_arg) {
    // Lives on this frame, so the module link is dropped on every return, after a successful load
    // too.
    ko::klv3cmd::ScopeLoad load(cn, sysnum);
    if (!load.read_options(quals, pattern_arg)) return -1;
    if (!load.link_module() || !load.module_has_room()) return -1;
    // Fewer than one file is a successful load of nothing. The test comes after the module checks,
    // so a module of the wrong kind or with too few cards is still reported.
    if (load.num_cards() < 1) return 0;
    if (!load.cards_fit()) return -1;
    return load.load_cards() ? 0 : -1;
}

std::optional<std::string> kelvane3_scope_input(int quals, int cn, int path) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Cannot determine scope module pointer for path %d : %s\n", path,
                  klv3_get_error_message());
        return std::nullopt;
    }
    const bool do_upper = quals & pt_qual_bit(kScopeInputArgs, "do-upper");
    const bool sync = quals & pt_qual_bit(kScopeInputArgs, "sync");
    // Filled in by the set-up call below. split is zero when one pass covers all channels;
    // otherwise do-upper tells which half the reply names.
    int first = 0, last = 0, split = 0, first_chan = 0;
    if (kelvane3_calib_setup_inp_only(cn, path, do_upper, &first, &last, &split, &first_chan,
                                      sync) < 0)
        return std::nullopt;
    std::string out = split == 0 ? "Chans=All, " : (do_upper ? "Chans=Upper, " : "Chans=Lower, ");
    // Each channel is read back from the module, not worked out from first_chan. If streams 1 and
    // 2 carry channels 0 and 1 and there is no split, the reply is "Chans=All, C0=>S1, C1=>S2".
    for (int s = first; s <= last; ++s) {
        out += 'C';
        out += std::to_string(klv3_scope_chan(mod, 0, s));
        out += "=>S";
        out += std::to_string(s);
        if (s != last) out += ", ";
    }
    return out;
}

int kelvane3_scope_save(int quals, int cn, int path, const char *file) {
    KLV3ScopeModule *mod = scope_module_of(cn, path);
    if (!mod) return -1;
    // The script is written from the module's records in both cases. Without `from-mod` they are
    // first refreshed from the current settings, so saving also changes what the module holds;
    // with it they are used as they stand.
    if (!(quals & pt_qual_bit(kScopeSaveArgs, "from-mod"))) klv3_scope_settings_to_mod(path);
    const int ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, "! ERROR Determining number of cards : %s\n", klv3_get_error_message());
        return -1;
    }
    // Asked for once; the answer picks the record layout and the command names for all cards of
    // the path.
    const int gen = klv3_get_generation(path, 0);
    if (gen < 0) {
        sv_printf(cn, "! ERROR Determining kelvane3 generation : %s\n", klv3_get_error_message());
        return -1;
    }
    // The file takes the old one's place only once it is whole.
    ko::replacement_file out(file);
    // The stream belongs to out and is not closed here. A return before commit leaves the old file
    // in place.
    FILE *const fp = out.stream();
    if (!fp) {
        sv_printf(cn, "! ERROR: CAnnot open file '%s': %s\n", file, out.why().c_str());
        return -1;
    }
    // Takes the 4-bit field k of a word, field 0 being the lowest: field 1 of 0x321 is 2. k must
    // stay in 0 to 7, because a shift of 32 or more is undefined for a 32-bit word.
    const auto nib = [](std::uint32_t w, int k) { return static_cast<int>((w >> (4 * k)) & 0xF); };
    if (gen == KelvaneGen3) {
        // At most 16 card records are read, whatever number of cards the path reports.
        for (int c = 0; c < ncards && c < 16; ++c) {
            klv3_scope_card rec{};
            // Card records lie one after another from the `card` member of the head, so record c
            // starts c record sizes further on. The script is made from this local copy.
            klv3::scope::fetch(mod,
                               static_cast<std::int64_t>(offsetof(klv3_scope_module_head, card)) +
                                   c * static_cast<std::int64_t>(sizeof rec),
                               &rec, sizeof rec, "setup-save");
            for (int s = 0; s <= 5; ++s) {
                // Channel fields sit one place higher than the source and alternate fields of the
                // same stream. With chan_sel 0x5400, stream 1 reads field 2 and gets channel 4,
                // and stream 2 reads field 3 and gets channel 5.
                const int chan = nib(rec.chan_sel, s + 1), src = nib(rec.src_sel, s),
                          alt = nib(rec.alternate, s);
                // The setup0 command takes no stream number and no `alt`, so alt goes unused for
                // this stream.
                if (s == 0)
                    std::fprintf(fp, "kelvane3 scope setup0 %d %d %d src %d\n", path, c, chan, src);
                else
                    std::fprintf(fp, "kelvane3 scope %s %d %d %d %d src %d alt %d\n",
                                 s <= 3 ? "setup123" : "setup45", path, c, s, chan, src, alt);
            }
        }
    } else if (gen == KelvaneGen4) {
        const int nstreams = klv3_scope_mod_get_nstreams(mod);
        // Comes before the stream lines, so that a replay sets the stream count first and then
        // makes the selections for it. Card -1 applies it to all cards with one line.
        std::fprintf(fp, "kelvane3 scope set-options %d -1 sync set-streams %d\n", path, nstreams);
        for (int c = 0; c < ncards && c < 16; ++c) {
            // This generation has its own record type and head layout, so both the offset and the
            // size must come from the klv4 types; the klv3 ones would read the wrong bytes.
            klv4_scope_card rec{};
            klv3::scope::fetch(mod,
                               static_cast<std::int64_t>(offsetof(klv4_scope_module_head, card)) +
                                   c * static_cast<std::int64_t>(sizeof rec),
                               &rec, sizeof rec, "setup-save");
            for (int s = 0; s < nstreams; ++s) {
                // k is the position of the stream's fields in the record and also decides which
                // command sets it. With 16 streams it equals s. With 4 streams, stream 3 is kept
                // at 12; with 8 streams, 6 and 7 are kept at 12 and 13.
                int k = s;
                if (nstreams == 4 && s == 3) k = 12;
                if (nstreams == 8 && s >= 6) k = s + 6;
                // Each word holds 8 fields, so positions from 8 up go to the second word: k = 12
                // is field 4 of word 1. This also keeps the shift in nib below 32.
                const int w = k < 8 ? 0 : 1, kk = k < 8 ? k : k - 8;
                const int chan = nib(rec.chan_sel[w], kk), src = nib(rec.src_sel[w], kk),
                          alt = nib(rec.alternate[w], kk);
                // The line carries k and not s, because the commands number streams by record
                // position. Up to 11 the stream is an argument; from 12 on it is part of the
                // command name, and 14 and 15 leave out the channel as well, matching their args
                // strings.
                if (k <= 5)
                    std::fprintf(fp, "kelvane3 scope v7-setup0-5 %d %d %d %d src %d alt %d\n", path,
                                 c, k, chan, src, alt);
                else if (k <= 11)
                    std::fprintf(fp, "kelvane3 scope v7-setup6-11 %d %d %d %d src %d alt %d\n",
                                 path, c, k, chan, src, alt);
                else if (k <= 13)
                    std::fprintf(fp, "kelvane3 scope v7-setup%d %d %d %d src %d alt %d\n", k, path,
                                 c, chan, src, alt);
                else
                    std::fprintf(fp, "kelvane3 scope v7-setup%d %d %d src %d alt %d\n", k, path, c,
                                 src, alt);
            }
        }
    }
    // The results of the single fprintf calls are not looked at, so success of the save rests on
    // commit, which also puts the new file in the place of the old.
    if (!out.commit()) {
        sv_printf(cn, "! ERROR: Cannot write file '%s': %s\n", file, out.why().c_str());
        return -1;
    }
    return 0;
}

// clang-format off
PARSE_TREE kelvane3_scope_tree[] = {
    PT_COMMAND("open", "Open debug Scope mode data, return unified read handle", "Path Number/Make Float data with appropriate signed conversions", kScopeOpenArgs, kelvane3_open_scope),
    PT_COMMAND("set-options", "Setup Scope mode option", "Path Number/Card (-1 for all)/Delay start until Count Enb signal/Force extra delay on specified cards/Extra delay on card 0 only/Use radial scope trigger for KELVANE4 rack version/Use default synchronisation based on current sync mode/Switch between 4, 8 and 16 stream mode for KELVANE3V7 onwards", kScopeSetOptionsArgs, kelvane3_scope_set_options),
    PT_COMMAND("setup0", "Setup KELVANE3 scope mode stream 0", "Path/Card (-1 for all)/Channel number/Select ADC input (from Chan)/Selects 3 digital bits from each of all the 5 other streams/Select All channel Resets/Select all resets from reset detector/Specify source number/", kScopeSetup0Args, kelvane3_scope_setup0),
    PT_COMMAND("setup123", "Setup KELVANE3 scope mode streams 1..3", "Path/Card (-1 for all)/Stream/Channel number/Select ADC Input/Select Trigger-B Output/Select Servo Output/Select Digital Output with ScopeHist, RunAveHist, eng in range/Select Output with ScopeHist, HistMaskedTiming, eng in range/Select Output with ScopeHist, HistDataValid & HistFIFOFull/Select Output with HistFIFORdEn, HistDataValid & HistFIFOProgFull/Trigger B output with OTD for servo/Reset Detector Output/Specify source number/Override alternate value", kScopeSetup123Args, kelvane3_scope_setup123),
    PT_COMMAND("setup45", "Setup KELVANE3 scope mode streams 4,5", "Path/Card (-1 for all)/Stream/Channel number/Select ADC Input/Select Trigger-B Output/Select Servo Output with Det Reset and Real Event (default)/Select Servo Output with Det Reset and Real Event/Select Servo Output with Glitch Active and Real Event/Select Servo Output with Event exclude Cal and Real Event/Select Servo Output with Det Reset and Glitch Active/Glitch Det Gradient with Det Reset (defautl)/Glitch Det Gradient with Global Reset/Glitch Det Gradient with Det Reset/Trigger B 1st differential/Trigger B 1st differential with Over thres signals/Trigger B 2nd differential/Trigger B 2nd differentai l top bits/Servo Feed back gradient error in 0.25 of LSB resolution/Servo Gradient Estimate (Fine) with Event, PWL Update, Combined Accumulate/Fine Servo Gradient Estimate with Event, PWL Update, Combined Accumulate/Fine Servo Gradient Estimate with Acc Upd or Glitch, Acc Eve Or Rst, Combined Accumulate/Fine Servo Gradient Estimate with Over-range Gradient, PWL Update, Combined Accumulate/Fine Servo Gradient Estimate with Over Thres, Acc Eve Or Rst, Combined Accumulate/Gross Servo Gradient Estimate with Event, PWL Update, Combined Accumulate/Gross Servo Gradient Estimate with Acc Upd or Glitch, Acc Eve Or Rst, Combined Accumulate/Gross Servo Gradient Estimate with Over-range Gradient, PWL Update, Combined Accumulate/Gross Servo Gradient Estimate with Over Thres, Acc Eve Or Rst, Combined Accumulate/Reset Detector differential/Trigger B output with OTD for servo/Trigger C differential/Reset Detector Output/Specify source number/Override alternate value", kScopeSetup45Args, kelvane3_scope_setup45),
    PT_COMMAND("enable", "Enable Scope mode DMA (also automatically enabled by any setup)", "Path Number", kScopeEnableArgs, kelvane3_scope_enable),
    PT_COMMAND("disable", "Disable Scope mode DMA (automatically enabled by any setup)", "Path Number", kScopeEnableArgs, kelvane3_scope_disable),
    PT_COMMAND("search", "Search scope mode data for condition", "KELVANE3 Path number/Card/Stream (1..5)/Bitwise And Mask/Min value/Max value/Check bit 0 of associated digital  is true/Check bit 0 is false/Check bit 1 is true/Check bit 1 is false/Check bit 2 is true/Check bit 2 is false/File name to save 4096 points/Trigger when match is true for <= cycles/Trigger when match is true for >= cycles (min > max for time in window)/Trigger when match is flase for <= cycles/Trigger when match is flase for >= cycles (min > max for time in window)/Limit Number of matches/Count matches, don't print/Check bit 0 of digital data from another stream is true/Check bit 0 of digital data from another stream is false/Check bit 1 of digital data from another stream is true/Check bit 1 of digital data from another stream is false/Check bit 2 of digital data from another stream is true/Check bit 2 of digital data from another stream is false/Time Offset for other bit0/Time Offset for other bit1/Time Offset for other bit2/Rising edge on bit0/Rising edge on bit1/Rising edge on bit2/Rising edge on specified bit number 0..4/Falling edge on specifeid bit number 0..4/Falling edge on bit0/Falling edge on bit1/Average into named module/Digital mask True to allow bits 3 and 4 to be tested (K4)/Digital mask to test specified bit are FALSE to allow bits 3 and 4 to be tested (K4)/", kScopeSearchArgs, kelvane3_search_scope),
    PT_COMMAND("search-events", "Search scope mode data containing event signal from trigger-B our or servo-out", "Path/Card/First event stream/Second event stream/Count All issues but do not print/Count but do not print missing OTD", kScopeSearchEventsArgs, kelvane3_search_scope_events),
    PT_COMMAND("search-ts", "Search event List Time stamps to look for unexpected changes", "Path/Card/Stream (must be outputing Event timestamp/Most Positive time stamp difference to allow/Most negative difference to allow (default -10)/Use 12 bits of ti,me stamp (default all 14)", kScopeSearchTsArgs, kelvane3_search_scope_xtk_ts),
    PT_COMMAND("load-mod", "Load scope mode data saved by kelvane3.server into scope module", "System number to link or create klv3_scope<num> (usually 0)/File name which can contain %d to be replaced by card number/First card (default 0)/Num of card files to read (default 1)/Total number of cards if creating module/First stream of file is digial data/First stream in module to load", kScopeLoadArgs, kelvane3_scope_load),
    PT_COMMAND("v7-setup0-5", "Setup KELVANE3&4 Virtex-7 scope mode streams 0..5", "Path/Card (-1 for all)/Stream/Channel number/ADC Input/ADC after Resett detecor/Trigger-B Output/Servo Output/Digital Output with HistDataValid & RunAve_hist & eng_sel_in_range  & ScopeHistMaskedRes & ScopeHist ScopeHist, RunAveHist, eng in range/Trigger B 1st differential/Trigger B Fast 1st differential/Trigger B 2nd differential/Servo Feed back gradient error in 0.25 of LSB resolution/Servo Gradient Estimate (Fine)/Servo Gradient Estimate (Coarse)/Reset Detector differential/Trigger-C differential/Glitch Detector differential/Crosstalk correction output/Specify source number/Override alternate", kScopeV7Setup0to5Args, kelvane3_scope_V7_setup0_5),
    PT_COMMAND("v7-setup6-11", "Setup KELVANE3&4 Virtex-7 scope mode streams 5..11", "Path/Card (-1 for all)/Stream/Channel number/ADC Input/ADC after Resett detecor/Trigger-B Output/Servo Output/Digital Output with HistDataValid & RunAve_hist & eng_sel_in_range  & ScopeHistMaskedRes & ScopeHist ScopeHist, RunAveHist, eng in range/Crosstalk event list heights/Crosstalk event List time stamps/Crosstalk block outout without correction/Crosstalk correction block corrected output/Crosstalk correction/Crosstalk Time Stamp/Xtk Event List from this channel (Timestamps)/Xtk Event List from this channel (Heights)/Specify source number/Override alternate", kScopeV7Setup6to11Args, kelvane3_scope_V7_setup6_11),
    PT_COMMAND("v7-setup12", "Setup KELVANE3&4 Virtex-7 scope mode stream 12", "Path/Card (-1 for all)/Channel number/ADC Input/ADC after Resett detecor/Trigger-B Output/Servo Output/Digital Output with HistDataValid & RunAve_hist & eng_sel_in_range  & ScopeHistMaskedRes & ScopeHist ScopeHist, RunAveHist, eng in range/5 bit digital data associated with streams 0..2/4 bit digital data associated with streams 0..3/Extra digital data (currently fine time only)/All channel digital data/Specify source number/Override alternate", kScopeV7Setup12Args, kelvane3_scope_V7_setup12),
    PT_COMMAND("v7-setup13", "Setup KELVANE3&4 Virtex-7 scope mode stream 13", "Path/Card (-1 for all)/Channel number/ADC Input/ADC after Resett detecor/Trigger-B Output/Servo Output/Digital Output with HistDataValid & RunAve_hist & eng_sel_in_range  & ScopeHistMaskedRes & ScopeHist ScopeHist, RunAveHist, eng in range/5 bit digital data associated with streams 3..5/4 bit digital data associates with other streams 4..7/2 bit digital data associated with other streams 0..6 for 8 stream mode/All channel digital data/Specify source number/Override alternate", kScopeV7Setup13Args, kelvane3_scope_V7_setup13),
    PT_COMMAND("v7-setup14", "Setup KELVANE3&4 Virtex-7 scope mode stream 14", "Path/Card (-1 for all)/5 bit digital data associated with streams 6..8/4 bit digital data associated with streams 8..11/2 bit digital data associated with streams 0..6/Extra dig (currently fine time)/All channel digital data/Specify source number/Override alternate", kScopeV7Setup14Args, kelvane3_scope_V7_setup14),
    PT_COMMAND("v7-setup15", "Setup KELVANE3&4 Virtex-7 scope mode stream 15 (Also used for all on 4 and 8 stream versions)", "Path/Card (-1 for all)/5 bit digital data associated with streams 9..11/2 bit digital data associated with streams 7..13/Extra dig (currently fine time)/Detector reset input from all channels/Reset Detector DetReset from all channels/Raw Event from all channels/8 DetReset and 8 Raw Event/Specify source number/Override alternate", kScopeV7Setup15Args, kelvane3_scope_V7_setup15),
    PT_COMMAND("k3m-setup0-4", "Setup KELVANE3-Mini scope mode streams 0..4", "Path/Card (-1 for all)/Stream/Channel number/ADC Input/ADC after Resett detecor/Trigger-B Output/Servo Output/Digital Output with HistDataValid & RunAve_hist & eng_sel_in_range  & ScopeHistMaskedRes & ScopeHist ScopeHist, RunAveHist, eng in range/Trigger B 1st differential/Trigger B Fast 1st differential/Trigger B 2nd differential/Servo Feed back gradient error in 0.25 of LSB resolution/Servo Gradient Estimate (Fine)/Servo Gradient Estimate (Coarse)/Reset Detector differential/Trigger-C differential/Glitch Detector differential/Override alternate", kScopeK3mSetup0to4Args, kelvane3m_scope_setup0_4),
    PT_COMMAND("k3m-setup5", "Setup KELVANE3-Mini scope mode last stream, 5", "Path/Card (-1 for all)/Channel (for ADC input)/ADC Input/3 bit digital data associate with other streames/5 bit digital data associate with other streames/Extra dig (currently 4 bit digital + fine time)/Override alternate", kScopeK3mSetup5Args, kelvane3m_scope_setup5),
    PT_COMMAND("setup-inp", "Setup scope mode on all generations of KELVANE3 onwards to record ADC data", "Path/Do upper channels when required (more channels than scope mode streams, e.g. 8 channel Kelvane3)/Use box to box triggering to synchronise boxes", kScopeInputArgs, kelvane3_scope_input),
    PT_COMMAND("setup-save", "Save setup of scope mode to a script to allow reloading", "Path/File name for script/Take settings from module rather than hardware", kScopeSaveArgs, kelvane3_scope_save),
    PT_END,
};
// clang-format on
