// The menus of 2D views (the menu bar of a 2D main window and the pop-up
// of the right button), the 2D layouts the Window menu opens for picked
// images, the rescale rows of continuous update, and the questions the
// layouts ask about what a main window shows.

#include "vyld/forms/pick_form.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/menus.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/output/write.h"
#include "vyld/views/common/update.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A row stores a plain callback taking void *, so the lambda captures nothing, casts the argument
// back to MainWin * and drops fn's int result. Menus built from these rows therefore have to be
// run with a MainWin * as their argument. The flag is passed as an address, not a value, so a row
// can follow later changes of the variable; null marks a row that depends on no flag.
#define MW_ITEM(text, fn, flag)                                                                    \
    {                                                                                              \
        item, text, flag, [](void *mw) { fn(static_cast<MainWin *>(mw)); }, nullptr, nullptr,      \
            nullptr                                                                                \
    }
#define NYI(text, name)                                                                            \
    {                                                                                              \
        item, text, nullptr, [](void *) { AC_NYI(name); }, nullptr, nullptr, nullptr               \
    }
// A submenu row carries a table where an item carries a callback. The table has to be defined
// above its first use, which is why the small tables come first and the menu bar last.
#define SUB(text, table, flag)                                                                     \
    { submenu, text, flag, nullptr, table, nullptr, nullptr }
#define DIV                                                                                        \
    { divider, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }
// The tables hold no row count, so each one has to finish with this row.
#define END                                                                                        \
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }

// These callbacks differ only in what they hand to dis_rt: the first argument is the rescale mode,
// the second the clearing period in seconds. The rows that do not clear pass -1.0.
int chng_2dr_fixed(MainWin *) {
    dis_rt(RT_NONE, -1.0);
    return 0;
}
int chng_2dr_jump(MainWin *) {
    dis_rt(RT_JUMP, -1.0);
    return 0;
}
int chng_2dr_smooth(MainWin *) {
    dis_rt(RT_AUTO, -1.0);
    return 0;
}
// The three "_1s" forms repeat the modes above with a period of 1.0, for the rows labelled "Clear
// every 1s".
int chng_2dr_fixed_1s(MainWin *) {
    dis_rt(RT_NONE, 1.0);
    return 0;
}
int chng_2dr_jump_1s(MainWin *) {
    dis_rt(RT_JUMP, 1.0);
    return 0;
}
int chng_2dr_smooth_1s(MainWin *) {
    dis_rt(RT_AUTO, 1.0);
    return 0;
}
// Neither this nor continuous_off passes the window on: continuous update is switched for the
// program, not for one main window. The wrappers exist to give the calls the signature MW_ITEM
// needs.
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

// clang-format off
MENU chng_scl_menu[] = {
    MW_ITEM("Auto scale ", rescale_auto, nullptr),
    MW_ITEM("Max * 10.0 ", rescale_x10, nullptr),
    MW_ITEM("Max *  2.0 ", rescale_x2, nullptr),
    MW_ITEM("Max / 10.0 ", rescale_div10, nullptr),
    MW_ITEM("Max / 2.0  ", rescale_div2, nullptr),
    MW_ITEM("Manual scale", rescale_manual, nullptr),
    MW_ITEM("Force integer as float on", force_int_as_float_on, nullptr),
    MW_ITEM("Force integer as float off", force_int_as_float_off, nullptr),
    END,
};

MENU chng_img_menu[] = {
    MW_ITEM("Next Time Frame", chng_img_tfp1, nullptr),
    MW_ITEM("Previous Time Frame", chng_img_tfm1, nullptr),
    MW_ITEM("Time Frame +10", chng_img_tfp10, nullptr),
    MW_ITEM("Time Frame -10", chng_img_tfm10, nullptr),
    MW_ITEM("Same colour scaling", chng_img_same, nullptr),
    MW_ITEM("Autoscale colouring", chng_img_auto, nullptr),
    END,
};

MENU chng_disp_menu[] = {
    MW_ITEM("Image + palette", redisp_2d_pal, nullptr),
    END,
};

