// 2D views: the record, its drawing area's events, the fit of the image
// to the area and the redraw that turns image lines into colour indices.

#include "vyld/views/image2d/view2d.h"

#include "common/hot_loop.h"
#include "session_api/session_api.h"
#include "vyld/drawing/regions.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/program.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/common/derived_still.h"
#include "vyld/views/common/digest.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/toolbar2d.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

namespace {

// The main window when it is still open, else null.
MainWin *open_main_win(MainWin *p) {
    if (!p) return nullptr;
    for (auto &m : main_win)
        if (m.get() == p) return p;
    return nullptr;
}

// Lists the image as the one being drawn, so that the store keeps its
// read window, and gives the entries back on every exit.
struct DrawingImage {
    IMAGE *saved[3];
    explicit DrawingImage(IMAGE *img) {
        std::copy(img_used, img_used + 3, saved);
        glob_maxbuff = max_img_buffer;
        img_used[0] = img;
        img_used[1] = img_used[2] = nullptr;
    }
    ~DrawingImage() { std::copy(saved, saved + 3, img_used); }
    DrawingImage(const DrawingImage &) = delete;
    DrawingImage &operator=(const DrawingImage &) = delete;
};

gboolean configure_event2d(GtkWidget *widget, GdkEventConfigure *, gpointer data) {
    auto *wd = static_cast<WIN2D *>(data);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    if (a.width <= 1 || a.height <= 1) return TRUE;
    GtkAllocation top{0, 0, a.width, a.height};
    if (GtkWidget *t = gtk_widget_get_toplevel(widget); t && gtk_widget_is_toplevel(t))
        gtk_widget_get_allocation(t, &top);
    wd->wxl = wd->wyl = 0;
    wd->wxr = top.width - 1;
    wd->wyu = top.height - 1;
    wd->xl = wd->yl = 0;
    wd->xr = a.width - 1;
    wd->yu = a.height - 1;
    wd->width = wd->xr - wd->xl + 1;
    wd->height = wd->yu - wd->yl + 1;
    wd->yd = _ACmaxY - 1 - wd->yu;
    check_image_size(wd->img, wd, wd->not_first ? 2 : 1);
    menu2d(wd);
    fit_backing_pixmap(wd->win_id, widget, a.width, a.height);
    wd->not_first = 1;
    // Drawn again because the window system asked, not a user: a fault
    // of its module is said as a pass says it, in no message box.
    const PassWork quiet;
    fill_pixmap(wd, 0);
    return TRUE;
}

gboolean expose_event2d(GtkWidget *widget, GdkEventExpose *event, gpointer data) {
    auto *wd = static_cast<WIN2D *>(data);
    ++expose2d_count;
    if (!wd->win_id.pixmap) return FALSE;
    expose_from_pixmap(widget, wd->win_id.pixmap, event->area);
    return FALSE;
}

gboolean delete_event2d(GtkWidget *, GdkEvent *, gpointer) {
    return FALSE;
}

gboolean frame_button_event2d(GtkWidget *, GdkEventButton *event, gpointer data) {
    if (event->type == GDK_BUTTON_PRESS) select_cur_win2d(static_cast<WIN2D *>(data));
    return FALSE;
}

void destroy2d(GtkWidget *widget, gpointer data) {
    auto *wd = static_cast<WIN2D *>(data);
    if (wd->wtype != VY_IMAGE2D) {
        std::printf("rel_2d() called for wrong window type %d\n", wd->wtype);
        return;
    }
    if (auto *s = dynamic_cast<WIN2D *>(wd->sibling)) {
        s->sibling = nullptr;
        wd->sibling = nullptr;
        rel_2d(s);
    }
    for (int &tag : wd->tags) {
        if (tag >= 0) ms_relreg(tag);
        tag = -1;
    }
    if (wd->win_id.pixmap) g_object_unref(wd->win_id.pixmap);
    wd->win_id.pixmap = nullptr;
    if (wd->picture) g_object_unref(wd->picture);
    wd->picture = nullptr;
    wd->markers.reset();
    ACregister_usershow(wd->win_id, wd, nullptr, nullptr);
    ACdrag_notify_close(widget);
    // A tile's frame outlives its view when another view takes the slot:
    // its clicks must no longer reach this record.
    if (wd->win_id.frame)
        g_signal_handlers_disconnect_by_func(wd->win_id.frame,
                                             reinterpret_cast<gpointer>(frame_button_event2d), wd);
    // Nothing may point at the record once it is gone.
    if (cur_win == wd) cur_win = nullptr;
    for (auto &m : main_win) {
        if (!m) continue;
        if (m->curr_win == wd) m->curr_win = nullptr;
        for (view *&s : m->slot_used)
            if (s == wd) s = nullptr;
    }
    remove_win(wd);
}

} // namespace

