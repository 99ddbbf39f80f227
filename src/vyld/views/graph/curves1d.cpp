// Curves derived from curves: normalised to the average over a bin range,
// folded every n bins and averaged over whole wires, and the sum,
// difference, product or quotient of two curves.  Each result is a
// one-row in-memory image that recomputes from its source curve.

#include "common/checked_number.h"
#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/frame/options.h"
#include "vyld/store/derived.h"
#include "vyld/store/derived_util.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/graph/graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using vyld_derived::Protect;

namespace {

// Gives the result the source's length (the block is replaced first, so a
// failure leaves it as it was); false on failure.
bool fit_length(IMAGE *res, const IMAGE *src, bool say) {
    // A result that already has the source's length and a single row keeps its block, so repeated
    // recalculations do not allocate.
    if (res->num_x == src->num_x && res->num_y == 1) return true;
    if (say)
        recalc_problem(res, "Allocating new buffer as image size has changed from %d to %d\n",
                       res->num_x, src->num_x);
    if (mal_replace_block(res, src->num_x, 4) != 0) return false;
    res->num_x = src->num_x;
    res->num_y = 1;
    res->float_size = src->num_x;
    return true;
}

// The recorded range cut to the row 0..num_x - 1.
void clip_range(int num_x, int &x1, int &x2) {
    // num_x must be at least 1. In a row of 100, 90..250 becomes 90..99, and 150..200, wholly
    // outside, shrinks to the single bin 99..99. The result therefore holds at least one bin, and
    // an average over it never divides by zero.
    x1 = std::clamp(x1, 0, num_x - 1);
    x2 = std::clamp(x2, 0, num_x - 1);
    if (x1 > x2) std::swap(x1, x2);
}

// Row `row` of src as floats, or null (after a message of the result
// `res` for a row that is not there).
const DFloat *read_curve(const IMAGE *res, IMAGE *src, int row) {
    // Rows count from 0 here, so num_y itself is already out of range.
    if (row < 0 || row >= src->num_y) {
        recalc_problem(res, "Row %d too large num_y = %d\n", row, src->num_y);
        return nullptr;
    }
    return src->getfloat(src, 0, row, src->num_x);
}

// ---- The forms.

constexpr const char *kDomainModes[] = {"Drag Box", "Full Image", "Manual", nullptr};
// Digits and signs only, since the fields hold whole numbers.
constexpr const char *kNumKeys = "0123456789+-";
// These values index kDomainModes and are compared with the radio box's selected entry, so both
// lists must keep the same order.
enum { DOMAIN_DRAG = 0, DOMAIN_FULL = 1, DOMAIN_MANUAL = 2 };

using Text = std::array<char, 6>;

// Null while no form runs; select_manual accepts that and does nothing.
FORM *domain_radio = nullptr; // the running form's Coord Entry box

// Kept at file scope because the rows point into the texts while the form runs, and because
// accepted entries become the defaults of the next run.
struct NormForm {
    int mode = 0;
    Text def_left{"0"}, def_right{"1"}, left{}, right{};
    std::array<FORM, 9> rows{};
};
NormForm norm_state;

// Same scheme as NormForm. The five texts follow the order of the labels in build_super_form, with
// bins per wire last, 16 at first.
struct SuperForm {
    int mode = 0;
    std::array<Text, 5> defaults{{{"0"}, {"0"}, {"1"}, {"1"}, {"16"}}};
    std::array<Text, 5> texts{};
    std::array<FORM, 12> rows{};
};
SuperForm super_state;

// Typing a bound must switch to Manual, because domain() reads the typed texts in that mode alone;
// otherwise the entry would be ignored on OK.
void select_manual(FORM *radio) {
    if (!radio) return;
    radio->selected = DOMAIN_MANUAL;
    radio->update = 1;
}

void touch_norm(FORM *) {
    select_manual(domain_radio);
}

// super_form rows: 4 First Bin, 5 Last Bin, 6 First Wire, 7 Last Wire,
// 8 bins per wire (texts 0..4).
// Bins per wire as typed, 0 while the field holds no number.
int bins_per_wire() {
    // Zero doubles as "not usable yet", so the call-backs must test for it before they divide by
    // the result.
    int n = 0;
    return ko::parse_integer(super_state.texts[4].data(), n) ? n : 0;
}
// index runs from 0 to 4 and is offset by 4 to reach its form row. A value of 123456 would show as
// 12345.
void set_text(int index, int value) {
    // The form's field holds five characters: a longer number is cut.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    std::snprintf(super_state.texts[static_cast<std::size_t>(index)].data(), 6, "%.5s", buf);
    super_state.rows[static_cast<std::size_t>(4 + index)].update = 1;
}
// The number in a field as typed; false while it holds none (the user may
// be typing it), which leaves the fields it sets alone.
bool text_value(int index, int &v) {
    return ko::parse_integer(super_state.texts[static_cast<std::size_t>(index)].data(), v);
}

// Rounds up to the first wire that starts at or after the bin. With 16 bins per wire, bin 20 gives
// (16 + 20 - 1) / 16 = 2, the wire starting at bin 32. do_superimpose uses the same formula, so
// the form shows what will be averaged.
void touch_fb(FORM *) {
    const int n = bins_per_wire();
    int bin = 0;
    if (n == 0 || !text_value(0, bin)) return;
    set_text(2, (n + bin - 1) / n);
    select_manual(domain_radio);
}
// Counts the wires that are complete by this bin, so the value is one past the last wire used.
// With 16 bins per wire, bin 47 gives 48 / 16 = 3 (wires 0 to 2), while bin 46 gives 2.
void touch_lb(FORM *) {
    const int n = bins_per_wire();
    int bin = 0;
    if (n == 0 || !text_value(1, bin)) return;
    set_text(3, (bin + 1) / n);
    select_manual(domain_radio);
}
// The reverse of touch_fb: wire 2 of 16 bins sets bin 32, which touch_fb would turn back into wire
// 2.
void touch_fw(FORM *) {
    const int n = bins_per_wire();
    int wire = 0;
    if (n == 0 || !text_value(2, wire)) return;
    set_text(0, n * wire);
    select_manual(domain_radio);
}
// With 16 bins per wire, wire 3 sets bin 48, and (48 + 1) / 16 gives 3 again.
void touch_lw(FORM *) {
    const int n = bins_per_wire();
    int wire = 0;
    if (n == 0 || !text_value(3, wire)) return;
    set_text(1, n * wire);
    select_manual(domain_radio);
}
// The bins stay fixed and the wires follow. Going from 16 to 8 bins per wire with bins 32 and 47
// changes the wires from 2 and 3 to 4 and 6. In the other two modes the typed range is not used,
// so nothing is recalculated.
void touch_nb(FORM *) {
    const int n = bins_per_wire();
    if (n == 0 || !domain_radio || domain_radio->selected != DOMAIN_MANUAL) return;
    int bin = 0;
    if (text_value(0, bin)) set_text(2, (n + bin - 1) / n);
    if (text_value(1, bin)) set_text(3, (bin + 1) / n);
}

// The width of 5 matches Text, which holds five characters and the terminating zero.
FORM entry(const char *label, Text &def, Text &text, form_call call, int x, int y) {
    return FORM{.type = form_kind::text_entry,
                .text = label,
                .key_mask = kNumKeys,
                .width = 5,
                .default_text = def.data(),
                .text_entry = text,
                .call = call,
                .x = x,
                .y = y};
}

// Rebuilt before every run so that the last accepted mode and texts appear as defaults. norm_1d
// reads rows 1, 2 and 3 by index, so moving a row means changing it there too.
void build_norm_form() {
    NormForm &s = norm_state;
    auto &r = s.rows;
    r[0] = FORM{.type = form_kind::title, .text = "Normalise Image"};
    r[1] = FORM{
        .type = form_kind::check_box, .text = "Replace last image", .default_selected = 1, .y = 8};
    r[2] = FORM{
        .type = form_kind::check_box, .text = "Add curve          ", .default_selected = 1, .y = 7};
    r[3] = FORM{.type = form_kind::radio_box,
                .text = "Coord Entry",
                .strings = kDomainModes,
                .default_selected = s.mode,
                .y = 2};
    r[4] = entry("Left   ", s.def_left, s.left, touch_norm, 10, 5);
    r[5] = entry("Right  ", s.def_right, s.right, touch_norm, 10, 4);
    r[6] = FORM{
        .type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1};
    r[7] = FORM{.type = form_kind::stop_button,
                .text = "Cancel",
                .default_selected = 1,
                .x = 5,
                .stop_now = 1};
    // pick_form gets no row count; this empty row marks the end of the list.
    r[8] = FORM{};
}

void build_super_form() {
    SuperForm &s = super_state;
    auto &r = s.rows;
    r[0] = FORM{.type = form_kind::title, .text = "Superimpose every wire"};
    r[1] = FORM{
        .type = form_kind::check_box, .text = "Replace last image", .default_selected = 1, .y = 10};
    r[2] = FORM{
        .type = form_kind::check_box, .text = "Add curve          ", .default_selected = 1, .y = 9};
    r[3] = FORM{.type = form_kind::radio_box,
                .text = "Coord Entry",
                .strings = kDomainModes,
                .default_selected = s.mode,
                .y = 2};
    // Labels, call-backs, defaults and texts are parallel lists; an entry moved in one must move
    // in all of them, and in the indexes the touch functions use.
    constexpr const char *labels[] = {"First Bin  ", "Last  Bin  ", "First Wire ", "Last  Wire ",
                                      "Number of bins per wire "};
    constexpr form_call calls[] = {touch_fb, touch_lb, touch_fw, touch_lw, touch_nb};
    // The four ranges beside the Coord Entry box (rows 2 to 6), the wide
    // bins-per-wire entry on a row of its own above them.
    for (std::size_t i = 0; i < 5; ++i)
        r[4 + i] = entry(labels[i], s.defaults[i], s.texts[i], calls[i], i < 4 ? 10 : 0,
                         i < 4 ? 7 - static_cast<int>(i) : 8);
    r[9] = FORM{
        .type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1};
    r[10] = FORM{.type = form_kind::stop_button,
                 .text = "Cancel",
                 .default_selected = 1,
                 .x = 5,
                 .stop_now = 1};
    r[11] = FORM{};
}

// Runs a form with its Coord Entry box known to the call-backs.
int run_form(FORM *rows, FORM *radio, MainWin *mwp) {
    // The previous pointer is saved and put back, so a form started while another is running does
    // not leave the outer one's call-backs with the wrong radio box.
    FORM *const outer = domain_radio;
    domain_radio = radio;
    const int r = pick_form(rows, mwp);
    domain_radio = outer;
    return r;
}

// The listed curves, re-checked after a form's nested loop.
std::vector<Vector> curves_of(const Vector *clist) {
    std::vector<Vector> out;
    // The list ends at an image number of -1 or after VECTOR_LIST_MAX entries. A null list gives
    // an empty result. Copying it means the form's nested loop cannot change the entries in use.
    for (int i = 0; clist && clist[i].inum != -1 && i < VECTOR_LIST_MAX; ++i)
        out.push_back(clist[i]);
    return out;
}

// Makes one result per listed curve; the "Add curve" state, or -1 when
// the last one failed.
int make_each(const std::vector<Vector> &list, int x1, int x2, int replace, int add, int slot,
              do_1dto1d_fn fn, int n) {
    int last = 0;
    for (const Vector &v : list) {
        // Each image is looked up by number just before use, so one that has gone counts as a
        // failure instead of leaving a stale pointer.
        IMAGE *src = get_image(v.inum);
        last = src ? generic_1dto1d(src, v.row, x1, x2, replace, slot, fn, n, 0, 0.0, nullptr) : -1;
    }
    // Only the outcome of the last curve counts here: a failure earlier in the list does not stop
    // the loop and does not show in the result.
    return last < 0 ? -1 : add;
}

// The range by the chosen mode: 0, 1 when the drag was abandoned, -1 after
// the refusal of a typed bound that is no number.
int domain(int mode, const IMAGE *first, const Text &t1, const Text &t2, get_region_fn get_region,
           int *x1, int *x2) {
    // x1 and x2 are inclusive bins. They are not put in order or cut to the row here;
    // generic_1dto1d orders them, and clip_range cuts them at each calculation.
    switch (mode) {
    case DOMAIN_FULL:
        *x1 = 0;
        *x2 = first->num_x - 1;
        return 0;
    case DOMAIN_MANUAL:
        return form_integer("the first bin", t1.data(), *x1) &&
                       form_integer("the last bin", t2.data(), *x2)
                   ? 0
                   : -1;
    default:
        // Without a drag function the mode counts as abandoned.
        return get_region && get_region(1, x1, x2) == 0 ? 0 : 1;
    }
}

} // namespace

