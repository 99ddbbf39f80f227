// Curves made from curves (normalised, superimposed wires, sums,
// differences, products and quotients with another row), each a derived
// image in a child slot of its curve's image shown as a new curve, and the
// writing of a graph's images and curves through the Write Images dialog.

#include "vyld/views/graph/graph.h"

#include "vyld/frame/options.h"
#include "vyld/store/image_pickers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Child slots of the derived curves.
constexpr int kChildNormalise = 8, kChildSuperimpose = 9, kChildBinaryOp = 10;

// Callers may pass a null main window; the dialogs then belong to the window the graph itself
// lives in.
MainWin *owner_of(MainWin *mwp, WIN1D *wd) {
    return mwp ? mwp : wd->win_id.main_win;
}

// The (image, row) list of the picked curves that have an image, in slot
// order, ended by image number -1; the number of entries.
int picked_list(const WIN1D *wd, const CurveSet &set, Vector *list) {
    int n = 0;
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        // No bound is checked here, so the caller's array must have room for each picked curve
        // plus the ending entry.
        if (get_curve_set(&set, c) && cd.img) list[n++] = Vector{cd.img->inum, cd.row, 0, 0};
    }
    list[n] = Vector{-1, 0, 0, 0};
    return n;
}

// Shows row 0 of child `slot` of each picked curve's image as a new curve
// on the same scale; XY curves stay XY.
void add_children(WIN1D *wd, const CurveSet &set, int slot) {
    // The walk over the slots ends before the first add_curve, so nothing that call does to the
    // slots can change which curves are visited or disturb the reference held to the current one.
    std::vector<std::pair<IMAGE *, int>> adds;
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!get_curve_set(&set, c) || !cd.img) continue;
        // The child is looked up by image number, so the operation must have filled the slot
        // before this runs; a curve whose image has no such child is passed over.
        IMAGE *child = get_image(cd.img->child[slot]);
        if (!child) continue;
        const int type =
            cd.plot_type == PLOT_XY || cd.plot_type == PLOT_XY_FORWARD ? cd.plot_type : PLOT_NORMAL;
        adds.emplace_back(child, type);
    }
    for (const auto &[child, type] : adds) add_curve(wd, child, 0, 1, type);
}

using derive_fn = int (*)(const Vector *clist, get_region_fn get_region, MainWin *mwp);

// Shared course of the one-operand operations: pick curves, run fn on their list, then show what
// it left in the child slots. Slot must be the one fn writes to, as nothing else links its results
// to add_children. An empty pick returns 0, like success, and leaves the graph as it was.
int derive(MainWin *mwp, derive_fn fn, int slot) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    CurveSet set;
    if (get_curves(wd, nullptr, owner_of(mwp, wd), &set) <= 0) return 0;
    Vector list[VECTOR_LIST_MAX];
    picked_list(wd, set, list);
    const int r = fn(list, get_region, owner_of(mwp, wd));
    // A negative result is an error, zero means there is nothing to show, and only a positive one
    // leads to new curves and a redraw.
    if (r < 0) {
        std::fprintf(stderr, " ERROR analyzing image\n");
        return 1;
    }
    if (r == 0) return 0;
    add_children(wd, set, slot);
    plot_1d(wd);
    return 0;
}

int no_valid_curve() {
    std::fprintf(stderr, "Cannot find a valid curve\n");
    return 1;
}

} // namespace

int normalise1d(MainWin *mwp) {
    return derive(mwp, norm_1d, kChildNormalise);
}

int superimpose1d(MainWin *mwp) {
    return derive(mwp, superimpose_wires, kChildSuperimpose);
}

// The function number, 0 to 3, also selects the child slot: function 2 stores its result in slot
// 10 + 2 = 12, so results of different operations on one image do not replace each other.
int binary_op(MainWin *mwp, int function) {
    WIN1D *wd = graph_of(mwp);
    if (!wd || function < 0 || function > 3) return 1;
    MainWin *owner = owner_of(mwp, wd);
    CurveSet set;
    if (get_curves(wd, nullptr, owner, &set) <= 0) return 0;
    Vector list[VECTOR_LIST_MAX];
    picked_list(wd, set, list);
    const int inum2 = get_inum(-1, 3, owner);
    IMAGE *img2 = inum2 >= 0 ? get_image(inum2) : nullptr;
    // Covers both a declined choice and a number without an image. The second operand is settled
    // before anything is derived, so leaving here or at the row choice adds no curve.
    if (!img2) return -1;
    const int row2 = get_row(img2, -1, owner);
    if (row2 < 0) return -1;
    for (const Vector *v = list; v->inum >= 0; ++v)
        if (IMAGE *img = get_image(v->inum))
            generic_1dto1d(img, v->row, -1, -1, 1, kChildBinaryOp + function, do_binary_op,
                           function, row2, 1.5, img2);
    add_children(wd, set, kChildBinaryOp + function);
    plot_1d(wd);
    return 0;
}

