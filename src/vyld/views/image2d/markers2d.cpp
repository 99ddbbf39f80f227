// Markers of a 2D view: placing rectangles, lines, circles and bomb sites
// with the mouse, moving and deleting the nearest one, showing, hiding,
// deleting all and a test set; and "Clear" of the shown image.

#include "vyld/drawing/regions.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/view2d.h"

#include <cmath>
#include <cstdio>
#include <new>

namespace {

// Both point into the table owned by the view's markers, so they must be nulled before that table
// goes. new_mark is the marker being placed or picked, last_mark the one find_marker drew
// highlighted.
MARKER *new_mark = nullptr;
MARKER *last_mark = nullptr;
// The marker's two points relative to the image point where a move began. With x1 at 100 and a
// press at 120 the offset is -20, so a pointer at 150 puts x1 at 130.
int x1_offset = 0, y1_offset = 0, x2_offset = 0, y2_offset = 0;
// The view of the running mode, null once run_mode has returned. The callbacks and draw do nothing
// without it.
WIN2D *mark_wd = nullptr;
// Keeps run_mode's loop going, and refuses a second mode started from an event handled inside that
// loop.
bool mark_running = false;

// Compares addresses only and never reads through wd, so it may be asked about a view that is
// already destroyed.
bool view_alive(const WIN2D *wd) {
    for (auto &v : win_list)
        if (v && v.get() == wd) return true;
    return false;
}

// The image point under a pointer position of the drawing layer.
void image_point(WIN2D *wd, int lx, int ly, int *ix, int *iy) {
    // Layer y grows downwards while scrn2img counts up from the bottom edge yu. With xl 50 and yu
    // 400, the pointer (80, 390) is passed on as (30, 10).
    scrn2img(wd, lx - wd->xl, wd->yu - ly, ix, iy);
}

// A nonzero eor draws in invert mode on the screen, 0 draws into the backing pixmap.
void draw(MARKER *m, int eor, int colour) {
    if (m && mark_wd) draw_marker(m, img2scrn, mark_wd, eor, colour);
}

// The table is made when the first marker is wanted. A failed allocation is reported as false, not
// thrown.
bool ensure_table(WIN2D *wd) {
    if (wd->markers) return true;
    wd->markers.reset(new (std::nothrow) std::array<MARKER, VY_MAX_MARKERS>{});
    return wd->markers != nullptr;
}

// Reads through wd->markers, so the caller must have checked that the table exists.
bool any_in_use(const WIN2D *wd) {
    for (const MARKER &m : *wd->markers)
        if (m.type != MT_Unused) return true;
    return false;
}

// Ends a mode: the view's normal mouse and position readout come back.
void leave_mode() {
    // mark_wd is left set here, because marker_up and marker_del_up still draw after this call;
    // run_mode clears it when its loop ends.
    if (mark_wd) {
        ACsetdrag(0, mark_wd->win_id, 0, 0, 0, 0);
        mark_wd->rt_flags &= ~VY_RT_EXCLUDE;
        ACregister_usershow(mark_wd->win_id, mark_wd, show_posn, nullptr);
        mark_wd->marker_drag = MD_None;
    }
    // Takes off the region table that push_region put on. Each mode must do this exactly once, or
    // the view's own regions would not match.
    ms_oldreg();
    mark_running = false;
}

// Pushes a region table with one region over the image area; false (no
// mode) when no region can be made.
bool push_region(WIN2D *wd, ms_func b1d, ms_func b1u, ms_func b3u) {
    if (ms_newreg() != 0) return false;
    const int tag = ms_defreg(wd->xl, wd->yl, wd->xr, wd->yu);
    if (tag < 0) {
        // The new table is already in place here, so it has to come off again before failing.
        ms_oldreg();
        return false;
    }
    MS_REGION *r = (*regions)[static_cast<std::size_t>(tag)];
    // A null handler leaves the region with what ms_defreg gave it.
    if (b1d) r->b1d_func = b1d;
    if (b1u) r->b1u_func = b1u;
    if (b3u) r->b3u_func = b3u;
    r->arg = wd;
    r->win_id = wd->win_id;
    return true;
}

// Runs the mode's nested loop; a view that goes away ends it.
void run_mode(WIN2D *wd) {
    mark_wd = wd;
    mark_running = true;
    while (mark_running) {
        // Blocks until there is an event. The button handlers run inside this call and end the
        // loop through leave_mode.
        gtk_main_iteration_do(TRUE);
        // A mode ended by its handler has already dropped its regions, hence the test of
        // mark_running first. leave_mode can't be used for a lost view, as it writes to the view;
        // the marker pointers go too, since their table belonged to it.
        if (mark_running && !view_alive(wd)) {
            mark_wd = nullptr;
            new_mark = last_mark = nullptr;
            ms_oldreg();
            mark_running = false;
        }
    }
    mark_wd = nullptr;
}

// ---- Placing.

void marker_toggle(int x, int y, void *) {
    // Registered for both usershow callbacks. As it draws in invert mode, a second call at the
    // same position takes the shape off the screen again.
    if (!new_mark || !mark_wd) return;
    int ix = 0, iy = 0;
    image_point(mark_wd, x, y, &ix, &iy);
    switch (new_mark->type) {
    case MT_Rect:
    case MT_Line:
        new_mark->x2 = ix;
        new_mark->y2 = iy;
        break;
    case MT_Circle: {
        const double dx = ix - new_mark->x1, dy = iy - new_mark->y1;
        // The distance from centre to pointer, cut to whole pixels: centre (10, 10) and pointer
        // (13, 14) give 5.
        new_mark->r = static_cast<int>(std::sqrt(dx * dx + dy * dy));
        break;
    }
    case MT_Bomb:
        new_mark->x1 = ix;
        new_mark->y1 = iy;
        break;
    default:
        break;
    }
    draw(new_mark, 1, 255);
}

int marker_down(void *, void *, GdkEventButton *) {
    WIN2D *wd = mark_wd;
    if (!wd || !new_mark) return 0;
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    // marker_start sets this flag for the dragged shapes but not for a bomb site, so it is set
    // here for every type.
    wd->rt_flags |= VY_RT_EXCLUDE;
    int ix = 0, iy = 0;
    image_point(wd, mouse_dx, mouse_dy, &ix, &iy);
    // Without motion the second point is the first, a circle's radius 0.
    *new_mark = MARKER{new_mark->type, ix, iy, ix, iy, 0, 0, 0};
    ACregister_usershow(wd->win_id, wd, marker_toggle, marker_toggle);
    wd->marker_drag = MD_Draw;
    ms_capture = ms_get_reg(mouse_dx, mouse_dy, wd->win_id);
    return 0;
}

int marker_up(void *, void *, GdkEventButton *) {
    MARKER *m = new_mark;
    // The mode ends first, so that the invert drawing is over before the marker is drawn
    // permanently. This handler also finishes a move, with the marker find_marker picked.
    leave_mode();
    // x1 is still -1 from marker_start if no button press has stored a point.
    if (m && m->x1 >= 0) draw(m, 0, 255);
    new_mark = nullptr;
    return 0;
}

int marker_quit(void *, void *, GdkEventButton *) {
    // Gives the slot back to the table. Quitting a move or delete uses marker_move_quit instead,
    // which keeps the marker.
    if (new_mark) new_mark->type = MT_Unused;
    new_mark = nullptr;
    leave_mode();
    return 0;
}

// ---- Moving and deleting.

void find_marker(int x, int y, void *) {
    WIN2D *wd = mark_wd;
    if (!wd || !wd->markers) return;
    new_mark = nullptr;
    int mx = 0, my = 0;
    image_point(wd, x, y, &mx, &my);
    // Squared distance, so markers more than about 44721 pixels away are not picked.
    long long best = 2000000000;
    for (MARKER &m : *wd->markers) {
        if (m.type == MT_Unused) continue;
        int rx = m.x1, ry = m.y1;
        // Rectangles and lines are measured from their midpoint, (105, 70) for (10, 20) to (200,
        // 120); circles and bomb sites from x1, y1.
        if (m.type == MT_Rect || m.type == MT_Line) {
            rx = (m.x1 + m.x2) / 2;
            ry = (m.y1 + m.y2) / 2;
        }
        const long long d = static_cast<long long>(rx - mx) * (rx - mx) +
                            static_cast<long long>(ry - my) * (ry - my);
        // On equal distances the earlier slot wins.
        if (d < best) {
            best = d;
            new_mark = &m;
        }
    }
    // The former pick goes back to the normal colour before the new one is highlighted, so that
    // where they overlap the highlight stays on top.
    if (last_mark && last_mark != new_mark) draw(last_mark, 0, 255);
    if (new_mark) draw(new_mark, 0, 245);
    last_mark = new_mark;
}

void marker_move_toggle(int x, int y, void *) {
    if (!new_mark || !mark_wd) return;
    int ix = 0, iy = 0;
    image_point(mark_wd, x, y, &ix, &iy);
    // Both points shift by the same amount, so the shape keeps its size. A circle's radius is not
    // touched.
    new_mark->x1 = ix + x1_offset;
    new_mark->y1 = iy + y1_offset;
    new_mark->x2 = ix + x2_offset;
    new_mark->y2 = iy + y2_offset;
    draw(new_mark, 1, 255);
}

int marker_move_down(void *, void *, GdkEventButton *) {
    WIN2D *wd = mark_wd;
    if (!wd) return 0;
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    if (!new_mark) return 0;
    int ix = 0, iy = 0;
    image_point(wd, mouse_dx, mouse_dy, &ix, &iy);
    x1_offset = new_mark->x1 - ix;
    y1_offset = new_mark->y1 - iy;
    x2_offset = new_mark->x2 - ix;
    y2_offset = new_mark->y2 - iy;
    // Replaces find_marker as the callback, which fixes the pick for the rest of the drag.
    ACregister_usershow(wd->win_id, wd, marker_move_toggle, marker_move_toggle);
    wd->marker_drag = MD_Move;
    ms_capture = ms_get_reg(mouse_dx, mouse_dy, wd->win_id);
    return 0;
}

int marker_move_quit(void *, void *, GdkEventButton *) {
    new_mark = nullptr;
    leave_mode();
    return 0;
}

int marker_del_up(void *, void *, GdkEventButton *) {
    MARKER *m = new_mark;
    leave_mode();
    if (m) {
        // Must come before the type is reset, because draw_marker draws nothing for a free slot.
        draw(m, 0, 0);
        m->type = MT_Unused;
    }
    new_mark = nullptr;
    return 0;
}

// The move and delete modes: pick the nearest marker as the pointer moves.
int pick_mode(MainWin *mwp, bool deleting) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->markers || mark_running) return -1;
    wd->markers_on = 1;
    if (!any_in_use(wd)) {
        if (!deleting) {
            std::printf("No markers to move\n");
            std::fflush(stdout);
        }
        return -1;
    }
    // Pointers left from an earlier mode must not be redrawn or picked in this one.
    last_mark = new_mark = nullptr;
    // Deleting acts on the button release alone; moving needs the press as well, to take the
    // offsets.
    const bool ok = deleting ? push_region(wd, nullptr, marker_del_up, marker_move_quit)
                             : push_region(wd, marker_move_down, marker_up, marker_move_quit);
    if (!ok) return -1;
    mark_wd = wd;
    ACregister_usershow(wd->win_id, wd, find_marker, nullptr);
    wd->rt_flags |= VY_RT_EXCLUDE;
    wd->marker_drag = MD_Find;
    run_mode(wd);
    return 0;
}

} // namespace

