// What a user does with a 2D view: the mouse region over the view (a left
// drag zooms to the dragged area, a left click re-centres, a middle click
// zooms out), the choice of the current view, the view commands, the
// redraw that every one of them ends in, and automatic colour scaling.

#include "vyld/drawing/regions.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/menus.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/toolbar2d.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

WIN2D *cur_win = nullptr;
int clearable = 0;
int menu_mx = 0, menu_my = 0;

namespace {

int ignore_b1up = 0;

} // namespace

WIN2D *addressed_2d(MainWin *mwp) {
    if (mwp) cur_win = as_win2d(mwp->curr_win);
    return cur_win;
}

int menu2d(WIN2D *wd) {
    for (int &tag : wd->tags) {
        if (tag != -1) ms_relreg(tag);
        tag = -1;
    }
    const int tag = ms_defreg(wd->xl, wd->yl, wd->xr, wd->yu);
    if (tag < 0) return 1;
    wd->tags[0] = tag;
    MS_REGION *r = (*regions)[static_cast<std::size_t>(tag)];
    r->b1d_func = m2d_but1d;
    r->b1u_func = m2d_but1u;
    r->b2d_func = m2d_but2d;
    r->b2u_func = m2d_but2u;
    r->b3d_func = m2d_but3d;
    r->b3u_func = m2d_but3u;
    r->arg = wd;
    r->win_id = wd->win_id;
    clearable = wd->img && wd->img->recollect && vis_clear ? 1 : 0;
    return 0;
}

int select_cur_win2d(WIN2D *wd) {
    MainWin *mwp = wd->win_id.main_win;
    if (!mwp) return 0;
    WIN2D *previous = as_win2d(mwp->curr_win);
    int changed = 0;
    if (wd != previous && wd->win_id.frame && wd->win_id.label) {
        if (previous && previous->win_id.frame) {
            gtk_frame_set_shadow_type(GTK_FRAME(previous->win_id.frame), GTK_SHADOW_OUT);
            if (previous->win_id.label)
                gtk_label_set_attributes(GTK_LABEL(previous->win_id.label), ACNormal());
        }
        gtk_frame_set_shadow_type(GTK_FRAME(wd->win_id.frame), GTK_SHADOW_IN);
        gtk_label_set_attributes(GTK_LABEL(wd->win_id.label), ACBold());
        pal_label_view(mwp, wd);
        toolbar_set_tf(mwp, wd->img);
        changed = 1;
    }
    mwp->curr_win = wd;
    return changed;
}

int m2d_but1d(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN2D *>(vp);
    menu_mx = mouse_dx;
    menu_my = mouse_dy;
    if (select_cur_win2d(wd)) {
        ignore_b1up = 1;
        return 0;
    }
    ignore_b1up = 0;
    ACsetdrag(1, wd->win_id, mouse_dx, mouse_dy, 0, 0);
    wd->rt_flags |= VY_RT_EXCLUDE;
    ms_capture = ms_get_reg(mouse_dx, mouse_dy, wd->win_id);
    return 0;
}

int m2d_but1u(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN2D *>(vp);
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    wd->rt_flags &= ~VY_RT_EXCLUDE;
    if (ignore_b1up) return 0;
    cur_win = wd;
    if (std::abs(mouse_dx - mouse_ux) > 7 || std::abs(mouse_dy - mouse_uy) > 7)
        zarea_2d(wd, mouse_dx - wd->xl, wd->yu - mouse_dy, mouse_ux - wd->xl, wd->yu - mouse_uy);
    else
        pan_2d(wd, mouse_dx - wd->xl, wd->yu - mouse_dy);
    replot_2d(0, 0, 0);
    return 0;
}

int m2d_but2d(void *vp, void *, GdkEventButton *) {
    select_cur_win2d(static_cast<WIN2D *>(vp));
    return 0;
}

int m2d_but2u(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN2D *>(vp);
    cur_win = wd;
    zoom_2d(wd, 0.5, mouse_ux - wd->xl, wd->yu - mouse_uy);
    replot_2d(0, 0, 0);
    return 0;
}

int m2d_but3d(void *vp, void *, GdkEventButton *event) {
    auto *wd = static_cast<WIN2D *>(vp);
    select_cur_win2d(wd);
    cur_win = wd;
    menu_mx = mouse_dx;
    menu_my = mouse_dy;
    text_menu(image_menu, nullptr, event);
    return 0;
}

int m2d_but3u(void *, void *, GdkEventButton *) {
    return 0;
}

int zin2d(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) {
        zoom_2d(wd, 2.0, menu_mx - wd->xl, wd->yu - menu_my);
        replot_2d(0, 0, 0);
    }
    return 0;
}

