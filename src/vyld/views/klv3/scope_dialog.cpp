// The Kelvane3 scope set-up dialog: per stream the channel, source and
// alternative (by name), the stream count, the cards' synchronisation and
// the display width, or one of the standard set-ups; OK writes the choice
// into every card record of the system's scope module, which ko.server
// applies to the electronics at its next run start.

#include "vyld/views/klv3/scope_view.h"

#include "datamod/access.h"
#include "klv3/system/kelvane3_features.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Shares its value with GTK_RESPONSE_APPLY, so the dialog must not get an Apply button: its answer
// would be taken for a rebuild. OK (-5) and Cancel (-6) stay distinct from it.
constexpr int kRebuild = -10; // the dialog's answer when a handler asks for a rebuild
constexpr int kDefaultNumX = 16384;

using Names = const char *const *;

// What a module layout makes of the dialog.
struct LayoutRow {
    int layout;
    KelvaneGeneration generation;
    int nstreams;
    const char *title;
    // Entry i gives the place of dialog stream i in the card's selection words: word hw / 8, four
    // bits from bit 4 * (hw % 8). In layout 16, dialog stream 3 has hardware stream 12, hence word
    // 1, bits 16 to 19. Only the first nstreams entries count.
    std::array<int, 16> hw;      // hardware stream of each dialog stream
    std::array<int, 16> num_src; // sources offered per stream
    std::array<Names, 16> src;   // their names
    // Each table is flat, with 16 alternatives per source: source 2, alternative 4 is entry 2 * 16
    // + 4 = 36. A null entry means that the source has no such alternative.
    std::array<Names, 16> alt;   // the alternative table of each stream
    // Number of source rows in the matching alternative table; build_alt uses it to keep its row
    // index inside the table.
    std::array<int, 16> alt_rows;
};

constexpr const char *kK3 = "KELVANE3 Scope Setup";
constexpr const char *kMini = "KELVANE3 Mini Scope Setup";
constexpr const char *kK4 = "KELVANE4 Scope Setup";

// clang-format off
const LayoutRow kLayouts[] = {
    {0, KelvaneGen3, 6, kK3, {0, 1, 2, 3, 4, 5}, {4, 4, 4, 4, 16, 16},
     {klv3_scope_name_s0, klv3_scope_name_s123, klv3_scope_name_s123, klv3_scope_name_s123, klv3_scope_name_s4, klv3_scope_name_s5},
     {klv3_scope_alt_names_s0, klv3_scope_alt_names_s123, klv3_scope_alt_names_s123, klv3_scope_alt_names_s123, klv3_scope_alt_names_s4, klv3_scope_alt_names_s5},
     {4, 4, 4, 4, 16, 16}},
    {1, KelvaneGen3, 6, kK3, {0, 1, 2, 3, 4, 5}, {4, 4, 4, 4, 16, 16},
     {klv3_scope_name_s0, klv3_scope_name_s123, klv3_scope_name_s123, klv3_scope_name_s123, klv3_scope_name_s4, klv3_scope_name_s5},
     {klv3_scope_alt_names_s0, klv3_scope_alt_names_s123, klv3_scope_alt_names_s123, klv3_scope_alt_names_s123, klv3_scope_alt_names_s4, klv3_scope_alt_names_s5},
     {4, 4, 4, 4, 16, 16}},
    {8, KelvaneGen3Mini, 1, kMini, {0}, {16}, {klv3m_scope_name_s0}, {klv3m_scope_alt_names_s0}, {16}},
    {9, KelvaneGen3Mini, 2, kMini, {0, 5}, {16, 16}, {klv3m_scope_name_s0, klv3m_scope_name_s5},
     {klv3m_scope_alt_names_s0, klv3m_scope_alt_names_s5}, {16, 16}},
    {10, KelvaneGen3Mini, 3, kMini, {0, 1, 5}, {16, 16, 16},
     {klv3m_scope_name_s0, klv3m_scope_name_s1, klv3m_scope_name_s5},
     {klv3m_scope_alt_names_s0, klv3m_scope_alt_names_s1, klv3m_scope_alt_names_s5}, {16, 16, 16}},
    {11, KelvaneGen3Mini, 4, kMini, {0, 1, 2, 5}, {16, 16, 12, 16},
     {klv3m_scope_name_s0, klv3m_scope_name_s1, klv3m_scope_name_s2to4, klv3m_scope_name_s5},
     {klv3m_scope_alt_names_s0, klv3m_scope_alt_names_s1, klv3m_scope_alt_names_s2to4, klv3m_scope_alt_names_s5},
     {16, 16, 12, 16}},
    {12, KelvaneGen3Mini, 6, kMini, {0, 1, 2, 3, 4, 5}, {16, 16, 12, 12, 12, 16},
     {klv3m_scope_name_s0, klv3m_scope_name_s1, klv3m_scope_name_s2to4, klv3m_scope_name_s2to4, klv3m_scope_name_s2to4, klv3m_scope_name_s5},
     {klv3m_scope_alt_names_s0, klv3m_scope_alt_names_s1, klv3m_scope_alt_names_s2to4, klv3m_scope_alt_names_s2to4, klv3m_scope_alt_names_s2to4, klv3m_scope_alt_names_s5},
     {16, 16, 12, 12, 12, 16}},
    {16, KelvaneGen4, 4, kK4, {0, 1, 2, 12}, {16, 16, 12, 16},
     {klv4_scope_name_s0, klv4_scope_name_s1, klv4_scope_name_s2to5, klv4_scope_name_s12},
     {klv4_scope_alt_names_s0, klv4_scope_alt_names_s1, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s12to13},
     {16, 16, 12, 16}},
    {17, KelvaneGen4, 8, kK4, {0, 1, 2, 3, 4, 5, 12, 13}, {16, 16, 12, 12, 12, 12, 16, 16},
     {klv4_scope_name_s0, klv4_scope_name_s1, klv4_scope_name_s2to5, klv4_scope_name_s2to5, klv4_scope_name_s2to5, klv4_scope_name_s2to5, klv4_scope_name_s12, klv4_scope_name_s13},
     {klv4_scope_alt_names_s0, klv4_scope_alt_names_s1, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s12to13, klv4_scope_alt_names_s12to13},
     {16, 16, 12, 12, 12, 12, 16, 16}},
    {18, KelvaneGen4, 16, kK4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
     {16, 16, 12, 12, 12, 12, 15, 15, 15, 15, 15, 15, 16, 16, 16, 16},
     {klv4_scope_name_s0, klv4_scope_name_s1, klv4_scope_name_s2to5, klv4_scope_name_s2to5, klv4_scope_name_s2to5, klv4_scope_name_s2to5,
      klv4_scope_name_s6to11, klv4_scope_name_s6to11, klv4_scope_name_s6to11, klv4_scope_name_s6to11, klv4_scope_name_s6to11, klv4_scope_name_s6to11,
      klv4_scope_name_s12, klv4_scope_name_s13, klv4_scope_name_s14to15, klv4_scope_name_s14to15},
     {klv4_scope_alt_names_s0, klv4_scope_alt_names_s1, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s2to5, klv4_scope_alt_names_s2to5,
      klv4_scope_alt_names_s6to11, klv4_scope_alt_names_s6to11, klv4_scope_alt_names_s6to11, klv4_scope_alt_names_s6to11, klv4_scope_alt_names_s6to11, klv4_scope_alt_names_s6to11,
      klv4_scope_alt_names_s12to13, klv4_scope_alt_names_s12to13, klv4_scope_alt_names_s12to13, klv4_scope_alt_names_s12to13},
     {16, 16, 12, 12, 12, 12, 15, 15, 15, 15, 15, 15, 16, 16, 16, 16}},
};
// clang-format on

