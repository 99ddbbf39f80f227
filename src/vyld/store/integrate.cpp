// Reductions of a box of a 2D image: integrals along one axis in bands,
// centroids and widths along one axis above a threshold, and plain box
// statistics.  Integrals and centroids are derived images that recompute
// from their parent; their options come from one shared form.

#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/frame/options.h"
#include "vyld/store/derived.h"
#include "vyld/store/derived_util.h"
#include "vyld/store/mem_image.h"
#include "vyld/store/mod_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using vyld_derived::Protect;

namespace {

// The short title wins when it has any text; an empty one, whose first character is the
// terminator, falls back to the full title.
const char *title_or_short(const IMAGE *p) {
    return p->stitle[0] ? p->stitle : p->title;
}

// The box lies inside the image (corners ordered).
bool box_inside(const IMAGE *img, int x1, int y1, int x2, int y2) {
    // One test per side is enough only because the corners are ordered: x1 >= 0 then covers x2,
    // and x2 < num_x covers x1. Corners are inclusive, so with num_x = 100 the largest x2 accepted
    // is 99.
    return x1 >= 0 && y1 >= 0 && x2 < img->num_x && y2 < img->num_y;
}

// Each axis is swapped on its own, so any two opposite corners work: (8,2) and (3,5) become (3,2)
// and (8,5).
void order(int &x1, int &y1, int &x2, int &y2) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
}

// Reads columns x1..x2 of row y as doubles into dst; false on a failed read.
// A module's unsigned words are read whole, above the signed range too.
bool read_row(IMAGE *p, int x1, int x2, int y, double *dst) {
    // Both ends are included, so columns 3..7 give 5 values; dst must have room for that many.
    const int w = x2 - x1 + 1;
    // This test comes before the one on data_type, so such an image takes this path whatever its
    // data_type says.
    if (mod_unsigned_words(p)) return img_read_doubles(p, x1, y, w, dst);
    if (p->data_type == 1) {
        const DLong *v = p->getintusr(p, x1, y, w);
        if (!v) return false;
        for (int i = 0; i < w; ++i) dst[i] = v[i];
    } else {
        const DFloat *v = p->getfloat(p, x1, y, w);
        if (!v) return false;
        for (int i = 0; i < w; ++i) dst[i] = v[i];
    }
    return true;
}

// A row buffer of doubles from the budget, released on exit.
class Doubles {
  public:
    // With n <= 0, or when sfmalloc gives nothing, the object holds null, so callers test get()
    // before using the buffer.
    explicit Doubles(int n)
        : p_(n > 0 ? static_cast<double *>(sfmalloc(n * static_cast<int>(sizeof(double))))
                   : nullptr) {
        // The column sums in img_recentroid are added to without any other initialisation, so they
        // depend on this fill.
        if (p_) std::fill(p_, p_ + n, 0.0);
    }
    ~Doubles() { sffree(p_); }
    // A copy would hold the same pointer, and the two destructors would release it twice.
    Doubles(const Doubles &) = delete;
    Doubles &operator=(const Doubles &) = delete;
    double *get() const { return p_; }

  private:
    double *p_;
};

// Standard deviation from the moments; a variance that rounds below zero is 0.
double width_of(double s0, double s1, double s2) {
    // The caller must rule out s0 == 0 first. Weights of 1 at positions 4 and 6 give s0 = 2, s1 =
    // 10, s2 = 52, so the mean is 5 and the width is sqrt(26 - 25) = 1.
    const double m = s1 / s0;
    return std::sqrt(std::max(0.0, s2 / s0 - m * m));
}

// ---- The shared form.

constexpr const char *kCoordModes[] = {"Drag Box", "Full Width/Height", "Full Image", "Manual",
                                       nullptr};
constexpr const char *kNumKeys = "0123456789+-";
// These values are positions in kCoordModes, because the selected index of the radio box is
// compared with them directly; the two lists must keep the same order.
enum { MODE_DRAG = 0, MODE_FULL_WH = 1, MODE_FULL = 2, MODE_MANUAL = 3 };

