// The single 2D layout: one view of an image filling a main window, with
// or without the palette strip, and the pointer's image position in the
// window's status label.

#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/toolbar2d.h"
#include "vyld/views/image2d/view2d.h"

#include <cstdio>

int posn2d_hex = 0;
int multiple_win = 0;

int dis_2d_single(int inum, MainWin *mwp, int check_existing, int maximise, int show_pal,
                  int autoscale) {
    IMAGE *img = inum >= 0 && inum < VY_MAX_IMAGES ? get_image(inum) : nullptr;
    if (!img) return -1;
    const int wnum = get_next_win();
    if (wnum < 0) return -1;
    if (!mwp && check_existing) mwp = find_win_by_img(img);
    if (mwp && mwp->scrn_state != 100) {
        gtk_window_set_title(GTK_WINDOW(mwp->gtk_window), img->title);
    } else {
        const int m = create_main_win(img->title, maximise);
        if (m < 0) return -1;
        mwp = main_win[static_cast<std::size_t>(m)].get();
    }

    // A new menu bar destroys what the window showed, and with it its views.
    mwp->slot_used.fill(nullptr);
    mwp->curr_win = nullptr;
    // Set before the menu bar is built, so that its "LINK images" shows.
    multiple_win = 1;
    set_main_win_menubar(mwp, menubar2d, toolbar2d_builder, img);
    mwp->multiple_win = 0;
    gtk_widget_show(mwp->gtk_window);

    std::unique_ptr<WIN2D> made = create_2d(mwp, nullptr, 0, 0, 0, 0, img);
    if (!made) {
        std::fprintf(stderr, "Failed to fit region\n");
        return -1;
    }
    WIN2D *wd = made.get();
    win_list[static_cast<std::size_t>(wnum)] = std::move(made);
    mwp->slot_used[0] = wd;
    mwp->curr_win = wd;
    GtkWidget *area = wd->win_id.on_screen;

    if (show_pal) {
        pack_with_pal(mwp, area);
        mwp->scrn_state = 2;
    } else {
        gtk_box_pack_start(GTK_BOX(mwp->menu_vbox), area, TRUE, TRUE, 0);
        mwp->scrn_state = 21;
    }

    gtk_window_set_title(GTK_WINDOW(mwp->gtk_window), img->title);
    if (autoscale)
        auto_scale_2d(wd);
    else
        manual_scale_2d(wd);
    gtk_widget_show_all(mwp->gtk_window);
    ACregister_usershow(wd->win_id, wd, show_posn, nullptr);
    return wnum | mwp->num << 16;
}

int dis_2d_pal(int inum, int autoscale, int, MainWin *mwp) {
    return dis_2d_single(inum, mwp, 1, 1, 1, autoscale);
}

namespace {

// Wherever 2D views can be made, the store's images are shown through them.
[[maybe_unused]] const bool views_named = (set_image_views({.image2d = dis_2d_pal}), true);

} // namespace

void show_posn(int mx, int my, void *vp) {
    WIN2D *wd = nullptr;
    for (auto &w : win_list)
        if (w && w.get() == vp) wd = as_win2d(w.get());
    if (!wd || !wd->img) return;
    MainWin *mwp = wd->win_id.main_win;
    if (!mwp || !mwp->status) return;
    int ix = 0, iy = 0;
    scrn2img(wd, mx - wd->xl, wd->yu - my, &ix, &iy);
    ix += num_from_one;
    iy += num_from_one;
    char text[64];
    std::snprintf(text, sizeof text, posn2d_hex ? "    (%5X,%5X)    " : "    (%5d,%5d)    ", ix,
                  iy);
    gtk_label_set_text(GTK_LABEL(mwp->status), text);
}