MENU calc_menu[] = {
    MW_ITEM("Measure Spot posn, in area", anal_peak_area, nullptr),
    MW_ITEM("Measure Spot posn, whole image", anal_peak_img, nullptr),
    MW_ITEM("Measure Spot posn, repeated", anal_peak_mode, nullptr),
    DIV,
    MW_ITEM("Measure Flood DNL, in area", anal_flat_area, nullptr),
    MW_ITEM("Measure Flood DNL, whole image", anal_flat_img, nullptr),
    MW_ITEM("Measure Flood DNL, repeated", anal_flat_mode, nullptr),
    DIV,
    MW_ITEM("Measure Distance once", anal_dist_once, nullptr),
    MW_ITEM("Measure Distance repeated", anal_dist_mode, nullptr),
    END,
};

MENU sect_menu[] = {
    MW_ITEM("New/Replace", new_sect, nullptr),
    MW_ITEM("Append", app_sect, nullptr),
    DIV,
    MW_ITEM("Popup Vertical", pop_x_sect, nullptr),
    MW_ITEM("Popup Horizontal", pop_y_sect, nullptr),
    DIV,
    MW_ITEM("Show vertical", show_sec_vert, nullptr),
    MW_ITEM("Show Horizontal", show_sec_hoz, nullptr),
    END,
};

MENU int_menu[] = {
    MW_ITEM("X/Y Integeration", int_by_form, nullptr),
    MW_ITEM("Sector Integration", sect_int_by_form, nullptr),
    DIV,
    MW_ITEM("Popup int wrt X", pop_wrt_x, nullptr),
    MW_ITEM("Popup int wrt Y", pop_wrt_y, nullptr),
    DIV,
    MW_ITEM("Show int wrt X", show_int_wrtx, nullptr),
    MW_ITEM("Show int wrt Y", show_int_wrty, nullptr),
    END,
};

MENU rect_menu[] = {
    MW_ITEM("New/Replace ", replace_rect, nullptr),
    MW_ITEM("Another ", another_rect, nullptr),
    MW_ITEM("Manual New/Replace ", replace_man_rect, nullptr),
    MW_ITEM("Manual Another ", another_man_rect, nullptr),
    MW_ITEM("Show rectangle", show_cutrect, nullptr),
    END,
};

MENU posn_menu[] = {
    MW_ITEM("Position in HEX", enb_hex_posn, nullptr),
    MW_ITEM("Position in Decimal", dis_hex_posn, nullptr),
    END,
};

MENU write_menu[] = {
    MW_ITEM("Whole   Image", write_all, nullptr),
    MW_ITEM("Partial Image", write_reg, nullptr),
    END,
};

MENU link_menu[] = {
    MW_ITEM("Link Both", link_both, nullptr),
    MW_ITEM("Link Scaling", link_scaling, nullptr),
    MW_ITEM("Link Zoom", link_zoom, nullptr),
    MW_ITEM("Links Off", link_off, nullptr),
    END,
};

MENU marker_menu[] = {
    MW_ITEM("Add Rect", marker_add_rect, nullptr),
    MW_ITEM("Add Line", marker_add_line, nullptr),
    MW_ITEM("Add Circle", marker_add_circle, nullptr),
    MW_ITEM("Add Bomb site", marker_add_bomb, nullptr),
    DIV,
    MW_ITEM("Move", marker_move, nullptr),
    MW_ITEM("Test", marker_test, nullptr),
    MW_ITEM("Show", marker_show, nullptr),
    MW_ITEM("Hide", marker_hide, nullptr),
    MW_ITEM("Delete", marker_del, nullptr),
    MW_ITEM("Delete All", marker_del_all, nullptr),
    END,
};

// Used by both the View menu and the pop-up. Only the View menu adds the separate ON and OFF rows
// next to it.
MENU chng_dis_rt[] = {
    MW_ITEM("No rescale", chng_2dr_fixed, nullptr),
    MW_ITEM("Rescale when reach max", chng_2dr_jump, nullptr),
    MW_ITEM("Rescale each refresh", chng_2dr_smooth, nullptr),
    MW_ITEM("Clear every 1s, no rescale", chng_2dr_fixed_1s, nullptr),
    MW_ITEM("Clear every 1s, rescale when reach max", chng_2dr_jump_1s, nullptr),
    MW_ITEM("Clear every 1s, rescale each refresh", chng_2dr_smooth_1s, nullptr),
    END,
};

