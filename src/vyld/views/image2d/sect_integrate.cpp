// Sector integration: a mask giving every pixel its distance bin from a
// centre inside an angular sector (or -1), and the radial profile of the
// image over it (row 0: mean value at distance i times i, row 1: pixel
// counts), recomputed from the mask whenever the image is recalculated.

#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/frame/options.h"
#include "vyld/store/derived.h"
#include "vyld/store/derived_util.h"
#include "vyld/store/mem_image.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// Slots of the source image's child array. sect_integrate stores the numbers of the two result
// images there, so that a later call can replace them and the form can start from the last mask's
// centre and angles.
constexpr int CHILD_SECT_INT = 14;
constexpr int CHILD_SECT_MASK = 15;

// Number of distance bins, cut to a whole number: 640 by 480 gives 800. With the centre inside the
// image the farthest pixel still falls in a bin below this count.
int diagonal(const IMAGE *p) {
    return static_cast<int>(std::sqrt(static_cast<double>(p->num_x) * p->num_x +
                                      static_cast<double>(p->num_y) * p->num_y));
}

// Prefers the short title and falls back to the full one when the short one is empty.
const char *name_of(const IMAGE *p) {
    return p->stitle[0] ? p->stitle : p->title;
}

// X(θ): the column where the ray at angle θ crosses row y.
int ray_x(int xc, int yc, int y, int ang) {
    // The tangent nears zero for rays close to the row direction, so the quotient can become huge.
    // The clamp keeps it in the range of int, since converting a larger double is undefined. With
    // centre (50,50), row 60 and angle 60 the value is 55.77, giving column 55.
    const double v = xc + (y - yc) / std::tan(ang * std::numbers::pi / 180);
    return static_cast<int>(std::clamp(v, -1.0e9, 1.0e9));
}

// The runs of columns of row y inside the sector (at most two).
struct Runs {
    int n = 0;
    std::array<std::array<int, 2>, 2> r{};
    // There is no bounds check: a row may add two runs at most.
    void add(int a, int b) { r[static_cast<std::size_t>(n++)] = {a, b}; }
};

Runs sector_runs(int y, int xc, int yc, int start, int stop, int w) {
    Runs out;
    if (y > yc) {
        // The sector lies wholly in the other half, so this row has no run.
        if (start >= 180 && stop >= 181 && stop > start) return out;
        // On this side a larger angle lies further left, so start gives the right limit b and stop
        // the left limit a. A ray that is not in this half leaves its limit at the image edge.
        // With centre (50,50), row 60 and angles 60 to 120, b is 55 and a is 44, giving columns
        // 44..55.
        int b = start == 0 || start == 180 || start >= 181 ? w
                : start == 90                              ? xc
                                                           : ray_x(xc, yc, y, start);
        int a = stop == 0 || stop == 180 || stop >= 181 ? 0
                : stop == 90                            ? xc
                                                        : ray_x(xc, yc, y, stop);
        b = std::min(b, w);
        a = std::max(a, 0);
        // Here stop comes before start within this half, so the sector runs the long way round and
        // leaves out only the wedge between the rays. With centre (50,50), row 60, start 120 and
        // stop 60, the runs are 0..44 and 55..w.
        if (stop >= 1 && stop < start && start <= 179) {
            out.add(0, b);
            out.add(a, w);
        } else {
            out.add(a, b);
        }
    } else if (y == yc) {
        // On the centre's own row the rays give no crossing, so the run begins as the centre pixel
        // alone. It is widened to the left when the sector passes 180 degrees, to the right when
        // it passes 0, and to the whole row when it wraps within one half.
        int a = xc, b = xc;
        if (start <= 179 && stop >= 181) a = 0;
        if (start >= 181 && stop <= 179) b = w;
        if ((stop >= 1 && stop < start && start <= 179) || (stop >= 181 && stop < start)) {
            a = 0;
            b = w;
        }
        out.add(std::max(a, 0), std::min(b, w));
    } else {
        if (start <= 179 && stop <= 180 && stop > start) return out;
        // In this half a larger angle lies further right, so the roles are swapped: start gives
        // the left limit and stop the right one.
        int a = start <= 180 ? 0 : start == 270 ? xc : ray_x(xc, yc, y, start);
        int b = stop <= 180 ? w : stop == 270 ? xc : ray_x(xc, yc, y, stop);
        b = std::min(b, w);
        a = std::max(a, 0);
        // The same long way round as in the other half: two runs with the excluded wedge between
        // them.
        if (start >= 181 && stop >= 181 && start > stop) {
            out.add(0, b);
            out.add(a, w);
        } else {
            out.add(a, b);
        }
    }
    return out;
}

