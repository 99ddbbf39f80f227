/*
 * Widgets are looked up in the live GTK window list and container tree each time a step runs, not
 * when it is built, so a step can be made before the dialog exists. A step returns false while its
 * widget is missing or unmapped.
 */
#pragma once
// Steps that drive vyld's file chooser (the GTK file selection dialog) in
// the test's process: wait for it, press its buttons and radio buttons by
// their labels.

#include "form_driver.h"

#include <gtk/gtk.h>

namespace forms_test {

inline GtkWidget *chooser() {
    GtkWidget *found = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next)
        if (GTK_IS_FILE_SELECTION(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(all);
    return found;
}

inline GtkWidget *button_labelled(GtkWidget *w, const std::string &label) {
    if (GTK_IS_BUTTON(w)) {
        // The label can be null, and the match is exact.
        const gchar *l = gtk_button_get_label(GTK_BUTTON(w));
        if (l && label == l) return w;
    }
    GtkWidget *found = nullptr;
    if (GTK_IS_CONTAINER(w)) {
        GList *children = gtk_container_get_children(GTK_CONTAINER(w));
        // Depth first; the search stops at the first match.
        for (GList *l = children; l && !found; l = l->next)
            found = button_labelled(GTK_WIDGET(l->data), label);
        g_list_free(children);
    }
    return found;
}

inline Step press_widget(std::function<GtkWidget *()> find) {
    return [find] {
        // The finder runs only once a chooser exists, so button_labelled is not handed a null
        // widget.
        GtkWidget *d = chooser(), *b = d ? find() : nullptr;
        if (!b || !gtk_widget_get_mapped(b)) return false;
        GtkAllocation a;
        gtk_widget_get_allocation(b, &a);
        return gtkx::xdo({"mousemove", "--window", gtkx::xid(d), std::to_string(a.x + a.width / 2),
                          std::to_string(a.y + a.height / 2), "click", "1"});
    };
}
inline Step press_button(const std::string &label) {
    return press_widget([label] { return button_labelled(chooser(), label); });
}

inline Step chooser_shown() {
    return [] {
        GtkWidget *d = chooser();
        if (!d || !gtk_widget_get_mapped(d)) return false;
        return gtkx::xdo({"windowfocus", "--sync", gtkx::xid(d)});
    };
}

} // namespace forms_test