// The rows for opening and writing each point at a visibility flag, while Close and Exit point at
// none and so depend on nothing.
MENU file_menu2d[] = {
    SUB("Open Disk Files", open_disk_menu, &vis_disk),
    SUB("Open Data Modules", open_module_menu, &vis_data_mod),
    DIV,
    SUB("WRITE THIS IMAGE", write_menu, &vis_write),
    MW_ITEM("WRITE ANY IMAGE", write_funcs, &vis_write),
    DIV,
    MW_ITEM("Close", win_close, nullptr),
    DIV,
    MW_ITEM("Exit", exit_program, nullptr),
    END,
};

MENU edit_menu2d[] = {
    MW_ITEM("Clear", clear_this, &clearable),
    DIV,
    SUB("CUT RECTANGLE", rect_menu, nullptr),
    DIV,
    SUB("Markers", marker_menu, nullptr),
    SUB("POSITION RADIX", posn_menu, nullptr),
    END,
};

// The link row points at multiple_win, which dis_contour sets to 0 once it has released the views.
MENU view_menu2d[] = {
    MW_ITEM("Zoom All", zall2d, nullptr),
    MW_ITEM("Zoom Out", zout2d, nullptr),
    MW_ITEM("Zoom In", zin2d, nullptr),
    DIV,
    MW_ITEM("Update", update2d, nullptr),
    MW_ITEM("Recalculate", recalculate, nullptr),
    DIV,
    SUB("CHANGE SCALING", chng_scl_menu, nullptr),
    SUB("CHANGE IMAGE", chng_img_menu, nullptr),
    SUB("CHANGE DISPLAY", chng_disp_menu, nullptr),
    DIV,
    SUB("LINK images", link_menu, &multiple_win),
    DIV,
    SUB("Continuous update options", chng_dis_rt, nullptr),
    MW_ITEM("Continuous update ON", continuous_on, nullptr),
    MW_ITEM("Continuous update OFF", continuous_off, nullptr),
    END,
};

// sect_menu and int_menu are the same tables that the pop-up uses, so a row changed there changes
// in both places.
MENU menu_2dto1d[] = {
    SUB("SECTIONS", sect_menu, nullptr),
    SUB("INTEGRATE", int_menu, nullptr),
    MW_ITEM("Centroid", centroid_by_form, nullptr),
    END,
};
// clang-format on

} // namespace

// clang-format off
MENU menubar2d[] = {
    SUB("File", file_menu2d, nullptr),
    SUB("Edit", edit_menu2d, nullptr),
    SUB("View", view_menu2d, nullptr),
    SUB("Maths", menu_2dto1d, nullptr),
    SUB("Measure", calc_menu, nullptr),
    SUB("Hardware", hardware_menu, nullptr),
    SUB("Window", window_menu, nullptr),
    SUB("System", system_menu, nullptr),
    END,
};

// The pop-up shares its submenu tables with the menu bar, but its single rows (zoom, update,
// Centroid, Clear, Close) are written out again. A change to one of those has to be made here and
// in the menu bar's tables.
MENU image_menu[] = {
    MW_ITEM("Zoom All", zall2d, nullptr),
    MW_ITEM("Zoom Out", zout2d, nullptr),
    MW_ITEM("Zoom In", zin2d, nullptr),
    DIV,
    MW_ITEM("Update", update2d, nullptr),
    MW_ITEM("Recalculate", recalculate, nullptr),
    SUB("CHANGE SCALING", chng_scl_menu, nullptr),
    SUB("CHANGE IMAGE", chng_img_menu, nullptr),
    SUB("CHANGE DISPLAY", chng_disp_menu, nullptr),
    DIV,
    SUB("MEASURE", calc_menu, nullptr),
    SUB("SECTIONS", sect_menu, nullptr),
    SUB("INTEGRATE", int_menu, nullptr),
    MW_ITEM("Centroid", centroid_by_form, nullptr),
    SUB("CUT RECTANGLE", rect_menu, nullptr),
    DIV,
    SUB("WRITE THIS IMAGE", write_menu, &vis_write),
    SUB("POSITION RADIX", posn_menu, nullptr),
    SUB("Continuous update", chng_dis_rt, nullptr),
    SUB("LINK images", link_menu, &multiple_win),
    SUB("Markers", marker_menu, nullptr),
    MW_ITEM("Clear", clear_this, &clearable),
    MW_ITEM("Close", win_close, nullptr),
    END,
};
// clang-format on