// ---- The form.

constexpr const char *kDirections[] = {"Full Image", "60 deg Above", "60 deg below", "User",
                                       nullptr};
// The position in the list is the value tested after the form: 0 takes the centre from a dragged
// box, 1 from the typed numbers.
constexpr const char *kCentres[] = {"Drag Circles", "User", nullptr};
constexpr const char *kNumKeys = "0123456789+-";

// The form's state between calls. The chosen direction and centre mode are remembered, while the
// texts are refilled at each opening. The rows hold pointers into the texts, so a copy of this
// object would still edit the original's texts.
struct SectForm {
    std::array<char, 6> start_text{"0"}, stop_text{"0"}, xc_text{"0"}, yc_text{"0"};
    int direction = 0, centre = 0;
    std::array<FORM, 13> rows{};
};
SectForm sect_state;

// A number into a form text of 5 characters.
void put(std::array<char, 6> &text, int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%d", v);
    // Five characters match the entry's width; the sixth byte is kept for the terminator.
    std::memcpy(text.data(), b, 5);
    text[5] = 0;
}

// Call of the two angle entries: it moves the direction to "User", because typed angles are read
// with that choice alone.
void touch_ang(FORM *) {
    sect_state.rows[1].selected = 3;
    sect_state.rows[1].update = 1;
}

// Call of the two centre entries: it moves the centre choice to "User", without which the typed
// centre would be ignored.
void touch_cen(FORM *) {
    sect_state.rows[2].selected = 1;
    sect_state.rows[2].update = 1;
}

// The text is both the value first shown and the store for what is typed, so it must outlive the
// form; width 5 leaves room for the terminator in its 6 bytes.
FORM entry(const char *label, std::array<char, 6> &text, form_call call, int x, int y) {
    return FORM{.type = form_kind::text_entry,
                .text = label,
                .key_mask = kNumKeys,
                .width = 5,
                .default_text = text.data(),
                .text_entry = text,
                .call = call,
                .x = x,
                .y = y};
}

// Row positions matter: the touch functions write rows 1 and 2, and sect_integrate_form reads rows
// 1, 2, 7 and 8. Inserting a row means changing those indices too.
void build_sect_form() {
    SectForm &s = sect_state;
    auto &r = s.rows;
    r[0] = FORM{.type = form_kind::title, .text = "Sector Integration"};
    r[1] = FORM{.type = form_kind::radio_box,
                .text = "Direction",
                .strings = kDirections,
                .default_selected = s.direction,
                .y = 6};
    r[2] = FORM{.type = form_kind::radio_box,
                .text = "Center",
                .strings = kCentres,
                .default_selected = s.centre,
                .x = 9,
                .y = 7};
    r[3] = entry("Start ", s.start_text, touch_ang, 0, 5);
    r[4] = entry("X ", s.xc_text, touch_cen, 10, 5);
    r[5] = entry("Stop  ", s.stop_text, touch_ang, 0, 4);
    r[6] = entry("Y ", s.yc_text, touch_cen, 10, 4);
    r[7] = FORM{.type = form_kind::check_box,
                .text = "Replace last integral",
                .default_selected = 1,
                .y = 14};
    r[8] = FORM{.type = form_kind::check_box,
                .text = "Popup Graph          ",
                .default_selected = 1,
                .y = 12};
    r[9] = FORM{.type = form_kind::stop_button,
                .text = "  OK  ",
                .default_selected = 0,
                .y = 1,
                .stop_now = 1};
    r[10] = FORM{.type = form_kind::stop_button,
                 .text = "Cancel",
                 .default_selected = 1,
                 .x = 10,
                 .y = 1,
                 .stop_now = 1};
    r[11] = FORM{};
    r[12] = FORM{};
}

} // namespace

// Returns 1 when the addressed view has no image. Without a main window given, the view's own one
// is used.
int sect_int_by_form(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return 1;
    cur_win = wd;
    return sect_integrate_form(wd->img, get_box, mwp ? mwp : wd->win_id.main_win);
}

