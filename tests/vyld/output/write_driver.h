#pragma once
// Steps that drive the Write Images dialog in the test's process: its
// widgets (write_state.h) clicked through X or filled in, its stock buttons,
// and the message boxes it raises.

#include "forms/form_driver.h"
#include "ko_test/tempdir.h"
#include "module_writer.h"
#include "vyld/frame/options.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/graph.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace write_test {

using namespace forms_test;

// Clicks the middle of a widget of the dialog.
inline Step press(GtkWidget *const &w) {
    return [&w] {
        if (!ww.dialog || !w || !gtk_widget_get_mapped(w)) return false;
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        return gtkx::xdo({"mousemove", "--window", gtkx::xid(ww.dialog),
                          std::to_string(a.x + a.width / 2), std::to_string(a.y + a.height / 2),
                          "click", "1"});
    };
}
inline Step dialog_shown() {
    return [] {
        if (!ww.dialog || !gtk_widget_get_mapped(ww.dialog)) return false;
        return gtkx::xdo({"windowfocus", "--sync", gtkx::xid(ww.dialog)});
    };
}
// The dialog keeps its directory choice from one write to the next, as it
// does for a user; a test starts from the working folder, as a fresh
// program does, rather than from a folder an earlier test chose and removed.
inline Step from_working_folder() {
    return [] {
        if (!ww.dialog || !gtk_widget_get_mapped(ww.dialog)) return false;
        gtk_combo_box_set_active(GTK_COMBO_BOX(ww.dir_combo), 0);
        return true;
    };
}
inline GtkWidget *dialog_button(const char *stock) {
    GtkWidget *found = nullptr;
    GList *kids = gtk_container_get_children(
        GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(ww.dialog))));
    for (GList *l = kids; l; l = l->next)
        if (GTK_IS_BUTTON(l->data) &&
            !std::strcmp(gtk_button_get_label(GTK_BUTTON(l->data)), stock))
            found = GTK_WIDGET(l->data);
    g_list_free(kids);
    return found;
}
inline Step press_stock(const char *stock) {
    return [stock] {
        static GtkWidget *b;
        b = ww.dialog ? dialog_button(stock) : nullptr;
        return b && press(b)();
    };
}
inline Step set_text(GtkWidget *const &w, std::string text) {
    return act([&w, text] { gtk_entry_set_text(GTK_ENTRY(w), text.c_str()); });
}
inline GtkWidget *text_view(GtkWidget *w) {
    if (GTK_IS_TEXT_VIEW(w)) return w;
    GtkWidget *found = nullptr;
    if (GTK_IS_CONTAINER(w)) {
        GList *kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList *l = kids; l && !found; l = l->next) found = text_view(GTK_WIDGET(l->data));
        g_list_free(kids);
    }
    return found;
}

// Answers the running message box with the button labelled `label`.
inline Step answer(const std::string &label) {
    return [label] {
        if (!local || !local->configured) return false;
        for (FORM *f = local->form; f->type != form_kind::end; ++f)
            if (f->type == form_kind::stop_button && label == f->text)
                return shown()() && click_row(*f)();
        return false;
    };
}

// Modules shown as images, a temporary working folder, and write_image
// run while a script of steps drives the dialog.
struct WriteFixture : ::testing::Test {
    ko_test::TempDir dir;
    std::filesystem::path start = std::filesystem::current_path();
    std::vector<std::unique_ptr<vyld_test::ModuleWriter>> modules;
    std::vector<Vector> list;
    void SetUp() override {
        gtkx::start();
        load_form_colours();
        while (reg_stack >= 0) ms_oldreg();
        ms_newreg();
        max_img_buffer = glob_maxbuff = 1 << 20;
        if (max_ram_to_use <= 0) max_ram_to_use = 256 << 20;
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override {
        std::filesystem::current_path(start);
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        while (reg_stack >= 0) ms_oldreg();
    }
    int module(unsigned nx, unsigned ny, int base) {
        modules.push_back(std::make_unique<vyld_test::ModuleWriter>(DATA_LONG, nx, ny));
        for (unsigned y = 0; y < ny; ++y)
            for (unsigned x = 0; x < nx; ++x)
                modules.back()->set<std::int32_t>(x, y, 0, base + static_cast<int>(10 * y + x));
        testing::internal::CaptureStdout();
        const int inum = mod_defimg(modules.back()->name.c_str(), 1, DispModXY);
        (std::fflush(stdout), testing::internal::GetCapturedStdout());
        return inum;
    }
    Vector *listed(std::vector<std::pair<int, int>> entries) {
        list.clear();
        for (auto [inum, row] : entries) list.push_back({inum, row, 0, 0});
        list.push_back({-1, -1, 0, 0});
        return list.data();
    }
    int run(Vector *l, int x1, int y1, int x2, int y2, std::vector<Step> steps,
            std::string *out = nullptr) {
        int r = -99;
        // A script that stalls closes the dialog rather than hang the test.
        const guint guard = g_timeout_add(
            20000,
            [](gpointer) -> gboolean {
                if (local) {
                    // A message box left open: shown in the test's log, then closed.
                    FORM *button = nullptr;
                    for (FORM *f = local->form; f->type != form_kind::end; ++f) {
                        if (f->type == form_kind::text && f->text)
                            std::fprintf(stderr, "message box: %s\n", f->text);
                        if (f->type == form_kind::stop_button && !button) button = f;
                    }
                    if (button) click_row (*button)();
                    return TRUE;
                }
                if (ww.dialog) gtk_dialog_response(GTK_DIALOG(ww.dialog), GTK_RESPONSE_REJECT);
                return FALSE;
            },
            nullptr);
        // A test's first dialog starts as a fresh program's; later ones
        // keep what the test chose, as they do for a user.
        if (!steps.empty() && !driven_) steps.insert(steps.begin(), from_working_folder());
        driven_ = driven_ || !steps.empty();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(drive([&] { r = write_image(l, x1, y1, x2, y2, nullptr); }, std::move(steps)));
        if (ww.dialog || local)
            ADD_FAILURE() << "the dialog was left open";
        else
            g_source_remove(guard);
        const std::string o = (std::fflush(stdout), testing::internal::GetCapturedStdout());
        if (out) *out = o;
        return r;
    }

  private:
    bool driven_ = false;
};

} // namespace write_test