const LayoutRow *find_row(int layout) {
    // The layout numbers have gaps (2 to 7 and 13 to 15 have no row), so callers must be ready for
    // null.
    for (const LayoutRow &r : kLayouts)
        if (r.layout == layout) return &r;
    return nullptr;
}

// Standard set-ups.
enum ChanRule { single = 0, low = 1, high = 2, inc_first8 = 3, just_digital = 4 };

// One ready-made choice. The lists go by dialog stream, except for just_digital, where
// load_standard picks entries 12 to 15 through its own mapping. A source of -1 leaves the stream
// as it is, and num_streams 0 keeps the present layout. An entry without a name ends each table.
struct KelvaneStandard {
    const char *name;
    ChanRule chan;
    int num_streams;
    std::array<int, 16> src, alt;
};

// clang-format off
const KelvaneStandard kelvane3_standard_settings[16] = {
    {"Custom", single, 0, {}, {}},
    {"Setup Reset Detector", single, 6, {1, 0, 0, 2, 7, 8}, {0, 0, 1, 0, 0, 0}},
    {"Setup Main Event trigger-B", single, 6, {1, 0, 1, 2, 4, 5}, {0, 1, 0, 0, 0, 0}},
    {"Setup Small Event trigger-C", single, 6, {1, 0, 1, 2, 7, 9}, {0, 1, 1, 0, 0, 0}},
    {"Chan0..4 Input", low, 6, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    {"Chan4..8 Input", high, 6, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    {"Chan0..4 After Reset Detector", low, 6, {1, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 1}},
    {"Chan4..8 After Reset Detector", high, 6, {1, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 1}},
    {"Debug Servo", single, 6, {1, 0, 1, 2, 6, 7}, {0, 1, 1, 0, 0, 0}},
    {"Debug Event Size", single, 6, {1, 3, 1, 2, 6, 7}, {0, 0, 1, 0, 0, 0}},
    {},
};

const KelvaneStandard kelvane3m_standard_settings[16] = {
    {"Custom", single, 0, {}, {}},
    {"Single Channel Analogue", single, 1, {0}, {0}},
    {"Single Channel Inp", single, 2, {0, 8}, {0, 0}},
    {"Single Channel After Reset Detector", single, 2, {0, 8}, {1, 0}},
    {"Two Channels Analogue", low, 2, {0, 0}, {0, 0}},
    {"Two Channels After Reset Detector", low, 3, {0, 0, 8}, {1, 1, 0}},
    {"Setup Reset Detector", single, 6, {0, 0, 2, 7, 8, 9}, {0, 1, 0, 0, 0, 0}},
    {"Setup Main Event trigger-B", single, 6, {0, 1, 2, 4, 5, 9}, {1, 0, 0, 0, 0, 0}},
    {"Setup Small Event trigger-C", single, 6, {0, 1, 2, 7, 9, 9}, {1, 4, 0, 0, 0, 0}},
    {"Setup Dual Event trigger-B&C", single, 6, {1, 4, 4, 5, 9, 8}, {4, 0, 1, 0, 0, 0}},
    {"Debug Servo", single, 6, {0, 1, 2, 6, 7, 9}, {1, 1, 0, 0, 0, 0}},
    {"Debug Event Size", single, 6, {3, 1, 2, 6, 7, 9}, {0, 1, 0, 0, 0, 0}},
    {"Debug Servo Dig", single, 4, {1, 2, 7, 8}, {0, 0, 0, 0}},
    {},
};

const KelvaneStandard kelvane4_standard_settings[16] = {
    {"Custom", single, 0, {}, {}},
    {"Setup Reset Detector", single, 8, {0, 0, 8, 1, 2, 7, 8, 8}, {0, 1, 0, 0, 0, 0, 0, 0}},
    {"Setup Main Event trigger-B", single, 8, {0, 1, 2, 4, 4, 5, 8, 8}, {1, 0, 0, 0, 1, 0, 0, 0}},
    {"Setup Small Event trigger-C", single, 8, {0, 1, 2, 9, 7, 6, 8, 8}, {0, 1, 1, 0, 0, 0, 0, 0}},
    {"Chan0..n-1 Input", inc_first8, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8}, {}},
    {"Chan0..n-1 After Reset Detector", inc_first8, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8},
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    {"Chan0..n-1 Trig-B Out", inc_first8, 16, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 8, 8, 8, 8}, {}},
    {"Chan0..n-1 Xtk Corrected", inc_first8, 16, {11, 11, 11, 11, 11, 11, 6, 6, 6, 6, 6, 6, 8, 8, 8, 8}, {}},
    {"Debug Servo and Size", single, 8, {0, 1, 2, 6, 7, 3, 8, 8}, {1, 0, 0, 0, 0, 0, 0, 0}},
    {"Digital 5 bit", just_digital, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 8, 8, 8}, {1}},
    {"Digital 4 bit", just_digital, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 9, 9, 13}, {1}},
    {"Digital 2 bit", just_digital, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, 10}, {1}},
    {},
};
// clang-format on

const KelvaneStandard *standards(KelvaneGeneration g) {
    // The position in the returned table is also the position in the dialog's list, because
    // build_dialog adds the names in order up to the first null one.
    return g == KelvaneGen3Mini ? kelvane3m_standard_settings
           : g == KelvaneGen4   ? kelvane4_standard_settings
                                : kelvane3_standard_settings;
}

// The widgets and choices of one stream. Its address is handed to the GTK signals as user data, so
// an instance must stay in place for as long as its dialog lives; that is why the instances sit in
// a static array.
struct StreamSettings {
    // The dialog's stream number, which indexes the arrays of LayoutRow; the hardware stream has
    // to be looked up in hw.
    int num = 0;
    // Length of the source list now shown: the layout's own number, or 12 while the CShare sources
    // are listed. set_stream checks a source against it.
    int num_src = 0;
    // Number of real channels, and thereby the position of the "CShare" entry in a Kelvane4 list:
    // with 10 channels, entries 0 to 9 are channels and entry 10 is CShare.
    int num_chan = 0;
    // The source and alternative lists are destroyed and made anew while the dialog runs, so read
    // these pointers afresh after any call that may change the channel or source.
    GtkWidget *chan_combo_box = nullptr, *src_combo_box = nullptr, *alt_combo_box = nullptr;
    GtkWidget *hbox = nullptr;
    // 1 while the source list holds the CShare names. It is compared with the chosen channel so
    // that the lists are replaced only on a change between the two kinds.
    int cshr_special = 0;
    std::vector<int> alt_values; // alternative number of each entry of the list
};

