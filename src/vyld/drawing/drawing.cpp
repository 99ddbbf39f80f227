// The drawing layer: windows and targets, pen and shapes, raster modes,
// the palette and the graph colours, and text.

#include "vyld/drawing/drawing.h"

#include "common/string_printf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Draws through GDK and Pango onto one current target held in globals, which ACset_win or
// ACset_onscreen must set before shapes or text appear. Setting a target records its size and
// resets two shared graphics contexts, one for the pen and one for text, so colours, line style,
// draw mode and clipping are chosen after it. Shape and text calls work from the pen position and
// turn upward-counting rows into GDK's downward ones through screen_row. Palette changes update a
// GDK colour and a packed value together and discard the cached RGB map, which is rebuilt on
// request. Pen position and text origin outlive a change of target.
int _ACmaxX = 640, _ACmaxY = 480;
int ACstartY = 0;
PangoFontDescription *ACfont_normal = nullptr;
PangoFontDescription *ACfont_menu = nullptr;

// Borrowed pointers: the layer takes no reference on the widget or drawable, so a target must be
// set again once its pixmap has been replaced.
GtkWidget *_ACcur_widget = nullptr;
GdkDrawable *_ACcur_pixmap = nullptr;
int _ACwin_width = 0, _ACwin_height = 0;
int _ACcurX = 0, _ACcurY = 0;
// Created for the first target and then reused for later ones, so targets need the same depth and
// screen as the first.
GdkGC *_ACgc = nullptr, *_ACgc_text = nullptr;
// Kept because GDK sets width and dash style in one call: ACdotted has to pass the width again.
int cur_line_width = 0;
int _ACcur_text_org = 1;

// The same palette in two forms, written together by set_entry; _ACcolours also carries the
// allocated pixel value.
GdkColor _ACcolours[AC_NUM_COLOURS];
std::uint32_t palcolour[AC_NUM_COLOURS];
GdkColormap *_ACcolormap = nullptr;
// Cache built from palcolour; null means that it must be built at the next request.
GdkRgbCmap *_ACrgb_cmap = nullptr;
GdkColor _ACgraphcolours[AC_NUM_GRAPH_COLOURS];

