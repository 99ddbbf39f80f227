// The image pickers, "Describe image" and "Discard image", and the file
// chooser, run in the test's process under a private X server and driven
// by clicks and typed keys.

#include "chooser_driver.h"
#include "form_driver.h"
#include "ko_test/tempdir.h"
#include "vyld/forms/file_chooser.h"
#include "vyld/store/image.h"
#include "vyld/store/image_pickers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace forms_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Ends the capture that CaptureStdout() began, so each call needs one such call before it.
std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

// Images and the register stack are global to the process, so both ends of a test empty them. In
// SetUp and TearDown alike, images are discarded while a register level is still open.
struct Pickers : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        load_form_colours();
        while (reg_stack >= 0) ms_oldreg();
        // The loop above leaves reg_stack negative; this opens the one level the test's images and
        // forms run under.
        ms_newreg();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        while (reg_stack >= 0) ms_oldreg();
    }
    // Returns the slot number, which is what the pickers return and get_image() takes. The 7 by 3
    // size reappears in the text expected of img_describe().
    static int make(const char *title, int disp_type, int image_type) {
        IMAGE *img = img_create();
        img_set_text(img->title, title);
        img_set_text(img->stitle, title);
        img->disp_type = disp_type;
        img->image_type = image_type;
        img->num_x = 7;
        img->num_y = 3;
        return img->inum;
    }
    // The titles the running picker lists.
    static std::vector<std::string> listed() {
        // Reads the live form through `local`, so it may be called only from a step while a picker
        // is up.
        std::vector<std::string> t;
        const FORM &l = local->form[1];
        for (int i = 0; i < l.max_strings; ++i) t.emplace_back(l.strings[i]);
        return t;
    }
    static Step line(int i) {
        // The position is worked out when the step runs: while the list of steps is being built
        // there is no form yet and `local` can't be read.
        return [i] {
            const FORM &l = local->form[1];
            return click(local->form_x + l.pos_x + 20,
                         local->form_y + l.pos_y + 16 * l.height - 16 * i - 8 + 8)();
        };
    }
    // String k of the radio box in row r.
    static Step radio(int r, int k) {
        return [r, k] {
            const FORM &f = local->form[r];
            // Strings are stacked from the top while y counts from the bottom, so the index is
            // turned round: of 3 strings, k = 0 gives i = 2 and y offset 55, k = 2 gives i = 0 and
            // offset 23.
            const int i = f.max_strings - k - 1;
            return click(local->form_x + f.pos_x + 20, local->form_y + f.pos_y + 16 * i + 16 + 7)();
        };
    }
    static Step ok() {
        return [] { return click_row(local->form[4])(); };
    }
};

TEST_F(Pickers, NoImagesMeansNoForm) {
    CaptureStdout();
    // Called without drive(): with no images both pickers must return by themselves, as no step
    // would ever close a form.
    EXPECT_EQ(get_inum(0, 0, nullptr), -1);
    int list[4];
    EXPECT_EQ(get_multi_inum(list, 0, nullptr), -1);
    const std::string out = captured_stdout();
    EXPECT_NE(out.find("No images exist yet, use some config options\n"), std::string::npos);
    EXPECT_EQ(local, nullptr);
}

