// What a user does with a graph window: the mouse over the graph area (a
// left drag zooms to the dragged box, a left click re-centres, a middle
// click zooms out, the right button opens the graph menu), the graph menu
// and the menu bar of a main window showing graphs, the operations on the
// window's curves (add, change, delete, copy, logic-analyser displays,
// colours), and the curve and image pickers other operations use.

#include "vyld/views/graph/graph.h"

#include "vyld/drawing/regions.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/menus.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/image_pickers.h"
#include "vyld/views/common/update.h"
#include "vyld/views/graph/hpgl_plot.h"
#include "vyld/views/graph/plot_xlsx.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The window position of the last right-button press (the centre of
// "Zoom In" and "Zoom Out").
int menu1d_mx = 0, menu1d_my = 0;

// A picker entry holds at most this many characters.
constexpr std::size_t kEntryMax = 89;

// The text cut to kEntryMax bytes without splitting a UTF-8 character.
std::string entry_text(std::string s) {
    if (s.size() <= kEntryMax) return s;
    // s[n] is the first byte to be dropped. If a two-byte character sits in bytes 88 and 89, s[89]
    // is a continuation byte, so n steps back to 88 and the character goes as a whole.
    std::size_t n = kEntryMax;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
    s.resize(n);
    return s;
}

// The owner of a dialog of an operation on wd.
MainWin *owner_of(MainWin *mwp, WIN1D *wd) {
    // The main window the command came from wins over the one holding the graph; null when neither
    // is known.
    return mwp ? mwp : wd ? wd->win_id.main_win : nullptr;
}

// An empty slot is never offered, so a slot from the pickers has an image at the time of the pick.
// A null filter accepts every image.
bool offered(const CURVE_DEF &cd, image_filter filter) {
    return cd.img && (!filter || filter(cd.img));
}

// The slots the curve pickers offer and their texts.
void curve_entries(WIN1D *wd, image_filter filter, std::vector<int> &slots,
                   std::vector<std::string> &texts) {
    // The two vectors grow together, so entry k of the list stands for slots[k]. This mapping is
    // needed because empty and filtered slots are left out: curves in slots 0 and 3 become entries
    // 0 and 1.
    for (std::size_t c = 0; c < wd->curve.size(); ++c) {
        const CURVE_DEF &cd = wd->curve[c];
        if (!offered(cd, filter)) continue;
        slots.push_back(static_cast<int>(c));
        // Rows are stored from 0 and shown with num_from_one added; with that at 1, row 0 reads
        // "row 1".
        texts.push_back(entry_text(std::string(cd.img->title) + " row " +
                                   std::to_string(cd.row + num_from_one)));
    }
}

// The list holds pointers into texts and ends with a null. The strings must therefore outlive the
// list and stay unchanged while a picker uses it.
std::vector<const char *> c_list(const std::vector<std::string> &texts) {
    std::vector<const char *> list;
    for (const std::string &t : texts) list.push_back(t.c_str());
    list.push_back(nullptr);
    return list;
}

void free_curve(CURVE_DEF &cd) {
    // The mouse region has to be released first, since the reset below forgets its tag. The image
    // itself is not freed here.
    if (cd.tag >= 0) ms_relreg(cd.tag);
    cd = CURVE_DEF{};
}

// The copy filter: an image is offered unless it is its parent's copy.
int is_not_copy(IMAGE *img) {
    if (!img) return 0;
    const int p = img->parent[0];
    if (p < 0 || p >= VY_MAX_IMAGES) return 1;
    const IMAGE *parent = get_image(p);
    // child[5] is where copy_curve finds the copy after img_copy, so an image its parent lists
    // there is a copy. An image with no valid parent number, or whose parent is gone, is offered.
    return parent && parent->child[5] == img->inum ? 0 : 1;
}

// An image and one of its rows picked by the user, suggesting an image;
// false when cancelled.
bool pick_image_row(int suggest_inum, int suggest_row, MainWin *owner, IMAGE *&img, int &row) {
    // On return img is null if no image was chosen, so the caller's earlier value is lost even
    // when this fails.
    const int inum = get_inum(suggest_inum, 3, owner);
    img = inum >= 0 ? get_image(inum) : nullptr;
    if (!img) return false;
    row = get_row(img, suggest_row, owner);
    // A row of -1 is a valid answer meaning all rows, so only values below it count as cancelled.
    // Callers that need a single row must refuse -1 themselves.
    return row >= -1;
}

