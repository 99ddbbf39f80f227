// Markers of 2D views: rectangles, lines, circles and bomb sites drawn
// over the image, permanently into the backing pixmap or in invert mode on
// the screen while they are dragged.

#include "vyld/drawing/drawing.h"
#include "vyld/views/common/views.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>

namespace {

constexpr int kBombRadius = 10;
constexpr int kBombArm = 15;

// The drawing layer keeps coordinates within what X can draw.
int clamp_coord(int v) {
    if (v > 16383) return 16384;
    if (v < -16383) return -16383;
    return v;
}

struct Point {
    int x, y;
    int raw_x; // the offset from the image area's left edge, unclamped
};

Point to_layer(const WIN2D *wd, img2scrn_fn conv, view *w, int ix, int iy) {
    int sx = 0, sy = 0;
    conv(w, ix, iy, &sx, &sy);
    const long long x = static_cast<long long>(wd->xl) + sx;
    const long long y = static_cast<long long>(wd->yu) - sy;
    return {clamp_coord(static_cast<int>(std::clamp<long long>(x, -100000, 100000))),
            clamp_coord(static_cast<int>(std::clamp<long long>(y, -100000, 100000))), sx};
}

} // namespace

int draw_marker(const MARKER *m, img2scrn_fn conv, view *w, int eor_mode, int colour) {
    if (!m || m->x1 < 0) return -1;
    WIN2D *wd = as_win2d(w);
    if (!wd || !conv) return -1;
    // A free slot draws nothing: the target is left alone.
    if (m->type < MT_Rect || m->type > MT_Line) return 0;
    if ((eor_mode ? ACset_onscreen(wd->win_id) : ACset_win(wd->win_id)) < 0) return -1;
    ACsetdrawmode(eor_mode ? 9 : 0);
    ACpencolour(colour == 255 ? 241 : colour);
    const Point p1 = to_layer(wd, conv, w, m->x1, m->y1);
    switch (m->type) {
    case MT_Rect:
    case MT_Line: {
        const Point p2 = to_layer(wd, conv, w, m->x2, m->y2);
        ACmove_to(p1.x, p1.y);
        if (m->type == MT_Rect)
            ACrect_to(p2.x, p2.y);
        else
            ACline_to(p2.x, p2.y);
        break;
    }
    case MT_Circle: {
        const Point edge = to_layer(wd, conv, w, m->x1 + m->r, m->y1);
        ACmove_to(p1.x, p1.y);
        ACcircle(edge.raw_x - p1.raw_x);
        break;
    }
    case MT_Bomb:
        ACmove_to(p1.x, p1.y);
        ACcircle(kBombRadius);
        ACmove_to(p1.x - kBombArm, p1.y);
        ACline_to(p1.x + kBombArm, p1.y);
        ACmove_to(p1.x, p1.y - kBombArm);
        ACline_to(p1.x, p1.y + kBombArm);
        break;
    default:
        break;
    }
    ACsetdrawmode(0);
    if (!eor_mode) ACrepaint_win(wd->win_id);
    return 0;
}

void draw_marker(view *w, const MARKER &m) {
    draw_marker(&m, img2scrn, w, 0, 255);
}
