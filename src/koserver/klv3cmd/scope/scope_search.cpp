// `kelvane3 scope search`, `search-events` and `search-ts`: scans of the
// samples recorded in a path's scope module.

#include "koserver/klv3cmd/scope/scope_cmds.h"

#include "calib/common/scope_guard.h"
#include "common/string_printf.h"
#include "common/typed_line.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_match.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ko::klv3cmd {
namespace {

using klv3::scope::BitTest;
using klv3::scope::kSearchBits;
using klv3::scope::kSearchOthers;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// The bit and the value slot of a keyword of the search's signature.
consteval int bit_of(const char *name) {
    return pt_qual_bit(kScopeSearchArgs, name);
}
consteval int slot_of(const char *name) {
    return pt_qual_index(kScopeSearchArgs, name);
}

// A keyword with a value: its bit and its qualifier slot.
struct KeyVal {
    int bit, slot;
};
#define KV(name)                                                                                   \
    KeyVal {                                                                                       \
        bit_of(name), slot_of(name)                                                                \
    }

// A saved match is the `read` of kSaveLength samples from kSaveBefore
// before it: matches too near either end of the capture are not saved.
constexpr int kSaveBefore = 600;
constexpr int kSaveLength = 700;
// Samples a saved or averaged window reaches past the match (the saved
// window ends kSaveLength - kSaveBefore samples after it).
constexpr int kAfterMatch = 100;
// The average holds kAverageLength samples of every stream from
// kAverageBefore before each match: the columns of the average module.
constexpr int kAverageBefore = 100;
constexpr int kAverageLength = 200;
// A sample position as the scope's row and column: rows of 16384 samples.
constexpr int kSamplesPerRow = 16384;

int num_t_of(KLV3ScopeModule *mod) {
    std::int32_t n = 0;
    klv3::scope::fetch(mod, offsetof(klv3_scope_module_head, num_t), &n, sizeof n, "search");
    return n;
}

// A name pasted into a `read` command line in single quotes: no quote,
// blank or control character may end the quoting.
bool safe_save_name(const char *s) {
    for (; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c <= ' ' || c == 0x7F || c == '\'' || c == '"') return false;
    }
    return true;
}

void print_pos(int cn, int n, int t) {
    sv_printf(cn, "#\t%d\t%d\t%d\t%d\n", n, t, t / kSamplesPerRow, t % kSamplesPerRow);
}

// One `kelvane3 scope search`: the condition read from the qualifiers, then
// every selected card's samples of the stream scanned for it, each match
// listed, saved as a file and added to the average as asked.
class ScopeSearch {
  public:
    ScopeSearch(int cn, int path, int stream, KLV3ScopeModule *mod)
        : cn_(cn), path_(path), stream_(stream), mod_(mod) {}
    ~ScopeSearch() {
        if (handle_ >= 0) unified_close(handle_);
        if (ave_head_) munlink(ave_head_);
    }
    ScopeSearch(const ScopeSearch &) = delete;
    ScopeSearch &operator=(const ScopeSearch &) = delete;

    void set_value_window(int mask, int min, int max);
    // Each reads its part of the condition: false after an error line.
    bool read_bit_tests(int quals);
    bool read_options(int quals);
    // The cards searched (card -1: every card); false when there is none.
    bool select_cards(int card);
    // Scans every selected card: the number of matches, or -1 after an
    // error line.
    int run();

  private:
    bool make_average_module();
    // The samples and marks of this card's stream and of the other
    // streams tested, after their warnings; false after an error line.
    bool prepare_card(int c, klv3::scope::SearchStream &s);
    bool prepare_other(int c, std::size_t k);
    // The matches of one card (stops at the limit or on ^C).
    int scan_card(int c, const klv3::scope::SearchStream &s);
    void print_match(int n, int t, unsigned masked) const;
    void save_window(int c, int t);
    void add_to_average(int c, int t);
    // Divides the sums and writes them into the average module; false
    // after an error line.
    bool divide_average();