// Finds or creates the result image, records the function, its arguments and the parents in it,
// then runs the function once. Later recalculations need only the image itself. Returns the
// result's image number, or -1.
int generic_1dto1d(IMAGE *img, int row, int x1, int x2, int replace, int child_num,
                   do_1dto1d_fn do_func, int intarg1, int intarg2, double dblarg, IMAGE *img2) {
    if (!img || !do_func || child_num < 0 || child_num >= IMG_MAX_CHILD) return -1;
    if (row < 0 || row >= img->num_y) {
        std::printf("Row %d too large num_y = %d\n", row, img->num_y);
        return -1;
    }
    // One negative bound is enough to select the whole row.
    if (x1 < 0 || x2 < 0) {
        x1 = 0;
        x2 = img->num_x - 1;
    }
    if (x1 > x2) std::swap(x1, x2);
    IMAGE *res = replace ? get_image(img->child[child_num]) : nullptr;
    // Only an in-memory image of the type created below can be reused, since do_func writes floats
    // straight into its block. For anything else a new image is made.
    if (res && (res->data_type != 3 || res->image_type != IMG_TYPE_MALLOC)) res = nullptr;
    if (res) {
        // Reuse keeps the image number, so curves already showing the result stay attached to it.
        // The sizes change only once the new block is there.
        if (mal_replace_block(res, img->num_x, 4) != 0) return -1;
        res->num_x = img->num_x;
        res->num_y = 1;
        res->float_size = img->num_x;
        img_invalidate_windows(res);
    } else {
        void *block = sfmalloc(img->num_x * 4);
        if (!block) return -1;
        // Zeroed so that a first calculation that fails leaves a flat curve instead of random
        // memory.
        std::memset(block, 0, static_cast<std::size_t>(img->num_x) * 4);
        res = mal_create(img->num_x, 1, 3, 3, block, "Unkown 1D to 1D", -1.0);
        if (!res) {
            // The block belongs to the image once mal_create succeeds; until then it must be freed
            // here.
            sffree(block);
            std::printf("Failed to create integral\n");
            return -1;
        }
        img_set_text(res->x_label, img->x_label);
        img_set_text(res->z_label, img->z_label);
    }
    res->recalculate = do_func;
    // do_func receives nothing but the image, so all its arguments travel in this record: range,
    // row, two integers and a double.
    res->img_priv.gen1dto1d = {x1, x2, row, intarg1, intarg2, dblarg};
    // Links are image numbers, not pointers; do_func looks the parents up again on each run and
    // can notice that one is gone.
    res->parent[0] = img->inum;
    if (img2) res->parent[1] = img2->inum;
    img->child[child_num] = res->inum;
    // On failure the image and its links stay in place, so the calculation can be tried again;
    // just the return value reports it.
    return do_func(res) >= 0 ? res->inum : -1;
}

