// The run start of every generation: every card stopped and its streams set
// up (playback, data path, scope, scalers, a Mini's histogram streams), then
// run mode entered; and the wait for the scope streams of a run.

#include "klv3/control/kelvane3_run_start.h"

#include "common/stop_question.h"
#include "datamod/access.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/mini/kelvane3m_dma.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3/transport/kelvane3_fields.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

// Global registers the run start drives (same offsets on every generation
// unless named for one).
constexpr int kTimeA = 2;
// The scaler stream's start message takes the low 24 bits of this register; on a Mini the whole
// word also goes to the histogram streams.
constexpr int kTimeFixed = 3;
constexpr int kScopeCont = 4;     // newer generations
constexpr int kK3ScopeWords = 6;  // Kelvane3
constexpr int kK3DataPath = 8;    // Kelvane3
constexpr int kK4ScopeWords = 11; // newer generations
constexpr int kK4DataPath = 12;   // newer generations

namespace fld = klv3::fields;
namespace card_ = klv3::card;
using card_::Word;

// Timing A's bits a stop clears: armed and both count enables.
constexpr card_::Bits kStopBits =
    card_::Bits(fld::kTimeARun) | fld::kTimeACount | fld::kTimeACountAll;

// The data path control reset, and run in `mode`.
Word data_path(bool reset, int mode) {
    // Builds the whole control word afresh, so fields other than reset and mode are not carried
    // over from the card. data_path(true, 0x20) puts 3 in the reset field and 0x20 in the mode
    // field; the later data_path(false, 0x20) keeps the mode and drops the reset.
    return card_::set_in(card_::place_word(fld::kDataPathReset, reset ? 3 : 0), fld::kDataPathMode,
                         mode);
}

bool is_mini(const KLV3Path &p) {
    return p.features.generation == KelvaneGen3Mini;
}

// One step of a start: the label and the step's text take the callee's
// text in place of "%s" (appended after a blank when the step shows none).
struct StartSteps {
    // Prefix of every error text made here, so a caller sees which start function failed.
    const char *label;
    // Returns the callee's code unchanged, so a caller can write "return s.fail(rc, ...)" and
    // still pass on the original reason as a number. It has to run right after the failing call,
    // since it picks up whatever error text stands at that moment.
    int fail(int rc, const char *step) const {
        // A copy is taken first because set_error below replaces the current error text.
        const std::string inner = klv3::error_text();
        if (std::strstr(step, "%s"))
            set_error_step(step, inner);
        else
            set_error("%s: %s %s", label, step, inner.c_str());
        return rc;
    }
    // For steps that name a stream. The step must hold "%d" first and "%s" after it. With index 1,
    // "Error starting Scope mode DMA %d: %s" first becomes "Error starting Scope mode DMA 1: %s",
    // and then the callee's text takes the place of the remaining "%s".
    int fail(int rc, const char *step, int index) const {
        const std::string inner = klv3::error_text();
        char text[256];
        // The literal "%s" is passed as the argument for the step's own "%s", which keeps the
        // placeholder in the text for the second pass. The callee's text is inserted after this,
        // so its length does not count against the 256 characters.
        std::snprintf(text, sizeof text, step, index, "%s");
        set_error_step(text, inner);
        return rc;
    }

  private:
    void set_error_step(const char *step, const std::string &inner) const {
        const std::string s = step;
        // The step must contain "%s", as the split below relies on the position found. The
        // callee's text is handed on as an argument and not as part of a format, so a percent sign
        // in it does no harm.
        const auto at = s.find("%s");
        set_error("%s: %s%s%s", label, s.substr(0, at).c_str(), inner.c_str(),
                  s.substr(at + 2).c_str());
    }
};

void reset_progress(KLV3Path &p) {
    // A path without a progress module has nothing to reset, and its start time and progress
    // counters are then left alone too.
    if (!p.progress_mod || !p.progress_head) return;
    // The shape from a checked copy of the header: another process may
    // truncate the module at any time.
    ko::datamod::ModuleShape shape;
    std::string why = ko::datamod::read_shape(p.progress_mod, "progress", shape);
    // An empty `why` means success so far, so the clearing is tried after a good header and
    // skipped when the module has no data bytes.
    if (why.empty() && shape.data_bytes() > 0)
        why = ko::datamod::zero_span(p.progress_mod, shape.data_offset, shape.data_bytes());
    // A failure here is printed and not returned: progress is a display matter and does not hold
    // up the run. The start time and the counters below are reset in either case.
    if (!why.empty())
        print("klv3_system_start: cannot clear the progress module: %s\n", why.c_str());
    gettimeofday(&p.start_time, nullptr);
    p.progress_x = -1;
    p.progress_t = 0;
}

