// The table of every open view of the program, whatever its kind, and
// the release of views when a window closes or an image is discarded.
// A view's main window is the one whose slots hold it.

#include "vyld/frame/main_win.h"
#include "vyld/views/common/views.h"

#include <algorithm>
#include <cstdio>

std::array<std::unique_ptr<view>, VY_MAX_VIEWS> win_list;

namespace {

// Wherever views can be made, the store's images are released from them
// (each kind of view names its own openers).
[[maybe_unused]] const bool views_named = (set_image_views({.release = free_by_image}), true);

} // namespace

namespace {

bool shows_image(const view *w, const IMAGE *img) {
    if (w->wtype == VY_GRAPH) {
        for (const CURVE_DEF &c : w->curve)
            if (c.img == img) return true;
        return false;
    }
    return w->wtype == VY_IMAGE2D && w->img == img;
}

} // namespace

void init_win() {
    for (auto &w : win_list) w.reset();
}

int get_next_win() {
    for (std::size_t i = 0; i < win_list.size(); ++i)
        if (!win_list[i]) return static_cast<int>(i);
    std::printf("No more free windows\n");
    return -1;
}

int remove_win(view *win) {
    for (auto &w : win_list) {
        if (win && w.get() == win) {
            w.reset();
            return 0;
        }
    }
    std::printf("Cannot find window to release\n");
    return -1;
}

MainWin *main_win_of(const view *win) {
    for (auto &m : main_win) {
        if (!m) continue;
        for (const view *s : m->slot_used)
            if (s == win) return m.get();
    }
    return nullptr;
}

MainWin *find_win_by_img(IMAGE *img) {
    if (!img) return nullptr;
    for (auto &m : main_win) {
        if (!m || m->scrn_state == 100) continue;
        for (const view *s : m->slot_used)
            if (s && shows_image(s, img)) return m.get();
    }
    return nullptr;
}

void free_win(view *win) {
    if (!win) return;
    MainWin *mwp = main_win_of(win);
    switch (win->wtype) {
    case VY_IMAGE2D: {
        bool was_current = false;
        if (mwp) {
            for (view *&s : mwp->slot_used)
                if (s == win) s = nullptr;
            was_current = mwp->curr_win == win;
        }
        win->release(); // the record is gone from here on
        if (mwp && was_current) {
            mwp->curr_win = nullptr;
            for (view *s : mwp->slot_used)
                if (s) {
                    mwp->curr_win = s;
                    break;
                }
        }
        break;
    }
    case VY_GRAPH:
        if (mwp) {
            for (view *&s : mwp->slot_used)
                if (s == win) s = nullptr;
            mwp->curr_win = nullptr;
        }
        win->release(); // the record is gone from here on
        break;
    default:
        std::printf("Unknown window type %d\n", win->wtype);
        return;
    }
    if (mwp) check_empty(mwp);
}

void check_empty(MainWin *mwp) {
    for (const view *s : mwp->slot_used)
        if (s) return;
    if (last_main_win())
        mwp->scrn_state = 1;
    else
        gtk_widget_destroy(mwp->gtk_window);
}

void free_by_image(IMAGE *img) {
    if (!img) return;
    // Releasing one view may close others (a main window left empty), so
    // every entry is read afresh.
    for (std::size_t i = 0; i < win_list.size(); ++i) {
        view *w = win_list[i].get();
        if (!w) continue;
        switch (w->wtype) {
        case VY_GRAPH:
            if (shows_image(w, img) && w->drop_curves_of(img) == 0) free_win(w);
            break;
        case VY_IMAGE2D:
        case VY_SECTION2D:
            if (w->img == img) free_win(w);
            break;
        default:
            std::printf("Unknown window type %d\n", w->wtype);
            break;
        }
    }
}