// Divides the whole row by the mean over the recorded range, so that range averages 1. If the
// range is the whole row 2, 4, 6, the mean is 4 and the result 0.5, 1, 1.5.
int do_normalise(IMAGE *new_img) {
    IMAGE *src = new_img ? get_image(new_img->parent[0]) : nullptr;
    if (!src) {
        recalc_problem(new_img, "Parent image cannot be found \n");
        return -1;
    }
    // A copy, so clipping below affects this pass alone. The recorded range stays as entered and
    // applies in full again if the source grows.
    auto g = new_img->img_priv.gen1dto1d;
    recalc_progress(new_img, "Normalising '%s' row=%d, x1=%d, x2=%d\n", src->title,
                    g.row + num_from_one, g.x1, g.x2);
    if (!fit_length(new_img, src, true)) return -1;
    const Protect guard(src);
    char title[IMG_LABEL_LEN * 4];
    std::snprintf(title, sizeof title, "Normalised %s", src->title);
    img_set_text(new_img->title, title, sizeof title);
    if (vyld_derived::refresh_source(src) < 0) return -1;
    const DFloat *p = read_curve(new_img, src, g.row);
    if (!p) return -1;
    const int n = src->num_x;
    clip_range(n, g.x1, g.x2);
    double sum = 0;
    for (int i = g.x1; i <= g.x2; ++i) sum += p[i];
    const double avg = sum / (g.x2 - g.x1 + 1);
    recalc_progress(new_img, "Determined Average counts = %g\n", avg);
    // Read after fit_length, which may have replaced the block.
    float *out = static_cast<float *>(new_img->data_ptr);
    // A zero mean, from an empty range or from values that cancel, copies the curve unscaled and
    // still counts as success.
    if (avg != 0) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(p[i] / avg);
    } else {
        recalc_problem(new_img, "Cannot normalise image as total = 0\n");
        std::copy(p, p + n, out);
    }
    img_invalidate_windows(new_img);
    return 0;
}

