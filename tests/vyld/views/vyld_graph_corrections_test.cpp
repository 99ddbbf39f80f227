// The corrections of curve values (calibration, background, flat field,
// normalisation, smoothing) on small images held in memory, with what they
// read; and the peak and flood measurements, the region drag and the
// markers of a graph window, driven through X.

#include "graph_fixture.h"
#include "vyld/frame/options.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace graph_test;
using namespace forms_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

std::vector<double> row_of(std::initializer_list<double> v) {
    return std::vector<double>(v);
}

// One row of the given values.
std::unique_ptr<MemImage> image(const std::vector<double> &v) {
    return std::make_unique<MemImage>(static_cast<int>(v.size()), 1,
                                      [v](int x, int) { return v[static_cast<std::size_t>(x)]; });
}

// The lines the corrections print are debugging lines of -debug-1d.
struct Corrections : Debug1dGraphFixture {};

TEST_F(Corrections, EachCorrectionInTurn) {
    struct Case {
        const char *what;
        std::vector<double> data;
        std::function<void(WIN1D &, IMAGE *data, std::vector<std::unique_ptr<MemImage>> &)> set;
        int start, num;
        std::vector<double> want;
        const char *printed; // a line on the standard output, or null
    };
    const std::vector<double> ramp{1, 2, 3, 4, 5, 6, 7, 8};
    auto background = [](std::vector<double> b, float scale) {
        return [b, scale](WIN1D &w, IMAGE *, std::vector<std::unique_ptr<MemImage>> &keep) {
            keep.push_back(image(b));
            w.bg_inum = keep.back()->img->inum;
            w.bg_row = 0;
            w.bg_scale = scale;
            w.bg_scale_min_x = 0;
            w.bg_scale_max_x = 7;
        };
    };
    auto calibration = [](double value) {
        return [value](WIN1D &w, IMAGE *d, std::vector<std::unique_ptr<MemImage>> &keep) {
            keep.push_back(image({value, 99}));
            d->cal_inum = keep.back()->img->inum;
            w.normalise = Norm_Calib;
            w.norm_row = 0;
        };
    };
    auto smooth = [](int s) {
        return [s](WIN1D &w, IMAGE *, std::vector<std::unique_ptr<MemImage>> &) { w.smooth = s; };
    };
    const Case cases[] = {
        {"flat field of 0 and of 1e-19 give 1",
         std::vector<double>(8, 10),
         [](WIN1D &w, IMAGE *, std::vector<std::unique_ptr<MemImage>> &keep) {
             keep.push_back(image({2, 2, 2, 0, 2, 1e-19, 2, 2}));
             w.flat_field_inum = keep.back()->img->inum;
         },
         0,
         8,
         {5, 5, 5, 1, 5, 1, 5, 5},
         nullptr},
        {"automatic background of half the data", row_of({2, 4, 6, 8, 10, 12, 14, 16}),
         background({1, 2, 3, 4, 5, 6, 7, 8}, -1), 0, 8, std::vector<double>(8, 0), nullptr},
        {"automatic background of mean 0 subtracts nothing", ramp,
         background(std::vector<double>(8, 0), -1), 0, 8, ramp, "Cannot scale background\n"},
        {"calibration 1.0 leaves the curve", ramp, calibration(1.0), 0, 8, ramp, nullptr},
        {"calibration 4.0 divides by 4", ramp, calibration(4.0), 0, 8,
         row_of({0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2}), nullptr},
        {"smooth 4 over a constant", std::vector<double>(8, 7), smooth(4), 0, 8,
         std::vector<double>(8, 7), nullptr},
        {"smooth 1 changes nothing", ramp, smooth(1), 0, 8, ramp, nullptr},
        // Channels 2..6 of j*j less a background of 1: 3, 8, 15, 24, 35,
        // averaged over 5 channels, the ends over those that reach them.
        {"smooth 4 with a background over a zoomed range", row_of({0, 1, 4, 9, 16, 25, 36, 49}),
         [&](WIN1D &w, IMAGE *d, std::vector<std::unique_ptr<MemImage>> &keep) {
             background(std::vector<double>(8, 1), 1)(w, d, keep);
             w.smooth = 4;
         },
         2, 5, row_of({26.0 / 3, 12.5, 17, 20.5, 74.0 / 3}), nullptr},
        {"maximum of negative values normalises by 1", row_of({-1, -2, -3, -4, -5, -6, -7, -8}),
         [](WIN1D &w, IMAGE *, std::vector<std::unique_ptr<MemImage>> &) {
             w.normalise = Norm_Max;
             w.norm_min_x = 0;
             w.norm_max_x = 7;
         },
         0, 8, row_of({-1, -2, -3, -4, -5, -6, -7, -8}), "Normalising by 1\n"},
        {"mean of channels 0..3", ramp,
         [](WIN1D &w, IMAGE *, std::vector<std::unique_ptr<MemImage>> &) {
             w.normalise = Norm_Mean;
             w.norm_min_x = 0;
             w.norm_max_x = 3;
         },
         4, 4, row_of({2, 2.4, 2.8, 3.2}), "Normalising by 2.5\n"},
    };
    for (const Case &k : cases) {
        auto d = image(k.data);
        std::vector<std::unique_ptr<MemImage>> keep;
        WIN1D w;
        w.curve[0].img = d->img;
        k.set(w, d->img, keep);
        std::vector<float> buf(static_cast<std::size_t>(k.num), -99);
        CaptureStdout();
        const float *v = get_corrected1d(&w, 0, k.start, k.num, -1, buf.data());
        const std::string out = captured_stdout();
        ASSERT_NE(v, nullptr) << k.what;
        for (int j = 0; j < k.num; ++j)
            EXPECT_NEAR(v[j], k.want[static_cast<std::size_t>(j)], 1e-5) << k.what << " at " << j;
        // The same values in double precision, as the screen and the
        // output files read them.
        std::vector<double> dv;
        ASSERT_TRUE(get_corrected1d_values(&w, 0, k.start, k.num, -1, dv)) << k.what;
        ASSERT_EQ(dv.size(), static_cast<std::size_t>(k.num));
        for (int j = 0; j < k.num; ++j)
            EXPECT_NEAR(dv[static_cast<std::size_t>(j)], k.want[static_cast<std::size_t>(j)], 1e-5)
                << k.what << " at " << j << " (double)";
        if (k.printed) {
            EXPECT_NE(out.find(k.printed), std::string::npos) << k.what << ": " << out;
        }
    }
}

