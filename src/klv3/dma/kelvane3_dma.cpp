// On-board DMA: the card processor's commands, the memory layout, run
// flags and time-frame status modules.

#include "klv3/dma/kelvane3_dma.h"

#include "datamod/access.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3/transport/kelvane3_fields.h"

#include <array>
#include <atomic>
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

// Turns requests for on-board DMA into commands to a card's processor, and keeps the host's copy
// of the resulting setup in the shared Klv3Sys table. Most entry points describe their command in
// a Command record and pass through send_command, which checks the arguments, does the transfer
// and judges the result word. The memory layout code writes its command directly, then reads the
// card's status block to refresh sizes and time-frame counts in both the path's and the leaf's
// entries. Run flags are host state and involve no transfer.
enum Sub : int {
    SubReset = 1,
    SubConfigMemory = 2,
    SubBuildDesc = 3,
    SubStart = 4,
    SubTestPat = 6,
    SubPrintData = 7,
    SubPrintScope = 8,
    SubResend = 9,
    SubReadStatus = 10,
    SubBuildDebugDesc = 11,
    SubPrintDesc = 12,
    SubPpc1Debug = 14,
    SubPpc2Debug = 15,
    SubDescStatus = 16,
    SubReuse = 17,
};

bool is_mini(const KLV3Path &p) {
    return p.features.generation == KelvaneGen3Mini;
}

// What a command's result word means.
enum class Result {
    ZeroIsSuccess, // any other word is the processor's refusal
    Count,         // any word >= 0 is the answer
    Raw,           // the word is the answer, no text
};

// Fixed description of one processor command. The name in fn prefixes the error texts, and result
// decides which words count as refusals.
struct Command {
    const char *fn;
    int sub;
    int stream_bound; // -1: the path's max_real_dma_stream; -2: no stream argument
    Result result;
};

// Copies a message record into the 32-bit words that the transfer takes. A null record gives all
// zeros, so a command without a message still sends a full-length payload. N must be a multiple of
// 4, because N bytes are copied into N/4 words.
template <std::size_t N> std::array<std::uint32_t, N / 4> words_of(const void *record) {
    std::array<std::uint32_t, N / 4> w{};
    if (record) std::memcpy(w.data(), record, N);
    return w;
}

// Sends one command to a card's processor: the checks, the transfer and the
// result word.  `fail` formats the text of a refusal from the word (and the
// mask).
template <typename Fail>
int send_command(const Command &cmd, int path, int card, int stream, std::uint32_t mask,
                 const std::uint32_t *payload, int nwords, int ndetails, std::uint32_t *details,
                 Fail fail) {
    // A negative code from the path and card check goes straight back to the caller, before the
    // stream is looked at.
    const int leaf = klv3::card_leaf(cmd.fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    if (cmd.stream_bound != -2) {
        const int bound =
            cmd.stream_bound == -1 ? Klv3Sys[path].features.max_real_dma_stream : cmd.stream_bound;
        // The unsigned comparison rejects negative streams too, since -1 becomes 4294967295. The
        // bound itself is allowed: with a bound of 24, stream 24 passes and 25 gives -5.
        if (static_cast<unsigned>(stream) > static_cast<unsigned>(bound)) {
            set_error("%s: invalid dma stream number %d", cmd.fn, stream);
            return -5;
        }
    }
    const int rc = kelvane3FemPersonalityWrite(Klv3Sys[leaf].femHandle, cmd.sub, mask, nwords,
                                               payload, ndetails, details);
    switch (cmd.result) {
    case Result::ZeroIsSuccess:
        // Negative transfer codes and positive refusals both get the command's text here, and the
        // word is returned unchanged so that callers can tell them apart.
        if (rc != 0) fail(rc);
        return rc;
    case Result::Count:
        // A positive word is an answer here, so an error text is written for negative ones alone.
        if (rc < 0) fail(rc);
        return rc;
    case Result::Raw:
        break;
    }
    return rc;
}

// A stream command whose refusal reads "<fn>: Error writing stream 0x%x:
// return code %d".
template <std::size_t N>
int stream_command(const Command &cmd, int path, int card, int stream, const void *msg) {
    // The mask is built before send_command has checked the stream, so the & 31 keeps the shift
    // defined for an out-of-range number. Stream 5 gives 0x20.
    const std::uint32_t mask = 1u << (static_cast<unsigned>(stream) & 31);
    auto w = words_of<N>(msg);
    return send_command(cmd, path, card, stream, mask, w.data(), static_cast<int>(w.size()), 0,
                        nullptr, [&](int rc) {
                            set_error("%s: Error writing stream 0x%x: return code %d", cmd.fn, mask,
                                      rc);
                        });
}

// Resend and reuse, whose texts carry the previous error text.
int descriptor_command(const Command &cmd, int path, int card, int stream, int first, int num) {
    const std::uint32_t mask = 1u << (static_cast<unsigned>(stream) & 31);
    // The payload is three words: the first descriptor, the number of descriptors and a zero.
    const std::uint32_t w[3] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(num),
                                0};
    return send_command(cmd, path, card, stream, mask, w, 3, 0, nullptr, [&](int rc) {
        // The earlier text is copied out first, because set_error replaces the text that is being
        // quoted.
        const std::string before = klv3::error_text();
        set_error("%s: Error writing stream 0x%x: returns %s : code %d", cmd.fn, mask,
                  before.c_str(), rc);
    });
}

} // namespace