// Averages the whole wires of the range bin by bin into one wire's profile, then repeats that
// profile along the row so it can be laid over the source.
int do_superimpose(IMAGE *new_img) {
    IMAGE *src = new_img ? get_image(new_img->parent[0]) : nullptr;
    if (!src) {
        recalc_problem(new_img, "Parent image cannot be found \n");
        return -1;
    }
    auto g = new_img->img_priv.gen1dto1d;
    const int nb = g.intarg1;
    if (nb < 1) {
        recalc_problem(new_img, "Invalid number of bins per wire\n");
        return -1;
    }
    if (!fit_length(new_img, src, false)) return -1;
    const Protect guard(src);
    char title[IMG_LABEL_LEN * 4];
    std::snprintf(title, sizeof title, "Superimposing %s every %d", src->title, nb);
    img_set_text(new_img->title, title, sizeof title);
    const int n = src->num_x;
    clip_range(n, g.x1, g.x2);
    // first is rounded up and last is one past the end, so partial wires drop out. With 16 bins
    // per wire, 20..100 gives first = 35 / 16 = 2 and last = 101 / 16 = 6: wires 2 to 5.
    int first = (g.x1 + nb - 1) / nb, last = (g.x2 + 1) / nb;
    if (last - first <= 1) {
        recalc_problem(new_img, "Not enough wires selected, widening selection \n");
        // Widens by one wire, downwards where there is one below, otherwise upwards if the row
        // holds it. With 16 bins per wire, 16..31 is wire 1 alone and becomes wires 0 and 1.
        if (first < 1) {
            if ((last + 1) * nb <= n) ++last;
        } else {
            --first;
        }
        // One extra wire may not be enough: 20..30 gives first 2 and last 1, and widening to 1 and
        // 1 still leaves none.
        if (last - first <= 1) {
            recalc_problem(new_img, "Still Not enough wires selected, giving up\n");
            return -1;
        }
    }
    if (vyld_derived::refresh_source(src) < 0) return -1;
    const DFloat *p = read_curve(new_img, src, g.row);
    if (!p) return -1;
    float *out = static_cast<float *>(new_img->data_ptr);
    const int wires = last - first;
    for (int i = 0; i < nb; ++i) {
        double sum = 0;
        // The highest index is last * nb - 1, which stays below n because last counts only wires
        // that fit in the row.
        for (int w = first; w < last; ++w) sum += p[w * nb + i];
        out[i] = static_cast<float>(sum / wires);
    }
    // Reads back only the first nb values, which are finished by now. At least two wires fit in
    // the row, so nb is well below n.
    for (int i = nb; i < n; ++i) out[i] = out[i % nb];
    img_invalidate_windows(new_img);
    return 0;
}