// Asks for sector and centre, integrates and, if ticked, pops up the profile. Returns 1 on cancel,
// a refused box or a vanished image, and -1 when a typed number cannot be read.
int sect_integrate_form(IMAGE *img, int (*box)(int, int *, int *, int *, int *), MainWin *mwp) {
    if (!img) return 1;
    const int inum = img->inum;
    SectForm &s = sect_state;
    // An earlier mask supplies the starting values; without one the angles are 0 and the centre is
    // the middle of the image.
    if (const IMAGE *mask = get_image(img->child[CHILD_SECT_MASK])) {
        const auto &m = mask->img_priv.sect_mask;
        put(s.start_text, m.start_ang);
        put(s.stop_text, m.stop_ang);
        put(s.xc_text, m.xc);
        put(s.yc_text, m.yc);
    } else {
        put(s.start_text, 0);
        put(s.stop_text, 0);
        put(s.xc_text, img->num_x / 2);
        put(s.yc_text, img->num_y / 2);
    }
    build_sect_form();
    if (pick_form(s.rows.data(), mwp) == 1) return 1;
    s.direction = s.rows[1].selected;
    s.centre = s.rows[2].selected;
    // The image is looked up again by number after the form, and again after the box, because the
    // earlier pointer may not outlast a wait for the user.
    img = get_image(inum);
    if (!img) return 1;
    int xc = 0, yc = 0;
    if (s.centre == 1) {
        if (!form_integer("the centre x", s.xc_text.data(), xc) ||
            !form_integer("the centre y", s.yc_text.data(), yc))
            return -1;
    } else {
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        if (!box || box(4, &x1, &y1, &x2, &y2) != 0) return 1;
        img = get_image(inum);
        if (!img) return 1;
        // The centre is the midpoint of the two corners: (10,20) and (30,50) give (20,35).
        xc = (x1 + x2) / 2;
        yc = (y1 + y2) / 2;
    }
    // Equal angles mean the full circle in sect_create_mask, so the "Full Image" case needs no
    // values of its own.
    int start = 0, stop = 0;
    switch (s.direction) {
    case 0:
        break;
    case 1:
        start = 240;
        stop = 300;
        break;
    case 2:
        start = 60;
        stop = 120;
        break;
    case 3:
        if (!form_integer("the start angle", s.start_text.data(), start) ||
            !form_integer("the stop angle", s.stop_text.data(), stop))
            return -1;
        break;
    default:
        std::printf("Programming error in %s\n", "sect_integrate");
        break;
    }
    sect_integrate(img, xc, yc, start, stop, s.rows[7].selected);
    if (!s.rows[8].selected) return 0;
    return pop_1d(img->child[CHILD_SECT_INT], 0, 1);
}