int write_one_image(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    const int inum = get_one_image(wd, nullptr, owner_of(mwp, wd));
    if (inum < 0) return -1;
    // Row -1 and four bounds of -1 name no particular part of the image, unlike write_one, which
    // passes a real region.
    Vector list[] = {{inum, -1, 0, 0}, {-1, 0, 0, 0}};
    return write_image(list, -1, -1, -1, -1, owner_of(mwp, wd));
}

int write_one(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    const int c = get_curve(wd, nullptr, owner_of(mwp, wd));
    if (c < 0) return 1;
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    if (!cd.img) return no_valid_curve();
    Vector list[] = {{cd.img->inum, -1, 0, 0}, {-1, 0, 0, 0}};
    // The region's ends are inclusive and both lie on the curve's row: row 3 of an image 512 wide
    // gives 0, 3, 511, 3.
    return write_image(list, 0, cd.row, cd.img->num_x - 1, cd.row, owner_of(mwp, wd));
}

int write_all_curves(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    Vector list[VECTOR_LIST_MAX];
    int n = 0;
    for (const CURVE_DEF &cd : wd->curve)
        if (cd.img) list[n++] = Vector{cd.img->inum, cd.row, 0, 0};
    list[n] = Vector{-1, 0, 0, 0};
    if (n == 0) return no_valid_curve();
    return write_image(list, -1, -1, -1, -1, owner_of(mwp, wd));
}

// Packs the picked curves into one temporary image, a row for each, and writes that. The first
// pass finds the size, the second copies the data; both go in slot order.
int write_several(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    CurveSet set;
    if (get_curves(wd, nullptr, owner_of(mwp, wd), &set) <= 0) return -1;
    int count = 0, widest = 0;
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!get_curve_set(&set, c) || !cd.img) continue;
        ++count;
        widest = std::max(widest, static_cast<int>(cd.img->num_x));
    }
    if (count == 0 || widest == 0) return no_valid_curve();
    const long bytes = static_cast<long>(widest) * count * static_cast<long>(sizeof(float));
    // The allocator takes an int, so a larger size is refused before the cast could cut it. Three
    // curves with a widest of 1000 need 1000 * 3 * 4 = 12000 bytes.
    auto *data =
        bytes <= INT32_MAX ? static_cast<float *>(sfmalloc(static_cast<int>(bytes))) : nullptr;
    if (!data) {
        std::printf("Cannot allocate space to store temporary image. Sorry\n");
        return -1;
    }
    // This provides the padding: a curve of 600 values in a row of 1000 leaves 400 zeros behind
    // it.
    std::memset(data, 0, static_cast<std::size_t>(bytes));
    IMAGE *tmp = mal_create(widest, count, 3, 3, data, "Multiple curves", -1.0);
    if (!tmp) {
        std::printf("Cannot create temporary image. Sorry\n");
        // Without an image to hold it, the buffer is still this function's to free.
        sffree(data);
        return -1;
    }
    // One row per readable curve, shorter curves padded with zeros.
    int next = 0;
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!get_curve_set(&set, c) || !cd.img || cd.row >= cd.img->num_y) continue;
        const float *row = cd.img->getfloat(cd.img, 0, cd.row, cd.img->num_x);
        if (!row) {
            std::printf("Cannot get data for '%s' row %d\n", cd.img->title, cd.row + num_from_one);
            continue;
        }
        // The widest curve was measured over this same set, so a copy stays inside its row; with
        // next at 2 and a width of 1000 it starts at element 2000.
        std::copy(row, row + cd.img->num_x,
                  data + static_cast<std::size_t>(next) * static_cast<std::size_t>(widest));
        // Advances only after a successful copy, so the readable curves stay adjacent and rows of
        // skipped ones remain as zeros at the end.
        ++next;
    }
    Vector list[] = {{tmp->inum, -1, 0, 0}, {-1, 0, 0, 0}};
    const int r = write_image(list, -1, -1, -1, -1, owner_of(mwp, wd));
    // The list refers to the temporary image by number, so it has to exist until write_image has
    // returned.
    img_discard(tmp->inum);
    return r;
}