int marker_start(MainWin *mwp, int type) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || mark_running) return -1;
    cur_win = wd;
    if (!ensure_table(wd)) return -1;
    wd->markers_on = 1;
    MARKER *slot = nullptr;
    for (MARKER &m : *wd->markers)
        if (m.type == MT_Unused) {
            slot = &m;
            break;
        }
    if (!slot) {
        std::printf("No more markers available\n");
        std::fflush(stdout);
        return -1;
    }
    // The slot is filled only after this succeeds, so a failure leaves it free.
    if (!push_region(wd, marker_down, marker_up, marker_quit)) return -1;
    *slot = MARKER{type, -1, 0, 0, 0, 0, 0, 0};
    new_mark = slot;
    if (type != MT_Bomb) {
        ACsetdrag(3, wd->win_id, wd->xl, wd->yl, wd->xr, wd->yu);
        wd->rt_flags |= VY_RT_EXCLUDE;
    }
    run_mode(wd);
    return 0;
}

int marker_add_rect(MainWin *mwp) {
    return marker_start(mwp, MT_Rect);
}
int marker_add_line(MainWin *mwp) {
    return marker_start(mwp, MT_Line);
}
int marker_add_circle(MainWin *mwp) {
    return marker_start(mwp, MT_Circle);
}
int marker_add_bomb(MainWin *mwp) {
    return marker_start(mwp, MT_Bomb);
}

