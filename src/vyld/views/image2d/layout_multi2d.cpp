// The tiled 2D layouts: a main window split into a grid of framed tiles,
// each holding one view, beside one palette strip.

#include "vyld/frame/main_win.h"
#include "vyld/views/common/views.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/toolbar2d.h"
#include "vyld/views/image2d/view2d.h"

#include <cstdio>

namespace {

// Puts an image into one tile of a window divided into a grid. display_multi2d looks the screen
// type up in a table, reuses or creates the main window, and calls build_tiles only when the
// layout has to change. It then settles on a slot, releases the view already there and creates the
// new one. win_list owns the views, while slot_used and curr_win hold plain pointers that must be
// cleared before a view is released.
struct grid {
    int scrn_type, rows, cols;
};

// Each entry is screen type, rows, columns: type 14 has 2 rows of 3, so 6 tiles, and type 20 is
// the largest with 96.
constexpr grid grids[] = {
    {7, 1, 2}, {8, 2, 2}, {14, 2, 3}, {15, 3, 3}, {9, 4, 4}, {19, 6, 8}, {20, 8, 12},
};

// build_tiles indexes img_hbox by row and frame by row and column, so those arrays must cover
// these limits.
constexpr int max_rows = 8, max_cols = 12;

// Builds the empty grid of frames and the palette strip into the window.
void build_tiles(MainWin *mwp, int rows, int cols, int scrn_type, IMAGE *img) {
    // Set before the menu bar is built, so that its "LINK images" shows.
    multiple_win = 1;
    set_main_win_menubar(mwp, menubar2d, toolbar2d_builder, img);
    mwp->slot_used.fill(nullptr);
    mwp->curr_win = nullptr;
    // Cells outside the new grid stay null, so no widget of a larger earlier layout is left
    // recorded.
    for (auto &row : mwp->frame) row.fill(nullptr);
    mwp->img_hbox.fill(nullptr);
    // TRUE makes the box homogeneous; with the same setting on each row, the tiles share the space
    // equally.
    mwp->img_vbox = gtk_vbox_new(TRUE, 2);
    for (int r = 0; r < rows; ++r) {
        GtkWidget *hbox = gtk_hbox_new(TRUE, 2);
        mwp->img_hbox[static_cast<std::size_t>(r)] = hbox;
        gtk_box_pack_start(GTK_BOX(mwp->img_vbox), hbox, TRUE, TRUE, 3);
        for (int c = 0; c < cols; ++c) {
            GtkWidget *frame = gtk_frame_new(nullptr);
            gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_OUT);
            mwp->frame[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = frame;
            gtk_box_pack_start(GTK_BOX(hbox), frame, TRUE, TRUE, 3);
        }
    }
    pack_with_pal(mwp, mwp->img_vbox);
    // Records the layout, which display_multi2d compares on the next call to decide whether the
    // tiles can be kept.
    mwp->scrn_state = scrn_type;
    gtk_widget_show_all(mwp->gtk_window);
}

} // namespace

// A negative slot_num asks for the first free tile, and a null `mwp` for a new window. Returns -1
// on failure.
int display_multi2d(MainWin *mwp, int slot_num, int inum, int autoscale, int scrn_type) {
    const grid *g = nullptr;
    for (const grid &x : grids)
        if (x.scrn_type == scrn_type) g = &x;
    if (!g) {
        std::printf("Cannot understand screen type %d\n", scrn_type);
        return -1;
    }
    if (g->rows > max_rows || g->cols > max_cols) {
        std::fprintf(stderr,
                     "Programming error in number of rows/cols (%d, %d)for 2D tiled display\n",
                     g->cols, g->rows);
        return -1;
    }
    IMAGE *img = inum >= 0 && inum < VY_MAX_IMAGES ? get_image(inum) : nullptr;
    if (!img) {
        std::printf("Bad image number %d\n", inum);
        return -1;
    }
    const char *title = "VY: 2D Images";
    if (mwp && mwp->scrn_state != 100) {
        // A window already in this layout keeps its tiles and the views in them.
        if (mwp->scrn_state != scrn_type) {
            gtk_window_set_title(GTK_WINDOW(mwp->gtk_window), title);
            build_tiles(mwp, g->rows, g->cols, scrn_type, img);
        }
    } else {
        const int m = create_main_win(title, 1);
        if (m < 0) return -1;
        mwp = main_win[static_cast<std::size_t>(m)].get();
        build_tiles(mwp, g->rows, g->cols, scrn_type, img);
    }
    mwp->multiple_win = 1;
    // Set again because build_tiles is skipped when the layout is reused.
    multiple_win = 1;

    const int tiles = g->rows * g->cols;
    if (slot_num < 0) {
        // Slots run along each row in turn. A full grid is refused, as replacing a view needs an
        // explicit slot number.
        for (int s = 0; s < tiles && slot_num < 0; ++s)
            if (!mwp->slot_used[static_cast<std::size_t>(s)]) slot_num = s;
        if (slot_num < 0) {
            std::printf("No Free slots, use replace option if required\n");
            return -1;
        }
    } else if (slot_num >= tiles) {
        std::printf("Invalid slot number %d\n", slot_num);
        return -1;
    }
    const auto slot = static_cast<std::size_t>(slot_num);
    if (view *old = mwp->slot_used[slot]) {
        // Both pointers are dropped before the release, so neither is left naming a view that is
        // gone.
        mwp->slot_used[slot] = nullptr;
        if (mwp->curr_win == old) mwp->curr_win = nullptr;
        rel_2d(as_win2d(old));
    }

    const int wnum = get_next_win();
    if (wnum < 0) return -1;
    // In a grid of 3 columns, slot 5 is row 1, column 2, both from 0.
    GtkWidget *frame = mwp->frame[static_cast<std::size_t>(slot_num / g->cols)]
                                 [static_cast<std::size_t>(slot_num % g->cols)];
    std::unique_ptr<WIN2D> made = create_2d(mwp, frame, 0, 0, 0, 0, img);
    if (!made) {
        std::fprintf(stderr, "Failed to fit region\n");
        return -1;
    }
    WIN2D *wd = made.get();
    // Ownership moves to win_list, but the view itself stays where it is, so `wd` remains usable.
    win_list[static_cast<std::size_t>(wnum)] = std::move(made);
    gtk_container_add(GTK_CONTAINER(frame), wd->win_id.on_screen);
    // The first view placed becomes current, as does one that replaces the current view, since
    // curr_win was cleared above. Other additions leave the selection alone.
    if (!mwp->curr_win) select_cur_win2d(wd);
    mwp->slot_used[slot] = wd;
    if (autoscale)
        auto_scale_2d(wd);
    else
        manual_scale_2d(wd);
    gtk_widget_show(frame);
    gtk_widget_show(wd->win_id.on_screen);
    ACregister_usershow(wd->win_id, wd, show_posn, nullptr);
    gtk_widget_show(mwp->gtk_window);
    // The view number is in the low 16 bits and the window number above them: view 3 in window 2
    // gives 131075.
    return wnum | mwp->num << 16;
}