    int cn_, path_, stream_;
    KLV3ScopeModule *mod_;
    // The cards searched, copied out of the module.
    klv3::ScopeCapture capture_;
    klv3::scope::SearchCondition cond_;
    std::array<int, kSearchOthers> other_stream_{-1, -1, -1};
    bool save_ = false, count_only_ = false, average_ = false;
    std::string save_name_, ave_name_;
    std::optional<klv3::scope::RunTimer> timer_;
    int limit_ = 0;
    int first_card_ = 0, last_card_ = 0;
    int num_t_ = 0, inc_ = 0, nstreams_ = 0;
    mh_com *ave_head_ = nullptr;
    // The average module, and its sums counted here: they go into the
    // module at the end, through the module access calls (another process
    // may truncate it at any time).
    void *ave_mod_ = nullptr;
    std::vector<double> ave_;
    int num_ave_ = 0, file_counter_ = 0;
    int handle_ = -1; // the scope handle saved matches are read from
};

void ScopeSearch::set_value_window(int mask, int min, int max) {
    cond_.value_test = true;
    cond_.mask = static_cast<unsigned>(mask);
    cond_.min = static_cast<unsigned>(min);
    cond_.max = static_cast<unsigned>(max);
}

bool ScopeSearch::read_bit_tests(int quals) {
    auto &bits = cond_.bits;
    // Keyword order decides: a later keyword overrides an earlier one.
    struct Rule {
        int bit, dbit;
        BitTest test;
    };
    constexpr Rule order_a[] = {
        {bit_of("bit0"), 0, BitTest::MustBe1}, {bit_of("not-bit0"), 0, BitTest::MustBe0},
        {bit_of("bit1"), 1, BitTest::MustBe1}, {bit_of("not-bit1"), 1, BitTest::MustBe0},
        {bit_of("bit2"), 2, BitTest::MustBe1}, {bit_of("not-bit2"), 2, BitTest::MustBe0}};
    for (const Rule &r : order_a)
        if (quals & r.bit) bits[static_cast<std::size_t>(r.dbit)] = r.test;
    constexpr Rule order_b[] = {{bit_of("rise0"), 0, BitTest::Rise},
                                {bit_of("rise1"), 1, BitTest::Rise},
                                {bit_of("rise2"), 2, BitTest::Rise}};
    for (const Rule &r : order_b)
        if (quals & r.bit) bits[static_cast<std::size_t>(r.dbit)] = r.test;
    if (quals & bit_of("rise")) {
        const int n = Qualifier[slot_of("rise")].IntArg;
        if (n < 0 || n >= kSearchBits) {
            sv_printf(cn_, "! ERROR Expected rising bit number 0..4, not %d\n", n);
            return false;
        }
        bits[static_cast<std::size_t>(n)] = BitTest::Rise;
    }
    if (quals & bit_of("fall")) {
        const int n = Qualifier[slot_of("fall")].IntArg;
        if (n < 0 || n >= kSearchBits) {
            sv_printf(cn_, "! ERROR Expected falling bit number 0..4, not %d\n", n);
            return false;
        }
        bits[static_cast<std::size_t>(n)] = BitTest::Fall;
    }
    if (quals & bit_of("fall0")) bits[0] = BitTest::Fall;
    if (quals & bit_of("fall1")) bits[1] = BitTest::Fall;
    if (quals & bit_of("dig-mask")) {
        const int m = Qualifier[slot_of("dig-mask")].IntArg;
        for (int j = 0; j < kSearchBits; ++j)
            if (m & (1 << j)) {
                bits[static_cast<std::size_t>(j)] = BitTest::MustBe1;
                std::printf("Checking bit %d = 1\n", j);
            }
    }
    if (quals & bit_of("not-mask")) {
        const int m = Qualifier[slot_of("not-mask")].IntArg;
        for (int j = 0; j < kSearchBits; ++j)
            if (m & (1 << j)) bits[static_cast<std::size_t>(j)] = BitTest::MustBe0;
    }
    return true;
}