int zout2d(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) {
        zoom_2d(wd, 0.5, menu_mx - wd->xl, wd->yu - menu_my);
        replot_2d(0, 0, 0);
    }
    return 0;
}

int zall2d(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) {
        zall_2d(wd);
        replot_2d(0, 0, 0);
    }
    return 0;
}

int update2d(MainWin *mwp) {
    if (addressed_2d(mwp)) replot_2d(1, 0, 1);
    return 0;
}

int recalculate(MainWin *mwp) {
    if (addressed_2d(mwp)) replot_2d(0, 1, 1);
    return 0;
}

int win_close(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) free_win(wd);
    return 0;
}

void win2d_update(view *v) {
    if (WIN2D *wd = as_win2d(v)) {
        cur_win = wd;
        replot_2d(1, 0, 1);
    }
}

void win2d_autoscale(view *v) {
    if (WIN2D *wd = as_win2d(v)) {
        cur_win = wd;
        auto_scale_2d(wd);
        replot_2d(0, 0, 1);
    }
}

int link_state = 0;

namespace {

// Every other 2D view of the table that links reach: not a context
// master, with an image.
template <typename F> void for_linked(WIN2D *except, F f) {
    for (auto &w : win_list) {
        WIN2D *v = as_win2d(w.get());
        if (!v || v == except || v->context_master == 1 || !v->img) continue;
        f(v);
    }
}

// Scaled as real values (unsigned words beyond the signed range among them).
bool float_type(const WIN2D *wd) {
    return scales_as_real(wd);
}

// The context master of a view receives its image and range.
void follow_master(WIN2D *wd, int replot_context, bool with_max) {
    WIN2D *master = as_win2d(wd->sibling);
    if (!master || master->context_master != 1) return;
    master->img = wd->img;
    master->min_disp = wd->min_disp;
    if (with_max) master->max_disp = wd->max_disp;
    hide_cont2d(wd);
    if (replot_context) {
        plot2d_text(master);
        plot_2d(master, 1, 0);
    }
    show_cont2d(wd);
}

} // namespace

int replot_2d(int do_update, int do_recalculate, int replot_context) {
    // An image updated here is drawn as it is.
    const RefreshRound round;
    WIN2D *wd = cur_win;
    if (link_state != 0) {
        for (auto &w : win_list) {
            WIN2D *v = as_win2d(w.get());
            if (!v || v->context_master == 1 || !v->img) continue;
            if (do_update) refresh_image(v->img, v->win_id.main_win);
            if (do_recalculate && v->img->recalculate) v->img->recalculate(v->img);
        }
    } else {
        IMAGE *img = wd ? wd->img : nullptr;
        if (!img) return -1;
        if (do_update && refresh_image(img, wd->win_id.main_win) < 0) return -1;
        if (do_recalculate && img->recalculate) img->recalculate(img);
    }
    IMAGE *cur = wd ? wd->img : nullptr;
    if ((link_state & 1) && cur) {
        for_linked(wd, [&](WIN2D *v) {
            if (float_type(wd)) {
                if (float_type(v)) {
                    v->max_disp = wd->max_disp;
                    v->min_disp = wd->min_disp;
                    v->img->float2i_m = cur->float2i_m;
                    v->img->float2i_c = cur->float2i_c;
                } else {
                    std::printf("Cannot link scaling on image %s because it not FLOAT\n",
                                v->img->title);
                }
            } else if (cur->data_type == 1) {
                if (v->img->data_type == 1 && !float_type(v)) {
                    v->max_disp = wd->max_disp;
                    v->min_disp = wd->min_disp;
                } else {
                    std::printf("Cannot link scaling on image %s because it not LONG\n",
                                v->img->title);
                }
            }
        });
    }
    if ((link_state & 2) && cur) {
        for_linked(wd, [&](WIN2D *v) {
            if (v->img->num_x == cur->num_x && v->img->num_y == cur->num_y) {
                v->img_x = wd->img_x;
                v->img_y = wd->img_y;
                v->x_rep = wd->x_rep;
                v->y_rep = wd->y_rep;
                v->x_mag = wd->x_mag;
                v->y_mag = wd->y_mag;
            } else {
                std::printf("Cannot link zoom to %s because it is a different size\n",
                            v->img->title);
            }
        });
    }
    if (link_state != 0) {
        for (auto &w : win_list) {
            WIN2D *v = as_win2d(w.get());
            if (!v || v->context_master == 1) continue;
            if (v->img) plot_2d(v, 1, 0);
            follow_master(v, replot_context, true);
        }
    } else if (wd) {
        plot_2d(wd, 1, 0);
        follow_master(wd, replot_context, false);
    }
    if (wd && wd->markers_on && wd->markers)
        for (const MARKER &m : *wd->markers) draw_marker(wd, m);
    return 0;
}