TEST_F(Corrections, WhatIsReadAndWhatIsReturned) {
    auto d = image({1, 2, 3, 4, 5, 6, 7, 8});
    auto bg = image({1, 1, 1, 1, 1, 1, 1, 1}), ff = image({2, 2, 2, 2, 2, 2, 2, 2});
    WIN1D w;
    w.curve[0].img = d->img;
    std::vector<float> buf(8);

    // No correction: the image's own values, not a copy.
    EXPECT_EQ(get_corrected1d(&w, 0, 2, 4, -1, buf.data()), d->f.data() + 2);
    EXPECT_EQ(need_corr_buff(&w, -1), 0);

    // Corrections set but no buffer: the raw values all the same.
    w.bg_inum = bg->img->inum;
    w.bg_scale = 1;
    w.flat_field_inum = ff->img->inum;
    w.normalise = Norm_Mean;
    w.norm_min_x = 0;
    w.norm_max_x = 7;
    EXPECT_EQ(need_corr_buff(&w, 2), 1);
    EXPECT_EQ(need_corr_buff(&w, 8), 0);
    CaptureStdout();
    EXPECT_EQ(get_corrected1d(&w, 0, 0, 8, -1, nullptr), d->f.data());

    // With a buffer: each correction row read once per call, the curve
    // twice (the normalisation range and the range asked for).
    for (int call = 1; call <= 3; ++call) {
        bg->float_reads = ff->float_reads = d->float_reads = 0;
        ASSERT_EQ(get_corrected1d(&w, 0, 0, 8, -1, buf.data()), buf.data());
        EXPECT_EQ(bg->float_reads, 1);
        EXPECT_EQ(ff->float_reads, 1);
        EXPECT_EQ(d->float_reads, 2);
    }
    // (j - 1) / 2 normalised by its mean over all channels, 1.75.
    EXPECT_NEAR(buf[7], 3.5 / 1.75, 1e-6);
    // Only the corrections asked for are read.
    bg->float_reads = ff->float_reads = 0;
    get_corrected1d(&w, 0, 0, 8, 2, buf.data());
    EXPECT_EQ(bg->float_reads, 0);
    EXPECT_EQ(ff->float_reads, 1);
    captured_stdout();

    // A range reaching past the image is refused; so is an empty curve.
    EXPECT_EQ(get_corrected1d(&w, 0, 6, 4, -1, buf.data()), nullptr);
    EXPECT_EQ(get_corrected1d(&w, 0, -1, 2, -1, buf.data()), nullptr);
    EXPECT_EQ(get_corrected1d(&w, 1, 0, 8, -1, buf.data()), nullptr);
}