WIN2D *as_win2d(view *v) {
    return v && v->wtype == VY_IMAGE2D ? dynamic_cast<WIN2D *>(v) : nullptr;
}

std::unique_ptr<WIN2D> create_2d(MainWin *mwp, GtkWidget *frame, int, int, int, int, IMAGE *img) {
    if (frame && !img) {
        std::printf("NULL IMG pointer in create_2d\n");
        return nullptr;
    }
    auto wd = std::make_unique<WIN2D>();
    wd->wtype = VY_IMAGE2D;
    GtkWidget *area =
        ACopen_drawing_area(configure_event2d, expose_event2d, ms_interp, nullptr, wd.get());
    if (!area) {
        std::printf("Cannot allocate new window\n");
        return nullptr;
    }
    wd->win_id = WIN_ID{mwp ? mwp->gtk_window : nullptr, area, nullptr, frame, nullptr, mwp};
    g_signal_connect(area, "delete_event", G_CALLBACK(delete_event2d), wd.get());
    g_signal_connect(area, "destroy", G_CALLBACK(destroy2d), wd.get());
    if (frame) {
        GtkWidget *label = gtk_label_new(img->title);
        if (!label) {
            std::printf("create:Could not create label\n");
        } else {
            // A long title is cut short rather than widening the tile: the
            // 96 tiles of a window fit the smallest screen.
            gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
            gtk_frame_set_label_widget(GTK_FRAME(frame), label);
            // The tile's title shows with its frame.
            gtk_widget_show(label);
            wd->win_id.label = label;
        }
        g_signal_connect(frame, "button_press_event", G_CALLBACK(frame_button_event2d), wd.get());
        gtk_widget_add_events(frame, GDK_BUTTON_PRESS_MASK);
    }
    wd->sibling = nullptr;
    wd->float_flags = 0;
    wd->markers_on = 0;
    wd->context_master = 0;
    wd->marker_drag = MD_None;
    std::fill(std::begin(wd->tags), std::end(wd->tags), -1);
    wd->img = img;
    wd->img_x = wd->img_y = wd->img_wid = wd->img_hgt = 0;
    wd->rt_flags = 0;
    wd->not_first = 0;
    return wd;
}

void plot_2d(view *v, int clr_rep, int) {
    WIN2D *wd = as_win2d(v);
    if (!wd) return;
    if (!wd->win_id.pixmap) {
        std::printf("Trying to plot into NULL pixmap WHY?\n");
        return;
    }
    fill_pixmap(wd, clr_rep);
    if (wd->win_id.on_screen) gtk_widget_queue_draw(wd->win_id.on_screen);
}

bool plot_2d_if_changed(view *v) {
    WIN2D *wd = as_win2d(v);
    if (!wd) return false;
    if (!wd->win_id.pixmap) {
        std::printf("Trying to plot into NULL pixmap WHY?\n");
        return false;
    }
    if (fill_pixmap(wd, 0, &wd->rt_drawn) == 2) return false;
    if (wd->win_id.on_screen) gtk_widget_queue_draw(wd->win_id.on_screen);
    return true;
}

int check_image_size(IMAGE *img, WIN2D *wd, int force_check) {
    if (!img || !wd) return 0;
    if (img->num_x == wd->img_wid && img->num_y == wd->img_hgt && force_check == 0) return 0;
    // A view that shows the whole image keeps showing it whole at its new
    // size; one zoomed in keeps its magnification.
    const bool whole = wd->x_rep == wd->x_rep_out && wd->y_rep == wd->y_rep_out && wd->img_x == 0 &&
                       wd->img_y == 0;
    wd->img_wid = img->num_x;
    wd->img_hgt = img->num_y;
    wd->x_mag_out = static_cast<double>(wd->width) / std::max(1, img->num_x);
    wd->y_mag_out = static_cast<double>(wd->height) / std::max(1, img->num_y);
    wd->img_asp = img->aspect;
    if (wd->img_asp > 0) {
        wd->x_mag_out = std::min(wd->x_mag_out, wd->img_asp * wd->y_mag_out);
        wd->y_mag_out = wd->x_mag_out / wd->img_asp;
    }
    wd->x_rep_out = mag2rep(wd->x_mag_out);
    wd->y_rep_out = mag2rep(wd->y_mag_out);
    if (force_check == 2 && !whole) return 0;
    wd->img_x = wd->img_y = 0;
    wd->x_mag = wd->x_mag_out;
    wd->y_mag = wd->y_mag_out;
    wd->x_rep = mag2rep(wd->x_mag);
    wd->y_rep = mag2rep(wd->y_mag);
    return 0;
}