int link_both(MainWin *mwp) {
    addressed_2d(mwp);
    if (link_state != 3) {
        link_state = 3;
        replot_2d(0, 0, 0);
    }
    return 0;
}

int link_scaling(MainWin *mwp) {
    addressed_2d(mwp);
    // The redraw runs under the links as they were.
    if (link_state == 0 || link_state == 2) replot_2d(0, 0, 0);
    link_state = 1;
    return 0;
}

int link_zoom(MainWin *mwp) {
    addressed_2d(mwp);
    if (link_state == 0 || link_state == 1) replot_2d(0, 0, 0);
    link_state = 2;
    return 0;
}

int link_off(MainWin *mwp) {
    addressed_2d(mwp);
    link_state = 0;
    return 0;
}

int enb_hex_posn(MainWin *) {
    posn2d_hex = 1;
    return 0;
}

int dis_hex_posn(MainWin *) {
    posn2d_hex = 0;
    return 0;
}

namespace {

// The range of an image's finite values.
struct FiniteRange {
    bool readable = false, found = false;
    bool fraction = false; // a value strictly between 0 and 1
    double min = 0, max = 0;
};

FiniteRange finite_range(IMAGE *img) {
    FiniteRange r;
    std::vector<double> row(static_cast<std::size_t>(std::max(img->num_x, 0)));
    if (row.empty()) return r;
    for (Coord y = 0; y < img->num_y; ++y) {
        if (!img_read_doubles(img, 0, y, img->num_x, row.data())) return r;
        for (double v : row) {
            if (!std::isfinite(v)) continue;
            r.min = r.found ? std::min(r.min, v) : v;
            r.max = r.found ? std::max(r.max, v) : v;
            r.fraction = r.fraction || (v > 0 && v < 1);
            r.found = true;
        }
    }
    r.readable = true;
    return r;
}

} // namespace

int auto_scale_2d(WIN2D *wd) {
    IMAGE *img = wd->img;
    if (!img) return 1;
    // Up to date for the scaling and for the view's next drawing.
    refresh_image(img, wd->win_id.main_win);
    img->updated = 1;
    // Unsigned words are scaled as integers while the signed range holds
    // them all, else as real values.
    bool beyond_int = false;
    if (mod_unsigned_words(img)) {
        double top = 0, bottom = 0;
        if (img_dmaxmin(img, -1, &top, &bottom) != 0) {
            std::fprintf(stderr, "Error reading max / min\n");
            return 1;
        }
        beyond_int = top > INT_MAX;
        if (!beyond_int) {
            img->float2i_m = 1;
            img->float2i_c = 0;
            wd->float_flags &= ~2;
        }
    }
    if (img->data_type != 3 && img->data_type != 4 && !beyond_int) {
        DLong max = 0, min = 0;
        if (img_imaxmin(img, -1, &max, &min) != 0) {
            std::fprintf(stderr, "Error reading max / min\n");
            return 1;
        }
        std::printf("Auto scaling: Measured min = %d, max = %d\n", min, max);
        wd->max_disp = max;
        wd->min_disp = 0;
        return 0;
    }
    // The range of the finite values, in double whatever the data type:
    // values that are not finite have no place on any scale.
    const FiniteRange r = finite_range(img);
    if (!r.readable) {
        std::fprintf(stderr, "Error measuring max / min \n");
        return 1;
    }
    wd->max_disp = VY_MAX_IMAGE_COLOUR;
    wd->min_disp = 0;
    if (!r.found) {
        // Every value shows in the one colour of values that are not finite
        // (display value 0), as such values do in every other image.
        std::printf("Image %s holds no finite value: shown in one colour\n", img->title);
        img->float2i_m = 1;
        img->float2i_c = 0;
        wd->float_flags |= 2;
        return 0;
    }
    double min = r.min;
    const double max = r.max;
    std::printf("Measured %g < image < %g\n", min, max);
    if (min > 0 && max > 0 && max / 10 > min) min = 0;
    const bool int_as_float = min >= 0 && max <= INT_MAX && !r.fraction;
    if (int_as_float && !(wd->float_flags & 1)) {
        std::printf("Guessing this is an integer image stored as floats\n");
        wd->max_disp = float_to_dlong(max);
        img->float2i_m = 1;
        img->float2i_c = 0;
        wd->float_flags &= ~2;
        return 0;
    }
    // colour = slope * value + offset, min to colour 0 and max to the top
    // colour; halves keep the span of two finite ends finite.  A flat
    // image is scaled over a range of one, as integer images are.
    const double slope = max > min ? 0.5 * VY_MAX_IMAGE_COLOUR / (0.5 * max - 0.5 * min)
                                   : double{VY_MAX_IMAGE_COLOUR};
    img->float2i_m = slope;
    img->float2i_c = -min * slope;
    wd->float_flags |= 2;
    return 0;
}
