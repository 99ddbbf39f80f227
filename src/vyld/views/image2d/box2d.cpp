// The 2D box mode and the sections, integrals, centroids and cut
// rectangles started from it.

#include "vyld/views/image2d/box2d.h"

#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/store/derived.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"

#include <cstdio>

// Takes a box from the mouse in a nested GTK loop and hands its image coordinates to the section,
// integral, centroid and cut functions. A command finds the addressed view, makes it cur_win and
// calls get_box, which sets up a mouse region and spins until a button callback reaches end_box.
// The state of the mode is shared by the whole file, so one box runs at a time. Because the loop
// dispatches other events, a view can vanish meanwhile, and the commands check view_alive before
// they use it again.
int section_append = 0;

namespace {

int get_box_drag_type = 0;
int get_box_valid = 0;
// The condition of the loop in get_box, and also the guard that refuses a second box started from
// within it.
bool box_running = false;
WIN2D *box_wd = nullptr;

// Compares addresses without following `wd`, so it can be asked about a view that has already been
// destroyed.
bool view_alive(const WIN2D *wd) {
    for (auto &v : win_list)
        if (v && v.get() == wd) return true;
    return false;
}

int start_box(void *, void *, GdkEventButton *) {
    WIN2D *wd = box_wd;
    if (!wd) return 0;
    // Replaces the drag set by get_box with the requested type, anchored at the press.
    ACsetdrag(get_box_drag_type, wd->win_id, mouse_dx, mouse_dy, 0, 0);
    wd->rt_flags |= VY_RT_EXCLUDE;
    // The release ends the mode wherever it happens.
    ms_capture = ms_get_reg(mouse_dx, mouse_dy, wd->win_id);
    return 0;
}

// The common end of a taken and an abandoned box. ms_oldreg matches the ms_newreg in get_box, and
// clearing box_running lets the loop there finish.
void end_box(int valid) {
    if (box_wd) {
        ACsetdrag(0, box_wd->win_id, 0, 0, 0, 0);
        box_wd->rt_flags &= ~VY_RT_EXCLUDE;
    }
    ms_oldreg();
    get_box_valid = valid;
    box_running = false;
}

int take_box(void *, void *, GdkEventButton *) {
    end_box(1);
    return 0;
}

int quit_box(void *, void *, GdkEventButton *) {
    end_box(0);
    return 0;
}

// The addressed view with an image, or null.
WIN2D *view_of(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    return wd && wd->img ? wd : nullptr;
}

// The main window for message boxes and forms: the one given, else the
// view's own (a command from the view's pop-up menu).
MainWin *main_of(MainWin *mwp, WIN2D *wd) {
    return mwp ? mwp : wd->win_id.main_win;
}

// Without a view, pop_1d is still called, with -1 as the image, and its answer is returned.
int pop_child(MainWin *mwp, int slot) {
    WIN2D *wd = view_of(mwp);
    return pop_1d(wd ? wd->img->child[slot] : -1, -1, 1);
}

} // namespace

// Works on cur_win, which the caller must set first. The outputs are untouched when the mode
// cannot start or the view disappears, but are filled in when the user leaves with the right
// button.
int get_box(int drag_type, int *x1, int *y1, int *x2, int *y2) {
    WIN2D *wd = cur_win;
    if (!wd || !view_alive(wd) || box_running) return 1;
    get_box_drag_type = drag_type;
    if (ms_newreg() != 0) return 1;
    const int tag = ms_defreg(wd->xl, wd->yl, wd->xr, wd->yu);
    if (tag < 0) {
        // No region: the mode does not start.
        ms_oldreg();
        return 1;
    }
    MS_REGION *r = (*regions)[static_cast<std::size_t>(tag)];
    r->b1d_func = start_box;
    r->b1u_func = take_box;
    r->b3u_func = quit_box;
    r->arg = wd;
    r->win_id = wd->win_id;
    box_wd = wd;
    box_running = true;
    get_box_valid = 0;
    ACsetdrag(3, wd->win_id, wd->xl, wd->yl, wd->xr, wd->yu);
    wd->rt_flags |= VY_RT_EXCLUDE;
    // Each pass blocks until an event is handled; the three callbacks run inside this call.
    while (box_running) {
        gtk_main_iteration_do(TRUE);
        if (box_running && !view_alive(wd)) {
            // The view went away under the mode: leave it.
            box_wd = nullptr;
            // end_box is not used here because it would write to the destroyed view through
            // box_wd.
            ms_oldreg();
            box_running = false;
            get_box_valid = 0;
            return 1;
        }
    }
    box_wd = nullptr;
    // Offsets are taken from the view's left edge and upwards from yu, as screen y grows
    // downwards: a press at yu - 30 gives 30.
    scrn2img(wd, mouse_dx - wd->xl, wd->yu - mouse_dy, x1, y1);
    scrn2img(wd, mouse_ux - wd->xl, wd->yu - mouse_uy, x2, y2);
    // num_from_one shifts only the printed numbers, not the coordinates returned.
    std::printf("Box taken (%d,%d) to (%d,%d), valid %d\n", *x1 + num_from_one, *y1 + num_from_one,
                *x2 + num_from_one, *y2 + num_from_one, get_box_valid);
    std::fflush(stdout);
    return get_box_valid ? 0 : 1;
}

