// The sub-frame playback commands: the card's sizes and thresholds from the
// library, the expectation modules, the upload and the run flags; and the
// check of the histograms and scalers against those modules.

#include "calib/common/calib_common.h"
#include "calib/playback/sub_frames.h"

#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_clocks.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/playback/kelvane3_playback.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace ko::calib {

namespace {

using ko::module::ModuleLink;

// Wraps the session's printf as the line callback that the planner, generator and checks take. A
// string_view need not end in a null byte, so its length is passed as the precision; cn is
// captured by value, so the callback may outlive this call.
SayLine to_session(int cn) {
    return [cn](std::string_view l) { sv_printf(cn, "%.*s", int(l.size()), l.data()); };
}

// Both commands build their module names here, so a change must suit generation and checking
// alike. Root "cal", "mca" and channel 3 give "cal_mca_ch03"; a channel of 100 or more simply
// takes three digits.
std::string channel_name(const std::string &root, const char *what, int ch) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "_%s_ch%02d", what, ch);
    return root + tail;
}

// A 3D module of 32-bit words of exactly nx x ny x nt, viewed; false after
// an error line.
// The expectations are counted in a copy of the module's elements, never in
// its mapping (another process may cut the module meanwhile), and written
// back through the guard once the data is made.
struct Expectation {
    // Empty until copy_words succeeds; the write after generation goes through this view.
    std::optional<ko::module::ModView> view;
    std::string name;
    // Byte offset of the elements within the module, where the counted words are written back.
    std::int64_t offset = 0;
    // The channel's span points into this storage, so it must not be resized between copy_words
    // and the end of the generation.
    std::vector<std::uint32_t> words;
};

// Checks a linked module's shape for both commands and returns its view, or prints the reason and
// returns nothing.
std::optional<ko::module::ModView> words_view(int cn, const ModuleLink &link,
                                              const std::string &name, int nx, int ny, int nt) {
    std::string why;
    auto v = ko::module::view_module(link.mod(), name, &why);
    if (!v) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return std::nullopt;
    }
    // An element size of 4 alone would let floats through, so the type is tested too. Signed and
    // unsigned integers both pass.
    if (!v->three_d || v->es != 4 || v->type == DATA_FLOAT || v->nx != nx || v->ny != ny ||
        v->nt != nt) {
        sv_printf(cn, "! ERROR: Module %s is not %d x %d x %d 32-bit integers\n", name.c_str(), nx,
                  ny, nt);
        return std::nullopt;
    }
    return v;
}

// The module's elements in place, under a guard that `held` keeps for the
// reader (its finish() says whether the module was cut short meanwhile).
bool view_words(int cn, const ModuleLink &link, const std::string &name, int nx, int ny, int nt,
                std::unique_ptr<ko::datamod::HeldBytes> &held, std::span<std::uint32_t> &out) {
    const auto v = words_view(cn, link, name, nx, ny, nt);
    if (!v) return false;
    std::string why;
    // The guard goes to the caller because the span made below points into its bytes: the span is
    // valid only while the guard lives.
    held = v->hold(0, -1, &why);
    if (!held) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    out = {reinterpret_cast<std::uint32_t *>(held->bytes().at_offset(v->data_offset)),
           std::size_t(nx) * ny * nt};
    return true;
}

// A cleared copy of the module's elements, to count into; `out` views it.
bool copy_words(int cn, const ModuleLink &link, const std::string &name, int nx, int ny, int nt,
                Expectation &e, std::span<std::uint32_t> &out) {
    e.view = words_view(cn, link, name, nx, ny, nt);
    if (!e.view) return false;
    e.name = name;
    e.offset = e.view->data_offset;
    // Widening nx first makes the whole product size_t, so large modules do not overflow int. The
    // counts start from zero whatever the module holds.
    e.words.assign(std::size_t(nx) * ny * nt, 0);
    out = e.words;
    return true;
}

} // namespace

