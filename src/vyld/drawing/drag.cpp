// The drawing layer's pointer side: rubber-band figures drawn on screen in
// invert mode (drawing one twice erases it), and the show/hide call-backs
// that follow the pointer over a drawing area.

#include "vyld/drawing/drawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// The running figure.
struct drag_state {
    WIN_ID win;
    // 0 draws nothing, 1 a rectangle, 2 a line, 3 a cross-hair, 4 a set of circles and 5 a
    // rectangle with both diagonals.
    int md_form = 0;
    // For forms 1, 2 and 5 the first point is the fixed corner or end. Form 3 keeps the ends of
    // its two lines here in rising order, form 4 the fixed point and the far limits for its outer
    // circles.
    int md_x1 = 0, md_y1 = 0, md_x2 = 0, md_y2 = 0;
    // Where the figure was last drawn by ACmovedrag; drawing it there again is what erases it.
    int last_x = 0, last_y = 0;
    int drag_on = 0;
} drag;

// One registered show/hide pair, with the position last shown.
struct usershow {
    bool used = false;
    WIN_ID win;
    void *data = nullptr;
    ac_show_cb show = nullptr;
    ac_show_cb hide = nullptr;
    bool shown = false;
    int shown_x = 0, shown_y = 0;
};
constexpr int kMaxUsershow = 200;
std::array<usershow, kMaxUsershow> usershows;

unsigned hex32(const void *p) {
    // Keeps the low 32 bits, which is enough for the log line only: the result cannot be turned
    // back into a pointer.
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

// Draws a figure on the drag window's screen in invert mode; no target of
// the layer is touched.
class screen_pen {
  public:
    explicit screen_pen(GtkWidget *area) : window_(area ? gtk_widget_get_window(area) : nullptr) {
        // A widget that is not realised has no window; the pen then tests false and draw_figure
        // does nothing.
        if (!window_) return;
        gc_ = gdk_gc_new(window_);
        gdk_gc_set_function(gc_, GDK_INVERT);
        gint w = 0;
        gdk_drawable_get_size(window_, &w, &height_);
    }
    ~screen_pen() {
        // The pen owns its graphics context but not the window. Copying is deleted because two
        // pens would release the same context.
        if (gc_) g_object_unref(gc_);
    }
    screen_pen(const screen_pen &) = delete;
    screen_pen &operator=(const screen_pen &) = delete;
    explicit operator bool() const { return gc_ != nullptr; }

    void line(int x1, int y1, int x2, int y2) {
        gdk_draw_line(window_, gc_, x1, row(y1), x2, row(y2));
    }
    void rect(int x1, int y1, int x2, int y2) {
        // GDK wants the top left corner, which is the larger y here. In a window 200 high, (10,
        // 20) to (50, 80) starts at x = 10, row 119, and is 40 wide and 60 high, ending at row
        // 179.
        gdk_draw_rectangle(window_, gc_, FALSE, std::min(x1, x2), row(std::max(y1, y2)),
                           std::abs(x2 - x1), std::abs(y2 - y1));
    }
    void circle(int xc, int yc, int r) {
        // GDK counts arc angles in 64ths of a degree, so 23039 is one unit short of the full
        // circle.
        gdk_draw_arc(window_, gc_, FALSE, xc - r, row(yc) - r, 2 * r, 2 * r, 0, 23039);
    }

  private:
    // The layer's y runs upwards from 0 at the bottom, GDK's downwards from the top: with a height
    // of 200, y = 0 is row 199.
    int row(int y) const { return height_ - y - 1; }
    GdkWindow *window_;
    GdkGC *gc_ = nullptr;
    gint height_ = 0;
};

// Must give the same pixels for the same position, since a second call is the eraser; the fields
// of `drag` may not change between the two.
void draw_figure(int x, int y) {
    if (drag.md_form == 0) return;
    screen_pen pen(drag.win.on_screen);
    if (!pen) return;
    switch (drag.md_form) {
    case 1:
        pen.rect(drag.md_x1, drag.md_y1, x, y);
        break;
    case 2:
        pen.line(drag.md_x1, drag.md_y1, x, y);
        break;
    case 5:
        pen.rect(drag.md_x1, drag.md_y1, x, y);
        pen.line(drag.md_x1, drag.md_y1, x, y);
        pen.line(drag.md_x1, y, x, drag.md_y1);
        break;
    case 3:
        pen.line(drag.md_x1, y, drag.md_x2, y);
        pen.line(x, drag.md_y1, x, drag.md_y2);
        break;
    case 4: {
        // The circle has the fixed point and the pointer at opposite ends of a diameter. From
        // (100, 100) to (160, 180) the distance is 100, so the centre is (130, 140) and r is 50.
        const int xc = (drag.md_x1 + x) / 2, yc = (drag.md_y1 + y) / 2;
        const double dx = x - drag.md_x1, dy = y - drag.md_y1;
        const int r = static_cast<int>(std::sqrt(dx * dx + dy * dy) / 2);
        for (int rr = r; rr > 20; rr -= 30) pen.circle(xc, yc, rr);
        pen.circle(xc, yc, 5);
        if (r > 5) {
            pen.circle(xc, yc, r + 1);
            pen.circle(xc, yc, r - 1);
        }
        // Outer circles go on in steps of 30 while they stay clear of 0 and the far limits. With r
        // = 50, centre (130, 140) and limits of 400, the bound is 130 and the circles are 80 and
        // 110.
        const int limit = std::min({xc, yc, drag.md_x2 - xc, drag.md_y2 - yc});
        for (int rr = r + 30; rr < limit; rr += 30) pen.circle(xc, yc, rr);
        break;
    }
    default:
        break;
    }
}

usershow *find_usershow(GtkWidget *area) {
    for (auto &u : usershows)
        if (u.used && u.win.on_screen == area) return &u;
    return nullptr;
}

} // namespace