// Combines two rows channel by channel. The operation is intarg1 (0 add, 1 subtract, 2 multiply, 3
// divide) and the second curve's row is intarg2.
int do_binary_op(IMAGE *new_img) {
    if (!new_img) return -1;
    IMAGE *a = get_image(new_img->parent[0]), *b = get_image(new_img->parent[1]);
    if (!a || !b) {
        recalc_problem(new_img, "Parent image cannot be found. Parents were %d and %d\n",
                       new_img->parent[0], new_img->parent[1]);
        return -1;
    }
    if (a->num_x != b->num_x) {
        recalc_problem(new_img, "Sorry, images are not the same size, cannot do it\n");
        return -1;
    }
    const auto g = new_img->img_priv.gen1dto1d;
    const int f = g.intarg1;
    // The offset serves the messages alone; the reads below use the rows counted from 0.
    const int r1 = g.row + num_from_one, r2 = g.intarg2 + num_from_one;
    switch (f) {
    case 0:
        recalc_progress(new_img, "Adding '%s' row=%d to '%s' row=%d\n", a->title, r1, b->title, r2);
        break;
    case 1:
        recalc_progress(new_img, "Subtracting '%s' row=%d from '%s' row=%d\n", b->title, r2,
                        a->title, r1);
        break;
    case 2:
        recalc_progress(new_img, "Multiplying '%s' row=%d by '%s' row=%d\n", a->title, r1, b->title,
                        r2);
        break;
    case 3:
        recalc_progress(new_img, "Dividing '%s' row=%d by '%s' row=%d\n", a->title, r1, b->title,
                        r2);
        break;
    // Also keeps f within the four operator characters that the title picks from.
    default:
        recalc_problem(new_img, "Unknown function %d in do_binary_op\n", f);
        return -1;
    }
    if (!fit_length(new_img, a, true)) return -1;
    const Protect guard(a, b);
    glob_maxbuff = max_img_buffer / 2;
    char title[IMG_LABEL_LEN * 4];
    std::snprintf(title, sizeof title, "%s %c %s", a->title, "+-*/"[f], b -> title);
    img_set_text(new_img->title, title, sizeof title);
    if (vyld_derived::refresh_source(a) < 0) return -1;
    const int n = a->num_x;
    float *out = static_cast<float *>(new_img->data_ptr);
    // The first row is copied out before the second read, which may reuse
    // the same window when both rows are of one image.
    const DFloat *p1 = read_curve(new_img, a, g.row);
    if (!p1) return -1;
    std::vector<float> first(p1, p1 + n);
    const DFloat *p2 = read_curve(new_img, b, g.intarg2);
    if (!p2) return -1;
    if (f == 3) {
        double mean = 0;
        for (int i = 0; i < n; ++i) mean += std::fabs(p2[i]);
        mean /= n;
        recalc_progress(new_img, "Determined Average counts = %g, threshold = %g\n", mean,
                        mean / 10000);
        // Divisors no larger than a ten-thousandth of the mean magnitude give 0 instead of a huge
        // spike: with a mean of 50 the limit is 0.005. If all divisors are 0 the limit is 0 too,
        // and the strict comparison still prevents a division by zero.
        const double thres = mean * 0.0001;
        for (int i = 0; i < n; ++i)
            out[i] = std::fabs(p2[i]) > thres ? first[static_cast<std::size_t>(i)] / p2[i] : 0.0f;
    } else {
        for (int i = 0; i < n; ++i) {
            const float u = first[static_cast<std::size_t>(i)], v = p2[i];
            out[i] = f == 0 ? u + v : f == 1 ? u - v : u * v;
        }
    }
    img_invalidate_windows(new_img);
    return 0;
}