// What the form shows and what the user typed. The rows point at buffers in this same object, so
// it has to stay in place while a form runs. Direction, mode and edges are kept from one run to
// the next as the new defaults.
struct IntFormState {
    // The third entry stays null to end the list, as the null in kCoordModes does.
    const char *dir_strings[3] = {nullptr, nullptr, nullptr};
    int direction = 0, mode = 0;
    // The order is left, top, right, bottom, as in the labels of the form; six characters hold the
    // five of the entry and the terminator.
    std::array<std::array<char, 6>, 4> defaults{{{"0"}, {"0"}, {"1"}, {"1"}}};
    std::array<std::array<char, 6>, 4> texts{};
    std::array<char, 20> option_default{};
    std::array<char, 20> option{};
    // Rows 0 to 10 are the same in both forms, row 11 is the optional entry and row 12 the empty
    // row after it.
    std::array<FORM, 13> rows{};
};
// Integrals and centroids share this one object, so a direction or an edge chosen in one form is
// offered by the other.
IntFormState int_state;

// The Coord Entry radio box of the form now running, for touch_roi.
FORM *roi_radio = nullptr;

// Fits touch_roi to the callback type of a form row. The row itself is not needed, since touch_roi
// works on roi_radio.
void touch_roi_row(FORM *) {
    touch_roi();
}

// Fills the rows in a fixed order that general_2dto1d reads back by index: 1 direction, 2 replace,
// 3 graph, 4 coordinate mode. Moving a row means changing those indices too. The pointers fx and
// fy are stored, not their text, so the strings must outlive the form.
void build_int_form(const char *title, const char *fx, const char *fy, const char *optional_str,
                    const char *option_default) {
    IntFormState &s = int_state;
    s.dir_strings[0] = fx;
    s.dir_strings[1] = fy;
    auto &r = s.rows;
    r[0] = FORM{.type = form_kind::title, .text = title};
    r[1] = FORM{.type = form_kind::radio_box,
                .text = "Direction",
                .strings = s.dir_strings,
                .default_selected = s.direction,
                .y = 11};
    r[2] = FORM{.type = form_kind::check_box,
                .text = "Replace last integral",
                .default_selected = 1,
                .y = 10};
    r[3] = FORM{.type = form_kind::check_box,
                .text = "Popup Graph          ",
                .default_selected = 1,
                .y = 9};
    r[4] = FORM{.type = form_kind::radio_box,
                .text = "Coord Entry",
                .strings = kCoordModes,
                .default_selected = s.mode,
                .y = 3};
    constexpr const char *labels[] = {"Left   ", "Top    ", "Right  ", "Bottom "};
    // Rows 5 to 8 are the edges, placed downwards from y = 8 for the left edge to y = 5 for the
    // bottom one.
    for (int i = 0; i < 4; ++i)
        r[static_cast<std::size_t>(5 + i)] = FORM{.type = form_kind::text_entry,
                                                  .text = labels[i],
                                                  .key_mask = kNumKeys,
                                                  .width = 5,
                                                  .default_text = s.defaults[i].data(),
                                                  .text_entry = s.texts[i],
                                                  .call = touch_roi_row,
                                                  .x = 12,
                                                  .y = 8 - i};
    // OK carries 0 and Cancel 1; general_2dto1d goes on only when pick_form returns 0.
    r[9] = FORM{
        .type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1};
    r[10] = FORM{.type = form_kind::stop_button,
                 .text = "Cancel",
                 .default_selected = 1,
                 .x = 5,
                 .stop_now = 1};
    if (optional_str) {
        // Refilled from the caller on each call, so unlike the edges the option does not come back
        // as last typed. At most 9 characters are kept, the width of the entry, and a null default
        // becomes an empty string.
        std::snprintf(s.option_default.data(), 10, "%s", option_default ? option_default : "");
        r[11] = FORM{.type = form_kind::text_entry,
                     .text = optional_str,
                     .key_mask = "",
                     .width = 9,
                     .default_text = s.option_default.data(),
                     .text_entry = s.option,
                     .y = 2};
        r[12] = FORM{};
    } else {
        // The rows are reused, so row 11 may still hold the option entry of an earlier form;
        // clearing it ends the list here.
        r[11] = FORM{};
    }
}

} // namespace

