// Zoom and pan of 2D views, the mapping between view and image
// coordinates, and the overlays other operations draw on a view.
//
// View coordinates count x from the left and y from the top of the
// drawing area; a replication r >= 1 shows an image pixel r screen pixels
// wide, r <= -2 sums |r| image pixels into one screen pixel.

#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Corners of the context rectangle last drawn, in layer coordinates;
// sxl -1 when none is drawn.
int sxl = -1, syl = 0, sxr = 0, syu = 0;

// A view distance in image pixels, and an image distance in view pixels.
int view_to_image(int d, int rep) {
    return rep > 0 ? d / rep
                   : static_cast<int>(
                         std::clamp<std::int64_t>(std::int64_t{d} * -rep, INT_MIN, INT_MAX));
}

int image_to_view(int e, int rep) {
    return rep > 0
               ? static_cast<int>(std::clamp<std::int64_t>(std::int64_t{e} * rep, INT_MIN, INT_MAX))
               : e / -rep;
}

// The image row or column `span` view pixels hold.
std::int64_t span_in_image(int span, int rep) {
    return rep > 0 ? span / rep : std::int64_t{span} * -rep;
}

// The first image column (row) of a view of `size` pixels centred on c.
int place_one(int c, int size, int rep, int img_size) {
    std::int64_t start = 0;
    if (rep > 0) {
        start = c - size / (2 * rep);
        if (start + size / rep > img_size) start = img_size - size / rep;
    } else {
        const std::int64_t k = -rep;
        start = c - (size * k) / 2;
        if (start + size * k > img_size) start = img_size - size * k;
    }
    return static_cast<int>(std::clamp<std::int64_t>(start, 0, INT_MAX));
}

void place(WIN2D *wd, int cx, int cy) {
    wd->img_x = place_one(cx, wd->width, wd->x_rep, wd->img_wid);
    wd->img_y = place_one(cy, wd->height, wd->y_rep, wd->img_hgt);
}

void image_point(const WIN2D *wd, int wcx, int wcy, int *cx, int *cy) {
    *cx = wd->img_x + view_to_image(wcx, wd->x_rep);
    *cy = wd->img_y + view_to_image(wcy, wd->y_rep);
}

// Steps after a new magnification: back to the fit unless zoomed in beyond
// it both ways, else centred on (cx, cy).
void settle(WIN2D *wd, int cx, int cy) {
    wd->x_rep = mag2rep(wd->x_mag);
    wd->y_rep = mag2rep(wd->y_mag);
    if (!(wd->x_rep > wd->x_rep_out && wd->y_rep > wd->y_rep_out))
        zall_2d(wd);
    else
        place(wd, cx, cy);
}

// Magnifications that make a box of bw x bh image pixels fill the view.
void fit_box(WIN2D *wd, int bw, int bh) {
    wd->x_mag = static_cast<double>(wd->width) / bw;
    wd->y_mag = static_cast<double>(wd->height) / bh;
    if (wd->img_asp > 0) {
        wd->x_mag = std::min(wd->x_mag, wd->img_asp * wd->y_mag);
        wd->y_mag = wd->x_mag / wd->img_asp;
    }
}

// A box given on `on` in view coordinates: its size and centre in image pixels.
void box_in_image(const WIN2D *on, int x1, int y1, int x2, int y2, int *bw, int *bh, int *cx,
                  int *cy) {
    *bw = view_to_image(std::abs(x2 - x1), on->x_rep);
    *bh = view_to_image(std::abs(y2 - y1), on->y_rep);
    image_point(on, (x1 + x2) >> 1, (y1 + y2) >> 1, cx, cy);
}

// The rectangle of a context view's area on its master, in XOR.
void draw_context_rect(WIN2D *master) {
    if (ACset_win(master->win_id) < 0) return;
    // Drawn over the picture: continuous update draws the view afresh.
    master->rt_drawn = 0;
    ACpencolour(255);
    ACsetdrawmode(3);
    ACmove_to(sxl, syl);
    ACrect_to(sxr, syu);
    ACsetdrawmode(0);
    ACrepaint_win(master->win_id);
}

// Starts an overlay on the view's pixmap in invert mode.
bool begin_overlay(WIN2D *wd) {
    if (ACset_win(wd->win_id) < 0) return false;
    // Drawn over the picture: continuous update draws the view afresh.
    wd->rt_drawn = 0;
    ACpencolour(255);
    ACsetdrawmode(9);
    return true;
}

} // namespace

int mag2rep(double mag) {
    if (!(mag > 0)) return -2;
    if (mag >= 1) return static_cast<int>(std::min(mag, static_cast<double>(INT_MAX / 2)));
    const double inv = std::min(1 / mag + 0.999, static_cast<double>(INT_MAX / 2));
    const int t = static_cast<int>(inv);
    return t > 1 ? -t : -2;
}

int zoom_2d(WIN2D *wd, double mag, int wcx, int wcy) {
    return cont_zoom_2d(wd, mag, wcx, wcy, wd);
}

int zarea_2d(WIN2D *wd, int x1, int y1, int x2, int y2) {
    return cont_zarea_2d(wd, x1, y1, x2, y2, wd);
}

void pan_2d(WIN2D *wd, int wcx, int wcy) {
    cont_pan_2d(wd, wcx, wcy, wd);
}