int marker_move(MainWin *mwp) {
    return pick_mode(mwp, false);
}

int marker_del(MainWin *mwp) {
    return pick_mode(mwp, true);
}

int marker_test(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !ensure_table(wd)) return -1;
    wd->markers_on = 1;
    // Drops whatever markers the view had. Nothing is drawn here; the set appears with the next
    // replot_2d of this view.
    wd->markers->fill(MARKER{});
    auto &m = *wd->markers;
    m[0] = MARKER{MT_Rect, 10, 20, 200, 120, 0, 0, 0};
    // Same corners as the rectangle, so the line is its diagonal.
    m[1] = MARKER{MT_Line, 10, 20, 200, 120, 0, 0, 0};
    m[2] = MARKER{MT_Circle, 200, 300, 0, 0, 0, 0, 100};
    m[3] = MARKER{MT_Bomb, 400, 300, 0, 0, 0, 0, 0};
    return 0;
}

int marker_show(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->markers) return -1;
    wd->markers_on = 1;
    replot_2d(0, 0, 0);
    return 0;
}

int marker_hide(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    // The table is kept, so marker_show can bring the same markers back.
    if (wd) wd->markers_on = 0;
    replot_2d(0, 0, 0);
    return 0;
}

int marker_del_all(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->markers) return -1;
    // Done before the table is freed, so the handlers of a running mode find null and not a
    // dangling pointer.
    if (new_mark || last_mark) new_mark = last_mark = nullptr;
    wd->markers.reset();
    wd->markers_on = 0;
    return 0;
}

int clear_this(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (wd && wd->img && wd->img->recollect) wd->img->recollect(wd->img);
    return 0;
}
