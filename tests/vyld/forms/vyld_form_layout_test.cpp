// Every form the menus open, opened through its own entry point under a
// private X server of each of three screen sizes, with thirty-odd images
// of long names: each row the form lays out lies inside the form, every
// pixel a row paints lies inside its own box (so no two rows share a
// pixel), and the form's window is large enough for its rows and fits the
// screen.  A watcher inside the form's nested main loop records the layout
// as shown, paints each row alone to see its pixels, and ends the form
// (closing it, or as Cancel or OK would).

#include "dialog_walk.h"
#include "ko_test/fake_command_server.h"
#include "ko_test/tempdir.h"
#include "views/graph_fixture.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/menus.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/remote/clients.h"
#include "vyld/remote/remote_window.h"
#include "vyld/shell/menus.h"
#include "vyld/shell/test_code.h"
#include "vyld/store/derived.h"
#include "vyld/store/image_pickers.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/curve_options.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/view2d.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace forms_test;
using graph_test::MemImage;

struct Row {
    form_kind type;
    std::string text;
    int x, y, w, h;
};

struct Shown {
    std::string title;
    std::vector<Row> rows;
    int x_size = 0, y_size = 0, area_w = 0, area_h = 0;
    std::string paint_faults; // pixels painted outside a row's box
};

// What the watcher does with each form it meets, and what it saw.
struct Walk {
    int code = 1;             // the stop code a form ends with (1: its window closed)
    bool choose_all = false;  // every line of a multi-list chosen first
    bool press_calls = false; // every call button pressed first (the forms they open are walked)
    std::vector<Shown> shown;
};

std::string row_name(const FORM *f) {
    return "row " + std::to_string(static_cast<int>(f->type)) + " \"" + (f->text ? f->text : "") +
           "\"";
}

// Paints each row of the running form alone on a pixmap filled with a
// colour that no form paints (nor blends from its neutral and blue
// colours), and reports every row that paints a pixel outside its own box
// (layer coordinates, y up).  The titles share the engraved separator
// below them, which no other row may paint.
std::string paint_faults() {
    GtkAllocation a;
    gtk_widget_get_allocation(local->win_id.on_screen, &a);
    GdkPixmap *scratch =
        gdk_pixmap_new(gtk_widget_get_window(local->win_id.on_screen), a.width, a.height, -1);
    GdkGC *gc = gdk_gc_new(scratch);
    GdkColor sentinel{0, 0x1200, 0x3400, 0x5600};
    gdk_colormap_alloc_color(gdk_drawable_get_colormap(scratch), &sentinel, FALSE, TRUE);
    gdk_gc_set_foreground(gc, &sentinel);
    WIN_ID target = local->win_id;
    target.pixmap = scratch;
    const int strip_y = local->form_y + local->title_extra_y;
    std::string out;
    for (FORM *f = local->form; f->type != form_kind::end; ++f) {
        gdk_draw_rectangle(scratch, gc, TRUE, 0, 0, a.width, a.height);
        ACset_win(target);
        paint_row(f);
        GdkImage *img = gdk_drawable_get_image(scratch, 0, 0, a.width, a.height);
        const guint32 want = sentinel.pixel & 0xffffff;
        const bool title = f->type == form_kind::title;
        const int bx = title ? local->form_x : row_x(f), by = row_y(f);
        const int bw = title ? local->x_size : f->size_x, bh = title ? 16 : f->size_y;
        int outside = 0, first_x = 0, first_y = 0;
        const auto *mem = static_cast<const guint8 *>(img->mem);
        for (int sy = 0; sy < a.height; ++sy) {
            const int y = a.height - 1 - sy;
            const bool in_rows = y >= by && y < by + bh;
            const bool in_strip = title && y >= strip_y && y < strip_y + 8;
            for (int x = 0; x < a.width; ++x) {
                guint32 v;
                if (img->bpp == 4) {
                    std::memcpy(&v, mem + sy * img->bpl + x * 4, 4);
                    v &= 0xffffff;
                } else {
                    v = gdk_image_get_pixel(img, x, sy);
                }
                if (v == want) continue;
                if (in_rows && x >= bx && x < bx + bw) continue;
                if (in_strip && x >= local->form_x && x < local->form_x + local->x_size) continue;
                if (outside++ == 0) {
                    first_x = x - local->form_x;
                    first_y = y - local->form_y;
                }
            }
        }
        g_object_unref(img);
        if (outside)
            out += row_name(f) + " paints " + std::to_string(outside) +
                   " pixels outside its box (" + std::to_string(f->pos_x) + ", " +
                   std::to_string(f->pos_y) + ", " + std::to_string(f->size_x) + " x " +
                   std::to_string(f->size_y) + "), the first at (" + std::to_string(first_x) +
                   ", " + std::to_string(first_y) + ")\n";
    }
    ACset_win(local->win_id);
    g_object_unref(gc);
    g_object_unref(scratch);
    return out;
}