// Sets up the profile and mask images, links them to the source, then fills the mask and the
// profile from it. Returns 1 without an image or memory and -1 when a later step fails.
int sect_integrate(IMAGE *img, int xc, int yc, int start_ang, int stop_ang, int replace) {
    if (!img) return 1;
    // Only the titles carry this offset: with num_from_one at 1, centre (20,35) is titled (21,36)
    // while the mask keeps (20,35).
    const int c = num_from_one;
    char title[IMG_LABEL_LEN * 4], mtitle[IMG_LABEL_LEN * 4], mstitle[IMG_LABEL_LEN * 4];
    std::snprintf(title, sizeof title, "Sect Integral of %s centre (%d,%d)", name_of(img), xc + c,
                  yc + c);
    std::snprintf(mtitle, sizeof mtitle, "Sect Integral Mask of %s centre (%d,%d)", name_of(img),
                  xc + c, yc + c);
    std::snprintf(mstitle, sizeof mstitle, "Sect Mask of %s (%d,%d)", name_of(img), xc + c, yc + c);
    IMAGE *integral = get_image(img->child[CHILD_SECT_INT]);
    IMAGE *mask = get_image(img->child[CHILD_SECT_MASK]);
    // An old result is reused only if it has the expected data type and an allocated block, since
    // its block is freed and exchanged below.
    const bool replace_sect =
        replace && integral && integral->data_type == 3 && integral->image_type == IMG_TYPE_MALLOC;
    const bool replace_mask =
        replace && mask && mask->data_type == 1 && mask->image_type == IMG_TYPE_MALLOC;
    const int num_pts = diagonal(img);
    const int area = img->num_x * img->num_y;
    // Both blocks come first: without memory neither image changes.
    void *iblock = sfmalloc(num_pts * 2 * 4);
    void *mblock = iblock ? sfmalloc(area * 4) : nullptr;
    if (!iblock || !mblock) {
        sffree(iblock);
        return 1;
    }
    // Two rows of 4-byte floats make 8 bytes per bin. The mask block needs no clearing, as
    // sect_create_mask fills it.
    std::memset(iblock, 0, static_cast<std::size_t>(num_pts) * 8);
    if (replace_sect) {
        sffree(integral->data_ptr);
        // The image keeps its number and its recalculation calls; only the block, the sizes and
        // the title change, and the sizes must match the new block.
        integral->data_ptr = iblock;
        integral->num_x = num_pts;
        integral->num_y = 2;
        integral->float_size = num_pts * 2;
        img_set_text(integral->title, title, sizeof title);
        img_invalidate_windows(integral);
    } else {
        integral = mal_create(num_pts, 2, 3, 3, iblock, title, -1.0);
        if (!integral) {
            sffree(iblock);
            sffree(mblock);
            return -1;
        }
        img_set_text(integral->x_label, "r");
        img_set_text(integral->z_label, img->z_label);
        // Ties the profile to its source, so that a recalculation runs from the stored mask.
        integral->recalculate = sect_reintegrate;
        integral->recollect = img_recollect_parent;
    }
    if (replace_mask) {
        sffree(mask->data_ptr);
        mask->data_ptr = mblock;
        mask->num_x = img->num_x;
        mask->num_y = img->num_y;
        mask->int_size = area;
        img_set_text(mask->title, mtitle, sizeof mtitle);
        img_set_text(mask->stitle, mstitle, sizeof mstitle);
        img_invalidate_windows(mask);
    } else {
        mask = mal_create(img->num_x, img->num_y, 1, 1, mblock, mtitle, img->aspect);
        if (!mask) {
            // The profile block already belongs to its image here, so only the mask block is
            // released.
            sffree(mblock);
            return -1;
        }
        img_set_text(mask->stitle, mstitle, sizeof mstitle);
        img_set_text(mask->x_label, img->x_label);
        img_set_text(mask->y_label, img->y_label);
        img_set_text(mask->z_label, img->z_label);
    }
    // These links must be set before the two calls below: sect_create_mask reads the mask's
    // parent, centre and angles, and sect_reintegrate finds mask and source through the profile.
    integral->img_priv.sect_int.mask = mask->inum;
    integral->parent[0] = img->inum;
    mask->parent[0] = img->inum;
    mask->img_priv.sect_mask = {xc, yc, start_ang, stop_ang};
    img->child[CHILD_SECT_INT] = integral->inum;
    img->child[CHILD_SECT_MASK] = mask->inum;
    if (sect_create_mask(mask) != 0) return -1;
    return sect_reintegrate(integral);
}

// Rebuilds the bins from the centre and angles stored in the mask itself.
int sect_create_mask(IMAGE *mask) {
    IMAGE *p = mask ? get_image(mask->parent[0]) : nullptr;
    if (!p) {
        std::printf("Parent image cannot be found \n");
        return -1;
    }
    auto &m = mask->img_priv.sect_mask;
    // Angles outside 0..359 become 0 in the stored values too, so 360 is taken as 0.
    if (m.start_ang < 0 || m.start_ang > 359) {
        std::printf("Expect Start ang in range 0..359, not %d\n", m.start_ang);
        m.start_ang = 0;
    }
    if (m.stop_ang < 0 || m.stop_ang > 359) m.stop_ang = 0;
    // The source may have changed size since the mask was made. The new sizes are set only once
    // the block has been replaced.
    if (mask->num_x != p->num_x || mask->num_y != p->num_y) {
        if (mal_replace_block(mask, p->num_x * p->num_y, 4) != 0) {
            std::printf("Out of memory making mask image\n");
            return -1;
        }
        mask->num_x = p->num_x;
        mask->num_y = p->num_y;
    }
    std::printf("Build mask centre (%d, %d) ang %d=> %d\n", m.xc, m.yc, m.start_ang, m.stop_ang);
    auto *out = static_cast<std::int32_t *>(mask->data_ptr);
    const int nx = mask->num_x, ny = mask->num_y, w = nx - 1;
    // Everything starts outside the sector; the runs then overwrite their own pixels.
    std::fill(out, out + static_cast<std::size_t>(nx) * ny, -1);
    auto bin = [&](int x, int y) {
        const double dx = x - m.xc, dy = y - m.yc;
        // Rounds the distance to the nearest whole bin: offsets (3,4) give 5, (1,1) gives 1 and
        // (2,2) gives 3.
        return static_cast<std::int32_t>(std::floor(0.5 + std::sqrt(dx * dx + dy * dy)));
    };
    for (int y = 0; y < ny; ++y) {
        std::int32_t *row = out + static_cast<std::size_t>(y) * nx;
        if (m.start_ang == m.stop_ang) {
            for (int x = 0; x < nx; ++x) row[x] = bin(x, y);
            continue;
        }
        const Runs runs = sector_runs(y, m.xc, m.yc, m.start_ang, m.stop_ang, w);
        for (int k = 0; k < runs.n; ++k) {
            const auto [a, b] = runs.r[static_cast<std::size_t>(k)];
            for (int x = std::max(a, 0); x <= std::min(b, w); ++x) row[x] = bin(x, y);
        }
    }
    img_invalidate_windows(mask);
    return 0;
}