// Dialog state (one dialog at a time, GUI thread).
KelvaneGeneration kelvane_generation = KelvaneGen3;
int kelvane_nstreams = 0;
int kelvane_layout = 0;
// The standard set-up still to be applied, 0 for none. It outlives a rebuild: change_standard sets
// it, the new dialog is built in the fitting layout, and load_standard applies it and clears it.
int kelvane_standard = 0;
// Channel for the standards with the single rule, -1 as long as none is chosen. It is kept over a
// rebuild so that the new dialog shows the same channel.
int kelvane_standard_chan = -1;
int kelvane_num_systems = 0;
GtkWidget *kelvane3_scope_dialog_box = nullptr;
GtkWidget *kelvane3_sync_combo = nullptr;
GtkWidget *kelvane3_num_x_combo_box = nullptr;
GtkWidget *standard_combo = nullptr;
GtkWidget *standard_chan = nullptr;
GtkWidget *num_streams_combo = nullptr;
// The stream frames, in a scrolled area that fits the screen.
GtkWidget *stream_scroller = nullptr, *stream_box = nullptr;
// Only the first kelvane_nstreams entries belong to the present dialog. After a rebuild with fewer
// streams the later ones still hold pointers to destroyed widgets, so loops must stop at that
// count.
std::array<StreamSettings, 16> stream_settings;

int load_standard();
void build_alt(GtkWidget *, gpointer stream);

// Null when no system is selected or its number is out of range; the system's own scope_mod may be
// null as well.
KLV3ScopeModule *current_module() {
    if (kelvane3_sys_num < 0 || kelvane3_sys_num >= KELVANE3_MAX_SYS) return nullptr;
    return kelvane3_sys[static_cast<std::size_t>(kelvane3_sys_num)].scope_mod;
}

// The channel count of card 0 (`fallback` without a module): the "CShare"
// entry of a Kelvane4 channel list follows the channels.
int card0_channels(int fallback) {
    KLV3ScopeModule *mod = current_module();
    Klv3ScopeHead h;
    if (!mod || !kelvane3_read_head(mod, h) || !h.large) return fallback;
    const int n = h.big.card[0].num_chan;
    // Channels are stored in four bits and code 15 stands for CShare, which leaves 0 to 14 for
    // real channels and so a count of at most 15.
    return n >= 1 && n <= 15 ? n : fallback;
}

// Sets the length of the channel lists and, for Kelvane4, the position of the CShare entry. The
// other two generations have a fixed count, whatever the module says.
int channel_count() {
    switch (kelvane_generation) {
    case KelvaneGen3Mini:
        return 2;
    case KelvaneGen4:
        return card0_channels(10);
    default:
        return 9;
    }
}

int combo_count(GtkWidget *w) {
    return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(w)), nullptr);
}

// Clamps the index into the list: 12 in a list of 9 selects entry 8, and -1 selects entry 0. GTK
// emits "changed" from within this call, so a connected handler has finished when it returns;
// selecting the entry that is already active emits nothing.
void select(GtkWidget *w, int index) {
    if (!w) return;
    const int n = combo_count(w);
    if (n > 0) gtk_combo_box_set_active(GTK_COMBO_BOX(w), std::clamp(index, 0, n - 1));
}

// Gives -1 for a missing list as well as for one without a selection, so callers that need an
// index raise it to 0 first.
int active(GtkWidget *w) {
    return w ? gtk_combo_box_get_active(GTK_COMBO_BOX(w)) : -1;
}

// k counts from the lowest four bits and must lie in 0 to 7, since a shift by 32 or more is
// undefined: nibble(0x4210, 2) is 2.
std::uint32_t nibble(std::uint32_t word, int k) {
    return (word >> (4 * k)) & 15u;
}

// Only ends gtk_dialog_run; kelvane34_scope_dialog then destroys the dialog and makes the new one.
// Destroying it here would remove the list whose "changed" signal is still being handled. A
// response given before gtk_dialog_run starts would be lost, so build_dialog makes its first
// selections before it connects the handlers.
void rebuild() {
    gtk_dialog_response(GTK_DIALOG(kelvane3_scope_dialog_box), kRebuild);
}

// Room kept free around the dialog on its monitor (window frame, panels).
constexpr int kScreenMarginX = 32, kScreenMarginY = 64;

// Sizes the stream area to its frames, or, where the monitor that shows
// the dialog's parent (else the first one) is too small for them, to what
// the monitor leaves beside the rest of the dialog; the area scrolls.
void fit_streams() {
    // build_alt calls this for each stream while the dialog is still being built, and the area may
    // not exist at that point or between two dialogs.
    if (!kelvane3_scope_dialog_box || !stream_scroller || !stream_box) return;
    GtkWidget *d = kelvane3_scope_dialog_box;
    GdkScreen *screen = gtk_widget_get_screen(d);
    GtkWindow *parent = gtk_window_get_transient_for(GTK_WINDOW(d));
    // A parent that is not realized has no GdkWindow; the first monitor is used then too.
    GdkWindow *at = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
    GdkRectangle monitor;
    gdk_screen_get_monitor_geometry(screen, at ? gdk_screen_get_monitor_at_window(screen, at) : 0,
                                    &monitor);
    GtkRequisition rows, area, whole, vbar, hbar;
    gtk_widget_size_request(stream_box, &rows);
    gtk_widget_size_request(stream_scroller, &area);
    gtk_widget_size_request(d, &whole);
    gtk_widget_size_request(
        gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(stream_scroller)), &vbar);
    gtk_widget_size_request(
        gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(stream_scroller)), &hbar);
    gint spacing = 0;
    gtk_widget_style_get(stream_scroller, "scrollbar-spacing", &spacing, nullptr);
    // The rest of the dialog lies above and below the area, beside its
    // borders.
    const int max_w = std::max(1, monitor.width - kScreenMarginX);
    // The difference of the two requests is the height of everything outside the area. On a
    // monitor 1080 high, a dialog asking for 700 with an area of 400 leaves 1080 - 64 - 300 = 716.
    // The lower bound of 1 keeps the size request valid on a tiny monitor.
    const int max_h = std::max(1, monitor.height - kScreenMarginY - (whole.height - area.height));
    // Each scroll bar shown takes room from the other direction.
    bool wide = rows.width > max_w;
    // One pass settles both directions. If the area is tall, a horizontal bar added afterwards
    // cannot undo that; if it is not, the width test below repeats the first one. With room for
    // 990, rows 980 wide fit by themselves, but a vertical bar of 15 and spacing of 3 make 998, so
    // the horizontal bar is needed as well.
    const bool tall = rows.height + (wide ? hbar.height + spacing : 0) > max_h;
    wide = rows.width + (tall ? vbar.width + spacing : 0) > max_w;
    const int w = std::min(rows.width + (tall ? vbar.width + spacing : 0), max_w);
    const int h = std::min(rows.height + (wide ? hbar.height + spacing : 0), max_h);
    // A direction that needs no scrolling shows no bar: left automatic, a
    // bar once shown (while the dialog was still small) would take the
    // room of the content and keep both bars.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(stream_scroller),
                                   wide ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER,
                                   tall ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
    gtk_widget_set_size_request(stream_scroller, w, h);
    // A dialog on the screen that grows stays on it: it moves left (up)
    // as far as its new size reaches past the monitor's right (lower)
    // edge.
    if (!gtk_widget_get_realized(d)) return;
    // Measured again because the size set above changes what the whole dialog asks for.
    gtk_widget_size_request(d, &whole);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(d), &x, &y);
    // The outer maximum makes the left and upper edges win when the dialog is larger than the
    // monitor. On a monitor from 0 to 1280, a dialog 900 wide at x = 500 moves to 380.
    const int nx = std::max(monitor.x, std::min(x, monitor.x + monitor.width - whole.width));
    const int ny = std::max(monitor.y, std::min(y, monitor.y + monitor.height - whole.height));
    if (nx != x || ny != y) gtk_window_move(GTK_WINDOW(d), nx, ny);
}

