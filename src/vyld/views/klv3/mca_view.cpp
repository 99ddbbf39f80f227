// Kelvane3 spectra through the view's own library handle: shaping the
// images from each channel's histogram format, batched reads of whole rows
// of energy bins, and the format check at each update.

#include "vyld/views/klv3/mca_view.h"

#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/mini/kelvane3m_histogram.h"
#include "klv3/setup/kelvane3_sysconfig.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/program.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"
#include "vyld/views/klv3/scope_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kMaxFrameRows = 130; // frames of a 1D spectrum buffered at once
// An all-zero base MAC address: the handle leaves the readout's network
// set-up alone (the library reads MAC addresses as six dotted numbers).
constexpr const char *kAllZeroMac = "00.00.00.00.00.00";

// The type test comes before the use of img_priv.kelvane3_mca throughout, as those fields have
// meaning only for images of this type. A null image simply fails it.
bool is_mca(const IMAGE *img) {
    return img && img->image_type == IMG_TYPE_KLV3_MCA;
}

// One channel's histogram layout as the library reports it. aux() folds both auxiliary dimensions
// into one count, each taken as at least 1: sizes 0 and 4 give 4, and 0 and 0 give 1, which marks
// a plain 1D spectrum.
struct Format {
    int used = 0, eng = 0, aux1 = 0, aux2 = 0, tf = 0;
    int aux() const { return std::max(1, aux1) * std::max(1, aux2); }
};

int read_format(int path, int chan, int debug, Format &f) {
    return klv3_read_format(path, chan, debug, &f.used, &f.eng, &f.aux1, &f.aux2, &f.tf);
}

} // namespace

// An empty KLV3BASEIP counts as unset: both give null, which is handed to klv3_config_init as it
// is.
const char *kelvane3_mca_base_ip() {
    const char *ip = std::getenv("KLV3BASEIP");
    return ip && *ip ? ip : nullptr;
}

// With num_chan 0 the answer is 1, so a loop that waits on it ends at once.
int kelvane3_all_done(const char *chan_done, int num_chan) {
    for (int c = 0; c < num_chan; ++c)
        if (!chan_done[c]) return 0;
    return 1;
}

// The first match in table order. A channel with auxiliary bins has one image per time frame, and
// the frame is not compared here, so the result identifies a single image only for 1D spectra.
IMAGE *kelvane3_mca_search_image(int path, int chan, int debug) {
    for (IMAGE *img : images)
        if (is_mca(img) && img->img_priv.kelvane3_mca.path == path &&
            img->img_priv.kelvane3_mca.chan == chan && img->img_priv.kelvane3_mca.debug == debug)
            return img;
    return nullptr;
}

// The sweep that ends a shaping pass. Images of this path and kind which the pass did not mark
// with just_created are discarded; marked ones lose the mark, so that the next pass can reuse them
// or sweep them in turn. If a channel goes from 5 frames to 3, its images for frames 3 and 4 go
// here.
int kelvane3_mca_delete_unused(int path, int debug) {
    for (IMAGE *img : images) {
        if (!is_mca(img)) continue;
        auto &p = img->img_priv.kelvane3_mca;
        if (p.path != path || p.debug != debug) continue;
        if (!p.just_created)
            img_discard(img->inum);
        else
            p.just_created = 0;
    }
    return 0;
}