bool ScopeSearch::read_options(int quals) {
    save_ = quals & bit_of("save");
    save_name_ = save_ ? Qualifier[slot_of("save")].StringArg : "";
    if (save_ && !safe_save_name(save_name_.c_str())) {
        sv_printf(cn_,
                  "! ERROR: save name '%s' must not hold quotes, blanks or control characters\n",
                  save_name_.c_str());
        return false;
    }
    // Run timing: the last of the four keywords given says which kind of
    // run is timed.
    int min_time = 0, max_time = 0;
    bool timing = false, time_true = true;
    struct Timing {
        KeyVal k;
        bool on_true, is_min;
    };
    constexpr Timing timings[] = {{KV("min-time-true"), true, true},
                                  {KV("max-time-true"), true, false},
                                  {KV("min-time-false"), false, true},
                                  {KV("max-time-false"), false, false}};
    for (const Timing &timing_key : timings)
        if (quals & timing_key.k.bit) {
            timing = true;
            time_true = timing_key.on_true;
            (timing_key.is_min ? min_time : max_time) = Qualifier[timing_key.k.slot].IntArg;
        }
    if (timing) timer_.emplace(time_true, min_time, max_time);
    limit_ = (quals & bit_of("limit")) ? Qualifier[slot_of("limit")].IntArg : 0;
    count_only_ = quals & bit_of("count");
    constexpr KeyVal other_keys[kSearchOthers][2] = {{KV("other-bit0"), KV("not-other-bit0")},
                                                     {KV("other-bit1"), KV("not-other-bit1")},
                                                     {KV("other-bit2"), KV("not-other-bit2")}};
    constexpr KeyVal offset_keys[kSearchOthers] = {KV("other-offset0"), KV("other-offset1"),
                                                   KV("other-offset2")};
    for (std::size_t k = 0; k < kSearchOthers; ++k) {
        klv3::scope::OtherMark &o = cond_.others[k];
        // A later keyword of the pair replaces the stream and the offset.
        const BitTest tests[2] = {BitTest::MustBe1, BitTest::MustBe0};
        for (std::size_t v = 0; v < 2; ++v)
            if (quals & other_keys[k][v].bit) {
                other_stream_[k] = Qualifier[other_keys[k][v].slot].IntArg;
                o.test = tests[v];
                o.offset = 0;
            }
        if (quals & offset_keys[k].bit) o.offset = Qualifier[offset_keys[k].slot].IntArg;
    }
    average_ = quals & bit_of("average");
    ave_name_ = average_ ? Qualifier[slot_of("average")].StringArg : "";
    return true;
}

bool ScopeSearch::select_cards(int card) {
    first_card_ = last_card_ = card;
    if (card == -1) {
        const int n = klv3_get_num_cards(path_);
        if (n < 1) return false;
        first_card_ = 0;
        last_card_ = n - 1;
    }
    return true;
}

bool ScopeSearch::make_average_module() {
    // One module for the command: the average runs over every card's hits.
    MOD_IMAGE *img = app_mkmod_head(cn_, ave_name_.c_str(), kAverageLength, nstreams_, "Time",
                                    "stream", 2, &ave_head_);
    if (!img) return false;
    clear_mod(img);
    ave_mod_ = img;
    ave_.assign(static_cast<std::size_t>(kAverageLength) * static_cast<std::size_t>(nstreams_),
                0.0);
    return true;
}

int ScopeSearch::run() {
    num_t_ = num_t_of(mod_);
    inc_ = klv3_scope_mod_get_inc(mod_);
    nstreams_ = klv3_scope_mod_get_nstreams(mod_);
    if (average_ && !make_average_module()) return -1;
    int total = 0;
    ko::calib::ScopeGuard guard(cn_, mod_);
    if (!guard.ok()) return -1;
    for (int c = first_card_; c <= last_card_; ++c) {
        klv3::scope::SearchStream s;
        if (!prepare_card(c, s)) return -1;
        const int n = scan_card(c, s);
        sv_printf(cn_, "# Card %d: matches=%d\n", c, n);
        total += n;
        if (sv_should_stop()) break;
    }
    if (!guard.finish()) return -1;
    if (!divide_average()) return -1;
    return total;
}