// ---- Handlers

void build_alt(GtkWidget *, gpointer data) {
    // Replaces the alternative list by the one that belongs to the chosen source and selects its
    // first entry. It serves as the "changed" handler of the source list and is also called
    // directly with a null widget, so it works from the user data alone. The stream's hbox and
    // source list must exist by then.
    auto *st = static_cast<StreamSettings *>(data);
    const LayoutRow *row = find_row(kelvane_layout);
    if (!row) {
        std::printf("unexpected layout=%d at %s:%d\n", kelvane_layout, __FILE__, __LINE__);
        return;
    }
    const int src = std::max(0, active(st->src_combo_box));
    Names table = nullptr;
    int r = 0;
    if (kelvane_generation == KelvaneGen4 && st->cshr_special) {
        table = klv4_scope_cshr_alt_name;
        // The CShare table is read for 12 sources at most, so a higher number uses the last row.
        r = src < 12 ? src : 11;
    } else {
        table = row->alt[static_cast<std::size_t>(st->num)];
        const int rows = row->alt_rows[static_cast<std::size_t>(st->num)];
        // A source beyond the table uses the last row on Kelvane3 but the first row on the other
        // generations: with 4 rows, source 5 gives row 3 or row 0.
        r = kelvane_generation == KelvaneGen3 ? std::min(src, rows - 1) : (src < rows ? src : 0);
    }
    if (st->alt_combo_box) gtk_widget_destroy(st->alt_combo_box);
    st->alt_combo_box = gtk_combo_box_new_text();
    st->alt_values.clear();
    // Unnamed alternatives are left out, so a position in the list is not the alternative's
    // number. Names at 0, 1 and 4 give alt_values {0, 1, 4}, and the third entry means alternative
    // 4. select_alt and chosen_alt translate through this vector.
    for (int a = 0; a < 16; ++a)
        if (const char *name = table[r * 16 + a]) {
            gtk_combo_box_append_text(GTK_COMBO_BOX(st->alt_combo_box), name);
            st->alt_values.push_back(a);
        }
    gtk_box_pack_end(GTK_BOX(st->hbox), st->alt_combo_box, FALSE, FALSE, 2);
    select(st->alt_combo_box, 0);
    gtk_widget_show(st->alt_combo_box);
    // Its width follows the longest name of the list.
    fit_streams();
}

// Call this after build_alt has made the list for the right source. An alternative that the source
// does not offer falls back to the first entry.
void select_alt(StreamSettings &st, int alt) {
    for (std::size_t i = 0; i < st.alt_values.size(); ++i)
        if (st.alt_values[i] == alt) {
            select(st.alt_combo_box, static_cast<int>(i));
            return;
        }
    select(st.alt_combo_box, 0);
}

// The inverse of select_alt: gives the number to store, or 0 when nothing is selected.
int chosen_alt(const StreamSettings &st) {
    const int i = active(st.alt_combo_box);
    return i >= 0 && i < static_cast<int>(st.alt_values.size())
               ? st.alt_values[static_cast<std::size_t>(i)]
               : 0;
}

// Swaps a Kelvane4 stream between its normal sources and the 12 CShare sources. The list is made
// anew, which also drops its old signal connection, and both source and alternative return to
// their first entries, so callers select the values they want afterwards.
void rebuild_special_src(int special, StreamSettings *st) {
    if (kelvane_layout < 16 || kelvane_layout > 18) {
        std::printf("ERROR: rebuild_special_src called on non-kelvane4 moduel layout\n");
        return;
    }
    const LayoutRow *row = find_row(kelvane_layout);
    if (st->src_combo_box) gtk_widget_destroy(st->src_combo_box);
    st->src_combo_box = gtk_combo_box_new_text();
    Names names = special ? klv4_scope_cshr_src_name : row->src[static_cast<std::size_t>(st->num)];
    st->num_src = special ? 12 : row->num_src[static_cast<std::size_t>(st->num)];
    st->cshr_special = special ? 1 : 0;
    for (int i = 0; i < st->num_src; ++i)
        gtk_combo_box_append_text(GTK_COMBO_BOX(st->src_combo_box), names[i] ? names[i] : "(none)");
    gtk_box_pack_start(GTK_BOX(st->hbox), st->src_combo_box, FALSE, FALSE, 2);
    // Position 1 puts the new list back between the channel list at 0 and the alternatives;
    // packing alone would append it after them.
    gtk_box_reorder_child(GTK_BOX(st->hbox), st->src_combo_box, 1);
    // Selected before the handler is connected, so the alternatives are built once, by the direct
    // call below.
    select(st->src_combo_box, 0);
    g_signal_connect(st->src_combo_box, "changed", G_CALLBACK(build_alt), st);
    gtk_widget_show(st->src_combo_box);
    build_alt(nullptr, st);
}

// Runs within select() too, whenever a stored or standard channel is set. Going from channel 1 to
// channel 2 keeps source and alternative; only a step to or from CShare replaces the lists.
void change_chan(GtkWidget *, gpointer data) {
    auto *st = static_cast<StreamSettings *>(data);
    if (kelvane_generation != KelvaneGen4) return;
    const bool cshare = active(st->chan_combo_box) == st->num_chan;
    if (cshare != (st->cshr_special != 0)) rebuild_special_src(cshare ? 1 : 0, st);
}

// Copies the chosen channel to every shown stream at once. A stream that was on CShare gets its
// normal sources back through change_chan.
void change_standard_chan(GtkWidget *, gpointer) {
    kelvane_standard_chan = active(standard_chan);
    for (int i = 0; i < kelvane_nstreams; ++i)
        select(stream_settings[static_cast<std::size_t>(i)].chan_combo_box, kelvane_standard_chan);
}