// Sums the source's pixels by the bins of the mask, then turns the sums into means times distance.
// It needs a mask of the source's size and does not rebuild one.
int sect_reintegrate(IMAGE *integral) {
    if (!integral) return -1;
    const int mnum = integral->img_priv.sect_int.mask;
    IMAGE *mask = mnum >= 0 && mnum < VY_MAX_IMAGES ? get_image(mnum) : nullptr;
    if (!mask) {
        recalc_problem(integral, "Mask Image not available for sector integrate\n");
        return -1;
    }
    IMAGE *p = get_image(integral->parent[0]);
    if (!p) {
        recalc_problem(integral, "Parent image cannot be found \n");
        return -1;
    }
    if (mask->num_x != p->num_x || mask->num_y != p->num_y) {
        recalc_problem(integral, "Mask image and real image are not the same size. Please recreate "
                                 "mask for this resoltuion\n");
        return -1;
    }
    recalc_progress(integral, "Re-Sector-integrating image %s\n", p->title);
    const vyld_derived::Protect guard(p, mask);
    glob_maxbuff = max_img_buffer / 2;
    if (vyld_derived::refresh_source(p) < 0) return -1;
    set_col_time(integral, p);
    const int num_pts = integral->num_x;
    if (integral->num_y != 2) return -1;
    auto *sum = static_cast<float *>(integral->data_ptr);
    // Both rows share one block: the counts follow directly after the sums.
    float *count = sum + num_pts;
    std::fill(sum, sum + 2 * static_cast<std::size_t>(num_pts), 0.0f);
    const int nx = p->num_x;
    std::vector<std::int32_t> bins(static_cast<std::size_t>(nx));
    for (int y = 0; y < p->num_y; ++y) {
        const DLong *mrow = mask->getintusr(mask, 0, y, nx);
        if (!mrow) return -1;
        // The bins are copied before the source row is fetched, so nothing depends on mrow staying
        // valid through that second read.
        std::copy(mrow, mrow + nx, bins.begin());
        // A module's unsigned words are read whole, as floats.
        if (p->data_type == 1 && !mod_unsigned_words(p)) {
            const DLong *v = p->getintusr(p, 0, y, nx);
            if (!v) return -1;
            for (int x = 0; x < nx; ++x) {
                const int b = bins[static_cast<std::size_t>(x)];
                // Skips pixels outside the sector, and those too far away for the profile, which
                // occur when the centre lies outside the image.
                if (b < 0 || b >= num_pts) continue;
                sum[b] += static_cast<float>(v[x]);
                count[b] += 1;
            }
        } else {
            const DFloat *v = p->getfloat(p, 0, y, nx);
            if (!v) return -1;
            for (int x = 0; x < nx; ++x) {
                const int b = bins[static_cast<std::size_t>(x)];
                if (b < 0 || b >= num_pts) continue;
                sum[b] += v[x];
                count[b] += 1;
            }
        }
    }
    // Bin 3 with sum 40 over 8 pixels becomes 3 * 40 / 8 = 15. Bin 0 always ends as 0, and bins
    // without pixels keep their 0, which also avoids a division by zero.
    for (int i = 0; i < num_pts; ++i)
        if (count[i] > 0) sum[i] = static_cast<float>(i) * sum[i] / count[i];
    img_invalidate_windows(integral);
    return 0;
}