// Switches the running form to manual entry, so that edges typed by the user are the ones used. It
// does nothing when no form has set roi_radio.
void touch_roi() {
    if (!roi_radio) return;
    // The entry is found by its text, so renaming "Manual" in kCoordModes means changing it here
    // as well.
    for (int i = 0; roi_radio->strings && roi_radio->strings[i]; ++i)
        if (std::strcmp(roi_radio->strings[i], "Manual") == 0) roi_radio->selected = i;
    roi_radio->update = 1;
}

// Runs the form, turns the chosen mode into a box and hands it to do_processing. It returns 1 when
// the form or the box selection gives no result, -1 for a missing image or a bad box, and
// otherwise the result of the processing or of the graph.
int general_2dto1d(const char *title, const char *givefuncofx, const char *givefuncofy, IMAGE *img,
                   get_box_fn get_box, process_2dto1d_fn do_processing, int child_x, int child_y,
                   const char *optional_str, const char *option_default, MainWin *mwp) {
    if (!img) return -1;
    // The number outlives the pointer: after each wait for the user the image is looked up again
    // by it.
    const int inum = img->inum;
    build_int_form(title, givefuncofx, givefuncofy, optional_str, option_default);
    // Saved and put back, so that a form started while another is running leaves touch_roi working
    // on the outer one afterwards.
    FORM *const outer_roi = roi_radio;
    roi_radio = &int_state.rows[4];
    const int r = pick_form(int_state.rows.data(), mwp);
    roi_radio = outer_roi;
    // Leaving here keeps the remembered direction, mode and default edges as they were.
    if (r != 0) return 1;
    auto &rows = int_state.rows;
    const int dir = rows[1].selected;
    const int mode = rows[4].selected;
    int_state.direction = dir;
    int_state.mode = mode;
    for (std::size_t i = 0; i < 4; ++i) int_state.defaults[i] = int_state.texts[i];
    // The form's nested loop may have let the image go.
    img = get_image(inum);
    if (!img) {
        std::printf("Invalid image\n");
        return -1;
    }
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    switch (mode) {
    case MODE_DRAG:
    case MODE_FULL_WH:
        if (!get_box || get_box(1, &x1, &y1, &x2, &y2) != 0) return 1;
        img = get_image(inum);
        if (!img) return -1;
        // The dragged range is kept along the summed axis only, and the other axis is widened to
        // the full image. With dir 1, a drag over columns 10..20 of a 100-row image gives x 10..20
        // and y 0..99.
        if (mode == MODE_FULL_WH) {
            if (dir == 1) {
                y1 = 0;
                y2 = img->num_y - 1;
            } else {
                x1 = 0;
                x2 = img->num_x - 1;
            }
        }
        break;
    case MODE_FULL:
        // x1 and y1 are still 0 from their declaration, so only the far corner is set.
        x2 = img->num_x - 1;
        y2 = img->num_y - 1;
        break;
    default:
        // The chain stops at the first edge that form_integer refuses, and nothing is processed.
        if (!form_integer("the left edge", int_state.texts[0].data(), x1) ||
            !form_integer("the top edge", int_state.texts[1].data(), y1) ||
            !form_integer("the right edge", int_state.texts[2].data(), x2) ||
            !form_integer("the bottom edge", int_state.texts[3].data(), y2))
            return -1;
        break;
    }
    // The corners may still be in either order, so this tests for equality. A box one column wide
    // or one row high is refused in every mode.
    if (x2 == x1 || y2 == y1) {
        std::printf("Selected area is too small\n");
        return -1;
    }
    // A null option tells the processing that none was offered; it then uses one region, or a
    // threshold of 0.
    const int res = do_processing(img, x1, y1, x2, y2, dir, rows[2].selected,
                                  optional_str ? int_state.option.data() : nullptr);
    if (res != 0) return res;
    if (!rows[3].selected) return 0;
    // The processing has just stored its result in this slot; direction 1 is the one passed on as
    // int_wrt_x, hence child_x.
    return pop_graph(img->child[dir == 1 ? child_x : child_y], -1);
}