void set_scale(gtk_copy &t, std::int64_t range) {
    t.shift = 24;
    t.mulcon = 0;
    if (range <= 0) return;
    if (range <= (std::int64_t{1} << 24)) {
        t.mulcon = static_cast<std::uint64_t>(239.0 * 16777216.0 / static_cast<double>(range));
    } else {
        // Ranges of block sums beyond 2^24: a finer scale keeps the
        // factor's precision; the product stays below 2^56.
        t.shift = 48;
        t.mulcon = static_cast<std::uint64_t>(239.0L * 281474976710656.0L /
                                              static_cast<long double>(range));
    }
}

unsigned colour_index(const gtk_copy &t, std::int64_t v) {
    if (v > t.scalmax) return t.maxcol;
    if (v <= t.subcon) return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(v - t.subcon);
    return static_cast<unsigned>(std::min<std::uint64_t>((d * t.mulcon) >> t.shift, t.maxcol));
}

namespace {

// One line of t's values into `line` as colours (pixel_of(index)), and its
// repeats into the rows `stride` apart below it.
template <class P, class Pixel>
void paint_line(gtk_copy &t, P *line, std::size_t stride, Pixel pixel_of) {
    const auto width = static_cast<std::size_t>(t.width);
    const std::int64_t *v = t.DLaddr;
    // The scale without a branch per value: above the range the top
    // colour, at or below its bottom 0.  (The scale is copied: the
    // colours written could otherwise be its bytes.)
    const std::int64_t lo = t.subcon, hi = t.scalmax;
    const std::uint64_t mul = t.mulcon, top = t.maxcol;
    const unsigned shift = t.shift;
    const auto colour = [=](std::int64_t x) {
        const std::uint64_t d = x > lo && x <= hi ? std::uint64_t(x - lo) : 0;
        return pixel_of(static_cast<unsigned>(x > hi ? top : std::min((d * mul) >> shift, top)));
    };
    const std::size_t n = std::min<std::size_t>(t.npoints, width / std::max(1u, t.x_rep));
    std::size_t pos = 0;
    if (t.x_rep == 1) {
        for (; pos < n; ++pos) line[pos] = colour(v[pos]);
    } else {
        for (std::size_t i = 0; i < t.npoints && pos < width; ++i) {
            const P c = colour(v[i]);
            for (unsigned r = 0; r < t.x_rep && pos < width; ++r) line[pos++] = c;
        }
    }
    std::fill(line + pos, line + width, pixel_of(0));
    ++t.dy;
    P *next = line + stride;
    for (unsigned r = 1; r < t.y_rep && t.dy < t.height; ++r, ++t.dy, next += stride)
        std::copy(line, line + width, next);
}

} // namespace

int ACdl2copy(gtk_copy &t) {
    if (t.dy >= t.height) return 0;
    const auto row = static_cast<std::size_t>(t.dy);
    if (t.image) {
        const guint32 *pixels = t.pixel_of;
        paint_line(t, t.pixels + row * t.pitch, t.pitch,
                   [pixels](unsigned c) { return pixels[c]; });
    } else {
        const auto width = static_cast<std::size_t>(t.width);
        paint_line(t, t.line + row * width, width,
                   [](unsigned c) { return static_cast<guchar>(c); });
    }
    return 0;
}

void draw_lines(const gtk_copy &t) {
    if (t.dy <= 0) return;
    if (!t.image) {
        gdk_draw_indexed_image(t.pixmap, t.gc, 0, 0, t.width, t.dy, GDK_RGB_DITHER_NONE, t.line,
                               t.width, t.cmap);
        return;
    }
    gdk_draw_image(t.pixmap, t.gc, t.image, 0, 0, 0, 0, t.width, t.dy);
    // The X server reads a shared image while it draws it: the next
    // drawing writes into it only after that.
    if (t.image->type == GDK_IMAGE_SHARED) gdk_flush();
}

