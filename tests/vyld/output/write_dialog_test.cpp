// The Write Images dialog in the test's process, driven through X: whole
// images and rows written with and without numbering, the directory
// choices, comments, images of different sizes, a declined overwrite and
// a region outside the image.

#include "forms/form_driver.h"
#include "ko_test/tempdir.h"
#include "module_writer.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/shell/options.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace forms_test;
using ko_test::read_file;
using ko_test::write_file;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyld_test::ModuleWriter;

std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

// Clicks the middle of a widget of the dialog.
Step press(GtkWidget *const &w) {
    return [&w] {
        if (!ww.dialog || !w || !gtk_widget_get_mapped(w)) return false;
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        return gtkx::xdo({"mousemove", "--window", gtkx::xid(ww.dialog),
                          std::to_string(a.x + a.width / 2), std::to_string(a.y + a.height / 2),
                          "click", "1"});
    };
}
Step dialog_shown() {
    return [] {
        if (!ww.dialog || !gtk_widget_get_mapped(ww.dialog)) return false;
        return gtkx::xdo({"windowfocus", "--sync", gtkx::xid(ww.dialog)});
    };
}
GtkWidget *dialog_button(const char *stock) {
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
Step press_stock(const char *stock) {
    return [stock] {
        static GtkWidget *b;
        b = ww.dialog ? dialog_button(stock) : nullptr;
        return b && press(b)();
    };
}
Step set_text(GtkWidget *const &w, std::string text) {
    return act([&w, text] { gtk_entry_set_text(GTK_ENTRY(w), text.c_str()); });
}
GtkWidget *text_view(GtkWidget *w) {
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
Step answer(const std::string &label) {
    return [label] {
        if (!local || !local->configured) return false;
        for (FORM *f = local->form; f->type != form_kind::end; ++f)
            if (f->type == form_kind::stop_button && label == f->text)
                return shown()() && click_row(*f)();
        return false;
    };
}

struct WriteDialog : ::testing::Test {
    ko_test::TempDir dir;
    std::filesystem::path start = std::filesystem::current_path();
    std::vector<std::unique_ptr<ModuleWriter>> modules;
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
        modules.push_back(std::make_unique<ModuleWriter>(DATA_LONG, nx, ny));
        for (unsigned y = 0; y < ny; ++y)
            for (unsigned x = 0; x < nx; ++x)
                modules.back()->set<std::int32_t>(x, y, 0, base + static_cast<int>(10 * y + x));
        CaptureStdout();
        const int inum = mod_defimg(modules.back()->name.c_str(), 1, DispModXY);
        captured_stdout();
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
            40000,
            [](gpointer) -> gboolean {
                if (ww.dialog) gtk_dialog_response(GTK_DIALOG(ww.dialog), GTK_RESPONSE_REJECT);
                return FALSE;
            },
            nullptr);
        CaptureStdout();
        EXPECT_TRUE(drive([&] { r = write_image(l, x1, y1, x2, y2, nullptr); }, std::move(steps)));
        g_source_remove(guard);
        const std::string o = captured_stdout();
        if (out) *out = o;
        return r;
    }
};

TEST_F(WriteDialog, TwoImagesAsPlainAsciiNamedInTheCurrentDirectory) {
    const int a = module(5, 3, 0), b = module(5, 3, 100);
    std::string out;
    const int r = run(listed({{a, -1}, {b, -1}}), -1, -1, -1, -1,
                      {dialog_shown(), press(ww.file_type[1]), press(ww.ascii_type[0]),
                       until([] { return gtk_widget_get_visible(ww.prefix_field) == FALSE; }),
                       set_text(ww.name_field, "x"), press_stock("gtk-ok")},
                      &out);
    ASSERT_EQ(r, 0) << out;
    const std::string d = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(read_file(dir / "x000.asc"), "0 10 20\n1 11 21\n2 12 22\n3 13 23\n4 14 24\n");
    EXPECT_EQ(read_file(dir / "x001.asc").substr(0, 12), "100 110 120\n");
    EXPECT_NE(out.find("Writing Image '" + std::string(get_image(a)->title) +
                       "' region (-1,-1)-(-1,-1) to ASCII file '" + d + "/x000.asc'\n"),
              std::string::npos)
        << out;
    // Looking at the directory's numbering leaves an empty index: no number used.
    EXPECT_EQ(read_file(dir / "index.txt"), "");

    // One image, "Row 0 Only", as raw longs named with an extension.
    const int r2 = run(listed({{b, -1}}), -1, -1, -1, -1,
                       {dialog_shown(), press(ww.file_type[0]), press(ww.region[1]),
                        set_text(ww.name_field, "x.txt"), press_stock("gtk-ok")});
    ASSERT_EQ(r2, 0);
    const std::string raw = read_file(dir / "x.txt");
    ASSERT_EQ(raw.size(), 20u);
    std::int32_t v[5];
    std::memcpy(v, raw.data(), 20);
    EXPECT_EQ(v[4], 104);
}

