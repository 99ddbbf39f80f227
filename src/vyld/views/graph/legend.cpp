// The legend of a graph window: the choice among line, grid and right-hand
// layouts from the number of curves, the lengths of their titles and the
// size of the graph (taking its room from the curve area), the entries
// drawn for each curve, and the mouse regions over them that toggle a
// curve between normal and bold.  Text is reckoned at 10 pixels per
// character.

#include "vyld/views/graph/graph.h"

#include "vyld/drawing/regions.h"
#include "vyld/frame/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// plot_1d_setup_legend must run before plot_1d_legend: it picks the type and stores the position,
// column count and text room in the window, which drawing only reads. It also shrinks the curve
// area it measures, so calling it again without resetting that area narrows the graph further.
constexpr int kCharWidth = 10;
constexpr int kGridCell = 80; // pixels of one grid box (8 characters)

std::size_t text_len(const char *s) {
    return std::strlen(s);
}

// A title's short length: its short title's when there is one.
std::size_t short_len(const IMAGE *img) {
    return img->stitle[0] ? text_len(img->stitle) : text_len(img->title);
}

bool is_grid(LegendType t) {
    return t == GridFull || t == GridShort || t == GridTrunc || t == PartialGridShort ||
           t == PartialGridTrunc;
}

bool is_right(LegendType t) {
    return t == RightFull || t == RightShort || t == RightTrunc;
}

// The first n characters of s (all of it when shorter or n is negative).
std::string cut(const std::string &s, long n) {
    // A negative n returns the whole string, so callers that compute a room clamp it at 0 first to
    // get an empty text instead.
    if (n < 0 || static_cast<std::size_t>(n) >= s.size()) return s;
    return s.substr(0, static_cast<std::size_t>(n));
}

// An image title as a legend shows it: the short title when the title is
// longer than the room, cut to the room when that is below 172.
std::string shown_title(const IMAGE *img, int maxlen) {
    std::string t = img->title;
    if (static_cast<long>(t.size()) > maxlen && img->stitle[0]) t = img->stitle;
    if (maxlen < 172) t = cut(t, std::max(maxlen, 0));
    return t;
}

// The row's own label, or null when the image gives none.
const char *row_label(const CURVE_DEF &cd) {
    if (!cd.img->getlabel) return nullptr;
    const char *l = cd.img->getlabel(cd.img, cd.row);
    return l && *l ? l : nullptr;
}

// A tag of -1 means the curve has no mouse region; resetting it makes a second release harmless
// and lets place_region define a new region later.
void release_entry(CURVE_DEF &cd) {
    if (cd.tag >= 0) ms_relreg(cd.tag);
    cd.tag = -1;
}

// Defines or moves the entry's mouse region.
void place_region(WIN1D *wd, CURVE_DEF &cd, int xl, int yl, int xr, int yu) {
    if (cd.tag == -1) {
        cd.tag = ms_defreg(xl, yl, xr, yu);
        if (cd.tag < 0) return;
    } else {
        ms_change_reg(cd.tag, xl, yl, xr, yu);
    }
    // The region keeps a pointer to the curve's own slot, so the slot must stay where it is while
    // the region exists. The fields are set again on each draw, also for a region that was only
    // moved.
    MS_REGION *r = (*regions)[static_cast<std::size_t>(cd.tag)];
    if (!r) return;
    r->b1d_func = legend_down;
    r->b1u_func = legend_up;
    r->arg = wd;
    r->arg2 = &cd;
    r->win_id = wd->win_id;
}

// The sample box lies left of legend_x, from lx - 24 to lx - 8, with line and marker through its
// middle at y + 8. Only this box takes the mouse, not the text.
void draw_line_entry(WIN1D *wd, int c, CURVE_DEF &cd, int y) {
    const bool bold = cd.line_width > 1;
    ACgraphcolour(c, col_grf_back, bold, 0);
    const std::string text = legend_line_text(wd, cd);
    const int lx = wd->legend_x;
    ACmove_to(lx - 8, y + 1);
    if (cd.line_width >= 2)
        ACfilledrect_by(-16, 14);
    else
        ACrect_by(-16, 14);
    if (cd.line_type != 0) {
        ACmove_to(lx - 8, y + 8);
        ACline_by(-16, 0);
    }
    if (cd.mark_type != 0) plot_marker(lx - 16, y + 8, &cd);
    ACtextorg(3);
    ACplotcurs(lx, y);
    ACputs(text.c_str());
    place_region(wd, cd, lx - 24, y, lx - 8, y + 15);
}

