// vyld's root command table, the display subtree and their handlers.

#include "vyld/shell/commands.h"

#include "lang/builtins.h"
#include "lang/standard_rows.h"
#include "session_api/session_api.h"
#include "vyld/frame/main_win.h"
#include "vyld/views/common/update.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using ko::lang::pt_qual_bit, ko::lang::pt_qual_index;

constexpr char kMultiImageArgs[] = "%d %d %d +%d dis2 dis4 dis6 dis9 dis16 dis48 dis96 = %d";
constexpr char kAllTfArgs[] = "%d all-tf = %d";
constexpr char kContUpdateArgs[] = " off on none auto jump col-time %g = %d";

int unif_display_status(int, int cn) {
    sv_printf(cn, "! Unified system not implemented with vyld viewer\n");
    return -1;
}

std::optional<std::string> base64_encode(int, int cn, const char *) {
    sv_printf(cn, "! Unified system not implemented with vyld viewer\n");
    return std::nullopt;
}

// The main window named by the high half of a combined window number, or
// null (after the message) when there is none.
MainWin *main_window_of(int cn, int cwn) {
    if (cwn == -1) return nullptr;
    const int m = cwn >> 16;
    if (m >= 0 && m < VY_MAX_MAIN_WINDOWS && main_win[static_cast<std::size_t>(m)])
        return main_win[static_cast<std::size_t>(m)].get();
    sv_printf(cn, "# Invalid main window specified, creating a new one\n");
    return nullptr;
}

// The image of time frame tf (tf > 0), or inum itself; -1 after the message.
int frame_of(int cn, int inum, int tf) {
    if (tf <= 0) return inum;
    const int frame = search_for_tf(inum, tf, 0);
    if (frame < 0) {
        const IMAGE *img = get_image(inum);
        sv_printf(cn, "! Cannot find time frame %d starting at image %d ='%s'\n", tf, inum,
                  img ? img->title : "");
    }
    return frame;
}

// An image that is no longer available gets no window: false after its
// error line.  One that is is drawn as it was read here (the command's round);
// a view that finds its module cut while it draws says so, and the command
// that drew fails (RefreshRound::said_unavailable).
bool available_for_window(int inum) {
    IMAGE *img = get_image(inum);
    return !img || refresh_image(img) >= 0;
}

int display_image(int, int cn, int cwn, int inum, int tf) {
    MainWin *mw = main_window_of(cn, cwn);
    const int frame = frame_of(cn, inum, tf);
    if (frame < 0) return -1;
    const RefreshRound round(RefreshRound::fresh);
    if (!available_for_window(frame)) return -1;
    const int r = dis_2d_pal(frame, 1, 0, mw);
    return round.said_unavailable() ? -1 : r;
}

int display_multi_image(int quals, int cn, int cwn, int slot, int inum, int tf) {
    struct layout {
        int bit;
        int code;
    };
    constexpr layout layouts[] = {
        {pt_qual_bit(kMultiImageArgs, "dis2"), 7},   {pt_qual_bit(kMultiImageArgs, "dis4"), 8},
        {pt_qual_bit(kMultiImageArgs, "dis6"), 14},  {pt_qual_bit(kMultiImageArgs, "dis9"), 15},
        {pt_qual_bit(kMultiImageArgs, "dis16"), 9},  {pt_qual_bit(kMultiImageArgs, "dis48"), 19},
        {pt_qual_bit(kMultiImageArgs, "dis96"), 20},
    };
    MainWin *mw = main_window_of(cn, cwn);
    int code = -1, given = 0;
    for (const layout &l : layouts) {
        if (quals & l.bit) {
            code = l.code;
            ++given;
        }
    }
    if (given != 1) {
        sv_printf(cn, "! Invalid combination of qualifiers\n");
        return -1;
    }
    const int frame = frame_of(cn, inum, tf);
    if (frame < 0) return -1;
    const RefreshRound round(RefreshRound::fresh);
    if (!available_for_window(frame)) return -1;
    const int r = display_multi2d(mw, slot, frame, 1, code);
    return round.said_unavailable() ? -1 : r;
}

