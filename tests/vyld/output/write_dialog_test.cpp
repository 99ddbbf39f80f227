// The Write Images dialog in the test's process, driven through X: whole
// images and rows written with and without numbering, the directory
// choices, comments, images of different sizes, a declined overwrite and
// a region outside the image, and the part of a 2D view's image in a box
// dragged on the view.

#include "common/unique_fd.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"
#include "module_writer.h"
#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/output/file_index.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/view2d.h"
#include "vyld/views/main_loop.h"
#include "write_driver.h"
#include "xkit/xkit.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Image a shown in a 2D view of its own, on the screen and enlarged: the
// view, or null (with a failure said) when it did not come.
WIN2D *shown_2d_view(int a) {
    EXPECT_GE(dis_2d_pal(a, 1, 1, nullptr), 0);
    WIN2D *wd = nullptr;
    for (auto &v : win_list)
        if (v && v->wtype == VY_IMAGE2D && v->img == get_image(a)) wd = as_win2d(v.get());
    if (!wd) {
        ADD_FAILURE() << "no 2D view of image " << a;
        return nullptr;
    }
    const bool shown = gtkx::pump_until([&] {
        GdkWindow *w = gtk_widget_get_window(wd->win_id.on_screen);
        return w && gdk_window_is_viewable(w) && wd->x_rep > 1;
    });
    EXPECT_TRUE(shown) << "the 2D view of image " << a << " never came on the screen";
    return shown ? wd : nullptr;
}

using namespace write_test;
using ko_test::read_file;
using ko_test::write_file;

struct WriteDialog : WriteFixture {};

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
    // Looking at the directory's numbering makes no index.
    EXPECT_FALSE(std::filesystem::exists(dir / "index.txt"));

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

// An unnumbered name joins a folder that ends in "\" (a folder of an FTP
// server of another system) with no "/" between them.
TEST_F(WriteDialog, AFolderEndingInABackslashTakesNoSlash) {
    const int a = module(5, 3, 0);
    const std::string folder = dir.path().string() + "/d\\";
    std::string out;
    const int r =
        run(listed({{a, -1}}), -1, -1, -1, -1,
            {dialog_shown(), press(ww.file_type[1]), press(ww.ascii_type[0]),
             set_text(ww.dir_entry, folder), act([] { gtk_widget_activate(ww.dir_entry); }),
             press(ww.numbering[0]), set_text(ww.name_field, "x"), press_stock("gtk-ok")},
            &out);
    ASSERT_EQ(r, 0) << out;
    EXPECT_EQ(read_file(dir / "d\\x.asc"), "0 10 20\n1 11 21\n2 12 22\n3 13 23\n4 14 24\n");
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

// A numbered write keeps the index's prefix line, empty or not.
TEST_F(WriteDialog, ANumberedWriteKeepsTheIndexPrefixLine) {
    struct Case {
        const char *before, *after, *file;
    };
    const Case cases[] = {{"8 3\n", "9 3\n\n", "009.asc"},
                          {"8 3\n\n", "9 3\n\n", "009.asc"},
                          {"8 2\nrun\n", "9 2\nrun\n", "run09.asc"}};
    const int a = module(5, 3, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        write_file(dir / "index.txt", c.before);
        const int r = run(
            listed({{a, -1}}), -1, -1, -1, -1,
            {dialog_shown(), set_text(ww.dir_entry, dir.path().string()),
             act([] { gtk_widget_activate(ww.dir_entry); }),
             until([] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ww.numbering[1])); }),
             press(ww.file_type[1]), set_text(ww.name_field, ""), press_stock("gtk-ok")});
        ASSERT_EQ(r, 0);
        EXPECT_EQ(read_file(dir / "index.txt"), c.after);
        EXPECT_TRUE(std::filesystem::remove(dir / c.file));
    }
}