// The curves of one image from slot c on, up to the first curve of
// another image.
int run_length(const WIN1D *wd, std::size_t c) {
    // Empty slots are skipped without ending the run: slots A, empty, A, B counted from the first
    // give 2.
    const IMAGE *img = wd->curve[c].img;
    int n = 0;
    for (; c < wd->curve.size(); ++c) {
        if (!wd->curve[c].img) continue;
        if (wd->curve[c].img != img) break;
        ++n;
    }
    return n;
}

std::string box_text(const CURVE_DEF &cd) {
    // A box holds 8 characters, so a label of 9 or 10 loses its end, while a longer one gives way
    // to the row number. From 100 on the word "Row" is dropped as well.
    if (const char *l = row_label(cd); l && std::strlen(l) <= 10) return cut(l, 8);
    const int r = cd.row + num_from_one;
    char buf[32];
    if (r < 100)
        std::snprintf(buf, sizeof buf, "Row %d", r);
    else
        std::snprintf(buf, sizeof buf, "%d", r);
    return buf;
}

} // namespace

std::string legend_line_text(const WIN1D *wd, const CURVE_DEF &cd) {
    const IMAGE *img = cd.img;
    const int maxlen = wd->legend_maxlen;
    const int row_shown = cd.row + num_from_one;
    if (img->num_y == 1) return shown_title(img, maxlen);
    if (const char *l = row_label(cd)) {
        const std::string label = std::strlen(l) > 80 ? std::string("TRUNCATED") : std::string(l);
        const std::string title = img->title, stitle = img->stitle;
        const long ll = static_cast<long>(label.size());
        // The strict comparison leaves the column for the colon: with room for 40, a title of 30
        // and a label of 9 make exactly 40.
        if (static_cast<long>(title.size()) + ll < maxlen) return title + ":" + label;
        if (!stitle.empty() && static_cast<long>(stitle.size()) + ll < maxlen)
            return stitle + ":" + label;
        const std::string t = stitle.empty() ? title : stitle;
        // A label shorter than half the room stays whole and the title takes the rest: with room
        // for 20 and a label of 6, the title keeps 13, and 13 + 1 + 6 = 20.
        if (ll < maxlen / 2) return cut(t, std::max(0L, maxlen - 1 - ll)) + ":" + label;
        // Both give up half of the excess, the title the larger half.
        const long excess = static_cast<long>(t.size()) + 1 + ll - maxlen;
        // With room for 20, a title of 16 and a label of 12, the excess is 9: the title loses 5
        // and the label 4, leaving 11 + 1 + 8 = 20.
        const long t_keep = std::max(0L, static_cast<long>(t.size()) - (excess + 1) / 2);
        const long l_keep = std::max(0L, ll - excess / 2);
        return cut(t, t_keep) + ":" + cut(label, l_keep);
    }
    char buf[256];
    if (is_right(wd->legend_type))
        std::snprintf(buf, sizeof buf, "%s:%d", img->title, row_shown);
    else
        std::snprintf(buf, sizeof buf, "%s %s %d", img->title, img->y_label, row_shown);
    std::string text = buf;
    if (static_cast<long>(text.size()) > maxlen) {
        if (img->stitle[0]) text = img->stitle;
        // The 4 columns held back take the colon and a row number of up to three digits, which is
        // added after the cut so that it stays readable.
        if (maxlen - 4 >= 1 && maxlen - 4 <= 171) text = cut(text, maxlen - 4);
        text += ':';
        text += std::to_string(row_shown);
    }
    return text;
}

int count_grid_rows(WIN1D *wd, int max_cols) {
    // A title too wide to leave a single column makes the count zero or negative; the huge row
    // number then keeps that grid from being picked for its size.
    if (max_cols < 1) return 10000;
    int rows = 0, col = 0;
    const IMAGE *prev = nullptr;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        // Rows break here as they do in plot_1d_legend, and the two must agree or the reserved
        // height is wrong. Five curves of one image and two of the next in 4 columns need 2 + 1 =
        // 3 rows.
        if (cd.img != prev || col >= max_cols) {
            ++rows;
            col = 0;
        }
        ++col;
        prev = cd.img;
    }
    return rows;
}