int integrate_form(IMAGE *img, get_box_fn get_box, MainWin *mwp) {
    // The order of the two formulas matters: the second is direction 1, which reaches
    // img_integrate as int_wrt_x and sums along x.
    return general_2dto1d("Integrate 2D to 1d", "h(x)= I f(x,y).dy", "v(y)= I f(x,y).dx", img,
                          get_box, img_integrate, CHILD_INT_X, CHILD_INT_Y, "Number of Rows ", "1",
                          mwp);
}

int centroid_form(IMAGE *img, get_box_fn get_box, MainWin *mwp) {
    // The option is a fraction of the parent's maximum, not a data value; the default "0" skips
    // the search for the maximum.
    return general_2dto1d("Centriod 2D per row/col => 1d", "h(x)= Sum(f.y)/Sum(f)",
                          "v(y)= Sum(f.x)/Sum(f)", img, get_box, img_centroid, CHILD_CENT_X,
                          CHILD_CENT_Y, "Threshold relative to max ", "0", mwp);
}

// ---- Integrals.

int img_integrate(IMAGE *img, int x1, int y1, int x2, int y2, int int_wrt_x, int replace,
                  const char *num_regs_str) {
    if (!img) return 1;
    int n = 1;
    if (num_regs_str && !form_integer("the number of rows", num_regs_str, n, 0)) return 1;
    // Zero and negative counts are taken as a single region.
    if (n < 1) n = 1;
    order(x1, y1, x2, y2);
    if (!box_inside(img, x1, y1, x2, y2)) {
        std::printf("Selected area (%d,%d) to (%d,%d) lies outside the image\n", x1, y1, x2, y2);
        return 1;
    }
    const int w = x2 - x1 + 1, h = y2 - y1 + 1;
    // sum_len is the axis that is summed away and len the one that remains. A box 40 wide and 30
    // high, integrated over x, gives 30 points per region.
    const int sum_len = int_wrt_x ? w : h, len = int_wrt_x ? h : w;
    // More regions than points would make the band width in img_reintegrate, an integer division,
    // come out as 0.
    if (n > sum_len) {
        std::printf("Cannot split only %d points into %d rows, reducing number of regions\n",
                    sum_len, n);
        n = sum_len;
    }
    char title[IMG_LABEL_LEN * 4];
    // Only the text is shifted by this offset; the box stored in the child keeps the plain
    // indices.
    const int c = num_from_one;
    const char *label = int_wrt_x ? img->x_label : img->y_label;
    if (n > 1)
        std::snprintf(title, sizeof title, "Integral wrt %s, of %s (%d,%d) to (%d, %d), %d regions",
                      label, title_or_short(img), x1 + c, y1 + c, x2 + c, y2 + c, n);
    else
        std::snprintf(title, sizeof title, "Integral wrt %s, of %s (%d,%d) to (%d, %d)", label,
                      title_or_short(img), x1 + c, y1 + c, x2 + c, y2 + c);
    const int slot = int_wrt_x ? CHILD_INT_X : CHILD_INT_Y;
    IMAGE *child = replace ? get_image(img->child[slot]) : nullptr;
    // img_reintegrate writes the block as floats, so a slot holding some other kind of image is
    // left alone and a new child is made.
    if (child && (child->image_type != IMG_TYPE_MALLOC || child->data_type != 3)) child = nullptr;
    if (child) {
        // Three regions of 100 points need 300 values of 4 bytes. The sizes are changed only after
        // the block has been replaced, so a failure leaves them as they were.
        if (mal_replace_block(child, len * n, 4) != 0) return 1;
        child->num_x = len;
        child->num_y = n;
        child->float_size = len * n;
        img_set_text(child->title, title, sizeof title);
        img_invalidate_windows(child);
    } else {
        void *block = sfmalloc(len * n * 4);
        if (!block) return 1;
        child = mal_create(len, n, 3, 3, block, title, -1.0);
        if (!child) {
            // Without a child nobody else holds the block, so it is released here.
            sffree(block);
            std::printf("Failed to create integral\n");
            return 1;
        }
        // The child runs along the axis that was not integrated, so it takes the opposite label.
        img_set_text(child->x_label, int_wrt_x ? img->y_label : img->x_label);
        img_set_text(child->z_label, img->z_label);
    }
    child->recalculate = img_reintegrate;
    child->recollect = img_recollect_parent;
    // This and the parent number are all that img_reintegrate has to go by, so both must be set
    // before the call below. The last field is the threshold scale, which integrals do not use.
    child->img_priv.int_area = {x1, y1, x2, y2, int_wrt_x, n, 0.0};
    child->parent[0] = img->inum;
    // The next call with replace set finds its child through this slot.
    img->child[slot] = child->inum;
    return img_reintegrate(child);
}