namespace {

// Sets t to paint its picture straight as pixels of the pixmap's visual
// into `image` (the view's, made or made again to the pixmap's size) when
// the visual is a true-colour one whose pixels are 32 bits in this
// machine's byte order; otherwise t paints colour indices, which GdkRGB
// turns into pixels.
void paint_as_pixels(GdkImage *&image, gtk_copy &t) {
    GdkVisual *v = t.pixmap ? gdk_drawable_get_visual(t.pixmap) : nullptr;
    if (image &&
        (!v || image->visual != v || image->width != t.width || image->height != t.height)) {
        g_object_unref(image);
        image = nullptr;
    }
    if (!v || v->type != GDK_VISUAL_TRUE_COLOR || !t.cmap || t.width < 1 || t.height < 1 ||
        v->red_prec > 8 || v->green_prec > 8 || v->blue_prec > 8)
        return;
    if (!image) image = gdk_image_new(GDK_IMAGE_FASTEST, v, t.width, t.height);
    const GdkByteOrder native = G_BYTE_ORDER == G_LITTLE_ENDIAN ? GDK_LSB_FIRST : GDK_MSB_FIRST;
    if (!image || image->bpp != 4 || image->bpl % 4 != 0 || image->byte_order != native) return;
    // As GdkRGB turns a colour into a true-colour pixel: each of red,
    // green and blue cut to its bits and shifted to its place.
    const auto part = [](guint32 rgb, int at, gint shift, gint prec) {
        return ((rgb >> at & 0xffu) >> (8 - prec)) << shift;
    };
    for (std::size_t c = 0; c < std::size(t.pixel_of); ++c) {
        const guint32 rgb = t.cmap->colors[c];
        t.pixel_of[c] = part(rgb, 16, v->red_shift, v->red_prec) |
                        part(rgb, 8, v->green_shift, v->green_prec) |
                        part(rgb, 0, v->blue_shift, v->blue_prec);
    }
    t.image = image;
    t.pixels = static_cast<guint32 *>(image->mem);
    t.pitch = static_cast<std::size_t>(image->bpl / 4);
}

} // namespace

namespace {

// Adds the values p[0..inside) into blocks of sum_x each (the last may be
// cut short): dst[0], dst[1], ...
void add_blocks(const DLong *p, int inside, int sum_x, std::int64_t *dst, int check_max,
                DLong *max) {
    for (int k = 0, b = 0; k < inside; ++b) {
        const int end = std::min(inside, k + sum_x);
        std::int64_t sum = 0;
        DLong top = check_max ? *max : 0;
        for (; k < end; ++k) {
            sum += p[k];
            top = std::max(top, p[k]);
        }
        dst[b] += sum;
        if (check_max) *max = top;
    }
}

// Column sums of N rows: cols[k] (set, or added to) the sum of row[0][k]
// .. row[N-1][k]; top raised to the largest element.  The rows of a line
// are taken a few together, so that each column sum is stored once per
// few rows.
template <int N, bool Set>
KO_NO_COVERAGE void add_rows(const DLong *const *row, int n, std::int64_t *cols, DLong &top) {
    const DLong *a = row[0], *b = row[N > 1 ? 1 : 0], *c = row[N > 2 ? 2 : 0];
    DLong t = top;
    for (int k = 0; k < n; ++k) {
        std::int64_t sum = a[k];
        DLong most = a[k];
        if constexpr (N > 1) sum += b[k], most = std::max(most, b[k]);
        if constexpr (N > 2) sum += c[k], most = std::max(most, c[k]);
        cols[k] = Set ? sum : cols[k] + sum;
        t = std::max(t, most);
    }
    top = t;
}

// Adds `count` rows into the column sums (which they start afresh when
// `fresh`), three at a time.
void add_row_group(const DLong *const *row, int count, int n, std::int64_t *cols, bool fresh,
                   DLong &top) {
    for (int i = 0; i < count; fresh = false) {
        const int k = std::min(3, count - i);
        if (k == 3)
            fresh ? add_rows<3, true>(row + i, n, cols, top)
                  : add_rows<3, false>(row + i, n, cols, top);
        else if (k == 2)
            fresh ? add_rows<2, true>(row + i, n, cols, top)
                  : add_rows<2, false>(row + i, n, cols, top);
        else
            fresh ? add_rows<1, true>(row + i, n, cols, top)
                  : add_rows<1, false>(row + i, n, cols, top);
        i += k;
    }
}

// line[b] = the sum of cols[b * S .. b * S + S) (the last block may be cut
// short), S the block's width: N, or `width` when N is 0.
template <int N>
KO_NO_COVERAGE void block_sums_of(const std::int64_t *cols, int n, std::int64_t *line,
                                  int width = N) {
    const int s = N > 0 ? N : width;
    int b = 0, k = 0;
    for (; k + s <= n; ++b, k += s) {
        std::int64_t sum = 0;
        for (int j = 0; j < s; ++j) sum += cols[k + j];
        line[b] = sum;
    }
    if (k < n) line[b] = std::accumulate(cols + k, cols + n, std::int64_t{0});
}

// The lines of values of a view of a module image, read straight from the
// module's rows under one guard for the whole drawing: lines of num_pix
// blocks of sum_x by sum_y elements from (img_x, img_y), each the sum of
// its elements (of one element: the element itself).  The sum_y rows of a
// line are added column by column, then the columns of each block; only
// the columns shown are read.  *max is raised to the largest element
// read.  False when the module could not be read.
bool module_lines(WIN2D *wd, int sum_x, int sum_y, int num_pix, int lines, std::int64_t *dst,
                  DLong *max) {
    IMAGE *img = wd->img;
    const int inside = static_cast<int>(
        std::min<std::int64_t>(std::int64_t{sum_x} * num_pix, img->num_x - wd->img_x));
    if (inside <= 0 || lines <= 0) {
        std::fill(dst, dst + std::ptrdiff_t{std::max(0, num_pix)} * std::max(0, lines),
                  std::int64_t{0});
        return true;
    }
    // The blocks right of the image are 0.
    const int blocks = static_cast<int>((std::int64_t{inside} + sum_x - 1) / sum_x);
    std::vector<std::int64_t> &cols = wd->column_sums;
    try {
        cols.resize(static_cast<std::size_t>(inside));
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Failed to malloc resolution reduction buffer\n");
        return false;
    }
    DLong top = *max;
    // A line's column sums into its blocks.
    const auto put_line = [&](int i) {
        std::int64_t *line = dst + std::ptrdiff_t{i} * num_pix;
        switch (sum_x) {
        case 1:
            std::copy(cols.begin(), cols.end(), line);
            break;
        case 2:
            block_sums_of<2>(cols.data(), inside, line);
            break;
        case 3:
            block_sums_of<3>(cols.data(), inside, line);
            break;
        case 4:
            block_sums_of<4>(cols.data(), inside, line);
            break;
        default:
            block_sums_of<0>(cols.data(), inside, line, sum_x);
        }
        std::fill(line + blocks, line + num_pix, std::int64_t{0});
    };
    const bool read = mod23d_visit_int_rows(
        img, wd->img_x, wd->img_y, inside, static_cast<Coord>(std::int64_t{lines} * sum_y), sum_y,
        wd->block_rows, [&](const DLong *const *row, Coord count, Coord r) {
            for (Coord i = 0; i < count;) {
                const int j = (r + i) % sum_y; // rows of this line added so far
                const int take = std::min(count - i, sum_y - j);
                add_row_group(row + i, take, inside, cols.data(), j == 0, top);
                i += take;
                if (j + take == sum_y) put_line((r + i - 1) / sum_y);
            }
        });
    *max = top;
    return read;
}

bool is_module(const IMAGE *img) {
    return img->image_type == IMG_TYPE_MODULE || img->image_type == IMG_TYPE_MODULE3D;
}

} // namespace