bool ScopeSearch::prepare_card(int c, klv3::scope::SearchStream &s) {
    s.data = {capture_.stream(mod_, c, stream_), inc_};
    // A capture that could not be copied (stopped, or the module cut) is
    // not followed by a copy of the marks.
    if (!s.data.words) {
        sv_printf(cn_, "! ERROR: %s\n", klv3_get_error_message());
        return false;
    }
    s.dig.inc = inc_;
    s.num_t = num_t_;
    int num_dig = 0;
    const std::uint16_t *dig = nullptr;
    const int kind = capture_.details(mod_, c, stream_, &num_dig, &s.base_bit, &dig);
    if (kind < 0) {
        sv_printf(cn_, "! ERROR: Cannot find info about requested stream and card: %s\n",
                  klv3_get_error_message());
        return false;
    }
    s.dig.words = dig;
    if (!s.dig.words || !s.data.words) {
        sv_printf(cn_, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
        return false;
    }
    if (const std::string why = capture_.fits(num_t_, inc_); !why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    for (int j = 0; j < kSearchBits; ++j)
        if (cond_.bits[static_cast<std::size_t>(j)] != BitTest::DontCare && num_dig < j + 1)
            sv_printf(cn_,
                      "# WARNING Digital bit %d is not available, only %d bits are avaliable, "
                      "are you sure?\n",
                      j, num_dig);
    if (save_ && handle_ < 0) {
        handle_ = kelvane3_open_scope(pt_qual_bit(kScopeOpenArgs, "float"), cn_, path_);
        if (handle_ < 0) return false;
    }
    for (std::size_t k = 0; k < kSearchOthers; ++k)
        if (cond_.others[k].test != BitTest::DontCare && !prepare_other(c, k)) return false;
    return true;
}

// Other stream k is tested on its mark k.
bool ScopeSearch::prepare_other(int c, std::size_t k) {
    klv3::scope::OtherMark &o = cond_.others[k];
    const int kint = static_cast<int>(k);
    int num_dig = 0, base_bit = 0;
    const std::uint16_t *odig = nullptr;
    const int kind = capture_.details(mod_, c, other_stream_[k], &num_dig, &base_bit, &odig);
    if (kind < 0) {
        sv_printf(cn_, "! ERROR: Cannot find info about other %d stream and card: %s\n", kint,
                  klv3_get_error_message());
        return false;
    }
    o.dig = {odig, inc_};
    o.bit = base_bit + kint;
    if (!odig) {
        sv_printf(cn_, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
        return false;
    }
    if (num_dig < kint + 1)
        sv_printf(cn_,
                  "# WARNING Digital bit %d is not available on other %d, stream %d, only "
                  "%d bits are avaliable, are you sure?\n",
                  kint, kint, other_stream_[k], num_dig);
    sv_printf(cn_,
              "# Additional test for stream %d, base bit posn=%d, bit offset=%d, "
              "value=%s, time offset=%d\n",
              other_stream_[k], base_bit, kint, klv3::scope::bit_test_name(o.test), o.offset);
    return true;
}

int ScopeSearch::scan_card(int c, const klv3::scope::SearchStream &s) {
    sv_printf(cn_, "#\tNum\tPosn\tRow\tCol\n");
    int matches = 0;
    for (int t = 0; t < num_t_; ++t) {
        unsigned masked = 0;
        const bool match = klv3::scope::sample_matches(cond_, s, t, &masked);
        // Timed runs report the sample that ends a run, not the matches.
        const bool report = timer_ ? timer_->ends_reported_run(match) : match;
        if (report) {
            if (!count_only_) print_match(matches, t, masked);
            if (save_ && t > kSaveBefore && t < num_t_ - kAfterMatch) save_window(c, t);
            ++matches;
            if (average_ && t > kAverageBefore && t < num_t_ - kAfterMatch) add_to_average(c, t);
            if (limit_ >= 1 && matches > limit_) break;
        }
        if (sv_should_stop()) break;
    }
    return matches;
}

void ScopeSearch::print_match(int n, int t, unsigned masked) const {
    if (cond_.value_test)
        sv_printf(cn_, "#\t%d\t%d\t%d\t%d\t%u\n", n, t, t / kSamplesPerRow, t % kSamplesPerRow,
                  masked);
    else
        print_pos(cn_, n, t);
}

// Every stream of the card around the match, written by `read` to the next
// numbered file.
void ScopeSearch::save_window(int c, int t) {
    const std::string line =
        search_save_line(t - kSaveBefore, c, kSaveLength, nstreams_, handle_,
                         save_name_ + ko::string_printf("_%03d.asc", file_counter_++));
    ko::run_as_typed(cn_, line);
}

void ScopeSearch::add_to_average(int c, int t) {
    for (int s = 0; s < nstreams_; ++s) {
        const std::uint16_t *p = capture_.stream(mod_, c, s);
        if (!p) continue;
        const int kind = klv3_scope_stream_marks(mod_, c, s, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
        double *row = ave_.data() + static_cast<std::ptrdiff_t>(s) * kAverageLength;
        for (int i = 0; i < kAverageLength; ++i) {
            const std::uint16_t v = p[static_cast<std::ptrdiff_t>(t - kAverageBefore + i) * inc_];
            row[i] += kind == Klv3ScopeStream_Signed ? static_cast<std::int16_t>(v)
                                                     : static_cast<double>(v);
        }
    }
    ++num_ave_;
}

bool ScopeSearch::divide_average() {
    if (!average_) return true;
    if (num_ave_ > 0) {
        sv_printf(cn_, "# Dividing %d averages\n", num_ave_);
        for (double &v : ave_) v /= num_ave_;
    }
    const std::string why =
        ko::datamod::write_span(ave_mod_, MOD_HEADER_SIZE, ave_.data(),
                                static_cast<std::int64_t>(ave_.size() * sizeof(double)));
    if (why.empty()) return true;
    sv_printf(cn_, "! ERROR: %s\n", why.c_str());
    return false;
}

#undef KV

// How far either side of stream 0's reset end the other stream's reset end
// is looked for, in samples, before the two streams count as aligned.
constexpr int kResetSearchSpan = 1000;

// One `kelvane3 scope search-events`: one or two streams' event marks (OTD,
// CFD, reset and guard ring) scanned for CFD pulses without an OTD and OTDs
// without a CFD.  Two streams are compared only once their resets line up.
class EventSearch {
  public:
    EventSearch(int cn, int card, KLV3ScopeModule *mod, int quals, int ns, int stream0, int stream1)
        : cn_(cn), card_(card), mod_(mod), ns_(ns), streams_{stream0, stream1},
          count_all_(quals & pt_qual_bit(kScopeSearchEventsArgs, "count")),
          count_missing_(quals & pt_qual_bit(kScopeSearchEventsArgs, "count-missing")) {}

    // The marks of each stream, and for two streams both reset marks:
    // false after an error line.
    bool read_streams();
    // Scans the capture and prints each stream's totals: 0, or -1 after an
    // error line.
    int run();

  private:
    // A stream's mark bits (0 when it has none) and where its CFD and OTD
    // pulses started (-1: none open).
    struct Marks {
        unsigned otd = 0, cfd = 0, reset = 0, gr = 0;
        int reset_pos = -1;
        const std::uint16_t *dig = nullptr;
        int cfd_start = -1, otd_start = -1;
        bool start_in_gr = false;
        int missing = 0, late = 0;
    };

    bool read_stream(int i);
    unsigned word(int i, int t) const {
        return marks_[i].dig[static_cast<std::ptrdiff_t>(t) * inc_];
    }
    bool ends(int i, int t, unsigned bit) const {
        return bit && (word(i, t) & bit) && !(word(i, t + 1) & bit);
    }
    bool starts(int i, int t, unsigned bit) const {
        return bit && !(word(i, t) & bit) && (word(i, t + 1) & bit);
    }
    void align_on_reset(int t);
    void note_reset_end(int i, int t);
    void track_pulses(int i, int t);

    int cn_, card_;
    KLV3ScopeModule *mod_;
    // The card searched, copied out of the module.
    klv3::ScopeCapture capture_;
    int ns_;
    int streams_[2];
    bool count_all_, count_missing_;
    Marks marks_[2];
    int num_t_ = 0, inc_ = 0;
    bool aligned_ = false;
};

bool EventSearch::read_streams() {
    for (int i = 0; i < ns_; ++i)
        if (!read_stream(i)) return false;
    if (ns_ == 2 && (marks_[0].reset_pos < 0 || marks_[1].reset_pos < 0)) {
        sv_printf(cn_,
                  "!  ERROR: Need to use end of reset to find offset between 2 sources, but cannot "
                  "find reset bit on both resrt_pos0=%d, reset_pos1=%d\n",
                  marks_[0].reset_pos, marks_[1].reset_pos);
        return false;
    }
    return true;
}

bool EventSearch::read_stream(int i) {
    int otd = -1, cfd = -1, rst = -1, gr = -1;
    const int has = klv3_scope_stream_has_event(mod_, card_, streams_[i], &otd, &cfd, &rst, &gr);
    if (has < 0) {
        sv_printf(cn_, "! ERROR: Error determining whether stream %d has event info: %s\n",
                  streams_[i], klv3_get_error_message());
        return false;
    }
    if (has == 0) {
        sv_printf(cn_, "! ERROR: Stream %d does not has event info: %s\n", streams_[i],
                  klv3_get_error_message());
        return false;
    }
    int bit_posn = 0;
    const std::uint16_t *dig = nullptr;
    if (capture_.details(mod_, card_, streams_[i], nullptr, &bit_posn, &dig) < 0) {
        sv_printf(cn_, "! ERROR: Cannot find info about requested stream %d and card: %s\n",
                  streams_[i], klv3_get_error_message());
        return false;
    }
    if (!dig) {
        sv_printf(cn_, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
        return false;
    }
    // The marks' positions count from the stream's base bit.
    const auto bit = [&](int p) { return p < 0 ? 0u : 1u << (p + bit_posn); };
    Marks &m = marks_[i];
    m.otd = bit(otd), m.cfd = bit(cfd), m.reset = bit(rst), m.gr = bit(gr);
    m.reset_pos = rst;
    m.dig = dig;
    return true;
}

int EventSearch::run() {
    num_t_ = num_t_of(mod_);
    inc_ = klv3_scope_mod_get_inc(mod_);
    if (const std::string why = capture_.fits(num_t_, inc_); !why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    sv_printf(cn_, "#\tNum\tPosn\tRow\tCol\n");
    aligned_ = ns_ == 1;
    ko::calib::ScopeGuard guard(cn_, mod_);
    if (!guard.ok()) return -1;
    // Each step also looks at the sample after t.
    for (int t = 0; t <= num_t_ - 3; ++t) {
        if (ends(0, t, marks_[0].reset)) {
            if (ns_ == 2) align_on_reset(t);
            note_reset_end(0, t);
        }
        if (ns_ == 2 && ends(1, t, marks_[1].reset)) note_reset_end(1, t);
        // Pulses count only outside stream 0's resets, and only when it has
        // an OTD mark.
        if (!aligned_ || (word(0, t) & marks_[0].reset) || !marks_[0].otd) continue;
        for (int i = 0; i < ns_; ++i) track_pulses(i, t);
    }
    if (!guard.finish()) return -1;
    for (int i = 0; i < ns_; ++i)
        sv_printf(cn_, "# Stream %d: Missing OTD=%d, Late OTD=%d\n", streams_[i], marks_[i].missing,
                  marks_[i].late);
    return 0;
}

// Stream 0's reset ends at t: the streams are aligned once stream 1's reset
// ends near it.
void EventSearch::align_on_reset(int t) {
    bool found = false;
    for (int i = 0; i < kResetSearchSpan && !found; ++i)
        found = (t - i >= 0 && ends(1, t - i, marks_[1].reset)) ||
                (t + i < num_t_ - 1 && ends(1, t + i, marks_[1].reset));
    if (found)
        aligned_ = true;
    else
        sv_printf(cn_, "# Cannot find other stream reset near %d = (%d, %d)\n", t,
                  t / kSamplesPerRow, t % kSamplesPerRow);
}

// A pulse still high at the end of a reset counts from the reset's end.
void EventSearch::note_reset_end(int i, int t) {
    Marks &m = marks_[i];
    if (word(i, t) & m.cfd) m.cfd_start = t;
    if (word(i, t) & m.otd) m.otd_start = t;
}

void EventSearch::track_pulses(int i, int t) {
    Marks &marks = marks_[i];
    const unsigned cur = word(i, t), next = word(i, t + 1);
    if (starts(i, t, marks.cfd)) {
        marks.start_in_gr = cur & marks.gr;
        marks.cfd_start = t + 1;
    }
    if (starts(i, t, marks.otd)) marks.otd_start = t + 1;
    if (ends(i, t, marks.cfd)) {
        // A CFD pulse without an OTD, unless the guard ring fired with it.
        if (marks.otd_start < 0 && !marks.start_in_gr && !(cur & marks.gr)) {
            if (!count_all_ && !count_missing_)
                sv_printf(cn_, "# Stream %d: Missing OTD near %d =(%d,%d)\n", streams_[i], t,
                          t / kSamplesPerRow, t % kSamplesPerRow);
            ++marks.missing;
        }
        if (!(next & marks.otd)) marks.cfd_start = marks.otd_start = -1;
    }
    if (ends(i, t, marks.otd) && !(cur & marks.cfd)) {
        // An OTD pulse that ends with no CFD pulse open.
        if (marks.cfd_start < 0) {
            if (!count_all_)
                sv_printf(cn_, "# Stream %d: Extra or late OTD near %d =(%d,%d)\n", streams_[i], t,
                          t / kSamplesPerRow, t % kSamplesPerRow);
            ++marks.late;
        }
        marks.cfd_start = marks.otd_start = -1;
    }
}

} // namespace

std::string search_save_line(int first_t, int card, int samples, int streams, int handle,
                             const std::string &file) {
    return ko::string_printf("read %d %d %d %d %d 1 from %d to-local-file ", first_t, 0, card,
                             samples, streams, handle) +
           ko::typed_name(file) + " asc-col";
}

} // namespace ko::klv3cmd

int kelvane3_search_scope(int quals, int cn, int path, int card, int stream, int mask, int min,
                          int max) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    const int given = TotalArgumentCount;
    if (given != 3 && given != 6) {
        sv_printf(cn, "! ERROR, Please specify either all of mask, min, max or none\n");
        return -1;
    }
    ko::klv3cmd::ScopeSearch search(cn, path, stream, mod);
    if (given == 6) search.set_value_window(mask, min, max);
    if (!search.read_bit_tests(quals) || !search.read_options(quals)) return -1;
    if (!search.select_cards(card)) return 0;
    return search.run();
}

int kelvane3_search_scope_events(int quals, int cn, int path, int card, int stream0, int stream1) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    const int ns = OptionalArgumentCount >= 1 ? 2 : 1;
    ko::klv3cmd::EventSearch search(cn, card, mod, quals, ns, stream0, stream1);
    if (!search.read_streams()) return -1;
    return search.run();
}

int kelvane3_search_scope_xtk_ts(int quals, int cn, int path, int card, int stream, int most_pos) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    const int most_neg =
        (quals & ko::lang::pt_qual_bit(kScopeSearchTsArgs, "most-neg"))
            ? Qualifier[ko::lang::pt_qual_index(kScopeSearchTsArgs, "most-neg")].IntArg
            : -10;
    const bool ts12 = quals & ko::lang::pt_qual_bit(kScopeSearchTsArgs, "ts12");
    klv3::ScopeCapture cap; // the card, copied out of the module
    const std::uint16_t *data = cap.stream(mod, card, stream);
    const int inc = klv3_scope_mod_get_inc(mod);
    int bit_posn = 0;
    const std::uint16_t *dig = nullptr;
    if (cap.details(mod, card, stream, nullptr, &bit_posn, &dig) < 0) {
        sv_printf(cn, "! ERROR: Cannot find info about requested stream and card: %s\n",
                  klv3_get_error_message());
        return -1;
    }
    if (!dig || !data) {
        sv_printf(cn, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
        return -1;
    }
    sv_printf(cn, "#\tNum\tPosn\tRow\tCol\n");
    const int num_t = ko::klv3cmd::num_t_of(mod);
    if (num_t <= 4000) return 0;
    if (const std::string why = cap.fits(num_t, inc); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    const int mask = ts12 ? 0xFFF : 0x3FFF;
    const int half = ts12 ? 2048 : 8192;
    int count = 0, prev = -1;
    ko::calib::ScopeGuard guard(cn, mod);
    if (!guard.ok()) return -1;
    for (int t = 4000; t < num_t && !sv_should_stop(); ++t) {
        if (!((dig[static_cast<std::ptrdiff_t>(t) * inc] >> bit_posn) & 1)) continue;
        const int ts = data[static_cast<std::ptrdiff_t>(t) * inc] & mask;
        if (prev >= 0) {
            int diff = ts - prev;
            if (diff > half - 1) diff -= 2 * half;
            if (diff < -half) diff += 2 * half;
            if (diff < most_neg || diff > most_pos) {
                sv_printf(cn, "#\t%d\t%d\t%d\t%d\tprev=%d\tts=%d\tdiff=%d\n", count, t,
                          t / ko::klv3cmd::kSamplesPerRow, t % ko::klv3cmd::kSamplesPerRow, prev,
                          ts, diff);
                ++count;
            }
        }
        prev = ts;
    }
    if (!guard.finish()) return -1;
    return count;
}
