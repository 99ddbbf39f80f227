// Sections through a point, a rectangle cut out of an image, and copies
// of single rows collected into a set of curves.

#include "vyld/forms/pick_list.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/derived.h"
#include "vyld/store/derived_util.h"
#include "vyld/store/mem_image.h"
#include "vyld/store/mod_image.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

using vyld_derived::append_text;
using vyld_derived::brief_title;
using vyld_derived::Protect;

namespace {

// Builds real-valued rows and rectangles out of a parent image and keeps them as child images that
// can be taken again. The parent's child slot and the child's parent[0] link the two by image
// number, and img_priv records the positions or the rectangle. img_section and img_cutrect create
// or reuse a child, while img_resection and img_recutrect repeat the reading from those records,
// so the records must be set before the data is relied on. img_copy gathers single rows in the
// same way, noting the source of each of the first rows.
constexpr int kSectionRows = 20;
constexpr int kCopyRows = 10;

// Gives null for a length of zero or less as well as when sfmalloc fails, so callers have one test
// for both. The caller owns the block until an image takes it over.
float *new_floats(int n) {
    return n > 0 ? static_cast<float *>(sfmalloc(n * static_cast<int>(sizeof(float)))) : nullptr;
}

// Row or column `pos` of the parent into dst (the section's length); 0, or
// non-zero when it cannot be read.
int read_section(IMAGE *parent, int pos, int vert, float *dst) {
    // The position is checked along the axis the section is chosen on: a column by x against
    // num_x, a row by y against num_y.
    if (pos < 0 || pos >= (vert ? parent->num_x : parent->num_y)) return 1;
    return vert ? img_vertsec(parent, pos, dst) : img_hozsec(parent, pos, dst);
}

// The same, of a parent already brought up to date.
int reread_section(IMAGE *parent, int pos, int vert, float *dst) {
    if (pos < 0 || pos >= (vert ? parent->num_x : parent->num_y)) return 1;
    // A row lies together and comes from one getfloat call. A column needs one call per y, and its
    // value is copied out before the next call asks for another place.
    if (!vert) {
        const DFloat *p = parent->getfloat(parent, 0, pos, parent->num_x);
        if (!p) return 1;
        std::copy(p, p + parent->num_x, dst);
        return 0;
    }
    for (Coord i = 0; i < parent->num_y; ++i) {
        const DFloat *p = parent->getfloat(parent, pos, i, 1);
        if (!p) return 1;
        dst[i] = *p;
    }
    return 0;
}

// Installs a freshly filled block of one row in place of the image's block.
void install_row(IMAGE *img, float *block) {
    // The block must hold num_x floats, since the width stays as it was. The image owns the new
    // block from here on, and the windows are invalidated so that later reads do not use what
    // belonged to the freed one.
    sffree(img->data_ptr);
    img->data_ptr = block;
    img->num_y = 1;
    img->float_size = img->num_x;
    img_invalidate_windows(img);
}

// Makes, replaces or extends one section child. The row is read into its own block before the
// child is touched, so a failed read leaves an existing child unchanged. Returns 0, or 1 on
// failure.
int section_one(IMAGE *parent, int pos, int vert, int append) {
    const int slot = vert ? CHILD_VSECTION : CHILD_HSECTION;
    const int len = vert ? parent->num_y : parent->num_x;
    const char *label = vert ? parent->x_label : parent->y_label;
    char title[IMG_LABEL_LEN * 4], stitle[IMG_LABEL_LEN * 4];
    std::snprintf(title, sizeof title, "Section of %s, %s = %d", brief_title(parent), label,
                  pos + num_from_one);
    std::snprintf(stitle, sizeof stitle, "%s:%s=%d", parent->stitle, label, pos + num_from_one);

    // A child can be reused only if its width equals the section length and it holds reals in a
    // malloc block. Otherwise a new image takes over the slot below; the former one is not
    // discarded here.
    IMAGE *child = get_image(parent->child[slot]);
    if (child &&
        (child->num_x != len || child->data_type != 3 || child->image_type != IMG_TYPE_MALLOC)) {
        std::printf("Section image is wrong size or type ?, making a new one \n");
        child = nullptr;
    }
    float *block = new_floats(len);
    if (!block) return 1;
    if (read_section(parent, pos, vert, block) != 0) {
        sffree(block);
        return 1;
    }
    // Records what img_resection needs to take the row again. Appending skips this, because
    // position 0 and the first title must stay; it adds to them instead.
    auto describe = [&](IMAGE *c) {
        c->recalculate = img_resection;
        c->recollect = img_recollect_parent;
        c->img_priv.section.xy[0] = pos;
        c->img_priv.section.vert = vert;
        img_set_text(c->x_label, vert ? parent->y_label : parent->x_label);
        img_set_text(c->z_label, parent->z_label);
        img_set_text(c->title, title, sizeof title);
        img_set_text(c->stitle, stitle, sizeof stitle);
    };
    if (!child) {
        child = mal_create(len, 1, 3, 3, block, title, -1.0);
        if (!child) {
            sffree(block);
            std::printf("Failed to create section\n");
            return 1;
        }
        describe(child);
    } else if (!append) {
        install_row(child, block);
        describe(child);
    } else {
        // The block is freed here whether or not the row was added. In the two other branches the
        // image keeps it.
        const int r = mal_addrow(child, len, block);
        sffree(block);
        if (r != 0) return 1;
        // num_y already counts the new row, so the third row records its position in xy[2]. Rows
        // beyond the twentieth are stored without a position, and img_resection leaves their
        // values as they are.
        if (child->num_y <= kSectionRows) child->img_priv.section.xy[child->num_y - 1] = pos;
        char more[IMG_LABEL_LEN * 4];
        std::snprintf(more, sizeof more, ", %s = %d", label, pos + num_from_one);
        append_text(child->title, more);
        std::snprintf(more, sizeof more, ",%d", pos + num_from_one);
        append_text(child->stitle, more);
    }
    set_col_time(child, parent);
    child->parent[0] = parent->inum;
    parent->child[slot] = child->inum;
    return 0;
}

// The rectangle of a module of unsigned words into the cut's block: its
// words whole, as reals once one lies above the signed range (the integer
// element cannot hold it; the cut then stays real).  0, or 1 when a row
// cannot be read.
int copy_unsigned_rect(IMAGE *cut, IMAGE *parent) {
    const auto &r = cut->img_priv.rectangle;
    const int w = r.x2 - r.x1 + 1;
    std::vector<double> row(static_cast<std::size_t>(w));
    // Reads the rectangle row by row into the shared buffer and hands f the index of the row's
    // first cell in the cut. With w = 5, the third row starts at cell 10. It stops with false at
    // the first row that cannot be read.
    const auto each_row = [&](const auto &f) {
        for (int y = r.y1; y <= r.y2; ++y) {
            if (!img_read_doubles(parent, r.x1, y, w, row.data())) return false;
            f(static_cast<std::size_t>(y - r.y1) * static_cast<std::size_t>(w));
        }
        return true;
    };
    if (cut->data_type == 1) {
        bool beyond = false;
        // The whole rectangle is examined before anything is written, because one element type has
        // to serve all its cells. A single word of 3000000000 turns the cut to reals. The block
        // can stay, as both kinds of cell take four bytes.
        if (!each_row([&](std::size_t) {
                for (double v : row) beyond = beyond || v > INT_MAX;
            }))
            return 1;
        if (beyond) {
            cut->data_type = 3;
            cut->float_size = cut->num_x * cut->num_y;
            cut->int_size = 0;
        }
    }
    const bool real = cut->data_type == 3;
    if (!each_row([&](std::size_t at) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (real)
                    static_cast<float *>(cut->data_ptr)[at + i] = static_cast<float>(row[i]);
                else // a word may have gone above the signed range since the first read
                    static_cast<DLong *>(cut->data_ptr)[at + i] =
                        static_cast<DLong>(std::min(row[i], double{INT_MAX}));
            }
        }))
        return 1;
    img_invalidate_windows(cut);
    return 0;
}

