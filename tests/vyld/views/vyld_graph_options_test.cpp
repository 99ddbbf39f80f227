// The plot options dialog, the title typed on the terminal and the
// frame-timing option of a graph window, run in the test's process and
// driven through X.

#include "graph_fixture.h"
#include "ko_test/tempdir.h"
#include "vyld/frame/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using namespace graph_test;
using namespace forms_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Rows of the plot options form.
constexpr int kBackground = 1, kScaling = 6, kFixed = 7, kLeft = 8, kRight = 9, kSmooth = 16,
              kCalChan = 17, kLog = 21, kLogMin = 22, kXBinary = 23, kWhite = 25, kOk = 29,
              kCancel = 30;

// Each helper returns a step, a closure that drive runs while plot_options has its form up. The
// steps reach that form through the global `local`, so they must look rows up when they run, not
// when the step list is built.
struct PlotOptions : GraphFixture {
    static Step press(int r) {
        return [r] { return click_row(local->form[r])(); };
    }
    // Choice k of the radio box in row r.
    static Step radio(int r, int k) {
        // Choice 0 gets the largest y offset and the last choice the smallest. With two strings,
        // choice 1 gives i = 0 and clicks 23 past pos_y, while choice 0 gives i = 1 and clicks 39
        // past it.
        return [r, k] {
            const FORM &f = local->form[r];
            const int i = f.max_strings - k - 1;
            return click(local->form_x + f.pos_x + 20, local->form_y + f.pos_y + 16 * i + 16 + 7)();
        };
    }
    // Returns a copy that ends at the first NUL, so a test can keep it after the form has closed.
    static std::string text(int r) { return local->form[r].text_entry.data(); }
    // The text of entry r replaced by `typed` and entered.
    static std::vector<Step> retype(int r, const std::string &typed) {
        // Keys sent before the entry is active would be lost to it, hence the wait. End puts the
        // caret behind the old text, so that the 24 BackSpaces erase it; an old text of more than
        // 24 characters would leave its beginning in front of `typed`.
        std::vector<Step> s{click_entry(r), until([] { return local->curr_text_entry != nullptr; }),
                            keys({"End"}), keys(std::vector<std::string>(24, "BackSpace"))};
        if (!typed.empty()) s.push_back(type(typed));
        s.push_back(keys({"Return"}));
        // Return closes the entry, and waiting for that lets several retype sequences follow one
        // another, or an OK press come next, without overlapping.
        s.push_back(until([] { return local->curr_text_entry == nullptr; }));
        return s;
    }
    // The fields the dialog edits.
    static std::vector<double> fields(const WIN1D *w) {
        // Everything is turned into double so that one vector comparison covers fields of
        // different types. The rows of the flat field, the title and the global graph colours are
        // not in it; a test that cares about those must check them itself.
        return {double(w->bg_inum),
                double(w->bg_row),
                w->bg_scale,
                double(w->bg_scale_min_x),
                double(w->bg_scale_max_x),
                double(w->flat_field_inum),
                double(w->normalise),
                double(w->smooth),
                double(w->log_y),
                w->log_min,
                double(w->x_binary),
                double(w->y_binary),
                double(w->legend_on),
                double(w->logic_analyser_mode)};
    }
    // A graph of a ramp of 256 points (0..255) with a background of ones
    // (its image number set, `bg_scale` as given): the start of each case.
    std::unique_ptr<MemImage> data, bg;
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well. The images are held in members because the window goes on using them after the
    // helper returns.
    void open_ramp_over_ones(double bg_scale) {
        data = std::make_unique<MemImage>(256, 1, [](int x, int) { return x; });
        bg = std::make_unique<MemImage>(256, 1, [](int, int) { return 1; });
        open({{data->img->inum, 0, 0, 0}});
        ASSERT_NE(wd, nullptr);
        // The background goes straight into the window after it is opened, so the dialog finds it
        // as existing state. A negative bg_scale stands for automatic scaling, any other value
        // used here is the fixed factor.
        wd->bg_inum = bg->img->inum;
        wd->bg_scale = bg_scale;
    }
};

