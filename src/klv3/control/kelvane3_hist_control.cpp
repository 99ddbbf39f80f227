// Histogram control and reading: run control on top of the run start,
// clears, region reads, test patterns, circular-buffer acknowledge and the
// time-frame status.

#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/readout/kelvane3_count_copy.h"

#include "common/stop_question.h"

#include "datamod/access.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_run_start.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/mini/kelvane3m_hist_control.h"
#include "klv3/mini/kelvane3m_histogram.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/readout/kelvane3_thread.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3_hist_lock.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/system/kelvane3_mod_raw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>
#include <vector>

using klv3::copy_counts;
using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::scale_counts;
using klv3::set_error;

namespace {

// Counters the receive threads change while these calls run.
void store(std::uint32_t &w, std::uint32_t v) {
    // An atomic store keeps a word from being torn or racing with a thread that counts into it.
    // Relaxed order is enough because each counter stands for itself.
    std::atomic_ref<std::uint32_t>(w).store(v, std::memory_order_relaxed);
}

// A Kelvane3 Mini that keeps its histograms in card memory only.
bool card_memory_only(const KLV3Path &p) {
    // For such a path the host has no histogram buffer to read, so the region reads, status,
    // markers and acknowledge calls branch on this to their klv3m_ counterparts.
    return p.features.generation == KelvaneGen3Mini &&
           !(p.readout_mode & (Klv3mRd_SendHistFrames | Klv3mRd_SendHistList));
}

// A Mini keeps one aux bin per channel in its histogram frames: such a
// region goes to the frames read.
int mini_frames(const char *fn, int path, std::uint32_t *buffer, int eng, int aux, int chan, int tf,
                int num_eng, int num_aux, int num_chan, int num_tf) {
    // Checked before the aux arguments are dropped: the frames read below takes none, and a region
    // with another aux range would otherwise come back as bin 0.
    if (aux != 0 || num_aux != 1) {
        set_error("%s: Kelvane3 Mini histogram frames have one aux bin, not region from %d for %d",
                  fn, aux, num_aux);
        return -6;
    }
    return klv3m_histogram_read_frames(path, buffer, eng, chan, tf, num_eng, num_chan, num_tf);
}

bool circular(const KLV3Path &p) {
    return (p.run_flags & Klv3Run_Circular) != 0;
}

// The record of a system channel, or null with the resolver's text.
Histogram *record(int path, int chan) {
    // The pointer leads into the global Klv3Sys table, so the caller does not own it. `idx` is the
    // channel within the card path, which can differ from the system channel number.
    int leaf, idx;
    if (klv3_resolve_path(path, chan, &leaf, &idx) < 0) return nullptr;
    return &Klv3Sys[leaf].histogram[idx];
}

// Runs `touch` on words [first, first + n) of a channel's memory `base`
// (the histogram or calibration buffer), under a guard when the memory is a
// data module's.
template <typename F>
int touch_words(const char *fn, const void *module, const std::uint32_t *base, std::uint64_t first,
                std::uint64_t n, F &&touch) {
    // Memory that belongs to no data module is touched directly. For a module the guard turns
    // trouble during the access into a text, which becomes -1 here.
    if (!module) {
        touch();
        return 0;
    }
    // The guard wants bytes from the start of the module, while callers count words from `base`. A
    // `first` of 1024 therefore moves the offset by 4096 bytes.
    const auto offset =
        reinterpret_cast<const char *>(base + first) - static_cast<const char *>(module);
    const std::string why = ko::datamod::guarded(module, offset, static_cast<std::int64_t>(n * 4),
                                                 std::forward<F>(touch));
    if (why.empty()) return 0;
    set_error("%s: %s", fn, why.c_str());
    return -1;
}

// Sizes of one channel's histogram in bins, and its number of frames. The comparison includes the
// frame count, because the multi-channel reads use one channel's shape to address the memory of
// the others.
struct Shape {
    int eng = 0, aux1 = 0, aux2 = 0, frames = 0;
    // Widened before the product, so aux1 times aux2 is formed in long and frame_size() inherits
    // the width.
    long aux() const { return long{aux1} * aux2; }
    long frame_size() const { return eng * aux(); }
    bool operator==(const Shape &o) const {
        return eng == o.eng && aux1 == o.aux1 && aux2 == o.aux2 && frames == o.frames;
    }
};

// The shape of a channel, or the format's code with "<fn>: <text>: %s".
int shape_of(int path, int chan, Shape &s, const char *fail) {
    // `fail` is a complete format with one %s for the callee's text, so each caller keeps its own
    // wording. The code itself is passed on unchanged.
    const int rc = klv3_get_format(path, chan, &s.eng, &s.aux1, &s.aux2, &s.frames);
    if (rc < 0) {
        const std::string inner = klv3::error_text();
        set_error(fail, inner.c_str());
    }
    return rc;
}

// Frame k of a range starting at `tf` (wrapped in circular mode).
long frame_at(bool circ, long tf, long k, long frames) {
    // With 10 frames, a start of 8 and k = 3, circular mode gives frame 1. In linear mode the sum
    // is used as it is, so the caller must have tested the range.
    return circ ? (tf + k) % frames : tf + k;
}

// Why the modules the receive threads of card path `l` write (each
// channel's histogram, calibration and scope streams, and the system's
// time-frame status and scaler modules) cannot take a run now; empty when
// every one is whole and still the module of its name.
std::string modules_not_whole(const KLV3Path &top, const KLV3Path &l) {
    // The three system-wide modules come from the top path, the streams from the card path. The
    // first module with something to report ends the search, so one reason is returned even if
    // several are damaged.
    std::vector<const void *> mods = {top.tf_status_mod, top.scalar_tf_status_mod, top.scalers_mod};
    for (const Histogram &h : l.histogram)
        for (const void *q :
             {static_cast<const void *>(h.buffer), static_cast<const void *>(h.calib_buffer),
              static_cast<const void *>(h.diffs_ptr), static_cast<const void *>(h.tf_ptr),
              static_cast<const void *>(h.dig_ptr)})
            mods.push_back(q);
    for (const void *q : mods)
        if (std::string why = ko::datamod::check_holding_module(q); !why.empty()) return why;
    return {};
}

bool thread_failed(const Histogram &h) {
    // The acquire load keeps the caller's read of thread_error from moving ahead of the flag. The
    // const_cast is needed because atomic_ref takes a non-const object; nothing is written.
    return std::atomic_ref<int>(const_cast<int &>(h.thread_failed))
               .load(std::memory_order_acquire) != 0;
}

} // namespace