int reduce(IMAGE *img, int img_x, int img_y, int sum_x, int sum_y, int num_pix,
           std::int64_t *dst_base, int check_max, DLong *max) {
    const std::int64_t n = std::int64_t{sum_x} * num_pix;
    if (n > glob_maxbuff) {
        std::fprintf(stderr, "Max buff too small to read in line\n");
        return 1;
    }
    std::fill(dst_base, dst_base + num_pix, std::int64_t{0});
    // Only the values inside the image are read and summed.
    const int inside = static_cast<int>(std::min<std::int64_t>(n, img->num_x - img_x));
    if (inside <= 0) return 0;
    for (int j = 0; j < sum_y; ++j) {
        const DLong *p = img->getintusr(img, img_x, img_y + j, inside);
        if (!p) return 1;
        add_blocks(p, inside, sum_x, dst_base, check_max, max);
    }
    return 0;
}

namespace {

// The view's lines of pixels into its values: a module's straight from
// its rows, any other image's a line at a time; 1 when a read failed.
int pixel_lines(WIN2D *wd, int npoints, int lines) {
    IMAGE *img = wd->img;
    if (npoints <= 0) return 0;
    DLong top = 0;
    if (is_module(img))
        return module_lines(wd, 1, 1, npoints, lines, wd->values.data(), &top) ? 0 : 1;
    for (int i = 0; i < lines; ++i) {
        const DLong *p = img->getintusr(img, wd->img_x, wd->img_y + i, npoints);
        if (!p) return 1;
        std::copy(p, p + npoints, wd->values.begin() + std::ptrdiff_t{i} * npoints);
    }
    return 0;
}

// The view's lines of block sums into its values: a module's straight
// from its rows, any other image a line at a time; 1 when a read failed.
int block_sums(WIN2D *wd, int x_sum, int y_sum, int npoints, int lines, DLong *max) {
    IMAGE *img = wd->img;
    // Unsigned words are drawn through the image's scaling only as a
    // module's rows are read.
    if (is_module(img) &&
        (std::int64_t{x_sum} * npoints <= glob_maxbuff || mod_unsigned_words(img)))
        return module_lines(wd, x_sum, y_sum, npoints, lines, wd->values.data(), max) ? 0 : 1;
    for (int i = 0; i < lines; ++i)
        if (reduce(img, wd->img_x, wd->img_y + i * y_sum, x_sum, y_sum, npoints,
                   wd->values.data() + std::ptrdiff_t{i} * std::max(0, npoints), 1, max) != 0)
            return 1;
    return 0;
}

} // namespace