// ---- Writing the shown image.

int write_all(MainWin *mwp) {
    // Without an addressed 2D view, or with a view that holds no image, the result is 1 and
    // nothing is written.
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return 1;
    // A list of images ends at the first negative inum, so one image takes two entries.
    Vector list[] = {{wd->img->inum, -1, 0, 0}, {-1, -1, 0, 0}};
    // The four -1 values stand where write_reg passes the corners of a box: no region, hence the
    // whole image.
    return write_image(list, -1, -1, -1, -1, mwp);
}

int write_reg(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return 1;
    // The number is copied before the drag and wd is not used after it, so the write does not
    // depend on the view still being there when the box is finished.
    const int inum = wd->img->inum;
    // The corners of a box dragged on the view, in image coordinates.
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // Any result but 0 means there is no usable box; the function leaves before the corners, still
    // 0, could be taken for a region.
    if (get_box(1, &x1, &y1, &x2, &y2) != 0) return 1;
    Vector list[] = {{inum, -1, 0, 0}, {-1, -1, 0, 0}};
    return write_image(list, x1, y1, x2, y2, mwp);
}

// ---- Layouts of the Window menu.

namespace {

// mwp is the window the picker is asked from, target the one the image is shown in; they differ in
// dis_2d_add, which passes a null target. A negative pick ends with -1 before anything is shown.
int pick_and_show(MainWin *mwp, MainWin *target, int check_existing, int maximise, int autoscale) {
    const int inum = pick_one_2d_image(mwp);
    if (inum < 0) return -1;
    return dis_2d_single(inum, target, check_existing, maximise, 1, autoscale);
}

// Lists the scrn_state values whose slots hold 2D views. The screen types that this file passes to
// dis_multi2d (7, 8, 9, 14, 15, 19, 20) are all among them. A new 2D layout needs its number added
// here, otherwise win_contains_images answers 0 for its windows. State 10 is left out because it
// is handled there as a graph.
bool is_2d_state(int s) {
    static constexpr int states[] = {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 19, 20, 21};
    return std::find(std::begin(states), std::end(states), s) != std::end(states);
}

// The older single-screen layouts release every view first, then show
// nothing in this program.
int not_supported() {
    std::printf("Sorry, not support yet with GTK version\n");
    return -1;
}

} // namespace

// Shows the picked image in the calling window itself, maximised and autoscaled, without looking
// for a view that already has it. dis_2dp_man differs only in its last argument, which turns
// autoscale off.
int dis_2dp_auto(MainWin *mwp) {
    return pick_and_show(mwp, mwp, 0, 1, 1);
}

int dis_2dp_man(MainWin *mwp) {
    return pick_and_show(mwp, mwp, 0, 1, 0);
}

// The null target keeps the calling window's own views out of it; mwp serves only as the picker's
// window.
int dis_2d_add(MainWin *mwp) {
    return pick_and_show(mwp, nullptr, 0, 0, 1);
}