// The same image with another row is a different curve, so both have to match.
bool shows(const WIN1D *wd, const IMAGE *img, int row) {
    for (const CURVE_DEF &cd : wd->curve)
        if (cd.img == img && cd.row == row) return true;
    return false;
}

// ---- Mouse of the graph area.

int but1d(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(1, wd->win_id, mouse_dx, mouse_dy, 0, 0);
    // Set for the length of the drag and cleared by but1u; the two handlers have to stay paired.
    wd->rt_flags |= VY_RT_EXCLUDE;
    ms_capture = ms_get_reg(mouse_dx, mouse_dy, wd->win_id);
    return 0;
}

int but1u(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    wd->rt_flags &= ~VY_RT_EXCLUDE;
    // A release within 7 pixels of the press in both directions counts as a click. From 100 to 107
    // re-centres with a factor of 1.0, which leaves the scale alone; from 100 to 108 in either
    // direction zooms to the box.
    if (std::abs(mouse_dx - mouse_ux) > 7 || std::abs(mouse_dy - mouse_uy) > 7)
        zarea_1d(wd, mouse_dx, mouse_dy, mouse_ux, mouse_uy);
    else
        zoom_1d(wd, 1.0, mouse_dx, mouse_dy);
    plot_1d(wd);
    return 0;
}

int but2u(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    // The action is on the release, so the release position is the centre of the zoom.
    zoom_1d(wd, 0.5, mouse_ux, mouse_uy);
    plot_1d(wd);
    return 0;
}

int but3d(void *vp, void *, GdkEventButton *event) {
    // Makes the clicked window current before the menu opens, so an operation called without a
    // main window acts on this graph through graph_of.
    cur_win1d = static_cast<WIN1D *>(vp);
    // Kept apart from mouse_dx and mouse_dy, which move on with later presses, so that a zoom from
    // the menu is centred where the menu was opened.
    menu1d_mx = mouse_dx;
    menu1d_my = mouse_dy;
    text_menu(graph_menu, nullptr, event);
    return 0;
}

// ---- Small operations of the menus.

int hardcopy(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    std::string why;
    // No graph counts as nothing to do and returns 0, the same as a plot that succeeded.
    if (!wd || hpgl_plot_1d(wd, &why) >= 0) return 0;
    // What failed (the opening, the writing, or a curve that cannot be
    // read), to the command's session or else in a box.
    if (!why.empty() && !tell_command_session("%s", why.c_str()))
        dialog_box(owner_of(mwp, wd), "OK", nullptr, nullptr, nullptr, "%s", why.c_str());
    return -1;
}

int hardcopy_xlsx(MainWin *mwp) {
    if (WIN1D *wd = graph_of(mwp)) write_plot_xlsx(wd, XLSX_FILE);
    return 0;
}

// The six wrappers from here on drop the main window, as the calls behind them take none. The
// chng_1drt_ names serve the plain entries of the update menu and the chng_1drtc_ names the
// entries that clear each time.
int chng_1drt_fixed(MainWin *) {
    return chng_1dr_fixed();
}
int chng_1drt_jump(MainWin *) {
    return chng_1dr_jump();
}
int chng_1drt_smooth(MainWin *) {
    return chng_1dr_smooth();
}
int chng_1drtc_fixed(MainWin *) {
    return chng_1drc_fixed();
}
int chng_1drtc_jump(MainWin *) {
    return chng_1drc_jump();
}
int chng_1drtc_smooth(MainWin *) {
    return chng_1drc_smooth();
}
// The call gets no window, so this entry does not depend on which graph the menu was opened from.
int continuous_on(MainWin *) {
    dis_rt_start();
    return 0;
}
int continuous_off(MainWin *) {
    dis_rt_stop();
    return 0;
}
int exit_program(MainWin *mw) {
    return stop(mw);
}