TEST_F(WriteDialog, NumberingFromTheIndexOfASpecifiedDirectoryWithComments) {
    const auto out_dir = dir / "out";
    std::filesystem::create_directory(out_dir);
    write_file(out_dir / "index.txt", "41 4\nrun\n");
    const int a = module(5, 3, 0);
    GtkTextBuffer *comments = nullptr;
    const int r = run(
        listed({{a, 1}}), -1, -1, -1, -1,
        {dialog_shown(), press(ww.file_type[1]), press(ww.ascii_type[1]),
         set_text(ww.dir_entry, out_dir.string()), act([] { gtk_widget_activate(ww.dir_entry); }),
         until([] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ww.numbering[1])); }),
         set_text(ww.name_field, "name"), press(ww.region[1]), act([&] {
             comments = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text_view(ww.dialog)));
             gtk_text_buffer_set_text(comments, "first\r\n\nsecond\n", -1);
         }),
         press_stock("gtk-ok")});
    ASSERT_EQ(r, 0);
    EXPECT_EQ(read_file(out_dir / "index.txt"), "42 4\nrun\n");
    // "Row 0 Only" writes the entry's row 1, in the Excel layout.
    EXPECT_EQ(read_file(out_dir / "run0042_name.asc"),
              "# " + std::string(get_image(a)->title) + "\n0\t10\n1\t11\n2\t12\n3\t13\n4\t14\n");
    const std::string log = read_file(out_dir / "koserver.log");
    EXPECT_NE(log.find("\nfirst\nsecond\nImage=" + std::string(get_image(a)->title)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("File=run0042_name.asc\n"), std::string::npos);
    gtk_text_buffer_set_text(comments, "", -1);
}

TEST_F(WriteDialog, ImagesOfDifferentSizes) {
    const int a = module(100, 50, 0), b = module(100, 50, 0), c = module(120, 50, 0);
    Vector *l = listed({{a, -1}, {b, -1}, {c, -1}});
    std::string out;
    EXPECT_EQ(run(l, 0, 0, 9, 9, {}, &out), 1);
    EXPECT_NE(out.find("Sorry: All images in a multiple write must be the same size\n"),
              std::string::npos);
    std::string right;
    bool sensitive = true;
    EXPECT_EQ(run(l, -1, -1, -1, -1,
                  {dialog_shown(), act([&] {
                       right = gtk_entry_get_text(GTK_ENTRY(ww.reg_entry[1]));
                       sensitive = gtk_widget_is_sensitive(ww.region[2]);
                   }),
                   press_stock("gtk-cancel")},
                  &out),
              1);
    EXPECT_NE(out.find("Allowing full image write of different size images\n"), std::string::npos);
    EXPECT_EQ(right, "Varies");
    EXPECT_FALSE(sensitive);
}

TEST_F(WriteDialog, DeclinedOverwriteAndRegionOutsideTheImage) {
    write_file(dir / "index.txt", "6 3\n\n");
    const int a = module(5, 3, 0), b = module(5, 3, 0), c = module(5, 3, 0);
    write_file(dir / "007001.asc", "keep me\n");
    const int r = run(
        listed({{a, -1}, {b, -1}, {c, -1}}), -1, -1, -1, -1,
        {dialog_shown(),
         until([] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ww.numbering[1])); }),
         press(ww.file_type[1]), set_text(ww.name_field, ""), press_stock("gtk-ok"), answer("No")});
    EXPECT_EQ(r, 1000);
    EXPECT_TRUE(std::filesystem::exists(dir / "007000.asc"));
    EXPECT_EQ(read_file(dir / "007001.asc"), "keep me\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "007002.asc"));
    const std::string log = read_file(dir / "koserver.log");
    EXPECT_NE(log.find("File=007002.asc\n*** File Exists, user chose not to overwrite ***\n"),
              std::string::npos)
        << log;

    // "User" with a corner outside the image: refused before a number is taken.
    const int r2 =
        run(listed({{a, -1}}), 1, 1, 2, 2,
            {dialog_shown(), set_text(ww.reg_entry[1], "5"), press_stock("gtk-ok"), answer("OK")});
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(read_file(dir / "index.txt"), "7 3\n\n");
}

} // namespace
