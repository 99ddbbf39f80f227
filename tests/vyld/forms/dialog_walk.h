#pragma once
// The walk of the program's GTK dialogs: a watcher, run from a timeout
// inside each dialog's nested main loop (and inside the loops of dialogs a
// dialog opens), checks every dialog that shows itself (its widgets apart
// and inside their containers, the whole of it on the screen), then hands
// it to the test's own step or closes it as the window's close button
// would.

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace dialog_walk {

struct Dialogs {
    std::vector<std::string> titles; // of every dialog checked, in order
    std::string faults;
    // Called with each dialog once it is checked: true when the step took
    // it in hand (ended it, or opened another dialog from it), false to
    // have it closed.
    std::function<bool(GtkWidget *)> then;
    std::vector<GtkWidget *> in_hand; // dialogs whose step still runs
    int waited = 0;                   // ticks the dialog has waited for its layout
};

inline void collect(GtkWidget *w, gpointer data) {
    static_cast<std::vector<GtkWidget *> *>(data)->push_back(w);
}

inline std::string widget_name(GtkWidget *w) {
    std::string name = G_OBJECT_TYPE_NAME(w);
    if (GTK_IS_LABEL(w)) name += " \"" + std::string(gtk_label_get_text(GTK_LABEL(w))) + "\"";
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)))
        name += " \"" + std::string(gtk_button_get_label(GTK_BUTTON(w))) + "\"";
    if (GTK_IS_FRAME(w) && gtk_frame_get_label(GTK_FRAME(w)))
        name += " \"" + std::string(gtk_frame_get_label(GTK_FRAME(w))) + "\"";
    return name;
}

// Faults of a container's layout: its shown children lie inside it (but
// for those of a scrolled view) and no two of them share a pixel.  (GTK's
// own composite widgets are walked too, but for the combo box.)
inline void widget_faults(GtkWidget *w, std::string &out) {
    // A combo box lays its own parts over each other.
    if (!GTK_IS_CONTAINER(w) || GTK_IS_COMBO_BOX(w)) return;
    std::vector<GtkWidget *> all, kids;
    gtk_container_forall(GTK_CONTAINER(w), collect, &all);
    for (GtkWidget *k : all) {
        GtkAllocation a;
        gtk_widget_get_allocation(k, &a);
        if (gtk_widget_get_mapped(k) && a.width > 1 && a.height > 1) kids.push_back(k);
    }
    GtkAllocation p;
    gtk_widget_get_allocation(w, &p);
    if (gtk_widget_get_has_window(w)) p.x = p.y = 0;
    const bool scrolled =
        GTK_IS_VIEWPORT(w) || GTK_IS_SCROLLED_WINDOW(w) || GTK_IS_LAYOUT(w) || GTK_IS_TREE_VIEW(w);
    for (std::size_t i = 0; i < kids.size(); ++i) {
        GtkAllocation a;
        gtk_widget_get_allocation(kids[i], &a);
        if (!scrolled && (a.x < p.x || a.y < p.y || a.x + a.width > p.x + p.width ||
                          a.y + a.height > p.y + p.height))
            out += widget_name(kids[i]) + " lies outside " + widget_name(w) + "\n";
        for (std::size_t j = i + 1; j < kids.size(); ++j) {
            GtkAllocation b;
            gtk_widget_get_allocation(kids[j], &b);
            if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
                b.y < a.y + a.height)
                out += widget_name(kids[i]) + " covers " + widget_name(kids[j]) + "\n";
        }
        widget_faults(kids[i], out);
    }
}

// Faults of a shown dialog: the whole of it on the screen, its widgets
// apart and inside.
inline std::string dialog_faults(GtkWidget *w) {
    std::string out;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    GdkScreen *screen = gdk_screen_get_default();
    if (x < 0 || y < 0 || x + a.width > gdk_screen_get_width(screen) ||
        y + a.height > gdk_screen_get_height(screen))
        out += "the dialog (" + std::to_string(a.width) + " x " + std::to_string(a.height) +
               " at " + std::to_string(x) + ", " + std::to_string(y) +
               ") does not fit the screen\n";
    widget_faults(w, out);
    return out;
}