int display_graph(int, int cn, int cwn, int inum, int row) {
    main_window_of(cn, cwn); // reported only: a graph goes to an empty or new main window
    // An image that is no longer available gets no window; one that is is
    // scaled and drawn as it was read here.
    const RefreshRound round(RefreshRound::fresh);
    if (IMAGE *img = get_image(inum); img && refresh_image(img) < 0) return -1;
    const int r = dis_1d(inum, row);
    return round.said_unavailable() ? -1 : r;
}

// The images a view shows.
std::vector<IMAGE *> images_of(const view *w) {
    std::vector<IMAGE *> shown;
    if (w->wtype == VY_IMAGE2D || w->wtype == VY_SECTION2D) {
        if (w->img) shown.push_back(w->img);
    } else if (w->wtype == VY_GRAPH) {
        for (const auto &c : w->curve)
            if (c.img && std::find(shown.begin(), shown.end(), c.img) == shown.end())
                shown.push_back(c.img);
    }
    return shown;
}

// Brings the images of a view up to date before it is drawn (once in the
// command's round): false at the first that is no longer available, which
// is said once for the command.
bool images_available(const std::vector<IMAGE *> &shown) {
    for (IMAGE *img : shown)
        if (refresh_image(img) < 0) return false;
    return true;
}

// Brings one view up to date, or auto-scales it, by its kind.
void refresh_view(view *w, bool autoscale) {
    switch (w->wtype) {
    case VY_IMAGE2D:
        autoscale ? win2d_autoscale(w) : win2d_update(w);
        break;
    case VY_SECTION2D:
        plot_section(w);
        break;
    case VY_GRAPH:
        autoscale ? win1d_autoscale(w) : win1d_update(w);
        break;
    default:
        break;
    }
}

int refresh_by_inum(int cn, int inum, int all_tf, bool autoscale) {
    IMAGE *img = inum >= 0 && inum < VY_MAX_IMAGES ? get_image(inum) : nullptr;
    if (!img) {
        sv_printf(cn, "! Invalid image number %d\n", inum);
        return -1;
    }
    auto shows = [&](const IMAGE *i) { return i && (i == img || (all_tf && i->inum_tf0 == inum)); };
    // The image (and its frames) come up to date first, once for every view
    // drawn: one that is no longer available fails the command before any
    // view is drawn.
    const RefreshRound round(RefreshRound::fresh);
    for (IMAGE *i : images)
        if (shows(i) && refresh_image(i) < 0) return -1;
    int found = 0;
    for (auto &slot : win_list) {
        view *w = slot.get();
        if (!w) continue;
        bool hit = false;
        if (w->wtype == VY_IMAGE2D || w->wtype == VY_SECTION2D) {
            hit = shows(w->img);
            if (hit && w->wtype == VY_IMAGE2D && pop_1d_active) {
                ++found;
                continue;
            }
        } else if (w->wtype == VY_GRAPH) {
            for (const auto &c : w->curve) hit = hit || shows(c.img);
        }
        if (!hit) continue;
        ++found;
        refresh_view(w, autoscale);
    }
    return round.said_unavailable() ? -1 : found;
}

int display_update_image(int quals, int cn, int inum) {
    return update_by_inum(cn, inum, quals & pt_qual_bit(kAllTfArgs, "all-tf"));
}

int display_autoscale_image(int quals, int cn, int inum) {
    return autoscale_by_inum(cn, inum, quals & pt_qual_bit(kAllTfArgs, "all-tf"));
}

int refresh_window(int cn, int cwn, bool autoscale) {
    // A view whose image is no longer available is left as it is, and the
    // command fails.  Every image is updated once for the views it draws.
    const RefreshRound round(RefreshRound::fresh);
    if (cwn == -1 && !autoscale) {
        int result = 0;
        for (auto &w : win_list) {
            if (!w) continue;
            if (images_available(images_of(w.get())))
                refresh_view(w.get(), false);
            else
                result = -1;
        }
        return round.said_unavailable() ? -1 : result;
    }
    const int v = cwn & 0xffff;
    if (v < VY_MAX_VIEWS && win_list[static_cast<std::size_t>(v)]) {
        view *w = win_list[static_cast<std::size_t>(v)].get();
        if (!images_available(images_of(w))) return -1;
        refresh_view(w, autoscale);
        return round.said_unavailable() ? -1 : 0;
    }
    sv_printf(cn, "! Invalid Combined window num main win=%d, window num=%d\n", cwn >> 16,
              cwn & 0xffff);
    return -1;
}