// The flag is the address of a variable, or null for none, so the tables need no change when the
// variable does. The result of the call is dropped, so an operation has to report its own failures
// to the user.
#define MW_ITEM(text, call, flag)                                                                  \
    {                                                                                              \
        item, text, flag, [](void *mw) { call; }, nullptr, nullptr, nullptr                        \
    }
// Carries a table in place of a call. The table must be declared before it is used here, which
// sets the order of the menus below: inner ones first.
#define SUB(text, table, flag)                                                                     \
    { submenu, text, flag, nullptr, table, nullptr, nullptr }
#define DIV                                                                                        \
    { divider, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }
#define END                                                                                        \
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }
#define MW static_cast<MainWin *>(mw)

// clang-format off
MENU chng_scale_menu[] = {
    MW_ITEM("Autoscale", chng_scale_auto(MW), nullptr),
    MW_ITEM("Manual scale", chng_scale_manual(MW), nullptr),
    END,
};

MENU chng_disp_menu[] = {
    MW_ITEM("Display 2D parent + palette ", disp_par_pal(MW), nullptr),
    END,
};

// The number goes on to add_curve as its scale type: 3 in the autoscale entries, 1 in those that
// keep the scaling.
MENU add_curve_menu[] = {
    MW_ITEM("Next row of image, Autoscale", add_next_opt(MW, 3), nullptr),
    MW_ITEM("Next row of image, Same scaling", add_next_opt(MW, 1), nullptr),
    MW_ITEM("Any image, Autoscale", add_any_opt(MW, 3), nullptr),
    MW_ITEM("Any image, Same scale", add_any_opt(MW, 1), nullptr),
    END,
};

// Same scale types as in the add menu, here passed to change_curve, which is also given the slot
// to reuse.
MENU chng_curve_menu[] = {
    MW_ITEM("Next row of image, Autoscale", chng_next_opt(MW, 3), nullptr),
    MW_ITEM("Next row of image, Same scaling", chng_next_opt(MW, 1), nullptr),
    MW_ITEM("Any image, Autoscale", chng_any_opt(MW, 3), nullptr),
    MW_ITEM("Any image, Same scale", chng_any_opt(MW, 1), nullptr),
    END,
};

// The number is the append argument of img_copy: 0 for a new or replaced copy, 1 to add to it.
MENU copy_curve_menu[] = {
    MW_ITEM("New/Replace", copy_curve(MW, 0), nullptr),
    MW_ITEM("Append", copy_curve(MW, 1), nullptr),
    END,
};

// The logic_analyser entries ask which curves to change, while "Cyclic 4 colours" acts on all
// curves of the window without asking.
MENU curve_opts_menu[] = {
    MW_ITEM("Normal Display", logic_analyser(MW, PLOT_NORMAL), nullptr),
    MW_ITEM("8 Bit Logic Display", logic_analyser(MW, PLOT_DIG8), nullptr),
    MW_ITEM("16 Bit Logic Display", logic_analyser(MW, PLOT_DIG16), nullptr),
    MW_ITEM("32 Bit Logic Display", logic_analyser(MW, PLOT_DIG32), nullptr),
    MW_ITEM("KELVANE2 Mixed Analogue/Logic Display", logic_analyser(MW, PLOT_KLV2_MIXED), nullptr),
    MW_ITEM("KELVANE3 Mixed Analogue/Logic Display", logic_analyser(MW, PLOT_KLV3_MIXED), nullptr),
    MW_ITEM("KELVANE3 emmulation 24 analog + 8 digital mixed", logic_analyser(MW, PLOT_EMUL24_8), nullptr),
    MW_ITEM("Cyclic 4 colours", colour_cyclic4(MW), nullptr),
    MW_ITEM("pxr_timing/VKM004 display", curve_opt_pxr_times(MW), nullptr),
    END,
};

