// Palettes: generators, fixed colours, the palette strip of main windows,
// its menu and the palette marker.

#include "vyld/views/image2d/palette.h"

#include "vyld/drawing/drawing.h"
#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/views/common/views.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace palette {
// The colours as last set here: 0 to 239 image scale, 240 to 244 pop-up menus, 245 to 253 graphs,
// 254 black. Writing to the table changes nothing on the screen until the entries are also passed
// to the PAL calls.
unsigned char palcolour[256][3];
// The image scale without the marker band. Only the first 240 entries are used; mark_level and
// pal_stop_marker restore from it.
unsigned char oldcolour[256][3];
} // namespace palette

// Nonzero while the band may be in the loaded palette, which tells pal_start_marker not to save
// the colours again.
int marker_on = 0;
// The main window whose strip last opened the palette menu; destroy_pal clears it when that strip
// goes.
MainWin *cur_mwp = nullptr;

namespace {

using palette::oldcolour;
using palette::palcolour;

constexpr int kScale = 240; // entries 0..239 are the image colour scale

// Cuts the fraction first and clamps afterwards: 255.9 gives 255, 300 gives 255 and -3.2 gives 0.
// The generators rely on this where their formulas overshoot.
unsigned char byte(double v) {
    return static_cast<unsigned char>(std::clamp(static_cast<int>(v), 0, 255));
}

// Changes the table only; load_scale has to follow for the colours to take effect.
void set(int i, double r, double g, double b) {
    palcolour[i][0] = byte(r);
    palcolour[i][1] = byte(g);
    palcolour[i][2] = byte(b);
}

// Keeps the new image scale for the marker and loads it into the layer.
void load_scale() {
    // Copies 240 entries of 3 bytes, leaving the menu and graph colours alone.
    std::memcpy(oldcolour, palcolour, sizeof(palcolour[0]) * kScale);
    PALsetblock(0, kScale, &palcolour[0][0]);
}

// The closing step of the generators that fill the whole scale through set. pal_lin calls
// load_scale itself because its repaint is optional.
void generated() {
    load_scale();
    pal_repaint_all();
}

// The main window when it is still open, else null.
MainWin *open_main_win(void *p) {
    // p is only compared, not dereferenced, so a callback may pass the address of a window that
    // has already gone and gets null back.
    for (auto &m : main_win)
        if (m && m.get() == p) return m.get();
    return nullptr;
}

void draw_views_of(view *v) {
    if (!v) return;
    if (v->wtype == VY_IMAGE2D) {
        plot_2d(v, 0, 1);
        // Markers are drawn after the image, which would otherwise cover them.
        if (v->markers_on && v->markers)
            for (const MARKER &m : *v->markers) draw_marker(v, m);
    } else if (v->wtype == VY_SECTION2D) {
        plot_section(v);
    }
}

gboolean configure_event(GtkWidget *widget, GdkEventConfigure *, gpointer data) {
    MainWin *mwp = open_main_win(data);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    // GTK reports a size of 1 before the real layout is known; nothing is built for that.
    if (!mwp || a.width <= 1 || a.height <= 1) return TRUE;
    // The region has the old size, so it is given up before one of the new size is defined.
    if (mwp->pal_ms_tag >= 0) ms_relreg(mwp->pal_ms_tag);
    mwp->pal_ms_tag = ms_defreg(0, 0, a.width, a.height);
    if (mwp->pal_ms_tag < 0) {
        // The strip is still drawn in this case; it just doesn't react to the mouse.
        std::fprintf(stderr, "Cannot allocate pallete mouse region, proceeding without\n");
    } else {
        MS_REGION *r = (*regions)[static_cast<std::size_t>(mwp->pal_ms_tag)];
        r->b1d_func = pal_start_marker;
        r->b1u_func = pal_stop_marker;
        r->b3d_func = pal_b3d;
        // This comes back as the first argument of the three button callbacks, which treat it as a
        // MainWin *.
        r->arg = mwp;
        r->win_id = mwp->pal_win_id;
    }
    // The pixmap has to exist at the new size before the fill, since pal_fillpixmap does nothing
    // without one.
    fit_backing_pixmap(mwp->pal_win_id, widget, a.width, a.height);
    pal_fillpixmap(mwp);
    return TRUE;
}

gboolean expose_event_pal(GtkWidget *widget, GdkEventExpose *event, gpointer data) {
    MainWin *mwp = open_main_win(data);
    if (!mwp || !mwp->pal_win_id.pixmap) return FALSE;
    expose_from_pixmap(widget, mwp->pal_win_id.pixmap, event->area);
    return FALSE;
}

gboolean delete_event_pal(GtkWidget *, GdkEvent *, gpointer) {
    return FALSE;
}

void destroy_pal(GtkWidget *widget, gpointer data) {
    ACdrag_notify_close(widget);
    MainWin *mwp = open_main_win(data);
    // The window may by now have another strip; its region and pixmap must not be torn down for an
    // old widget.
    if (!mwp || mwp->pal_win_id.on_screen != widget) return;
    if (mwp->pal_ms_tag >= 0) ms_relreg(mwp->pal_ms_tag);
    mwp->pal_ms_tag = -1;
    if (mwp->pal_win_id.pixmap) g_object_unref(mwp->pal_win_id.pixmap);
    mwp->pal_win_id.pixmap = nullptr;
    // Drops the drag callback that pal_start_marker may have left, while pal_win_id still names
    // the widget. Once on_screen is null, filling and dragging return early.
    ACregister_usershow(mwp->pal_win_id, mwp, nullptr, nullptr);
    mwp->pal_win_id.on_screen = nullptr;
    if (cur_mwp == mwp) cur_mwp = nullptr;
}

// The marker band round a level: grey 239 for the five entries in the
// middle, black for the two on each side.
void mark_level(int level) {
    // Starts from the unmarked scale, so the band of the previous position disappears.
    std::memcpy(palcolour, oldcolour, sizeof(palcolour[0]) * kScale);
    for (int off = -4; off <= 4; ++off) {
        const int e = level + off;
        // Near the ends the band is cut off. Level 2 paints 0 to 4 grey and 5 and 6 black; level
        // 238 paints 234 and 235 black and 236 to 239 grey. Stopping at 240 protects the menu
        // colours.
        if (e < 0) continue;
        if (e >= kScale) break;
        const unsigned char v = off >= -2 && off <= 2 ? 239 : 0;
        palcolour[e][0] = palcolour[e][1] = palcolour[e][2] = v;
    }
    PALsetblock(0, kScale, &palcolour[0][0]);
}

// Each point is an entry followed by red, green and blue. For pal_lin the entries have to rise
// strictly, and the last has to be 239 or more, as that is what ends its loop.
const int false_col_points[][4] = {
    {0, 0, 0, 0},       {40, 0, 0, 255},  {75, 180, 0, 255},  {110, 255, 0, 0},
    {150, 255, 255, 0}, {185, 0, 255, 0}, {220, 0, 255, 255}, {239, 255, 255, 255},
};

const int hotmetal_points[][4] = {
    {0, 0, 0, 0},
    {100, 255, 0, 0},
    {239, 255, 255, 255},
};

} // namespace

