// The curve options dialog of graph views, built from GTK widgets.

#include "vyld/views/graph/curve_options.h"

#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace {

// Position matters: change_plot_type stores the chosen index as the plot type, so picking "Normal"
// stores 3. The unused entries hold their places, and removing one would shift the types after it.
constexpr const char *kPlotTypes[] = {"Unused0",
                                      "Unused1",
                                      "XY",
                                      "Normal",
                                      "8 bit digital",
                                      "16 bit digital",
                                      "32 bit digital",
                                      "PXR Times special",
                                      "KELVANE2 14+2 dig",
                                      "KELVANE3 ana+dig",
                                      "KLV3 Emulation24+8",
                                      "XY Forward"};
// The one entry whose index is not stored as it is. It must stay equal to the position of "XY
// Forward" above, and the indices below it stand for themselves.
constexpr int kXYForwardIndex = 11;
// Parallel to the texts of the marker size box and to size_index; a new size has to be added in
// all three.
constexpr int kMarkerSizes[] = {2, 3, 4, 6};

GtkWidget *choice(std::initializer_list<const char *> texts, int active) {
    GtkWidget *box = gtk_combo_box_new_text();
    for (const char *t : texts) gtk_combo_box_append_text(GTK_COMBO_BOX(box), t);
    gtk_combo_box_set_active(GTK_COMBO_BOX(box), active);
    return box;
}

void attach(GtkWidget *table, GtkWidget *w, int col, int row) {
    gtk_table_attach(GTK_TABLE(table), w, static_cast<guint>(col), static_cast<guint>(col + 1),
                     static_cast<guint>(row), static_cast<guint>(row + 1), GTK_FILL, GTK_FILL, 4,
                     2);
}

// The reverse of kMarkerSizes. A size not listed is shown as index 2, the text "4", but the curve
// keeps its own value until another entry is chosen.
int size_index(int size) {
    switch (size) {
    case 2:
        return 0;
    case 3:
        return 1;
    case 6:
        return 3;
    default:
        return 2;
    }
}

} // namespace

void change_plot_type(GtkComboBox *box, CURVE_DEF *cd) {
    const int i = gtk_combo_box_get_active(box);
    // GTK gives -1 when no entry is active; the curve then keeps its type.
    if (i < 0) return;
    cd->plot_type = i == kXYForwardIndex ? PLOT_XY_FORWARD : i;
}

void change_line_type(GtkComboBox *box, CURVE_DEF *cd) {
    const int i = gtk_combo_box_get_active(box);
    if (i >= 0) cd->line_type = i;
}

void change_marker(GtkComboBox *box, CURVE_DEF *cd) {
    const int i = gtk_combo_box_get_active(box);
    if (i >= 0) cd->mark_type = static_cast<std::uint8_t>(i);
}

void change_marker_size(GtkComboBox *box, CURVE_DEF *cd) {
    const int i = gtk_combo_box_get_active(box);
    // The upper bound keeps the index inside kMarkerSizes; index 3 stores size 6.
    if (i >= 0 && i < 4) cd->mark_size = static_cast<std::uint8_t>(kMarkerSizes[i]);
}

// The boxes change the view's curves at once, while the dialog is open, and cancelling puts back
// copies taken beforehand. Returns -1 without a view or dialog, 1 for Autoscale, which is left to
// the caller to carry out, and 0 otherwise.
int curve_options_dialog(MainWin *mw, view *w) {
    if (!w) return -1;
    struct kept {
        int index;
        // Points into the view's own curve array and is handed to the signal handlers, so the view
        // must outlive the dialog.
        CURVE_DEF *cd;
        CURVE_DEF copy;
    };
    std::vector<kept> curves;
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        CURVE_DEF &cd = w->curve[static_cast<std::size_t>(c)];
        // Empty slots get no row, but the slot number is kept for the first column, so the numbers
        // shown may have gaps.
        if (cd.img) curves.push_back({c, &cd, cd});
    }
    GtkWidget *dialog = gtk_dialog_new_with_buttons(
        "Curve Options", mw && mw->gtk_window ? GTK_WINDOW(mw->gtk_window) : nullptr,
        GTK_DIALOG_DESTROY_WITH_PARENT, "gtk-ok", GTK_RESPONSE_ACCEPT, "Autoscale", 1, "gtk-cancel",
        GTK_RESPONSE_REJECT, nullptr);
    if (!dialog) return -1;
    GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    GtkWidget *table = gtk_table_new(static_cast<guint>(curves.size() + 1), 6, FALSE);
    const char *headings[] = {"Curve", "Plot Type", "Line", "Marker", "Marker Size", "Name"};
    for (int col = 0; col < 6; ++col) attach(table, gtk_label_new(headings[col]), col, 0);
    int row = 1;
    for (kept &k : curves) {
        CURVE_DEF *cd = k.cd;
        char text[64];
        std::snprintf(text, sizeof text, "%d", k.index);
        attach(table, gtk_label_new(text), 0, row);

        GtkWidget *plot = gtk_combo_box_new_text();
        for (const char *t : kPlotTypes) gtk_combo_box_append_text(GTK_COMBO_BOX(plot), t);
        // A type without an entry leaves the box blank rather than showing a wrong name.
        int shown = -1;
        if (cd->plot_type == PLOT_XY_FORWARD)
            shown = kXYForwardIndex;
        else if (cd->plot_type >= 0 && cd->plot_type < kXYForwardIndex)
            shown = cd->plot_type;
        gtk_combo_box_set_active(GTK_COMBO_BOX(plot), shown);
        // Connected after the starting entry is set, so that filling the box does not run the
        // handler and overwrite the curve; the other boxes follow the same order.
        g_signal_connect(plot, "changed", G_CALLBACK(change_plot_type), cd);
        attach(table, plot, 1, row);

        GtkWidget *line = choice({"None", "Normal"}, cd->line_type ? 1 : 0);
        g_signal_connect(line, "changed", G_CALLBACK(change_line_type), cd);
        attach(table, line, 2, row);

        GtkWidget *marker =
            choice({"None", "Sqr", "X", "+"}, cd->mark_type <= 3 ? cd->mark_type : 1);
        g_signal_connect(marker, "changed", G_CALLBACK(change_marker), cd);
        attach(table, marker, 3, row);

        GtkWidget *size = choice({"2", "3", "4", "6"}, size_index(cd->mark_size));
        g_signal_connect(size, "changed", G_CALLBACK(change_marker_size), cd);
        attach(table, size, 4, row);

        gchar *name =
            g_strdup_printf("%s %s %d", cd->img->title, cd->img->y_label, cd->row + num_from_one);
        // The label keeps its own copy of the text, so the string can be freed right after.
        attach(table, gtk_label_new(name), 5, row);
        g_free(name);
        ++row;
    }
    gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(scrolled), table);
    // Here row counts the heading too: two curves ask for 40 + 32 * 3 = 136 pixels, and from
    // eleven curves on the height stays at 400 and the table scrolls.
    gtk_widget_set_size_request(scrolled, 760, std::min(400, 40 + 32 * row));
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), scrolled, TRUE,
                       TRUE, 0);
    gtk_widget_show_all(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::printf("gtk_dialog_run returns %d\n", response);
    std::fflush(stdout);
    gtk_widget_destroy(dialog);
    // Restores the whole curve definition, not only the fields the boxes edit. The dialog is gone
    // by now, so no handler can write to the curves afterwards.
    if (response == GTK_RESPONSE_REJECT)
        for (kept &k : curves) *k.cd = k.copy;
    return response == 1 ? 1 : 0;
}
