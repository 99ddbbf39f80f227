// The menu bar of the first main window, the submenus every main window
// shares, and the Config Menus form.

#include "vyld/shell/menus.h"

#include "vyld/drawing/drawing.h"
#include "vyld/forms/form_input.h"
#include "vyld/forms/pick_form.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/output/write.h"
#include "vyld/remote/remote.h"
#include "vyld/remote/remote_window.h"
#include "vyld/shell/test_code.h"
#include "vyld/store/det_image.h"
#include "vyld/store/file_image.h"
#include "vyld/store/gel_image.h"
#include "vyld/store/image_pickers.h"
#include "vyld/store/mod_image.h"
#include "vyld/store/vkm_image.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"
#include "vyld/views/klv3/scope_view.h"

#include <cstdio>

// Builds the program's menus as static tables and lets the user choose which of their entries are
// enabled. Each row ties a label to a callback or to a further table, and may carry the address of
// an integer flag. The form run here edits those same integers, then has the menu bars rebuilt so
// that the new values count. The bar's own table points at menu slots owned by the frame, and an
// initialiser at the end hands this file's rows to those slots before main builds the first
// window. Callbacks receive the main window as an untyped pointer and cast it back.
int vis_control(MainWin *mw) {
    // The order must match the check boxes of vis_form one for one, because the two are paired by
    // position alone. A flag added here needs its box at the same place there, or every later box
    // would set the wrong flag.
    int *const flags[] = {&vis_disk, &vis_data_mod, &vis_qm100, &vis_qm200,         &vis_rqm200,
                          &vis_pda,  &vis_pxr,      &vis_mz452, &vis_tac2mem,       &vis_tamvik,
                          &vis_tac,  &vis_csim,     &vis_write, &vis_house_keeping, &vis_clear};
    // Rows are placed by descending y in steps of 2, from 31 for the first box to 3 for the
    // fifteenth. The empty element closes the list. Being static, the form keeps its contents
    // between calls, so the defaults of its boxes are written afresh each time.
    static FORM vis_form[] = {
        {.type = form_kind::title, .text = "Menus to enable"},
        {.type = form_kind::check_box, .text = " Disk  ", .y = 31},
        {.type = form_kind::check_box, .text = " Data Module ", .y = 29},
        {.type = form_kind::check_box, .text = " QM100 ", .y = 27},
        {.type = form_kind::check_box, .text = " QM200 ", .y = 25},
        {.type = form_kind::check_box, .text = " REMOTE QM200 ", .y = 23},
        {.type = form_kind::check_box, .text = " PDA MEMORY ", .y = 21},
        {.type = form_kind::check_box, .text = " PXR CONTROL ", .y = 19},
        {.type = form_kind::check_box, .text = " MZ452 dual ADC", .y = 17},
        {.type = form_kind::check_box, .text = " TAC to QM100 1D ", .y = 15},
        {.type = form_kind::check_box, .text = " CAMAC 1/2D TAC TO QM100 ", .y = 13},
        {.type = form_kind::check_box, .text = " VME 1/2D TAC TO QM200 ", .y = 11},
        {.type = form_kind::check_box, .text = " CHAMBER SIMULATOR", .y = 9},
        {.type = form_kind::check_box, .text = " WRITE", .y = 7},
        {.type = form_kind::check_box, .text = " House Keeping", .y = 5},
        {.type = form_kind::check_box, .text = " Memory Control", .y = 3},
        {.type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
        {.type = form_kind::stop_button,
         .text = "Cancel",
         .default_selected = 1,
         .x = 10,
         .stop_now = 1},
        {},
    };
    // Skips the title, so boxes[0] is the Disk box and boxes[14] the Memory Control box; the OK
    // button comes right after, at boxes[15], and must stay out of the loops' reach.
    FORM *boxes = vis_form + 1;
    // Loaded from the live flags on each call, so the form opens with what is in force now, not
    // with what was ticked before an earlier Cancel.
    for (std::size_t i = 0; i < std::size(flags); ++i) boxes[i].default_selected = *flags[i] != 0;
    // Any result but 0 leaves before a flag is written, so a cancelled form changes neither the
    // flags nor the menu bars.
    if (pick_form(vis_form, mw) != 0) return 1;
    // Stores exactly 0 or 1, whatever nonzero value a flag held before.
    for (std::size_t i = 0; i < std::size(flags); ++i) *flags[i] = boxes[i].selected ? 1 : 0;
    // Must follow the loop above: bars rebuilt earlier would still be made from the old flag
    // values.
    rebuild_main_win_menubars();
    return 0;
}

// ---- The menu bar of the first main window.

// An entry whose work belongs to a part of the program still to come.
#define NYI_ITEM(text, name, flag)                                                                 \
    {                                                                                              \
        item, text, flag, [](void *) { AC_NYI(name); }, nullptr, nullptr, nullptr                  \
    }
// The fields are positional: kind, label, flag address, callback, submenu table, then two that
// stay null here. A lambda passed as fn must capture nothing, since it has to convert to a plain
// function pointer.
#define ITEM(text, fn, flag)                                                                       \
    { item, text, flag, fn, nullptr, nullptr, nullptr }
// Keeps the address of the table, not a copy of its rows, so a slot that gets its rows later can
// already be named here.
#define SUBMENU(text, table, flag)                                                                 \
    { submenu, text, flag, nullptr, table, nullptr, nullptr }
#define DIVIDER                                                                                    \
    { divider, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }
// An entry of the Window menu that opens a 2D layout.
#define WIN2D_ITEM(text, entry)                                                                    \
    {                                                                                              \
        item, text, nullptr, [](void *mw) { window_menu_2d(entry, static_cast<MainWin *>(mw)); },  \
            nullptr, nullptr, nullptr                                                              \
    }
// Ends every table in this file. A declaration such as that of root_menubar gives no length, so
// this row is what marks the end.
#define ENDMENU                                                                                    \
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }

// clang-format off
MENU open_disk_rows[] = {
    ITEM("Open DETFILE", [](void *mw) { file_det(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Open VKM file", [](void *mw) { vkm_open_command(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Open RAW LONG file", [](void *mw) { file_long(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Open ImageQuant GEL file", [](void *mw) { file_gel(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Open TIFF file", [](void *mw) { file_tiff(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Open ASCII file", [](void *mw) { file_ascii(static_cast<MainWin *>(mw)); }, nullptr),
    ENDMENU,
};

// Source rows only: the File menu names the slot open_module_menu, and these rows appear there
// through the initialiser at the end.
MENU open_module_rows[] = {
    ITEM("Headed data module", [](void *mw) { select_data_modules(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Headed data module 0..n", [](void *mw) { mod_several(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Modules called tf_0..7", [](void *mw) { mod_tovik8(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Modules called tf_0..15", [](void *mw) { mod_tovik16(static_cast<MainWin *>(mw)); }, nullptr),
    ENDMENU,
};

// The flags are given by address, so a menu bar rebuilt after the form sees their current values;
// Exit has none and does not depend on the form.
MENU file_rows[] = {
    SUBMENU("Open Disk Files", open_disk_menu, &vis_disk),
    SUBMENU("Open Data Modules", open_module_menu, &vis_data_mod),
    DIVIDER,
    ITEM("WRITE IMAGES", [](void *mw) { write_funcs(static_cast<MainWin *>(mw)); }, &vis_write),
    DIVIDER,
    ITEM("Exit", [](void *mw) { stop(static_cast<MainWin *>(mw)); }, nullptr),
    ENDMENU,
};

// Named directly by the Hardware rows instead of through a frame slot, so it has to be defined
// before them and needs no filling.
MENU kelvane3_menu[] = {
    ITEM("Config Scope Mode", [](void *mw) { kelvane3_scope_dialog(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Display Scope Mode", [](void *mw) { kelvane3_scope_display(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Config K4 Scope Mode", [](void *mw) { kelvane4_scope_dialog(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Display Spectra", [](void *mw) { kelvane3_mca_display(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Display Diagnostic Spectra", [](void *mw) { kelvane3_diag_mca_display(static_cast<MainWin *>(mw)); }, nullptr),
    ENDMENU,
};

MENU hardware_rows[] = {
    SUBMENU("Remote server", remote_menu, nullptr),
    DIVIDER,
    SUBMENU("KELVANE3", kelvane3_menu, nullptr),
    ENDMENU,
};

// The numbers go on from the auto-scale table, which uses 0 to 10, and select the layout in
// window_menu_2d: the 4x row here calls it with 13.
MENU manual_scale_menu[] = {
    WIN2D_ITEM("2D Image + Palette, Manual-scale", 11),
    WIN2D_ITEM("2x 2D Images + Palette, Manual-scale", 12),
    WIN2D_ITEM("4x 2D Images + Palette, Manual-scale", 13),
    WIN2D_ITEM("16x 2D Images + Palette, Manual-scale", 14),
    WIN2D_ITEM("2D Image + Context view, Manual-scale", 15),
    WIN2D_ITEM("2D Image + Sections, Manual-scale", 16),
    WIN2D_ITEM("2D Image + Full Screen, Manual-scale", 17),
    ENDMENU,
};

// The number belongs to the entry, not to its position: the context view is the eleventh row,
// counting the divider, yet passes 9. Rows can therefore move freely as long as each keeps its
// number.
MENU image_2d_menu[] = {
    WIN2D_ITEM("2D Image + Palette, Auto-scale", 0),
    WIN2D_ITEM("Add Image Window", 1),
    WIN2D_ITEM("2x 2D Images + Palette, Auto-scale", 2),
    WIN2D_ITEM("4x 2D Images + Palette, Auto-scale", 3),
    WIN2D_ITEM("6x 2D Images + Palette, Auto-scale", 4),
    WIN2D_ITEM("9x 2D Images + Palette, Auto-scale", 5),
    WIN2D_ITEM("16x 2D Images + Palette, Auto-scale", 6),
    WIN2D_ITEM("48x 2D Images + Palette, Auto-scale", 7),
    WIN2D_ITEM("96x 2D Images + Palette, Auto-scale", 8),
    DIVIDER,
    WIN2D_ITEM("2D Image + Context view, Auto-scale", 9),
    WIN2D_ITEM("2D Image + Sections, Auto-scale", 10),
    DIVIDER,
    SUBMENU("Manual scale options", manual_scale_menu, nullptr),
    ENDMENU,
};

MENU window_rows[] = {
    SUBMENU("2D Image displays", image_2d_menu, nullptr),
    SUBMENU("1D Curve displays", disp1d_menu, nullptr),
    ENDMENU,
};

// Wraps a function that takes a MainWin pointer in the callback form a row needs; whatever the
// function returns is discarded.
#define MW_CALL(fn) [](void *mw) { fn(static_cast<MainWin *>(mw)); }
// The digits in the function names do not follow the rows: the sixth row calls gen_wedge6 and the
// seventh gen_wedge4, so check the pairing by label when adding one.
MENU test_images_menu[] = {
    ITEM("WEDGE", MW_CALL(gen_wedge), nullptr),
    ITEM("WAVES", MW_CALL(gen_waves), nullptr),
    ITEM("Peak at (200,300) width 20,10", MW_CALL(gen_peak), nullptr),
    ITEM("WEDGE < 64k", MW_CALL(gen_wedge2), nullptr),
    ITEM("WEDGE<1e6", MW_CALL(gen_wedge3), nullptr),
    ITEM("WEDGE<1e9", MW_CALL(gen_wedge6), nullptr),
    ITEM("WEDGE+OFFSET", MW_CALL(gen_wedge4), nullptr),
    ITEM("FLOAT WEDGE (1.0-2.022)", MW_CALL(gen_wedge5), nullptr),
    ITEM("FLOAT WEDGE (0.0-1.022)", MW_CALL(gen_wedge5a), nullptr),
    ITEM("FLOAT WEDGE (0.0-10.22)", MW_CALL(gen_wedge5b), nullptr),
    ITEM("BIG WEDGE", MW_CALL(gen_big), nullptr),
    ITEM("TALL WEDGE", MW_CALL(gen_tall), nullptr),
    ITEM("WIDE WEDGE", MW_CALL(gen_wide), nullptr),
    ITEM("All of Above", MW_CALL(gen_all), nullptr),
    ITEM("Dynamic (RT update) 256x256", MW_CALL(gen_dyn256x256), nullptr),
    ITEM("Dynamic (RT update) 512x512", MW_CALL(gen_dyn512x512), nullptr),
    ITEM("Dynamic (RT update) 1024x1024", MW_CALL(gen_dyn1024x1024), nullptr),
    ENDMENU,
};

MENU test_graphs_menu[] = {
    ITEM("Cos and sine", MW_CALL(tc_cossin), nullptr),
    ITEM("8 Peaks", MW_CALL(tc_gaus), nullptr),
    ITEM("All Zero", MW_CALL(tc_zero), nullptr),
    ITEM("All 1.0", MW_CALL(tc_one), nullptr),
    ITEM("Taper 1.0 to 2.0", MW_CALL(tc_taper), nullptr),
    ITEM("Dynamic", MW_CALL(tc_dynamic), nullptr),
    ENDMENU,
};

// No row here has a flag of its own; the House Keeping flag sits on the TEST CODE entry that leads
// to this table.
MENU test_code_menu[] = {
    SUBMENU("Test images", test_images_menu, nullptr),
    SUBMENU("Test graphs", test_graphs_menu, nullptr),
    ITEM("Test pick form", [](void *mw) { test_pick_form(static_cast<MainWin *>(mw)); }, nullptr),
    ITEM("Test get multi inum", MW_CALL(test_get_multi_inum), nullptr),
    ITEM("Test Dialog box", [](void *mw) { test_dialog_box1(static_cast<MainWin *>(mw)); }, nullptr),
    ENDMENU,
};

// Config Menus carries no flag on purpose of access: with House Keeping unticked, the form that
// can tick it again is still not tied to that flag.
MENU system_rows[] = {
    ITEM("Describe image", [](void *mw) { img_describe(static_cast<MainWin *>(mw)); }, &vis_house_keeping),
    ITEM("Discard image", [](void *mw) { img_discopt(static_cast<MainWin *>(mw)); }, &vis_house_keeping),
    ITEM("Config Menus", [](void *mw) { vis_control(static_cast<MainWin *>(mw)); }, nullptr),
    SUBMENU("TEST CODE", test_code_menu, &vis_house_keeping),
    ENDMENU,
};
// clang-format on

// clang-format off
MENU root_menubar[] = {
    SUBMENU("File", file_menu, nullptr),
    SUBMENU("Hardware", hardware_menu, nullptr),
    SUBMENU("Window", window_menu, nullptr),
    SUBMENU("System", system_menu, nullptr),
    ENDMENU,
};

// clang-format on

// Every main window's bar shows the shared submenus through the frame's
// slots, filled in wherever the shell's menus are linked.
[[maybe_unused]] const bool shared_menus_filled = [] {
    // The rows of file_menu refer to open_disk_menu and open_module_menu by address only, so it
    // does not matter that those two are filled after it. The row tables stand above this
    // initialiser in the same file, which puts their own initialisation first.
    fill_shared_menu(file_menu, file_rows);
    fill_shared_menu(open_disk_menu, open_disk_rows);
    fill_shared_menu(open_module_menu, open_module_rows);
    fill_shared_menu(hardware_menu, hardware_rows);
    fill_shared_menu(window_menu, window_rows);
    fill_shared_menu(system_menu, system_rows);
    // The value itself carries no information; it gives the lambda a variable to initialise, which
    // is what makes the calls above run at start-up.
    return true;
}();