// clang-format off
MENU pal_menu[] = {
    {item, "Hot metal", nullptr, [](void *) { pal_hotmetal(); }, nullptr, nullptr, nullptr},
    {item, "Alternate Hot metal", nullptr, [](void *) { pal_hotlin(); }, nullptr, nullptr, nullptr},
    {item, "Another   Hot metal", nullptr, [](void *) { pal_lin_hotmetal(); }, nullptr, nullptr, nullptr},
    {item, "Another   Hot metal", nullptr, [](void *) { pal_hotlin2(); }, nullptr, nullptr, nullptr},
    {item, "False Colour 1", nullptr, [](void *) { pal_lin_false_col_opt(); }, nullptr, nullptr, nullptr},
    {item, "False colour (cube walk)", nullptr, [](void *) { pal_cubewalk(); }, nullptr, nullptr, nullptr},
    {item, "Grey Scale", nullptr, [](void *) { pal_greyscale(); }, nullptr, nullptr, nullptr},
    {item, "Reverse Grey Scale", nullptr, [](void *) { pal_rev_greyscale(); }, nullptr, nullptr, nullptr},
    {item, "Cyclic 4 levels", nullptr, [](void *) { pal_cyclic4(); }, nullptr, nullptr, nullptr},
    {endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

// ---- The strip.

int create_pal(MainWin *mwp) {
    GtkWidget *area =
        ACopen_drawing_area(configure_event, expose_event_pal, ms_interp, nullptr, mwp);
    // On failure pal_win_id is left untouched, and pack_with_pal then leaves the strip out.
    if (!area) {
        std::printf("Cannot allocate new window\n");
        return -1;
    }
    mwp->pal_win_id = WIN_ID{mwp->gtk_window, area, nullptr, nullptr, nullptr, mwp};
    gtk_widget_set_size_request(area, ACget_text_width(area, "000000000000"), 16);
    g_signal_connect(area, "delete_event", G_CALLBACK(delete_event_pal), mwp);
    g_signal_connect(area, "destroy", G_CALLBACK(destroy_pal), mwp);
    return 0;
}

void pack_with_pal(MainWin *mwp, GtkWidget *image) {
    mwp->pal_hbox = gtk_hbox_new(FALSE, 0);
    mwp->pal_vbox = gtk_vbox_new(FALSE, 2);
    mwp->pal_frame = gtk_frame_new(nullptr);
    gtk_box_pack_start(GTK_BOX(mwp->menu_vbox), mwp->pal_hbox, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(mwp->pal_hbox), image, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(mwp->pal_hbox), mwp->pal_frame, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(mwp->pal_frame), mwp->pal_vbox);
    mwp->pal_max_label = gtk_label_new("000000");
    mwp->pal_min_label = gtk_label_new("000000");
    gtk_box_pack_start(GTK_BOX(mwp->pal_vbox), mwp->pal_max_label, FALSE, FALSE, 0);
    // Without a strip the two labels are still packed, so pal_label keeps working.
    if (create_pal(mwp) == 0)
        gtk_box_pack_start(GTK_BOX(mwp->pal_vbox), mwp->pal_win_id.on_screen, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(mwp->pal_vbox), mwp->pal_min_label, FALSE, FALSE, 0);
}

void pal_fillpixmap(MainWin *mwp) {
    const WIN_ID &w = mwp->pal_win_id;
    if (!w.on_screen || !w.pixmap) return;
    // Making the strip the current window also sets _ACwin_width and _ACwin_height, read just
    // below.
    if (ACset_win(w) < 0) return;
    const int width = _ACwin_width, height = _ACwin_height;
    for (int y = 0; y < height; ++y) {
        ACpencolour(height > 1 ? y * 239 / (height - 1) : 0);
        ACmove_to(0, y);
        ACline_to(width - 1, y);
    }
    ACrepaint_win(w);
}

void pal_label(MainWin *mwp, double min, double max) {
    // The range is kept because pal_drag_marker turns a level into a value with it.
    mwp->pal_min = min;
    mwp->pal_max = max;
    // A label given its own text again would still be laid out afresh
    // (with its window), at every pass of continuous update.
    const auto show = [](GtkWidget *label, double v) {
        if (!label) return;
        char text[64];
        std::snprintf(text, sizeof text, "%g", v);
        if (std::strcmp(gtk_label_get_text(GTK_LABEL(label)), text) != 0)
            gtk_label_set_text(GTK_LABEL(label), text);
    };
    show(mwp->pal_min_label, min);
    show(mwp->pal_max_label, max);
}

// Redraws the views of one main window only, although the palette is common to all;
// pal_repaint_all covers the rest.
void pal_repaint(MainWin *mwp) {
    pal_fillpixmap(mwp);
    for (view *v : mwp->slot_used) draw_views_of(v);
}

void pal_repaint_all() {
    for (auto &m : main_win)
        if (m && m->pal_win_id.on_screen) pal_fillpixmap(m.get());
    for (auto &v : win_list) draw_views_of(v.get());
    // The generators load an unmarked scale before they come here, so no band is left in it.
    marker_on = 0;
}

// ---- Generators.

void pal_hotmetal() {
    const double e = 2.718281828;
    // Each colour follows an S-curve that reaches 128 where its exponent is 0: red at entry 47,
    // green at 111, blue at 175. The curves meet neither 0 nor 255 exactly, so the two end entries
    // are set by hand afterwards.
    for (int i = 0; i < kScale; ++i) {
        const double d = i;
        set(i, std::min(255.0, 256 / (std::pow(e, (239 - d - 192) / 40) + 1)),
            std::min(255.0, 256 / (std::pow(e, (239 - d - 128) / 40) + 1)),
            std::min(255.0, 256 / (std::pow(e, (239 - d - 64) / 40) + 1)));
    }
    set(0, 0, 0, 0);
    set(239, 255, 255, 255);
    generated();
}

void pal_hotlin() {
    for (int i = 0; i < kScale; ++i) {
        // Red climbs from the start and is full at entry 160 (256, clamped to 255). Green starts
        // after 79 and climbs at the same rate; blue starts after 159 at twice that rate.
        const int r = i * 765 / 478;
        const int g = i > 79 ? (i - 79) * 765 / 478 : 0;
        const int b = i > 159 ? (i - 159) * 765 / 239 : 0;
        set(i, r, g, b);
    }
    set(239, 255, 255, 255);
    generated();
}

void pal_hotlin2() {
    double r = 0, g = 0, b = 0;
    for (int i = 0; i < kScale; ++i) {
        set(i, r, g, b);
        // The steps are added after the entry is stored, so entry 0 is black. Red reaches 150 at
        // entry 50 and 220 at 120, then creeps to 239 at the top; the last entry is therefore not
        // pure white.
        r += i <= 49 ? 3.0 : i <= 119 ? 1.0 : 1.0 / 6;
        if (i > 50) g += 255.0 / 190;
        if (i > 100) b += 255.0 / 140;
        r = std::min(r, 255.0);
        g = std::min(g, 255.0);
        b = std::min(b, 255.0);
    }
    generated();
}

void pal_cubewalk() {
    for (int i = 0; i < kScale; ++i) {
        // Green rises evenly over the whole scale while red and blue take turns in steps of 40
        // entries. Entry 60 has red 127, green 64 and blue 255. The last step is one entry short
        // and ends at red 248, hence the explicit white at 239.
        const int g = i * 255 / 239;
        int r = 0, b = 0;
        if (i <= 40) {
            b = i * 255 / 40;
        } else if (i <= 80) {
            b = 255;
            r = (i - 40) * 255 / 40;
        } else if (i <= 120) {
            r = 255;
            b = 255 - (i - 80) * 255 / 40;
        } else if (i <= 160) {
            r = 255 - (i - 120) * 255 / 40;
        } else if (i <= 200) {
            b = (i - 160) * 255 / 40;
        } else {
            b = 255;
            r = (i - 200) * 255 / 40;
        }
        set(i, r, g, b);
    }
    set(239, 255, 255, 255);
    generated();
}

void pal_greyscale() {
    for (int i = 0; i < kScale; ++i) {
        const int v = i * 255 / 239;
        set(i, v, v, v);
    }
    generated();
}

void pal_rev_greyscale() {
    for (int i = 0; i < kScale; ++i) {
        const int v = (239 - i) * 255 / 239;
        set(i, v, v, v);
    }
    generated();
}

void pal_cyclic4() {
    // Neighbouring levels get entirely different colours, and the pattern repeats every four:
    // level 5 is red, like level 1.
    static const int colours[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int i = 0; i < kScale; ++i)
        set(i, colours[i % 4][0], colours[i % 4][1], colours[i % 4][2]);
    generated();
}

void pal16() {
    for (int i = 0; i < kScale; ++i) {
        // Makes 16 bands of 15 entries. The low three bits of j switch on red, green and blue, and
        // bit 3 lifts all three by 127: entry 135 gives j = 9 and the colour 255, 127, 127.
        const int j = i / 15, bright = j & 8 ? 127 : 0;
        set(i, (j & 1 ? 128 : 0) + bright, (j & 2 ? 128 : 0) + bright, (j & 4 ? 128 : 0) + bright);
    }
    generated();
}

// Joins the points of pal_def by straight lines, one colour at a time. With update 0 the colours
// are loaded but nothing is redrawn.
void pal_lin(const int (*pal_def)[4], int update) {
    for (int p = 0; pal_def[p][0] <= 238; ++p) {
        const int *from = pal_def[p], *to = pal_def[p + 1];
        for (int c = 1; c <= 3; ++c) {
            const double m = static_cast<double>(to[c] - from[c]) / (to[0] - from[0]);
            // The intercept is cut to an integer. Red from (40, 0) to (75, 180) has m = 5.143 and
            // k = -205, so entry 57 gets 88. A joint belongs to both segments, and the later one
            // has the last word.
            const int k = static_cast<int>(from[c] - from[0] * m);
            for (int e = from[0]; e <= to[0] && e < kScale; ++e) {
                if (e < 0) continue;
                palette::palcolour[e][c - 1] = byte(k + m * e);
            }
        }
    }
    load_scale();
    if (update) pal_repaint_all();
}

void pal_lin_hotmetal() {
    pal_lin(hotmetal_points, 1);
}

void pal_lin_false_col(int update) {
    pal_lin(false_col_points, update);
}

void pal_lin_false_col_opt() {
    pal_lin_false_col(1);
}

void pal_popup() {
    std::printf("Setting palette for popup menus\n");
    static const unsigned char popup[5][3] = {
        {100, 100, 100}, {255, 255, 255}, {0, 0, 50}, {200, 0, 0}, {0, 200, 0}};
    // These entries lie above the image scale, so neither a generator nor the marker changes them.
    std::memcpy(palette::palcolour[240], popup, sizeof popup);
    PALsetblock(240, 5, &popup[0][0]);
    set(254, 0, 0, 0);
    PALsetcol(254, 0, 0, 0);
}

void pal_graph() {
    static const unsigned char graph[9][3] = {
        {255, 0, 0},   {180, 180, 0}, {0, 255, 0},   {0, 180, 180}, {0, 0, 255},
        {180, 0, 180}, {180, 100, 0}, {0, 180, 100}, {100, 0, 180},
    };
    // Nine colours from 245 to 253, ending just below the black entry that pal_popup sets.
    std::memcpy(palette::palcolour[245], graph, sizeof graph);
    PALsetblock(245, 9, &graph[0][0]);
}

void pal_get() {
    // Reads the loaded colours into oldcolour and not into palcolour. Called while a band is
    // showing, it would save the band as part of the scale.
    for (int i = 0; i < kScale; ++i) {
        int r = 0, g = 0, b = 0;
        PALgetcol(i, &r, &g, &b);
        palette::oldcolour[i][0] = static_cast<unsigned char>(r);
        palette::oldcolour[i][1] = static_cast<unsigned char>(g);
        palette::oldcolour[i][2] = static_cast<unsigned char>(b);
    }
}

// ---- The palette menu and the marker.

int pal_b3d(void *vp, void *, GdkEventButton *event) {
    // Kept in a global because the rows of pal_menu ignore their argument.
    cur_mwp = static_cast<MainWin *>(vp);
    text_menu(pal_menu, nullptr, event);
    return 0;
}

int pal_start_marker(void *vp, void *, GdkEventButton *) {
    MainWin *mwp = open_main_win(vp);
    if (!mwp) return 0;
    if (!marker_on) pal_get();
    if (mwp->pal_ms_tag >= 0 && regions)
        ms_capture = (*regions)[static_cast<std::size_t>(mwp->pal_ms_tag)];
    ACregister_usershow(mwp->pal_win_id, mwp, pal_drag_marker, nullptr);
    marker_on = 1;
    // Called once directly, so the band appears at the press and not only after the first
    // movement.
    pal_drag_marker(mouse_dx, mouse_dy, mwp);
    return 0;
}

void pal_drag_marker(int, int ms_y, void *vp) {
    MainWin *mwp = open_main_win(vp);
    if (!mwp || !mwp->pal_win_id.on_screen) return;
    GtkAllocation a;
    gtk_widget_get_allocation(mwp->pal_win_id.on_screen, &a);
    if (a.height <= 0) return;
    // The drag may leave the strip, so the level is clamped. With a height of 120, ms_y 60 gives
    // 14340 / 120 = 119; for a range of 0 to 478 that level stands for 238.
    const int level = std::clamp(ms_y * 239 / a.height, 0, 239);
    const double value = mwp->pal_min + level * (mwp->pal_max - mwp->pal_min) / 239;
    mark_level(level);
    // The maximum's label is borrowed to show the value under the marker. pal_max keeps its
    // number, from which pal_stop_marker puts the text back.
    if (mwp->pal_max_label) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", value);
        gtk_label_set_text(GTK_LABEL(mwp->pal_max_label), text);
    }
    pal_repaint(mwp);
}

int pal_stop_marker(void *vp, void *, GdkEventButton *) {
    MainWin *mwp = open_main_win(vp);
    if (!mwp) return 0;
    // The saved scale goes back to the table and the layer before the repaint, so that the views
    // are drawn without the band.
    std::memcpy(palette::palcolour, palette::oldcolour, sizeof(palette::palcolour[0]) * kScale);
    PALsetblock(0, kScale, &palette::palcolour[0][0]);
    ACregister_usershow(mwp->pal_win_id, mwp, nullptr, nullptr);
    pal_repaint(mwp);
    // The label still shows the marker's value, so pal_label finds a different text and restores
    // the maximum.
    pal_label(mwp, mwp->pal_min, mwp->pal_max);
    marker_on = 0;
    return 0;
}
