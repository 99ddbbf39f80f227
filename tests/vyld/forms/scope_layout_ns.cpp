// The layout walk of Hardware > KELVANE3's dialogs under a private X
// server of each of three screen sizes: the scope set-up dialog for every
// row of its layout table (Kelvane3, the Mini at each stream count, the
// Kelvane4 at 4, 8 and 16 streams), each with its "System Number" row, and
// the system chooser of "Display Scope Mode" and "Display Spectra".  Each
// dialog's widgets lie apart and inside their containers, and the whole
// dialog on the screen.
// The scope modules have the fixed names "klv3_scope<n>", so the test makes
// them in a private /dev/shm.

#include "dialog_walk.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/transport/kelvane3_error.h"
#include "private_shm.h"
#include "views/graph_fixture.h"
#include "vyld/views/klv3/scope_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using dialog_walk::combo_text;
using dialog_walk::find_widgets;

// A scope module "klv3_scope<sys>" of the test.
struct ScopeModule {
    mh_com *head = nullptr;
    ScopeModule(int sys, int layout) {
        const std::string name = "klv3_scope" + std::to_string(sys);
        EXPECT_NE(klv3_scope_mod_create(name.c_str(), 2, 3000, &head, layout), nullptr)
            << klv3_get_error_message();
    }
    ~ScopeModule() {
        if (head) munlink(head);
    }
    ScopeModule(const ScopeModule &) = delete;
    ScopeModule &operator=(const ScopeModule &) = delete;
};

// The combo box of the dialog's row labelled `label`, or whose first
// entry ends with `first_ends` (null when there is none).
GtkWidget *row_combo(GtkWidget *dialog, const std::string &label) {
    std::vector<GtkWidget *> rows;
    find_widgets(
        dialog,
        [&](GtkWidget *w) {
            if (!GTK_IS_HBOX(w)) return false;
            bool labelled = false;
            GList *kids = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList *l = kids; l; l = l->next)
                if (GTK_IS_LABEL(l->data) && label == gtk_label_get_text(GTK_LABEL(l->data)))
                    labelled = true;
            g_list_free(kids);
            return labelled;
        },
        rows);
    if (rows.empty()) return nullptr;
    std::vector<GtkWidget *> combos;
    find_widgets(
        rows[0], [](GtkWidget *w) { return GTK_IS_COMBO_BOX(w); }, combos);
    return combos.empty() ? nullptr : combos[0];
}

GtkWidget *streams_combo(GtkWidget *dialog) {
    std::vector<GtkWidget *> combos;
    find_widgets(
        dialog,
        [](GtkWidget *w) {
            if (!GTK_IS_COMBO_BOX(w)) return false;
            const std::string first = combo_text(w, 0);
            return first.size() > 8 && first.ends_with(" Streams");
        },
        combos);
    return combos.empty() ? nullptr : combos[0];
}

// "<title>: <n> streams" of a set-up dialog (its "Stream %d" frames).
std::string shown_as(GtkWidget *dialog) {
    std::vector<GtkWidget *> frames;
    find_widgets(
        dialog,
        [](GtkWidget *w) {
            const char *t = GTK_IS_FRAME(w) ? gtk_frame_get_label(GTK_FRAME(w)) : nullptr;
            return t && std::string(t).starts_with("Stream ");
        },
        frames);
    return std::string(gtk_window_get_title(GTK_WINDOW(dialog))) + ": " +
           std::to_string(frames.size()) + " streams";
}

struct ScopeWalk : graph_test::GraphFixture, ::testing::WithParamInterface<const char *> {
    void SetUp() override {
        // Before GTK and the X server start, so that they share it.
        KO_REQUIRE_PRIVATE_SHM("64m");
        gtkx::x_screen() = std::string(GetParam()) + "x24";
        GraphFixture::SetUp();
        GdkScreen *screen = gdk_screen_get_default();
        const std::string size = std::to_string(gdk_screen_get_width(screen)) + "x" +
                                 std::to_string(gdk_screen_get_height(screen));
        if (size != GetParam())
            GTEST_SKIP() << "this process's X server is " << size << ": run the case alone";
        const int win = create_main_win("Scope walk", 0);
        ASSERT_GE(win, 0);
        mw = main_win[static_cast<std::size_t>(win)].get();
    }
};