// Fills the child from its parent, both for a new integral and as its recalculate hook. Each
// region is one row of the child. It returns -1 when refreshing the parent fails and 1 for other
// failures.
int img_reintegrate(IMAGE *new_img) {
    IMAGE *p = new_img ? get_image(new_img->parent[0]) : nullptr;
    if (!p) {
        recalc_problem(new_img, "Parent image cannot be found \n");
        return 1;
    }
    const auto a = new_img->img_priv.int_area;
    const int c = num_from_one;
    recalc_progress(new_img, "Re-integrating image %s (%d,%d) to (%d,%d) wrt %c\n", p->title,
                    a.x1 + c, a.y1 + c, a.x2 + c, a.y2 + c, a.int_wrt_x ? 'x' : 'y');
    const Protect guard(p);
    if (vyld_derived::refresh_source(p) < 0) return -1;
    set_col_time(new_img, p);
    const int w = a.x2 - a.x1 + 1, h = a.y2 - a.y1 + 1, n = a.num_regions;
    // Checked after the refresh, against the size the parent has now. The child's own size is
    // compared as well, because the loops below write by the stored box.
    if (n < 1 || new_img->num_x != (a.int_wrt_x ? h : w) || new_img->num_y != n ||
        !box_inside(p, a.x1, a.y1, a.x2, a.y2)) {
        recalc_problem(new_img, "Integrated area no longer lies inside image %s\n", p->title);
        return 1;
    }
    float *out = static_cast<float *>(new_img->data_ptr);
    Doubles row(w);
    if (!row.get()) return 1;
    if (a.int_wrt_x) {
        // With w = 10 and n = 3, k is 3: the bands are columns 0-2, 3-5 and 6-8 of the box, and
        // column 9 is dropped.
        const int k = w / n; // the remainder columns are left out
        for (int y = a.y1; y <= a.y2; ++y) {
            if (!read_row(p, a.x1, a.x2, y, row.get())) return 1;
            for (int b = 0; b < n; ++b) {
                double sum = 0;
                for (int i = k * b; i < k * (b + 1); ++i) sum += row.get()[i];
                // Here h is the row length of the child, so with h = 30 the third line of band 2
                // lands at index 62.
                out[static_cast<std::size_t>(b) * h + (y - a.y1)] = static_cast<float>(sum);
            }
        }
    } else {
        // This branch adds row upon row into the output, so values left from an earlier
        // calculation would be counted again without the fill. The other branch assigns and needs
        // none.
        std::fill(out, out + static_cast<std::size_t>(w) * n, 0.0f);
        // Ten rows from y1 = 5 in three regions give d = 3: rows 5-7, 8-10 and 11-13, with row 14
        // dropped.
        const int d = h / n; // the remainder rows are left out
        for (int b = 0; b < n; ++b)
            for (int y = a.y1 + d * b; y < a.y1 + d * (b + 1); ++y) {
                if (!read_row(p, a.x1, a.x2, y, row.get())) return 1;
                for (int i = 0; i < w; ++i)
                    out[static_cast<std::size_t>(b) * w + i] += static_cast<float>(row.get()[i]);
            }
    }
    img_invalidate_windows(new_img);
    return 0;
}