// Copies the recorded rectangle of the parent into the image's block.
int copy_rect(IMAGE *cut, IMAGE *parent) {
    const auto &r = cut->img_priv.rectangle;
    const int w = r.x2 - r.x1 + 1;
    // The block was sized from num_x and num_y, so a rectangle of another shape would be written
    // past its end or leave the rows misplaced.
    if (w != cut->num_x || r.y2 - r.y1 + 1 != cut->num_y) return 1;
    const Protect guard(parent);
    if (mod_unsigned_words(parent)) return copy_unsigned_rect(cut, parent);
    for (int y = r.y1; y <= r.y2; ++y) {
        void *dst = static_cast<char *>(cut->data_ptr) +
                    static_cast<std::size_t>(y - r.y1) * static_cast<std::size_t>(w) * 4;
        // The reader is chosen by the cut's type, not the parent's, so getfloat or getintusr does
        // any conversion. Both give four-byte elements, which is why one memcpy serves the two
        // cases.
        const void *src = cut->data_type == 3
                              ? static_cast<const void *>(parent->getfloat(parent, r.x1, y, w))
                              : static_cast<const void *>(parent->getintusr(parent, r.x1, y, w));
        if (!src) return 1;
        std::memcpy(dst, src, static_cast<std::size_t>(w) * 4);
    }
    img_invalidate_windows(cut);
    return 0;
}

} // namespace

