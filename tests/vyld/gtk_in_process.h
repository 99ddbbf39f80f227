#pragma once
// vyld's own drawing code under test in the test's process: a private X
// server, GTK started on it once per process, a loop that serves GTK's
// events until a condition holds, pixel reads of drawables, xdotool on the
// server, and a small window with a drawing area and a backing pixmap.

#include "lsan_supp.h"
#include "tsan_supp.h"
#include "vyld/drawing/drawing.h"
#include "xkit/xkit.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// The X window of a GDK window (gdkx.h would bring Xlib's macros along).
extern "C" unsigned long gdk_x11_drawable_get_xid(GdkDrawable *drawable);

// What the desktop libraries keep at exit (the lines of lsan.supp); leaks
// of vyld's code stay reported.
extern "C" const char *__lsan_default_suppressions() {
    return VYLD_LSAN_SUPPRESSIONS;
}

// The races ThreadSanitizer sees inside the desktop libraries (the lines
// of tsan.supp), as for vyld run on its own; races of vyld's code stay
// reported.
extern "C" const char *__tsan_default_suppressions() {
    return VYLD_TSAN_SUPPRESSIONS;
}

namespace gtkx {

using namespace std::chrono_literals;

// The screen of the process's X server ("WxHxDepth"), read when the
// server starts: a test that needs another size sets it first.
inline std::string &x_screen() {
    static std::string screen = "1280x1024x24";
    return screen;
}

inline xkit::Xvfb &x_server() {
    static xkit::Xvfb x(x_screen());
    return x;
}

// Starts GTK on the private X server (once) and opens the drawing layer.
inline void start() {
    static const bool started = [] {
        for (const std::string &e : x_server().program_env()) {
            const auto eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
        gtk_init(nullptr, nullptr);
        ACopen();
        return true;
    }();
    (void)started;
}

inline void serve_pending() {
    gdk_flush();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Serves GTK's events until cond() holds; false after the timeout.
inline bool pump_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        serve_pending();
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_usleep(5000);
    }
}

// Pixels (0xRRGGBB) of a drawable, row by row from the top.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> px;
    std::uint32_t at(int x, int screen_row) const {
        return px[static_cast<std::size_t>(screen_row) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
    }
    bool operator==(const Pixels &o) const = default;
};

inline Pixels read(GdkDrawable *d) {
    Pixels p;
    gdk_drawable_get_size(d, &p.width, &p.height);
    GdkPixbuf *pb = gdk_pixbuf_get_from_drawable(nullptr, d, gdk_colormap_get_system(), 0, 0, 0, 0,
                                                 p.width, p.height);
    if (!pb) return Pixels{};
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar *data = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const guchar *q = data + y * stride + x * n;
            p.px.push_back(static_cast<std::uint32_t>(q[0] << 16 | q[1] << 8 | q[2]));
        }
    g_object_unref(pb);
    return p;
}

// xdotool on the private X server.
inline bool xdo(const std::vector<std::string> &args) {
    gdk_flush();
    return xkit::xdotool(x_server().display(), args);
}

inline std::string xid(GtkWidget *w) {
    return std::to_string(gdk_x11_drawable_get_xid(gtk_widget_get_window(w)));
}

// A top-level window with one drawing area of the given size whose
// backing pixmap starts black; the expose handler copies the pixmap.
class TestArea {
  public:
    TestArea(int width, int height, ac_button_cb button = nullptr) {
        w = ACopen_win(0, 0, width - 1, height - 1, nullptr, configure, expose, button, nullptr,
                       this);
        gtk_widget_show_all(w.window);
        pump_until([this] { return w.pixmap != nullptr && exposed_; });
    }
    ~TestArea() {
        gtk_widget_destroy(w.window);
        if (w.pixmap) g_object_unref(w.pixmap);
    }
    TestArea(const TestArea &) = delete;
    TestArea &operator=(const TestArea &) = delete;

    Pixels pixmap() const { return read(w.pixmap); }
    Pixels screen() const { return read(gtk_widget_get_window(w.on_screen)); }
    // Repaints the screen from the pixmap and waits until it shows it.
    void show_pixmap() {
        ACrepaint_win(w);
        const Pixels want = pixmap();
        pump_until([&] { return screen() == want; });
    }
    // Moves the pointer to layer (x, y) of the area.
    bool move_to(int x, int y) const {
        GtkAllocation a;
        gtk_widget_get_allocation(w.on_screen, &a);
        return xdo({"mousemove", "--window", xid(w.window), std::to_string(a.x + x),
                    std::to_string(a.y + a.height - 1 - y)});
    }

    WIN_ID w;

  private:
    static gboolean configure(GtkWidget *widget, GdkEventConfigure *, gpointer data) {
        auto *self = static_cast<TestArea *>(data);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        if (self->w.pixmap) g_object_unref(self->w.pixmap);
        self->w.pixmap = gdk_pixmap_new(gtk_widget_get_window(widget), a.width, a.height, -1);
        gdk_draw_rectangle(self->w.pixmap, gtk_widget_get_style(widget)->black_gc, TRUE, 0, 0,
                           a.width, a.height);
        return TRUE;
    }
    static gboolean expose(GtkWidget *widget, GdkEventExpose *e, gpointer data) {
        auto *self = static_cast<TestArea *>(data);
        gdk_draw_drawable(gtk_widget_get_window(widget), gtk_widget_get_style(widget)->black_gc,
                          self->w.pixmap, e->area.x, e->area.y, e->area.x, e->area.y, e->area.width,
                          e->area.height);
        self->exposed_ = true;
        return FALSE;
    }
    bool exposed_ = false;
};

} // namespace gtkx
