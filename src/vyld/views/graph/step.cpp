// Row and time-frame stepping of graph windows: every curve of a window
// moves together to other rows of its image, or to other frames of its
// image's time-frame series, keeping the pattern the window shows.  The
// graph toolbar steps by -10, -1, +1, +10 (relative; the tens page by the
// largest span shown) and moves to a typed row or frame (absolute).

#include "vyld/views/graph/graph.h"

#include "vyld/frame/main_win.h"
#include "vyld/store/image.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

// The rows (or frames) one image (or series) shows.
struct Span {
    int key = 0;
    int min = INT_MAX, max = 0;
};

Span &span_of(std::vector<Span> &spans, int key) {
    for (Span &s : spans)
        if (s.key == key) return s;
    spans.push_back(Span{key});
    return spans.back();
}

// The step of one image or series of `count` rows or frames.
int step_for(const Span &s, int delta, int mode, int page, int count) {
    int step;
    if (mode == 0)
        step = delta - s.min;
    else if (delta > 1)
        step = page;
    else if (delta < -1)
        step = -page;
    else
        step = delta;
    // Where the two limits disagree (the image has fewer rows than the
    // window shows), the lower one wins and rows past the end are kept at
    // the last row by the caller.
    if (s.max + step >= count) step = count - 1 - s.max;
    if (s.min + step < 0) step = -s.min;
    return step;
}

int page_of(const std::vector<Span> &spans) {
    int page = 0;
    for (const Span &s : spans) page = std::max(page, s.max - s.min + 1);
    return page;
}

// Frames in the series that starts at image inum_tf0: the last image's
// frame + 1, or 1 when the start or an image on the way is missing.
int series_length(int inum_tf0) {
    IMAGE *img = get_image(inum_tf0);
    if (!img) return 1;
    for (int walked = 0; img->next_inum >= 0 && walked < VY_MAX_IMAGES; ++walked) {
        IMAGE *next = get_image(img->next_inum);
        if (!next) return 1;
        img = next;
    }
    return img->tf + 1;
}

} // namespace

int chng_row1d(MainWin *mwp, int delta, int mode) {
    WIN1D *wd = mwp ? as_graph(mwp->curr_win) : nullptr;
    if (!wd) return 0;
    std::vector<Span> spans;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        Span &s = span_of(spans, cd.img->inum);
        s.min = std::min(s.min, cd.row);
        s.max = std::max(s.max, cd.row);
    }
    const int page = page_of(spans);
    for (const Span &s : spans) {
        IMAGE *img = get_image(s.key);
        if (!img) continue;
        const int step = step_for(s, delta, mode, page, img->num_y);
        for (CURVE_DEF &cd : wd->curve) {
            if (cd.img != img) continue;
            cd.row = std::min(cd.row + step, img->num_y - 1);
        }
    }
    plot_1d(wd);
    return 0;
}

int chng_img1d(MainWin *mwp, int delta, int mode) {
    WIN1D *wd = mwp ? as_graph(mwp->curr_win) : nullptr;
    if (!wd) return 0;
    std::vector<Span> spans;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        Span &s = span_of(spans, cd.img->inum_tf0);
        s.min = std::min(s.min, cd.img->tf);
        s.max = std::max(s.max, cd.img->tf);
    }
    const int page = page_of(spans);
    for (const Span &s : spans) {
        const int step = step_for(s, delta, mode, page, series_length(s.key));
        if (step == 0) continue;
        for (CURVE_DEF &cd : wd->curve) {
            if (!cd.img || cd.img->inum_tf0 != s.key) continue;
            const int inum = search_for_tf(cd.img->inum, cd.img->tf + step, 1);
            if (IMAGE *to = inum >= 0 ? get_image(inum) : nullptr) cd.img = to;
        }
    }
    plot_1d(wd);
    return 0;
}
