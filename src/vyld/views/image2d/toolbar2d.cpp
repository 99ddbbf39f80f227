// The 2D toolbar: a row of buttons and the frame field below the menu bar
// of a main window that shows 2D images.  It only forwards to the view
// commands of the window's current view.

#include "vyld/views/image2d/toolbar2d.h"

#include "vyld/views/image2d/box2d.h"

#include "vyld/drawing/drawing.h"
#include "vyld/forms/form_number.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

void on_update(GtkWidget *, gpointer mw) {
    update2d(static_cast<MainWin *>(mw));
}

void on_zoom_all(GtkWidget *, gpointer mw) {
    zall2d(static_cast<MainWin *>(mw));
}

// "H(x)": a dragged box summed along y; "V(y)": summed along x.
void on_integrate_x(GtkWidget *, gpointer mw) {
    integrate2d(static_cast<MainWin *>(mw), 0, 0);
}

void on_integrate_y(GtkWidget *, gpointer mw) {
    integrate2d(static_cast<MainWin *>(mw), 1, 0);
}

// The step is a template argument because the handler's one data pointer already carries the
// window, so each step gets a function of its own. Stepping -10 from frame 4 gives -6, which
// chng_timeframe_same raises to 0.
template <int Step> void on_step(GtkWidget *, gpointer mw) {
    chng_timeframe_same(static_cast<MainWin *>(mw), Step, 1);
}

void go_to_typed(MainWin *mw) {
    if (!mw->tf_entry) return;
    // The text belongs to the entry: it is not freed here, and must not be kept past a change of
    // the field.
    const char *text = gtk_entry_get_text(GTK_ENTRY(mw->tf_entry));
    int frame = 0;
    if (!toolbar_number(text, frame)) {
        std::fprintf(stderr, "Frame '%s' is not a number: the view stays where it is\n", text);
        return;
    }
    // The last 0 makes the number a frame to go to, not an offset from the one shown. When no
    // image is found for it, the view stays.
    chng_timeframe_same(mw, typed_index(frame), 0);
}

void on_entry(GtkWidget *, gpointer mw) {
    go_to_typed(static_cast<MainWin *>(mw));
}

void on_go(GtkWidget *, gpointer mw) {
    go_to_typed(static_cast<MainWin *>(mw));
}

void add_button(GtkWidget *box, const char *text, GCallback handler, MainWin *mw) {
    GtkWidget *b = gtk_button_new_with_label(text);
    // With a null handler the button is drawn but a click does nothing.
    if (handler) g_signal_connect(b, "clicked", handler, mw);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
}

} // namespace

bool toolbar_number(const char *text, int &frame) {
    long v = 0;
    if (!field_or_zero(text, v)) return false;
    // Where long is wider than int, 3000000000 becomes 2147483647 instead of wrapping to a
    // negative frame.
    frame = static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
    return true;
}

GtkWidget *create_toolbar2d(MainWin *mw, IMAGE *img) {
    GtkWidget *box = gtk_hbox_new(FALSE, 0);
    add_button(box, "Update", G_CALLBACK(on_update), mw);
    add_button(box, "Zoom All", G_CALLBACK(on_zoom_all), mw);
    add_button(box, "H(x)", G_CALLBACK(on_integrate_x), mw);
    add_button(box, "V(y)", G_CALLBACK(on_integrate_y), mw);
    add_button(box, "-10", G_CALLBACK(on_step<-10>), mw);
    add_button(box, "-1", G_CALLBACK(on_step<-1>), mw);
    add_button(box, img ? img->t_label : "", nullptr, mw);
    mw->tf_entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(mw->tf_entry), 4);
    g_signal_connect(mw->tf_entry, "activate", G_CALLBACK(on_entry), mw);
    gtk_box_pack_start(GTK_BOX(box), mw->tf_entry, FALSE, FALSE, 0);
    add_button(box, "Go", G_CALLBACK(on_go), mw);
    add_button(box, "+1", G_CALLBACK(on_step<1>), mw);
    add_button(box, "+10", G_CALLBACK(on_step<10>), mw);
    // Comes after tf_entry is set, since without an entry the call returns at once.
    toolbar_set_tf(mw, img);
    return box;
}

GtkWidget *toolbar2d_builder(MainWin *mw, void *img) {
    return create_toolbar2d(mw, static_cast<IMAGE *>(img));
}

void toolbar_set_tf(MainWin *mw, IMAGE *img) {
    // plot2d_text passes a null window when the view's main window is no longer open.
    if (!mw || !mw->tf_entry || !img) return;
    char text[16];
    std::snprintf(text, sizeof text, "%d", img->tf + num_from_one);
    // Setting the text does not emit "activate", so on_entry does not run and no frame change
    // starts from here.
    gtk_entry_set_text(GTK_ENTRY(mw->tf_entry), text);
}
