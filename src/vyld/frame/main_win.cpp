// Main windows: creation and reuse, the top box with its menu bar, and the
// end of the program when the last one closes.

#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"

#include "vyld/drawing/drawing.h"
#include "vyld/frame/program.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

std::array<std::unique_ptr<MainWin>, VY_MAX_MAIN_WINDOWS> main_win;

namespace {

gboolean mw_delete_event(GtkWidget *, GdkEvent *, gpointer) {
    return FALSE; // GTK destroys the window
}

void mw_destroy_event(GtkWidget *, gpointer data) {
    auto *mw = static_cast<MainWin *>(data);
    // The palette strip goes first, while its main window is still there.
    if (mw->pal_win_id.on_screen) gtk_widget_destroy(mw->pal_win_id.on_screen);
    // So do its views, whose records name it.
    if (mw->menu_vbox) gtk_widget_destroy(mw->menu_vbox);
    int open = 0;
    for (const auto &m : main_win)
        if (m) ++open;
    main_win[static_cast<std::size_t>(mw->num)].reset();
    if (open <= 1) {
        std::printf("Last Window so quiting application\n");
        stop_app = 1;
    }
}

} // namespace

int create_main_win(const char *title, int maximise) {
    std::printf("Creating new main window\n");
    for (auto &m : main_win) {
        if (m && m->scrn_state == 1) {
            gtk_window_set_title(GTK_WINDOW(m->gtk_window), title);
            return m->num;
        }
    }
    std::size_t slot = 0;
    while (slot < main_win.size() && main_win[slot]) ++slot;
    if (slot == main_win.size()) return -1;
    auto mw = std::make_unique<MainWin>();
    mw->num = static_cast<int>(slot);
    mw->gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!mw->gtk_window) {
        std::printf("Cannot open new main window\n");
        return -1;
    }
    MainWin *raw = mw.get();
    main_win[slot] = std::move(mw);
    g_signal_connect(raw->gtk_window, "destroy", G_CALLBACK(mw_destroy_event), raw);
    g_signal_connect(raw->gtk_window, "delete_event", G_CALLBACK(mw_delete_event), raw);

    // The screen as the drawing layer found it, before the first main
    // window set the sizes below.
    static const int screen_x = _ACmaxX, screen_y = _ACmaxY;
    gtk_window_set_default_size(GTK_WINDOW(raw->gtk_window), _ACmaxX * 3 / 4, _ACmaxY * 3 / 4);
    if (maximise) gtk_window_maximize(GTK_WINDOW(raw->gtk_window));
    gint w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(raw->gtk_window), &w, &h);
    _ACmaxX = w;
    _ACmaxY = h;
    if (debug_1d || debug_2d)
        std::printf("Determine root window size = %d, %d .. PROBLEM\n", _ACmaxX, _ACmaxY);
    // Views and forms are sized for this screen, whatever the real one,
    // but never larger than it: a form's window fits on the screen.
    _ACmaxX = std::min(1000, screen_x);
    _ACmaxY = std::min(600, screen_y);

    PangoFontDescription *font = pango_font_description_from_string("Sans Italic 40");
    std::printf("pango_font_description_from_string ('Sans Italic 40')=%p\n",
                static_cast<void *>(font));
    gtk_widget_modify_font(raw->gtk_window, font);
    pango_font_description_free(font);
    gtk_window_set_title(GTK_WINDOW(raw->gtk_window), title);
    gtk_container_set_border_width(GTK_CONTAINER(raw->gtk_window), 2);
    raw->pal_ms_tag = -1;
    return raw->num;
}

namespace {

// The toolbar scrolls sideways in a window narrower than its buttons, so
// that it sets no minimum width of its own to the window.
void pack_toolbar(MainWin *mw) {
    GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_NEVER);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_NONE);
    gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(scroller), mw->toolbar);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(scroller))),
                                 GTK_SHADOW_NONE);
    gtk_box_pack_start(GTK_BOX(mw->menu_vbox), scroller, FALSE, FALSE, 0);
    // The toolbar's own widgets keep what its builder showed.
    gtk_widget_show(gtk_bin_get_child(GTK_BIN(scroller)));
    gtk_widget_show(scroller);
}

// The status label's first text.
constexpr char kStatusFirst[] = "(000000,000000)";