// ---- Centroids.

int img_centroid(IMAGE *img, int x1, int y1, int x2, int y2, int int_wrt_x, int replace,
                 const char *thres_str) {
    if (!img) return 1;
    double scale = 0;
    // Without a threshold string the scale stays 0, and img_recentroid then counts every value
    // above 0.
    if (thres_str && !form_number("the threshold", thres_str, scale)) return 1;
    order(x1, y1, x2, y2);
    if (!box_inside(img, x1, y1, x2, y2)) {
        std::printf("Selected area (%d,%d) to (%d,%d) lies outside the image\n", x1, y1, x2, y2);
        return 1;
    }
    const int c = num_from_one;
    const char *label = int_wrt_x ? img->x_label : img->y_label;
    char title[IMG_LABEL_LEN * 4], stitle[IMG_LABEL_LEN * 4] = "";
    std::snprintf(title, sizeof title, "Sum(f.%s)/Sum(f), of %s (%d,%d) to (%d, %d)", label,
                  title_or_short(img), x1 + c, y1 + c, x2 + c, y2 + c);
    if (img->stitle[0])
        std::snprintf(stitle, sizeof stitle, "Sum(f.%s)/Sum(f), of %s", label, img->stitle);
    const int len = int_wrt_x ? y2 - y1 + 1 : x2 - x1 + 1;
    const int slot = int_wrt_x ? CHILD_CENT_X : CHILD_CENT_Y;
    IMAGE *child = replace ? get_image(img->child[slot]) : nullptr;
    if (child && (child->image_type != IMG_TYPE_MALLOC || child->data_type != 3)) child = nullptr;
    if (child) {
        // The child has two rows of len values: centroids first, widths second.
        if (mal_replace_block(child, len * 2, 4) != 0) return 1;
        child->num_x = len;
        child->num_y = 2;
        child->float_size = len * 2;
        img_invalidate_windows(child);
    } else {
        void *block = sfmalloc(len * 2 * 4);
        if (!block) return 1;
        child = mal_create(len, 2, 3, 3, block, title, -1.0);
        if (!child) {
            sffree(block);
            std::printf("Failed to create integral\n");
            return 1;
        }
        img_set_text(child->x_label, int_wrt_x ? img->y_label : img->x_label);
        char z[IMG_LABEL_LEN * 4];
        std::snprintf(z, sizeof z, "Centroid (%s)", label);
        img_set_text(child->z_label, z, sizeof z);
    }
    img_set_text(child->title, title, sizeof title);
    img_set_text(child->stitle, stitle, sizeof stitle);
    child->recalculate = img_recentroid;
    child->recollect = img_recollect_parent;
    // The region count is not used by centroids and is set to 0; the threshold scale takes the
    // last field.
    child->img_priv.int_area = {x1, y1, x2, y2, int_wrt_x, 0, scale};
    child->parent[0] = img->inum;
    img->child[slot] = child->inum;
    return img_recentroid(child);
}