// The second argument is a screen type, not a number of images: 2 views are type 7, 4 are 8, 6 are
// 14, 9 are 15, 16 are 9, 48 are 19 and 96 are 20.
int dis_2x2d_auto(MainWin *mwp) {
    return dis_multi2d(1, 7, mwp);
}
int dis_4x2d_auto(MainWin *mwp) {
    return dis_multi2d(1, 8, mwp);
}
int dis_6x2d_auto(MainWin *mwp) {
    return dis_multi2d(1, 14, mwp);
}
int dis_9x2d_auto(MainWin *mwp) {
    return dis_multi2d(1, 15, mwp);
}
int dis_16x2d_auto(MainWin *mwp) {
    return dis_multi2d(1, 9, mwp);
}
int dis_48x2d_auto(MainWin *mwp) {
    return dis_multi2d(1, 19, mwp);
}
int dis_96x2d_auto(MainWin *mwp) {
    return dis_multi2d(1, 20, mwp);
}
// The manual forms use the same screen types with autoscale 0. They exist for 2, 4 and 16 views.
int dis_2x2d_man(MainWin *mwp) {
    return dis_multi2d(0, 7, mwp);
}
int dis_4x2d_man(MainWin *mwp) {
    return dis_multi2d(0, 8, mwp);
}
int dis_16x2d_man(MainWin *mwp) {
    return dis_multi2d(0, 9, mwp);
}

// The context view needs the older layer: the image is asked for and no
// view is shown.
int dis_2dc_auto(MainWin *mwp) {
    pick_one_2d_image(mwp);
    return -1;
}
int dis_2dc_man(MainWin *mwp) {
    return dis_2dc_auto(mwp);
}

// No section view can be made: the other views stay as they are.
int dis_2ds_auto(MainWin *mwp) {
    // Here 1 means that no image was picked; after a pick the result is -1, as for a failed
    // display.
    if (pick_one_2d_image(mwp) < 0) return 1;
    std::fprintf(stderr, "Failed to fit region\n");
    return -1;
}
int dis_2ds_man(MainWin *mwp) {
    return dis_2ds_auto(mwp);
}

int dis_2dbig_man(MainWin *mwp) {
    if (pick_one_2d_image(mwp) < 0) return -1;
    return not_supported();
}
int dis_2dbig_auto(MainWin *mwp) {
    return dis_2dbig_man(mwp);
}

// The contour window belongs to the older layer: the views are released
// and nothing is shown.
int dis_contour(const int *inum_list, int) {
    // A null list, or one that starts with a negative number, returns before dis_free, so the
    // views on the screen survive.
    if (!inum_list || inum_list[0] < 0) return -1;
    dis_free();
    // With every view gone there is nothing left to link, so the flag behind the link rows is
    // cleared as well.
    multiple_win = 0;
    return 0;
}
int dis_contour_auto(MainWin *mwp) {
    // One element more than there can be images, all preset to -1: even when every image is picked
    // the list still ends in a negative number.
    std::vector<int> list(VY_MAX_IMAGES + 1, -1);
    int replace = 0;
    // Covers a cancelled form (negative) and an accepted form with nothing ticked (0). Both leave
    // the views alone.
    if (get_inum_multi_win(list.data(), &replace, 1, mwp) <= 0) return -1;
    return dis_contour(list.data(), 1);
}

// dis_rt runs whatever the pick returned, so the mode changes even when the picker is cancelled.
// The fixed mode goes with the layout that does not autoscale; the two rescaling modes below start
// from the autoscaled one.
int dis_2dr_fixed(MainWin *mwp) {
    dis_2dp_man(mwp);
    dis_rt(RT_NONE, -1.0);
    return 0;
}
int dis_2dr_jump(MainWin *mwp) {
    dis_2dp_auto(mwp);
    dis_rt(RT_JUMP, -1.0);
    return 0;
}
int dis_2dr_smooth(MainWin *mwp) {
    dis_2dp_auto(mwp);
    dis_rt(RT_AUTO, -1.0);
    return 0;
}

int dis_multi2d(int autoscale, int scrn_type, MainWin *mwp) {
    // No end marker is needed here, since the loop goes by the count n. Each image can be picked
    // once, so VY_MAX_IMAGES entries are enough.
    std::vector<int> list(VY_MAX_IMAGES);
    int replace = 0;
    const int n = get_inum_multi_win(list.data(), &replace, 1, mwp);
    if (n <= 0) return -1;
    for (int i = 0; i < n; ++i) {
        // When replacing, image i goes to slot i, so three picks fill slots 0, 1 and 2. Otherwise
        // -1 names no particular slot.
        const int r = display_multi2d(mwp, replace ? i : -1, list[static_cast<std::size_t>(i)],
                                      autoscale, scrn_type);
        // The result carries the index of the main window above its low 16 bits: 0x20003 gives
        // main_win[2]. Without a window to start from, the first image that is shown supplies the
        // one for the remaining images. After a failure mwp stays null and the next image tries
        // again.
        if (!mwp && r >= 0) mwp = main_win[static_cast<std::size_t>(r >> 16)].get();
    }
    return 0;
}