// The width of the widest text the status label must show whole: its first
// text and a 2D view's pointer position at five digits of any kind,
// decimal or hexadecimal.
int status_width(GtkWidget *label) {
    int widest = 0;
    const auto measure = [&](const std::string &text) {
        PangoLayout *layout = gtk_widget_create_pango_layout(label, text.c_str());
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        g_object_unref(layout);
        widest = std::max(widest, w);
    };
    measure(kStatusFirst);
    for (const char d : std::string_view("0123456789ABCDEF")) {
        const std::string five(5, d);
        measure("    (" + five + "," + five + ")    ");
    }
    gint xpad = 0;
    gtk_misc_get_padding(GTK_MISC(label), &xpad, nullptr);
    return widest + 2 * xpad;
}

// The status label asks for the room of its widest text only until its
// window first lays it out: the window opens with that room, and can still
// be shrunk, the label then shortening its text.
void status_shown(GtkWidget *label, GtkAllocation *, gpointer) {
    g_signal_handlers_disconnect_by_func(label, reinterpret_cast<gpointer>(status_shown), nullptr);
    GtkWidget *top = gtk_widget_get_toplevel(label);
    if (!GTK_IS_WINDOW(top)) {
        gtk_widget_set_size_request(label, -1, -1);
        return;
    }
    // The window keeps the size it opened at.
    gint w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(top), &w, &h);
    gtk_window_set_default_size(GTK_WINDOW(top), w, h);
    gtk_widget_set_size_request(label, -1, -1);
    gtk_window_resize(GTK_WINDOW(top), w, h);
}

} // namespace

int set_main_win_menubar(MainWin *mw, MENU *menu, toolbar_builder builder, void *data) {
    if (mw->menu_vbox) gtk_widget_destroy(mw->menu_vbox);
    mw->menu_vbox = nullptr;
    mw->toolbar = mw->tf_entry = mw->row_entry = mw->img_entry = nullptr;
    if (builder) mw->toolbar = builder(mw, data);
    mw->menu_vbox = gtk_vbox_new(FALSE, 0);
    mw->menu_hbox = gtk_hbox_new(FALSE, 0);
    mw->menu = menu;
    mw->menubar = build_menubar(menu, mw);
    mw->status = gtk_label_new(kStatusFirst);
    mw->pal_hbox = mw->img_vbox = nullptr;
    mw->pal_win_id.on_screen = nullptr;
    mw->img_hbox.fill(nullptr);
    mw->scrn_state = 1;
    gtk_container_add(GTK_CONTAINER(mw->gtk_window), mw->menu_vbox);
    gtk_box_pack_start(GTK_BOX(mw->menu_vbox), mw->menu_hbox, FALSE, FALSE, 0);
    if (mw->menubar) gtk_box_pack_start(GTK_BOX(mw->menu_hbox), mw->menubar, FALSE, FALSE, 0);
    // The label takes the room the menu bar leaves, which the window opens
    // wide enough to show a pointer position whole; a longer text (a
    // fault) is shortened rather than widening the window.
    gtk_label_set_ellipsize(GTK_LABEL(mw->status), PANGO_ELLIPSIZE_START);
    gtk_misc_set_alignment(GTK_MISC(mw->status), 1.0f, 0.5f);
    gtk_box_pack_end(GTK_BOX(mw->menu_hbox), mw->status, TRUE, TRUE, 0);
    gtk_widget_set_size_request(mw->status, status_width(mw->status), -1);
    g_signal_connect(mw->status, "size-allocate", G_CALLBACK(status_shown), nullptr);
    if (mw->toolbar) pack_toolbar(mw);
    gtk_widget_show(mw->menu_vbox);
    gtk_widget_show(mw->menu_hbox);
    if (mw->menubar) gtk_widget_show(mw->menubar);
    gtk_widget_show(mw->status);
    return 0;
}

void rebuild_main_win_menubars() {
    for (auto &m : main_win) {
        if (!m || !m->menu_hbox) continue;
        if (m->menubar) gtk_widget_destroy(m->menubar);
        m->menubar = build_menubar(m->menu, m.get());
        if (!m->menubar) continue;
        gtk_box_pack_start(GTK_BOX(m->menu_hbox), m->menubar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(m->menu_hbox), m->menubar, 0);
        gtk_widget_show(m->menubar);
    }
}

int last_main_win() {
    int open = 0;
    for (const auto &m : main_win)
        if (m) ++open;
    return open <= 1 ? 1 : 0;
}