struct Measurements : GraphFixture {
    // Presses the running form's first stop button (the message box's OK).
    static Step ok_box() {
        return [] {
            for (FORM *f = local->form; f->type != form_kind::end; ++f)
                if (f->type == form_kind::stop_button) return click_row(*f)();
            return false;
        };
    }
    // Presses at x channel `from` and releases at `to` in the curve area.
    Step drag(double from, double to) {
        return [this, from, to] {
            const int y = (wd->cv_yl + wd->cv_yu) / 2;
            return mouse(sx(from), y, {"mousedown", "1"}) &&
                   mouse(sx(to), y + 20, {"mouseup", "1"});
        };
    }
};

TEST_F(Measurements, PeakAndFloodOfTheWholeCurve) {
    auto peak = image({0, 0, 1, 2, 1, 0, 0, 0});
    open({{peak->img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    CaptureStdout();
    int r = -99;
    ASSERT_TRUE(drive([&] { r = anal_peak(mw, 0, -1); }, {shown(), ok_box()}));
    std::string out = captured_stdout();
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("Result of analyzing region 0 to 7 of mem\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Total           = 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Mean counts     = 0.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Centroid mean_x = 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Width (std dev) = 0.707107\n"), std::string::npos) << out;

    // A range dragged from right to left, or past the last channel, is
    // measured in order and up to the image's end.
    ANS_PEAK a{}, b{};
    ASSERT_EQ(analyze_peak_1d(wd, 0, 6, 2, &a), 0);
    ASSERT_EQ(analyze_peak_1d(wd, 0, 2, 6, &b), 0);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.mean_x, b.mean_x);
    ASSERT_EQ(analyze_peak_1d(wd, 0, 3, 20, &a), 0);
    EXPECT_EQ(a.total, 3);
    EXPECT_EQ(a.mean, 3.0 / 5);

    // A curve summing to 0 has no centroid.
    auto zero = image({1, -1, 2, -2});
    change_curve(wd, zero->img, 0, 1, 0);
    CaptureStdout();
    ASSERT_EQ(analyze_peak_1d(wd, 0, -1, 0, &a), 0);
    EXPECT_NE(captured_stdout().find("Dividing by zero not defined\n"), std::string::npos);
    EXPECT_EQ(a.mean_x, -1);
    EXPECT_EQ(a.wid_x, -1);

    // A flood of 100: no spread, no noise, counting noise 10 %.
    auto flood = image(std::vector<double>(16, 100));
    change_curve(wd, flood->img, 0, 1, 0);
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = anal_flat(mw, 0, -1); }, {shown(), ok_box()}));
    out = captured_stdout();
    EXPECT_NE(out.find("Total        = 1600\n"), std::string::npos) << out;
    EXPECT_NE(out.find("AS percentage= +/-0%\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Standard dev = 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("RMS Noise    = 0 %\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Counting RMS = 10 %\n"), std::string::npos) << out;

    // A negative mean gives none of the three figures.
    auto negative = image({-1, -2, -3});
    change_curve(wd, negative->img, 0, 1, 0);
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = anal_flat(mw, 0, -1); }, {shown(), ok_box()}));
    out = captured_stdout();
    EXPECT_NE(out.find("Min count    = -3\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("AS percentage"), std::string::npos) << out;
    EXPECT_EQ(out.find("Counting RMS"), std::string::npos) << out;
}

TEST_F(Measurements, ARegionDraggedWithTheMouseIsMeasured) {
    std::vector<double> v(100);
    for (int j = 0; j < 100; ++j) v[static_cast<std::size_t>(j)] = j;
    auto m = image(v);
    open({{m->img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    CaptureStdout();
    int r = -99;
    ASSERT_TRUE(drive([&] { r = graph1d::anal_peak_mode(mw); },
                      {drag(60.5, 20.5), shown(), ok_box(), until([] { return !local; }), [this] {
                           return mouse(sx(50), (wd->cv_yl + wd->cv_yu) / 2, {"click", "3"});
                       }}));
    const std::string out = captured_stdout();
    EXPECT_EQ(r, 1);
    // Channels 20..60 (the drag's ends truncated), once: the right button
    // ended the repeated mode.
    EXPECT_NE(out.find("Result of analyzing region 20 to 60 of mem\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Total           = 1640\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Result of analyzing", out.find("Result of analyzing") + 1),
              std::string::npos);
}

TEST_F(Measurements, MarkersAreTypedInOrderDraggedAndCleared) {
    auto m = image({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    open({{m->img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // The Left and Right entries retyped: 5 and 2 are stored as 2 and 5;
    // Lower and Upper keep the y range proposed.
    auto retype = [](int row, const std::string &text) -> std::vector<Step> {
        return {[row] {
                    const FORM &f = local->form[row];
                    return click(local->form_x + f.pos_x + 60 + 200 - 2,
                                 local->form_y + f.pos_y + 8)();
                },
                until([] { return local->curr_text_entry != nullptr; }),
                ctrl('a'),
                ctrl('k'),
                type(text),
                keys({"Return"}),
                until([] { return local->curr_text_entry == nullptr; })};
    };
    std::vector<Step> steps{shown()};
    for (auto &s : retype(1, "5")) steps.push_back(s);
    for (auto &s : retype(2, "2")) steps.push_back(s);
    steps.push_back([] { return click_row(local->form[5])(); });
    int r = -99;
    ASSERT_TRUE(drive([&] { r = man_set_markers(mw); }, steps));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(wd->markers_on, 1);
    EXPECT_EQ(wd->mark_xl, 2);
    EXPECT_EQ(wd->mark_xr, 5);
    EXPECT_EQ(wd->mark_yl, wd->min_y);
    EXPECT_EQ(wd->mark_yu, wd->max_y);

    // Cancel changes nothing, and the form proposes the markers.
    std::string proposed;
    ASSERT_TRUE(drive([&] { r = man_set_markers(mw); },
                      {shown(), act([&] { proposed = local->form[1].text_entry.data(); }),
                       [] { return click_row(local->form[6])(); }}));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(proposed, "2");
    EXPECT_EQ(wd->mark_xr, 5);

    // Dragged markers take the box's corners in graph units.
    ASSERT_EQ(drag_set_markers(mw), 0);
    const int y0 = wd->cv_yl + 10, y1 = wd->cv_yu - 10;
    ASSERT_TRUE(mouse(sx(7), y1, {"mousedown", "1"}));
    ASSERT_TRUE(mouse(sx(3), y0, {"mouseup", "1"}));
    ASSERT_TRUE(gtkx::pump_until([this] { return wd->mark_xr > 6; }));
    EXPECT_NEAR(wd->mark_xl, 3, 0.05);
    EXPECT_NEAR(wd->mark_xr, 7, 0.05);
    EXPECT_LT(wd->mark_yl, wd->mark_yu);

    EXPECT_EQ(hide_markers(mw), 0);
    EXPECT_EQ(wd->markers_on, 0);
}

} // namespace