bool scales_as_real(const WIN2D *wd) {
    const IMAGE *img = wd ? wd->img : nullptr;
    return img && (img->data_type == 3 || img->data_type == 4 ||
                   (mod_unsigned_words(img) && (wd->float_flags & 2)));
}

void pal_label_view(MainWin *mwp, const WIN2D *wd) {
    double lo = wd->min_disp, hi = wd->max_disp;
    const IMAGE *img = wd->img;
    // A scaled image: the data values that map to the scale's ends.
    if (scales_as_real(wd) && (wd->float_flags & 2) && img->float2i_m != 0 &&
        std::isfinite(img->float2i_m)) {
        lo = (wd->min_disp - img->float2i_c) / img->float2i_m;
        hi = (wd->max_disp - img->float2i_c) / img->float2i_m;
    }
    pal_label(mwp, lo, hi);
}

namespace {

// The markers drawn over the view, when they are shown.
void add_markers(Digest &d, const WIN2D *wd) {
    d.add(wd->markers_on);
    if (wd->markers_on && wd->markers)
        for (const MARKER &m : *wd->markers)
            if (m.type != MT_Unused) d.add(m);
}

// The settings of a drawing: the image's size and the view's placement,
// range and markers, into a pixmap of t's size and colours.
std::uint64_t settings_digest(const WIN2D *wd, const IMAGE *img, const gtk_copy &t) {
    Digest p;
    p.add(img), p.add(img->num_x), p.add(img->num_y);
    p.add(t.width), p.add(t.height), p.add(wd->img_x), p.add(wd->img_y), p.add(wd->x_rep);
    p.add(wd->y_rep), p.add(wd->min_disp), p.add(wd->max_disp), p.add(img->float2i_m);
    p.add(img->float2i_c);
    if (t.cmap) p.bytes(t.cmap->colors, sizeof t.cmap->colors);
    add_markers(p, wd);
    return p.value();
}

// The fingerprint of a drawing: the values read (lines of npoints), how
// they are placed and coloured, and the markers drawn over them.
std::uint64_t fingerprint_of(const WIN2D *wd, const IMAGE *img, const gtk_copy &t, int npoints,
                             int lines, const std::int64_t *values) {
    Digest d;
    d.add(img), d.add(img->num_x), d.add(img->num_y), d.add(t.width), d.add(t.height);
    d.add(wd->img_x), d.add(wd->img_y), d.add(wd->x_rep), d.add(wd->y_rep);
    d.add(wd->min_disp), d.add(wd->max_disp), d.add(npoints), d.add(lines);
    if (t.cmap) d.bytes(t.cmap->colors, sizeof t.cmap->colors);
    d.values(values, std::size_t(std::max(0, npoints)) * std::size_t(std::max(0, lines)));
    add_markers(d, wd);
    return d.value();
}

// Takes the bands of the module's bytes under the rectangle the view is
// about to read: from (img_x, img_y), num elements of rows rows, as far as
// the image reaches.  No bands when the image is no module or a band
// cannot be read.
void take_bands(WIN2D *wd, std::int64_t num, std::int64_t rows,
                std::chrono::steady_clock::time_point now) {
    const IMAGE *img = wd->img;
    num = std::min<std::int64_t>(num, img->num_x - wd->img_x);
    rows = std::min<std::int64_t>(rows, img->num_y - wd->img_y);
    wd->still.clear();
    if (num < 1 || rows < 1) return;
    wd->still.take(wd->img, wd->img_x, wd->img_y, static_cast<Coord>(num), static_cast<Coord>(rows),
                   now);
}

// In continuous update: true when the view, last drawn (or found still)
// as `drawn` in these settings, need not be read again now: of a module,
// while no band of its bytes changed; of a derived image, while no pass
// found its values changed; of another image, until its next look.
bool still_as_drawn(WIN2D *wd, std::uint64_t settings, std::uint64_t drawn,
                    std::chrono::steady_clock::time_point now) {
    if (drawn == 0 || settings != wd->rt_source) return false;
    if (!wd->still.empty()) return wd->still.unchanged(wd->img, now);
    if (wd->rt_changes != 0) return derived_changes(wd->img) == wd->rt_changes;
    return now < wd->rt_next_look;
}

// Paints the view's values read (`lines` lines of `npoints`) into its
// pixmap, the rest of it black; false when a stop cut it short.
bool paint_values(WIN2D *wd, gtk_copy &t, int npoints, int lines, GdkGC *black) {
    ++fill_pixmap2d_count;
    paint_as_pixels(wd->picture, t);
    bool whole = true;
    for (int i = 0; i < lines; ++i) {
        t.DLaddr = wd->values.data() + std::ptrdiff_t{i} * std::max(0, npoints);
        ACdl2copy(t);
        if (sv_should_stop()) {
            whole = false;
            break;
        }
    }
    draw_lines(t);
    if (t.dy < t.height)
        gdk_draw_rectangle(t.pixmap, black, TRUE, 0, t.dy, t.width, t.height - t.dy);
    return whole;
}

} // namespace