TEST_F(PlotOptions, TheFormShowsTheWindowAndCancelChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(open_ramp_over_ones(-1));
    wd->smooth = 4;
    // Both ends lie beyond the last channel, 255. Cancel must leave them so, and the form shows
    // them unaltered; only OK brings them into range.
    wd->bg_scale_min_x = 300;
    wd->bg_scale_max_x = 400;
    const auto before = fields(wd);
    std::string smooth, left, right;
    int scaling = -1, r = -99;
    // The texts are copied by a step before Cancel is pressed, as the form can be read only while
    // it is running.
    ASSERT_TRUE(drive([&] { r = plot_options(mw); }, {shown(), act([&] {
                                                          smooth = text(kSmooth);
                                                          left = text(kLeft);
                                                          right = text(kRight);
                                                          scaling = local->form[kScaling].selected;
                                                      }),
                                                      press(kCancel)}));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(smooth, "5"); // 4 channels are shown as the 5 they span
    EXPECT_EQ(left, "300");
    EXPECT_EQ(right, "400");
    EXPECT_EQ(scaling, 1);
    EXPECT_EQ(fields(wd), before);

    // OK keeps the automatic range inside the 256 channels of the
    // background.
    ASSERT_TRUE(drive([&] { r = plot_options(mw); }, {shown(), press(kOk)}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(wd->bg_scale, -1);
    // The right end 400 is limited to the last channel, 255, and the left end 300 to one below it,
    // 254, so the range still spans two channels.
    EXPECT_EQ(wd->bg_scale_min_x, 254);
    EXPECT_EQ(wd->bg_scale_max_x, 255);
    // OK stores what the field showed, 5, and not the 4 the window held before.
    EXPECT_EQ(wd->smooth, 5);
}

TEST_F(PlotOptions, AutomaticScalingProposesARangeAndTheBoxesApply) {
    ASSERT_NO_FATAL_FAILURE(open_ramp_over_ones(2));
    // With no usable left end in the window, choosing automatic scaling has to fill in both ends
    // itself: 232 and 248 for this ramp. The fixed factor is read first, before the radio box is
    // switched.
    wd->bg_scale_min_x = -1;
    std::string fixed, left, right;
    int r = -99;
    ASSERT_TRUE(drive([&] { r = plot_options(mw); },
                      {shown(), act([&] { fixed = text(7); }), radio(kScaling, 1),
                       until([] { return local->form[kScaling].selected == 1; }), act([&] {
                           left = text(kLeft);
                           right = text(kRight);
                       }),
                       press(kLog), press(kXBinary), press(kWhite),
                       until([] { return local->form[kWhite].selected == 1; }), press(kOk)}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fixed, "2");
    EXPECT_EQ(left, "232");
    EXPECT_EQ(right, "248");
    EXPECT_EQ(wd->bg_scale, -1);
    EXPECT_EQ(wd->bg_scale_min_x, 232);
    EXPECT_EQ(wd->bg_scale_max_x, 248);
    EXPECT_EQ(wd->log_y, 1);
    EXPECT_EQ(wd->log_min, 1);
    EXPECT_EQ(wd->x_binary, 1);
    // These colours are globals, not fields of the window, so the white setting outlasts the
    // dialog and the next one opens with its box ticked.
    EXPECT_EQ(col_grf_back, 239);
    EXPECT_EQ(col_grf_text, 0);

    // The background box unticked switches the background off.
    bool white = false;
    ASSERT_TRUE(
        drive([&] { r = plot_options(mw); },
              {shown(), act([&] { white = local->form[kWhite].selected == 1; }), press(kBackground),
               until([] { return local->form[kBackground].selected == 0; }), press(kWhite),
               until([] { return local->form[kWhite].selected == 0; }), press(kOk)}));
    EXPECT_TRUE(white); // kept from the last use
    EXPECT_EQ(wd->bg_inum, -1);
    EXPECT_EQ(col_grf_back, 0);
    EXPECT_EQ(col_grf_text, 241);
}

TEST_F(PlotOptions, AFieldThatHoldsNoNumberIsRefusedAndAnEmptyOneReadsAsZero) {
    ASSERT_NO_FATAL_FAILURE(open_ramp_over_ones(2));
    // The starting values 2, 3 and 4 of the scale, log minimum and smoothing are all nonzero, so
    // the zeros expected at the end can come only from the emptied fields.
    wd->log_y = 1;
    wd->log_min = 3;
    wd->smooth = 4;
    struct Case {
        int row;
        const char *typed, *says;
    };
    // Each text gets past the entry's own filter of keys.
    const Case refused[] = {
        {kSmooth, "1-2", "smooth '1-2'"},
        {kRight, "3--", "background right '3--'"},
        {kFixed, "1.2.3", "background scaling '1.2.3'"},
        {kFixed, "1E39", "background scaling '1E39'"},
        {kCalChan, "7-", "calibration channel '7-'"},
        {kLogMin, "1E", "log minimum '1E'"},
    };
    // One bad field must stop the whole form, with nothing applied. Most texts begin with a valid
    // number, such as the 1 in '1-2', so a parser that stops at the first odd character would
    // wrongly accept them. '1E39' is well formed and fits a double, but exceeds the largest float,
    // about 3.4E38.
    for (const Case &c : refused) {
        SCOPED_TRACE(c.typed);
        // Taken anew for each case; as a refusal changes nothing, every case starts from the same
        // window.
        const auto before = fields(wd);
        std::vector<Step> steps{shown()};
        for (auto &s : retype(c.row, c.typed)) steps.push_back(s);
        steps.push_back(press(kOk));
        int r = -99;
        CaptureStdout();
        ASSERT_TRUE(drive([&] { r = plot_options(mw); }, steps));
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(fields(wd), before);
        EXPECT_NE(
            out.find(std::string("Plot options not applied: ") + c.says + " is not a number\n"),
            std::string::npos)
            << out;
    }

    // Empty fields read as 0, as they always have.
    std::vector<Step> steps{shown()};
    for (int row : {kFixed, kLogMin, kSmooth})
        for (auto &s : retype(row, "")) steps.push_back(s);
    steps.push_back(press(kOk));
    int r = -99;
    ASSERT_TRUE(drive([&] { r = plot_options(mw); }, steps));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(wd->bg_scale, 0);
    // A log minimum of 0 does not switch the logarithmic axis off.
    EXPECT_EQ(wd->log_y, 1);
    EXPECT_EQ(wd->log_min, 0);
    EXPECT_EQ(wd->smooth, 0);
}

// Both rows are stored as 2. With num_from_one set to 1 the background row is still shown as 2,
// while the flat field row is shown as 2 + 1 = 3. The name field shows the short title "corr", not
// the title "corrections".
TEST_F(PlotOptions, TheBackgroundRowShowsFromZeroAndTheFlatFieldRowFromTheBase) {
    auto data = std::make_unique<MemImage>(16, 1, [](int x, int) { return x; });
    auto corr = std::make_unique<MemImage>(
        16, 4, [](int, int) { return 1; }, "corrections");
    img_set_text(corr->img->stitle, "corr");
    open({{data->img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    wd->bg_inum = wd->flat_field_inum = corr->img->inum;
    wd->bg_row = wd->flat_field_row = 2;
    wd->bg_scale = 1;
    const int base = num_from_one;
    num_from_one = 1;
    std::string bg_row, ff_row, name;
    int r = -99;
    ASSERT_TRUE(drive([&] { r = plot_options(mw); }, {shown(), act([&] {
                                                          bg_row = text(5);
                                                          ff_row = text(15);
                                                          name = text(14);
                                                      }),
                                                      press(kCancel)}));
    num_from_one = base;
    EXPECT_EQ(bg_row, "2");
    EXPECT_EQ(ff_row, "3");
    EXPECT_EQ(name, "corr");
}

TEST_F(PlotOptions, ATitleIsReadFromTheTerminal) {
    auto data = std::make_unique<MemImage>(8, 1, [](int x, int) { return x; });
    open({{data->img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    ko_test::TempDir dir;
    const auto path = dir.path() / "typed";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before stdin is reopened on it. It holds two blank lines, a title with blanks on both sides
    // and a line of 12000 characters.
    std::ofstream(path) << "   \n\n  My graph: run 7  \n" << std::string(12000, 'x') << "\n";
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    CaptureStdout();
    EXPECT_EQ(chng_title(mw), 0);
    // The blank lines are skipped and the leading blanks dropped, but the two trailing blanks
    // stay. A typed title also clears auto_title.
    EXPECT_EQ(wd->title, "My graph: run 7  ");
    EXPECT_EQ(wd->auto_title, 0);
    EXPECT_EQ(chng_title(mw), 0);
    EXPECT_EQ(wd->title.size(), WIN1D_TITLE_MAX);
    // The 40 characters cut from the long line (12000 - 11960) were consumed with it; otherwise
    // this call would read them as a title instead of meeting the end of input.
    EXPECT_EQ(chng_title(mw), 1); // end of input keeps the title
    EXPECT_EQ(wd->title.size(), WIN1D_TITLE_MAX);
    std::fflush(stdout);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Old title = My graph: run 7  \nEnter new title : "), std::string::npos);
    EXPECT_NE(out.find("Title cut to 11960 characters (40 more dropped)\n"), std::string::npos);
}

TEST_F(PlotOptions, TheFrameTimingOptionKeepsThePickedCurveOnly) {
    // Row 0 is the dead time, row 1 the live time, rows 4 and 5 the starts of the dead and live
    // phases of frame i.
    auto times = std::make_unique<MemImage>(3, 8, [](int i, int row) {
        return row == 0 ? 0.1 : row == 1 ? 1.0 : row == 4 ? 1.1 * i : row == 5 ? 1.1 * i + 0.1 : 0;
    });
    times->img->image_type = IMG_TYPE_VKM;
    open({{times->img->inum, 0, 0, 0}, {times->img->inum, 4, 0, 0}, {times->img->inum, 5, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // Entry 0 is at the top of the list, with the largest y, and each further entry lies 16 lower.
    auto line = [](int i) {
        return [i] {
            const FORM &l = local->form[3];
            return click(local->form_x + l.pos_x + 20,
                         local->form_y + l.pos_y + 16 * l.height - 16 * i)();
        };
    };
    // Nothing ticked: nothing changes.
    int r = -99;
    ASSERT_TRUE(drive([&] { r = curve_opt_pxr_times(mw); }, {shown(), press(1)}));
    EXPECT_EQ(rows(), (std::vector<int>{0, 4, 5}));
    ASSERT_TRUE(drive(
        [&] { r = curve_opt_pxr_times(mw); },
        {shown(), line(1), until([] { return local->form[3].multi_select[1] == 1; }), press(1)}));
    // The picked curve stays in its slot, 1, and the curves in slots 0 and 2 are removed.
    EXPECT_EQ(rows(), (std::vector<int>{4}));
    EXPECT_EQ(wd->curve[1].plot_type, PLOT_PXR_TIMES);
    // The x range covers the whole timing and not just the picked row, whose largest value is 2.2:
    // the last frame starts at 2.2 and lasts 0.1 + 1.0, which ends at 3.3.
    EXPECT_NEAR(wd->fmax_x_out, 3.3, 1e-6);
}

} // namespace