// Takes a mask of streams where the other stream commands take a number, so send_command gets a
// stream bound of -2 and the range is checked here.
int klv3_dma_reset(int path, int card, std::uint32_t stream_mask) {
    static const Command cmd{"klv3_dma_reset", SubReset, -2, Result::ZeroIsSuccess};
    // Resolved here as well as in send_command, so that a bad path or card is reported ahead of a
    // bad mask.
    const int leaf = klv3::card_leaf(cmd.fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    // The mask is compared as a number: 0x1FE passes, while 0x1FF and 0x200 give -5.
    if (stream_mask > 0x1FEu) {
        set_error("klv3_dma_reset: invalid dma stream number %d", static_cast<int>(stream_mask));
        return -5;
    }
    return send_command(cmd, path, card, 0, stream_mask, nullptr, 0, 0, nullptr, [&](int rc) {
        set_error("klv3_dma_reset: Error writing stream_mask 0x%x: return code %d", stream_mask,
                  rc);
    });
}

int klv3_dma_build_desc(int path, int card, int stream, const KLV3_DMA_MsgBuildDesc *msg) {
    static const Command cmd{"klv3_dma_build_desc", SubBuildDesc, -1, Result::ZeroIsSuccess};
    return stream_command<sizeof *msg>(cmd, path, card, stream, msg);
}

int klv3_dma_start(int path, int card, int stream, const KLV3_DMA_MsgStart *msg) {
    static const Command cmd{"klv3_dma_start", SubStart, -1, Result::ZeroIsSuccess};
    return stream_command<sizeof *msg>(cmd, path, card, stream, msg);
}

int klv3_dma_build_test_pat(int path, int card, int stream, const KLV3_DMA_MsgTestPat *msg) {
    // The stream bound is a fixed 24 here, not the path's max_real_dma_stream.
    static const Command cmd{"klv3_dma_build_test_pat", SubTestPat, 24, Result::ZeroIsSuccess};
    return stream_command<sizeof *msg>(cmd, path, card, stream, msg);
}

int klv3_dma_print_data(int path, int card, int stream, const KLV3_DMA_MsgPrint *msg) {
    static const Command cmd{"klv3_dma_print_data", SubPrintData, 24, Result::ZeroIsSuccess};
    return stream_command<sizeof *msg>(cmd, path, card, stream, msg);
}

int klv3_dma_print_scope_data(int path, int card, const KLV3_DMA_MsgPrint *msg) {
    static const Command cmd{"klv3_dma_print_scope_data", SubPrintScope, -2, Result::ZeroIsSuccess};
    auto w = words_of<sizeof *msg>(msg);
    // No stream is involved, so the mask is 0, and three words of the record are sent.
    return send_command(cmd, path, card, 0, 0, w.data(), 3, 0, nullptr, [&](int rc) {
        set_error("klv3_dma_print_scope_data: Error writing command, return code %d", rc);
    });
}

int klv3_dma_resend(int path, int card, int stream, int first, int num) {
    static const Command cmd{"klv3_dma_resend", SubResend, -1, Result::ZeroIsSuccess};
    return descriptor_command(cmd, path, card, stream, first, num);
}

int klv3_dma_reuse(int path, int card, int stream, int first, int num) {
    static const Command cmd{"klv3_dma_reuse", SubReuse, -1, Result::ZeroIsSuccess};
    return descriptor_command(cmd, path, card, stream, first, num);
}

int klv3_dma_read_status(int path, int card, std::uint32_t stream_mask) {
    // The result is a count-type word: zero or more is the processor's answer, and a negative
    // value is an error with its text.
    static const Command cmd{"klv3_dma_read_status", SubReadStatus, -2, Result::Count};
    return send_command(cmd, path, card, 0, stream_mask, nullptr, 0, 0, nullptr, [&](int rc) {
        set_error("klv3_dma_read_status: Error writing stream 0x%x: return code %d", stream_mask,
                  rc);
    });
}

int klv3_dma_build_debug_desc(int path, int card, int stream,
                              const KLV3_DMA_MsgBuildDebugDesc *msg) {
    static const Command cmd{"klv3_dma_build_debug_desc", SubBuildDebugDesc, -1,
                             Result::ZeroIsSuccess};
    return stream_command<sizeof *msg>(cmd, path, card, stream, msg);
}

int klv3_dma_print_desc(int path, int card, int stream, const KLV3_DMA_MsgPrintDesc *msg) {
    static const Command cmd{"klv3_dma_print_desc", SubPrintDesc, -1, Result::ZeroIsSuccess};
    return stream_command<sizeof *msg>(cmd, path, card, stream, msg);
}

// Sends the level to the selected processors of one card, or of all cards when card is negative. A
// processor is selected by the value 1 exactly; any other value skips it. A negative code ends the
// loop at once, so later cards keep their old level, while a positive refusal sets the text and
// the loop goes on. With neither processor selected, nothing is sent and the result is 0.
int klv3_set_ppc_debuglevel(int path, int card, int ppc1, int ppc2, int level) {
    const char *fn = "klv3_set_ppc_debuglevel";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const int ncards = Klv3Sys[path].num_cards;
    if (card >= ncards) {
        set_error("%s: invalid card %d", fn, card);
        return -3;
    }
    // Both ends are inclusive: card -1 on a three-card path runs 0 to 2, and card 1 runs 1 to 1.
    const int first = card < 0 ? 0 : card, last = card < 0 ? ncards - 1 : card;
    int rc = 0;
    for (int c = first; c <= last; ++c) {
        for (int which : {1, 2}) {
            if ((which == 1 ? ppc1 : ppc2) != 1) continue;
            const Command cmd{fn, which == 1 ? SubPpc1Debug : SubPpc2Debug, -2, Result::Count};
            // The level travels in the mask argument, and there is no payload.
            rc = send_command(cmd, path, c, 0, static_cast<std::uint32_t>(level), nullptr, 0, 0,
                              nullptr, [&](int r) {
                                  set_error("%s: Error writing debug level %d: return code %d", fn,
                                            level, r);
                              });
            if (rc < 0) return rc;
            // A refusal is the processor's positive word: the caller shows
            // it with this text, not an earlier one.
            if (rc > 0)
                set_error("%s: Error writing debug level %d: return code %d", fn, level, rc);
        }
    }
    return rc;
}

int klv3_dma_get_desc_status(int path, int card, int stream, const KLV3_DMA_MsgGetDescStatus *msg,
                             std::uint32_t *status) {
    static const Command cmd{"klv3_dma_get_desc_status", SubDescStatus, -1, Result::Raw};
    const std::uint32_t mask = 1u << (static_cast<unsigned>(stream) & 31);
    auto w = words_of<sizeof *msg>(msg);
    std::uint32_t reply[3] = {0, 0, 0};
    // One payload word goes out and one reply word is requested. The result is Raw, so a refusal
    // word gets no text from this call and the caller has to act on the code.
    const int rc = send_command(cmd, path, card, stream, mask, w.data(), 1, 1, reply, [](int) {});
    // On a negative code *status keeps its old value, so it must not be read without checking the
    // result.
    if (rc >= 0 && status) *status = reply[0];
    return rc;
}

// ---------------------------------------------------------------------------
// Memory layout

int klv3_dma_config_memory(int path, int card, int layout) {
    // With force set, the layout is sent even when it equals the stored one.
    return klv3_dma_config_memory_int(path, card, layout, 0, 1);
}

// Sends a layout unless just_read is set, then refreshes the stored sizes and counts from the
// card's status block. A negative card recurses over the cards. Without force, a matching stored
// layout ends the call early, and this holds for just_read too, so a caller that needs fresh
// values has to set force.
int klv3_dma_config_memory_int(int path, int card, int layout, int just_read, int force) {
    const char *fn = "klv3_dma_config_memory";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &sys = Klv3Sys[path];
    if (card < 0) {
        // Every card is configured; the first failure is the result, so a
        // refusal is never hidden by a later card's success.
        int rc = 0;
        for (int c = 0; c < Klv3Sys[path].num_cards && c < KLV3_MAX_CARDS; ++c) {
            const int r = klv3_dma_config_memory_int(path, c, layout, just_read, force);
            if (rc == 0) rc = r;
        }
        // The recursive reads may have changed num_chan of the single cards, so the system path's
        // total is summed again after the loop.
        if (just_read && is_mini(sys) && sys.type == 1) {
            int total = 0;
            for (int c = 0; c < sys.num_cards && c < KLV3_MAX_CARDS; ++c)
                if (path_in_range(sys.sub_path[c])) total += Klv3Sys[sys.sub_path[c]].num_chan;
            sys.num_chan = total;
        }
        return rc;
    }
    const int leaf = klv3::card_leaf(fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    KLV3Path &lp = Klv3Sys[leaf];
    const bool mini = is_mini(lp);
    int effective = layout;
    // A Mini layout with no channel count gets the card's own: 0x00A00000 on a card with 8
    // channels becomes 0x08A00000. This must come before the comparison below, since the stored
    // layout carries the count and would otherwise not match.
    if (mini && klv3::fields::kMemLayoutChans.get(static_cast<std::uint32_t>(layout)) == 0) {
        std::uint32_t word = static_cast<std::uint32_t>(layout);
        if (!klv3::fields::pack(fn, word, {{klv3::fields::kMemLayoutChans, lp.num_chan}}))
            return -1;
        effective = static_cast<int>(word);
    }
    // Returning here skips the status read as well, so the counts and sizes stay as the last read
    // left them.
    if (!force && lp.mem_layout == effective) return 0;
    if (!just_read) {
        // The layout word goes in the mask argument, with no payload words.
        const int rc = kelvane3FemPersonalityWrite(lp.femHandle, SubConfigMemory,
                                                   static_cast<std::uint32_t>(effective), 0,
                                                   nullptr, 0, nullptr);
        if (rc != 0) {
            set_error("%s: Error writing stream_mask 0x%x: return code %d", fn,
                      static_cast<unsigned>(layout), rc);
            return rc;
        }
        // Stored before the status read, so the new layout stays on record even if that read
        // fails. On a Mini, a successful read then replaces it with the card's own word.
        sys.mem_layout = effective;
        lp.mem_layout = effective;
    }
    auto read_failed = [&](int rc) {
        const std::string inner = klv3::error_text();
        set_error("%s: %s : returns %d", fn, inner.c_str(), rc);
        return rc;
    };
    const int nscope = lp.features.num_scope_dma;
    if (!mini) {
        KLV3_DMA_StatusBlock block{};
        if (int rc = klv3_get_dma_status_block(path, card, &block); rc != 0) return read_failed(rc);
        // Bytes per scope stream become 32-bit words, multiplied by the number of scope streams:
        // 4096 bytes and 8 streams give 1024 * 8 = 8192.
        const int words = static_cast<int>(block.stream_def[2].data_size / 4) * nscope;
        sys.total_lwords_per_card = lp.total_lwords_per_card = words;
        return 0;
    }
    KLV4_DMA_StatusBlock block{};
    if (int rc = klv4_get_dma_status_block(path, card, &block); rc != 0) return read_failed(rc);
    const int words = static_cast<int>(block.stream_def[2].data_size / 4) * nscope;
    sys.total_lwords_per_card = lp.total_lwords_per_card = words;
    lp.hist_frames_num_tf = block.stream_def[5].num_desc;
    // This takes the minimum over the cards' stored counts, so the line above must run first or
    // this card would enter with its old value.
    sys.hist_frames_num_tf = static_cast<std::uint32_t>(klv3m_calc_hist_num_tf(path));
    sys.scaler_num_tf_fw = lp.scaler_num_tf_fw = block.stream_def[4].num_desc;
    // Without the scaler readout flag, the working scaler counts follow the descriptor count
    // reported by the card. With the flag set they are left alone, and just the scaler_num_tf_fw
    // copies are updated.
    if (!(sys.readout_mode & Klv3mRd_SendScalars)) {
        klv3::relaxed_store(sys.scaler_num_tf, block.stream_def[4].num_desc);
        klv3::relaxed_store(lp.scaler_num_tf, block.stream_def[4].num_desc);
        sys.total_scaler_num_tf = lp.total_scaler_num_tf = block.stream_def[4].num_desc;
    }
    sys.mem_layout = lp.mem_layout = block.mem_layout;
    const int chans_in_layout = (block.mem_layout >> 24) & 0x3F;
    // The channel count follows the layout on a pure read. After a write, or when the layout holds
    // 0, num_chan stays as it was. The loop below depends on this value.
    if (just_read && chans_in_layout != 0) lp.num_chan = chans_in_layout;
    // Channel ch has its diagnostic histogram in stream 9 + ch, so channel 3 uses stream 12. Byte
    // sizes are stored as 32-bit words.
    for (int ch = 0; ch < lp.num_chan && ch < KLV3_CHANS_PER_PATH; ++ch)
        lp.histogram[ch].diag_bufsiz = block.stream_def[9 + ch].data_size / 4;
    return 0;
}

// Returns the stored layout without asking the card. Any failure to resolve the card becomes -1.
int klv3_dma_get_memory_config(int path, int card) {
    const int leaf = klv3::card_leaf("klv3_dma_get_memory_config", "invalid path", path, card);
    if (leaf < 0) return -1;
    return Klv3Sys[leaf].mem_layout;
}

// Finds the smallest histogram time-frame count among a path's cards, the number that all of them
// can hold. It works on stored counts and does no transfer, so they must have been read from the
// cards beforehand. A path without cards gives 0.
int klv3m_calc_hist_num_tf(int path) {
    if (!path_ok(path)) {
        set_error("klv3m_calc_hist_num_tf: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    long num_tf = 0;
    for (int c = 0; c < p.num_cards && c < KLV3_MAX_CARDS; ++c) {
        // A system path looks up each card's own entry; any other path uses its own entry.
        const int leaf = p.type == 1 ? p.sub_path[c] : path;
        if (!path_in_range(leaf)) continue;
        const long card_tf = Klv3Sys[leaf].hist_frames_num_tf;
        // Card 0 seeds the minimum, as starting from 0 would make every result 0. Counts of 100,
        // 80 and 120 go 100, 80, 80.
        if (c == 0) {
            num_tf = card_tf;
            if (p.debug > 2) print("Card = %d, num_tf=%ld\n", c, num_tf);
        } else {
            if (card_tf < num_tf) num_tf = card_tf;
            if (p.debug > 2)
                print("Card = %d, card_num_tf=%ld = > num_tf=%ld\n", c, card_tf, num_tf);
        }
    }
    return static_cast<int>(num_tf);
}

// ---------------------------------------------------------------------------
// Run flags and time-frame status

int klv3_set_run_flags(int path, int flags) {
    if (!path_ok(path)) {
        set_error("klv3_set_run_flags: invalid path %d", path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    const int format = p.features.output_format;
    print("klv3_set_run_flags: Trying to set run_flags=%08X for generation=%d, output format = "
          "%d\n",
          static_cast<unsigned>(flags), static_cast<int>(p.features.generation), format);
    // Checked before any store, so a refused request leaves the old flags in place on the path and
    // its cards.
    if ((flags & Klv3Run_Circular) && format != 1 && format != 3 && format != 4 && format != 5) {
        set_error("klv3_set_run_flags: path %d, flags=%08X, Circulr buffer mode only available "
                  "with 64 bit event list mode or Kelvane3Mini with 64 bit time frame.",
                  path, static_cast<unsigned>(flags));
        return -1;
    }
    // Receive threads read the flags while they run.
    std::atomic_ref<int>(p.run_flags).store(flags, std::memory_order_relaxed);
    // The flags are copied to the card entries of a system path, so a reader going through a
    // card's own path sees the same value.
    if (p.type == 1)
        for (int c = 0; c < p.num_cards && c < KLV3_MAX_CARDS; ++c)
            if (path_in_range(p.sub_path[c]))
                std::atomic_ref<int>(Klv3Sys[p.sub_path[c]].run_flags)
                    .store(flags, std::memory_order_relaxed);
    return 0;
}

int klv3_get_run_flags(int path) {
    if (!path_ok(path)) {
        set_error("klv3_get_run_flags: invalid path %d", path);
        return -2;
    }
    return Klv3Sys[path].run_flags;
}
