// Measurements of the shown image (spot position and widths, flood-field
// flatness, values at two points), once, over the whole image or
// repeatedly, and outlines of where its derived images were taken.

#include "vyld/forms/pick_list.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/derived.h"
#include "vyld/store/derived_util.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The title a message box shows.
const char *box_title(const IMAGE *img) {
    // The short title is used only when the full one has more than 40 characters and a short one
    // exists.
    return std::strlen(img->title) > 40 && img->stitle[0] ? img->stitle : img->title;
}

// Callers may use wd->img without a check. Through addressed_2d, a given main window also makes
// its current view cur_win.
WIN2D *view_of(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    return wd && wd->img ? wd : nullptr;
}

MainWin *main_of(MainWin *mwp, WIN2D *wd) {
    // A command called without a main window puts its message box on the view's own one.
    return mwp ? mwp : wd->win_id.main_win;
}

using worker = int (*)(MainWin *, IMAGE *, int, int, int, int);

// One area from the box mode, then the worker; 1 when the mode was left.
int once(MainWin *mwp, int drag, worker w) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    // get_box is handed no view, so the view is made current first.
    cur_win = wd;
    MainWin *mw = main_of(mwp, wd);
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // The image is taken from the view after the box mode, so the worker measures the one shown by
    // then.
    if (get_box(drag, &x1, &y1, &x2, &y2) != 0 || !wd->img) return 1;
    return w(mw, wd->img, x1, y1, x2, y2);
}

// Areas one after another until the right button.
int repeated(MainWin *mwp, int drag, worker w) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    cur_win = wd;
    MainWin *mw = main_of(mwp, wd);
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    while (get_box(drag, &x1, &y1, &x2, &y2) == 0 && wd->img) {
        // The worker's result is ignored: an area that can't be measured does not end the mode.
        w(mw, wd->img, x1, y1, x2, y2);
        // Made current again for the next get_box, whatever happened during the worker's message
        // box.
        cur_win = wd;
    }
    return 0;
}

// The flood results and their message box; `whole` words the first line
// for the whole image.
int flat_report(MainWin *mw, IMAGE *img, int x1, int y1, int x2, int y2, bool whole) {
    ANS_FLAT a{};
    if (img_analyze_flat(img, x1, y1, x2, y2, &a) != 0) {
        std::fprintf(stderr, " ERROR analyzing image\n");
        return 1;
    }
    // Added to printed coordinates only, never to those used for reading. With a value of 1, pixel
    // (0, 0) is shown as (1, 1).
    const int c = num_from_one;
    if (whole)
        std::printf("Result of analyzing whole of image %s\n", img->title);
    else
        std::printf("Result of analyzing region (%d,%d) to (%d,%d) of %s\n", x1 + c, y1 + c, x2 + c,
                    y2 + c, img->title);
    std::printf("Total          = %g\n", a.total);
    counts_as_rate(img, "    Est.       = %g count/s\n", a.total);
    std::printf("Mean counts    = %g\n", a.mean);
    counts_as_rate(img, "    Est.       = %g count/s\n", a.mean);
    std::printf("Min count      = %g\n", a.min);
    std::printf("Max count      = %g\n", a.max);
    std::printf("Standard dev   = %g\n", a.sd);
    // Guards the divisions and the square root below. Without a positive mean the printout leaves
    // out the two ratio lines, while the message box shows 0 for its three percentages.
    const bool positive = a.mean > 0;
    if (positive) {
        std::printf("Std dev/mean   = %g%%\n", 100 * a.sd / a.mean);
        // Half the span relative to the mean: min 80, max 120 and mean 100 give +/-20%.
        std::printf("(max-min)/mean = +/-%g%%\n", 100 * (a.max - a.min) / (2 * a.mean));
    }
    std::fflush(stdout);
    const double as = positive ? 100 * (a.max - a.min) / (2 * a.mean) : 0;
    const double rms = positive ? 100 * a.sd / a.mean : 0;
    // The noise expected from counting statistics alone, sqrt(mean) / mean: a mean of 10000 counts
    // gives 1%. Compare it with the measured RMS noise.
    const double counting = positive ? 100 / std::sqrt(a.mean) : 0;
    constexpr const char *kBody =
        "Total        = %g\nMean counts  = %g\nMin count    = %g\nMax count    = %g\nAS "
        "percentage= +/-%g%%\nStandard dev = %g\nRMS Noise    = %g %%\nCounting RMS = %g %%\n";
    char body[1024];
    // Formatted first and then handed over as a %s argument, so the percent signs in the text are
    // not taken as conversions.
    std::snprintf(body, sizeof body, kBody, a.total, a.mean, a.min, a.max, as, a.sd, rms, counting);
    if (whole)
        dialog_box(mw, "OK", nullptr, nullptr, nullptr, "Result of analyzing whole of image %s\n%s",
                   box_title(img), body);
    else
        dialog_box(mw, "OK", nullptr, nullptr, nullptr,
                   "Result of analyzing region (%d,%d) to (%d,%d) of %s\n%s", x1 + c, y1 + c,
                   x2 + c, y2 + c, box_title(img), body);
    return 0;
}