// Takes the column at x and the row at y. The second section is tried even if the first fails, so
// a result of 1 can still leave one of them renewed.
int img_section(IMAGE *img, int x, int y, int section_append) {
    if (!img) return 1;
    if (x < 0 || x >= img->num_x || y < 0 || y >= img->num_y) {
        std::printf("Point (%d,%d) lies outside the image\n", x, y);
        std::printf("Failed to create section\n");
        return 1;
    }
    const Protect guard(img);
    const int v = section_one(img, x, 1, section_append);
    const int h = section_one(img, y, 0, section_append);
    return v || h ? 1 : 0;
}

int img_resection(IMAGE *img) {
    IMAGE *parent = img ? get_image(img->parent[0]) : nullptr;
    if (!parent) {
        recalc_problem(img, "Cannot find parent of image\n");
        return 1;
    }
    recalc_progress(img, "Retaking sections from image %s\n", parent->title);
    const int vert = img->img_priv.section.vert;
    // The child's width was the parent's length along the section when it was made. If that length
    // has changed, reading would overrun the child's rows or fill them only in part.
    if ((vert ? parent->num_y : parent->num_x) != img->num_x) {
        recalc_problem(img, "Parent image has changed size, cannot retake sections\n");
        return 1;
    }
    const Protect guard(parent);
    // The parent is brought up to date once for all the rows (once in a
    // pass of continuous update); a row's absence is said, a column's is
    // found by its reads.
    if (vert)
        refresh_image(parent, nullptr, false);
    else if (vyld_derived::refresh_source(parent) < 0)
        return 1;
    // Positions exist for at most kSectionRows rows, so xy must not be read beyond that.
    const int rows = std::min(img->num_y, kSectionRows);
    for (int r = 0; r < rows; ++r) {
        const int pos = img->img_priv.section.xy[r];
        if (vert)
            recalc_progress(img, "        Vertical section at x=%d\n", pos + num_from_one);
        else
            recalc_progress(img, "        Horizontal section at y=%d\n", pos + num_from_one);
        set_col_time(img, parent);
        // Rows follow one another in the child's block: in a child 512 wide, row 2 starts at float
        // 1024.
        float *dst = static_cast<float *>(img->data_ptr) + static_cast<std::size_t>(r) * img->num_x;
        if (reread_section(parent, pos, vert, dst) != 0) return 1;
    }
    img_invalidate_windows(img);
    return 0;
}