// Used under two labels in the View menu and once in the graph menu, so an edit here shows in all
// three places.
MENU chng_1drt_menu[] = {
    MW_ITEM("No rescale", chng_1drt_fixed(MW), nullptr),
    MW_ITEM("Rescale when reach max", chng_1drt_jump(MW), nullptr),
    MW_ITEM("Rescale each refresh", chng_1drt_smooth(MW), nullptr),
    MW_ITEM("No rescale, clear each time", chng_1drtc_fixed(MW), nullptr),
    MW_ITEM("Rescale when reach max, clear each time", chng_1drtc_jump(MW), nullptr),
    MW_ITEM("Rescale each refresh, clear each time", chng_1drtc_smooth(MW), nullptr),
    END,
};

MENU file_menu1d[] = {
    SUB("Open Disk Files", open_disk_menu, &vis_disk),
    SUB("Open Data Modules", open_module_menu, &vis_data_mod),
    DIV,
    SUB("WRITE THIS IMAGE", write_menu1d, &vis_write),
    MW_ITEM("WRITE ANY IMAGE", write_funcs(MW), &vis_write),
    DIV,
    MW_ITEM("Print", hardcopy(MW), nullptr),
    MW_ITEM("Save-Excel", hardcopy_xlsx(MW), nullptr),
    DIV,
    MW_ITEM("Close", win_close1d(MW), nullptr),
    DIV,
    MW_ITEM("Exit", exit_program(MW), nullptr),
    END,
};

// "Clear" calls the recollect operation of the images and leaves the curves in the window; "Delete
// Curve" is what takes curves out.
MENU edit_menu1d[] = {
    MW_ITEM("Clear", clear1d(MW), &vis_clear),
    DIV,
    SUB("COPY CURVE", copy_curve_menu, nullptr),
    DIV,
    SUB("ADD CURVE", add_curve_menu, nullptr),
    SUB("CHANGE CURVE", chng_curve_menu, nullptr),
    MW_ITEM("Delete Curve", del_curve(MW), nullptr),
    DIV,
    SUB("MARKERS", markers_menu1d, nullptr),
    END,
};

MENU view_menu1d[] = {
    MW_ITEM("Zoom All", zall1d(MW), nullptr),
    MW_ITEM("Zoom In", zin1d(MW), nullptr),
    MW_ITEM("Zoom Out", zout1d(MW), nullptr),
    DIV,
    MW_ITEM("Update", update1d(MW), nullptr),
    MW_ITEM("Recalculate", recalculate1d(MW), nullptr),
    DIV,
    SUB("CHANGE SCALING", chng_scale_menu, nullptr),
    SUB("CHANGE DISPLAY", chng_disp_menu, nullptr),
    DIV,
    MW_ITEM("PLOT OPTIONS", plot_options(MW), nullptr),
    SUB("CURVE OPTIONS", curve_opts_menu, nullptr),
    SUB("Continuous update options", chng_1drt_menu, nullptr),
    MW_ITEM("Continuous update ON", continuous_on(MW), nullptr),
    MW_ITEM("Continuous update OFF", continuous_off(MW), nullptr),
    SUB("REAL TIME UPDATE", chng_1drt_menu, nullptr),
    END,
};
// clang-format on

} // namespace

// clang-format off
MENU menubar1d[] = {
    SUB("File", file_menu1d, nullptr),
    SUB("Edit", edit_menu1d, nullptr),
    SUB("View", view_menu1d, nullptr),
    SUB("Maths", curve_process, nullptr),
    SUB("Measure", calc_menu1d, nullptr),
    SUB("Hardware", hardware_menu, nullptr),
    SUB("Window", window_menu, nullptr),
    SUB("System", system_menu, nullptr),
    END,
};