void plot_1d_setup_legend(WIN1D *wd) {
    // W is the curve area's width in characters and R its height in 16-pixel text lines; the
    // choice below is made in these units.
    const int W = (wd->cv_xr - wd->cv_xl) / kCharWidth;
    const int R = (wd->cv_yu - wd->cv_yl) / 16;
    int n = 0, T = 0, S = 0;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        ++n;
        T = std::max(T, static_cast<int>(text_len(cd.img->title)));
        S = std::max(S, static_cast<int>(short_len(cd.img)));
    }
    // Columns left beside the title, 8 characters each, with 2 spare: W = 80 and T = 20 give 58 /
    // 8 = 7. The truncating grid gives the boxes two thirds of the width whatever the titles.
    const int cF = (W - T - 2) / 8, cS = (W - S - 2) / 8, cT = (2 * W / 3 - 2) / 8;
    const int rF = count_grid_rows(wd, cF), rS = count_grid_rows(wd, cS),
              rT = count_grid_rows(wd, cT);
    LegendType best = GridFull;
    int best_rows = rF;
    // The comparisons are strict, so on equal row counts the layout with the fuller titles stays.
    if (rS < best_rows) best = GridShort, best_rows = rS;
    if (rT < best_rows) best = GridTrunc, best_rows = rT;

    // A legend below the graph is taken at once only while it needs less than a quarter of the
    // height. Grid rows are 20 pixels against 16 for a line, hence the factor 5/4: 4 grid rows
    // count as 5 lines.
    const int Q = R / 4;
    LegendType type;
    if (n < Q)
        type = SimpleBottom;
    else if (rF * 5 / 4 < Q)
        type = GridFull;
    else if (rS * 5 / 4 < Q)
        type = GridShort;
    else if (T + 8 < W / 4 && n < R)
        type = RightFull;
    else if (S + 8 < W / 4 && n < R)
        type = RightShort;
    else if (rT * 5 / 4 < Q)
        type = GridTrunc;
    else {
        // Nothing fits comfortably, so the share of height lost at the bottom (b) is weighed
        // against the share of width lost at the right (r), and the smaller wins unless it is
        // itself too large.
        const double b = static_cast<double>(std::min(best_rows, n)) / R;
        const double r = static_cast<double>(S + 8) / W;
        if (b < r || n >= R)
            type = b >= 0.5 ? UnknownPartial : n <= best_rows ? SimpleBottom : best;
        else
            type = r >= 0.4 || n >= R ? UnknownPartial : RightShort;
        // UnknownPartial is only an intermediate mark here: each branch below replaces it, so this
        // function does not store it.
        if (type == UnknownPartial) {
            const long lines = best_rows < n ? static_cast<long>(best_rows) * cT : n;
            if (lines > R)
                type = best_rows < n ? (best == GridTrunc ? PartialGridTrunc : PartialGridShort)
                                     : PartialBottom;
            else
                type = r >= 0.4 ? RightTrunc : RightShort;
        }
    }
    wd->legend_type = type;

    switch (type) {
    case SimpleBottom:
    case PartialBottom:
        if (debug_1d)
            std::printf(" %s legend at bottom\n", type == SimpleBottom ? "Simple" : "Partial");
        // Three curves put the curve area at ps_yl + 56 and the entries at 36, 20 and 4 above
        // ps_yl, so the last still passes the y > ps_yl test in drawing. The partial form takes
        // half the height, and entries that do not fit are skipped.
        wd->cv_yl = type == SimpleBottom ? wd->ps_yl + 16 * n + 8 : (wd->cv_yl + wd->cv_yu) / 2;
        wd->legend_maxlen = (wd->ps_xr - wd->ps_xl - 40) / kCharWidth;
        wd->legend_x = wd->ps_xl + 40;
        wd->legend_y = wd->cv_yl - 20;
        wd->legend_dy = 16;
        break;
    case GridFull:
    case GridShort:
    case GridTrunc: {
        static const char *const names[] = {"Full", "Short", "Truncated"};
        // The index into the three tables relies on GridFull, GridShort and GridTrunc being
        // consecutive in the enum.
        const int k = type - GridFull;
        const int cols[] = {cF, cS, cT}, rows[] = {rF, rS, rT};
        if (debug_1d)
            std::printf("Grid (%d, %d) legend with %s titles\n", cols[k], rows[k], names[k]);
        wd->legend_cols = cols[k];
        wd->legend_x = wd->ps_xl + kGridCell * wd->legend_cols;
        // Two rows give ps_yl + 48, with the rows at 28 and 8 above ps_yl.
        wd->cv_yl = wd->ps_yl + 20 * rows[k] + 8;
        wd->legend_y = wd->cv_yl - 20;
        wd->legend_dy = 20;
        wd->legend_maxlen = type == GridFull    ? T
                            : type == GridShort ? S
                                                : (wd->ps_xr - 4 - wd->legend_x) / 10;
        break;
    }
    case RightFull:
    case RightShort:
    case RightTrunc:
        if (type == RightFull) {
            if (debug_1d) std::printf("Legended at right using Full titles, len=%d\n", T);
            // The 80 pixels are a gap of 40 on each side of the text. The 4 extra characters of
            // legend_maxlen take the colon and a three-digit row number.
            wd->cv_xr -= kCharWidth * T + 80;
            wd->legend_maxlen = T + 4;
        } else if (type == RightShort) {
            if (debug_1d) std::printf("Legended at right using Short titles upto %d\n", S);
            wd->cv_xr -= kCharWidth * S + 80;
            wd->legend_maxlen = S + 4;
        } else {
            if (debug_1d) std::printf("Legended at right Truncating titles\n");
            // A width of 600 gives 240 pixels of text, or 24 characters, and narrows the curve
            // area by 280 including the gap.
            const int w = static_cast<int>((wd->cv_xr + 1 - wd->cv_xl) * 0.4);
            wd->cv_xr -= w + 40;
            wd->legend_maxlen = w / kCharWidth;
        }
        // Taken from the narrowed cv_xr, so this has to follow the branches above.
        wd->legend_x = wd->cv_xr + 40;
        wd->legend_y = wd->cv_yu - 20;
        wd->legend_dy = 16;
        break;
    case PartialGridShort:
    case PartialGridTrunc:
        if (debug_1d)
            std::printf("Partial Grid (%d, %d) legend with %s titles\n",
                        type == PartialGridShort ? cS : cT, (wd->cv_yu + 1 - wd->cv_yl) / 20,
                        type == PartialGridShort ? "Short" : "Truncated");
        wd->cv_yl = (wd->cv_yl + wd->cv_yu) / 2;
        wd->legend_cols = type == PartialGridShort ? cS : cT;
        wd->legend_x = kGridCell * wd->legend_cols;
        wd->legend_y = wd->cv_yl - 20;
        wd->legend_dy = 20;
        wd->legend_maxlen = (wd->ps_xr - 4 - wd->legend_x) / 10;
        break;
    case UnknownPartial:
        break;
    }
}