int display_update_window(int, int cn, int cwn) {
    return refresh_window(cn, cwn, false);
}

int display_autoscale_window(int, int cn, int cwn) {
    return refresh_window(cn, cwn, true);
}

int display_cont_update(int quals, int cn) {
    constexpr int off = pt_qual_bit(kContUpdateArgs, "off");
    constexpr int on = pt_qual_bit(kContUpdateArgs, "on");
    constexpr int none = pt_qual_bit(kContUpdateArgs, "none");
    constexpr int autoq = pt_qual_bit(kContUpdateArgs, "auto");
    constexpr int jump = pt_qual_bit(kContUpdateArgs, "jump");
    constexpr int col_time = pt_qual_bit(kContUpdateArgs, "col-time");
    const int modes = quals & ~col_time;
    if (modes == off) {
        const int previous = enb_rt;
        dis_rt_stop();
        return previous;
    }
    if (modes == on) {
        const int previous = enb_rt;
        dis_rt_start();
        return previous;
    }
    const int rescale = modes & ~on;
    const double time =
        (quals & col_time) ? Qualifier[pt_qual_index(kContUpdateArgs, "col-time")].DoubleArg : -1;
    if (rescale == none || rescale == autoq || rescale == jump) {
        dis_rt(rescale == none ? RT_NONE : rescale == autoq ? RT_AUTO : RT_JUMP, time);
        return 0;
    }
    sv_printf(cn, "! ERROR: Please specify off or on with optionally rescale type and colection "
                  "time\n");
    return -1;
}

} // namespace

int update_by_inum(int cn, int inum, int all_tf) {
    return refresh_by_inum(cn, inum, all_tf, false);
}

int autoscale_by_inum(int cn, int inum, int all_tf) {
    return refresh_by_inum(cn, inum, all_tf, true);
}

// clang-format off
PARSE_TREE display_tree[] = {
    PT_COMMAND("image", "Create a single window 2D image display", "Combined window number (for GTK version)/Image number/Time frame number", "%d %d +%d = %d", display_image),
    PT_COMMAND("multi-image", "Create a multi-tile 2D image window", "Combined window number (for GTK version)/Slot number 0..n-1 or -1 for next available/Image number/Time frame number/2 images/4 images/6 images/9 images/16 images/48 images/96 images", kMultiImageArgs, display_multi_image),
    PT_COMMAND("graph", "Create a 1D graph display", "Combined window number (for GTK version)/Image number/Row number or -1 for all", "%d %d %d = %d", display_graph),
    PT_COMMAND("autoscale-image", "Update and auto-scale all windows containing the specified image", "image number/All time frames of give image", kAllTfArgs, display_autoscale_image),
    PT_COMMAND("update-image", "Update all windows containing the specified image", "image number/All time frames of give image", kAllTfArgs, display_update_image),
    PT_COMMAND("autoscale-window", "Update and auto-scale specifed window", "combined window number", "%d = %d", display_autoscale_window),
    PT_COMMAND("update-window", "Update specifed window", "combined window number or -1 for all windows", "%d = %d", display_update_window),
    PT_COMMAND("cont-update", "Turn on/off Continuous update", "Turn off continuous update/Turn On continuous update/Turn On and set rescale to no rescaling/Turn On and set rescale to autorescale each pass/Turn On and set rescale to autorescale when reaches max/Specify collection time in seconds", kContUpdateArgs, display_cont_update),
    PT_END,
};

// The language's standard rows (lang/standard_rows.h), then vyld's own.
// ustatus and enc-password keep their places among the standard rows with
// vyld's handlers, which say the unified system is not part of vyld.
PARSE_TREE main_parse_tree[] = {
    KO_LANG_SESSION_ROWS,
    PT_COMMAND("ustatus", "print details about currently open unified read handles", "only this handle", kUstatusArgs, unif_display_status),
    KO_LANG_SCRIPT_ROWS,
    PT_COMMAND("enc-password", "encode a password for FTP", "password", "%s = %s", base64_encode),
    KO_LANG_DEBUG_ROW,
    PT_SUBTREE("module", "Commands for data modules", vyld::module_tree),
    PT_SUBTREE("display", "Commands for display of know images", display_tree),
    PT_END,
};
// clang-format on

lang_application vyld_language() {
    lang_application app;
    app.root = main_parse_tree;
    return app;
}