// The child in the slot, or null after "Cannot find child image".
IMAGE *child_of(MainWin *mwp, int slot, WIN2D **wdp) {
    WIN2D *wd = view_of(mwp);
    // view_of has made sure of the image whose child list is read. The slot itself is not checked
    // and must be one of the CHILD_ indexes.
    IMAGE *c = wd ? get_image(wd->img->child[slot]) : nullptr;
    if (!c) {
        std::printf("Cannot find child image\n");
        std::fflush(stdout);
        return nullptr;
    }
    *wdp = wd;
    return c;
}

int show_box_of(MainWin *mwp, int slot) {
    WIN2D *wd = nullptr;
    IMAGE *c = child_of(mwp, slot, &wd);
    if (!c) return 1;
    // The cut rectangle keeps its corners in a different member of img_priv from the two
    // integrals, so the slot has to match the kind of child.
    if (slot == CHILD_CUTRECT) {
        const auto &r = c->img_priv.rectangle;
        show_rect2d(wd, r.x1, r.y1, r.x2, r.y2);
    } else {
        const auto &a = c->img_priv.int_area;
        show_rect2d(wd, a.x1, a.y1, a.x2, a.y2);
    }
    return 0;
}

int show_sections(MainWin *mwp, int slot) {
    WIN2D *wd = nullptr;
    IMAGE *c = child_of(mwp, slot, &wd);
    if (!c) return 1;
    // Each row of the child image stands for one section, and its place in the parent is in xy. At
    // most 20 are drawn: a child with 35 rows shows the first 20, an empty one none.
    const int rows = std::min(c->num_y, 20);
    for (int r = 0; r < rows; ++r) {
        const int pos = c->img_priv.section.xy[r];
        // Any slot other than CHILD_VSECTION is drawn as horizontal sections.
        if (slot == CHILD_VSECTION)
            show_vertsec(wd, pos);
        else
            show_hozsec(wd, pos);
    }
    return 0;
}

} // namespace

int anal_peak(MainWin *mw, IMAGE *img, int x1, int y1, int x2, int y2) {
    ANS_PEAK a{};
    // The null test comes first, so a missing image is reported in the same way as a failed
    // analysis.
    if (!img || img_analyze_peak(img, x1, y1, x2, y2, &a) != 0) {
        std::fprintf(stderr, " ERROR analyzing image\n");
        return 1;
    }
    const int c = num_from_one;
    std::printf("Result of analyzing region (%d,%d) to (%d,%d) of %s\n", x1 + c, y1 + c, x2 + c,
                y2 + c, img->title);
    std::printf("Total      = %g\n", a.total);
    counts_as_rate(img, "    Est.   = %g count/s\n", a.total);
    std::printf("Mean counts= %g\n", a.mean);
    counts_as_rate(img, "    Est.   = %g count/s\n", a.mean);
    std::printf("X posn     = %g\n", a.mean_x);
    std::printf("Y posn     = %g\n", a.mean_y);
    std::printf("X RMS width= %g\n", a.wid_x);
    std::printf("Y RMS width= %g\n", a.wid_y);
    std::fflush(stdout);
    // Leaves out the estimated count rates, which go to the standard output only.
    dialog_box(mw, "OK", nullptr, nullptr, nullptr,
               "Result of analyzing region (%d,%d) to (%d,%d) of %s\nTotal      = %g\nMean "
               "counts= %g\nX posn     = %g\nY posn     = %g\nX RMS width= %g\nY RMS width= %g\n",
               x1 + c, y1 + c, x2 + c, y2 + c, box_title(img), a.total, a.mean, a.mean_x, a.mean_y,
               a.wid_x, a.wid_y);
    return 0;
}