TEST_F(Pickers, SingleListsTheDisplayTypeOrAllAndFollowsTheRadioBoxes) {
    // Display type 1 has two images, type 3 has one and type 2 none, so the calls below cover a
    // match, the fallback to all, and a clash with the image type.
    const int a = make("Module A", 1, IMG_TYPE_MODULE);
    const int b = make("File B", 3, IMG_TYPE_RAW_FILE);
    const int c = make("Internal C", 1, IMG_TYPE_MALLOC);
    std::vector<std::string> first, after_file, after_any;
    // -99 is neither a slot number nor the -1 of a cancel, so a picker that never returned shows
    // up.
    int r = -99;
    drive([&] { r = get_inum(b, 3, nullptr); }, {shown(), act([&] { first = listed(); }), ok()});
    EXPECT_EQ(first, std::vector<std::string>{"File B"});
    EXPECT_EQ(r, b);

    // No "1D XY" image: every image is listed; the suggestion is preselected.
    drive([&] { r = get_inum(c, 2, nullptr); }, {shown(), act([&] { first = listed(); }), ok()});
    // No line is clicked before OK, so the result can come only from the suggested image.
    EXPECT_EQ(first, (std::vector<std::string>{"Module A", "File B", "Internal C"}));
    EXPECT_EQ(r, c);

    // 2D and "File": none, so the display type goes back to Any.
    drive([&] { r = get_inum(a, 1, nullptr); },
          {shown(), radio(3, 1), until([] { return local->form[1].max_strings == 1; }), act([&] {
               // Read inside the step, since the next click changes the list again.
               after_file = listed();
               EXPECT_EQ(local->form[2].selected, 0);
           }),
           radio(3, 0), until([] { return local->form[1].max_strings == 3; }), line(2), ok()});
    // The wait for three lines depends on the reset to Any: with display type 1 still chosen, only
    // "Module A" and "Internal C" would be listed and line(2) would have nothing to hit.
    EXPECT_EQ(after_file, std::vector<std::string>{"File B"});
    EXPECT_EQ(r, c);

    // Cancel.
    drive([&] { r = get_inum(a, 0, nullptr); },
          {shown(), [] { return click_row(local->form[5])(); }});
    // The suggestion must not leak out as the result when the form is cancelled.
    EXPECT_EQ(r, -1);
}

TEST_F(Pickers, MultiReturnsTheMarkedImagesInListOrder) {
    const int a = make("Alpha", 1, IMG_TYPE_MODULE);
    make("Beta", 1, IMG_TYPE_MODULE);
    const int c = make("Gamma", 1, IMG_TYPE_MODULE);
    int list[8] = {};
    int r = -99;
    CaptureStdout();
    // The lines are marked bottom first to tell list order from click order. Each wait lets one
    // mark register before the next click.
    drive([&] { r = get_multi_inum(list, 0, nullptr); },
          {shown(), line(2), until([] { return local->form[1].multi_select[2] == 1; }), line(0),
           until([] { return local->form[1].multi_select[0] == 1; }), ok()});
    const std::string out = captured_stdout();
    // Fatal on failure, because the entries checked below are filled only if two images came back.
    ASSERT_EQ(r, 2);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], c);
    EXPECT_NE(out.find("Image:Alpha, inum " + std::to_string(a) + "\n"), std::string::npos);
    EXPECT_NE(out.find("Image:Gamma, inum " + std::to_string(c) + "\n"), std::string::npos);
}

TEST_F(Pickers, DescribeAndDiscardThePickedImage) {
    make("Alpha", 1, IMG_TYPE_MODULE);
    const int b = make("Beta", 3, IMG_TYPE_ASCII);
    CaptureStdout();
    drive([] { img_describe(nullptr); }, {shown(), line(1), ok()});
    const std::string out = captured_stdout();
    // The 9 is the code expected for IMG_TYPE_ASCII; the match stops before the value of the data
    // type code, which is left open.
    EXPECT_NE(out.find("Image Title       = Beta\nImage Short Title = Beta\nImage size        = "
                       "7,3\nImage type code   = 9\nDATA type code    = "),
              std::string::npos)
        << out;

    drive([] { img_discopt(nullptr); }, {shown(), line(1), ok()});
    EXPECT_EQ(get_image(b), nullptr);
    // Cancel discards nothing.
    drive([] { img_discopt(nullptr); }, {shown(), [] { return click_row(local->form[5])(); }});
    // Only Alpha is left: Beta went with OK, and a discard on Cancel would have made this 0.
    int left = 0;
    for (IMAGE *img : images) left += img != nullptr;
    EXPECT_EQ(left, 1);
}