// Another program keeps the index's lock: a numbered write waits for it a
// few seconds at most, then says it failed in a box, writing no file and
// taking no number; with the lock free the next write takes the number.
TEST_F(WriteDialog, ANumberedWriteGivesUpOnALockAnotherProgramKeeps) {
    using namespace std::chrono_literals;
    write_file(dir / "index.txt", "8 3\n\n");
    // An open file description's lock stands for the other program's: it
    // conflicts with this process's own record locks.  It is taken once the
    // dialog has read the folder's numbering.
    ko::unique_fd held(::open((dir / "index.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    std::chrono::steady_clock::time_point locked{};
    const auto lock = [&] {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(held.get(), F_OFD_SETLK, &whole), 0);
        locked = std::chrono::steady_clock::now();
    };
    const int a = module(5, 3, 0);
    const auto numbered = [&](std::vector<Step> before_ok, std::vector<Step> after_ok) {
        std::vector<Step> steps{
            dialog_shown(),
            set_text(ww.dir_entry, dir.path().string()),
            act([] { gtk_widget_activate(ww.dir_entry); }),
            until([] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ww.numbering[1])); }),
            press(ww.file_type[1]),
            set_text(ww.name_field, "")};
        steps.insert(steps.end(), before_ok.begin(), before_ok.end());
        steps.push_back(press_stock("gtk-ok"));
        steps.insert(steps.end(), after_ok.begin(), after_ok.end());
        return run(listed({{a, -1}}), -1, -1, -1, -1, steps);
    };
    EXPECT_NE(numbered({act(lock)}, {answer("OK")}), 0);
    const auto waited = std::chrono::steady_clock::now() - locked;
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, ko_test::late(5s));
    EXPECT_EQ(read_file(dir / "index.txt"), "8 3\n\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "009.asc"));
    EXPECT_FALSE(std::filesystem::exists(dir / "koserver.log"));

    held.reset();
    ASSERT_EQ(numbered({}, {}), 0);
    EXPECT_EQ(read_file(dir / "index.txt"), "9 3\n\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "009.asc"));
}

// While a numbered write waits for another program's lock of the index,
// continuous update goes on drawing (and runs no command): a module changed
// during the wait is on the screen before the lock is given back, so the
// write then takes its number instead of giving up.
TEST_F(WriteDialog, TheDisplayGoesOnWhileANumberedWriteWaitsForTheLock) {
    static const bool colours = [] {
        pal_lin_false_col(0);
        pal_popup();
        pal_graph();
        ACsetgraphcolours();
        return true;
    }();
    (void)colours;
    write_file(dir / "index.txt", "8 3\n\n");
    ko::unique_fd held(::open((dir / "index.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    const int a = module(8, 8, 0); // 0 .. 77: the top of the scale at 77
    struct CloseViews {
        ~CloseViews() {
            enb_rt = 0;
            set_index_wait_display(nullptr);
            for (auto &m : main_win)
                if (m) gtk_widget_destroy(m->gtk_window);
            gtkx::serve_pending();
        }
    } close_views;
    WIN2D *wd = shown_2d_view(a);
    ASSERT_NE(wd, nullptr);
    const xkit::Window area = gdk_x11_drawable_get_xid(gtk_widget_get_window(wd->win_id.on_screen));
    const int px = wd->x_rep / 2, py = wd->y_rep / 2; // a corner cell of the image
    enb_rt = 1;
    set_index_wait_display(rt_pass_while_waiting);

    // Once the dialog has read the folder's numbering the other program
    // takes the lock and the module rises above the scale everywhere; the
    // lock is given back when the view shows it (in the top colour, white).
    std::atomic<bool> seen{false};
    std::thread watcher;
    const auto lock_and_change = [&] {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(held.get(), F_OFD_SETLK, &whole), 0);
        for (unsigned y = 0; y < 8; ++y)
            for (unsigned x = 0; x < 8; ++x) modules.back()->set<std::int32_t>(x, y, 0, 1000);
        watcher = std::thread([&] {
            xkit::XConnection x(gtkx::x_server().display());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!seen && std::chrono::steady_clock::now() < deadline) {
                seen = x.pixel(area, px, py) == 0xffffff;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            held.reset();
        });
    };
    const int r =
        run(listed({{a, -1}}), -1, -1, -1, -1,
            {dialog_shown(),
             // Clear of the view.
             act([&] { gtk_window_move(GTK_WINDOW(ww.dialog), 2 * wd->x_rep, 0); }),
             set_text(ww.dir_entry, dir.path().string()),
             act([] { gtk_widget_activate(ww.dir_entry); }),
             until([] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ww.numbering[1])); }),
             press(ww.file_type[1]), set_text(ww.name_field, ""), act(lock_and_change),
             press_stock("gtk-ok")});
    if (watcher.joinable()) watcher.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_file(dir / "index.txt"), "9 3\n\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "009.asc"));
}