// Returns -1 on failure, 1 when the form or the drag is abandoned, otherwise the "Add curve"
// state, which tells the caller whether to show the results as curves.
int norm_1d(const Vector *clist, get_region_fn get_region, MainWin *mwp) {
    if (!clist || !get_image(clist[0].inum)) {
        std::printf("None or Inavlid image specified\n");
        return -1;
    }
    const std::vector<Vector> list = curves_of(clist);
    build_norm_form();
    auto &r = norm_state.rows;
    if (run_form(r.data(), &r[3], mwp) != 0) return 1;
    // Saved before the range is checked, so a refused entry is offered again for correction.
    norm_state.mode = r[3].selected;
    norm_state.def_left = norm_state.left;
    norm_state.def_right = norm_state.right;
    // Looked up again because the image may have been deleted while the form's nested loop ran.
    const IMAGE *first = get_image(list[0].inum);
    if (!first) {
        std::printf("None or Inavlid image specified\n");
        return -1;
    }
    int x1 = 0, x2 = 0;
    if (const int d =
            domain(r[3].selected, first, norm_state.left, norm_state.right, get_region, &x1, &x2);
        d != 0)
        return d;
    return make_each(list, x1, x2, r[1].selected, r[2].selected, CHILD_NORMALISE, do_normalise, 0);
}