gboolean watch(gpointer data) {
    auto *walk = static_cast<Walk *>(data);
    if (!local || local->stop || !local->configured || !local->win_id.on_screen) return TRUE;
    GdkWindow *w = gtk_widget_get_window(local->win_id.on_screen);
    if (!w || !gdk_window_is_viewable(w)) return TRUE;
    Shown s;
    GtkAllocation a;
    gtk_widget_get_allocation(local->win_id.on_screen, &a);
    s.area_w = a.width;
    s.area_h = a.height;
    s.x_size = local->x_size;
    s.y_size = local->y_size;
    for (FORM *f = local->form; f->type != form_kind::end; ++f) {
        if (f->type == form_kind::title && s.title.empty()) s.title = f->text ? f->text : "";
        s.rows.push_back(
            Row{f->type, f->text ? f->text : "", f->pos_x, f->pos_y, f->size_x, f->size_y});
        if (walk->choose_all && f->type == form_kind::multi_list)
            std::fill(f->multi_select.begin(), f->multi_select.end(), 1);
    }
    s.paint_faults = paint_faults();
    walk->shown.push_back(std::move(s));
    if (walk->press_calls) {
        walk->press_calls = false;
        _lvars *const form = local;
        for (FORM *f = form->form; f->type != form_kind::end; ++f)
            if (f->type == form_kind::call_button) {
                f->call(f);
                local = form;
            }
    }
    local->stop = 1;
    local->stop_code = walk->code;
    leave_form_loop();
    return TRUE;
}

// Faults of one form's layout, one line each.
// The least gap between two rows side by side, in pixels.
constexpr int kGap = 4;

std::string layout_faults(const Shown &s) {
    std::string out;
    const auto name = [](const Row &r) {
        return "row " + std::to_string(static_cast<int>(r.type)) + " \"" + r.text + "\"";
    };
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const Row &a = s.rows[i];
        if (a.x < 0 || a.y < 0 || a.x + a.w > s.x_size || a.y + a.h > s.y_size)
            out += name(a) + " lies outside the form\n";
        for (std::size_t j = i + 1; j < s.rows.size(); ++j) {
            const Row &b = s.rows[j];
            const bool same_line = a.y < b.y + b.h && b.y < a.y + a.h;
            if (a.x < b.x + b.w && b.x < a.x + a.w && same_line)
                out += name(a) + " covers " + name(b) + "\n";
            // Rows side by side keep a gap that shows where one ends.
            else if (same_line && std::max(a.x, b.x) - std::min(a.x + a.w, b.x + b.w) < kGap)
                out += name(a) + " touches " + name(b) + "\n";
        }
    }
    // The rows are drawn 4 pixels in from each edge of the drawing area.
    if (s.area_w < s.x_size + 8 || s.area_h < s.y_size + 8)
        out += "the window is smaller than its rows\n";
    GdkScreen *screen = gdk_screen_get_default();
    if (s.area_w > gdk_screen_get_width(screen) || s.area_h > gdk_screen_get_height(screen))
        out += "the window (" + std::to_string(s.area_w) + " x " + std::to_string(s.area_h) +
               ") does not fit the screen\n";
    return out + s.paint_faults;
}

int fixed_box(int, int *x1, int *y1, int *x2, int *y2) {
    *x1 = 2;
    *y1 = 2;
    *x2 = 10;
    *y2 = 6;
    return 0;
}