namespace {

// The picker's list: titles and numbers of the images of a display type
// (0 any) and source (0 any, 1 file, 2 module, 3 internal, 4 QM200, 5
// Brelox).
struct image_list {
    std::vector<std::string> titles;
    // Pointers into titles, closed by a null. They hold only until titles changes, so build makes
    // them anew each time.
    std::vector<const char *> strings;
    // numbers[i] is the image number behind row i; titles, strings and flags use the same index.
    std::vector<int> numbers;
    // The ticks, written by the form through the span that set_list_row gives it.
    std::vector<int> flags;
    int longest = 0;

    // Refills the same object, so it can be called again while the form is open. All ticks are
    // lost, because the rows they belonged to may have moved.
    void build(int disp_type, int source) {
        titles.clear();
        numbers.clear();
        longest = 0;
        for (int i = 0; i < VY_MAX_IMAGES; ++i) {
            const IMAGE *img = images[i];
            if (!img) continue;
            // Measured before the filters, so longest covers every image. The row width is set
            // once from it and still fits when another type or source brings longer titles into
            // the list.
            longest = std::max(longest, static_cast<int>(std::strlen(img->title)));
            // Only the low four bits hold the type: a disp_type of 17 gives 1 and matches a
            // request for 1.
            if (disp_type && (img->disp_type & 15) != disp_type) continue;
            if (source && !from_source(img->image_type, source)) continue;
            titles.push_back(img->title);
            numbers.push_back(i);
        }
        strings.clear();
        // Done in a second pass because push_back may move the strings while titles grows, which
        // would leave earlier c_str() pointers dangling.
        for (const std::string &t : titles) strings.push_back(t.c_str());
        strings.push_back(nullptr);
        // The extra element lets data() point at a real int even when no image matches.
        flags.assign(numbers.size() + 1, 0);
    }

    // Maps the position of the "Source" radio button to image types. A type named in none of the
    // cases, such as 10, is listed only under "Any", and a source outside 1 to 5 accepts
    // everything.
    static bool from_source(int type, int source) {
        switch (source) {
        case 1:
            return type == 5 || type == 6 || type == 7 || type == 8 || type == 9 || type == 12 ||
                   type == 14;
        case 2:
            return type == 4;
        case 3:
            return type == 3;
        case 4:
            return type == 2;
        case 5:
            return type == 13;
        default:
            return true;
        }
    }
};

// The touch callbacks receive only their FORM row, so they reach the list through this pointer. It
// refers to a local of get_inum_multi_win and is set only while that form is being prepared and
// run.
image_list *picker_list = nullptr;

// The order matters: the index of the chosen name is the display type that build compares, so "1D
// Y" asks for type 3.
const char *const disp_names[] = {"Any", "2D", "1D XY (NYI)", "1D Y", nullptr};
// The index is the source number that from_source switches on; the order has to match its cases.
const char *const source_names[] = {"Any",   "File",   "Module", "Internal",
                                    "QM200", "Brelox", nullptr};

// clang-format off
FORM get_inum_form[] = {
    {.type = form_kind::title, .text = "Select multiple Images"},
    {.type = form_kind::multi_list, .text = "Images: ", .y = 8},
    {.type = form_kind::check_box, .text = " Replace Current Windows", .default_selected = 1, .y = 6},
    {.type = form_kind::radio_box, .text = "Prefered Display type", .strings = disp_names, .y = 4},
    {.type = form_kind::radio_box, .text = "Source", .strings = source_names, .y = 2},
    {.type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = "Cancel", .default_selected = 1, .x = 10, .stop_now = 1},
    {},
};
// clang-format on

void set_list_row() {
    // The form is addressed by position: 1 is the list, 2 the replace box, 3 the display type, 4
    // the source. A row inserted above any of these shifts the indices used here and in the
    // functions below.
    FORM &row = get_inum_form[1];
    // build may move the vectors, so this has to run after each build, before the form draws the
    // list again.
    row.strings = picker_list->strings.data();
    // The span stops at the real rows and leaves out the spare flag.
    row.multi_select = std::span<int>(picker_list->flags.data(), picker_list->numbers.size());
    // Back to the top, since the old scroll position could lie past the end of a shorter list.
    row.first_in_list = 0;
    row.repaint = row.update = 1;
}

// A new choice of display type or source rebuilds the list; an empty list
// sets the other choice back to "Any".
void touch_disp_type(FORM *row) {
    // With "1D Y" chosen while the source is "Module" and no such image present, the first build
    // is empty; the source goes back to 0 and the list is rebuilt for type 3 from any source. If
    // that is empty too, the list stays empty.
    picker_list->build(row->selected, get_inum_form[4].selected);
    if (picker_list->numbers.empty() && get_inum_form[4].selected != 0) {
        get_inum_form[4].selected = 0;
        // The other radio row was changed by code and not by a click, so it has to be told to
        // redraw.
        get_inum_form[4].update = get_inum_form[4].repaint = 1;
        picker_list->build(row->selected, 0);
    }
    set_list_row();
}

// The mirror of touch_disp_type: the clicked source is kept and the display type is what gives
// way.
void touch_img_type(FORM *row) {
    picker_list->build(get_inum_form[3].selected, row->selected);
    if (picker_list->numbers.empty() && get_inum_form[3].selected != 0) {
        get_inum_form[3].selected = 0;
        get_inum_form[3].update = get_inum_form[3].repaint = 1;
        picker_list->build(0, row->selected);
    }
    set_list_row();
}

} // namespace

