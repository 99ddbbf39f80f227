#pragma once
// Work and result modules of a peak fit made by a test, synthetic spectra
// of known peaks, and the constraint builder driven by decoded keywords.

#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "maths/peakfit/peak_fit.h"
#include "maths/peakfit/peak_fit_model.h"
#include "maths/peakfit/peak_fit_modules.h"
#include "maths/peakfit/peak_fit_solver.h"

#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pf_test {

// A work module (channels x 4 x 15 floats) and a result module (columns x
// rows floats), both removed at the end.
struct FitModules {
    ko_test::ModuleName work_name, result_name;
    mh_com *work_link = nullptr, *result_link = nullptr;
    void *work = nullptr, *result = nullptr;
    int num_x = 0;

    FitModules(int channels, int columns, int rows = 16) : num_x(channels) {
        static const char *const labels[] = {"Data", "Seed", "Fit", "Residuals", nullptr};
        work = vy_mkmod3d(work_name.c_str(), channels, PEAK_FIT_WORK_ROWS, PEAK_FIT_PASSES,
                          "Energy", "Func", "Pass", labels, DATA_FLOAT, &work_link);
        result = vy_mkmod(result_name.c_str(), columns, rows, "Point", "Function", DATA_FLOAT,
                          &result_link);
    }
    ~FitModules() {
        if (work_link) munlink(work_link);
        if (result_link) munlink(result_link);
    }
    FitModules(const FitModules &) = delete;
    FitModules &operator=(const FitModules &) = delete;

    ko::maths::PeakFitWork view() const {
        ko::maths::PeakFitWork w;
        EXPECT_EQ(w.attach(work), "");
        return w;
    }
    // The spectrum goes into row 0 of every plane, as the commands put it.
    void load(const std::vector<float> &spectrum) const {
        auto w = view();
        for (int p = 0; p < PEAK_FIT_PASSES; ++p) ASSERT_EQ(w.write_row(p, 0, spectrum), "");
    }
    std::vector<float> row(int plane, int r) const {
        std::vector<float> v(static_cast<std::size_t>(num_x));
        EXPECT_EQ(view().read_row(plane, r, v), "");
        return v;
    }
    // Column `col` of the result module (rows 0 .. rows - 1).
    std::vector<float> column(int col) const {
        ko::maths::ModuleShape s;
        EXPECT_EQ(ko::maths::module_shape(result, s), "");
        std::vector<float> all(static_cast<std::size_t>(s.num_x) * s.num_y);
        EXPECT_EQ(ko::datamod::read_span(result, s.data_offset, all.data(),
                                         static_cast<std::int64_t>(all.size() * 4)),
                  "");
        std::vector<float> v;
        for (int r = 0; r < s.num_y; ++r)
            v.push_back(all[static_cast<std::size_t>(r * s.num_x + col)]);
        return v;
    }
};

// A spectrum of num_x channels holding the given peaks (noise-free).
inline std::vector<float> spectrum(int num_x, std::initializer_list<PeakFitPeak> peaks) {
    std::vector<PeakFitPeak> p(peaks);
    std::vector<float> s(static_cast<std::size_t>(num_x));
    for (int e = 0; e < num_x; ++e)
        s[static_cast<std::size_t>(e)] =
            static_cast<float>(peak_fit_calc_point(e, static_cast<int>(p.size()), p.data()));
    return s;
}

// The constraint keywords of a command, as its handler decodes them.
struct Keywords {
    PeakFitConstraintOptions options;
    Keywords &peak(int k, double e) {
        options.peak_kev[static_cast<std::size_t>(k)] = e;
        return *this;
    }
    Keywords &element_keyword(int k) { // 0 fe55 .. 16 mg
        options.element_keywords |= 1u << k;
        return *this;
    }
    Keywords &element(const char *n) {
        options.element = n;
        return *this;
    }
    Keywords &no_lor() {
        options.no_lor = true;
        return *this;
    }
    Keywords &by_top_sum() {
        options.by_top_sum = true;
        return *this;
    }
    std::optional<PeakFitConstraint> build(int cn = 0) const {
        return peak_fit_constraint_options(options, cn);
    }
};

inline PeakFitConstraint table(const char *element, bool no_lor = false) {
    Keywords k;
    k.element(element);
    if (no_lor) k.no_lor();
    auto c = k.build();
    EXPECT_TRUE(c.has_value());
    return *c;
}

// The outputs of the standard layout by name.
enum Out {
    POSN,
    HEIGHT,
    SIGMA,
    LOR_WID,
    LOR_FRAC,
    ENG_CAL,
    FWHM,
    FWHM_KEV,
    VALLEY,
    TAIL,
    PEAKS_TOTAL,
    MCA_TOTAL,
    INFO,
    BEST_PASS,
    RESIDUAL,
    MCA_MOST
};

} // namespace pf_test