void change_sys_num(GtkWidget *w, gpointer) {
    const int i = active(w);
    if (i < 0 || i >= kelvane_num_systems) return;
    // The list shows the systems found, whose numbers may have gaps, so the position is translated
    // to the system's number.
    kelvane3_sys_num = kelvane3_sys_numbers[static_cast<std::size_t>(i)];
    std::printf("Changing to system %d\n", kelvane3_sys_num);
    Klv3ScopeHead h;
    if (kelvane3_read_head(current_module(), h)) kelvane_layout = h.layout;
    std::printf("Setting layout=%d\n", kelvane_layout);
    // Drops a pending standard, so that the rebuilt dialog shows what the new system has stored.
    kelvane_standard = 0;
    rebuild();
}

void change_num_streams(GtkWidget *w, gpointer) {
    const int i = active(w);
    kelvane_standard = 0;
    if (kelvane_generation == KelvaneGen4 && i >= 0 && i <= 2)
        kelvane_layout = 16 + i;
    else if (kelvane_generation == KelvaneGen3Mini && i >= 0 && i <= 4)
        kelvane_layout = 8 + i;
    else
        return;
    rebuild();
}

// Finds the layout with as many streams as the standard needs, then applies the standard either at
// once or after a rebuild. Kelvane3 has a fixed number of streams and uses layout 0 throughout.
void change_standard(GtkWidget *w, gpointer) {
    const int std_num = active(w);
    if (std_num < 0) return;
    kelvane_standard = std_num;
    kelvane_standard_chan = active(standard_chan);
    const KelvaneStandard &s = standards(kelvane_generation)[std_num];
    int layout = kelvane_layout;
    if (kelvane_generation == KelvaneGen3) {
        layout = 0;
    } else if (std_num >= 1 && s.name) {
        const bool k4 = kelvane_generation == KelvaneGen4;
        switch (s.num_streams) {
        case 0:
            // The standard works with any number of streams, so the layout stays.
            break;
        case 1:
            layout = k4 ? -1 : 8;
            break;
        case 2:
            layout = k4 ? -1 : 9;
            break;
        case 3:
            layout = k4 ? -1 : 10;
            break;
        case 4:
            layout = k4 ? 16 : 11;
            break;
        case 6:
            layout = k4 ? -1 : 12;
            break;
        case 8:
            layout = k4 ? 17 : -1;
            break;
        case 16:
            layout = k4 ? 18 : -1;
            break;
        default:
            layout = -1;
        }
        // The standard's stream count has no layout in this generation; the present layout is kept
        // and the standard goes to the streams there are.
        if (layout < 0) {
            std::printf("kelvane3_scope:change_standard: Requested standard=%d: Unexpected "
                        "num_streams %d\n",
                        std_num, s.num_streams);
            layout = kelvane_layout;
        }
    }
    // Another layout needs other stream widgets first. kelvane_standard stays set, so the dialog
    // loop calls load_standard once they exist: "Chan0..n-1 Input" chosen in layout 16 rebuilds
    // with layout 18 and is then applied to 16 streams.
    if (layout != kelvane_layout) {
        kelvane_layout = layout;
        std::printf("New layout = %d\n", layout);
        rebuild();
    } else {
        load_standard();
    }
}

// Entry i of the list means 2^(10 + i) points, and the first width not below the stored one is
// selected: 16384 gives entry 4, 30000 gives entry 5 (32768). A width of 0 is replaced by the
// default in the system's record too.
void show_width() {
    Kelvane3Sys *sys =
        kelvane3_sys_num >= 0 ? &kelvane3_sys[static_cast<std::size_t>(kelvane3_sys_num)] : nullptr;
    int num_x = sys ? sys->scope_num_x : 0;
    if (num_x == 0) num_x = kDefaultNumX;
    if (sys) sys->scope_num_x = num_x;
    int entry = 0;
    while (entry < 10 && (1 << (10 + entry)) < num_x) ++entry;
    select(kelvane3_num_x_combo_box, entry);
}

// Selects one stream's channel, source and alternative.
void set_stream(StreamSettings &st, int chan, int src, int alt) {
    select(st.chan_combo_box, chan);
    // Selecting the channel may have replaced the source list.
    select(st.src_combo_box, src < st.num_src ? src : 0);
    // Called directly because the selection above emits no "changed" when the source was already
    // active. The alternatives must match the source before select_alt looks for the number.
    build_alt(nullptr, &st);
    select_alt(st, alt);
}

// Applies the pending standard to the widgets only; nothing reaches the module before OK. The
// dialog must already be built in the layout meant for it. "Custom" (0) changes nothing. The
// result is 0 in every case.
int load_standard() {
    const int std_num = kelvane_standard;
    const KelvaneStandard *table = standards(kelvane_generation);
    if (std_num < 1 || std_num > 15 || !table[std_num].name) return 0;
    const KelvaneStandard &s = table[std_num];
    const int nchan = kelvane_generation == KelvaneGen3Mini ? card0_channels(2)
                      : kelvane_generation == KelvaneGen4   ? card0_channels(10)
                                                            : 9;
    if (s.chan == just_digital) {
        if (kelvane_generation == KelvaneGen4) {
            std::printf("Setting just digital\n");
            // Dialog stream -> entry of the standard's lists.
            std::vector<std::pair<int, int>> digital;
            // Only the digital streams change; the others keep their settings. Smaller layouts
            // have fewer digital streams and take the last entries of the lists, so with "Digital
            // 4 bit" the single one of layout 16 gets entry 15, source 13.
            if (kelvane_layout == 18)
                digital = {{12, 12}, {13, 13}, {14, 14}, {15, 15}};
            else if (kelvane_layout == 17)
                digital = {{6, 14}, {7, 15}};
            else if (kelvane_layout == 16)
                digital = {{3, 15}};
            for (auto [stream, entry] : digital) {
                const int src = s.src[static_cast<std::size_t>(entry)];
                // With "Digital 2 bit" entries 12 and 13 are -1, so in layout 18 only streams 14
                // and 15 are changed.
                if (src < 0) continue;
                StreamSettings &st = stream_settings[static_cast<std::size_t>(stream)];
                if (st.cshr_special) rebuild_special_src(0, &st);
                select(st.src_combo_box, src < st.num_src ? src : 0);
                build_alt(nullptr, &st);
                select_alt(st, s.alt[static_cast<std::size_t>(entry)]);
            }
        }
    } else {
        for (int i = 0; i < kelvane_nstreams; ++i) {
            int chan = 0;
            switch (s.chan) {
            case single:
                chan = kelvane_standard_chan >= 0 ? kelvane_standard_chan : 0;
                break;
            case low:
                // On Kelvane3 streams 0 and 1 both show channel 0 and streams 2 to 5 show channels
                // 1 to 4. On the Mini the channel equals the stream number, and select() limits it
                // to the last channel.
                chan = kelvane_generation == KelvaneGen3 ? (i == 0 ? 0 : i - 1) : i;
                break;
            case high:
                // On Kelvane3 streams 1 to 5 show channels 4 to 8, and stream 0 shows channel 0.
                chan = kelvane_generation == KelvaneGen3 ? (i == 0 ? 0 : i + 3) : 0;
                break;
            case inc_first8:
                // The limit is the card's channel count, not eight: with 10 channels, streams 0 to
                // 9 show channels 0 to 9 and the remaining ones channel 0.
                chan = kelvane_generation == KelvaneGen3 ? 0 : (i < nchan ? i : 0);
                break;
            case just_digital:
                break;
            }
            StreamSettings &st = stream_settings[static_cast<std::size_t>(i)];
            // The standard's source numbers refer to the normal lists, so a stream left on CShare
            // has to get its normal list back before they are selected.
            if (kelvane_generation == KelvaneGen4) rebuild_special_src(0, &st);
            set_stream(st, chan, s.src[static_cast<std::size_t>(i)],
                       s.alt[static_cast<std::size_t>(i)]);
        }
    }
    // The standard is used up; otherwise a later rebuild would apply it again instead of loading
    // the stored settings.
    kelvane_standard = 0;
    show_width();
    return 0;
}