// Systems 0 and 1 are Kelvane3s (layouts 0 and 1), system 2 a Mini and
// system 3 a Kelvane4.  The set-up dialog opens at system 0; the walk
// moves to each system in turn through its "System Number" list and
// through every stream count of the Mini and the Kelvane4 (each a rebuild
// of the dialog), then closes it.
TEST_P(ScopeWalk, EverySetupDialogAndTheSystemChooserFitApartAndInside) {
    const ScopeModule k3(0, 0), plain(1, 1), mini(2, 8), k4(3, 16);
    dialog_walk::Dialogs dialogs;
    const dialog_walk::Watch watch(dialogs);

    // "Display Scope Mode" and "Display Spectra" with several systems ask
    // for one first (closed: nothing is shown).
    EXPECT_EQ(kelvane3_scope_display(mw), -1);
    EXPECT_EQ(kelvane3_mca_display(mw), -1);
    EXPECT_EQ(dialogs.titles,
              (std::vector<std::string>{"KELVANE3 Scope Setup", "KELVANE3 MCA Display"}));

    std::vector<std::string> shown;
    int without_system_row = 0;
    dialogs.then = [&](GtkWidget *d) {
        shown.push_back(shown_as(d));
        GtkWidget *sys = row_combo(d, "System Number");
        if (!sys) ++without_system_row;
        GtkWidget *streams = streams_combo(d);
        const int s = sys ? gtk_combo_box_get_active(GTK_COMBO_BOX(sys)) : -1;
        const int n = streams ? gtk_combo_box_get_active(GTK_COMBO_BOX(streams)) : -1;
        // The next stream count of this system, else the next system.
        if (streams && n + 1 < gtk_tree_model_iter_n_children(
                                   gtk_combo_box_get_model(GTK_COMBO_BOX(streams)), nullptr)) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(streams), n + 1);
            return true;
        }
        if (sys && s >= 0 && s + 1 < 4) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(sys), s + 1);
            return true;
        }
        return false;
    };
    EXPECT_EQ(kelvane3_scope_dialog(mw), 0);
    EXPECT_EQ(shown,
              (std::vector<std::string>{
                  "KELVANE3 Scope Setup: 6 streams", "KELVANE3 Scope Setup: 6 streams",
                  "KELVANE3 Mini Scope Setup: 1 streams", "KELVANE3 Mini Scope Setup: 2 streams",
                  "KELVANE3 Mini Scope Setup: 3 streams", "KELVANE3 Mini Scope Setup: 4 streams",
                  "KELVANE3 Mini Scope Setup: 6 streams", "KELVANE4 Scope Setup: 4 streams",
                  "KELVANE4 Scope Setup: 8 streams", "KELVANE4 Scope Setup: 16 streams"}));
    EXPECT_EQ(without_system_row, 0);
    EXPECT_EQ(dialogs.faults, "");
}

// The frame labelled "Stream <n>" of a set-up dialog.
GtkWidget *stream_frame(GtkWidget *dialog, int n) {
    std::vector<GtkWidget *> frames;
    const std::string want = "Stream " + std::to_string(n);
    find_widgets(
        dialog,
        [&](GtkWidget *w) {
            const char *t = GTK_IS_FRAME(w) ? gtk_frame_get_label(GTK_FRAME(w)) : nullptr;
            return t && want == t;
        },
        frames);
    return frames.empty() ? nullptr : frames[0];
}

