// The data-module menu in the test's process: modules picked in the file
// chooser in a chosen display order and shown from it, names outside
// /dev/shm refused, and a numbered series of modules asked for by the
// "Headed data module 0..n" form, whose texts become its next defaults.

#include "forms/chooser_driver.h"
#include "forms/form_driver.h"
#include "ko_test/tempdir.h"
#include "module_writer.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/menus.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/shell/menus.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/common/views.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace forms_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using vyld_test::ModuleWriter;

std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

int image_count() {
    int n = 0;
    for (IMAGE *img : images) n += img != nullptr;
    return n;
}

struct ModMenu : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        load_form_colours();
        while (reg_stack >= 0) ms_oldreg();
        ms_newreg();
        max_img_buffer = glob_maxbuff = 1 << 22;
        if (!keep) {
            keep = main_win[std::size_t(create_main_win("keep", 0))].get();
            set_main_win_menubar(keep, root_menubar, nullptr, nullptr);
            keep->scrn_state = 100;
        }
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        while (reg_stack >= 0) ms_oldreg();
    }
    static inline MainWin *keep = nullptr;

    // Runs select_data_modules with `name` typed into the chooser, then the
    // radio button and the closing button pressed.
    int pick(const std::string &name, const std::string &order, const std::string &button) {
        int r = -99;
        EXPECT_TRUE(drive([&] { r = select_data_modules(nullptr); },
                          {chooser_shown(), act([&] {
                               gtk_entry_set_text(
                                   GTK_ENTRY(GTK_FILE_SELECTION(chooser())->selection_entry),
                                   name.c_str());
                           }),
                           press_button(order), press_button(button)}));
        return r;
    }
};

TEST_F(ModMenu, PickedModuleOpensInTheChosenOrderAndShows) {
    ModuleWriter m(DATA_LONG, 4, 3, 5);
    for (unsigned t = 0; t < 5; ++t)
        for (unsigned y = 0; y < 3; ++y)
            for (unsigned x = 0; x < 4; ++x) m.set<std::int32_t>(x, y, t, 100 * x + 10 * y + t);
    CaptureStdout();
    EXPECT_EQ(pick("/dev/shm/" + m.name.name, "Y/T", "Display 2D"), 0);
    captured_stdout();
    // Y/T: frames run along the module's x; each image is ny x nt.
    ASSERT_EQ(image_count(), 4);
    IMAGE *f0 = get_image(0), *f2 = get_image(2);
    EXPECT_EQ(f0->num_x, 3);
    EXPECT_EQ(f0->num_y, 5);
    EXPECT_EQ(f0->img_priv.mod.disp_order, DispModYT);
    EXPECT_EQ(f2->getintusr(f2, 1, 4, 1)[0], 200 + 10 + 4);
    // Shown from the chooser: frame 0 in a 2D view.
    MainWin *mw = find_win_by_img(f0);
    ASSERT_NE(mw, nullptr);
    EXPECT_EQ(find_win_by_img(get_image(1)), nullptr);
}

TEST_F(ModMenu, Display1DShowsAGraphAndNamesOutsideDevShmAreRefused) {
    ModuleWriter m(DATA_FLOAT, 6, 1);
    CaptureStdout();
    EXPECT_EQ(pick("/dev/shm/" + m.name.name, "X/Y", "Display 1D"), 0);
    captured_stdout();
    ASSERT_EQ(image_count(), 1);
    EXPECT_NE(find_win_by_img(get_image(0)), nullptr);

    ko_test::TempDir dir;
    const std::string outside = (dir / "not_a_module").string();
    CaptureStdout();
    EXPECT_EQ(pick(outside, "X/Y", "Display 2D"), 0);
    const std::string out = captured_stdout();
    EXPECT_NE(out.find("Invalid Shared Memory (Data module) name '" + outside + "'\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(image_count(), 1);
}

// Replaces the text of entry row `row` of the running form.
std::vector<Step> retype(int row, const std::string &text) {
    return {[row] {
                const FORM &f = local->form[row];
                const int x =
                    local->form_x + f.pos_x + static_cast<int>(std::strlen(f.text)) * 10 + 5;
                return click(x, local->form_y + f.pos_y + 8)();
            },
            until([] { return local->curr_text_entry != nullptr; }),
            keys({"Home"}),
            ctrl('k'),
            type(text),
            keys({"Return"}),
            until([] { return local->curr_text_entry == nullptr; })};
}

Step ok_button() {
    return [] { return click_row(local->form[4])(); };
}

TEST_F(ModMenu, NumberedSeriesFromTheFormAndItsRememberedTexts) {
    const std::string root = "kser" + std::to_string(::getpid()) + "n";
    ModuleWriter one(DATA_LONG, 2, 2, 0, {}, root + "1");
    ModuleWriter three(DATA_LONG, 2, 2, 0, {}, root + "3");
    std::vector<Step> steps{shown()};
    for (auto &s : retype(1, root)) steps.push_back(s);
    for (auto &s : retype(2, "1")) steps.push_back(s);
    for (auto &s : retype(3, "3")) steps.push_back(s);
    steps.push_back(ok_button());
    int r = -99;
    CaptureStderr();
    EXPECT_TRUE(drive([&] { r = mod_several(nullptr); }, steps));
    std::string err = GetCapturedStderr();
    EXPECT_EQ(r, 3);
    EXPECT_EQ(image_count(), 2);
    EXPECT_NE(err.find("Cannot link to data module " + root + "2\n"), std::string::npos) << err;

    // The texts are the next defaults: OK alone opens the same series,
    // whose images exist already.
    CaptureStdout();
    EXPECT_TRUE(drive([&] { r = mod_several(nullptr); }, {shown(), ok_button()}));
    const std::string out = captured_stdout();
    EXPECT_EQ(r, 3);
    EXPECT_EQ(image_count(), 2);
    EXPECT_NE(out.find("Already connected to module '" + root + "3'"), std::string::npos) << out;

    // A first number that is no number; Cancel returns its code.
    steps = {shown()};
    for (auto &s : retype(2, "-")) steps.push_back(s);
    steps.push_back(ok_button());
    CaptureStderr();
    EXPECT_TRUE(drive([&] { r = mod_several(nullptr); }, steps));
    err = GetCapturedStderr();
    EXPECT_EQ(r, 1);
    EXPECT_NE(err.find("Cannot understand First = -\n"), std::string::npos) << err;
    EXPECT_TRUE(drive([&] { r = mod_several(nullptr); },
                      {shown(), [] { return click_row(local->form[5])(); }}));
    EXPECT_EQ(r, 1);
}

} // namespace