// Returns the number of images put in inum_list, 0 when the form is accepted with nothing ticked,
// or a negative value when there is no image or the form is cancelled. inum_list needs room for
// VY_MAX_IMAGES numbers and gets no end marker. replace is written only when the form is accepted.
int get_inum_multi_win(int *inum_list, int *replace, int display_type, MainWin *mwp) {
    image_list list;
    list.build(display_type, 0);
    if (list.numbers.empty()) {
        // No image of the wanted type: all are offered instead, and the type becomes 0 so that the
        // radio row starts at "Any" and agrees with the list.
        display_type = 0;
        list.build(0, 0);
    }
    if (list.numbers.empty()) {
        std::printf("No images exist yet, use some config options\n");
        return -1;
    }
    picker_list = &list;
    // The height has a floor of 3 rows. With _ACmaxY at 1080, 1080 / 16 - 22 gives 45: 60 images
    // show 45 rows at a time, 20 show 20, and 2 still get 3.
    FORM &row = get_inum_form[1];
    // Names longer than the screen holds are cut where shown.
    row.width = list_row_width(list.longest, 15);
    // The list shares the screen's height with the rows below it (22 grid
    // rows with the titles and the window's edges).
    row.height = std::max(3, std::min(_ACmaxY / 16 - 22, static_cast<int>(list.numbers.size())));
    // Needed before every run, as the static form still holds pointers into the list of the
    // previous call.
    set_list_row();
    get_inum_form[3].default_selected = display_type;
    get_inum_form[3].call = touch_disp_type;
    get_inum_form[4].default_selected = 0;
    get_inum_form[4].call = touch_img_type;
    const int r = pick_form(get_inum_form, mwp);
    // The list dies with this function, so the pointer is dropped before any of the returns below.
    picker_list = nullptr;
    if (r < 0) return r;
    // Only 0 counts as accepted. Any positive result becomes -1, so that it cannot be taken for a
    // count of images.
    if (r != 0) return -1;
    int n = 0;
    // Images come out in ascending number, not in the order they were ticked: numbers {2, 5, 9}
    // with flags {1, 0, 1} give {2, 9} and a result of 2.
    for (std::size_t i = 0; i < list.numbers.size(); ++i)
        if (list.flags[i]) inum_list[n++] = list.numbers[i];
    *replace = get_inum_form[2].selected ? 1 : 0;
    return n;
}

// ---- What main windows show.