// The sync list's entry for the stored synchronisation bits of card 0.
int stored_sync() {
    // Reverses the sync bits of write_back. "Via LEMOs" stores 12 in card 0 and 4 in the others,
    // "Backplane Radial" stores 8 in all cards, so in card 0 the value 8 alone means radial and
    // any other non-zero value means LEMOs. The small records are tested for bit 2 only.
    KLV3ScopeModule *mod = current_module();
    Klv3ScopeHead h;
    if (!mod || !kelvane3_read_head(mod, h)) return 0;
    if (!h.large) return (h.small.card[0].chan_sel & 4u) ? 1 : 0;
    const std::uint32_t bits = h.big.card[0].control & 12u;
    if (bits == 8u) return kelvane_generation == KelvaneGen4 ? 2 : 0;
    return bits ? 1 : 0;
}

// Fills the stream lists from card 0, which stands for all cards because write_back gives them the
// same selection. A negative layout means the stored one. After a change of the stream count the
// layout differs from the stored one, and the stored words are read at the new layout's stream
// positions.
int load_kelvane3_settings(int layout) {
    KLV3ScopeModule *mod = current_module();
    Klv3ScopeHead h;
    if (!mod || !kelvane3_read_head(mod, h) || h.num_cards < 1) return 0;
    if (layout < 0) layout = h.layout;
    const LayoutRow *row = find_row(layout);
    if (!row) return 0;
    const int nchan = channel_count();
    for (int i = 0; i < kelvane_nstreams; ++i) {
        StreamSettings &st = stream_settings[static_cast<std::size_t>(i)];
        int src = 0, chan = 0, alt = 0;
        if (!h.large) {
            const klv3_scope_card &c = h.small.card[0];
            src = static_cast<int>(nibble(c.src_sel, i));
            // The lowest four bits of chan_sel hold the sync and other control bits, so the
            // channel of stream i lies one place higher than its source and alternative.
            chan = static_cast<int>(nibble(c.chan_sel, i + 1));
            alt = static_cast<int>(nibble(c.alternate, i));
        } else {
            const int hw = row->hw[static_cast<std::size_t>(i)];
            const klv4_scope_card &c = h.big.card[0];
            src = static_cast<int>(nibble(c.src_sel[hw / 8], hw % 8));
            chan = static_cast<int>(nibble(c.chan_sel[hw / 8], hw % 8));
            alt = static_cast<int>(nibble(c.alternate[hw / 8], hw % 8));
        }
        // A stored source that the stream's list does not offer is shown as the first one.
        if (src >= row->num_src[static_cast<std::size_t>(i)]) src = 0;
        if (kelvane_generation == KelvaneGen4) {
            // Code 15 becomes the entry after the last channel, and other codes are limited to
            // real channels: with 10 channels, 15 gives entry 10 and 12 gives entry 9. The source
            // list is swapped first, so that set_stream checks the source against the right
            // length.
            const bool cshare = chan == 15;
            chan = cshare ? nchan : std::min(chan, nchan - 1);
            if (cshare != (st.cshr_special != 0)) rebuild_special_src(cshare ? 1 : 0, &st);
        } else {
            chan = std::min(chan, nchan - 1);
        }
        set_stream(st, chan, src, alt);
    }
    select(kelvane3_sync_combo, stored_sync());
    show_width();
    return 0;
}

// ---- Building

GtkWidget *labelled_row(GtkWidget *box, const char *label) {
    GtkWidget *row = gtk_hbox_new(FALSE, 4);
    if (label) gtk_box_pack_start(GTK_BOX(row), gtk_label_new(label), FALSE, FALSE, 4);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 2);
    return row;
}

// The new list has no selection, so active() gives -1 until select() is called.
GtkWidget *text_combo(const std::vector<std::string> &texts) {
    GtkWidget *w = gtk_combo_box_new_text();
    for (const std::string &t : texts) gtk_combo_box_append_text(GTK_COMBO_BOX(w), t.c_str());
    return w;
}