// Cards of a start: [first, last], or -3 with the text.
int card_range(const char *label, const KLV3Path &p, int card, int &first, int &last) {
    // Both limits are checked because the card number also indexes per-card tables such as
    // sub_path. `first` and `last` stay unset on this return, so callers must leave at once.
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: invalid card %d", label, card);
        return -3;
    }
    // Any negative card means all of them. With 4 cards, -1 gives 0 .. 3 and 2 gives 2 .. 2; with
    // no cards `last` is -1 and the callers' loops do nothing.
    first = card < 0 ? 0 : card;
    last = card < 0 ? p.num_cards - 1 : card;
    return 0;
}

const KLV3Path &leaf_record(const KLV3Path &p, int path, int card) {
    // A path of type 1 stands for several others, one per card, and features such as the channel
    // count and the scope stream count are then taken from the card's own record. A sub path out
    // of range falls back to the record of `path` itself. Run flags are still read from the top
    // record by the callers.
    if (p.type == 1 && path_in_range(p.sub_path[card])) return Klv3Sys[p.sub_path[card]];
    return Klv3Sys[path];
}

void print_start(const KLV3Path &p, const char *what, int first, int last) {
    // At debug level 1 the line is left open on purpose: the scaler step may add to it, and the
    // start function ends it once the streams are set up. From level 2 on, every step prints its
    // own line, so this one is closed here.
    if (p.debug < 1) return;
    print(what, first, last, p.num_cards);
    if (p.run_flags & Klv3Run_Playback) print(" Playback");
    if (p.run_flags & Klv3Run_Scope) print(" Scope Mode");
    if (p.debug >= 2) print("\n");
}

// The request comes from the path's run flags, the ability from the card's record. Stream set-up
// and run enable both ask this function, so a card's scaler enable bit agrees with whether its
// scaler stream was started.
bool hardware_scalers(const KLV3Path &p, const KLV3Path &leaf) {
    return (p.run_flags & Klv3Run_Scalers) && !leaf.features.soft_scalers;
}

// The card's channel count for the hardware scalers (timing word A, bits
// 8-11): sixteen channels are written as 0.
Word scaler_chans(Word a, const KLV3Path &leaf) {
    // The field is four bits wide and holds 0 to 15: 8 channels are written as 8, and 16 as 16 %
    // 16 = 0.
    return card_::set_in(a, fld::kTimeAScalerChans, leaf.num_chan % 16);
}

} // namespace

// Zero for both sample counts means that no explicit length is asked for; on the newer generations
// the stream sizes then follow from the configuration.
int klv3_system_start(int path, int card) {
    return klv3_system_start_count_enb(path, card, 1, 0, 0);
}

// Arming runs the whole set-up too. The difference from a start is one field: with count_enb 0,
// kTimeACountAll stays clear while the run and kTimeACount bits are set.
int klv3_system_arm(int path, int card) {
    return klv3_system_start_count_enb(path, card, 0, 0, 0);
}