int start_sections(MainWin *mwp) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    cur_win = wd;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    while (get_box(0, &x1, &y1, &x2, &y2) == 0) {
        if (!view_alive(wd) || !wd->img) break;
        // The first section uses section_append as the command set it, and later ones append.
        // After new_sect the calls therefore pass 0, 1, 1 and so on until the box is left.
        img_section(wd->img, x1, y1, section_append);
        section_append = 1;
        std::fflush(stdout);
    }
    return 0;
}

int start_cutrect(MainWin *mwp, int rect_replace) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    cur_win = wd;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (get_box(1, &x1, &y1, &x2, &y2) != 0 || !view_alive(wd) || !wd->img) return 1;
    return img_cutrect(wd->img, x1, y1, x2, y2, rect_replace);
}

int integrate2d(MainWin *mwp, int dir, int box_type) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return -1;
    cur_win = wd;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (box_type == 2) {
        x2 = wd->img->num_x - 1;
        y2 = wd->img->num_y - 1;
    } else {
        if (get_box(1, &x1, &y1, &x2, &y2) != 0 || !view_alive(wd) || !wd->img) return -1;
        // With dir 0, a drag from (100,40) to (200,90) on a 512 by 256 image becomes x 0 to 511
        // and y 40 to 90. With dir 1 it becomes x 100 to 200 and y 0 to 255.
        if (box_type == 1) {
            if (dir == 0) {
                x1 = 0;
                x2 = wd->img->num_x - 1;
            } else {
                y1 = 0;
                y2 = wd->img->num_y - 1;
            }
        }
    }
    // Tested after the widening, so a plain click fails for a dragged box in both directions.
    if (x1 == x2 || y1 == y2) {
        std::printf("Selected area is too small\n");
        std::fflush(stdout);
        return -1;
    }
    IMAGE *img = wd->img;
    img_integrate(img, x1, y1, x2, y2, dir, 1, nullptr);
    pop_1d(img->child[dir == 1 ? CHILD_INT_X : CHILD_INT_Y], -1, 1);
    std::fflush(stdout);
    return 0;
}

int new_sect(MainWin *mwp) {
    section_append = 0;
    start_sections(mwp);
    return 0;
}

int app_sect(MainWin *mwp) {
    section_append = 1;
    start_sections(mwp);
    return 0;
}

int pop_x_sect(MainWin *mwp) {
    return pop_child(mwp, CHILD_VSECTION);
}
int pop_y_sect(MainWin *mwp) {
    return pop_child(mwp, CHILD_HSECTION);
}
int pop_wrt_x(MainWin *mwp) {
    return pop_child(mwp, CHILD_INT_X);
}
int pop_wrt_y(MainWin *mwp) {
    return pop_child(mwp, CHILD_INT_Y);
}

int int_by_form(MainWin *mwp) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    cur_win = wd;
    // The form receives get_box itself and may start the mode later, which is why cur_win is set
    // beforehand.
    return integrate_form(wd->img, get_box, main_of(mwp, wd));
}

int centroid_by_form(MainWin *mwp) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    cur_win = wd;
    return centroid_form(wd->img, get_box, main_of(mwp, wd));
}

int replace_rect(MainWin *mwp) {
    // The result is dropped, so the command returns 0 even when the box was abandoned.
    start_cutrect(mwp, 1);
    return 0;
}
int another_rect(MainWin *mwp) {
    start_cutrect(mwp, 0);
    return 0;
}
int replace_man_rect(MainWin *mwp) {
    // No box is taken with the mouse here, so cur_win is left alone.
    WIN2D *wd = view_of(mwp);
    return wd ? manual_rect(wd->img, 1) : 1;
}
int another_man_rect(MainWin *mwp) {
    WIN2D *wd = view_of(mwp);
    return wd ? manual_rect(wd->img, 0) : 1;
}
