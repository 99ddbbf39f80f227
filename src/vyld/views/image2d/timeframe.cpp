// Stepping a 2D view through the time frames of its image's series: the
// view shows another frame in place, with the colour range and zoom it
// has.

#include "vyld/store/image.h"
#include "vyld/views/image2d/view2d.h"

#include <climits>
#include <cstdio>

int chng_timeframe_same(MainWin *mwp, int delta_t, int relative) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return -1;
    IMAGE *shown = wd->img;
    long long target = relative ? static_cast<long long>(shown->tf) + delta_t : delta_t;
    if (target < 0) target = 0;
    if (target > INT_MAX) target = INT_MAX;
    const int inum = search_for_tf(shown->inum, static_cast<int>(target), 1);
    IMAGE *img = inum >= 0 ? get_image(inum) : nullptr;
    if (!img) return -1;
    if (img->num_x != shown->num_x || img->num_y != shown->num_y) {
        std::printf("Images are not the same  size, so cannot be displayed in same  state\n");
        std::printf("Use banner menu to read  in new image\n");
        return -1;
    }
    show_in_view_and_sibling(wd, img);
    if (wd->markers_on && wd->markers)
        for (const MARKER &m : *wd->markers) draw_marker(wd, m);
    return 0;
}

int chng_img_tfp1(MainWin *mwp) {
    return chng_timeframe_same(mwp, 1, 1);
}

int chng_img_tfm1(MainWin *mwp) {
    return chng_timeframe_same(mwp, -1, 1);
}

int chng_img_tfp10(MainWin *mwp) {
    return chng_timeframe_same(mwp, 10, 1);
}

int chng_img_tfm10(MainWin *mwp) {
    return chng_timeframe_same(mwp, -10, 1);
}