// Opened by but3d. Many of its submenus are the tables of the menu bar, so a change to one of
// those appears in both menus.
MENU graph_menu[] = {
    MW_ITEM("Zoom All", zall1d(MW), nullptr),
    MW_ITEM("Zoom In", zin1d(MW), nullptr),
    MW_ITEM("Zoom Out", zout1d(MW), nullptr),
    DIV,
    MW_ITEM("Update", update1d(MW), nullptr),
    MW_ITEM("Recalculate", recalculate1d(MW), nullptr),
    SUB("CHANGE SCALING", chng_scale_menu, nullptr),
    SUB("CHANGE DISPLAY", chng_disp_menu, nullptr),
    SUB("ADD CURVE", add_curve_menu, nullptr),
    SUB("CHANGE CURVE", chng_curve_menu, nullptr),
    MW_ITEM("Delete Curve", del_curve(MW), nullptr),
    DIV,
    SUB("ANALYSE", calc_menu1d, nullptr),
    SUB("CURVE MATHS", curve_process, nullptr),
    SUB("COPY CURVE", copy_curve_menu, nullptr),
    DIV,
    MW_ITEM("Change title", chng_title(MW), nullptr),
    SUB("MARKERS", markers_menu1d, nullptr),
    MW_ITEM("PLOT OPTIONS", plot_options(MW), nullptr),
    SUB("CURVE OPTIONS", curve_opts_menu, nullptr),
    MW_ITEM("Curve Options Form", curve_options_dialog_top(MW), nullptr),
    SUB("REAL TIME UPDATE", chng_1drt_menu, nullptr),
    DIV,
    SUB("WRITE THESE IMAGES", write_menu1d, &vis_write),
    MW_ITEM("Print", hardcopy(MW), nullptr),
    MW_ITEM("Save-Excel", hardcopy_xlsx(MW), nullptr),
    DIV,
    MW_ITEM("Clear", clear1d(MW), &vis_clear),
    MW_ITEM("Close", win_close1d(MW), nullptr),
    END,
};
// clang-format on

// ---- Curve sets.

int clr_curve_set(CurveSet *set) {
    set->cbits.fill(0);
    return 0;
}

// A slot out of range is ignored and still returns 0, so callers cannot tell from the result
// whether a bit was set.
int set_curve_set(CurveSet *set, int slot) {
    if (slot < 0 || slot >= VY_MAX_CURVES) return 0;
    // One bit for each slot in 32-bit words: slot 37 is bit 5 of word 1. The unsigned 1u keeps the
    // shift by 31 well defined.
    set->cbits[static_cast<std::size_t>(slot / 32)] |= 1u << (slot % 32);
    return 0;
}

int get_curve_set(const CurveSet *set, int slot) {
    // A slot out of range reads as not in the set.
    if (slot < 0 || slot >= VY_MAX_CURVES) return 0;
    return (set->cbits[static_cast<std::size_t>(slot / 32)] >> (slot % 32)) & 1u;
}

// ---- The mouse.

int menu_1d(WIN1D *wd) {
    // Regions from an earlier call are released first, so calling this again for the same window,
    // for instance after its bounds changed, does not leave old regions beside the new one. The -1
    // marks an entry as free.
    for (int &t : wd->win_tags) {
        if (t >= 0) ms_relreg(t);
        t = -1;
    }
    // The region stays 3 pixels inside the picture area on all four sides.
    const int tag = ms_defrreg(wd->ps_xl + 3, wd->ps_yl + 3, wd->ps_xr - 3, wd->ps_yu - 3);
    MS_REGION *r = tag >= 0 ? (*regions)[static_cast<std::size_t>(tag)] : nullptr;
    if (!r) {
        std::fprintf(stderr, "ERROR: Cannot get window mouse tag, give up\n");
        return -1;
    }
    // Remembered so that the next call can release it.
    wd->win_tags[0] = tag;
    r->b1d_func = but1d;
    r->b1u_func = but1u;
    // The middle button acts on its release and the right one on its press, so the other half of
    // each gets an explicit no-op.
    r->b2d_func = noaction;
    r->b2u_func = but2u;
    r->b3d_func = but3d;
    r->b3u_func = noaction;
    // Comes back as the first argument of the handlers, which cast it to WIN1D without a check.
    r->arg = wd;
    r->win_id = wd->win_id;
    return 0;
}

// Takes the window from cur_win1d and not from the region argument, so whoever installs this
// handler must have made the window current first, as drag_set_markers does through graph_of.
int start_rect1d(void *, void *, GdkEventButton *) {
    if (cur_win1d) ACsetdrag(1, cur_win1d->win_id, mouse_dx, mouse_dy, 0, 0);
    return 0;
}

// ---- Pickers.