int fill_pixmap(WIN2D *wd, int, std::uint64_t *drawn_from) {
    if (!wd || !wd->img) return -1;
    IMAGE *img = wd->img;
    // Whatever is drawn here outside continuous update may differ from
    // what it last drew: its next pass draws the view afresh.
    if (!drawn_from) wd->rt_drawn = 0;
    if (wd->max_disp == wd->min_disp) wd->max_disp = wd->min_disp + 1;
    MainWin *mwp = open_main_win(wd->win_id.main_win);
    if (mwp && mwp->curr_win == wd) pal_label_view(mwp, wd);
    if (!wd->win_id.pixmap || !wd->win_id.on_screen) return -1;
    DrawingImage drawing(img);
    if (!img->updated && refresh_image(img, mwp) < 0) return -1;
    check_image_size(img, wd, 0);
    if (img->generate_markers) img->generate_markers(img, wd);
    img->updated = 0;

    gtk_copy t;
    t.max = 0;
    t.min = INT_MAX;
    t.pixmap = wd->win_id.pixmap;
    gdk_drawable_get_size(t.pixmap, &t.width, &t.height);
    GtkStyle *style = gtk_widget_get_style(wd->win_id.on_screen);
    t.gc = style->fg_gc[GTK_STATE_NORMAL];
    t.cmap = ACget_rgb_cmap();
    t.maxcol = VY_MAX_IMAGE_COLOUR;
    t.dx = t.dy = 0;
    // The view's buffers: the line follows the pixmap, however wide, the
    // values fill the part of it drawn.
    std::vector<guchar> &line = wd->line;
    std::vector<std::int64_t> &values = wd->values;
    const auto take = [&](std::size_t n) {
        try {
            line.resize(static_cast<std::size_t>(std::max(1, t.width)) *
                        static_cast<std::size_t>(std::max(1, t.height)));
            values.resize(std::max<std::size_t>(1, n));
            return true;
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr, "Failed to malloc resolution reduction buffer\n");
            return false;
        }
    };
    // Values found still are not read again while they stay so and the
    // settings stay those they were found in (the measured range stays
    // that of the values last read).
    const auto look = std::chrono::steady_clock::now();
    std::uint64_t settings = 0;
    if (drawn_from) {
        settings = settings_digest(wd, img, t);
        if (still_as_drawn(wd, settings, *drawn_from, look)) return 2;
    }
    wd->rt_source = 0;
    // A derived image's count, read with its values.
    wd->rt_changes = drawn_from ? derived_changes(img) : 0;
    const std::int64_t range = std::int64_t{wd->max_disp} - wd->min_disp;
    const int cols_left = std::max(0, img->num_x - wd->img_x);
    const int rows_left = std::max(0, img->num_y - wd->img_y);

    // First every line's values are read (pixels, or block sums), then
    // they are painted: the picture is drawn from the values its
    // fingerprint was taken of.
    int npoints = 0, lines = 0;
    if (wd->x_rep >= 1 && wd->y_rep >= 1) {
        npoints = std::min(t.width / wd->x_rep, cols_left);
        lines = std::min(t.height / wd->y_rep, rows_left);
        t.x_rep = static_cast<unsigned>(wd->x_rep);
        t.y_rep = static_cast<unsigned>(wd->y_rep);
        set_scale(t, range);
        t.subcon = wd->min_disp;
        t.scalmax = wd->max_disp;
        if (!take(std::size_t(std::max(0, npoints)) * std::size_t(std::max(0, lines)))) return 1;
        if (drawn_from) take_bands(wd, npoints, lines, look);
        if (pixel_lines(wd, npoints, lines) != 0) {
            std::fprintf(stderr, "in plot_2d.c: read image failed (getint returned NULL).\n");
            return 1;
        }
    } else {
        int x_sum = 1, y_sum = 1;
        // One axis: each image pixel repeated rep times, or -rep image
        // pixels summed into one; n pixels of the image taken.
        auto axis = [](int rep, int size, int left, unsigned &t_rep, int &sum, int &n) {
            if (rep >= 1) {
                t_rep = static_cast<unsigned>(rep);
                n = std::min(size / rep, left);
            } else {
                sum = -rep;
                t_rep = 1;
                n = size;
                if (std::int64_t{size} * sum > left) n = left / sum;
            }
        };
        axis(wd->x_rep, t.width, cols_left, t.x_rep, x_sum, npoints);
        axis(wd->y_rep, t.height, rows_left, t.y_rep, y_sum, lines);
        const std::int64_t block = std::int64_t{x_sum} * y_sum;
        set_scale(t, range * block);
        t.subcon = std::int64_t{wd->min_disp} * block;
        t.scalmax = std::int64_t{wd->max_disp} * block;
        if (!take(std::size_t(std::max(0, npoints)) * std::size_t(std::max(0, lines)))) return 1;
        if (drawn_from)
            take_bands(wd, std::int64_t{x_sum} * npoints, std::int64_t{y_sum} * lines, look);
        DLong running_max = 0;
        if (block_sums(wd, x_sum, y_sum, npoints, lines, &running_max) != 0) return 1;
        wd->max_meas = running_max;
        wd->min_meas = 0;
    }
    t.npoints = static_cast<unsigned>(std::max(0, npoints));
    t.line = line.data();

    const std::uint64_t fingerprint = fingerprint_of(wd, img, t, npoints, lines, values.data());
    if (wd->x_rep >= 1 && wd->y_rep >= 1) {
        // The range of the pixels read (from 0 up, as it always was).
        if (npoints > 0 && lines > 0) {
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            t.max = std::max(t.max, *hi);
            t.min = std::min(t.min, *lo);
        }
        wd->max_meas = static_cast<DLong>(std::clamp<std::int64_t>(t.max, INT_MIN, INT_MAX));
        wd->min_meas = static_cast<DLong>(std::clamp<std::int64_t>(t.min, INT_MIN, INT_MAX));
    }
    if (drawn_from && *drawn_from == fingerprint) {
        // Still: a module's bands tell when to look again; another image's
        // next look comes after VY_STILL_SHARE times this one, and within
        // VY_STILL_WAIT however slow the look was.
        wd->rt_source = settings;
        wd->rt_next_look =
            look + std::min<std::chrono::steady_clock::duration>(
                       (std::chrono::steady_clock::now() - look) * VY_STILL_SHARE, VY_STILL_WAIT);
        return 2;
    }
    if (drawn_from) *drawn_from = 0;

    const bool whole = paint_values(wd, t, npoints, lines, style->black_gc);
    // Changed values are looked at again on the next pass: a module's when
    // its bands changed.
    if (drawn_from && whole) {
        *drawn_from = fingerprint;
        if (!wd->still.empty() || wd->rt_changes != 0) wd->rt_source = settings;
    }
    return 0;
}