// Plans the sub-frames, counts what the card should see while making the playback data, then
// stores the counts and uploads. Failures return -1 or the library's own negative code; otherwise
// the result is that of setting the run flags. The modules are written before the upload, so data
// reaches the card only once its expectations are stored.
int generate_sub_frames(int cn, int path, int card, const std::string &root,
                        const SfGenRequest &q) {
    const SayLine say = to_session(cn);
    // 1. The card.
    const int gen = klv3_get_generation(path, 0);
    const int num_chan = klv3_get_num_chan(path);
    int N = klv3_get_playback_nstreams(path, card);
    if (N < 0) {
        sv_printf(cn, "! ERROR reading playback streams : %s\n", klv3_get_error_message());
        return N;
    }
    // From here on 16 streams are treated as 8, which sets both the samples per stream and the
    // channel to stream mapping.
    if (N == 16) N = 8;
    // This comes before the zero test, so a Mini that reports 0 streams goes on with one instead
    // of being refused.
    if (gen == KelvaneGen3Mini) N = 1;
    if (N == 0) {
        sv_printf(cn, "! ERROR: card %d reports no playback streams\n", card);
        return -1;
    }
    // The count sizes the vectors below through a cast to size_t, where a negative value would
    // become huge.
    if (num_chan < 1) {
        sv_printf(cn, "! ERROR: Cannot get number of channels: %s\n", klv3_get_error_message());
        return -1;
    }
    KLV3_DMA_StatusBlock sb{};
    if (const int rc = klv3_get_dma_status_block(path, card, &sb); rc != 0) {
        sv_printf(cn, "! ERROR  klv3_get_dma_status_block returns %s\n", klv3_get_error_message());
        return rc;
    }
    const std::uint32_t bytes = sb.stream_def[1].data_size;
    // Samples per stream: each is 16 bits and the streams share the buffer equally, any remainder
    // being dropped. For example, 1048576 bytes over 8 streams give T = 65536.
    const std::int64_t T = bytes / (2 * std::int64_t{N});
    const double clock = klv3_get_clock_period(path, 0);

    // 2-6. Heights, separations, sizes.
    const auto plan = plan_sub_frames(q, N, T, clock, say);
    if (!plan) return -1;

    // 7. Work storage.
    std::vector<std::uint32_t> image;
    std::vector<double> level;
    try {
        // Rounds up to whole 32-bit words, so 10 bytes take 3 words. Zero filling gives a defined
        // value to any tail beyond the T * N samples, which is uploaded too.
        image.assign((std::size_t{bytes} + 3) / 4, 0);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR Can't malloc enough memory %d bytes\n", int(bytes));
        return -1;
    }
    try {
        level.assign(std::size_t(T), 0.0);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR Can't malloc enough memory %d bytes\n",
                  int(std::size_t(T) * sizeof(double)));
        return -1;
    }

    // 8. The expectation modules.
    const int S = plan->S, F1 = plan->F + 1;
    // Two slots per channel, MCA first and scalers second: channel 3 has slots 6 and 7. The
    // expectations use the same order.
    std::vector<ModuleLink> links(2 * std::size_t(num_chan));
    std::vector<SfChannel> chans(static_cast<std::size_t>(num_chan));
    // Sized once, before copy_words hands out spans into its elements' words.
    std::vector<Expectation> expect(2 * std::size_t(num_chan));
    for (int ch = 0; ch < num_chan; ++ch) {
        SfChannel &c = chans[std::size_t(ch)];
        // Channels beyond the stream count share streams: with N = 8, channel 9 plays stream 1,
        // the same as channel 1.
        c.stream = ch % N;
        for (int m = 0; m < 2; ++m) {
            const std::string name = channel_name(root, m == 0 ? "mca" : "scalars", ch);
            const int nx = m == 0 ? kSfEnergies : kSfScalers;
            mh_com *head = nullptr;
            MOD_IMAGE3D *mod =
                app_mkmod3d(cn, name.c_str(), nx, S, F1, m == 0 ? "Energy" : "Scalar", "Sub-frame",
                            "Time Frame", nullptr, 0, &head);
            if (!mod) return -1;
            ModuleLink &link = links[2 * std::size_t(ch) + std::size_t(m)];
            // Must come before copy_words, which finds the module through link.mod().
            link.adopt(head, mod);
            if (!clear_or_stop(cn, mod)) return -1;
            // Points the channel's counters at the private copy, so the generator counts there and
            // the module itself stays cleared until the write after generation. The module has
            // plan->F + 1 time frames, one more than the plan's F.
            if (!copy_words(cn, link, name, nx, S, F1, expect[2 * std::size_t(ch) + std::size_t(m)],
                            m == 0 ? c.mca : c.scalers))
                return -1;
        }
    }

    // 9. Sync mode and the channels' thresholds and windows.
    if (const int rc = klv3_set_user_ts_sync_mode(path, card, q.sync_on_zero ? 5 : 4); rc < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return rc;
    }
    for (int ch = 0; ch < num_chan; ++ch) {
        SfChannel &c = chans[std::size_t(ch)];
        // The loop condition stops at the first failing call, so the one test after it covers the
        // threshold and both windows.
        int rc = klv3_get_good_thres(path, ch, &c.good);
        for (int w = 0; w < 2 && rc >= 0; ++w)
            rc = klv3_get_window(path, ch, w, &c.win_lo[w], &c.win_hi[w]);
        if (rc < 0) {
            sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
            return rc;
        }
    }

    // A 16-bit view of the upload buffer, cut to the T * N samples in use. T was rounded down and
    // the buffer up, so the view cannot run past the end.
    const std::span<std::uint16_t> words =
        klv3::words16(image).first(std::size_t(T) * std::size_t(N));
    // Fills the upload buffer and, through the spans in chans, the expectation counts in one pass,
    // so the two describe the same data. The random numbers come from the process-wide random(),
    // which is not seeded here.
    generate_sub_frame_data(
        *plan, chans, words, level, [] { return ::random(); }, say);

    // Upload, then playback on.
    for (const Expectation &e : expect) {
        // An empty string means success. The length is in bytes, not in words.
        const std::string why = e.view->write(e.offset, e.words.data(),
                                              std::int64_t(e.words.size() * sizeof(std::uint32_t)));
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: Cannot write the expectations into module %s: %s\n",
                      e.name.c_str(), why.c_str());
            return -1;
        }
    }
    // The spans in chans dangle from here on, so chans must not be used after this.
    expect.clear();
    // Sends the card's own byte count, not the rounded-up buffer size. The result is tested only
    // after the links are dropped, so that happens on failure too.
    const int up = klv3_write_playback_data(path, card, image.data(), bytes, 0);
    image = {};
    level = {};
    links.clear();
    if (up < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return up;
    }
    // Read first so that playback can be added to the flags already set; a negative value is an
    // error, never a flag set.
    const int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        sv_printf(cn, "! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    // On these two generations a further card word is changed as well, before the playback run
    // flag is set.
    if (gen == KelvaneGen3V7 || gen == KelvaneGen4)
        klv3::card::rmw_glob4_word(path, card, 4, klv3::card::higher_playback_clear(false),
                                   klv3::card::higher_playback_set(false));
    return klv3_set_run_flags(path, flags | Klv3Run_Playback);
}