// What a scrolled area of the dialog shows: its scroll bars, and its
// content beside the room it has.
std::string scrolling(GtkWidget *dialog) {
    std::vector<GtkWidget *> areas;
    find_widgets(
        dialog, [](GtkWidget *w) { return GTK_IS_SCROLLED_WINDOW(w); }, areas);
    std::string out;
    for (GtkWidget *a : areas) {
        GtkScrolledWindow *sw = GTK_SCROLLED_WINDOW(a);
        GtkWidget *view = gtk_bin_get_child(GTK_BIN(a));
        GtkWidget *content = GTK_IS_VIEWPORT(view) ? gtk_bin_get_child(GTK_BIN(view)) : view;
        GtkAllocation room;
        gtk_widget_get_allocation(view, &room);
        GtkRequisition need;
        gtk_widget_size_request(content, &need);
        if (gtk_widget_get_mapped(gtk_scrolled_window_get_vscrollbar(sw)) ||
            gtk_widget_get_mapped(gtk_scrolled_window_get_hscrollbar(sw)))
            out += "scroll bars for content of " + std::to_string(need.width) + "x" +
                   std::to_string(need.height) + " in " + std::to_string(room.width) + "x" +
                   std::to_string(room.height) + "\n";
    }
    return out;
}

struct ScopeRoom : ScopeWalk {};

// The Kelvane3's set-up dialog takes the room its streams need where the
// screen has it, and stays on the screen when a source of a wider choice
// of alternatives widens it.
TEST_P(ScopeRoom, TheSetupDialogFitsItsStreamsAndStaysOnTheScreenWhenItGrows) {
    const ScopeModule k3(0, 0);
    dialog_walk::Dialogs dialogs;
    const dialog_walk::Watch watch(dialogs);
    GdkScreen *screen = gdk_screen_get_default();
    const bool roomy = gdk_screen_get_width(screen) >= 1280;
    int step = 0;
    int width_before = 0;
    dialogs.then = [&](GtkWidget *d) {
        GtkAllocation a;
        gtk_widget_get_allocation(d, &a);
        if (step++ > 0) {
            if (roomy) {
                EXPECT_GT(a.width, width_before) << "IntPXR widens the dialog";
            }
            if (roomy) {
                EXPECT_EQ(scrolling(d), "") << "after IntPXR";
            }
            return false;
        }
        width_before = a.width;
        // Where a user may have put it: its right edge at the screen's.
        gtk_window_move(GTK_WINDOW(d), gdk_screen_get_width(screen) - a.width, 0);
        if (roomy) {
            EXPECT_EQ(scrolling(d), "");
        }
        GtkWidget *frame = stream_frame(d, 4);
        EXPECT_NE(frame, nullptr);
        std::vector<GtkWidget *> combos;
        if (frame)
            find_widgets(
                frame, [](GtkWidget *w) { return GTK_IS_COMBO_BOX(w); }, combos);
        // The second list of the stream: its source.
        if (combos.size() < 2) return false;
        int pxr = -1;
        for (int i = 0; i < 16 && pxr < 0; ++i)
            if (combo_text(combos[1], i) == "IntPXR") pxr = i;
        EXPECT_GE(pxr, 0);
        if (pxr < 0) return false;
        gtk_combo_box_set_active(GTK_COMBO_BOX(combos[1]), pxr);
        return true;
    };
    EXPECT_EQ(kelvane3_scope_dialog(mw), 0);
    EXPECT_EQ(step, 2);
    EXPECT_EQ(dialogs.faults, "");
}

INSTANTIATE_TEST_SUITE_P(Screens, ScopeRoom, ::testing::Values("800x600", "1280x1024"),
                         [](const auto &info) { return std::string("s") + info.param; });

INSTANTIATE_TEST_SUITE_P(Screens, ScopeWalk, ::testing::Values("800x600", "1024x768", "1920x1080"),
                         [](const auto &info) { return std::string("s") + info.param; });

} // namespace