int win_contains_images(MainWin *mwp, const Vector *clist) {
    if (!mwp || !clist) return 0;
    // True as soon as one image of the list is shown; an empty list gives 0. Numbers too large for
    // the image table, and numbers without an image, are passed over.
    for (const Vector *v = clist; v->inum >= 0; ++v) {
        IMAGE *img = v->inum < VY_MAX_IMAGES ? get_image(v->inum) : nullptr;
        if (!img) continue;
        // A graph window keeps its graph in slot 0, and the images hang on the curves, not on the
        // view itself.
        if (mwp->scrn_state == 10) {
            const view *g = mwp->slot_used[0];
            if (g && g->wtype == VY_GRAPH)
                for (const CURVE_DEF &c : g->curve)
                    if (c.img == img) return 1;
        } else if (is_2d_state(mwp->scrn_state)) {
            // Images are compared by address, so this asks for the very same IMAGE object, not an
            // equal one.
            for (const view *s : mwp->slot_used)
                if (s && s->img == img) return 1;
        }
    }
    return 0;
}

// A negative inum makes the list empty and so gives 0.
int win_contains_inum(MainWin *mwp, int inum) {
    const Vector list[] = {{inum, -1, 0, 0}, {-1, -1, 0, 0}};
    return win_contains_images(mwp, list);
}

// Works in two passes: each view is first released by the routine for its type, and the objects
// are destroyed only afterwards. Views of any other type get just the message in the first pass
// but are destroyed in the second all the same.
void dis_free() {
    for (auto &w : win_list) {
        view *v = w.get();
        if (!v) continue;
        switch (v->wtype) {
        case VY_IMAGE2D:
            rel_2d(as_win2d(v));
            break;
        case VY_GRAPH:
            rel_1d(static_cast<WIN1D *>(v));
            break;
        default:
            std::printf("Unknown window type %d in dis_free\n", v->wtype);
            break;
        }
    }
    for (auto &w : win_list) w.reset();
    // No main window keeps a view that has gone.
    for (auto &m : main_win) {
        if (!m) continue;
        // slot_used, curr_win and cur_win are plain pointers to views owned by win_list. Left as
        // they were, they would point at destroyed objects. The main windows themselves stay open.
        m->slot_used.fill(nullptr);
        m->curr_win = nullptr;
    }
    cur_win = nullptr;
}

void hide_posn(MainWin *mwp) {
    // Blanks the text but keeps the label; a null window or one without a status label is
    // accepted.
    if (mwp && mwp->status) gtk_label_set_text(GTK_LABEL(mwp->status), "");
}

// ---- The Window menu's 2D entries (the core's menu tables call these).

void window_menu_2d(int entry, MainWin *mwp) {
    // The numbers are a contract with the core's tables: 0 to 10 are the autoscaled layouts, 11 to
    // 17 the manual ones. A case can't be renumbered on one side alone. The layouts' results are
    // dropped, and unknown entries do nothing.
    switch (entry) {
    case 0:
        dis_2dp_auto(mwp);
        break;
    case 1:
        dis_2d_add(mwp);
        break;
    case 2:
        dis_2x2d_auto(mwp);
        break;
    case 3:
        dis_4x2d_auto(mwp);
        break;
    case 4:
        dis_6x2d_auto(mwp);
        break;
    case 5:
        dis_9x2d_auto(mwp);
        break;
    case 6:
        dis_16x2d_auto(mwp);
        break;
    case 7:
        dis_48x2d_auto(mwp);
        break;
    case 8:
        dis_96x2d_auto(mwp);
        break;
    case 9:
        dis_2dc_auto(mwp);
        break;
    case 10:
        dis_2ds_auto(mwp);
        break;
    case 11:
        dis_2dp_man(mwp);
        break;
    case 12:
        dis_2x2d_man(mwp);
        break;
    case 13:
        dis_4x2d_man(mwp);
        break;
    case 14:
        dis_16x2d_man(mwp);
        break;
    case 15:
        dis_2dc_man(mwp);
        break;
    case 16:
        dis_2ds_man(mwp);
        break;
    case 17:
        dis_2dbig_man(mwp);
        break;
    default:
        break;
    }
}