int img_cutrect(IMAGE *img, int x1, int y1, int x2, int y2, int replace) {
    if (!img) return 1;
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    // Corners outside are pulled to the nearest edge instead of being refused. In an image 100
    // wide, x from 120 to 150 becomes 99 to 99, a cut one column wide.
    x1 = std::clamp(x1, 0, img->num_x - 1);
    x2 = std::clamp(x2, 0, img->num_x - 1);
    y1 = std::clamp(y1, 0, img->num_y - 1);
    y2 = std::clamp(y2, 0, img->num_y - 1);
    char title[IMG_LABEL_LEN * 4];
    std::snprintf(title, sizeof title, "Region (%d,%d) to (%d,%d) of %s", x1, y1, x2, y2,
                  img->title);
    const int w = x2 - x1 + 1, h = y2 - y1 + 1;
    // Types 3 and 4 are cut as reals, the rest as integers.
    int dtype = img->data_type == 3 || img->data_type == 4 ? 3 : 1;

    IMAGE *cut = get_image(img->child[CHILD_CUTRECT]);
    // A cut of unsigned words that took reals is replaced as such.
    if (cut && mod_unsigned_words(img) && cut->data_type == 3) dtype = 3;
    if (!replace || !cut || cut->image_type != IMG_TYPE_MALLOC || cut->data_type != dtype)
        cut = nullptr;
    if (cut) {
        // The block is replaced only when the number of cells changes: going from 10 by 20 to 20
        // by 10 keeps it. This comes before the new shape is stored, so a failure leaves the old
        // dimensions in place.
        if (cut->num_x * cut->num_y != w * h && mal_replace_block(cut, w * h, 4) != 0) {
            std::printf("Insufficient memory to cut rectangle\n");
            return 1;
        }
        cut->num_x = w;
        cut->num_y = h;
        if (dtype == 1) cut->int_size = w * h;
        if (dtype == 3) cut->float_size = w * h;
        img_set_text(cut->title, title, sizeof title);
        img_invalidate_windows(cut);
    } else {
        void *block = sfmalloc(w * h * 4);
        if (!block) {
            std::printf("Insufficient memory to cut rectangle\n");
            return 1;
        }
        cut = mal_create(w, h, dtype, img->disp_type, block, title, img->aspect);
        if (!cut) {
            sffree(block);
            std::printf("Failed to create cut rectangle\n");
            return 1;
        }
        img_set_text(cut->x_label, img->x_label);
        img_set_text(cut->y_label, img->y_label);
        img_set_text(cut->z_label, img->z_label);
    }
    // The links and the rectangle are stored before the copy, since copy_rect takes its bounds
    // from the record. If the copy then fails, 1 is returned but the cut image still exists and
    // stays linked.
    cut->parent[0] = img->inum;
    img->child[CHILD_CUTRECT] = cut->inum;
    cut->recalculate = img_recutrect;
    cut->recollect = img_recollect_parent;
    cut->img_priv.rectangle = {x1, y1, x2, y2};
    // copy_rect does not bring the parent up to date itself, so it is done here first.
    img->update(img);
    set_col_time(cut, img);
    return copy_rect(cut, img);
}

int img_recutrect(IMAGE *cut_img) {
    IMAGE *parent = cut_img ? get_image(cut_img->parent[0]) : nullptr;
    if (!parent) {
        recalc_problem(cut_img, "Cannot find parent image\n");
        return 1;
    }
    const auto &r = cut_img->img_priv.rectangle;
    recalc_progress(cut_img, "Re taking region (%d,%d) to (%d,%d) of %s\n", r.x1, r.y1, r.x2, r.y2,
                    parent->title);
    const Protect guard(parent);
    // A parent that is not available is read all the same (and fails).
    refresh_image(parent, nullptr, false);
    set_col_time(cut_img, parent);
    // copy_rect invalidates the windows only when it succeeds. Doing it here too covers a copy
    // that fails after some rows have been overwritten.
    img_invalidate_windows(cut_img);
    return copy_rect(cut_img, parent);
}

int manual_rect(IMAGE *img, int replace) {
    std::printf("Please enter co-ordiantes of region {0 0 0 0 to quit}: ");
    std::fflush(stdout);
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    for (;;) {
        char line[256];
        // One byte is held back from readln for the terminator written at line[n].
        const int n = readln(0, line, static_cast<int>(sizeof line) - 1);
        if (n <= 0) return 1; // the end of the input abandons
        line[n] = 0;
        if (std::sscanf(line, "%d %d %d %d", &x1, &y1, &x2, &y2) == 4) break;
        std::fprintf(stderr, "\nInvalid input. Please try again\n");
    }
    // Four zeros mean quit, so the single point at the origin cannot be cut through this prompt.
    if (x1 == 0 && y1 == 0 && x2 == 0 && y2 == 0) return 1;
    if (img_cutrect(img, x1, y1, x2, y2, replace) == 0) return 0;
    std::printf(" ERROR cutting rectangle\n");
    return 1;
}