int get_curve(WIN1D *wd, image_filter filter, MainWin *owner) {
    if (!wd) return -1;
    std::vector<int> slots;
    std::vector<std::string> texts;
    curve_entries(wd, filter, slots, texts);
    // A single candidate is returned without asking. With none at all the picker gets an empty
    // list, and the range check below turns any answer into -1.
    if (slots.size() == 1) return slots[0];
    // The list points into texts, which lives until the function returns and so outlasts the
    // picker.
    const auto list = c_list(texts);
    const int k = pick_list(0, 0, "SELECT CURVE", list.data(), -1, owner);
    if (k < 0 || static_cast<std::size_t>(k) >= slots.size()) return -1;
    return slots[static_cast<std::size_t>(k)];
}

// Returns an image number, not a slot, so several rows of one image make one entry: curves showing
// rows 0, 1 and 2 of the same image are offered once, and returned without a list if nothing else
// is shown.
int get_one_image(WIN1D *wd, image_filter filter, MainWin *owner) {
    if (!wd) return -1;
    std::vector<int> inums;
    std::vector<std::string> texts;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!offered(cd, filter)) continue;
        if (std::find(inums.begin(), inums.end(), cd.img->inum) != inums.end()) continue;
        inums.push_back(cd.img->inum);
        texts.push_back(entry_text(cd.img->title));
    }
    if (inums.size() == 1) return inums[0];
    const auto list = c_list(texts);
    const int k = pick_list(0, 0, "SELECT IMAGE", list.data(), -1, owner);
    if (k < 0 || static_cast<std::size_t>(k) >= inums.size()) return -1;
    return inums[static_cast<std::size_t>(k)];
}

// Returns -1 without a window or when cancelled, 0 when the list was accepted but had nothing to
// offer, and otherwise the number of curves offered. That is not the number ticked, so a positive
// result can come with an empty set and callers must test each slot.
int get_curves(WIN1D *wd, image_filter filter, MainWin *owner, CurveSet *set) {
    if (!wd) return -1;
    std::vector<int> slots;
    std::vector<std::string> texts;
    curve_entries(wd, filter, slots, texts);
    if (slots.size() == 1) {
        set_curve_set(set, slots[0]);
        return 1;
    }
    const auto list = c_list(texts);
    // One longer than the slots, in step with the list and its closing null, so data() is a valid
    // array even with no curve to offer.
    std::vector<int> ticks(slots.size() + 1, 0);
    if (pick_multi_list(0, 0, "Select Several Curves", list.data(), ticks.data(), owner) < 0)
        return -1;
    // The set is cleared only after the picker succeeded, so a cancelled pick leaves the caller's
    // set as it was.
    clr_curve_set(set);
    for (std::size_t k = 0; k < slots.size(); ++k)
        if (ticks[k]) set_curve_set(set, slots[k]);
    return static_cast<int>(slots.size());
}

// ---- Menu operations.

WIN1D *graph_of(MainWin *mwp) {
    // Has a side effect: a non-null mwp replaces cur_win1d with the graph of its current view.
    // With null the last current graph stays, such as the one but3d chose. The operations below
    // start here and return early when the result is null.
    if (mwp) cur_win1d = as_graph(mwp->curr_win);
    return cur_win1d;
}

int zin1d(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    zoom_1d(wd, 2.0, menu1d_mx, menu1d_my);
    plot_1d(wd);
    return 0;
}

// The factor 0.5 is the inverse of the 2.0 in zin1d, and both use the point of the last right
// press as centre.
int zout1d(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    zoom_1d(wd, 0.5, menu1d_mx, menu1d_my);
    plot_1d(wd);
    return 0;
}

namespace {

// Calls op once for each distinct image of the window's curves, in slot
// order.
template <typename Op> void each_image_once(WIN1D *wd, Op op) {
    // Images are compared by address. The operations run on a whole image, so three curves showing
    // rows of one image must lead to one call, not three.
    std::vector<IMAGE *> done;
    for (CURVE_DEF &cd : wd->curve) {
        if (!cd.img || std::find(done.begin(), done.end(), cd.img) != done.end()) continue;
        done.push_back(cd.img);
        op(cd.img);
    }
}

} // namespace