// Restarts the stopped receive threads of one card, or of all cards for a negative `card`, and
// answers -1 at the first that cannot run again. An invalid path gives 0, leaving the refusal to
// the caller's own check.
int klv3_histogram_restart_failed_threads(const char *fn, int path, int card) {
    if (!path_ok(path)) return 0;
    const KLV3Path &top = Klv3Sys[path];
    const int first = card < 0 ? 0 : card;
    const int last = card < 0 ? top.num_cards - 1 : card;
    for (int c = first; c <= last && c < KLV3_MAX_CARDS; ++c) {
        // On a path of type 1 each card has a path of its own; otherwise the path is the card. The
        // records and thread flags are kept in that card path.
        const int leaf = top.type == 1 ? top.sub_path[c] : path;
        if (!path_in_range(leaf)) continue;
        KLV3Path &l = Klv3Sys[leaf];
        for (int ch = 0; ch < KLV3_CHANS_PER_PATH; ++ch) {
            const Histogram &h = l.histogram[ch];
            // Skips channels that never had a thread as well as those whose thread is still
            // running.
            if (!l.thread_created[ch] || !thread_failed(h)) continue;
            // The length is bounded by the array, so a text that fills it without a terminator is
            // still read correctly. It is copied before the restart so the messages afterwards can
            // quote it.
            const std::string reason(h.thread_error,
                                     strnlen(h.thread_error, sizeof h.thread_error));
            // Looked at before the restart is tried, so a damaged module is reported by name and
            // the thread is left stopped until the module is whole.
            if (const std::string why = modules_not_whole(top, l); !why.empty()) {
                set_error("%s: the receive thread of card %d channel %d has stopped: %s; it "
                          "starts again with the next start once its modules are whole, but "
                          "%s: write the module back whole (or end the server with 'shutdown' "
                          "and start it again)",
                          fn, c, ch, reason.c_str(), why.c_str());
                return -1;
            }
            // A Mini is restarted by system path and card number, other cards by card path and
            // channel. The two calls are not interchangeable.
            if (top.features.generation == KelvaneGen3Mini) {
                // The card's streams are connected afresh, every thread of
                // the card with them: a stream cut mid-frame is not resumed.
                if (klv3m_restart_readout_tcp(path, c) < 0) {
                    const std::string inner = klv3::error_text();
                    set_error("%s: the receive thread of card %d channel %d had stopped (%s) "
                              "and cannot start again: %s",
                              fn, c, ch, reason.c_str(), inner.c_str());
                    return -1;
                }
            } else if (const int rc = klv3::restart_channel_thread(leaf, ch); rc != 0) {
                set_error("%s: the receive thread of card %d channel %d had stopped (%s) and "
                          "cannot start again: error %d",
                          fn, c, ch, reason.c_str(), rc);
                return -1;
            }
            print("%s: the receive thread of card %d channel %d had stopped (%s): started again\n",
                  fn, c, ch, reason.c_str());
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Run control

int klv3_histogram_start_count_enb(int path, int card, int count_enb) {
    // Start and arm share this body, so the messages of both carry the name of the start call.
    const char *fn = "klv3_histogram_start";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    // A negative card passes this test and means every card of the path.
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    // A receive thread that ended on an error would leave the run counting
    // nothing: it is started again, or the start is refused saying why.
    if (klv3_histogram_restart_failed_threads(fn, path, card) != 0) return -1;
    // Prepares what a non-Mini run needs: the UDP port in the card, fresh frame counters per
    // channel and an empty time-frame status. All of it happens before the system start at the
    // end.
    if (p.features.generation != KelvaneGen3Mini) {
        const int first = card < 0 ? 0 : card, last = card < 0 ? p.num_cards - 1 : card;
        for (int c = first; c <= last; ++c) {
            const int leaf = p.type == 1 ? p.sub_path[c] : path;
            if (!path_in_range(leaf)) {
                set_error("%s: resolved illegal sub path (path=%d)", fn, path);
                return -4;
            }
            KLV3Path &lp = Klv3Sys[leaf];
            // The port of channel 0's socket serves the whole card. With farm_mode the card's port
            // register is left as it is.
            if (!lp.features.farm_mode) {
                const int port = lp.histogram[0].udpsock.hostPort;
                if (p.debug) print("setting udp hostport in FEM to %d\n", port);
                // The port is written by a read-modify-write of a global
                // register: a step whose reply failed ends the start, as
                // every later step's does, instead of being passed over.
                if (const int rc = klv3_set_udp_port(path, c, port); rc != 0) {
                    const std::string inner = klv3::error_text();
                    set_error("%s: %s", fn, inner.c_str());
                    return rc;
                }
                // Stored atomically because the flag belongs to state that is shared with the
                // receive side.
                std::atomic_ref<char>(lp.histogram[0].reset_frame).store(1);
            }
            for (int ch = 0; ch < lp.max_num_chan && ch < KLV3_CHANS_PER_PATH; ++ch) {
                Histogram &h = lp.histogram[ch];
                // The same mutex is held by klv3_histogram_get_circ_overrun, so that call sees the
                // overrun pair either before or after this reset. The value -1 in
                // first_circ_overrun means that no overrun has happened.
                klv3::MutexLock lock(h.tf_mutex);
                h.cur_tf = -1;
                h.cur_tf_ext = -1;
                h.prev_hw_time_frame = 0;
                h.tf_top = 0;
                h.first_circ_overrun = -1;
                h.num_circ_overrun = 0;
            }
        }
        if (p.tf_status_mod) {
            // The shape from a checked copy of the header: another process
            // may truncate the module at any time.
            ko::datamod::ModuleShape shape;
            std::string why = ko::datamod::read_shape(p.tf_status_mod, "tf_status", shape);
            // A module without data bytes is passed over. An error from the header read also skips
            // the zeroing and is reported below.
            if (why.empty() && shape.data_bytes() > 0)
                why =
                    ko::datamod::zero_span(p.tf_status_mod, shape.data_offset, shape.data_bytes());
            if (!why.empty()) {
                set_error("%s: %s", fn, why.c_str());
                return -1;
            }
        }
    }
    // Must come after the resets: done the other way round, they could wipe counters and status of
    // frames that the new run had already delivered.
    const int rc = klv3_system_start_count_enb(path, card, count_enb, 0, 0);
    if (rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("klv3_histogram_start: %s", inner.c_str());
    }
    return rc;
}

int klv3_histogram_start(int path, int card) {
    return klv3_histogram_start_count_enb(path, card, 1);
}

// Goes through the same thread restart and the same resets as a start, and differs in passing 0 as
// count_enb.
int klv3_histogram_arm(int path, int card) {
    return klv3_histogram_start_count_enb(path, card, 0);
}

int klv3_histogram_stop(int path, int card) {
    const char *fn = "klv3_histogram_stop";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    const int first = card < 0 ? 0 : card, last = card < 0 ? p.num_cards - 1 : card;
    for (int c = first; c <= last; ++c) {
        // Timing A: disarmed, counting off.
        namespace fld = klv3::fields;
        // These bits go in as the part to clear, with an empty part to set. The read-modify-write
        // keeps the rest of the timing register, so the timing mode survives a stop.
        const klv3::card::Bits stop =
            klv3::card::Bits(fld::kTimeARun) | fld::kTimeACount | fld::kTimeACountAll;
        // The generation decides which family of global registers is used. An error returns at
        // once, so cards after the failing one have not been written.
        const int rc = p.features.generation == KelvaneGen3
                           ? klv3::card::rmw_glob_word(path, c, 2, stop, {})
                           : klv3::card::rmw_glob4_word(path, c, 2, stop, {});
        if (rc != 0) return rc;
    }
    // The flush concerns just the Minis that send scalers or histograms to the host. It waits
    // until the loop has stopped the requested cards, so no new frames are being started
    // meanwhile.
    if (p.features.generation == KelvaneGen3Mini &&
        (p.readout_mode & (Klv3mRd_SendScalars | Klv3mRd_SendHistFrames | Klv3mRd_SendHistList))) {
        if (const int rc = klv3m_flush_readout_tcp(path, card); rc != 0) return rc;
    }
    // The run is stopped; one whose receive thread ended on an error did
    // not count in full, and says why.
    return klv3_histogram_check_threads(fn, path, card);
}

namespace {

// Pause and continue differ in one bit of timing register A, so both use this loop: read the
// register, check its state, change the bit, write it back. A refusal on a later card leaves the
// earlier ones changed.
int pause_or_continue(int path, int card, bool resume) {
    const char *fn = resume ? "klv3_histogram_continue" : "klv3_histogram_pause";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: invalid card %d", fn, card);
        return -3;
    }
    const int first = card < 0 ? 0 : card, last = card < 0 ? p.num_cards - 1 : card;
    for (int c = first; c <= last; ++c) {
        std::uint32_t a = 0;
        if (int rc = klv3_get_glob_timeA(path, c, &a); rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error reading Global Timing reg A %s", fn, inner.c_str());
            return rc;
        }
        const bool armed = (a & 0x80000000u) != 0;
        // The top bit must be set on each card asked for, while the timing mode in the low three
        // bits is tested on card 0 alone. 0x80000002 is refused on card 0 and accepted on card 1.
        if (!armed || (c == 0 && (a & 7) > 1)) {
            if (resume)
                set_error("klv3_histogram_continue: System should be armed and ready on all cards "
                          "and in software timing mode or IPXR on card 0, but card %d Timea=%08X",
                          c, a);
            else
                set_error("klv3_histogram_pause: System should be armed and ready in software "
                          "timing mode, but Timea=%08X",
                          a);
            return -1;
        }
        // Bit 29 is the one that changes, so the card stays armed in its mode: a pause turns
        // 0xA0000001 into 0x80000001, and continue turns it back.
        a = resume ? a | 0x20000000u : a & ~0x20000000u;
        if (int rc = klv3_set_glob_timeA(path, c, a); rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error writing Global Timing reg A %s", fn, inner.c_str());
            return rc;
        }
    }
    return 0;
}

} // namespace

int klv3_histogram_pause(int path, int card) {
    return pause_or_continue(path, card, false);
}

int klv3_histogram_continue(int path, int card) {
    return pause_or_continue(path, card, true);
}

// ---------------------------------------------------------------------------
// Clear

int klv3_histogram_clear(int path, int first_chan, int num_chan, int first_frame, int num_frames) {
    const char *fn = "klv3_histogram_clear";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // One negative argument is enough to select everything; the other is then ignored. The frame
    // arguments follow the same rule.
    const bool all_chan = first_chan < 0 || num_chan < 0;
    // The sum is formed in long so that two large arguments cannot wrap past the test.
    if (!all_chan && (first_chan >= p.num_chan || long{first_chan} + num_chan > p.num_chan)) {
        set_error("klv3_histogram_clear: Invalid channel first=%d, num=%d", first_chan, num_chan);
        return -6;
    }
    const int c0 = all_chan ? 0 : first_chan;
    const int nc = all_chan ? p.num_chan : num_chan;
    const bool all_frames = first_frame < 0 || num_frames < 0;
    // A Mini with histogram frames in card memory clears those (and its
    // scalers); its host histograms only when it sends histograms too.
    const bool mini_frames = p.features.generation == KelvaneGen3Mini && p.hist_frames_num_tf != 0;
    const bool host = !mini_frames || !card_memory_only(p);

    // Every channel's frame range is checked before anything is zeroed.
    struct Part {
        // The words to zero in one channel: a start and a length in the histogram, and the same
        // for the calibration buffer. A length of 0 means there is nothing to do there.
        Histogram *h;
        long from = 0, words = 0, cal_from = 0, cal_words = 0;
    };
    std::vector<Part> parts;
    // With `host` false the list stays empty, and the zeroing loop at the end has nothing to do.
    for (int ch = c0; host && ch < c0 + nc; ++ch) {
        Histogram *h = record(path, ch);
        if (!h) return -1;
        Part part{h};
        const long aux = long{h->nbins_aux1} * h->nbins_aux2;
        // Calibration histograms have 1024 energy bins whatever the channel's format is, but share
        // its aux axes.
        const long size = long{h->nbins_eng} * aux, cal_size = 1024 * aux;
        if (all_frames) {
            // The whole buffer is taken, including words at the end that do not fill a complete
            // frame. A frame range leaves those alone.
            part.words = h->buffer ? h->bufsiz : 0;
            part.cal_words = h->calib_buffer ? h->calib_bufsiz : 0;
        } else {
            // An empty geometry counts as 0 frames, which avoids the division and refuses a range
            // of one or more frames.
            const long total = size > 0 ? long{h->bufsiz} / size : 0;
            if (long{first_frame} + num_frames > total) {
                set_error("klv3_histogram_clear: invalid frame range Chan=%d: first=%d, num=%d, "
                          "total_frames=%ld",
                          ch, first_frame, num_frames, total);
                return -6;
            }
            // With 4096 bins, one aux bin, first frame 3 and two frames, the part starts at word
            // 12288 and covers 8192 words, up to word 20479.
            part.from = first_frame * size;
            part.words = h->buffer ? num_frames * size : 0;
            if (h->calib_buffer) {
                const long cal_total = cal_size > 0 ? long{h->calib_bufsiz} / cal_size : 0;
                // The calibration buffer may hold fewer frames than the histogram, so it gets its
                // own test. The refusal still comes before a single word is cleared.
                if (long{first_frame} + num_frames > cal_total) {
                    set_error("klv3_histogram_clear: Cal event section: invalid frame range "
                              "Chan=%d: first=%d, num=%d, total_frames=%ld",
                              ch, first_frame, num_frames, cal_total);
                    return -6;
                }
                part.cal_from = first_frame * cal_size;
                part.cal_words = num_frames * cal_size;
            }
        }
        parts.push_back(part);
    }
    // The software scalers take the explicit range an "all" argument means.
    if (p.features.soft_scalers) {
        const int rc =
            klv3_soft_scaler_clear(path, c0, all_frames ? 0 : first_frame, nc,
                                   all_frames ? static_cast<int>(p.scaler_num_tf) : num_frames);
        if (rc < 0) return rc;
    }
    // The frame arguments are passed on as given, negative values included, while the channel
    // range is already the explicit one.
    if (mini_frames)
        if (int rc = klv3::mini_clear(path, c0, nc, first_frame, num_frames); rc < 0) return rc;
    for (const Part &part : parts) {
        Histogram &h = *part.h;
        // In pieces of 4 MiB, asking the command's stop before each: what
        // a stop did not reach keeps its counts.
        auto zero = [&](const void *module, std::uint32_t *base, long from, long n) {
            // Counted in words: 1048576 words of 4 bytes.
            constexpr long kPiece = long{1} << 20;
            for (long at = from; at < from + n; at += kPiece) {
                if (ko::stop_requested()) {
                    set_error("%s: stopped (^C, or the client has gone)", fn);
                    return -1;
                }
                // The last piece takes what is left: 2500000 words are cleared as 1048576, 1048576
                // and 402848.
                const long count = std::min(kPiece, from + n - at);
                // Each piece is guarded separately, so an error or a stop ends the clear at a
                // piece boundary or within one piece, with the pieces before it already zero.
                if (int rc = touch_words(fn, module, base, static_cast<std::uint64_t>(at),
                                         static_cast<std::uint64_t>(count),
                                         [&] {
                                             // Written through store() word by word, since a
                                             // receive thread may be adding to the same counters
                                             // during a clear.
                                             for (long i = 0; i < count; ++i)
                                                 store(base[at + i], 0);
                                         });
                    rc != 0)
                    return rc;
            }
            return 0;
        };
        if (part.words > 0)
            if (int rc = zero(h.module, h.buffer, part.from, part.words); rc != 0) return rc;
        if (part.cal_words > 0)
            if (int rc = zero(h.calib_module, h.calib_buffer, part.cal_from, part.cal_words);
                rc != 0)
                return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Region reads

namespace {

// Where a region read puts its counters: copied into `words`, or into
// `values` each multiplied by the factor of its row (the dead-time
// corrected reads).
struct RegionOut {
    // One of `words` and `values` is set, and `scale` goes with `values`. The pointers are
    // borrowed for the duration of the call. copy_runs and the Mini branches test `words` to see
    // which kind of read it is.
    std::uint32_t *words = nullptr;
    double *values = nullptr;
    const klv3::RowScale *scale = nullptr;
};

// Copies `rows` runs of `run` words: run r of channel `chan`'s memory at
// src_word(r), into the output at dst_word(r).  Runs come `per_frame` to a
// frame of the region; a scaled run takes the factor of (r / per_frame,
// chan, r % per_frame).
template <typename Src, typename Dst>
int copy_runs(const char *fn, const Histogram &h, bool calib, long rows, long run, Src src_word,
              Dst dst_word, const RegionOut &out, int chan, long per_frame) {
    // Calibration and histogram differ in buffer, module and size; from here on the copying is the
    // same for both.
    const std::uint32_t *base = calib ? h.calib_buffer : h.buffer;
    const void *module = calib ? h.calib_module : h.module;
    const std::uint32_t size = calib ? h.calib_bufsiz : h.bufsiz;
    // One guard covers the whole buffer and all the runs. Precondition: src_word and dst_word stay
    // inside their memories, which the callers establish with their range tests.
    return touch_words(fn, module, base, 0, size, [&] {
        for (long r = 0; r < rows; ++r) {
            const std::uint32_t *from = base + src_word(r);
            if (out.words) {
                std::uint32_t *to = out.words + dst_word(r);
                copy_counts(to, from, run);
            } else {
                // With 3 runs per frame, run 7 asks for the factor of frame 2, row 1. Both are
                // counted from the start of the region, so a RowScale must add the region's own
                // first frame and first row if it needs absolute numbers.
                const double f = (*out.scale)(r / per_frame, chan, r % per_frame);
                scale_counts(out.values + dst_word(r), from, run, f);
            }
        }
    });
}

// A Kelvane3 Mini's frames read (counters in card memory) into a scaled
// output: read as words, then multiplied row by row.  Rows of `run` words
// come `per_frame` to a frame; row r of a frame is channel first_chan +
// r / rows_per_chan.
template <typename Read>
int scale_words(const RegionOut &out, long frames, long per_frame, long run, int first_chan,
                long rows_per_chan, Read read) {
    std::vector<std::uint32_t> words;
    try {
        // The product must not be negative, because it would turn into a huge unsigned size.
        // read4d and read3d therefore pass negative counts to the reader before they get here.
        words.resize(static_cast<std::size_t>(frames * per_frame * run));
    } catch (const std::bad_alloc &) {
        set_error("klv3_histogram_read: cannot malloc buffers");
        return -8;
    }
    if (int rc = read(words.data()); rc < 0) return rc;
    // The words lie in the same order as the output, so one index `at` serves both. A region read
    // as words needs no second layout rule.
    for (long k = 0; k < frames; ++k)
        for (long r = 0; r < per_frame; ++r) {
            const long at = (k * per_frame + r) * run;
            // With 2 rows per channel and first channel 4, row 5 belongs to channel 4 + 5 / 2 = 6,
            // and is its row 1.
            const double f = (*out.scale)(k, first_chan + static_cast<int>(r / rows_per_chan),
                                          r % rows_per_chan);
            for (long i = 0; i < run; ++i)
                out.values[at + i] = words[static_cast<std::size_t>(at + i)] * f;
        }
    return 0;
}

// Message formats of the two readers that share read_region. Their arguments are fixed by the
// calls there: the one-channel form puts the channel first and has no channel count, so a changed
// text must keep the order and number of its conversions.
struct Read4dTexts {
    const char *fn;
    const char *format_fail;
    const char *mismatch; // nullptr: one channel
    const char *empty;
    const char *no_fit;
    const char *circular;
};

// read4d and read_chan: a region of (energy, aux, channel, frame) copied
// frame-major, then channel, aux, energy.
int read_region(const Read4dTexts &t, int path, const RegionOut &out, int eng, int aux, int chan,
                int tf, int num_eng, int num_aux, int num_chan, int num_tf) {
    const KLV3Path &p = Klv3Sys[path];
    Shape s;
    // A negative channel borrows the shape of channel 0, so that the refusal that follows can
    // still print the available sizes.
    if (int rc = shape_of(path, chan < 0 ? 0 : chan, s, t.format_fail); rc < 0) return rc;
    const bool one = t.mismatch == nullptr;
    auto no_fit = [&] {
        if (one)
            set_error(t.no_fit, chan, eng, aux, tf, num_eng, num_aux, num_tf, s.eng,
                      static_cast<int>(s.aux()), s.frames);
        else
            set_error(t.no_fit, eng, aux, chan, tf, num_eng, num_aux, num_chan, num_tf, s.eng,
                      static_cast<int>(s.aux()), p.num_chan, s.frames);
        return -6;
    };
    // Negative values are sorted out before empty ones, so a request with both is reported as not
    // fitting. Both give -6.
    if (eng < 0 || aux < 0 || chan < 0 || tf < 0 || num_eng < 0 || num_aux < 0 || num_chan < 0 ||
        num_tf < 0)
        return no_fit();
    if (num_eng == 0 || num_aux == 0 || num_chan == 0 || num_tf == 0) {
        if (one)
            set_error(t.empty, chan, eng, aux, tf, num_eng, num_aux, num_tf);
        else
            set_error(t.empty, eng, aux, chan, tf, num_eng, num_aux, num_chan, num_tf);
        return -6;
    }
    // Has to come before the loop over the other channels, which asks for the shape of each
    // channel in the range.
    if (long{chan} + num_chan > p.num_chan) return no_fit();
    if (!one)
        for (int c = chan + 1; c < chan + num_chan; ++c) {
            Shape o;
            if (int rc = shape_of(path, c, o, t.format_fail); rc < 0) return rc;
            // One set of offsets, built from the first channel's shape, is used for all the
            // channels, so a different shape would read from the wrong places.
            if (!(o == s)) {
                set_error(t.mismatch, chan, s.eng, s.aux1, s.aux2, s.frames, c, o.eng, o.aux1,
                          o.aux2, o.frames);
                return -1;
            }
        }
    const bool circ = circular(p);
    // In circular mode the start frame may be beyond the buffer, since frame_at wraps it. The
    // number of frames is still limited below, or the same memory would be read twice.
    if (long{eng} + num_eng > s.eng || long{aux} + num_aux > s.aux() || s.frame_size() == 0 ||
        (!circ && long{tf} + num_tf > s.frames))
        return no_fit();
    if (circ && num_tf > s.frames) {
        set_error(t.circular, num_tf, s.frames);
        return -6;
    }
    // Records and their buffers are gathered before the first copy, so a channel without memory is
    // refused while the caller's output is still untouched.
    std::vector<const Histogram *> recs;
    for (int c = chan; c < chan + num_chan; ++c) {
        const Histogram *h = record(path, c);
        if (!h) return -1;
        if (!h->buffer) {
            set_error("%s: channel %d has no histogram memory", t.fn, c);
            return -1;
        }
        recs.push_back(h);
    }
    const long F = s.frame_size();
    for (long ci = 0; ci < num_chan; ++ci) {
        // One run of num_eng words per (frame, aux).
        auto src = [&](long r) {
            // Splits the run number: with num_aux = 2, run 5 is frame 2 of the region and its aux
            // bin 1.
            const long k = r / num_aux, a = r % num_aux;
            // Frame, aux bin and energy bin are added up in words. With 4096 bins and 2 aux bins a
            // frame is 8192 words, so frame 2, aux 1, energy 0 starts at 2 * 8192 + 4096 = 20480.
            return frame_at(circ, tf, k, s.frames) * F + (aux + a) * s.eng + eng;
        };
        auto dst = [&](long r) {
            const long k = r / num_aux, a = r % num_aux;
            // The output has no gaps: its strides are the requested counts, not the sizes of the
            // channel's memory. Channels are copied one after another but interleaved within each
            // frame.
            return ((k * num_chan + ci) * num_aux + a) * num_eng;
        };
        if (int rc =
                copy_runs(t.fn, *recs[static_cast<std::size_t>(ci)], false, long{num_tf} * num_aux,
                          num_eng, src, dst, out, chan + static_cast<int>(ci), num_aux);
            rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

namespace {

// Shared by the plain and the scaled read. A path with card memory only goes to the Mini's frame
// reader, the rest to read_region.
int read4d(int path, const RegionOut &out, int eng, int aux, int chan, int tf, int num_eng,
           int num_aux, int num_chan, int num_tf) {
    static const Read4dTexts texts{
        "klv3_histogram_read4d",
        "klv3_histogram_read4d: get current memory config: %s\n",
        "klv3_histogram_read4d: If reading more than 1 channel formats must match but "
        "Chan %d=(%d,%d,%d, %d), Chan %d=(%d, %d, %d, %d)",
        "klv3_histogram_read4d: no data requested from region from (%d, %d, %d, %d) for "
        "(%d, %d, %d, %d)",
        "klv3_histogram_read4d: Requested region from (%d, %d, %d, %d) for (%d, %d, %d, %d) DOES "
        "NOT FIT IN (%d, %d, %d, %d)",
        "klv3_histogram_read4d: Circular buffer read requests %d frames, but buffer has only %d"};
    if (!path_ok(path)) {
        set_error("klv3_histogram_read4d: invalid path %d", path);
        return -2;
    }
    if (card_memory_only(Klv3Sys[path])) {
        auto read = [&](std::uint32_t *words) {
            return mini_frames(texts.fn, path, words, eng, aux, chan, tf, num_eng, num_aux,
                               num_chan, num_tf);
        };
        // A plain read needs no intermediate buffer, so the frames go straight into the caller's
        // memory.
        if (out.words) return read(out.words);
        // Negative counts must not reach the allocation in scale_words. The reader gets them
        // without a buffer and supplies the answer.
        if (num_eng < 0 || num_aux < 0 || num_chan < 0 || num_tf < 0) return read(nullptr);
        return scale_words(out, num_tf, long{num_chan} * num_aux, num_eng, chan, num_aux, read);
    }
    return read_region(texts, path, out, eng, aux, chan, tf, num_eng, num_aux, num_chan, num_tf);
}

} // namespace

int klv3_histogram_read4d(int path, std::uint32_t *buffer, int eng, int aux, int chan, int tf,
                          int num_eng, int num_aux, int num_chan, int num_tf) {
    return read4d(path, RegionOut{buffer, nullptr, nullptr}, eng, aux, chan, tf, num_eng, num_aux,
                  num_chan, num_tf);
}

// The scale is kept by address in the RegionOut and called during the copy, once for each run of
// num_eng words, so it has to outlive just this call.
int klv3::histogram_read4d_scaled(int path, double *values, const RowScale &scale, int eng, int aux,
                                  int chan, int tf, int num_eng, int num_aux, int num_chan,
                                  int num_tf) {
    return read4d(path, RegionOut{nullptr, values, &scale}, eng, aux, chan, tf, num_eng, num_aux,
                  num_chan, num_tf);
}

int klv3_histogram_read_chan(int path, std::uint32_t *buffer, int chan, int eng, int aux, int tf,
                             int num_eng, int num_aux, int num_tf) {
    static const Read4dTexts texts{
        "klv3_histogram_read_chan",
        "klv3_histogram_read_chan: get current memory config: %s",
        nullptr,
        "klv3_histogram_read_chan: num data requested from chan=%d region from (%d, %d, %d) for "
        "(%d, %d, %d)",
        "klv3_histogram_read_chan: Requested region chan=%d from (%d, %d, %d) for (%d, %d, %d) "
        "DOES NOT FIT IN (%d, %d, %d)",
        "klv3_histogram_read_chan: Circular buffer read requests %d frames, but buffer has only "
        "%d"};
    if (!path_ok(path)) {
        set_error("klv3_histogram_read_chan: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // Tested here so that the message names the valid channels. It also means read_region does not
    // see a negative channel from this call.
    if (chan < 0 || chan >= p.num_chan) {
        set_error("klv3_histogram_read_chan: Invalid Channel %d expected 0..%d\n", chan,
                  p.num_chan - 1);
        return -6;
    }
    if (card_memory_only(p))
        return mini_frames(texts.fn, path, buffer, eng, aux, chan, tf, num_eng, num_aux, 1, num_tf);
    return read_region(texts, path, RegionOut{buffer, nullptr, nullptr}, eng, aux, chan, tf,
                       num_eng, num_aux, 1, num_tf);
}

namespace {

// Treats the channels as one stack of rows: row y is aux bin y % A of channel y / A, with A aux
// bins per channel. A non-zero `calib` reads the calibration buffers in the same way.
int read3d(int path, const RegionOut &out, int x, int y, int t, int dx, int dy, int dt, int calib) {
    const char *fn = "klv3_histogram_read3d";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // One aux bin: y is the channel.
    if (card_memory_only(p)) {
        auto read = [&](std::uint32_t *words) {
            return klv3m_histogram_read_frames(path, words, x, y, t, dx, dy, dt);
        };
        if (out.words) return read(out.words);
        if (dx < 0 || dy < 0 || dt < 0) return read(nullptr);
        // The frames have one row per channel, so y is the first channel and each following row
        // takes the factor of the next one.
        return scale_words(out, dt, dy, dx, y, 1, read);
    }
    Shape s;
    if (int rc = shape_of(path, 0, s, "klv3_histogram_read: get current memory config: %s\n");
        rc < 0)
        return rc;
    // Covers all channels of the path, not just the requested ones, because the meaning of y
    // depends on A being the same from channel 0 on.
    for (int c = 1; c < p.num_chan; ++c) {
        Shape o;
        if (int rc = shape_of(path, c, o, "klv3_histogram_read: get current memory config: %s\n");
            rc < 0)
            return rc;
        if (!(o == s)) {
            set_error("klv3_histogram_read3d: Formats must match but Chan %d=(%d, %d, %d, %d), "
                      "Chan %d=(%d, %d, %d, %d)",
                      0, s.eng, s.aux1, s.aux2, s.frames, c, o.eng, o.aux1, o.aux2, o.frames);
            return -1;
        }
    }
    const long A = s.aux();
    const long E = calib ? 1024 : s.eng;
    const long F = E * A;
    long frames = s.frames;
    if (calib) {
        const Histogram *h0 = record(path, 0);
        // The calibration buffer has its own size, so its frame count is worked out from channel 0
        // and not taken from the format.
        frames = h0 && F > 0 ? long{h0->calib_bufsiz} / F : 0;
    }
    const long Y = A * p.num_chan;
    auto no_fit = [&] {
        set_error("klv3_histogram_read3d: Requested region from (%d, %d, %d) for (%d, %d, %d) "
                  "DOES NOT FIT IN (%ld, %ldx%d, %ld)",
                  x, y, t, dx, dy, dt, E, A, p.num_chan, frames);
        return -6;
    };
    if (x < 0 || y < 0 || t < 0 || dx < 0 || dy < 0 || dt < 0) return no_fit();
    if (dx == 0 || dy == 0 || dt == 0) {
        set_error("klv3_histogram_read3d: num data requested from region from (%d, %d, %d) for "
                  "(%d, %d, %d)",
                  x, y, t, dx, dy, dt);
        return -6;
    }
    const bool circ = circular(p);
    // The test for an empty frame also protects the division by A below: F is 0 whenever A is.
    if (long{x} + dx > E || long{y} + dy > Y || F == 0 || (!circ && long{t} + dt > frames))
        return no_fit();
    if (circ && dt > frames) {
        set_error("klv3_histogram_read3d: Circular buffer read requests %d frames, but buffer has "
                  "only %ld",
                  dt, frames);
        return -6;
    }
    // With A = 4, y = 6 and dy = 7 the rows 6 to 12 are wanted, which lie in channels 1 to 3.
    const int c_first = static_cast<int>(y / A), c_last = static_cast<int>((y + dy - 1) / A);
    // A separate pass before the copying, so that a channel without memory is refused before the
    // output is partly filled.
    for (int c = c_first; c <= c_last; ++c) {
        const Histogram *h = record(path, c);
        if (!h) return -1;
        if (!(calib ? h->calib_buffer : h->buffer)) {
            set_error("%s: channel %d has no histogram memory", fn, c);
            return -1;
        }
    }
    for (int c = c_first; c <= c_last; ++c) {
        // The rows y' of this channel within [y, y + dy).
        const long lo = std::max<long>(y, c * A), hi = std::min<long>(y + dy, (c + 1) * A);
        // The first and last channel may contribute part of their rows: for rows 6 to 12 with A =
        // 4, the three channels give 2, 4 and 1 rows.
        const long nrows = hi - lo;
        auto src = [&](long r) {
            // `lo` is a row of the whole stack; taking off c * A gives the aux bin within the
            // channel. Row 6 with A = 4 is bin 2 of channel 1.
            const long k = r / nrows, a = lo + r % nrows - c * A;
            return frame_at(circ, t, k, frames) * F + a * E + x;
        };
        auto dst = [&](long r) {
            const long k = r / nrows, yy = lo + r % nrows;
            // The place in the output depends on the row's distance from y, so the channels' parts
            // join up within each frame of dy rows.
            return (k * dy + (yy - y)) * dx;
        };
        // Passing nrows as the runs per frame means a scale function gets the row counted from the
        // first one read in this channel, which is not the aux bin if the region starts in
        // mid-channel.
        if (int rc = copy_runs(fn, *record(path, c), calib != 0, long{dt} * nrows, dx, src, dst,
                               out, c, nrows);
            rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

int klv3_calib_histogram_read3d(int path, std::uint32_t *buffer, int x, int y, int t, int dx,
                                int dy, int dt, int calib) {
    return read3d(path, RegionOut{buffer, nullptr, nullptr}, x, y, t, dx, dy, dt, calib);
}

int klv3::histogram_read3d_scaled(int path, double *values, const RowScale &scale, int x, int y,
                                  int t, int dx, int dy, int dt) {
    return read3d(path, RegionOut{nullptr, values, &scale}, x, y, t, dx, dy, dt, 0);
}

int klv3_histogram_read3d(int path, std::uint32_t *buffer, int x, int y, int t, int dx, int dy,
                          int dt) {
    return klv3_calib_histogram_read3d(path, buffer, x, y, t, dx, dy, dt, 0);
}

// Gives the address inside the live buffer, not a copy: the counts there can change during a run,
// and the memory stays with the record. Null means refused, with the error text set.
std::uint32_t *klv3_histogram_get_data_ptr(int path, int eng, int aux, int chan, int tf) {
    const char *fn = "klv3_histogram_get_data_ptr";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return nullptr;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (card_memory_only(p)) {
        set_error("klv3_histogram_get_data_ptr: Not supported on Kelvane3mini");
        return nullptr;
    }
    Shape s;
    if (shape_of(path, chan, s, "klv3_histogram_get_data_ptr: get current memory config: %s\n") < 0)
        return nullptr;
    const bool circ = circular(p);
    // Refusing a frame count of 0 here is what makes the modulo further down valid. In circular
    // mode a larger tf is accepted and wrapped.
    if (eng < 0 || aux < 0 || tf < 0 || eng >= s.eng || aux >= s.aux() || s.frames <= 0 ||
        (!circ && tf >= s.frames)) {
        set_error("klv3_histogram_get_data_ptr: Requested region from (%d, %d, %d, %d)  DOES NOT "
                  "FIT IN (%d, %d, %d, %d)",
                  eng, aux, chan, tf, s.eng, static_cast<int>(s.aux()), p.num_chan, s.frames);
        return nullptr;
    }
    Histogram *h = record(path, chan);
    if (!h || !h->buffer) {
        // A null record already has the resolver's text, which must not be replaced by this one.
        if (h) set_error("%s: channel %d has no histogram memory", fn, chan);
        return nullptr;
    }
    const long frame = circ ? tf % s.frames : tf;
    // Same word order as read_region: frame, then aux bin, then energy. In a circular buffer of 8
    // frames, tf 10 points into frame 2.
    return h->buffer + frame * s.frame_size() + long{aux} * s.eng + eng;
}

// ---------------------------------------------------------------------------
// Test patterns

int klv3_histogram_write_test_pat(int path, int type) {
    const char *fn = "klv3_histogram_write_test_pat";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (type != Klv3TP_Inc && type != Klv3TP_IncPlusPeaks) {
        set_error("%s: unknown test pattern %d", fn, type);
        return -1;
    }
    const KLV3Path &p = Klv3Sys[path];
    // Collects and checks the channels in a first pass, so a refusal comes before a pattern has
    // been written anywhere.
    std::vector<Histogram *> recs;
    for (int ch = 0; ch < p.num_chan; ++ch) {
        Histogram *h = record(path, ch);
        if (!h) return -1;
        // The peaks pattern divides by the frame size to count the frames. The plain ramp numbers
        // words without regard to frames, so an empty frame is no obstacle to it.
        if (type == Klv3TP_IncPlusPeaks && h->buffer &&
            long{h->nbins_eng} * h->nbins_aux1 * h->nbins_aux2 <= 0) {
            set_error("%s: channel %d has an empty frame (%d x %d x %d bins)", fn, ch, h->nbins_eng,
                      h->nbins_aux1, h->nbins_aux2);
            return -6;
        }
        recs.push_back(h);
    }
    // A bell curve of height 1 with a sigma of 10 bins: 10 bins from the centre it has fallen to
    // about 0.61.
    auto g = [](double d) { return std::exp(-d * d / 200.0); };
    for (int ch = 0; ch < p.num_chan; ++ch) {
        Histogram &h = *recs[static_cast<std::size_t>(ch)];
        if (!h.buffer) continue;
        const auto c = static_cast<std::uint32_t>(ch);
        int rc = touch_words(fn, h.module, h.buffer, 0, h.bufsiz, [&] {
            if (type == Klv3TP_Inc) {
                // The word's index sits above the low four bits and the channel is added below:
                // word 3 of channel 2 holds 3 * 16 + 2 = 50. Large indices wrap modulo 2^32.
                for (std::uint32_t i = 0; i < h.bufsiz; ++i) store(h.buffer[i], i * 16 + c);
                return;
            }
            const long n = h.nbins_eng, A = long{h.nbins_aux1} * h.nbins_aux2;
            // Counts whole frames; words after the last complete one keep what they held.
            const long K = long{h.bufsiz} / (n * A);
            // Frames count from 1 because the peak height is multiplied by k; starting at 0 would
            // leave the first frame without peaks.
            for (long k = 1; k <= K; ++k)
                for (long a = 0; a < A; ++a)
                    for (long e = 0; e < n; ++e) {
                        std::uint32_t v;
                        if (e < n / 4) {
                            // The first quarter of the energy axis is a ramp that identifies the
                            // position: e = 10, aux 1, channel 2 in the second frame gives 11 * 16
                            // + 2 + 65536 = 65714.
                            v = static_cast<std::uint32_t>((e + a) * 16 + ch + (k - 1) * 65536);
                        } else {
                            // A main peak near the middle and a second one of a fifth of its
                            // height, both moved by 5 bins per channel and 1 per aux bin. With
                            // 4096 bins, channel 1, aux 0, they stand at bins 2053 and 2257.
                            const double peaks = g(double(e - n / 2 - 5 * ch - a)) +
                                                 0.2 * g(double(e - 11 * n / 20 - 5 * ch - a));
                            // Truncated before the multiplication by 16, so the low bits stay free
                            // for the channel. The main peak of channel 0 in the first frame
                            // reaches 1000 * 16 = 16000.
                            v = static_cast<std::uint32_t>(
                                    static_cast<long>(std::trunc(peaks * 1000.0 * double(k)))) *
                                    16 +
                                c;
                        }
                        store(h.buffer[((k - 1) * A + a) * n + e], v);
                    }
        });
        if (rc != 0) return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Circular buffer and frame status

namespace {

// Words of row `row` of frames [f0, f0 + n) in column `pos` of a status
// module (contiguous in the module): the byte offset, or -1 with the text.
std::int64_t status_offset(const char *fn, MOD_IMAGE3D *mod, int pos, int row, unsigned f0,
                           unsigned n) {
    // Both ends are looked up, so a range that starts inside the module but runs out of it is
    // refused as well. n must be at least 1, as the last frame is f0 + n - 1; the callers leave
    // out empty ranges.
    void *first = klv3_mod_get_ptr(mod, static_cast<int>(f0), row, pos);
    void *last = first ? klv3_mod_get_ptr(mod, static_cast<int>(f0 + n - 1), row, pos) : nullptr;
    if (!first || !last) {
        const std::string inner = klv3::error_text();
        set_error("%s: %s", fn, inner.c_str());
        return -1;
    }
    return static_cast<char *>(first) - reinterpret_cast<char *>(mod);
}

int read_row(const char *fn, MOD_IMAGE3D *mod, int pos, int row, unsigned f0, unsigned n,
             std::uint32_t *out) {
    // An empty range is a success that does not touch `out`, and it must not reach status_offset.
    if (n == 0) return 0;
    const std::int64_t offset = status_offset(fn, mod, pos, row, f0, n);
    if (offset < 0) return -1;
    // The words are copied out through the module layer by offset, not through the pointer, so a
    // failing read comes back as a text.
    const std::string why =
        ko::datamod::read_span(mod, offset, out, static_cast<std::int64_t>(n) * 4);
    if (why.empty()) return 0;
    set_error("%s: %s", fn, why.c_str());
    return -1;
}

} // namespace

// Marks frames as read by setting their state word, row 0 of the status module, to 0. Frame number
// and markers in the other rows stay. Channels are handled in turn, so an error on one leaves the
// earlier ones acknowledged.
int klv3_histogram_circ_ack(int path, int chan, int tf, int num_chan, int num_tf) {
    const char *fn = "klv3_histogram_circ_ack";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (!circular(p)) {
        set_error("klv3_histogram_circ_ack: Not in circular buffer mode");
        return -1;
    }
    if (card_memory_only(p)) return klv3m_histogram_circ_ack(path, chan, tf, num_chan, num_tf);
    if (!p.tf_status_mod) {
        set_error("klv3_histogram_circ_ack: Circular buffer module not created?");
        return -1;
    }
    if (chan < 0 || tf < 0 || num_chan < 0 || num_tf < 0) {
        set_error("%s: invalid range chan=%d, tf=%d, num_chan=%d, num_tf=%d", fn, chan, tf,
                  num_chan, num_tf);
        return -1;
    }
    for (int ch = chan; ch < chan + num_chan; ++ch) {
        int frames = 0;
        if (int rc = klv3_get_format(path, ch, nullptr, nullptr, nullptr, &frames); rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("klv3_histogram_circ_ack: get current format: %s\n", inner.c_str());
            return rc;
        }
        int leaf, idx;
        if (klv3_resolve_path_chan_card(path, ch, &leaf, &idx, nullptr) < 0) return -1;
        // A count of 0 frames would make the modulo below invalid, and more frames than the buffer
        // has would cover some of them twice.
        if (frames <= 0 || num_tf > frames) {
            set_error("%s: cannot acknowledge %d frames of channel %d with %d frames", fn, num_tf,
                      ch, frames);
            return -1;
        }
        Histogram &h = Klv3Sys[leaf].histogram[idx];
        // status_rows and klv3_histogram_get_tf_markers hold a tfstat_mutex too while they copy a
        // column, so a reader does not meet a half-cleared range under the same mutex.
        klv3::MutexLock lock(h.tfstat_mutex);
        // The range in at most two contiguous pieces.
        const auto start = static_cast<unsigned>(tf % frames);
        // With 10 frames, tf = 18 and 5 frames to acknowledge, the start is 8 and the pieces are
        // frames 8 to 9 and 0 to 2.
        const unsigned n1 = std::min<unsigned>(static_cast<unsigned>(num_tf),
                                               static_cast<unsigned>(frames) - start);
        const std::pair<unsigned, unsigned> pieces[2] = {{start, n1},
                                                         {0, static_cast<unsigned>(num_tf) - n1}};
        for (auto [f0, n] : pieces) {
            // Taken whenever the range does not wrap: the second piece is then empty and must not
            // reach status_offset.
            if (n == 0) continue;
            const std::int64_t offset = status_offset(fn, p.tf_status_mod, ch, 0, f0, n);
            if (offset < 0) return -1;
            const std::vector<std::uint32_t> zeros(n, 0);
            const std::string why =
                ko::datamod::write_span(p.tf_status_mod, offset, zeros.data(), std::int64_t{n} * 4);
            if (!why.empty()) {
                set_error("%s: %s", fn, why.c_str());
                return -1;
            }
        }
    }
    // A Mini that sends scalers has a status for those as well, acknowledged with the same range
    // once the histogram status is done.
    if (p.features.generation == KelvaneGen3Mini && (p.readout_mode & Klv3mRd_SendScalars))
        if (int rc = klv3::mini_ack_scaler_status(path, chan, tf, num_chan, num_tf); rc != 0)
            return rc;
    // Gets the frame number as the caller gave it, not wrapped into the buffer.
    if (p.progress_mod)
        klv3_progress_update_ack(path, static_cast<unsigned>(chan), static_cast<unsigned>(tf),
                                 static_cast<unsigned>(num_chan), static_cast<unsigned>(num_tf));
    return 0;
}

// Answers the number of overruns, so 0 is the good result and a negative value is an error code.
// `firstP` may be null, and receives -1 when there was no overrun.
std::int64_t klv3_histogram_get_circ_overrun(int path, int chan, std::int64_t *firstP) {
    const char *fn = "klv3_histogram_get_circ_overrun";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (chan < 0) {
        // For a negative channel the result is the largest count of a single channel, not the sum,
        // together with the earliest first overrun.
        std::int64_t most = 0, first = -1;
        for (int ch = 0; ch < Klv3Sys[path].num_chan; ++ch) {
            std::int64_t f = -1;
            const std::int64_t n = klv3_histogram_get_circ_overrun(path, ch, &f);
            if (n < 0) {
                const std::string inner = klv3::error_text();
                set_error("klv3_histogram_get_circ_overrun: Recursing into "
                          "klv3_histogram_get_circ_overrun(chan=%d): %s",
                          ch, inner.c_str());
                return n;
            }
            most = std::max(most, n);
            // Channels without an overrun are left out, or their -1 would pass for the earliest
            // frame. With 3 overruns from frame 40 and 5 from frame 25 in two channels, the answer
            // is 5 and the first is 25.
            if (n > 0 && f >= 0 && (first < 0 || f < first)) first = f;
        }
        if (firstP) *firstP = first;
        return most;
    }
    int leaf, idx;
    if (int rc = klv3_resolve_path(path, chan, &leaf, &idx); rc < 0) return rc;
    Histogram &h = Klv3Sys[leaf].histogram[idx];
    // Held for both values, so that the count and the first frame belong to the same moment.
    klv3::MutexLock lock(h.tf_mutex);
    if (firstP) *firstP = h.first_circ_overrun;
    return h.num_circ_overrun;
}

namespace {

// The frame count and module column of a channel, or a negative code.
int status_geometry(const char *fn, int path, int chan, int &frames, int &pos) {
    if (int rc = klv3_get_format(path, chan, nullptr, nullptr, nullptr, &frames); rc < 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: Cannot determine max number of time frames: %s", fn, inner.c_str());
        return rc;
    }
    // The column is normally the channel's own number; the case below replaces it.
    pos = chan;
    const KLV3Path &p = Klv3Sys[path];
    if (p.features.generation == KelvaneGen3Mini && (p.readout_mode & Klv3mRd_SendHistFrames)) {
        int leaf, idx;
        if (klv3_resolve_path(path, chan, &leaf, &idx) < 0) {
            set_error("%s: invalid channel %d", fn, chan);
            return -1;
        }
        // With histogram frames the channels of a card share the column of the card's first
        // channel: a system channel 11 that is index 3 on its card uses column 8.
        pos = chan - idx;
    }
    if (!p.tf_status_mod) {
        set_error("%s: tf_status_mod is NULL", fn);
        return -1;
    }
    return 0;
}

// Reads frames tf .. tf + n - 1 (wrapped in circular mode) through `part`
// (first frame, count, index of the first output).
template <typename Part>
int over_range(const char *fn, const KLV3Path &p, unsigned tf, unsigned ntf, int frames,
               Part part) {
    if (!circular(p)) {
        // Added in 64 bits, because two unsigned values could wrap to a small sum and pass. A
        // negative frame count is treated as 0.
        if (std::uint64_t{tf} + ntf > static_cast<std::uint64_t>(std::max(frames, 0))) {
            set_error("%s: time frame %u for %u  is out of range 0.. %d", fn, tf, ntf, frames);
            return -1;
        }
        return part(tf, ntf, 0u);
    }
    if (static_cast<long>(ntf) > frames) {
        set_error("%s: Circular mode num_tf=%u is larger than circular buffer=%d", fn, ntf, frames);
        return -1;
    }
    // Must stand before the modulo: an empty request gets past the size test even with 0 frames.
    // From here on ntf is at least 1, so frames is too.
    if (ntf == 0) return 0;
    // With 8 frames, tf = 14 and 4 frames wanted, the start is 6: `part` is called for frames 6 to
    // 7 with output index 0, then for frames 0 to 1 with output index 2.
    const unsigned start = tf % static_cast<unsigned>(frames);
    const unsigned n1 = std::min(ntf, static_cast<unsigned>(frames) - start);
    if (int rc = part(start, n1, 0u); rc != 0) return rc;
    // The second call is made just for a range that wraps, so `part` does not see an empty piece
    // from here.
    return n1 < ntf ? part(0u, ntf - n1, n1) : 0;
}

// The record whose tfstat_mutex guards column `pos`.
Histogram *column_record(int path, int pos) {
    // A column number is itself a channel number, also where a card's channels share one, so the
    // ordinary look-up finds the record.
    return record(path, pos);
}

// Turns the rows of a status column into Klv3TFStatus entries: row 0 is the state, rows 1 and 2
// the low and high half of the frame number, row 3 the markers. The range has to be contiguous;
// over_range splits a wrapped one beforehand.
int status_rows(const char *fn, int path, int pos, unsigned tf, unsigned ntf, bool circ,
                Klv3TFStatus *out) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (!p.tf_status_mod) {
        set_error("%s: tf_status_mod is NULL", fn);
        return -1;
    }
    if (ntf == 0) return 0;
    std::vector<std::uint32_t> rows[4];
    Histogram *h = column_record(path, pos);
    if (!h) return -1;
    {
        // One lock spans all the rows, so state, frame number and markers of an entry fit
        // together. It is released before the entries are put together from the copies.
        klv3::MutexLock lock(h->tfstat_mutex);
        // Linear mode needs row 3 alone, because its frame number follows from the position. The
        // vectors for rows 0 to 2 then stay empty and must not be indexed.
        for (int r = circ ? 0 : 3; r < 4; ++r) {
            rows[r].resize(ntf);
            if (read_row(fn, p.tf_status_mod, pos, r, tf, ntf, rows[r].data()) != 0) return -1;
        }
    }
    for (unsigned i = 0; i < ntf; ++i) {
        Klv3TFStatus s{};
        if (circ) {
            // In a circular buffer the slot does not tell which frame it holds, so the number is
            // taken from the module: a high half of 1 and a low half of 5 give frame 4294967301.
            s.state = static_cast<std::int32_t>(rows[0][i]);
            // not a field: a 64-bit frame number read back
            s.time_frame =
                static_cast<std::int64_t>((std::uint64_t{rows[2][i]} << 32) | rows[1][i]);
        } else {
            // The slot is the frame number here, and the state keeps the 0 it was initialised
            // with.
            s.time_frame = std::int64_t{tf} + i;
        }
        s.markers = static_cast<std::int32_t>(rows[3][i]);
        out[i] = s;
    }
    return 0;
}

} // namespace

// Takes a module column and a range that does not wrap. klv3_histogram_get_tf_status_block is the
// entry that maps a channel to its column and tests the range against the format.
int klv3_histogram_get_tf_status_block_lin(int path, int chan, unsigned tf, unsigned ntf,
                                           Klv3TFStatus *tf_status) {
    return status_rows("klv3_histogram_get_tf_status_block_lin", path, chan, tf, ntf, false,
                       tf_status);
}

int klv3_histogram_get_tf_status_block_circ(int path, int chan, unsigned tf, unsigned ntf,
                                            Klv3TFStatus *tf_status) {
    return status_rows("klv3_histogram_get_tf_status_block_circ", path, chan, tf, ntf, true,
                       tf_status);
}

// Finds the channel's frame count and column, then lets over_range cut the range into contiguous
// pieces for the linear or circular reader.
int klv3_histogram_get_tf_status_block(int path, int chan, unsigned tf, unsigned ntf,
                                       Klv3TFStatus *tf_status) {
    const char *fn = "klv3_histogram_get_tf_status_block";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (card_memory_only(p))
        return klv3m_histogram_get_tf_status_block(path, chan, tf, ntf, tf_status);
    int frames, pos;
    if (int rc = status_geometry(fn, path, chan, frames, pos); rc != 0) return rc;
    const bool circ = circular(p);
    return over_range(fn, p, tf, ntf, frames, [&](unsigned f0, unsigned n, unsigned at) {
        // `at` moves the output on for the second piece, so the entries stay in the order of the
        // requested frames although the memory wraps.
        return circ ? klv3_histogram_get_tf_status_block_circ(path, pos, f0, n, tf_status + at)
                    : klv3_histogram_get_tf_status_block_lin(path, pos, f0, n, tf_status + at);
    });
}

int klv3_histogram_get_tf_status(int path, int chan, unsigned tf, Klv3TFStatus *tf_status) {
    return klv3_histogram_get_tf_status_block(path, chan, tf, 1, tf_status);
}

// Reads the marker row alone and skips building status entries. Range rules and column choice are
// those of klv3_histogram_get_tf_status_block.
int klv3_histogram_get_tf_markers(int path, int chan, unsigned tf, unsigned num_tf, int *markers) {
    const char *fn = "klv3_histogram_get_tf_markers";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (card_memory_only(p)) return klv3m_histogram_get_tf_markers(path, chan, tf, num_tf, markers);
    int frames, pos;
    if (int rc = status_geometry(fn, path, chan, frames, pos); rc != 0) return rc;
    Histogram *h = column_record(path, pos);
    if (!h) return -1;
    return over_range(fn, p, tf, num_tf, frames, [&](unsigned f0, unsigned n, unsigned at) {
        // Taken for each piece separately, so a range that wraps is read in two locked steps. The
        // cast below is allowed because int and its unsigned counterpart may alias.
        klv3::MutexLock lock(h->tfstat_mutex);
        return read_row(fn, p.tf_status_mod, pos, 3, f0, n,
                        reinterpret_cast<std::uint32_t *>(markers + at));
    });
}