// Recomputes the centroids and widths from the stored box and threshold scale, so the threshold
// follows the parent's maximum at each recalculation instead of staying at its first value.
int img_recentroid(IMAGE *new_img) {
    IMAGE *p = new_img ? get_image(new_img->parent[0]) : nullptr;
    if (!p) {
        recalc_problem(new_img, "Parent image cannot be found \n");
        return 1;
    }
    const auto a = new_img->img_priv.int_area;
    const int c = num_from_one;
    recalc_progress(new_img, "Re-centroiding image %s (%d,%d) to (%d,%d) wrt %c\n", p->title,
                    a.x1 + c, a.y1 + c, a.x2 + c, a.y2 + c, a.int_wrt_x ? 'x' : 'y');
    double thres = 0;
    // A scale of 0 or less leaves the threshold at 0 without a search. Otherwise the maximum is
    // asked of the parent as a whole, not of the box: a scale of 0.5 and a maximum of 200 give
    // 100.
    if (a.thres_scale > 0) {
        if (mod_unsigned_words(p)) {
            double max = 0, min = 0;
            if (img_dmaxmin(p, -1, &max, &min) != 0) {
                recalc_problem(new_img, "Error reading data\n");
                return 1;
            }
            thres = a.thres_scale * max;
            recalc_progress(new_img, "Using threshold = %.0f\n", thres);
        } else if (p->data_type == 1) {
            DLong max = 0, min = 0;
            if (img_imaxmin(p, -1, &max, &min) != 0) {
                recalc_problem(new_img, "Error reading data\n");
                return 1;
            }
            const DLong t = float_to_dlong(a.thres_scale * max);
            recalc_progress(new_img, "Using threshold = %d\n", t);
            thres = t;
        } else {
            DFloat max = 0, min = 0;
            if (img_fmaxmin(p, -1, &max, &min) != 0) {
                recalc_problem(new_img, "Error reading data\n");
                return 1;
            }
            thres = a.thres_scale * max;
            recalc_progress(new_img, "Using threshold = %g\n", thres);
        }
    }
    const Protect guard(p);
    if (vyld_derived::refresh_source(p) < 0) return -1;
    set_col_time(new_img, p);
    const int w = a.x2 - a.x1 + 1, h = a.y2 - a.y1 + 1;
    const int len = a.int_wrt_x ? h : w;
    if (new_img->num_x != len || new_img->num_y != 2 || !box_inside(p, a.x1, a.y1, a.x2, a.y2)) {
        recalc_problem(new_img, "Centroid area no longer lies inside image %s\n", p->title);
        return 1;
    }
    float *cen = static_cast<float *>(new_img->data_ptr);
    // The widths begin one row further on, at index len.
    float *wid = cen + len;
    Doubles row(w);
    if (!row.get()) return 1;
    if (a.int_wrt_x) {
        recalc_progress(new_img, "Forming v(y) = Sum(f.x)/Sum(f)\n");
        for (int y = a.y1; y <= a.y2; ++y) {
            if (!read_row(p, a.x1, a.x2, y, row.get())) {
                recalc_problem(new_img, "Error reading data\n");
                return 1;
            }
            double s0 = 0, s1 = 0, s2 = 0;
            for (int i = 0; i < w; ++i) {
                const double v = row.get()[i];
                // Values equal to the threshold are left out, and writing the test in this negated
                // form leaves out NaN as well.
                if (!(v > thres)) continue;
                // Positions are image columns, not offsets in the box. Values 1 and 3 at columns
                // 10 and 11 give s0 = 4 and s1 = 43, a centroid of 10.75.
                const double x = a.x1 + i;
                s0 += v;
                s1 += x * v;
                s2 += x * x * v;
            }
            // A line with nothing above the threshold gets 0 for both results instead of a
            // division by zero.
            const bool any = s0 > 0;
            cen[y - a.y1] = any ? static_cast<float>(s1 / s0) : 0.0f;
            wid[y - a.y1] = any ? static_cast<float>(width_of(s0, s1, s2)) : 0.0f;
        }
    } else {
        // The image is read by rows while the sums run down the columns, so each column keeps its
        // three sums across the whole loop.
        Doubles s0(w), s1(w), s2(w);
        if (!s0.get() || !s1.get() || !s2.get()) {
            recalc_problem(new_img, "In sufficient RAM\n");
            return 1;
        }
        for (int y = a.y1; y <= a.y2; ++y) {
            if (!read_row(p, a.x1, a.x2, y, row.get())) {
                recalc_problem(new_img, "Error reading data\n");
                return 1;
            }
            for (int i = 0; i < w; ++i) {
                const double v = row.get()[i];
                if (!(v > thres)) continue;
                s0.get()[i] += v;
                s1.get()[i] += y * v;
                // The cast makes y * y a double product; as an int it would overflow from y =
                // 46341 on.
                s2.get()[i] += static_cast<double>(y) * y * v;
            }
        }
        for (int i = 0; i < w; ++i) {
            const bool any = s0.get()[i] > 0;
            cen[i] = any ? static_cast<float>(s1.get()[i] / s0.get()[i]) : 0.0f;
            wid[i] =
                any ? static_cast<float>(width_of(s0.get()[i], s1.get()[i], s2.get()[i])) : 0.0f;
        }
    }
    img_invalidate_windows(new_img);
    return 0;
}