void plot2d_text(WIN2D *wd) {
    if (!wd || !wd->img) return;
    MainWin *mwp = open_main_win(wd->win_id.main_win);
    if (wd->win_id.frame && wd->win_id.label)
        gtk_label_set_text(GTK_LABEL(wd->win_id.label), wd->img->title);
    else if (mwp && mwp->gtk_window)
        gtk_window_set_title(GTK_WINDOW(mwp->gtk_window), wd->img->title);
    toolbar_set_tf(mwp, wd->img);
}

void rel_2d(WIN2D *wd) {
    if (!wd) return;
    if (wd->win_id.frame && wd->win_id.label) gtk_label_set_text(GTK_LABEL(wd->win_id.label), "");
    if (wd->win_id.on_screen) gtk_widget_destroy(wd->win_id.on_screen);
}

void WIN2D::release() {
    rel_2d(this);
}

int find_rep(int is, int ws) {
    if (is <= 0 || ws <= 0) return 1;
    if (is <= ws) return ws / is;
    int r = 2;
    while (std::int64_t{ws} * r <= is) ++r;
    return -r;
}

void show_table(const gtk_copy &t) {
    std::printf("Copy table: npoints=%u max=%lld min=%lld mulcon=%llu shift=%u subcon=%lld "
                "scalmax=%lld maxcol=%u x_rep=%u y_rep=%u\n",
                t.npoints, static_cast<long long>(t.max), static_cast<long long>(t.min),
                static_cast<unsigned long long>(t.mulcon), t.shift,
                static_cast<long long>(t.subcon), static_cast<long long>(t.scalmax), t.maxcol,
                t.x_rep, t.y_rep);
    std::fflush(stdout);
}