// Returns 0, -2 for a bad path, -3 for a bad card, -1 for a changed scope layout, or a callee's
// code. An error returns at once and leaves the cards as far as they had got; nothing is rolled
// back. The two sample counts are used by the newer generations alone.
int klv3_system_start_count_enb(int path, int card, int count_enb, int pb_num_t, int scope_num_t) {
    const StartSteps s{"klv3_system_start"};
    if (!path_ok(path)) {
        set_error("klv3_system_start: invalid path %d", path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    // Done before the generations part, so it covers all of them when they start through here. A
    // direct call of klv4_system_start_count_enb leaves the progress state as it was.
    reset_progress(p);
    if (p.features.generation != KelvaneGen3)
        return klv4_system_start_count_enb(path, card, count_enb, pb_num_t, scope_num_t);
    int first, last;
    if (int rc = card_range(s.label, p, card, first, last); rc != 0) return rc;
    print_start(p, "Starting KELVANE3 system cards %d .. %d, num_cards=%d with:", first, last);

    for (int c = first; c <= last; ++c) {
        const KLV3Path &leaf = leaf_record(p, path, c);
        if (p.debug >= 2) print(".... Card = %d\n", c);
        Word a;
        if (int rc = card_::read_glob_word(path, c, kTimeA, a); rc != 0)
            return s.fail(rc, "Error reading Global Timing reg A");
        // `a` keeps the remaining timing settings with the run bits off. The playback pulse below
        // is built from it, so the pulse cannot set the card running by accident.
        a = card_::set_in(card_::set_in(card_::set_in(a, fld::kTimeARun, 0), fld::kTimeACount, 0),
                          fld::kTimeACountAll, 0);
        if (int rc = card_::write_glob_word(path, c, kTimeA, a); rc != 0)
            return s.fail(rc, "Error writing Global Timing reg A");
        // The data path is held in reset while the DMA streams are reset and playback is made
        // ready; the second write to this register releases it.
        if (int rc = card_::write_glob_word(path, c, kK3DataPath, data_path(true, 0)); rc != 0)
            return s.fail(rc, "Error writing Global Data Path Reg");
        if (int rc = klv3_dma_reset(path, c, 0xFE); rc != 0)
            return s.fail(rc, "Error Reseting all DMAs");
        if (p.run_flags & Klv3Run_Playback) {
            if (p.debug >= 2) print(".... Configuring playback DMA\n");
            // A pulse: the playback bit is set and then cleared, the order of the array being the
            // order of the writes.
            const Word pulse[2] = {card_::set_in(a, fld::kTimeAPlayback, 1),
                                   card_::set_in(a, fld::kTimeAPlayback, 0)};
            for (Word v : pulse)
                if (int rc = card_::write_glob_word(path, c, kTimeA, v); rc != 0)
                    return s.fail(rc, "Error writing Global Timing reg A");
            const KLV3_DMA_MsgBuildDesc build{1, 0, 0, 0};
            if (int rc = klv3_dma_build_desc(path, c, 1, &build); rc != 0)
                return s.fail(rc, "Error Building Playback descriptors");
            const KLV3_DMA_MsgStart start{0, 0, 0};
            if (int rc = klv3_dma_start(path, c, 1, &start); rc != 0)
                return s.fail(rc, "Error Starting Playback DMA");
        }
        // Released after the playback stream has been started and before the scope and scaler
        // streams are.
        if (int rc = card_::write_glob_word(path, c, kK3DataPath, data_path(false, 0)); rc != 0)
            return s.fail(rc, "Error writing Data Path Control");
        if (p.run_flags & Klv3Run_Scope) {
            if (p.debug >= 2) print(".... Configuring Scope mode\n");
            // Streams 2 and 3 are the two scope streams. The descriptors of both are built before
            // the status block is read, and both streams start after the size check.
            for (int i = 0; i < 2; ++i) {
                const KLV3_DMA_MsgBuildDesc build{2 + i, 0, 0, 0};
                if (int rc = klv3_dma_build_desc(path, c, 2 + i, &build); rc != 0)
                    return s.fail(rc, "Error Building Scope mode descriptors %d: %s", i);
            }
            KLV3_DMA_StatusBlock block{};
            if (int rc = klv3_get_dma_status_block(path, c, &block); rc != 0)
                return s.fail(rc, "Error Reading Status Block");
            // Bytes to 32-bit words: a data size of 4096 gives 1024 words, and with two scope
            // streams a total of 2048, which must equal the total recorded for the card.
            const std::uint32_t words = block.stream_def[2].data_size / 4;
            const long total = long{words} * leaf.features.num_scope_dma;
            // The buffers were laid out for the recorded total. If the driver now reports another
            // size, the start stops here, before the word count is written or a scope stream is
            // started.
            if (total != p.total_lwords_per_card) {
                set_error("klv3_system_start: Number of Lwords has changed since configuration. "
                          "From Klv3Sys=%d, From DMA status block=%ld",
                          p.total_lwords_per_card, total);
                return -1;
            }
            if (int rc = card_::write_glob_word(path, c, kK3ScopeWords,
                                                card_::place_word(fld::kScopeWords, words));
                rc != 0)
                return s.fail(rc, "Error writing scope Num Lwords: %s");
            for (int i = 0; i < 2; ++i) {
                if (p.debug >= 2)
                    print(".... Starting scope stream %d, num lwords per stream=%u\n", i, words);
                const KLV3_DMA_MsgStart start{0, 0, 0};
                if (int rc = klv3_dma_start(path, c, 2 + i, &start); rc != 0)
                    return s.fail(rc, "Error starting Scope mode DMA %d: %s", i);
            }
        }
        if (hardware_scalers(p, leaf)) {
            // Bytes per time frame: eight words per channel plus two more. For 8 channels that is
            // (64 + 2) x 4 = 264 bytes, and 100 frames make a total of 26400.
            const std::uint32_t block = (8u * static_cast<std::uint32_t>(leaf.num_chan) + 2) * 4;
            const std::uint32_t total = p.scaler_num_tf * block;
            if (p.debug >= 2)
                print(".... Building scaler descriptors for %u time frames, block size=%u, "
                      "total=%u\n",
                      p.scaler_num_tf, block, total);
            else if (p.debug == 1 && c == first)
                print(" Scalers for %u time frames", p.scaler_num_tf);
            const KLV3_DMA_MsgBuildDesc build{4, 0, total, block};
            if (int rc = klv3_dma_build_desc(path, c, 4, &build); rc != 0)
                return s.fail(rc, "Error Building Scalers descriptors : %s");
            std::uint32_t fixed = 0;
            if (int rc = klv3_read_glob_reg(path, c, kTimeFixed, 1, &fixed); rc != 0)
                return s.fail(rc, "Error reading Global Fixed Time Frame reg : %s");
            // The mask keeps the low 24 bits of the fixed time frame register as the first field
            // of the start message.
            const KLV3_DMA_MsgStart start{fixed & 0xFFFFFFu, 0, 0};
            if (int rc = klv3_dma_start(path, c, 4, &start); rc != 0)
                return s.fail(rc, "Error Starting Scalers descriptors : %s");
        }
    }
    if (p.debug == 1) print("\n");
    if (p.debug >= 2) print(".... Writing KLV3_GLOB_TIMING_A to enable run mode\n");
    // A second pass, so that no card enters run mode until the streams of all of them are set up.
    // It goes downwards: when card `first` is enabled, the higher cards of the range are already
    // enabled.
    for (int c = last; c >= first; --c) {
        const KLV3Path &leaf = leaf_record(p, path, c);
        Word a;
        if (int rc = card_::read_glob_word(path, c, kTimeA, a); rc != 0)
            return s.fail(rc, "Error reading Global Timing reg A");
        // The register is read again and changed, so settings outside the fields named here
        // survive. The run and count bits are set for an arm as well; `count_enb` decides
        // kTimeACountAll.
        a = card_::set_in(card_::set_in(card_::set_in(a, fld::kTimeARun, 1), fld::kTimeACount, 1),
                          fld::kTimeACountAll, count_enb ? 1 : 0);
        const bool scalers = hardware_scalers(p, leaf);
        if (scalers) a = scaler_chans(a, leaf);
        a = card_::set_in(a, fld::kTimeAScalers, scalers ? 1 : 0);
        // Written in both directions, so a run without histogramming clears an enable left by an
        // earlier run.
        a = card_::set_in(a, fld::kTimeAHistogram, (p.run_flags & Klv3Run_Histogram) ? 1 : 0);
        if (int rc = card_::write_glob_word(path, c, kTimeA, a); rc != 0)
            return s.fail(rc, "Error writing Global Timing reg A");
    }
    return 0;
}

namespace {

// What the steps of a newer generation's run start share.
struct K4Start {
    // Lives for one start call: `p` and `s` are references, `s` to a local of the start function,
    // so a K4Start must not be kept beyond it.
    int path;
    KLV3Path &p;
    const StartSteps &s;
    bool mini;
    bool event_list; // a Mini sending its event list
    // The lowest card of this start. The scaler message at debug level 1 is printed for it alone,
    // and a Mini's histogram set-up is told which card it is.
    int first;
};

// Stops card c, sets its scope control for playback and resets its data
// path and DMA streams.
int k4_stop_and_reset(const K4Start &k, int c) {
    const KLV3Path &p = k.p;
    const int path = k.path;
    // The low byte alone selects the playback sync; higher bits of sync_mode play no part here.
    const int sync = p.sync_mode & 0xFF;
    if (p.debug >= 2) print(".... Stopping and reseting card = %d\n", c);
    if (int rc = card_::rmw_glob4_word(path, c, kTimeA, kStopBits, Word{}); rc != 0)
        return k.s.fail(rc, "Error RMW Global Timing reg A to STOP system");
    if ((p.run_flags & Klv3Run_Playback) && (k.mini || p.features.generation == KelvaneGen4)) {
        // Starts with no bits set. Sync 4 selects one playback bit and 1, 2 or 5 the other; any
        // other value leaves both off. Both are in the clear mask below, so the choice of an
        // earlier run does not remain.
        Word bits;
        if (sync == 4)
            bits = card_::place_word(fld::kScopeContPbSync12, 1);
        else if (sync == 1 || sync == 2 || sync == 5)
            bits = card_::place_word(fld::kScopeContPbSync14, 1);
        std::uint32_t now = 0;
        if (int rc = card_::rmw_glob4_word(
                path, c, kScopeCont, card_::Bits(fld::kScopeContPbSync12) | fld::kScopeContPbSync14,
                bits, &now);
            rc != 0)
            return k.s.fail(rc, "Error reading Global Scope Control reg ");
        if (p.debug >= 2) print(".... Glob Scope cont after adjusting for playback=%08X\n", now);
    }
    // The reset is written with the same mode that the release in k4_start_streams uses, so the
    // mode does not change when the reset is lifted.
    if (int rc =
            card_::write_glob4_word(path, c, kK4DataPath, data_path(true, k.event_list ? 0x20 : 0));
        rc != 0)
        return k.s.fail(rc, "Error writing Global Data Path Reg");
    if (int rc = klv3_dma_reset(path, c, k.mini ? 0x1FEu : 0xF6u); rc != 0)
        return k.s.fail(rc, "Error Reseting all DMAs");
    return 0;
}

// Pulses playback on card c and starts its playback stream.
int k4_start_playback(const K4Start &k, int c, const KLV3Path &leaf, int pb_num_t) {
    const int path = k.path;
    if (k.p.debug >= 2) print(".... Configuring playback DMA\n");
    Word a;
    // Read after k4_stop_and_reset has cleared the run bits, so both writes of the pulse leave the
    // card stopped. The second write uses the same word with the playback bit cleared.
    if (int rc = card_::read_glob4_word(path, c, kTimeA, a); rc != 0)
        return k.s.fail(rc, "Error reading Global Time A Reg");
    if (int rc = card_::write_glob4_word(path, c, kTimeA, card_::set_in(a, fld::kTimeAPlayback, 1));
        rc != 0)
        return k.s.fail(rc, "Error RMW Global Timing reg A to start system : %s");
    if (int rc = card_::write_glob4_word(path, c, kTimeA, card_::set_in(a, fld::kTimeAPlayback, 0));
        rc != 0)
        return k.s.fail(rc, "Error writing Global Timing reg A");
    // Two bytes per sample and stream: 1000 samples on 4 streams give 8000. With no sample count
    // the size is 0.
    const std::uint32_t size =
        pb_num_t > 0 ? 2u * static_cast<std::uint32_t>(leaf.features.num_playback_streams) *
                           static_cast<std::uint32_t>(pb_num_t)
                     : 0u;
    const KLV3_DMA_MsgBuildDesc build{1, 0, size, 0};
    if (int rc = klv3_dma_build_desc(path, c, 1, &build); rc != 0)
        return k.s.fail(rc, "Error Building Playback descriptors");
    const KLV3_DMA_MsgStart start{0, 0, 0};
    if (int rc = klv3_dma_start(path, c, 1, &start); rc != 0)
        return k.s.fail(rc, "Error Starting Playback DMA");
    return 0;
}

// The bytes a Mini's scope streams take for `scope_num_t` samples of the
// selected signal `sel` (none asked for: the single stream's buffer, or 0).
std::uint32_t mini_scope_size(const KLV4_DMA_StatusBlock &block, bool single, std::uint32_t sel,
                              std::uint32_t scope_cont, int scope_num_t) {
    // The single stream's size is twice the data size of stream 2. This value stands when no
    // samples are asked for, and for a selection above 4.
    std::uint32_t size = single ? 2 * block.stream_def[2].data_size : 0;
    if (scope_num_t > 0) {
        print("scope_cont=%08X, stream=%u\n", scope_cont, sel);
        const auto t = static_cast<std::uint32_t>(scope_num_t);
        // Bytes per sample follow the selected signal. For 1000 samples, selections 0 and 1 give
        // 2000 bytes, 2 and 4 give 6000, and 3 gives 4000. scope_count must be changed together
        // with these factors.
        if (sel <= 1)
            size = 2 * t;
        else if (sel == 2 || sel == 4)
            size = 6 * t;
        else if (sel == 3)
            size = 4 * t;
        print("scope_num_t=%d = > Scope DMA size=%u bytes\n", scope_num_t, size);
    }
    return size;
}

// The scope word count register's value: of the streams' words `w`, or on a
// Mini of the selected signal and samples asked for.
std::uint32_t scope_count(bool mini, std::uint32_t w, std::uint32_t sel, int scope_num_t) {
    std::uint32_t count = w / 8;
    if (mini) {
        // On a Mini one count stands for 24 bytes of a stream. 1200 samples of selection 0 are
        // 2400 bytes and 1200 / 12 = 100 counts; of selection 2 they are 7200 bytes and 300
        // counts. With no samples asked for, selections 0 and 2 use the single stream of 8 x w
        // bytes, hence w / 3, while the others have 4 x w bytes each, hence w / 6.
        if (scope_num_t <= 0)
            count = sel == 0 || sel == 2 ? w / 3 : w / 6;
        else if (sel <= 1)
            count = static_cast<std::uint32_t>(scope_num_t) / 12;
        else if (sel == 2 || sel == 4)
            count = static_cast<std::uint32_t>(scope_num_t) / 4;
        else if (sel == 3)
            count = static_cast<std::uint32_t>(scope_num_t) / 6;
    }
    return count;
}

// Builds and starts card c's scope streams, after checking that the
// streams still hold what the configuration laid out.
int k4_start_scope(const K4Start &k, int c, const KLV3Path &leaf, int scope_num_t) {
    const KLV3Path &p = k.p;
    const int path = k.path;
    if (p.debug >= 2) print(".... Configuring Scope mode\n");
    KLV4_DMA_StatusBlock block{};
    if (int rc = klv4_get_dma_status_block(path, c, &block); rc != 0)
        return k.s.fail(rc, "Error Reading Status Block");
    std::uint32_t scope_cont = 0;
    if (int rc = klv4_read_glob_reg(path, c, kScopeCont, 1, &scope_cont); rc != 0)
        return k.s.fail(rc, "Error reading Global Scope Control reg ");
    // Mask 0x50 tests bits 4 and 6, the lowest and highest bit of the selection taken from bits 4
    // to 6 below. Both are clear for selections 0 and 2, which use one stream. klv3_scope_wait
    // makes the same test and has to agree, or it would wait for a stream that was not started.
    const bool single = k.mini && (scope_cont & 0x50u) == 0;
    const int nstreams = single ? 1 : leaf.features.num_scope_dma;
    const std::uint32_t sel = (scope_cont >> 4) & 7;
    const std::uint32_t w = block.stream_def[2].data_size / 4;
    // Other generations take 32 bytes per sample asked for, so 1000 samples give 32000; 0 when no
    // count is given.
    const std::uint32_t size =
        k.mini ? mini_scope_size(block, single, sel, scope_cont, scope_num_t)
               : (scope_num_t > 0 ? 32u * static_cast<std::uint32_t>(scope_num_t) : 0u);
    for (int i = 0; i < nstreams; ++i) {
        const KLV3_DMA_MsgBuildDesc build{2 + i, 0, size, 0};
        if (int rc = klv3_dma_build_desc(path, c, 2 + i, &build); rc != 0)
            return k.s.fail(rc, "Error Building Scope mode descriptors");
    }
    // Counted over all scope streams of the card, even when a Mini uses just one, because the
    // recorded total covers the full layout. A mismatch returns before the word count is written
    // or a stream is started.
    const long total = long{w} * leaf.features.num_scope_dma;
    if (total != p.total_lwords_per_card) {
        set_error("klv4_system_start_count_enb: Number of Lwords has changed since "
                  "configuration. For Klv3Sys=%d, From DMA status block=%ld",
                  p.total_lwords_per_card, total);
        return -1;
    }
    const std::uint32_t count = scope_count(k.mini, w, sel, scope_num_t);
    if (int rc = card_::write_glob4_word(path, c, kK4ScopeWords,
                                         card_::place_word(fld::kScopeWords, count));
        rc != 0)
        return k.s.fail(rc, "Error writing scope Num Lwordsl %s");
    if (p.debug >= 2) print(".... Starting scope num lwords per stream=%u\n", w);
    // The starts come last, after every descriptor is built and the count register is written.
    for (int i = 0; i < nstreams; ++i) {
        const KLV3_DMA_MsgStart start{0, 0, 0};
        if (int rc = klv3_dma_start(path, c, 2 + i, &start); rc != 0)
            return k.s.fail(rc, "Error starting Scope mode DMA: %s");
    }
    return 0;
}

// Builds and starts card c's scaler stream from the fixed time frame
// `fixed`.
int k4_start_scalers(const K4Start &k, int c, const KLV3Path &leaf, std::uint32_t fixed) {
    const KLV3Path &p = k.p;
    const auto n = static_cast<std::uint32_t>(leaf.num_chan);
    // A Mini's block has no two extra words: 8 channels take 256 bytes there and (64 + 2) x 4 =
    // 264 elsewhere.
    const std::uint32_t block = k.mini ? 32 * n : (8 * n + 2) * 4;
    // A Mini has its own frame count for the scaler stream, and the total below is built from it.
    const std::uint32_t frames = k.mini ? p.scaler_num_tf_fw : p.scaler_num_tf;
    if (p.debug >= 2)
        print(".... Building scaler descriptors for %u time frames, block size=%u, "
              "total=%u\n",
              frames, block, frames * block);
    else if (p.debug == 1 && c == k.first)
        print(" Scalers for %u time frames", frames);
    const KLV3_DMA_MsgBuildDesc build{4, 0, frames * block, block};
    if (int rc = klv3_dma_build_desc(k.path, c, 4, &build); rc != 0)
        return k.s.fail(rc, "Error Building Scalers descriptors : %s");
    // The last field is 1 for a circular run and 0 otherwise.
    const KLV3_DMA_MsgStart start{fixed & 0xFFFFFFu, 0, (p.run_flags & Klv3Run_Circular) ? 1u : 0u};
    if (int rc = klv3_dma_start(k.path, c, 4, &start); rc != 0)
        return k.s.fail(rc, "Error Starting Scalers descriptors : %s");
    return 0;
}

// Sets up and starts the streams of card c: playback, the data path, scope,
// scalers and a Mini's histogram streams.
int k4_start_streams(const K4Start &k, int c, int pb_num_t, int scope_num_t) {
    const KLV3Path &p = k.p;
    const int path = k.path;
    const KLV3Path &leaf = leaf_record(p, path, c);
    if (p.run_flags & Klv3Run_Playback)
        if (int rc = k4_start_playback(k, c, leaf, pb_num_t); rc != 0) return rc;
    // Lifts the reset set by k4_stop_and_reset. Playback is started before this point, the scope,
    // scaler and histogram streams after it.
    if (int rc = card_::write_glob4_word(path, c, kK4DataPath,
                                         data_path(false, k.event_list ? 0x20 : 0));
        rc != 0)
        return k.s.fail(rc, "Error writing Data Path Control");
    if (p.run_flags & Klv3Run_Scope)
        if (int rc = k4_start_scope(k, c, leaf, scope_num_t); rc != 0) return rc;
    const bool scalers = hardware_scalers(p, leaf);
    // Read once for its two users, the scalers and a Mini's histogram streams. It stays 0 when
    // neither needs it, as on a Mini that sends its event list and has no hardware scalers.
    std::uint32_t fixed = 0;
    if (scalers || (k.mini && (p.run_flags & Klv3Run_Histogram) && !k.event_list))
        if (int rc = klv4_read_glob_reg(path, c, kTimeFixed, 1, &fixed); rc != 0)
            return k.s.fail(rc, "Error reading Global Fixed Time Frame reg : %s");
    if (scalers)
        if (int rc = k4_start_scalers(k, c, leaf, fixed); rc != 0) return rc;
    // Called for every Mini card, whatever the run flags. An error is returned with the callee's
    // own text, without this function's label.
    if (k.mini)
        if (int rc = klv3::mini_start_hist_streams(path, c, c == k.first, fixed); rc != 0)
            return rc;
    return 0;
}

// Enables run mode on card c (timing register A), with counting or not.
int k4_enable_run(const K4Start &k, int c, int count_enb) {
    const KLV3Path &p = k.p;
    const KLV3Path &leaf = leaf_record(p, k.path, c);
    // Armed and counting (every event with count_enb); without hardware
    // scalers their enable cleared, with them their enable set over the
    // channel count; the histogram enable set or cleared.
    card_::Bits clear = count_enb ? card_::Bits() : card_::Bits(fld::kTimeACountAll);
    Word set =
        card_::set_in(card_::set_in(card_::place_word(fld::kTimeARun, 1), fld::kTimeACount, 1),
                      fld::kTimeACountAll, count_enb ? 1 : 0);
    if (hardware_scalers(p, leaf)) {
        // The whole channel field goes into the clear mask, since setting bits cannot turn old
        // ones off: 12 set over a former 3 would read as 15.
        clear = clear | fld::kTimeAScalerChans;
        set = scaler_chans(card_::set_in(set, fld::kTimeAScalers, 1), leaf);
    } else {
        clear = clear | fld::kTimeAScalers;
    }
    if (p.run_flags & Klv3Run_Histogram)
        set = card_::set_in(set, fld::kTimeAHistogram, 1);
    else
        clear = clear | fld::kTimeAHistogram;
    // One read-modify-write changes all the fields together. For an arm with histogramming and no
    // hardware scalers, the clear mask holds kTimeACountAll and kTimeAScalers, and the set word
    // holds the run, count and histogram bits.
    if (int rc = card_::rmw_glob4_word(k.path, c, kTimeA, clear, set); rc != 0)
        return k.s.fail(rc, "Error writing Global Timing reg A");
    return 0;
}

} // namespace

// Works in four passes over the cards: stop and reset, start the streams, a Mini's wait and reset,
// enable. Each pass must succeed on its cards before the next begins, and the first error ends the
// start without undoing earlier steps.
int klv4_system_start_count_enb(int path, int card, int count_enb, int pb_num_t, int scope_num_t) {
    const StartSteps s{"klv4_system_start_count_enb"};
    if (!path_ok(path)) {
        set_error("klv4_system_start_count_enb: invalid path %d", path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    print("klv4_system_start_count_enb: Klv3Sys[path].run_flags=0x%X\n",
          static_cast<unsigned>(p.run_flags));
    if (p.features.generation == KelvaneGen3) {
        set_error("klv4_system_start_count_enb: Called on kelvan3 system not kelvane4");
        return -1;
    }
    int first, last;
    if (int rc = card_range(s.label, p, card, first, last); rc != 0) return rc;
    print_start(p, "Starting system cards %d .. %d, num_cards=%d with:", first, last);
    const bool mini = is_mini(p);
    // The event list flag is tied to `mini`, so the readout mode bit has no effect on other
    // generations.
    const K4Start k{path, p, s, mini, mini && (p.readout_mode & Klv3mRd_SendHistList), first};

    // Every card of the range is stopped before the streams of any are started, so none of them is
    // still running from an earlier run during the set-up.
    for (int c = first; c <= last; ++c)
        if (int rc = k4_stop_and_reset(k, c); rc != 0) return rc;
    for (int c = first; c <= last; ++c)
        if (int rc = k4_start_streams(k, c, pb_num_t, scope_num_t); rc != 0) return rc;
    if (p.debug == 1) print("\n");
    if (p.debug >= 2) print(".... Writing KLV4_GLOB_TIMING_A to enable run mode\n");
    // Comes after all streams are set up and before the first card is enabled. It gets the
    // caller's `card`, which may be negative, as well as the resolved range.
    if (mini)
        if (int rc = klv3::mini_start_wait_and_reset(path, card, first, last); rc != 0) return rc;
    // Downwards, as on the older generation: card `first` is enabled last, when the others of the
    // range already are.
    for (int c = last; c >= first; --c)
        if (int rc = k4_enable_run(k, c, count_enb); rc != 0) return rc;
    return 0;
}

// ---------------------------------------------------------------------------
// Scope wait

int klv3_scope_wait(int path, int card) {
    const char *fn = "klv3_scope_wait";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    int first, last;
    if (int rc = card_range(fn, p, card, first, last); rc != 0) return rc;
    for (int c = first; c <= last; ++c) {
        const KLV3Path &leaf = leaf_record(p, path, c);
        // The number of streams to wait for, taken from the card's own record; a Mini may lower it
        // to one below.
        int nstreams = leaf.features.num_scope_dma;
        // Descriptor counts by stream number, copied out of either generation's status block so
        // that the loop below serves both. Entries not filled in stay 0.
        std::array<std::int32_t, KLV4_DMA_NUM_STREAMS> defined{};
        int rc;
        if (leaf.features.generation == KelvaneGen3) {
            KLV3_DMA_StatusBlock block{};
            rc = klv3_get_dma_status_block(path, c, &block);
            for (int i = 0; i < KLV3_DMA_NUM_STREAMS; ++i)
                defined[static_cast<std::size_t>(i)] = block.stream_def[i].defined_desc;
        } else {
            if (is_mini(leaf)) {
                std::uint32_t scope_cont = 0;
                if (int r = klv4_read_glob_reg(path, c, kScopeCont, 1, &scope_cont); r != 0)
                    return r;
                // The selection is read from the card now, so it must not be changed between the
                // start and this wait.
                if ((scope_cont & 0x50u) == 0) nstreams = 1;
            }
            KLV4_DMA_StatusBlock block{};
            rc = klv4_get_dma_status_block(path, c, &block);
            for (int i = 0; i < KLV4_DMA_NUM_STREAMS; ++i)
                defined[static_cast<std::size_t>(i)] = block.stream_def[i].defined_desc;
        }
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("klv3_scope_wait: Cannot get status block returns: %s", inner.c_str());
            return rc;
        }
        // Scope streams begin at number 2; the second condition keeps the index within `defined`.
        for (int i = 0; i < nstreams && 2 + i < KLV4_DMA_NUM_STREAMS; ++i) {
            const int stream = 2 + i;
            // The wait ends when as many descriptors are done as were defined. A stream with none
            // defined is finished at the first check.
            const std::int32_t want = defined[static_cast<std::size_t>(stream)];
            // Streams are waited for one after another, each with its own 50 checks. Between them
            // lie 49 pauses of 0.1 s, so a stream that does not finish is given up after about 4.9
            // s.
            for (int attempt = 1;; ++attempt) {
                const KLV3_DMA_MsgCheckDesc check{0, 0, 0};
                const int done =
                    klv3_dma_check_desc(path, c, stream, &check, nullptr, nullptr, nullptr);
                if (done < 0) {
                    const std::string inner = klv3::error_text();
                    set_error("klv3_scope_wait: klv3_dma_check_desc returns error: %s",
                              inner.c_str());
                    return done;
                }
                if (done == want) break;
                // Tested after the completion check, so a stream that has just finished counts as
                // done even when a stop was requested.
                if (ko::stop_requested()) {
                    set_error("klv3_scope_wait: stopped waiting for DMA stream %d, path=%d, "
                              "card=%d (^C, or the client has gone)",
                              stream, path, c);
                    return -1;
                }
                if (attempt >= 50) {
                    set_error("klv3_scope_wait: Timeout waiting for DMA stream %d, path=%d, "
                              "card=%d, done %d out of %d",
                              stream, path, c, done, want);
                    return -1;
                }
                timespec left{0, 100'000'000};
                // A signal ends nanosleep early and leaves the remaining time in `left`, so the
                // loop sleeps out the rest. Without it, frequent signals would use up the 50
                // attempts too soon. A stop request is therefore noticed after the current pause.
                while (nanosleep(&left, &left) != 0 && errno == EINTR) {
                }
            }
        }
    }
    return 0;
}