// Builds or reshapes the chained images of a system's channels and returns the number of the
// first, or -1. It needs an open path in kelvane3_sys[sys].
int kelvane3_mca_set_shape(MainWin *mwp, int sys, int debug) {
    const int path = kelvane3_sys[static_cast<std::size_t>(sys)].path;
    const int nchan = klv3_get_num_chan(path);
    if (nchan < 0) {
        std::printf("ERROR getting number of channels: %s\n", klv3_get_error_message());
        return -1;
    }
    // The formats of all channels are read before an image is touched, so a failed read leaves the
    // existing images as they were.
    std::vector<Format> fmt(static_cast<std::size_t>(nchan));
    int used = 0;
    for (int c = 0; c < nchan; ++c) {
        if (read_format(path, c, debug, fmt[static_cast<std::size_t>(c)]) < 0) {
            std::printf("ERROR reading format from harware: '%s'\n", klv3_get_error_message());
            return -1;
        }
        used = fmt[static_cast<std::size_t>(c)].used;
    }
    // used is the count reported with the last channel read. The clamp keeps it a valid bound for
    // indexing fmt, and a negative count becomes 0, which ends in the message below.
    used = std::clamp(used, 0, nchan);
    std::vector<int> frame(static_cast<std::size_t>(used), 0);
    std::vector<char> done(static_cast<std::size_t>(used), 0);
    bool any = false;
    for (int c = 0; c < used; ++c) {
        const Format &f = fmt[static_cast<std::size_t>(c)];
        // A channel without frames or energy bins has nothing to show.
        if (f.tf < 1 || f.eng < 1)
            done[static_cast<std::size_t>(c)] = 1;
        else
            any = true;
    }
    if (!any) {
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                   "KELVANE3 Spectra type %s do not exist.\nSetup with ko.server first?",
                   debug ? "Diagnostic" : "Normal");
        return -1;
    }

    // Each round of the outer loop makes one image for each channel not yet done, so frames of
    // different channels interleave. Two channels with auxiliary bins and 2 frames each give
    // channel 0 frame 0, channel 1 frame 0, channel 0 frame 1, channel 1 frame 1, with img->tf 0
    // to 3. A 1D channel is done after its first round.
    int head = -1, count = 0;
    IMAGE *prev = nullptr;
    while (!kelvane3_all_done(done.data(), used)) {
        for (int c = 0; c < used; ++c) {
            if (done[static_cast<std::size_t>(c)]) continue;
            const Format &f = fmt[static_cast<std::size_t>(c)];
            const int aux = f.aux();
            // A 1D image holds all frames as its rows and is filed under frame 0; otherwise the
            // channel's counter names the frame this round makes.
            const int t = aux > 1 ? frame[static_cast<std::size_t>(c)] : 0;
            // Reuse the image of this channel (and frame) from an earlier pass.
            IMAGE *img = nullptr;
            for (IMAGE *old : images)
                if (is_mca(old) && old->img_priv.kelvane3_mca.path == path &&
                    old->img_priv.kelvane3_mca.debug == debug &&
                    old->img_priv.kelvane3_mca.chan == c && old->img_priv.kelvane3_mca.t == t &&
                    !old->img_priv.kelvane3_mca.just_created) {
                    img = old;
                    break;
                }
            if (!img) img = img_create();
            if (!img) {
                std::printf("Cannot create image for chan=%d, returning inum=%d\n", c, head);
                return head;
            }
            if (head < 0) head = img->inum;
            // All images of the pass point to the first through inum_tf0 and to their successor
            // through next_inum. The link is reset to -1 first because a reused image still
            // carries its old one; the last image keeps the -1 as the end of the chain.
            img->inum_tf0 = head;
            img->next_inum = -1;
            if (prev) prev->next_inum = img->inum;
            prev = img;

            // A reused image may still buffer rows laid out for its old width, so they are dropped
            // before the shape changes.
            img_invalidate_windows(img);
            img->data_type = 1;
            img->image_type = IMG_TYPE_KLV3_MCA;
            img->num_x = f.eng;
            img->tf = count++;
            auto &p = img->img_priv.kelvane3_mca;
            // Clears whatever an earlier pass left, the mark included, so the fields must be set
            // after this line; p.t follows in the branches below.
            p = {};
            p.path = path;
            p.chan = c;
            p.debug = debug;
            p.nbins_aux = aux;
            p.just_created = 1;
            kelvane3_live_image_setup(img, kelvane3_mca_getint, img_int2flt, kelvane3_mca_update,
                                      "Energy", "Time", "Counts");
            char title[128], stitle[128];
            // Without auxiliary bins one image of energy by time frame holds the whole channel.
            // With them each frame becomes its own image of energy by auxiliary bin.
            if (aux == 1) {
                img->disp_type = 3;
                img->num_y = f.tf;
                p.t = 0;
                img_set_text(img->t_label, "Chan");
                std::snprintf(
                    title, sizeof title,
                    debug ? "Kelvane3 Sys %d : Diag Chan=%d" : "Kelvane3 Sys %d : Chan=%d", sys, c);
                std::snprintf(stitle, sizeof stitle,
                              debug ? "klv3_sys%d:DiagCh%d" : "klv3_sys%d:Ch%d", sys, c);
                done[static_cast<std::size_t>(c)] = 1;
            } else {
                img->disp_type = 1;
                img->num_y = aux;
                // The image takes the current frame and the counter moves on: with f.tf 3 the
                // images get 0, 1 and 2, and the counter reaching 3 marks the channel done.
                p.t = frame[static_cast<std::size_t>(c)]++;
                img_set_text(img->t_label, "Chan/TF");
                std::snprintf(title, sizeof title,
                              debug ? "Kelvane3 Sys %d : Diag Chan=%d, TF=%d"
                                    : "Kelvane3 Sys %d : Chan=%d, TF=%d",
                              sys, c, p.t);
                std::snprintf(stitle, sizeof stitle,
                              debug ? "klv3_sys%d:DiagCh%d,TF%d" : "klv3_sys%d:Ch%dTF%d", sys, c,
                              p.t);
                if (frame[static_cast<std::size_t>(c)] >= f.tf)
                    done[static_cast<std::size_t>(c)] = 1;
            }
            img_set_text(img->title, title, sizeof title);
            img_set_text(img->stitle, stitle, sizeof stitle);
            std::printf("Spectrum image %d: '%s'\n", img->inum, img->title);
        }
    }
    kelvane3_mca_delete_unused(path, debug);
    return head;
}