int recalculate1d(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    each_image_once(wd, [](IMAGE *img) {
        // An image without this operation is passed over, and the window is redrawn whether or not
        // anything was recalculated.
        if (img->recalculate) img->recalculate(img);
    });
    plot_1d(wd);
    return 0;
}

int clear1d(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    // Images with nothing to collect again have no recollect operation.
    each_image_once(wd, [](IMAGE *img) {
        if (img->recollect) img->recollect(img);
    });
    return 0;
}

int disp_par_pal(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    // Refused while a pop-up graph is open; the user has to close that first.
    if (pop_1d_active) {
        std::fprintf(stderr, "Close pop up graph first\n");
        return 1;
    }
    // Slot 0 alone decides whose parent is shown; if it is empty the other slots are not searched.
    const CURVE_DEF &cd = wd->curve[0];
    if (!cd.img) {
        std::printf("No curve ?\n");
        return 1;
    }
    // A parent number can outlive its image, so the number is looked up as well as tested for
    // being set.
    if (cd.img->parent[0] < 0 || !get_image(cd.img->parent[0])) {
        std::fprintf(stderr, "NO parent\n");
        return 1;
    }
    show_image2d(cd.img->parent[0], 1, 1, nullptr);
    return 0;
}

int del_curve(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    CurveSet set;
    const int r = get_curves(wd, nullptr, owner_of(mwp, wd), &set);
    // Passes on -1 for a cancelled pick and 0 for a window with no curves; in both cases nothing
    // is deleted or redrawn.
    if (r <= 0) return r;
    // Freed slots are left empty and the other curves keep their slot numbers, so gaps are normal
    // and code walking the slots has to test img.
    for (int c = 0; c < VY_MAX_CURVES; ++c)
        if (get_curve_set(&set, c)) free_curve(wd->curve[static_cast<std::size_t>(c)]);
    plot_1d(wd);
    return 0;
}

int copy_curve(MainWin *mwp, int append) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    MainWin *owner = owner_of(mwp, wd);
    // The filter keeps copies out of the list, so a copy cannot be copied again from here; with
    // one original in the window it is taken without asking.
    const int c = get_curve(wd, is_not_copy, owner);
    if (c < 0) return 1;
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    IMAGE *img = cd.img;
    if (!img) return 1;
    // The two XY kinds carry over to the copy; any other kind, the logic displays included,
    // becomes a normal plot.
    const int type =
        cd.plot_type == PLOT_XY || cd.plot_type == PLOT_XY_FORWARD ? cd.plot_type : PLOT_NORMAL;
    if (img_copy(img, cd.row, append, owner) < 0) {
        std::printf("img_copy returned error\n");
        return 1;
    }
    // child[5] is read after img_copy, which may have just made the copy. The curve added is the
    // last row of the copy: row 3 of a copy with four rows.
    if (IMAGE *copy = get_image(img->child[5])) {
        add_curve(wd, copy, copy->num_y - 1, 1, type);
        plot_1d(wd);
    }
    return 0;
}

int add_next_opt(MainWin *mwp, int scale_type) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    MainWin *owner = owner_of(mwp, wd);
    IMAGE *img = nullptr;
    // -2 stands for no row found yet, because -1 already means all rows.
    int row = -2;
    // Looks at the curve in the highest used slot only. If it shows row 2 of a four-row image, row
    // 3 is added without asking; if it shows row 3, the row stays -2 and the user picks, with that
    // image suggested.
    for (int c = VY_MAX_CURVES - 1; c >= 0; --c) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!cd.img) continue;
        img = cd.img;
        if (cd.row + 1 < img->num_y) row = cd.row + 1;
        break;
    }
    // Tested before the picker opens, so the user is not asked for a curve that has no slot to go
    // to.
    if (get_free_c(wd) < 0) return 1;
    if (row < 0 && !pick_image_row(img ? img->inum : -1, -1, owner, img, row)) return 1;
    if (row == -1) {
        // Adds the rows not yet shown, so choosing all rows again makes no duplicates. The scan
        // stops after VY_MAX_CURVES rows.
        for (int r = 0; r < img->num_y && r < VY_MAX_CURVES; ++r)
            if (!shows(wd, img, r)) add_curve(wd, img, r, scale_type, PLOT_UNUSED0);
    } else {
        add_curve(wd, img, row, scale_type, PLOT_UNUSED0);
    }
    plot_1d(wd);
    return 0;
}