namespace {

// Text colours of the text context; the background is drawn only once a
// caller has chosen one since the target was set.
GdkColor text_fg, text_bg;
bool text_bg_set = false;
// Palette entries holding a colour allocated in the colour map, and the
// black of a freshly set target.
bool allocated[AC_NUM_COLOURS];
GdkColor black;
bool black_allocated = false;

// Pointer values in the layer's diagnostics, as 32-bit hexadecimal.
unsigned hex32(const void *p) {
    // Keeps only the low 32 bits of a wider pointer, so the value serves for messages and not as
    // an address.
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

// Its own inverse, as both directions subtract from height - 1: in a target 100 high, row 0
// becomes 99 and row 99 becomes 0. It depends on the size recorded by set_target.
int screen_row(int y) {
    return _ACwin_height - y - 1;
}

// Makes the private colour map on first use. Without a system visual it returns null and tries
// again at the next call, so callers test the result.
GdkColormap *colour_map() {
    if (!_ACcolormap) {
        GdkVisual *visual = gdk_visual_get_system();
        if (visual) _ACcolormap = gdk_colormap_new(visual, FALSE);
    }
    return _ACcolormap;
}

// Allocates the colour (writeable, best match) in the layer's colour map.
bool allocate(GdkColor &c) {
    // On success GDK stores the pixel value in c itself, which is why the colour is passed by
    // reference and must be the stored one.
    GdkColormap *map = colour_map();
    return map && gdk_colormap_alloc_color(map, &c, TRUE, TRUE);
}

// Allocates black once and keeps it for the rest of the run, so that changing targets does not
// allocate it again.
const GdkColor &black_colour() {
    if (!black_allocated) {
        black = GdkColor{0, 0, 0, 0};
        allocate(black);
        black_allocated = true;
    }
    return black;
}

// Called after a palette change, since the GDK map holds its own copy of the colours. Pointers
// returned earlier by ACget_rgb_cmap are invalid from here on.
void drop_rgb_cmap() {
    if (_ACrgb_cmap) gdk_rgb_cmap_free(_ACrgb_cmap);
    _ACrgb_cmap = nullptr;
}

void set_entry(int c, int r, int g, int b) {
    GdkColormap *map = colour_map();
    // The old colour is freed before its fields are overwritten, because GDK finds the cell to
    // free by the pixel value still stored there.
    if (map && allocated[c]) gdk_colormap_free_colors(map, &_ACcolours[c], 1);
    palcolour[c] = static_cast<std::uint32_t>((r & 0xff) << 16 | (g & 0xff) << 8 | (b & 0xff));
    // Moves an 8-bit component into the high byte of GDK's 16-bit one: 255 becomes 65280. The mask
    // drops higher bits, so 256 counts as 0.
    _ACcolours[c].red = static_cast<guint16>((r & 0xff) * 256);
    _ACcolours[c].green = static_cast<guint16>((g & 0xff) * 256);
    _ACcolours[c].blue = static_cast<guint16>((b & 0xff) * 256);
    _ACcolours[c].pixel = 0;
    // Remembers a failed allocation, so that the next change of this entry does not free a cell it
    // never got.
    allocated[c] = allocate(_ACcolours[c]);
}

bool valid_colour(int c) {
    if (c >= 0 && c < AC_NUM_COLOURS) return true;
    std::printf("Invalid colour %d\n", c);
    return false;
}

// Resets both contexts of the current target: black, copy, solid width 0.
void reset_contexts() {
    // Needs a current drawable, so set_target stores it before calling here.
    if (!_ACgc) _ACgc = gdk_gc_new(_ACcur_pixmap);
    if (!_ACgc_text) _ACgc_text = gdk_gc_new(_ACcur_pixmap);
    for (GdkGC *gc : {_ACgc, _ACgc_text}) {
        gdk_gc_set_foreground(gc, &black_colour());
        gdk_gc_set_function(gc, GDK_COPY);
        gdk_gc_set_line_attributes(gc, 0, GDK_LINE_SOLID, GDK_CAP_BUTT, GDK_JOIN_MITER);
        // A null rectangle removes the clip, which otherwise would carry over from the previous
        // target.
        gdk_gc_set_clip_rectangle(gc, nullptr);
    }
    cur_line_width = 0;
    text_fg = black_colour();
    text_bg_set = false;
}

int set_target(GtkWidget *area, GdkDrawable *target) {
    _ACcur_widget = area;
    _ACcur_pixmap = target;
    // The size is read only here. After a resize the target must be set again, or screen_row would
    // place rows by the old height.
    gdk_drawable_get_size(target, &_ACwin_width, &_ACwin_height);
    reset_contexts();
    return 0;
}

// Leaves the contexts alone; drawing stops because the shape and text calls test _ACcur_pixmap.
// The zero size also makes ACplotcurs refuse every position.
int no_target() {
    _ACcur_widget = nullptr;
    _ACcur_pixmap = nullptr;
    _ACwin_width = _ACwin_height = 0;
    return -1;
}

// Takes the pen and (x, y) as opposite corners in either order, both included, and leaves the pen
// at (x, y). From pen (10, 20) to (14, 22) in a target 100 high, left is 10, top is 100 - 22 - 1 =
// 77 and the size is 5 x 3. GDK outlines reach one pixel beyond the given size, so the outline
// passes 4 x 2 to cover the same pixels. Without a target the pen stays where it was.
void rectangle(int x, int y, bool filled) {
    if (!_ACcur_pixmap) return;
    const int left = std::min(x, _ACcurX), top = screen_row(std::max(y, _ACcurY));
    const int width = std::abs(x - _ACcurX) + 1, height = std::abs(y - _ACcurY) + 1;
    // An outline covers its corners, as a filled rectangle does.
    if (filled)
        gdk_draw_rectangle(_ACcur_pixmap, _ACgc, TRUE, left, top, width, height);
    else
        gdk_draw_rectangle(_ACcur_pixmap, _ACgc, FALSE, left, top, width - 1, height - 1);
    _ACcurX = x;
    _ACcurY = y;
}

} // namespace

// ---- Windows and targets.

int ACopen() {
    // Fallback size, kept when no display or screen is found; that case is only reported and the
    // call still returns 0.
    _ACmaxX = 640;
    _ACmaxY = 480;
    GdkDisplay *display = gdk_display_get_default();
    GdkScreen *screen = display ? gdk_display_get_default_screen(display) : nullptr;
    if (!display) {
        std::printf("Cannot get default display\n");
    } else if (!screen) {
        std::printf("Cannot get default screen\n");
    } else {
        _ACmaxX = gdk_screen_get_width(screen);
        _ACmaxY = gdk_screen_get_height(screen);
        std::printf("Determined overall resolution = (%d, %d)\n", _ACmaxX, _ACmaxY);
        if (_ACmaxX > 2000) {
            std::printf("Width is very large, assuming this is two monitors wide and halving "
                        "width\n");
            _ACmaxX /= 2;
        }
        // Tests the width after any halving: 3840 x 1080 becomes 1920 x 1080 and stays so, while
        // 2560 x 1440 becomes 1280 wide and then 720 high.
        if (_ACmaxX < _ACmaxY) {
            std::printf("Height > width, assuming two monitors, having height\n");
            _ACmaxY /= 2;
        }
    }
    // Sets the default font of GTK widgets, which ACputs and the measuring calls pick up through
    // the widget's Pango layout.
    if (GtkSettings *settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-font-name", "Sans 10", nullptr);
    return 0;
}

GtkWidget *ACopen_drawing_area(ac_configure_cb configure, ac_expose_cb expose, ac_button_cb button,
                               void *, gpointer data) {
    GtkWidget *area = gtk_drawing_area_new();
    if (!area) {
        std::printf("Cannot allocate drawable area\n");
        return nullptr;
    }
    std::printf("Created drawable widget=%08X\n", hex32(area));
    if (configure) g_signal_connect(area, "configure_event", G_CALLBACK(configure), data);
    if (expose) g_signal_connect(area, "expose_event", G_CALLBACK(expose), data);
    // Connected whatever call-backs the caller gives, so each area takes part in drag figures and
    // pointer call-backs. With the hint mask GDK sends reduced motion events, and the handler has
    // to query the pointer to receive more.
    g_signal_connect(area, "motion_notify_event", G_CALLBACK(ACmovedrag), data);
    gint mask = GDK_EXPOSURE_MASK | GDK_POINTER_MOTION_MASK | GDK_POINTER_MOTION_HINT_MASK;
    if (button) {
        g_signal_connect(area, "button_press_event", G_CALLBACK(button), data);
        g_signal_connect(area, "button_release_event", G_CALLBACK(button), data);
        mask |= GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK;
    }
    // GTK accepts this only before the widget is realized, so the mask is complete before the area
    // is handed out.
    gtk_widget_set_events(area, mask);
    return area;
}

WIN_ID ACopen_win(int xl, int yl, int xr, int yu, void *, ac_configure_cb configure,
                  ac_expose_cb expose, ac_button_cb button, void *move, gpointer data) {
    // Its members start out null, so the early returns below hand back a record that ACset_win and
    // ACset_onscreen reject.
    WIN_ID w;
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
        std::printf("Cannot allocate new window\n");
        return w;
    }
    std::printf("Created window at =0x%08X\n", hex32(window));
    // Both corners are included: 0 to 639 gives a width of 640.
    const int width = xr - xl + 1, height = yu - yl + 1;
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    std::printf("Default window size set tp (%d, %d)\n", width, height);
    gtk_container_set_border_width(GTK_CONTAINER(window), 0);
    GtkWidget *area = ACopen_drawing_area(configure, expose, button, move, data);
    if (!area) {
        gtk_widget_destroy(window);
        std::printf("Cannot allocate new window\n");
        return w;
    }
    // The window now owns the area and destroys it along with itself. The record's pixmap is still
    // null and has to come from a configure handler, for instance through fit_backing_pixmap.
    gtk_container_add(GTK_CONTAINER(window), area);
    w.window = window;
    w.on_screen = area;
    return w;
}

void ACset_resizeable(const WIN_ID &w, int flag) {
    // The record may name a plain container instead of a window, which has no such setting; the
    // type check skips it.
    if (w.window && GTK_IS_WINDOW(w.window))
        gtk_window_set_resizable(GTK_WINDOW(w.window), flag ? TRUE : FALSE);
}

int ACset_win(const WIN_ID &w) {
    if (!w.on_screen) {
        std::printf("Fatal Error, ACset_win called with incomplete win_id, on_screen == NULL\n");
        return no_target();
    }
    if (!w.pixmap) {
        std::printf("Fatal Error, ACset_win called with incomplete win_id, pixmap == NULL\n");
        return no_target();
    }
    return set_target(w.on_screen, w.pixmap);
}

int ACset_onscreen(const WIN_ID &w) {
    // A widget has no GDK window until it is realized, so calling this earlier ends in the error
    // branch.
    GdkWindow *window = w.on_screen ? gtk_widget_get_window(w.on_screen) : nullptr;
    if (!window) {
        std::printf("Fatal Error in ACset_oncsreen, _ACcur_pixmap == NULL\n");
        return no_target();
    }
    return set_target(w.on_screen, window);
}

// The target stays current, and later drawing still goes to it.
void ACunset_win() {}

void ACrepaint_win(const WIN_ID &w) {
    if (w.on_screen) gtk_widget_queue_draw(w.on_screen);
}

void ACrepaint_rect(const WIN_ID &w, int x, int y, int width, int height) {
    if (!w.on_screen) return;
    GtkAllocation a;
    gtk_widget_get_allocation(w.on_screen, &a);
    // Turns the layer rectangle into GTK's top-down one using the widget's own height, as w need
    // not be the current target. With height 200, y 10 and a rectangle 30 high, the top is 200 -
    // 10 - 30 = 160, covering screen rows 160 to 189, that is layer rows 39 down to 10.
    gtk_widget_queue_draw_area(w.on_screen, x, a.height - y - height, width, height);
}

// Changes the record passed in; copies of it made earlier keep the old pixmap pointer. If the
// dropped pixmap was the current target, set the target again before drawing.
void fit_backing_pixmap(WIN_ID &w, GtkWidget *widget, int width, int height) {
    if (w.pixmap) {
        gint pw = 0, ph = 0;
        gdk_drawable_get_size(w.pixmap, &pw, &ph);
        if (pw != width || ph != height) {
            g_object_unref(w.pixmap);
            w.pixmap = nullptr;
        }
    }
    // Depth -1 takes the depth of the window, so the widget must be realized. The new pixmap's
    // contents are undefined until the owner draws into it.
    if (!w.pixmap) w.pixmap = gdk_pixmap_new(gtk_widget_get_window(widget), width, height, -1);
}

void expose_from_pixmap(GtkWidget *widget, GdkPixmap *pixmap, const GdkRectangle &area) {
    // Source and destination offsets are equal and already in top-down screen coordinates, so no
    // row conversion applies. The style's context is used, which keeps the layer's draw mode and
    // clip out of the copy.
    gdk_draw_drawable(gtk_widget_get_window(widget),
                      gtk_widget_get_style(widget)->fg_gc[gtk_widget_get_state(widget)], pixmap,
                      area.x, area.y, area.x, area.y, area.width, area.height);
}

// ---- Pen and shapes.

void ACmove_to(int x, int y) {
    _ACcurX = x;
    _ACcurY = y;
}

void ACmove_by(int x, int y) {
    _ACcurX += x;
    _ACcurY += y;
}

// The pen moves even without a target, unlike in the rectangle calls.
void ACline_to(int x, int y) {
    if (_ACcur_pixmap)
        gdk_draw_line(_ACcur_pixmap, _ACgc, _ACcurX, screen_row(_ACcurY), x, screen_row(y));
    _ACcurX = x;
    _ACcurY = y;
}

void ACline_by(int x, int y) {
    ACline_to(_ACcurX + x, _ACcurY + y);
}

void ACrect_to(int x, int y) {
    rectangle(x, y, false);
}

// The offset leads to the opposite corner, where the pen then stays, so successive calls chain
// corner to corner.
void ACrect_by(int x, int y) {
    rectangle(_ACcurX + x, _ACcurY + y, false);
}

void ACfilledrect_to(int x, int y) {
    rectangle(x, y, true);
}

void ACfilledrect_by(int x, int y) {
    rectangle(_ACcurX + x, _ACcurY + y, true);
}

// The pen is the centre and does not move. GDK wants the enclosing box, hence the shift by r and
// the size 2 * r, and counts angles in 1/64 degree: 23039 is one step short of the full turn, 360
// * 64 = 23040.
void ACcircle(int r) {
    if (!_ACcur_pixmap) return;
    gdk_draw_arc(_ACcur_pixmap, _ACgc, FALSE, _ACcurX - r, screen_row(_ACcurY) - r, 2 * r, 2 * r, 0,
                 23039);
}

void ACdot() {
    if (_ACcur_pixmap) gdk_draw_point(_ACcur_pixmap, _ACgc, _ACcurX, screen_row(_ACcurY));
}

// A position outside the current target is ignored and the pen keeps its place.
void ACplotcurs(int x, int y) {
    if (x >= 0 && x < _ACwin_width && y >= 0 && y < _ACwin_height) ACmove_to(x, y);
}

// Uses cells 8 wide and 16 high, counted down from the screen height and not the target's. With a
// 640 x 480 screen, row 1 and column 2 give (16, 463); row 0 gives y = 479, above the limit of
// 464, and so goes to (0, 0).
void ACposcurs(int row, int col) {
    const int x = col * 8, y = _ACmaxY - row * 16 - 1;
    if (x > _ACmaxX - 8 || y > _ACmaxY - 16)
        ACmove_to(0, 0);
    else
        ACmove_to(x, y);
}

void ACsetdrawmode(int mode) {
    GdkFunction f;
    switch (mode) {
    case 0:
        f = GDK_COPY;
        break;
    case 1:
        f = GDK_OR;
        break;
    case 3:
        f = GDK_XOR;
        break;
    case 8:
        f = GDK_NAND;
        break;
    case 9:
        f = GDK_INVERT;
        break;
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
        // Returns before touching the contexts, so the mode set earlier stays in force.
        std::printf("Unsupported replacement mode %d\n", mode);
        return;
    default:
        return;
    }
    if (_ACgc) gdk_gc_set_function(_ACgc, f);
    if (_ACgc_text) gdk_gc_set_function(_ACgc_text, f);
}

void ACsetlinewidth(int width) {
    cur_line_width = width;
    // Also switches back to solid lines, so after ACdotted this call, or setting a target, ends
    // the dashes.
    if (_ACgc)
        gdk_gc_set_line_attributes(_ACgc, width, GDK_LINE_SOLID, GDK_CAP_BUTT, GDK_JOIN_MITER);
}

void ACdotted() {
    if (_ACgc)
        gdk_gc_set_line_attributes(_ACgc, cur_line_width, GDK_LINE_ON_OFF_DASH, GDK_CAP_BUTT,
                                   GDK_JOIN_MITER);
}

void ACsolid() {}
void ACdashdot() {}
void ACclip(int xl, int yl, int xr, int yu) {
    // The target is needed for its height, which screen_row uses to place the upper edge.
    if (!_ACgc || !_ACcur_pixmap) return;
    GdkRectangle r;
    r.x = std::min(xl, xr);
    r.y = screen_row(std::max(yl, yu));
    r.width = std::abs(xr - xl) + 1;
    r.height = std::abs(yu - yl) + 1;
    gdk_gc_set_clip_rectangle(_ACgc, &r);
}
void ACclipin(int xl, int yl, int xr, int yu) {
    ACclip(xl, yl, xr, yu);
}
void ACclipoff() {
    if (_ACgc) gdk_gc_set_clip_rectangle(_ACgc, nullptr);
}
void ACflush() {}

void AC_NYI(const char *name) {
    std::fprintf(stderr, "unimplemented call to %s\n", name);
}

// ---- Colours and palette.

void ACpencolour(int c) {
    if (!valid_colour(c)) return;
    if (_ACgc) gdk_gc_set_foreground(_ACgc, &_ACcolours[c]);
}

void ACpen1(int c) {
    ACpencolour(c);
}

void ACtextcol(int fg, int bg) {
    if (!valid_colour(fg) || !valid_colour(bg)) return;
    // Copies the colours, so a later palette change does not alter the text colours until this is
    // called again.
    text_fg = _ACcolours[fg];
    text_bg = _ACcolours[bg];
    text_bg_set = true;
    if (_ACgc_text) gdk_gc_set_foreground(_ACgc_text, &text_fg);
}

void ACgraphcolour(int c, int bg, int bold, int reverse) {
    if (!valid_colour(bg)) return;
    // Wraps c into range instead of rejecting it; bold keeps to the first 12 entries, which are
    // the undimmed hues. A negative remainder is lifted: bold with c = -1 gives -1 + 12 = 11.
    int n = bold ? c % 12 : c % AC_NUM_GRAPH_COLOURS;
    if (n < 0) n += bold ? 12 : AC_NUM_GRAPH_COLOURS;
    const GdkColor &graph = _ACgraphcolours[n];
    if (_ACgc) gdk_gc_set_foreground(_ACgc, &graph);
    // Reverse swaps text and background only; the pen keeps the graph colour either way.
    text_fg = reverse ? _ACcolours[bg] : graph;
    text_bg = reverse ? graph : _ACcolours[bg];
    text_bg_set = true;
    if (_ACgc_text) gdk_gc_set_foreground(_ACgc_text, &text_fg);
}

int ACsetgraphcolours() {
    static const double hues[12][3] = {
        {1, 0, 0},     {0.8, 0.8, 0}, {0, 1, 0},     {0, 0.8, 0.8}, {0, 0, 1},     {0.8, 0, 0.8},
        {0.8, 0.5, 0}, {0.5, 0.8, 0}, {0, 0.8, 0.5}, {0, 0.5, 0.8}, {0.5, 0, 0.8}, {0.8, 0, 0.5},
    };
    if (!colour_map()) return -1;
    for (int i = 0; i < AC_NUM_GRAPH_COLOURS; ++i) {
        // The index splits into 12 hues, 3 brightness steps and a plain or pale half. Entry 50 is
        // hue 50 % 12 = 2, step (50 / 12) % 3 = 1 and pale, as 50 / 36 = 1.
        const int hue = i % 12, light = (i / 12) % 3, pale = (i / 36) % 2;
        double c[3];
        double largest = 0;
        for (int k = 0; k < 3; ++k) {
            c[k] = 65536.0 * hues[hue][k] + (pale ? 65536.0 : 0.0);
            largest = std::max(largest, c[k]);
        }
        for (double &v : c) {
            // Scales the largest component to 65535, since 65536 would not fit 16 bits. Entry 50
            // starts as (65536, 131072, 65536), scales to (32767.5, 65535, 32767.5), and its step
            // then multiplies by 5/6, giving (27306, 54612, 27306) after truncation.
            if (largest > 65535) v = v * 65535 / largest;
            v *= 1.0 - light / 6.0;
        }
        GdkColor &g = _ACgraphcolours[i];
        g.red = static_cast<guint16>(c[0]);
        g.green = static_cast<guint16>(c[1]);
        g.blue = static_cast<guint16>(c[2]);
        g.pixel = 0;
        allocate(g);
    }
    return 0;
}

int PALsetcol(int c, int r, int g, int b) {
    if (!valid_colour(c)) return -1;
    set_entry(c, r, g, b);
    drop_rgb_cmap();
    return 0;
}

// Expects 3 * num bytes in r, g, b order. The range is checked before any entry changes: first 250
// with num 6 is accepted, with num 7 rejected. The cached map is dropped once, after the loop.
int PALsetblock(int first, int num, const std::uint8_t *rgb) {
    if (first < 0 || num < 0 || first + num > AC_NUM_COLOURS) {
        std::printf("Invalid palette range\n");
        return -1;
    }
    for (int i = 0; i < num; ++i) set_entry(first + i, rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    drop_rgb_cmap();
    return 0;
}

int PALgetcol(int c, int *r, int *g, int *b) {
    if (!valid_colour(c)) return -1;
    *r = static_cast<int>(palcolour[c] >> 16 & 0xff);
    *g = static_cast<int>(palcolour[c] >> 8 & 0xff);
    *b = static_cast<int>(palcolour[c] & 0xff);
    return 0;
}

// The layer owns the returned map; callers must not free it and should ask again after a palette
// change.
GdkRgbCmap *ACget_rgb_cmap() {
    if (!_ACrgb_cmap) _ACrgb_cmap = gdk_rgb_cmap_new(palcolour, AC_NUM_COLOURS);
    return _ACrgb_cmap;
}

// ---- Text.

void ACtextorg(int org) {
    if (org < 1 || org > 9) {
        std::printf("Invalid Origin %d\n", org);
        return;
    }
    _ACcur_text_org = org;
}

void ACputs(const char *text) {
    // The widget is needed as well as the drawable, because the layout takes its font and Pango
    // context from it.
    if (!_ACcur_pixmap || !_ACcur_widget || !text) return;
    PangoLayout *layout = gtk_widget_create_pango_layout(_ACcur_widget, text);
    pango_layout_set_width(layout, -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    const int org = _ACcur_text_org;
    int x = _ACcurX;
    // Origins go in threes: 1 to 3 start at the pen, 4 to 6 centre on it, 7 to 9 end there. Within
    // each three the pen marks the top, middle or bottom. A 40 x 16 text with origin 5, pen x 100
    // and pen screen row 50 is drawn from (80, 42).
    if (org >= 4 && org <= 6) x -= w / 2;
    if (org >= 7) x -= w;
    int top = screen_row(_ACcurY);
    if (org % 3 == 2) top -= h / 2;
    if (org % 3 == 0) top -= h;
    gdk_draw_layout_with_colors(_ACcur_pixmap, _ACgc_text, x, top, layout, &text_fg,
                                text_bg_set ? &text_bg : nullptr);
    g_object_unref(layout);
    // The pen advances by the full width whatever the origin. Past the last 8 columns it returns
    // to x = 0 and 16 rows lower: in a target 640 wide this happens beyond x = 632.
    _ACcurX += w;
    if (_ACcurX > _ACwin_width - 8) {
        _ACcurX = 0;
        _ACcurY -= 16;
        if (_ACcurY < 0) _ACcurY = _ACwin_height;
    }
}

void ACputsR(const char *text) {
    if (!_ACcur_pixmap || !_ACcur_widget || !text || !*text) return;
    // The text is laid out turned a quarter counter-clockwise, so that it
    // reads upwards, in a context of its own: the widget's other text stays
    // level.
    PangoContext *context = gtk_widget_create_pango_context(_ACcur_widget);
    PangoMatrix turn = PANGO_MATRIX_INIT;
    pango_matrix_rotate(&turn, 90);
    pango_context_set_matrix(context, &turn);
    PangoLayout *layout = pango_layout_new(context);
    // The layout holds its own reference to the context, so this one can go now.
    g_object_unref(context);
    pango_layout_set_text(layout, text, -1);
    // Its size as laid out level: w along the text, h across it.
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    if (w < 1 || h < 1) {
        g_object_unref(layout);
        return;
    }
    // The anchor as ACputs places it, along the turned text: origins 1 to
    // 3 start the text at the pen, 4 to 6 centre it, 7 to 9 end it there;
    // the text's top (1, 4, 7), middle or bottom edge lies on the pen.
    const int org = _ACcur_text_org;
    int bottom = _ACcurY;
    if (org >= 4 && org <= 6) bottom -= w / 2;
    if (org >= 7) bottom -= w;
    int left = _ACcurX;
    if (org % 3 == 2) left -= h / 2;
    if (org % 3 == 0) left -= h;
    // The text fills layer rows bottom to bottom + w - 1, and the top one gives the screen
    // position. With target height 100, bottom 20 and w 40, that is 100 - 59 - 1 = 40.
    const int top = screen_row(bottom + w - 1);
    if (text_bg_set) {
        // A separate context paints the box, so the text context's colour and draw mode stay
        // untouched; the layout is then drawn without a background of its own.
        GdkGC *bg = gdk_gc_new(_ACcur_pixmap);
        gdk_gc_set_rgb_fg_color(bg, &text_bg);
        gdk_draw_rectangle(_ACcur_pixmap, bg, TRUE, left, top, h, w);
        g_object_unref(bg);
    }
    // With a turned layout the position is the top left corner of the
    // turned text's box.
    gdk_draw_layout_with_colors(_ACcur_pixmap, _ACgc_text, left, top, layout, &text_fg, nullptr);
    g_object_unref(layout);
    _ACcurY += w;
}

// Pango reads UTF-8, so codes 1 to 127 form a complete character on their own; 0 gives an empty
// text.
void ACputchar(int c) {
    const char text[2] = {static_cast<char>(c), 0};
    ACputs(text);
}

void ACprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string text = ko::string_vprintf(format, ap);
    va_end(ap);
    ACputs(text.c_str());
}

// A nominal length of 8 pixels per byte, without asking Pango: "abc" gives 24, and null gives 0.
// ACget_text_width measures the real width.
int ACtext_len(const char *text) {
    int n = 0;
    while (text && text[n]) ++n;
    return 8 * n;
}

// Creates a layout just to measure and releases it, so nothing is drawn and no target is needed. A
// text of several lines gives their total height.
int ACget_text_height(GtkWidget *widget, const char *text) {
    if (!widget || !text) return 0;
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, text);
    int h = 0;
    pango_layout_get_pixel_size(layout, nullptr, &h);
    g_object_unref(layout);
    return h;
}

int ACget_text_width(GtkWidget *widget, const char *text) {
    if (!widget || !text) return 0;
    PangoLayout *layout = gtk_widget_create_pango_layout(widget, text);
    pango_layout_set_width(layout, -1);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return w;
}

// One shared list, built on the first call and kept; callers must not change it or drop the
// layer's reference. The list owns the inserted attributes, which by default span the whole text,
// making it bold and red.
PangoAttrList *ACBold() {
    static PangoAttrList *bold = [] {
        PangoAttrList *list = pango_attr_list_new();
        pango_attr_list_insert(list, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        pango_attr_list_insert(list, pango_attr_foreground_new(65535, 0, 0));
        return list;
    }();
    return bold;
}

PangoAttrList *ACNormal() {
    static PangoAttrList *normal = pango_attr_list_new();
    return normal;
}