int zall_2d(WIN2D *wd) {
    wd->x_rep = wd->x_rep_out;
    wd->y_rep = wd->y_rep_out;
    wd->x_mag = wd->x_mag_out;
    wd->y_mag = wd->y_mag_out;
    wd->img_x = wd->img_y = 0;
    return 0;
}

int scrn2img(WIN2D *wd, int wx, int wy, int *ix, int *iy) {
    const std::int64_t x = std::int64_t{wd->img_x} + view_to_image(wx, wd->x_rep);
    const std::int64_t y = std::int64_t{wd->img_y} + view_to_image(wy, wd->y_rep);
    *ix = static_cast<int>(std::clamp<std::int64_t>(x, 0, std::max(0, wd->img_wid - 1)));
    *iy = static_cast<int>(std::clamp<std::int64_t>(y, 0, std::max(0, wd->img_hgt - 1)));
    return 0;
}

void img2scrn(view *v, int ix, int iy, int *wx, int *wy) {
    const WIN2D *wd = as_win2d(v);
    if (!wd) {
        *wx = ix;
        *wy = iy;
        return;
    }
    *wx = image_to_view(ix - wd->img_x, wd->x_rep);
    *wy = image_to_view(iy - wd->img_y, wd->y_rep);
}

int cont_zoom_2d(WIN2D *wd, double mag, int wcx, int wcy, WIN2D *swd) {
    int cx = 0, cy = 0;
    image_point(wd, wcx, wcy, &cx, &cy);
    swd->x_mag *= mag;
    swd->y_mag *= mag;
    settle(swd, cx, cy);
    return 0;
}

int cont_zarea_2d(WIN2D *wd, int x1, int y1, int x2, int y2, WIN2D *swd) {
    int bw = 0, bh = 0, cx = 0, cy = 0;
    box_in_image(wd, x1, y1, x2, y2, &bw, &bh, &cx, &cy);
    // A box of no image pixels changes nothing.
    if (bw == 0 || bh == 0) return 0;
    fit_box(swd, bw, bh);
    settle(swd, cx, cy);
    return 0;
}

void cont_pan_2d(WIN2D *wd, int wcx, int wcy, WIN2D *swd) {
    int cx = 0, cy = 0;
    image_point(wd, wcx, wcy, &cx, &cy);
    place(swd, cx, cy);
}

int show_cont2d(view *v) {
    WIN2D *slave = as_win2d(v);
    WIN2D *master = slave ? as_win2d(slave->sibling) : nullptr;
    if (!master) return -1;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    img2scrn(master, slave->img_x, slave->img_y, &x1, &y1);
    img2scrn(master, static_cast<int>(slave->img_x + span_in_image(slave->width, slave->x_rep)),
             static_cast<int>(slave->img_y + span_in_image(slave->height, slave->y_rep)), &x2, &y2);
    auto cx = [&](int x) { return master->xl + std::clamp(x, 0, master->width - 1); };
    auto cy = [&](int y) { return master->yu - std::clamp(y, 0, master->height - 1); };
    sxl = cx(x1);
    syl = cy(y1);
    sxr = cx(x2);
    syu = cy(y2);
    draw_context_rect(master);
    return 0;
}

int hide_cont2d(view *v) {
    WIN2D *slave = as_win2d(v);
    WIN2D *master = slave ? as_win2d(slave->sibling) : nullptr;
    if (!master) return v && v->sibling ? 0 : -1;
    if (sxl >= 0) draw_context_rect(master);
    sxl = -1;
    return 0;
}

void show_rect2d(WIN2D *wd, int x1, int y1, int x2, int y2) {
    int a = 0, b = 0, c = 0, d = 0;
    img2scrn(wd, x1, y1, &a, &b);
    img2scrn(wd, x2, y2, &c, &d);
    auto lx = [&](int x) { return wd->xl + std::clamp(x, 0, wd->width - 1); };
    auto ly = [&](int y) { return wd->yu - std::clamp(y, 0, wd->height - 1); };
    const int left = std::min(lx(a), lx(c)), right = std::max(lx(a), lx(c));
    const int bottom = std::min(ly(b), ly(d)), top = std::max(ly(b), ly(d));
    if (!begin_overlay(wd)) return;
    ACmove_to(left, bottom);
    ACrect_to(right, top);
    ACsetdrawmode(0);
    ACrepaint_rect(wd->win_id, left, bottom - 1, right - left + 2, top - bottom + 2);
}

void show_hozsec(WIN2D *wd, int y1) {
    int col = 0, row = 0;
    img2scrn(wd, 0, y1, &col, &row);
    if (row < 0 || row >= wd->height || !begin_overlay(wd)) return;
    ACmove_to(wd->xl, wd->yu - row);
    ACline_to(wd->xr, wd->yu - row);
    ACsetdrawmode(0);
    ACrepaint_rect(wd->win_id, wd->xl, wd->yu - row - 1, wd->xr - wd->xl + 1, 2);
}

void show_vertsec(WIN2D *wd, int x1) {
    int col = 0, row = 0;
    img2scrn(wd, x1, 0, &col, &row);
    if (col < 0 || col >= wd->width || !begin_overlay(wd)) return;
    ACmove_to(wd->xl + col, wd->yu);
    ACline_to(wd->xl + col, wd->yl);
    ACsetdrawmode(0);
    ACrepaint_rect(wd->win_id, wd->xl + col, wd->yl, 2, wd->yu - wd->yl);
}