// True when every shown widget of the dialog has its place (GTK places a
// widget added to a shown dialog, and the dialog after a change of its
// size, only after the X server has answered).
inline bool laid_out(GtkWidget *w) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    if (gtk_widget_get_mapped(w) && a.x == -1 && a.y == -1 && a.width == 1 && a.height == 1)
        return false;
    if (gtk_widget_is_toplevel(w)) {
        // Its size not yet what it asks for, or its content not yet
        // placed in its size.
        GtkRequisition r;
        gtk_widget_get_child_requisition(w, &r);
        if (a.width < r.width || a.height < r.height) return false;
        GtkWidget *content = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
        if (content) {
            GtkAllocation c;
            gtk_widget_get_allocation(content, &c);
            const int border = static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(w)));
            if (c.width != a.width - 2 * border || c.height != a.height - 2 * border) return false;
        }
    }
    if (!GTK_IS_CONTAINER(w)) return true;
    std::vector<GtkWidget *> all;
    gtk_container_forall(GTK_CONTAINER(w), collect, &all);
    return std::all_of(all.begin(), all.end(), laid_out);
}

// Checks the first shown dialog not yet in hand, then passes it to the
// step or closes it.
inline gboolean watch_dialogs(gpointer data) {
    auto *d = static_cast<Dialogs *>(data);
    GList *all = gtk_window_list_toplevels();
    GtkWidget *found = nullptr;
    for (GList *l = all; l && !found; l = l->next) {
        GtkWidget *w = GTK_WIDGET(l->data);
        if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
        GdkWindow *gw = gtk_widget_get_window(w);
        if (!gw || !gdk_window_is_viewable(gw)) continue;
        if (std::find(d->in_hand.begin(), d->in_hand.end(), w) != d->in_hand.end()) continue;
        found = w;
    }
    g_list_free(all);
    if (!found) return TRUE;
    // A dialog still being laid out is checked at a later tick; one that
    // has not settled within five seconds is a fault of its own.
    const bool settled = laid_out(found);
    if (!settled && ++d->waited < 100) return TRUE;
    d->waited = 0;
    const char *t = gtk_window_get_title(GTK_WINDOW(found));
    const std::string title = t ? t : "";
    d->titles.push_back(title);
    std::string out = settled ? "" : "its layout did not settle\n";
    out += dialog_faults(found);
    if (!out.empty()) d->faults += "dialog \"" + title + "\":\n" + out;
    bool taken = false;
    if (d->then) {
        d->in_hand.push_back(found);
        taken = d->then(found);
        d->in_hand.erase(std::find(d->in_hand.begin(), d->in_hand.end(), found));
    }
    if (taken) return TRUE;
    if (GTK_IS_FILE_SELECTION(found))
        gtk_widget_destroy(found);
    else
        gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_DELETE_EVENT);
    return TRUE;
}

// Watches for dialogs every 50 ms, also inside the loops of the dialogs a
// step opens, while it lives.
struct Watch {
    explicit Watch(Dialogs &d) {
        GSource *source = g_timeout_source_new(50);
        g_source_set_callback(source, watch_dialogs, &d, nullptr);
        g_source_set_can_recurse(source, TRUE);
        id = g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    ~Watch() { g_source_remove(id); }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    guint id = 0;
};

// The widgets below `w` (itself included) that `keep` accepts, in order.
inline void find_widgets(GtkWidget *w, const std::function<bool(GtkWidget *)> &keep,
                         std::vector<GtkWidget *> &out) {
    if (keep(w)) out.push_back(w);
    if (!GTK_IS_CONTAINER(w) || GTK_IS_COMBO_BOX(w)) return;
    GList *kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList *l = kids; l; l = l->next) find_widgets(GTK_WIDGET(l->data), keep, out);
    g_list_free(kids);
}

// The text of entry `i` of a text combo box ("" when there is none).
inline std::string combo_text(GtkWidget *combo, int i) {
    GtkTreeModel *m = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter it;
    std::string out;
    if (gtk_tree_model_iter_nth_child(m, &it, nullptr, i)) {
        gchar *s = nullptr;
        gtk_tree_model_get(m, &it, 0, &s, -1);
        if (s) out = s;
        g_free(s);
    }
    return out;
}

} // namespace dialog_walk