// ---- The file chooser.

struct Chooser : ::testing::Test {
    // The chooser can change the working directory of the whole process. `start` is taken before
    // the test body runs, and TearDown goes back there before `dir` is destroyed.
    ko_test::TempDir dir;
    std::filesystem::path start = std::filesystem::current_path();
    void SetUp() override { gtkx::start(); }
    void TearDown() override { std::filesystem::current_path(start); }
};

TEST_F(Chooser, Display2DWithYTReturnsTheOrderAndMovesToTheFilesDirectory) {
    std::filesystem::create_directories(dir.path() / "run1");
    const std::string file = (dir.path() / "run1" / "a.det").string();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // chooser opens.
    std::ofstream(file) << "x";
    char name[FNAME_MAX] = "untouched";
    int r = -99;
    CaptureStdout();
    drive([&] { r = get_fname(".det", name, nullptr); },
          {chooser_shown(), act([&] {
               // Emptied first, so that the typed path is the whole entry and isn't added to text
               // already there.
               gtk_entry_set_text(GTK_ENTRY(GTK_FILE_SELECTION(chooser())->selection_entry), "");
           }),
           [&] {
               return gtkx::xdo({"type", "--delay", "5", file});
           },
           until([&] {
               // Typed keys arrive as X events some time after xdotool has sent them; pressing a
               // button sooner could return half a path.
               return file ==
                      gtk_entry_get_text(GTK_ENTRY(GTK_FILE_SELECTION(chooser())->selection_entry));
           }),
           press_button("Y/T"), press_button("Display 2D")});
    const std::string out = captured_stdout();
    // The display button gives the low 16 bits and the order the part above: 2 + 3 * 65536 =
    // 196610, the code printed below.
    EXPECT_EQ(r, 2 + 3 * 65536);
    EXPECT_STREQ(name, file.c_str());
    EXPECT_EQ(std::filesystem::current_path(), dir.path() / "run1");
    EXPECT_NE(out.find("Returning File name '" + file + "'\nReturning Code 196610\n"),
              std::string::npos)
        << out;
}

TEST_F(Chooser, CancelAndOverlongNamesLeaveBufferAndDirectory) {
    char name[FNAME_MAX] = "untouched";
    int r = -99;
    drive([&] { r = get_fname(nullptr, name, nullptr); },
          {chooser_shown(), press_button("gtk-cancel")});
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(std::filesystem::current_path(), start);

    const std::string longname = (dir.path() / std::string(1100, 'n')).string();
    drive([&] { r = get_fname(nullptr, name, nullptr); },
          {chooser_shown(), act([&] {
               // Set directly, as typing over 1100 characters at 5 ms each would take more than
               // five seconds.
               gtk_entry_set_text(GTK_ENTRY(GTK_FILE_SELECTION(chooser())->selection_entry),
                                  longname.c_str());
           }),
           press_button("gtk-ok")});
    // OK on an overlong name gives the same result as Cancel, and neither the buffer nor the
    // directory is half updated.
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(std::filesystem::current_path(), start);
}

TEST_F(Chooser, NamesUnderDevShmKeepTheDirectory) {
    char name[FNAME_MAX] = {};
    int r = -99;
    drive([&] { r = get_fname(nullptr, name, nullptr); },
          {chooser_shown(), act([&] {
               gtk_entry_set_text(GTK_ENTRY(GTK_FILE_SELECTION(chooser())->selection_entry),
                                  "/dev/shm/some_module");
           }),
           press_button("Display 1D")});
    // Without "Y/T" the upper part stays 0, leaving the bare code of "Display 1D".
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(name, "/dev/shm/some_module");
    // Unlike the file in run1 above, accepting this name doesn't move the process to the name's
    // directory.
    EXPECT_EQ(std::filesystem::current_path(), start);
}

} // namespace