// Returns a pointer to num counts of row y from column x, inside the image's buffered window, or
// null when the request leaves the row, exceeds the buffer or the read fails. On a miss it reads
// several rows at once, so that stepping through neighbouring rows seldom goes back to the
// library.
DLong *kelvane3_mca_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!is_mca(img)) return nullptr;
    auto &p = img->img_priv.kelvane3_mca;
    if (num > glob_maxbuff) {
        std::fprintf(stderr, "kelvane3: max buffer is smaller than requested size so impossible\n");
        return nullptr;
    }
    if (x < 0 || y < 0 || y >= img->num_y || num < 1) return nullptr;
    if (x + num > img->num_x) {
        std::printf("Read past end of line not supported yet\n");
        return nullptr;
    }
    // Whole rows of energy bins, as many as the buffer may hold: frames of
    // a 1D spectrum (at most 130 at a time), or auxiliary bins of a frame.
    const std::int64_t rows_max =
        p.nbins_aux > 1 ? p.nbins_aux : std::min(img->num_y, kMaxFrameRows);
    const std::int64_t size = std::int64_t{img->num_x} * rows_max;
    const std::int64_t max = std::min<std::int64_t>(glob_maxbuff, size);
    // Rounds down to whole rows. For 4096 energy bins, 1000 frames and a buffer of 100000 values,
    // size is 130 x 4096 = 532480, max is 100000, and 24 rows are asked for.
    const int rows = static_cast<int>(std::max<std::int64_t>(1, max / img->num_x));
    DLong *row = nullptr;
    const int off = img->num_x * y;
    const int r = new_region(img, off, img->num_x, img->num_x * rows, &row);
    // Zero means there is nothing to read: either the row is already buffered or row stayed null.
    // Any other result means the window now covers new rows whose counts must be fetched below.
    if (r == 0) return row ? row + x : nullptr;
    // The window starts at a row (it holds whole rows and ends at most at
    // the image's end); fill every row of it in one read.
    const int first = img->int_base / img->num_x;
    const int nrows = img->int_size / img->num_x;
    // The library writes its 32-bit counts straight into the window, which relies on a DLong being
    // equally wide.
    auto *counts = reinterpret_cast<std::uint32_t *>(img->int_ptr);
    // What a row stands for decides which range moves. In a 1D spectrum rows are time frames, so
    // the window selects frames tf0 onwards; otherwise rows are auxiliary bins, all taken from the
    // image's one frame p.t.
    int aux0 = 0, naux = 1, tf0 = first, ntf = nrows;
    if (p.nbins_aux > 1) {
        aux0 = first;
        naux = nrows;
        tf0 = p.t;
        ntf = 1;
    }
    const auto read = p.debug ? klv3_diag_histogram_read_chan : klv3_histogram_read_chan;
    const int rc = read(p.path, counts, p.chan, 0, aux0, tf0, img->num_x, naux, ntf);
    if (rc != 0) {
        std::printf("klv3_histogram_read_chan returned error %s : %d\n", klv3_get_error_message(),
                    rc);
        // The window already claims these rows. Without dropping it, the next request would find
        // them buffered and return values that were never read.
        img_invalidate_windows(img);
        return nullptr;
    }
    return row + x;
}