int img_copy(IMAGE *img, int row, int append, MainWin *mwp) {
    if (!img) return 1;
    if (row < 0 || row >= img->num_y) {
        std::printf("Failed to create copy\n");
        return 1;
    }
    // The number is kept because the pointer may be stale after the dialog box; the image is then
    // looked up again by number.
    const int pnum = img->inum;
    char title[IMG_LABEL_LEN * 4];
    std::snprintf(title, sizeof title, "Copy of %s, row %d", img->title, row + num_from_one);
    IMAGE *copy = get_image(img->child[CHILD_COPY]);
    if (copy && (copy->num_x != img->num_x || copy->data_type != 3 ||
                 copy->image_type != IMG_TYPE_MALLOC)) {
        std::printf("Copied image is wrong size or type ?, making a new one \n");
        copy = nullptr;
    }
    // Asks only when several rows would be lost. A copy of one row is replaced without a question,
    // and appending loses nothing. An answer of 1 returns -1 with nothing changed.
    if (copy && copy->num_y > 1 && !append) {
        const int cnum = copy->inum;
        if (dialog_box(mwp, " YES ", " NO ", nullptr, nullptr, "Image has %d rows, really discard",
                       copy->num_y) == 1)
            return -1;
        // Images may have come and gone while the box waited.
        img = get_image(pnum);
        copy = get_image(cnum);
        if (!img) return 1;
        // The lookup after the box may give a different state from the one checked above, so the
        // width is compared again. A mismatch leads to a new image.
        if (copy && copy->num_x != img->num_x) copy = nullptr;
    }
    const Protect guard(img);
    float *block = new_floats(img->num_x);
    if (!block) {
        std::printf("Failed to create copy\n");
        return 1;
    }
    if (img_hozsec(img, row, block) != 0) {
        sffree(block);
        std::printf("Failed to create copy\n");
        return 1;
    }
    if (copy && append) {
        std::printf("Appending COPY\n");
        const int r = mal_addrow(copy, img->num_x, block);
        sffree(block);
        if (r != 0) return 1;
        const int n = copy->num_y;
        // num_y already includes the added row, so its record has index n - 1. Only the first
        // kCopyRows rows are recorded, which keeps the index inside the table.
        if (n <= kCopyRows) copy->img_priv.copy.row[n - 1] = {pnum, row};
        // The title gets the short form when the previous row came from the same image. For the
        // third row, n is 3 and row[1] is compared: the same parent adds ", row 8", another one
        // adds its title as well.
        char more[IMG_LABEL_LEN * 4];
        // Where a row beyond the recorded ones came from is not known: it
        // is named in full.
        if (n - 2 < kCopyRows && copy->img_priv.copy.row[n - 2].parent == pnum)
            std::snprintf(more, sizeof more, ", row %d", row + num_from_one);
        else
            std::snprintf(more, sizeof more, ", %s row %d", img->title, row + num_from_one);
        append_text(copy->title, more);
    } else if (!copy) {
        std::printf("Creating COPY\n");
        copy = mal_create(img->num_x, 1, 3, 3, block, title, -1.0);
        if (!copy) {
            sffree(block);
            std::printf("Failed to create copy\n");
            return 1;
        }
        copy->img_priv.copy.row[0] = {pnum, row};
        img_set_text(copy->x_label, img->x_label);
        img_set_text(copy->y_label, img->y_label);
    } else {
        std::printf("Replacing COPY\n");
        // install_row takes the block over and drops the copy to one row, so record 0 and the
        // title are set afresh to match.
        install_row(copy, block);
        copy->img_priv.copy.row[0] = {pnum, row};
        img_set_text(copy->x_label, img->x_label);
        img_set_text(copy->y_label, img->y_label);
        img_set_text(copy->title, title, sizeof title);
    }
    // Storing the number in the slot lets the next call find this copy to append to or replace.
    // parent[0] names the source of the latest row, while the records keep the earlier ones.
    img->child[CHILD_COPY] = copy->inum;
    copy->parent[0] = pnum;
    std::printf("Finished COPY\n");
    return 0;
}