// Gives flat_report the signature of a worker, with the wording for a region.
int anal_flat(MainWin *mw, IMAGE *img, int x1, int y1, int x2, int y2) {
    if (!img) return 1;
    return flat_report(mw, img, x1, y1, x2, y2, false);
}

int meas_dist(MainWin *mw, IMAGE *img, int x1, int y1, int x2, int y2) {
    if (!img) return 1;
    double z1 = 0, z2 = 0;
    {
        // As doubles: unsigned words and doubles keep their values.
        const vyld_derived::Protect guard(img);
        // Reads one value at each end point; if either can't be read, nothing is reported but the
        // error. The guard is released before the message box opens.
        if (!img_read_doubles(img, x1, y1, 1, &z1) || !img_read_doubles(img, x2, y2, 1, &z2)) {
            std::fprintf(stderr, " ERROR analyzing image\n");
            return 1;
        }
    }
    const int c = num_from_one;
    std::printf("Endpoints  = (%d, %d, %g) -> (%d, %d, %g)\n", x1 + c, y1 + c, z1, x2 + c, y2 + c,
                z2);
    // Differences need no num_from_one, as it would cancel out.
    std::printf("Vector     = (%d, %d, %g)\n", x2 - x1, y2 - y1, z2 - z1);
    // Keeps the division away from zero; fabs lets negative values through. With z1 = 4 and z2 =
    // 10 the ratio is 2.5.
    const bool ratio = std::fabs(z1) > 1e-10;
    if (ratio) std::printf("Ratio z2/z1 = %g\n", z2 / z1);
    std::fflush(stdout);
    // The box has a fixed layout, so a ratio that can't be formed appears as 0 here, while the
    // printout drops the line.
    dialog_box(mw, "OK", nullptr, nullptr, nullptr,
               "Measuring distance on image %s\nEndpoints  = (%d, %d, %g) -> (%d, %d, "
               "%g)\nVector     = (%d, %d, %g)\nRatio z2/z1 = %g\n",
               box_title(img), x1 + c, y1 + c, z1, x2 + c, y2 + c, z2, x2 - x1, y2 - y1, z2 - z1,
               ratio ? z2 / z1 : 0.0);
    return 0;
}

int anal_peak_area(MainWin *mwp) {
    return once(mwp, 1, anal_peak);
}
int anal_peak_img(MainWin *mwp) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    // The corners are inclusive, so an image 512 wide is measured from 0 to 511.
    return anal_peak(main_of(mwp, wd), wd->img, 0, 0, wd->img->num_x - 1, wd->img->num_y - 1);
}
int anal_peak_mode(MainWin *mwp) {
    return repeated(mwp, 1, anal_peak);
}
int anal_flat_area(MainWin *mwp) {
    return once(mwp, 1, anal_flat);
}
int anal_flat_img(MainWin *mwp) {
    WIN2D *wd = view_of(mwp);
    if (!wd) return 1;
    // Calls flat_report directly and not through anal_flat, which would word the result as a
    // region.
    return flat_report(main_of(mwp, wd), wd->img, 0, 0, wd->img->num_x - 1, wd->img->num_y - 1,
                       true);
}
int anal_flat_mode(MainWin *mwp) {
    return repeated(mwp, 1, anal_flat);
}
int anal_dist_once(MainWin *mwp) {
    // Distances ask get_box for drag kind 2, the area measurements for kind 1; the two points come
    // back in the same four coordinates.
    return once(mwp, 2, meas_dist);
}
int anal_dist_mode(MainWin *mwp) {
    return repeated(mwp, 2, meas_dist);
}

int show_int_wrtx(MainWin *mwp) {
    return show_box_of(mwp, CHILD_INT_X);
}
int show_int_wrty(MainWin *mwp) {
    return show_box_of(mwp, CHILD_INT_Y);
}
int show_cutrect(MainWin *mwp) {
    return show_box_of(mwp, CHILD_CUTRECT);
}
int show_sec_vert(MainWin *mwp) {
    return show_sections(mwp, CHILD_VSECTION);
}
int show_sec_hoz(MainWin *mwp) {
    return show_sections(mwp, CHILD_HSECTION);
}