// ---- Box statistics.

namespace {

// The box to analyse: x1 = -1 the whole image; false when it does not lie
// inside the image.
bool analysis_box(const IMAGE *img, int &x1, int &y1, int &x2, int &y2) {
    // Only x1 is looked at: with -1 there, the other three values are ignored and overwritten.
    if (x1 == -1) {
        x1 = y1 = 0;
        x2 = img->num_x - 1;
        y2 = img->num_y - 1;
    } else {
        order(x1, y1, x2, y2);
    }
    return box_inside(img, x1, y1, x2, y2);
}

} // namespace

// Minimum, maximum, total, mean and standard deviation of the box in one pass. On a bad box or a
// failed read it returns 1 and leaves ans untouched.
int img_analyze_flat(IMAGE *img, int x1, int y1, int x2, int y2, ANS_FLAT *ans) {
    if (!img || !ans || !analysis_box(img, x1, y1, x2, y2)) return 1;
    const Protect guard(img);
    const int w = x2 - x1 + 1;
    // The limits start reversed, so the first pixel between them becomes both minimum and maximum.
    double min = 1.0e34, max = -1.0e34, total = 0, sum2 = 0;
    for (int y = y1; y <= y2; ++y) {
        const DFloat *v = img->getfloat(img, x1, y, w);
        if (!v) return 1;
        for (int i = 0; i < w; ++i) {
            const double d = v[i];
            min = std::min(min, d);
            max = std::max(max, d);
            total += d;
            sum2 += d * d;
        }
    }
    // The cast comes before the product, so the pixel count of a large box does not overflow an
    // int.
    const double n = static_cast<double>(w) * (y2 - y1 + 1);
    ans->min = min;
    ans->max = max;
    ans->total = total;
    ans->mean = total / n;
    // This divides by n, not n - 1: the values 1 and 3 give a mean of 2 and sqrt(10 / 2 - 4) = 1.
    ans->sd = std::sqrt(std::max(0.0, sum2 / n - ans->mean * ans->mean));
    return 0;
}

// Centroid and width along both axes in one pass, weighted by the pixel values. Unlike
// img_recentroid it applies no threshold, so background and negative values count too.
int img_analyze_peak(IMAGE *img, int x1, int y1, int x2, int y2, ANS_PEAK *ans) {
    if (!img || !ans || !analysis_box(img, x1, y1, x2, y2)) return 1;
    const Protect guard(img);
    const int w = x2 - x1 + 1;
    double s = 0, sx = 0, sxx = 0, sy = 0, syy = 0;
    for (int y = y1; y <= y2; ++y) {
        const DFloat *v = img->getfloat(img, x1, y, w);
        if (!v) return 1;
        for (int i = 0; i < w; ++i) {
            const double d = v[i], x = x1 + i;
            s += d;
            sx += x * d;
            sxx += x * x * d;
            sy += y * d;
            syy += static_cast<double>(y) * y * d;
        }
    }
    // The mean and total are valid even for a zero sum, so they are stored before that case is
    // split off.
    ans->mean = s / (static_cast<double>(w) * (y2 - y1 + 1));
    ans->total = s;
    if (s == 0) {
        std::printf("Dividing by zero not defined\n");
        // A zero sum has no centroid; the four results are set to -1 and the call still returns 0,
        // so a caller has to look at the values themselves.
        ans->mean_x = ans->mean_y = ans->wid_x = ans->wid_y = -1;
        return 0;
    }
    ans->mean_x = sx / s;
    ans->mean_y = sy / s;
    ans->wid_x = width_of(s, sx, sxx);
    ans->wid_y = width_of(s, sy, syy);
    return 0;
}