// Compares the channel's present format with the image's shape and drops the buffered counts, so
// that the next kelvane3_mca_getint reads fresh ones. Returns 0 to go on, or -1 when the format
// cannot be read or the user does not choose to continue.
int kelvane3_mca_update(IMAGE *img) {
    if (!is_mca(img)) return -1;
    auto &p = img->img_priv.kelvane3_mca;
    Format f;
    if (read_format(p.path, p.chan, p.debug, f) < 0) {
        std::fprintf(stderr, "kelvane3_mca_update: ERROR reading format : %s\n",
                     klv3_get_error_message());
        return -1;
    }
    const int aux = f.aux();
    // No frames means the spectra are gone. Continuing keeps the image's old shape, as there is no
    // new one to take.
    if (f.tf == 0) {
        if (dialog_box(nullptr, "Cancel", "Continue", nullptr, nullptr, "%s",
                       p.debug ? "KELVANE3Mini Diagnostic Spectra no longer exist. Check setup_diag"
                               : "KELVANE3 Spectra no longer exist.") != 1)
            return -1;
    } else if (f.eng != img->num_x || aux != p.nbins_aux ||
               (p.nbins_aux > 1 ? aux != img->num_y : f.tf != img->num_y)) {
        if (dialog_box(nullptr, "Cancel", "Continue", nullptr, nullptr,
                       "Warning KELVANE3 Spectra has changed format from (%d, %d) to (%d, %d, %d)",
                       img->num_x, img->num_y, f.eng, aux, f.tf) != 1)
            return -1;
        // Reached only once the user agrees; until then the image keeps its old shape. Rows follow
        // the same rule as in kelvane3_mca_set_shape: auxiliary bins if there are several, else
        // frames.
        img->num_x = f.eng;
        p.nbins_aux = aux;
        img->num_y = aux > 1 ? aux : f.tf;
        std::printf("Spectrum image %d reshaped to (%d, %d)\n", img->inum, img->num_x, img->num_y);
    }
    img_invalidate_windows(img);
    return 0;
}

// Finds or asks for a system, opens its handle if needed, shapes the images, then shows 1D spectra
// as curves of one graph and others as a 2D image with its chain of frames. Returns -1 when a step
// fails or the first image is already shown in another window.
int kelvane3_mca_display_do(MainWin *mwp, int debug) {
    const int n = kelvane3_find_modules(&kelvane3_sys_num);
    std::printf("Found %d systems, first number=%d\n", n, kelvane3_sys_num);
    if (n > 1 && kelvane3_choose_system("KELVANE3 MCA Display", mwp, n) != 0) return -1;
    if (n < 1 || kelvane3_sys_num < 0) {
        std::printf("Cannot link to any kelvane scope module\n");
        return -1;
    }
    const int sys = kelvane3_sys_num;
    Kelvane3Sys &s = kelvane3_sys[static_cast<std::size_t>(sys)];
    // The handle is opened once per system and its path kept for later calls. valid is set only
    // after klv3_config_init succeeds, so a failed attempt is repeated at the next display.
    if (!s.valid) {
        Klv3ScopeHead h;
        if (!kelvane3_read_head(s.scope_mod, h)) return -1;
        const int path = klv3_config_init(h.num_cards, -1, kelvane3_mca_base_ip(), -1, kAllZeroMac,
                                          -1, 1, nullptr, 1, sys, 0, Klv3mRd_Auto, KelvaneReal);
        if (path < 0) {
            std::printf("Cannot configure kelvane3 system: '%s'\n", klv3_get_error_message());
            return -1;
        }
        std::printf("Opened kelvane3 system %d as path %d\n", sys, path);
        s.path = path;
        s.valid = 1;
    }
    // Checked before shaping, so a refused diagnostic request leaves the images alone.
    if (debug && klv3_get_generation(s.path, 0) != KelvaneGen3Mini) {
        std::printf("Diagnostic histogram available only for Kelvane3 Mini\n");
        return -1;
    }
    const int first = kelvane3_mca_set_shape(mwp, sys, debug);
    IMAGE *img = get_image(first);
    if (!img) return -1;
    if (img->img_priv.kelvane3_mca.nbins_aux == 1) {
        // One curve for each channel that has an image, in channel order; the entry with image
        // number -1 ends the list.
        Vector list[VECTOR_LIST_MAX];
        int k = 0;
        for (int c = 0; c < VY_MAX_CURVES; ++c)
            if (IMAGE *ci = kelvane3_mca_search_image(s.path, c, debug))
                list[k++] = Vector{ci->inum, 0, static_cast<signed char>(PLOT_NORMAL), 0};
        list[k] = Vector{-1, 0, 0, 0};
        // A window that already holds these images is drawn again in place. Failing that, a new
        // graph is opened, unless the first image is on show elsewhere.
        if (mwp && win_contains_images(mwp, list)) return dis_1d_list(list, 1, mwp, -1);
        if (find_win_by_img(img)) return -1;
        return gtk_dis_1d_list(list, nullptr, 0, 1, -1, -1);
    }
    MainWin *shown = find_win_by_img(img);
    if (shown && shown != mwp) return -1;
    return dis_2d_pal(first, 1, 1, shown ? shown : mwp);
}

int kelvane3_mca_display(MainWin *mwp) {
    return kelvane3_mca_display_do(mwp, 0);
}

int kelvane3_diag_mca_display(MainWin *mwp) {
    return kelvane3_mca_display_do(mwp, 1);
}