int ACsetdrag(int form, const WIN_ID &w, int x1, int y1, int x2, int y2) {
    if (form < 0 || form > 5) {
        std::fprintf(stderr, "ERROR: unrecognised mouse drag type %d\n", form);
        return -1;
    }
    // The old figure has to be erased while its form, points and window are still set. An invalid
    // form returned before this and leaves the running figure alone.
    if (drag.drag_on) draw_figure(drag.last_x, drag.last_y);
    drag.drag_on = 0;
    drag.win = w;
    drag.md_form = form;
    switch (form) {
    case 1:
    case 2:
    case 5:
        drag.md_x1 = x1;
        drag.md_y1 = y1;
        break;
    case 3:
        drag.md_x1 = std::min(x1, x2);
        drag.md_x2 = std::max(x1, x2);
        drag.md_y1 = std::min(y1, y2);
        drag.md_y2 = std::max(y1, y2);
        break;
    case 4:
        drag.md_x1 = x1;
        drag.md_y1 = y1;
        drag.md_x2 = x2;
        drag.md_y2 = y2;
        break;
    default:
        break;
    }
    return 0;
}

void ACdrag_notify_close(GtkWidget *widget) {
    if (widget && widget == drag.win.on_screen) {
        // Nothing is erased, as the window is going away. Dropping the widget here keeps later
        // calls from drawing on it; show/hide registrations are left as they are.
        drag.drag_on = 0;
        drag.md_form = 0;
        drag.win = WIN_ID{};
    }
}

void ACtoggledrag(int x, int y) {
    // Leaves last_x, last_y and drag_on unchanged, so the caller has to repeat the call with the
    // same position to remove the figure.
    draw_figure(x, y);
}

gboolean ACmovedrag(GtkWidget *widget, GdkEventMotion *event, gpointer) {
    usershow *u = find_usershow(widget);
    const bool on_drag_area = widget == drag.win.on_screen;
    // Erased before the call-backs run, so they do not paint over an inverted figure that would
    // then no longer cancel out.
    if (on_drag_area && drag.drag_on) draw_figure(drag.last_x, drag.last_y);

    int x = 0, y = 0;
    if (event->is_hint) {
        GdkModifierType state;
        // A hint event calls for asking the window where the pointer is, which also lets GDK send
        // the next hint.
        gdk_window_get_pointer(gtk_widget_get_window(widget), &x, &y, &state);
    } else {
        x = static_cast<int>(event->x);
        y = static_cast<int>(event->y);
    }
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    // Turns the event's row into the layer's upward y, the same mapping as screen_pen::row: in an
    // area 300 high, row 0 becomes 299.
    y = a.height - y - 1;

    if (on_drag_area && drag.md_form != 0) {
        draw_figure(x, y);
        drag.last_x = x;
        drag.last_y = y;
        drag.drag_on = 1;
    }
    if (u) {
        // Hide what was shown at the last position, then show the new one.
        if (u->shown && u->hide) u->hide(u->shown_x, u->shown_y, u->data);
        u = find_usershow(widget); // a call-back may have changed the table
        if (u && u->show) {
            u->show(x, y, u->data);
            u = find_usershow(widget);
        }
        // If the call-back removed the registration there is nothing to record, and no hide will
        // follow.
        if (u) {
            u->shown = true;
            u->shown_x = x;
            u->shown_y = y;
        }
    }
    return TRUE;
}

int ACregister_usershow(const WIN_ID &w, void *data, ac_show_cb show, ac_show_cb hide) {
    if (!show && !hide) {
        // Passing neither call-back removes the pair for this widget. Its hide is not called, so
        // anything still shown stays on screen.
        usershow *u = find_usershow(w.on_screen);
        if (!u) {
            std::printf("Cannot find callback to delete\n");
            return -1;
        }
        *u = usershow{};
        return 0;
    }
    std::printf("Registering user show/hide for on_screen=0x%08X, show=0x%08X, hide=0x%08X\n",
                hex32(w.on_screen), hex32(reinterpret_cast<const void *>(show)),
                hex32(reinterpret_cast<const void *>(hide)));
    // An existing entry is reused, so a widget has at most one pair. The new entry starts as not
    // shown, and the replaced hide is no longer called. `data` is only stored, so it must outlive
    // the registration.
    usershow *u = find_usershow(w.on_screen);
    if (!u) {
        for (auto &e : usershows)
            if (!e.used) {
                u = &e;
                break;
            }
    }
    if (!u) {
        std::printf("Run out of User Show/HIDE callbacks, suspect leak\n");
        return -1;
    }
    *u = usershow{true, w, data, show, hide, false, 0, 0};
    return 0;
}