// "Specify" empties the folder field: a folder not yet typed is asked
// nothing (no index is made or read at the root), and the numbering shows
// what it shows of a folder without an index, not the last folder's.
TEST_F(WriteDialog, AnEmptyFolderFieldIsAskedNothing) {
    write_file(dir / "index.txt", "41 4\nrun\n");
    const std::filesystem::path root_index = "/index.txt";
    const auto root_state = [&] {
        std::error_code e;
        const auto t = std::filesystem::last_write_time(root_index, e);
        return e ? std::string("none")
                 : read_file(root_index) + std::to_string(t.time_since_epoch().count());
    };
    const std::string root_before = root_state();
    const auto shows = [](const char *prefix, const char *seq) {
        return until([=] {
            return std::string(gtk_entry_get_text(GTK_ENTRY(ww.prefix_field))) == prefix &&
                   std::string(gtk_entry_get_text(GTK_ENTRY(ww.seq_field))) == seq;
        });
    };
    const int a = module(5, 3, 0);
    const int r = run(listed({{a, -1}}), -1, -1, -1, -1,
                      {dialog_shown(), press(ww.numbering[2]), shows("run", "0041"),
                       act([] { gtk_combo_box_set_active(GTK_COMBO_BOX(ww.dir_combo), 2); }),
                       until([] { return !*gtk_entry_get_text(GTK_ENTRY(ww.dir_entry)); }),
                       press(ww.numbering[2]), shows("", "-01"), press_stock("gtk-cancel")});
    EXPECT_EQ(r, 1);
    EXPECT_EQ(root_state(), root_before);
    EXPECT_EQ(read_file(dir / "index.txt"), "41 4\nrun\n");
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
    // A numbered write not made whole records nothing: the index is not
    // taken, no entry is logged, and the file already written goes again.
    EXPECT_FALSE(std::filesystem::exists(dir / "007000.asc"));
    EXPECT_EQ(read_file(dir / "007001.asc"), "keep me\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "007002.asc"));
    EXPECT_FALSE(std::filesystem::exists(dir / "koserver.log"));
    EXPECT_EQ(read_file(dir / "index.txt"), "6 3\n\n");

    // "User" with a corner outside the image: refused before a number is taken.
    const int r2 =
        run(listed({{a, -1}}), 1, 1, 2, 2,
            {dialog_shown(), set_text(ww.reg_entry[1], "5"), press_stock("gtk-ok"), answer("OK")});
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(read_file(dir / "index.txt"), "6 3\n\n");
}

// A numbered write whose file cannot be made (its folder does not exist)
// spends no number and logs nothing; the next write takes that number.
TEST_F(WriteDialog, AFailedNumberedWriteSpendsNoNumberAndLogsNothing) {
    const int a = module(5, 3, 0);
    const auto write_named = [&](const char *suffix, std::vector<Step> more) {
        std::vector<Step> steps{
            dialog_shown(),         press(ww.file_type[1]),          press(ww.ascii_type[0]),
            press(ww.numbering[1]), set_text(ww.name_field, suffix), press_stock("gtk-ok")};
        steps.insert(steps.end(), more.begin(), more.end());
        return run(listed({{a, -1}}), -1, -1, -1, -1, steps);
    };
    EXPECT_NE(write_named("none/x", {answer("OK")}), 0);
    // Nothing made: no file, no index, no log.
    EXPECT_TRUE(ko_test::names_in(dir.path()).empty());

    ASSERT_EQ(write_named("ok", {}), 0);
    EXPECT_EQ(read_file(dir / "index.txt"), "0 3\n\n");
    const std::string log = read_file(dir / "koserver.log");
    EXPECT_NE(log.find("File=000_ok.asc\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("none"), std::string::npos) << log;
    EXPECT_EQ(read_file(dir / "000_ok.asc").substr(0, 7), "0 10 20");
}

// The running "Setup Numbering" dialog, or null.
GtkWidget *setup_dialog() {
    GtkWidget *found = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next) {
        const gchar *t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && std::string(t) == "Setup Numbering" && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

// Fills the Setup dialog's Prefix, Seq Number and Num Digits and presses OK.
Step setup_with(std::string prefix, std::string seq, std::string digits) {
    return [=] {
        GtkWidget *d = setup_dialog();
        if (!d) return false;
        GtkWidget *area = gtk_dialog_get_content_area(GTK_DIALOG(d));
        GList *kids = gtk_container_get_children(GTK_CONTAINER(area));
        GtkWidget *table = GTK_WIDGET(kids->data);
        g_list_free(kids);
        // The table lists its children last-attached first.
        std::vector<GtkWidget *> entries;
        GList *cells = gtk_container_get_children(GTK_CONTAINER(table));
        for (GList *l = cells; l; l = l->next)
            if (GTK_IS_ENTRY(l->data)) entries.insert(entries.begin(), GTK_WIDGET(l->data));
        g_list_free(cells);
        gtk_entry_set_text(GTK_ENTRY(entries.at(0)), prefix.c_str());
        gtk_entry_set_text(GTK_ENTRY(entries.at(1)), seq.c_str());
        gtk_entry_set_text(GTK_ENTRY(entries.at(2)), digits.c_str());
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        return true;
    };
}

TEST_F(WriteDialog, SetupNumberingInstallsPrefixNumberAndDigits) {
    write_file(dir / "index.txt", "41 4\nrun\n");
    const int a = module(5, 3, 0);
    // Digits beyond 64 are refused; then 50, 2 digits and prefix x.
    const int r = run(
        listed({{a, -1}}), -1, -1, -1, -1,
        {dialog_shown(), press(ww.setup_button), setup_with("x", "60", "65"), answer("OK"),
         until([] { return !setup_dialog(); }), press(ww.setup_button), setup_with("x", "50", "2"),
         until([] { return std::string(gtk_entry_get_text(GTK_ENTRY(ww.seq_field))) == "50"; }),
         press_stock("gtk-cancel")});
    EXPECT_EQ(r, 1);
    EXPECT_EQ(read_file(dir / "index.txt"), "49 2\nx\n");
}

TEST_F(WriteDialog, PartialImageOfABoxDraggedOnTheView) {
    static const bool colours = [] {
        pal_lin_false_col(0);
        pal_popup();
        pal_graph();
        ACsetgraphcolours();
        return true;
    }();
    (void)colours;
    const int a = module(8, 8, 0);
    // The view's window goes before the fixture discards the image.
    struct CloseViews {
        ~CloseViews() {
            for (auto &m : main_win)
                if (m) gtk_widget_destroy(m->gtk_window);
            gtkx::serve_pending();
        }
    } close_views;
    WIN2D *wd = shown_2d_view(a);
    ASSERT_NE(wd, nullptr);
    // xdotool on the view at the centre of image pixel (i, j), then `then`.
    auto at = [wd](int i, int j, std::vector<std::string> then) -> Step {
        return [=] {
            std::vector<std::string> args{"mousemove", "--window", gtkx::xid(wd->win_id.on_screen),
                                          std::to_string(i * wd->x_rep + wd->x_rep / 2),
                                          std::to_string(j * wd->y_rep + wd->y_rep / 2)};
            args.insert(args.end(), then.begin(), then.end());
            return gtkx::xdo(args);
        };
    };
    auto write_box = [&](std::vector<Step> steps) {
        steps.insert(steps.begin(), [wd] {
            return gtkx::xdo({"windowraise", gtkx::xid(wd->win_id.window)});
        });
        int r = -99;
        cur_win = wd;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(drive([&] { r = write_reg(nullptr); }, std::move(steps)));
        const std::string out = (std::fflush(stdout), testing::internal::GetCapturedStdout());
        EXPECT_EQ(ww.dialog, nullptr);
        return std::make_pair(r, out);
    };

    // Left with the right button: no dialog, nothing written.
    EXPECT_EQ(write_box({at(4, 4, {"click", "3"})}).first, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A box dragged from pixel (5, 6) to (2, 1) writes columns 2..5 of
    // those six rows as plain ASCII.
    const auto [r, out] = write_box(
        {at(5, 6, {"mousedown", "1"}), at(3, 3, {}), at(2, 1, {"mouseup", "1"}),
         from_working_folder(), dialog_shown(), press(ww.file_type[1]), press(ww.ascii_type[0]),
         set_text(ww.name_field, "box.txt"), press_stock("gtk-ok")});
    ASSERT_EQ(r, 0) << out;
    EXPECT_EQ(read_file(dir / "box.txt"),
              "12 22 32 42 52 62\n13 23 33 43 53 63\n14 24 34 44 54 64\n15 25 35 45 55 65\n");
}

} // namespace