// Follows the same steps and return values as norm_1d, with the bins per wire as an extra
// argument.
int superimpose_wires(const Vector *clist, get_region_fn get_region, MainWin *mwp) {
    if (!clist || !get_image(clist[0].inum)) {
        std::printf("None or Inavlid image specified\n");
        return -1;
    }
    const std::vector<Vector> list = curves_of(clist);
    build_super_form();
    auto &r = super_state.rows;
    if (run_form(r.data(), &r[3], mwp) != 0) return 1;
    super_state.mode = r[3].selected;
    super_state.defaults = super_state.texts;
    int nb = 0;
    if (!form_integer("the number of bins per wire", super_state.texts[4].data(), nb)) return -1;
    // The number is used as a divisor; do_superimpose makes its own check, below 1, on each run.
    if (nb == 0) {
        std::printf("Invalid number of bins per wire\n");
        return -1;
    }
    const IMAGE *first = get_image(list[0].inum);
    if (!first) {
        std::printf("None or Inavlid image specified\n");
        return -1;
    }
    int x1 = 0, x2 = 0;
    // Only the two bin fields define the range. The wire fields matter through the call-backs that
    // turn them into bins.
    if (const int d = domain(r[3].selected, first, super_state.texts[0], super_state.texts[1],
                             get_region, &x1, &x2);
        d != 0)
        return d;
    // nb becomes intarg1 of the result, where do_superimpose finds it again.
    return make_each(list, x1, x2, r[1].selected, r[2].selected, CHILD_SUPERIMPOSE, do_superimpose,
                     nb);
}