// Builds all widgets for one layout; the caller then fills the streams with load_standard or
// load_kelvane3_settings. The generation and layout are stored first because channel_count,
// stored_sync and build_alt work from them during the building.
bool build_dialog(const LayoutRow &row, MainWin *mwp) {
    kelvane_generation = row.generation;
    kelvane_nstreams = row.nstreams;
    kelvane_layout = row.layout;
    GtkWidget *d = gtk_dialog_new_with_buttons(
        row.title, mwp ? GTK_WINDOW(mwp->gtk_window) : nullptr, GTK_DIALOG_MODAL, GTK_STOCK_OK,
        GTK_RESPONSE_OK, GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, nullptr);
    if (!d) return false;
    kelvane3_scope_dialog_box = d;
    // Keeps fit_streams from touching the area of an earlier dialog until the new one exists.
    stream_scroller = stream_box = nullptr;
    GtkWidget *box = gtk_dialog_get_content_area(GTK_DIALOG(d));

    if (kelvane_num_systems > 1) {
        GtkWidget *r = labelled_row(box, "System Number");
        std::vector<std::string> numbers;
        int current = 0;
        for (int i = 0; i < kelvane_num_systems; ++i) {
            const int n = kelvane3_sys_numbers[static_cast<std::size_t>(i)];
            numbers.push_back(std::to_string(n));
            if (n == kelvane3_sys_num) current = i;
        }
        GtkWidget *list = text_combo(numbers);
        // Selected before the handler is connected; otherwise showing the current system would
        // itself ask for a rebuild.
        select(list, current);
        g_signal_connect(list, "changed", G_CALLBACK(change_sys_num), nullptr);
        gtk_box_pack_start(GTK_BOX(r), list, FALSE, FALSE, 2);
    }

    GtkWidget *r = labelled_row(box, "Display X size");
    std::vector<std::string> widths;
    // Eleven widths from 1024 to 1048576. show_width and write_back compute with 1 << (10 +
    // position), so a change of the range must be made there too.
    for (int e = 10; e <= 20; ++e) widths.push_back(std::to_string(1 << e));
    kelvane3_num_x_combo_box = text_combo(widths);
    gtk_box_pack_start(GTK_BOX(r), kelvane3_num_x_combo_box, FALSE, FALSE, 2);
    // Stays null for Kelvane3, whose layouts all have six streams and offer no choice.
    num_streams_combo = nullptr;
    if (row.generation == KelvaneGen4) {
        num_streams_combo = text_combo({"4 Streams", "8 Streams", "16 Streams"});
        select(num_streams_combo, row.layout - 16);
    } else if (row.generation == KelvaneGen3Mini) {
        num_streams_combo =
            text_combo({"1 Streams", "2 Streams", "3 Streams", "4 Streams", "6 Streams"});
        select(num_streams_combo, row.layout - 8);
    }
    if (num_streams_combo) {
        gtk_box_pack_start(GTK_BOX(r), num_streams_combo, FALSE, FALSE, 2);
        g_signal_connect(num_streams_combo, "changed", G_CALLBACK(change_num_streams), nullptr);
    }

    GtkWidget *frame = gtk_frame_new("Standard Setups");
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 2);
    GtkWidget *fr = gtk_hbox_new(FALSE, 4);
    gtk_container_add(GTK_CONTAINER(frame), fr);
    std::vector<std::string> names;
    for (int i = 0; i < 16 && standards(row.generation)[i].name; ++i)
        names.emplace_back(standards(row.generation)[i].name);
    standard_combo = text_combo(names);
    select(standard_combo, kelvane_standard);
    const int nchan = channel_count();
    std::vector<std::string> chans;
    for (int c = 0; c < nchan; ++c) chans.push_back("Chan " + std::to_string(c));
    standard_chan = text_combo(chans);
    // Without an earlier choice the list stays unselected, and the single rule then uses channel
    // 0.
    if (kelvane_standard_chan >= 0) select(standard_chan, kelvane_standard_chan);
    gtk_box_pack_start(GTK_BOX(fr), standard_combo, FALSE, FALSE, 2);
    gtk_box_pack_start(GTK_BOX(fr), standard_chan, FALSE, FALSE, 2);
    g_signal_connect(standard_combo, "changed", G_CALLBACK(change_standard), nullptr);
    g_signal_connect(standard_chan, "changed", G_CALLBACK(change_standard_chan), nullptr);

    r = labelled_row(box, "Sync Mode");
    std::vector<std::string> syncs = {"Asynchronous", "Via LEMOs"};
    if (row.generation == KelvaneGen4) syncs.emplace_back("Backplane Radial");
    kelvane3_sync_combo = text_combo(syncs);
    // The stored mode, for every layout and after a rebuild too, so that OK
    // without touching the list keeps the cards' synchronisation.
    select(kelvane3_sync_combo, stored_sync());
    gtk_box_pack_start(GTK_BOX(r), kelvane3_sync_combo, FALSE, FALSE, 2);

    stream_scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // A starting value only; fit_streams sets the policy for each direction once it knows the size
    // of the rows.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(stream_scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    stream_box = gtk_vbox_new(FALSE, 0);
    gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(stream_scroller), stream_box);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(stream_scroller))),
                                 GTK_SHADOW_NONE);
    // The keyboard's focus brings its stream into view.
    gtk_container_set_focus_vadjustment(
        GTK_CONTAINER(stream_box),
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(stream_scroller)));
    gtk_container_set_focus_hadjustment(
        GTK_CONTAINER(stream_box),
        gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(stream_scroller)));
    gtk_box_pack_start(GTK_BOX(box), stream_scroller, TRUE, TRUE, 0);
    // Added only after the standard channel list has been made, so that list offers real channels
    // alone. The entry's position equals nchan, which the streams keep as num_chan.
    if (row.generation == KelvaneGen4) chans.emplace_back("CShare");
    for (int i = 0; i < row.nstreams; ++i) {
        StreamSettings &st = stream_settings[static_cast<std::size_t>(i)];
        // Clears what an earlier dialog left. Without this, build_alt would destroy an alternative
        // list that went away with that dialog.
        st = StreamSettings{};
        st.num = i;
        st.num_src = row.num_src[static_cast<std::size_t>(i)];
        st.num_chan = nchan;
        GtkWidget *f = gtk_frame_new(("Stream " + std::to_string(i)).c_str());
        gtk_box_pack_start(GTK_BOX(stream_box), f, FALSE, FALSE, 1);
        st.hbox = gtk_hbox_new(FALSE, 4);
        gtk_container_add(GTK_CONTAINER(f), st.hbox);
        st.chan_combo_box = text_combo(chans);
        select(st.chan_combo_box, 0);
        gtk_box_pack_start(GTK_BOX(st.hbox), st.chan_combo_box, FALSE, FALSE, 2);
        st.src_combo_box = gtk_combo_box_new_text();
        Names src = row.src[static_cast<std::size_t>(i)];
        for (int k = 0; k < st.num_src; ++k)
            gtk_combo_box_append_text(GTK_COMBO_BOX(st.src_combo_box), src[k] ? src[k] : "(none)");
        gtk_box_pack_start(GTK_BOX(st.hbox), st.src_combo_box, FALSE, FALSE, 2);
        select(st.src_combo_box, 0);
        // Builds the first alternative list by hand, since the source handler is connected only
        // below.
        build_alt(nullptr, &st);
        g_signal_connect(st.chan_combo_box, "changed", G_CALLBACK(change_chan), &st);
        g_signal_connect(st.src_combo_box, "changed", G_CALLBACK(build_alt), &st);
    }
    // Lists made later, when a source or channel changes, are not covered by this and are shown
    // one by one where they are made.
    gtk_widget_show_all(d);
    return true;
}

// ---- Writing back