int add_any_opt(MainWin *mwp, int scale_type) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    // A full window gives -11, which tells it apart from the -1 of a cancelled list.
    if (get_free_c(wd) < 0) return -11;
    Vector list[VECTOR_LIST_MAX];
    if (get_curve_list(list, owner_of(mwp, wd)) <= 0) return -1;
    // A negative image number ends the list. An entry whose image no longer exists is skipped and
    // the rest are still added.
    for (int k = 0; k < VY_MAX_CURVES && list[k].inum >= 0; ++k)
        if (IMAGE *img = get_image(list[k].inum))
            add_curve(wd, img, list[k].row, scale_type, PLOT_UNUSED0);
    plot_1d(wd);
    return 0;
}

int chng_next_opt(MainWin *mwp, int scale_type) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    MainWin *owner = owner_of(mwp, wd);
    const int c = get_curve(wd, nullptr, owner);
    if (c < 0) return 1;
    IMAGE *img = wd->curve[static_cast<std::size_t>(c)].img;
    int row = wd->curve[static_cast<std::size_t>(c)].row + 1;
    // Past the last row there is no next one, so the user picks: on a four-row image a curve at
    // row 3 would need row 4. The picked image may be a different one, since img and row are both
    // replaced.
    if (row >= img->num_y) {
        if (!pick_image_row(img->inum, -1, owner, img, row)) return 1;
        // One slot holds one row, so the answer for all rows is refused and the curve stays as it
        // was.
        if (row == -1) {
            std::fprintf(stderr, "Cannot change a curve to many!\n");
            return 1;
        }
    }
    change_curve(wd, img, row, scale_type, c);
    plot_1d(wd);
    return 0;
}

int chng_any_opt(MainWin *mwp, int scale_type) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    MainWin *owner = owner_of(mwp, wd);
    const int c = get_curve(wd, nullptr, owner);
    if (c < 0) return 1;
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    IMAGE *img = nullptr;
    int row = -2;
    // Suggests what the curve shows now, or no row when the image has since become shorter than
    // the stored row. Using cd.img without a test relies on get_curve returning only slots that
    // have an image.
    if (!pick_image_row(cd.img->inum, cd.row < cd.img->num_y ? cd.row : -1, owner, img, row))
        return 1;
    if (row == -1) {
        std::fprintf(stderr, "Cannot change a curve to many!\n");
        return 1;
    }
    change_curve(wd, img, row, scale_type, c);
    plot_1d(wd);
    return 0;
}

int logic_analyser(MainWin *mwp, int plot_type) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    CurveSet set;
    if (get_curves(wd, nullptr, owner_of(mwp, wd), &set) <= 0) return 1;
    // The result of get_curves says how many curves were offered, so each slot is tested; unticked
    // curves keep their plot type.
    for (int c = 0; c < VY_MAX_CURVES; ++c)
        if (get_curve_set(&set, c) && wd->curve[static_cast<std::size_t>(c)].img)
            wd->curve[static_cast<std::size_t>(c)].plot_type = plot_type;
    plot_1d(wd);
    return 0;
}

int colour_cyclic4(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    // The colour follows the slot number, not the count of curves, so empty slots use up a step:
    // curves in slots 0, 1 and 5 get 245, 246 and 246.
    for (std::size_t c = 0; c < wd->curve.size(); ++c)
        if (wd->curve[c].img) wd->curve[c].colour = static_cast<std::uint8_t>(245 + c % 4);
    return 0;
}

int chng_scale_auto(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    return wd ? win1d_autoscale(wd) : 1;
}

int chng_scale_manual(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    // The redraw follows whatever the outcome of the manual scaling.
    man_scale_1d(wd);
    plot_1d(wd);
    return 0;
}

int win_close1d(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    // The window is gone after this call, so wd must not be used any more.
    free_win(wd);
    return 0;
}