void plot_1d_legend(WIN1D *wd) {
    const bool drawn = wd->legend_on && wd->legend_type != UnknownPartial;
    const bool grid = is_grid(wd->legend_type);
    int y = wd->legend_y, col = 0;
    const IMAGE *prev = nullptr;
    for (std::size_t c = 0; c < wd->curve.size(); ++c) {
        CURVE_DEF &cd = wd->curve[c];
        if (!cd.img) continue;
        if (!drawn) {
            // An entry that is not drawn must give up its region, or clicks would still toggle a
            // curve where nothing is shown.
            release_entry(cd);
            continue;
        }
        if (!grid) {
            if (y > wd->ps_yl)
                draw_line_entry(wd, static_cast<int>(c), cd, y);
            else
                release_entry(cd);
            y -= 16;
            continue;
        }
        // Each image starts a grid row of its own.
        if (prev && cd.img != prev && col != 0) {
            y -= 20;
            col = 0;
        }
        prev = cd.img;
        if (y <= wd->ps_yl) {
            release_entry(cd);
            if (++col >= wd->legend_cols) y -= 20, col = 0;
            continue;
        }
        if (col == 0) {
            const int count = run_length(wd, c);
            // A row that is not full is pushed right so that its boxes end at the title: 3 curves
            // in 8 columns start at column 5, 240 pixels left of legend_x.
            if (count < wd->legend_cols) col = wd->legend_cols - count;
            ACtextcol(col_grf_text, col_grf_back);
            ACtextorg(3);
            ACplotcurs(wd->legend_x, y);
            ACputs(shown_title(cd.img, wd->legend_maxlen).c_str());
        }
        const int x = wd->legend_x - kGridCell * (wd->legend_cols - col);
        const bool bold = cd.line_width > 1;
        ACgraphcolour(static_cast<int>(c), col_grf_back, bold, bold);
        ACmove_to(x + 2, y);
        if (bold)
            ACfilledrect_by(76, 17);
        else
            ACrect_by(76, 17);
        ACtextorg(5);
        ACplotcurs(x + 40, y + 8);
        ACputs(box_text(cd).c_str());
        ACtextorg(3);
        place_region(wd, cd, x + 2, y - 1, x + 76, y + 18);
        if (++col >= wd->legend_cols) {
            y -= 20;
            col = 0;
        }
    }
}

int legend_down(void *win, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(win);
    // The region under the pointer is captured on the press; the toggle itself waits for the
    // release in legend_up.
    if (wd) ms_capture = ms_get_reg(mouse_dx, mouse_dy, wd->win_id);
    return 0;
}

int legend_up(void *win, void *curve, GdkEventButton *) {
    // Any width other than 1 goes back to 1, and 3 counts as bold because drawing tests for a
    // width above 1. The full redraw then updates both the curve and its legend entry.
    if (auto *cd = static_cast<CURVE_DEF *>(curve)) cd->line_width = cd->line_width == 1 ? 3 : 1;
    plot_1d(static_cast<WIN1D *>(win));
    return 0;
}