void write_back(const LayoutRow &row) {
    // Copies the widgets' choices to every card record of the module. It needs a valid system
    // number and a dialog that still exists. The display width goes to the system's record and is
    // kept even if the module cannot be read.
    Kelvane3Sys &sys = kelvane3_sys[static_cast<std::size_t>(kelvane3_sys_num)];
    sys.scope_num_x = 1 << (10 + std::max(0, active(kelvane3_num_x_combo_box)));
    std::printf("Updating setting to module. num_x=%d\n", sys.scope_num_x);
    KLV3ScopeModule *mod = sys.scope_mod;
    Klv3ScopeHead h;
    if (!mod || !kelvane3_read_head(mod, h)) return;
    const int sync = std::max(0, active(kelvane3_sync_combo));
    auto sync_bits = [&](int card) -> std::uint32_t {
        // Card 0 gets both bits and the other cards only the lower one; the radial mode is the
        // same for all cards.
        if (sync == 1) return card == 0 ? 12u : 4u;
        if (sync == 2) return 8u;
        return 0u;
    };
    // An empty text means success. The first failed write ends the whole update, and the cards
    // after it keep their old selection.
    auto fail = [](const std::string &why) {
        if (!why.empty()) std::printf("Cannot write the scope selection: %s\n", why.c_str());
        return !why.empty();
    };
    if (!h.large) {
        for (int card = 0; card < h.num_cards; ++card) {
            klv3_scope_card c = h.small.card[card];
            // Keeps the lowest two bits, puts the sync mode in bits 2 and 3, and leaves the rest
            // to the channels. Card 0 with LEMO sync and channel 3 on stream 0 gets 12 | 3 << 4 =
            // 0x3C, plus the two kept bits.
            c.chan_sel = (c.chan_sel & 3u) | sync_bits(card);
            c.src_sel = c.alternate = 0;
            for (int s = 0; s < 6 && s < row.nstreams; ++s) {
                const StreamSettings &st = stream_settings[static_cast<std::size_t>(s)];
                c.chan_sel |=
                    static_cast<std::uint32_t>(std::max(0, active(st.chan_combo_box)) & 15)
                    << (4 * (s + 1));
                c.src_sel |= static_cast<std::uint32_t>(std::max(0, active(st.src_combo_box)) & 15)
                             << (4 * s);
                c.alternate |= static_cast<std::uint32_t>(chosen_alt(st) & 15) << (4 * s);
            }
            const std::int64_t at = static_cast<std::int64_t>(
                offsetof(klv3_scope_module_head, card) + sizeof(klv3_scope_card) * card);
            if (fail(ko::datamod::write_span(mod, at, &c, sizeof c))) return;
        }
        return;
    }
    std::printf("Setting new layout = %d\n", row.layout);
    // The layout goes in before klv3_scope_calc_num_t is called, and the head is then read again
    // to print the resulting num_t. The card copies below still start from the head read at the
    // beginning.
    const std::int32_t layout = row.layout;
    if (fail(ko::datamod::write_span(mod, offsetof(klv4_scope_module_head, layout), &layout,
                                     sizeof layout)))
        return;
    klv3_scope_calc_num_t(mod);
    Klv3ScopeHead after;
    if (kelvane3_read_head(mod, after))
        std::printf("After recalculating for layout %d, num_t=%d\n", row.layout, after.num_t);
    for (int card = 0; card < h.num_cards; ++card) {
        // Working on a copy keeps the fields of the card that the dialog does not offer.
        klv4_scope_card c = h.big.card[card];
        // The selections are OR-ed in below, so old values have to go first; hardware streams that
        // the layout does not use end up as 0.
        for (int k = 0; k < 2; ++k) c.chan_sel[k] = c.src_sel[k] = c.alternate[k] = 0;
        for (int s = 0; s < row.nstreams; ++s) {
            const StreamSettings &st = stream_settings[static_cast<std::size_t>(s)];
            const int hw = row.hw[static_cast<std::size_t>(s)];
            int chan = std::max(0, active(st.chan_combo_box));
            // The CShare entry's position depends on the channel count, while the stored code is
            // always 15; load_kelvane3_settings does the reverse.
            if (row.generation == KelvaneGen4 && chan == st.num_chan) chan = 15;
            const int src = std::max(0, active(st.src_combo_box));
            // Hardware stream 12 with source 8 sets 8 << 16 = 0x00080000 in word 1.
            const int sh = 4 * (hw % 8);
            c.chan_sel[hw / 8] |= static_cast<std::uint32_t>(chan & 15) << sh;
            c.src_sel[hw / 8] |= static_cast<std::uint32_t>(src & 15) << sh;
            c.alternate[hw / 8] |= static_cast<std::uint32_t>(chosen_alt(st) & 15) << sh;
            // In the two smaller Kelvane4 layouts a digital source above 10 is also stored in the
            // field of hardware stream 15, which those layouts do not show. In layout 16, source
            // 13 on hardware stream 12 gives 0x000D0000 and 0xD0000000 in word 1.
            if ((row.layout == 16 || row.layout == 17) && hw >= 12 && src > 10)
                c.src_sel[1] |= static_cast<std::uint32_t>(src & 15) << 28;
        }
        // Only bits 2 and 3 belong to the sync mode; the other control bits stay as they were
        // read.
        c.control = (c.control & ~12u) | sync_bits(card);
        const std::int64_t at = static_cast<std::int64_t>(offsetof(klv4_scope_module_head, card) +
                                                          sizeof(klv4_scope_card) * card);
        if (fail(ko::datamod::write_span(mod, at, &c, sizeof c))) return;
    }
}

// Runs the dialog until OK or Cancel, with a fresh one for each change of system or layout. The
// default generation counts only when no system is found; otherwise the stored layout decides
// which dialog appears. Gives -1 if the module cannot be read, the layout is unknown or the dialog
// cannot be made, else 0.
int kelvane34_scope_dialog(MainWin *mwp, KelvaneGeneration default_generation) {
    kelvane_num_systems = kelvane3_find_modules(&kelvane3_sys_num);
    std::printf("Found %d systems, first number=%d\n", kelvane_num_systems, kelvane3_sys_num);
    kelvane_standard = 0;
    kelvane_standard_chan = -1;
    const bool have_system = kelvane_num_systems > 0 && kelvane3_sys_num >= 0;
    int layout = default_generation == KelvaneGen3Mini ? 12
                 : default_generation == KelvaneGen4   ? 18
                                                       : 0;
    if (have_system) {
        Klv3ScopeHead h;
        if (!kelvane3_read_head(current_module(), h)) return -1;
        layout = h.layout;
    }
    for (;;) {
        const LayoutRow *row = find_row(layout);
        if (!row) {
            std::printf("Unsupported scope module layout %d\n", layout);
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "Unsupported scope module layout %d",
                       layout);
            return -1;
        }
        if (!build_dialog(*row, mwp)) return -1;
        // A standard that forced the rebuild takes precedence over the stored settings, which
        // would otherwise replace it.
        if (kelvane_standard >= 1)
            load_standard();
        else
            load_kelvane3_settings(layout);
        const int response = gtk_dialog_run(GTK_DIALOG(kelvane3_scope_dialog_box));
        if (response == kRebuild) {
            std::printf("Destroying and rebuilding for system %d, layout %d\n", kelvane3_sys_num,
                        kelvane_layout);
            gtk_widget_destroy(kelvane3_scope_dialog_box);
            kelvane3_scope_dialog_box = stream_scroller = stream_box = nullptr;
            // The handlers leave the wanted layout in kelvane_layout. It is looked up again at the
            // top of the loop, so a system with an unknown layout ends in the message there.
            layout = kelvane_layout;
            continue;
        }
        const bool ok = response == GTK_RESPONSE_OK;
        // Must come before the dialog is destroyed, because the choices are read from its widgets.
        // Any answer but OK, closing the window included, writes nothing.
        if (ok && have_system) write_back(*row);
        gtk_widget_destroy(kelvane3_scope_dialog_box);
        kelvane3_scope_dialog_box = stream_scroller = stream_box = nullptr;
        if (!ok) return 0;
        if (!have_system) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                       "Cannot Find any kelvane_scope modules. Please start kelvane3.server or "
                       "EPICs first");
            return 0;
        }
        kelvane3_scope_config(kelvane3_sys_num, mwp, -1);
        return 0;
    }
}

} // namespace

// Without a system this shows the six stream Kelvane3 dialog, layout 0.
int kelvane3_scope_dialog(MainWin *mwp) {
    return kelvane34_scope_dialog(mwp, KelvaneGen3);
}

// Without a system this shows the 16 stream Kelvane4 dialog, layout 18.
int kelvane4_scope_dialog(MainWin *mwp) {
    return kelvane34_scope_dialog(mwp, KelvaneGen4);
}