struct FormLayout : graph_test::GraphFixture {
    void SetUp() override {
        GraphFixture::SetUp();
        load_form_colours();
        // The program sizes its forms for the screen as its first main
        // window leaves it.
        ASSERT_GE(create_main_win("Form walk", 0), 0);
        // The watcher runs again inside the forms a call button opens.
        GSource *source = g_timeout_source_new(20);
        g_source_set_callback(source, watch, &walk, nullptr);
        g_source_set_can_recurse(source, TRUE);
        id = g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    void TearDown() override {
        g_source_remove(id);
        GraphFixture::TearDown();
    }
    // Opens forms through `open`, each ended with `code`; the titles of the
    // forms that were shown.
    std::vector<std::string> run(const std::function<void()> &open, int code = 1,
                                 bool choose_all = false, bool press_calls = false) {
        walk.code = code;
        walk.choose_all = choose_all;
        walk.press_calls = press_calls;
        const std::size_t before = walk.shown.size();
        open();
        std::vector<std::string> titles;
        for (std::size_t i = before; i < walk.shown.size(); ++i)
            titles.push_back(walk.shown[i].title);
        return titles;
    }
    Walk walk;
    guint id = 0;
};

// The walk on a screen of each size ("WxH"); each case starts its own X
// server of that size (ctest runs each case in a process of its own).
struct FormWalk : FormLayout, ::testing::WithParamInterface<const char *> {
    void SetUp() override {
        gtkx::x_screen() = std::string(GetParam()) + "x24";
        FormLayout::SetUp();
        GdkScreen *screen = gdk_screen_get_default();
        const std::string size = std::to_string(gdk_screen_get_width(screen)) + "x" +
                                 std::to_string(gdk_screen_get_height(screen));
        if (size != GetParam())
            GTEST_SKIP() << "this process's X server is " << size << ": run the case alone";
    }
    void walk_every_form();
    void walk_long_names();
    void walk_dialogs();
};

TEST_P(FormWalk, EveryFormShowsEveryRowApartAndInside) {
    walk_every_form();
    walk_long_names();
    ASSERT_GE(walk.shown.size(), 30u);
    for (const Shown &s : walk.shown)
        EXPECT_EQ(layout_faults(s), "") << "form \"" << s.title << "\"";
}

INSTANTIATE_TEST_SUITE_P(Screens, FormWalk, ::testing::Values("800x600", "1024x768", "1920x1080"),
                         [](const auto &info) { return std::string("s") + info.param; });

void FormWalk::walk_every_form() {
    MemImage curve(
        64, 1, [](int x, int) { return x % 7; }, "one row");
    MemImage rows3(
        64, 3, [](int x, int y) { return x + y; }, "three rows");
    MemImage plane(
        16, 12, [](int x, int y) { return x * y; }, "plane");
    plane.img->disp_type = 2;
    const char *const choices[] = {"first", "second", "third", "fourth", nullptr};
    std::array<int, 5> flags{};
    std::vector<int> inums(VY_MAX_IMAGES, -1);

    using V = std::vector<std::string>;
    EXPECT_EQ(run([] { vis_control(nullptr); }), V{"Menus to enable"});
    // The test form and the form of its "Extras ..." button.
    EXPECT_EQ(run([] { test_pick_form(nullptr); }, 1, false, true),
              (V{"This title is truncated This title is truncated This title is truncated",
                 "Extra features"}));
    EXPECT_EQ(run([&] { pick_list(0, 0, "Pick one", choices, 1, nullptr); }).size(), 1u);
    EXPECT_EQ(
        run([&] { pick_multi_list(0, 0, "Pick some", choices, flags.data(), nullptr); }).size(),
        1u);
    EXPECT_EQ(run([] { test_dialog_box1(nullptr); }).size(), 1u);
    EXPECT_EQ(run([&] { get_inum(curve.img->inum, 3, nullptr); }), V{"Select One Image"});
    EXPECT_EQ(run([&] { get_multi_inum(inums.data(), 3, nullptr); }), V{"Select multiple Images"});
    int replace = 0;
    EXPECT_EQ(run([&] { get_inum_multi_win(inums.data(), &replace, 2, nullptr); }),
              V{"Select multiple Images"});
    // The curve picker asks for the rows of an image of several rows.
    MemImage rows40(
        8, 40, [](int x, int y) { return x + y; }, "forty rows");
    std::vector<Vector> clist(VY_MAX_CURVES + 1);
    EXPECT_EQ(run([&] { get_curve_list(clist.data(), nullptr); }, 0, true).size(), 3u);
    EXPECT_EQ(run([&] { mod_several(nullptr); }).size(), 1u);
    EXPECT_EQ(run([&] { write_tiff(plane.img->inum, "never.tif", 0, 0, 15, 11); }).size(), 1u);

    // The 2D scaling forms, for float and integer data (ended as Cancel).
    WIN2D view2d;
    view2d.img = plane.img;
    EXPECT_EQ(run([&] { manual_scale_2d(&view2d); }, 2),
              V{"Enter Manual Scaling for Floating point data"});
    MemImage counts(
        16, 12, [](int x, int) { return x; }, "counts");
    counts.img->data_type = 2;
    view2d.img = counts.img;
    EXPECT_EQ(run([&] { manual_scale_2d(&view2d); }, 2),
              V{"Enter Manual Scaling for Integer data"});

    // The forms of derived images.
    EXPECT_EQ(run([&] { integrate_form(plane.img, fixed_box, nullptr); }).size(), 1u);
    EXPECT_EQ(run([&] { centroid_form(plane.img, fixed_box, nullptr); }).size(), 1u);
    EXPECT_EQ(run([&] { sect_integrate_form(plane.img, fixed_box, nullptr); }).size(), 1u);
    const Vector one[] = {{curve.img->inum, 0, 0, 0}, {-1, 0, 0, 0}};
    EXPECT_EQ(run([&] { norm_1d(one, nullptr, nullptr); }), V{"Normalise Image"});
    EXPECT_EQ(run([&] { superimpose_wires(one, nullptr, nullptr); }), V{"Superimpose every wire"});

    // The forms of a graph window (the scaling form ended as Cancel).
    open({{curve.img->inum, 0, 3, 0}});
    ASSERT_NE(wd, nullptr);
    EXPECT_EQ(run([&] { man_scale_1d(wd); }, 2), V{"Enter Manual Scaling"});
    EXPECT_EQ(run([&] { plot_options(mw); }).size(), 1u);
    EXPECT_EQ(run([&] { man_set_markers(mw); }).size(), 1u);

    // The picker of a remote server's sources (its Cancel ends with 0).
    static const bool clients = [] {
        clients_init();
        return true;
    }();
    (void)clients;
    ko_test::FakeCommandServer fake(ko_test::fake_command_server_script(),
                                    {"--source", "0:8:8:2:3", "--module", "good=0"});
    ASSERT_EQ(remote_window_create("fake", "127.0.0.1", fake.port()), 0);
    EXPECT_EQ(run([] { remote_display_unified(remote_window()); }, 0), V{"Pick data Source"});
    EXPECT_EQ(run([] { remote_display_module(remote_window()); }, 0), V{"Pick data Source"});
    walk_dialogs();
}

// The GTK dialogs, with the graph window and the remote server the long
// names left: every one shown and checked.  The Write Images dialog opens
// in a folder without numbering, where its "Change" button opens the
// folder chooser, then in one numbered already, where it shows its
// numbering fields and its Setup button opens "Setup Numbering".
void FormWalk::walk_dialogs() {
    dialog_walk::Dialogs dialogs;
    const dialog_walk::Watch watch(dialogs);
    remote_config_sys(remote_window());
    remote_button_new(remote_window());
    remote_button_save(remote_window());
    remote_button_load_append(remote_window());
    curve_options_dialog(mw, wd);

    ko_test::TempDir dir;
    const std::filesystem::path start = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::vector<Vector> list = {{wd->curve[0].img->inum, -1, 0, 0}, {-1, 0, 0, 0}};
    // Its "Change" button opens the chooser of the output folder.
    dialogs.then = [](GtkWidget *d) {
        std::vector<GtkWidget *> change;
        dialog_walk::find_widgets(
            d,
            [](GtkWidget *w) {
                return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
                       std::string(gtk_button_get_label(GTK_BUTTON(w))) == "Change";
            },
            change);
        if (d == ww.dialog && change.size() == 1) gtk_button_clicked(GTK_BUTTON(change[0]));
        return false;
    };
    write_image(list.data(), -1, -1, -1, -1, mw);
    // A prefix of the longest kind the index keeps (40 characters).
    ko_test::write_file(dir / "index.txt", "41 4\nWideWallMirrorWindowWideWallMirrorWindow\n");
    // Setup opens its dialog (checked and closed in turn); then the Write
    // Images dialog is closed.
    dialogs.then = [](GtkWidget *d) {
        if (d != ww.dialog || !ww.setup_button || !gtk_widget_get_mapped(ww.setup_button))
            return false;
        gtk_button_clicked(GTK_BUTTON(ww.setup_button));
        return false;
    };
    write_image(list.data(), -1, -1, -1, -1, mw);
    std::filesystem::current_path(start);
    EXPECT_EQ(dialogs.titles,
              (std::vector<std::string>{"Choose Remote System", "Choose Remote System", "Save File",
                                        "Please select a '.buttons' file for display",
                                        "Curve Options", "Write Images", "Choose Directory",
                                        "Write Images", "Setup Numbering"}));
    EXPECT_EQ(dialogs.faults, "");
}

// An image title of the longest kind the store keeps (80 characters).
std::string long_name(int i) {
    std::string name = "Wide Wall Mirror Window " + std::to_string(i) + " ";
    while (name.size() < 80) name += "MW";
    return name.substr(0, 80);
}

// The forms again with thirty-odd images of the longest names, 1D and 2D,
// and lists, messages and module names longer than any screen's width.
void FormWalk::walk_long_names() {
    std::vector<std::unique_ptr<MemImage>> images;
    for (int i = 0; i < 32; ++i) {
        images.push_back(std::make_unique<MemImage>(
            64, i % 4 == 0 ? 12 : 1, [](int x, int y) { return x + y; }, long_name(i).c_str()));
        if (i % 4 == 0) images.back()->img->disp_type = 2;
    }
    std::vector<std::string> strings;
    for (int i = 0; i < 40; ++i) strings.push_back(long_name(i) + long_name(i + 1));
    std::vector<const char *> choices;
    for (const std::string &t : strings) choices.push_back(t.c_str());
    choices.push_back(nullptr);
    std::vector<int> flags(strings.size());
    std::vector<int> inums(VY_MAX_IMAGES, -1);
    using V = std::vector<std::string>;

    EXPECT_EQ(run([&] { pick_list(0, 0, strings[0].c_str(), choices.data(), 1, nullptr); }).size(),
              1u);
    EXPECT_EQ(run([&] {
                  pick_multi_list(0, 0, strings[1].c_str(), choices.data(), flags.data(), nullptr);
              }).size(),
              1u);
    EXPECT_EQ(run([&] {
                  dialog_box(nullptr, "Yes", "No", "Maybe", "Never", "%s %s\n%s",
                             strings[0].c_str(), strings[1].c_str(), strings[2].c_str());
              }).size(),
              1u);
    EXPECT_EQ(run([&] { get_inum(images[1]->img->inum, 3, nullptr); }), V{"Select One Image"});
    EXPECT_EQ(run([&] { get_multi_inum(inums.data(), 0, nullptr); }), V{"Select multiple Images"});
    int replace = 0;
    EXPECT_EQ(run([&] { get_inum_multi_win(inums.data(), &replace, 2, nullptr); }),
              V{"Select multiple Images"});
    EXPECT_EQ(run([&] { mod_several(nullptr); }).size(), 1u);

    // Plot options naming a background and a flat field of long names.
    open({{images[1]->img->inum, 0, 3, 0}});
    ASSERT_NE(wd, nullptr);
    wd->bg_inum = images[2]->img->inum;
    wd->flat_field_inum = images[3]->img->inum;
    EXPECT_EQ(run([&] { plot_options(mw); }).size(), 1u);
    img_set_text(images[2]->img->title, "short background");
    img_set_text(images[2]->img->stitle, "");
    EXPECT_EQ(run([&] { plot_options(mw); }).size(), 1u);

    // A server with thirty-odd data modules of long names.
    std::vector<std::string> options;
    for (int i = 0; i < 34; ++i) options.insert(options.end(), {"--module", strings[i] + "=0"});
    ko_test::FakeCommandServer fake(ko_test::fake_command_server_script(), options);
    ASSERT_EQ(remote_window_create("long", "127.0.0.1", fake.port()), 0);
    EXPECT_EQ(run([] { remote_display_module(remote_window()); }, 0), V{"Pick data Source"});
}

// The multiple-image picker keeps its rows in their order from the top:
// the list, the replace box, the display type, the source, the buttons.
// With more images than its list shows at once, it still fits the screen.
TEST_F(FormLayout, MultipleImagePickerKeepsItsRowsInOrder) {
    std::vector<std::unique_ptr<MemImage>> images;
    for (int i = 0; i < 40; ++i)
        images.push_back(std::make_unique<MemImage>(
            32, 1, [](int x, int) { return x; }, "a"));
    std::vector<int> inums(VY_MAX_IMAGES, -1);
    int replace = 0;
    ASSERT_EQ(run([&] { get_inum_multi_win(inums.data(), &replace, 2, nullptr); }).size(), 1u);
    const Shown &s = walk.shown.back();
    ASSERT_EQ(s.rows.size(), 7u);
    EXPECT_EQ(s.rows[2].text, " Replace Current Windows");
    EXPECT_EQ(s.rows[3].text, "Prefered Display type");
    EXPECT_EQ(s.rows[4].text, "Source");
    // Each row lies wholly above the next one.
    for (int i = 1; i < 5; ++i)
        EXPECT_GE(s.rows[i].y, s.rows[i + 1].y + s.rows[i + 1].h) << "row " << i;
    EXPECT_GE(s.rows[4].y, s.rows[5].y + s.rows[5].h);
    EXPECT_EQ(layout_faults(s), "");
}

} // namespace