// Compares the card's histograms and scalers with the stored expectations. Mismatches are gathered
// in counts and do not stop the run; a bad argument, a module problem or a failed read ends it at
// once with an error.
int check_sub_frames(int cn, int path, const std::string &root, const SfCheckRequest &q) {
    const SayLine say = to_session(cn);
    const int num_chan = klv3_get_num_chan(path);
    // Zero channels get past this test but fail the range check below, as first would be 0 and
    // num_chan - 1 is -1. So channel 0's module exists wherever it is used later.
    if (num_chan < 0) {
        sv_printf(cn, "! ERROR: Cannot get number of channels: %s\n", klv3_get_error_message());
        return num_chan;
    }
    const int first = q.first_chan.value_or(0);
    const int last = q.last_chan.value_or(num_chan - 1);
    if (first < 0 || first > num_chan - 1) {
        sv_printf(cn, "! ERROR: expected first_chan in range 0..%d, not %d\n", num_chan - 1, first);
        return -1;
    }
    if (last < first || last > num_chan - 1) {
        sv_printf(cn, "! ERROR: expected last_chan in range 0..%d, and >= first_cha (%d), not %d\n",
                  num_chan - 1, first, last);
        return -1;
    }
    // The expectation modules of every channel; sizes from channel 0's MCA.
    std::vector<ModuleLink> links(2 * std::size_t(num_chan));
    // Every channel is linked, not only first..last, so a missing module of an unselected channel
    // also fails the check.
    for (int ch = 0; ch < num_chan; ++ch)
        for (int m = 0; m < 2; ++m) {
            const std::string name = channel_name(root, m == 0 ? "mca" : "scalars", ch);
            if (!links[2 * std::size_t(ch) + std::size_t(m)].link(name.c_str())) {
                sv_printf(cn, "! Cannot link to data module %s\n", name.c_str());
                return -1;
            }
        }
    // Another process may truncate or rewrite the modules at any time: the
    // shape comes from a checked copy of the header, and the modules are
    // read in place under guards, whose refusal fails the check.
    ko::datamod::ModuleShape shape0;
    if (const std::string why =
            ko::datamod::read_shape(links[0].mod(), channel_name(root, "mca", 0), shape0);
        !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    if (shape0.kind != 1) {
        sv_printf(cn, "! ERROR: Module %s is not a 3D module\n",
                  channel_name(root, "mca", 0).c_str());
        return -1;
    }
    // The sub-frame and time frame counts come from channel 0's MCA; view_words then refuses any
    // module, channel 0's included, that does not match them and its expected width.
    const int S = int(shape0.ny);
    const int frames_in_modules = int(shape0.nt);
    const auto nch = static_cast<std::size_t>(num_chan);
    std::vector<std::span<std::uint32_t>> mca(nch), sc(nch);
    // These own the memory that the spans in mca and sc point into, so they must last until the
    // final comparison.
    std::vector<std::unique_ptr<ko::datamod::HeldBytes>> guards(2 * nch);
    for (int ch = 0; ch < num_chan; ++ch) {
        const auto k = 2 * std::size_t(ch);
        if (!view_words(cn, links[k], channel_name(root, "mca", ch), kSfEnergies, S,
                        frames_in_modules, guards[k], mca[std::size_t(ch)]) ||
            !view_words(cn, links[k + 1], channel_name(root, "scalars", ch), kSfScalers, S,
                        frames_in_modules, guards[k + 1], sc[std::size_t(ch)]))
            return -1;
    }
    int frames = frames_in_modules;
    // A missing count or 0 means all frames. With 11 frames in the modules, 4 checks frames 0 to
    // 3, while 12 or -1 is refused.
    if (q.num_tf && *q.num_tf != 0) {
        if (*q.num_tf < 0 || *q.num_tf > frames_in_modules) {
            sv_printf(cn, "! ERROR: Expected number of time frames in range 1..%d, not %d\n",
                      frames_in_modules, *q.num_tf);
            return -1;
        }
        frames = *q.num_tf;
    }
    // Asking for neither kind means both; asking for one leaves out the other.
    const bool do_mca = q.mca || !q.scalers, do_scalers = q.scalers || !q.mca;
    SfCheckCounts counts;
    // The scaler pass reuses this buffer, so kSfScalers must not exceed kSfEnergies.
    std::vector<std::uint32_t> row(kSfEnergies);
    // Offset of a row of n words: the element index runs fastest, then sub-frame, then time frame.
    // With S = 4, frame 2 and sub-frame 1 start at (2 * 4 + 1) * n = 9n.
    auto at = [S](int tf, int sf, int n) { return (std::size_t(tf) * std::size_t(S) + sf) * n; };
    if (do_mca)
        for (int tf = 0; tf < frames; ++tf)
            for (int ch = first; ch <= last; ++ch)
                for (int sf = 0; sf < S; ++sf) {
                    // Reads one sub-frame's full energy row for a single channel and time frame,
                    // to match one row of the module.
                    const int rc = klv3_histogram_read4d(path, row.data(), 0, sf, ch, tf,
                                                         kSfEnergies, 1, 1, 1);
                    if (rc < 0) {
                        sv_printf(cn, "! ERROR reading data : %s\n", klv3_get_error_message());
                        return -1;
                    }
                    check_mca_row(
                        mca[std::size_t(ch)].subspan(at(tf, sf, kSfEnergies), kSfEnergies), row, tf,
                        ch, sf, counts, say);
                }
    if (do_scalers)
        for (int tf = 0; tf < frames; ++tf)
            for (int ch = first; ch <= last; ++ch)
                for (int sf = 0; sf < S; ++sf) {
                    const int rc =
                        klv3_scaler_read_sf(path, row.data(), 0, unsigned(sf), unsigned(ch),
                                            unsigned(tf), kSfScalers, 1, 1, 1);
                    if (rc < 0) {
                        sv_printf(cn, "! ERROR reading scalar data : %s\n",
                                  klv3_get_error_message());
                        return -1;
                    }
                    // Only the first kSfScalers words are fresh; the rest of the row may still
                    // hold energies from the MCA pass.
                    check_scaler_row(
                        sc[std::size_t(ch)].subspan(at(tf, sf, kSfScalers), kSfScalers),
                        std::span(row).first(kSfScalers), tf, ch, sf, counts, say);
                }
    // Asked only after the last comparison, since a module may be cut short at any moment before
    // it. The counts would then rest on incomplete expectations, so the check fails without a
    // summary.
    for (auto &guard : guards)
        if (const std::string why = guard ? guard->finish() : std::string(); !why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return -1;
        }
    return check_summary(counts, say);
}

} // namespace ko::calib
