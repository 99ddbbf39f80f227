// `kelvane3 calib calc-gain` through a real session on a hardware-free
// system of ten channels, from peak-fit result modules the test writes
// (row 0 the peak position, row 5 the energy calibration; the result
// modules have fixed names: a private /dev/shm): the gain of one fit, the
// line of position against energy over several, through the origin with
// `const-zero`, and the script of `kelvane3 set-scaling` lines.

#include "datamod/mod_header.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr int N = 10;

// A peak-fit result module of `rows` rows made by the test; f(ch) gives the
// position and calibration of each channel.
struct FitModule {
    mh_com *head = nullptr;
    MOD_IMAGE *mod = nullptr;
    FitModule(const std::string &name, int rows,
              const std::function<std::pair<double, double>(int)> &f) {
        mod = vy_mkmod(name.c_str(), N, rows, "Chan", "Func", DATA_FLOAT, &head);
        for (int ch = 0; ch < N && mod; ++ch) {
            const auto [posn, cal] = f(ch);
            *static_cast<float *>(vy_get_ptr(mod, ch, 0, 0)) = static_cast<float>(posn);
            if (rows > 5)
                *static_cast<float *>(vy_get_ptr(mod, ch, 5, 0)) = static_cast<float>(cal);
        }
    }
    ~FitModule() {
        if (head) munlink(head);
    }
};

float at(const Linked &m, int x, int y) {
    return *static_cast<const float *>(vy_get_ptr(m.mod, x, y, 0));
}

std::string scaling_line(int ch, float gain) {
    char b[80];
    std::snprintf(b, sizeof b, "kelvane3 set-scaling 0 %d %g\n", ch, static_cast<double>(gain));
    return b;
}

class CalcGain : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM();
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(c->command("kelvane3 config 1 1 0 dummy4 nchan 10 no-create"), "* 0\n");
        script = (dir / "gain.kcl").string();
    }
    std::string cmd(const std::string &line) { return c->command(line); }

    ko_test::TempDir dir;
    std::string script;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_F(CalcGain, OneFitUsesItsEnergyCalibration) {
    // Calibrations 10 + ch bins per keV; channel 4's fit failed (0) and
    // channel 5's wants a gain below 0.5.
    FitModule fit("fit_one", 16, [](int ch) {
        const double cal = ch == 4 ? 0 : ch == 5 ? 30 : 10 + ch;
        return std::pair{cal * 5.9, cal};
    });
    ko_test::write_file(script, "an older script\n");
    EXPECT_EQ(cmd("kelvane3 calib calc-gain 0 '" + script + "' 12 'fit_one'"),
              "# ERROR: Strange low gradient on channel 4\n"
              "# Warning required gain =0.4 on channel 5, questionable\n* 0\n");
    Linked res("kelvane3_gain_results10");
    ASSERT_TRUE(res.head);
    std::string want;
    for (int ch = 0; ch < N; ++ch) {
        SCOPED_TRACE(ch);
        const double gain = ch == 4 ? 1.0 : ch == 5 ? 0.4 : 12.0 / (10 + ch);
        EXPECT_FLOAT_EQ(at(res, ch, 0), static_cast<float>(gain));
        EXPECT_EQ(at(res, ch, 1), 0.0f);
        want += scaling_line(ch, at(res, ch, 0));
    }
    EXPECT_EQ(ko_test::read_file(script), want) << "the script is replaced";
}

TEST_F(CalcGain, SeveralFitsGiveTheLineOfPositionAgainstEnergy) {
    // Lines of 5.9, 8.0 and 17.4 keV on channels of slope 10 + ch / 2 bins
    // per keV and offset 3 - ch bins; channel 7's peaks fall with energy.
    const double energies[] = {5.9, 8.0, 17.4};
    auto slope = [](int ch) { return 10 + 0.5 * ch; };
    auto offset = [](int ch) { return 3.0 - ch; };
    std::vector<std::unique_ptr<FitModule>> fits;
    std::string names;
    for (int k = 0; k < 3; ++k) {
        const std::string name = "fit_e" + std::to_string(k);
        const double e = energies[k];
        fits.push_back(std::make_unique<FitModule>(name, 16, [&](int ch) {
            const double posn = ch == 7 ? 300 - 10 * e : slope(ch) * e + offset(ch);
            return std::pair{posn, posn / e};
        }));
        names += " '" + name + "'";
    }
    const std::string line = "kelvane3 calib calc-gain 0 '" + script + "' 11" + names;
    EXPECT_EQ(cmd(line), "# ERROR: Strange low gradient on channel 7\n* 0\n");
    Linked res("kelvane3_gain_results10"), fit("kelvane3_gain_fit3x10");
    ASSERT_TRUE(res.head && fit.head);
    ASSERT_EQ(fit.h().num_y, 3u * N + 1);
    for (int k = 0; k < 3; ++k) {
        // The energy of each column from the first channel's fit.
        EXPECT_NEAR(at(fit, k, 3 * N), energies[k], 1e-4);
        for (int ch : {0, 9}) {
            EXPECT_NEAR(at(fit, k, N + ch), at(fit, k, ch), 1e-3) << "the fitted line";
            EXPECT_NEAR(at(fit, k, 2 * N + ch), 0, 1e-3) << "its residuals";
        }
    }
    std::string want;
    for (int ch = 0; ch < N; ++ch) {
        SCOPED_TRACE(ch);
        if (ch == 7) {
            EXPECT_EQ(at(res, ch, 0), 1.0f);
        } else {
            EXPECT_NEAR(at(res, ch, 0), 11 / slope(ch), 1e-5);
            EXPECT_NEAR(at(res, ch, 1), offset(ch), 1e-3);
        }
        want += scaling_line(ch, at(res, ch, 0));
    }
    EXPECT_EQ(ko_test::read_file(script), want);

    // Through the origin, channel 3 only: gain = target / (sum xy / sum x^2).
    EXPECT_EQ(cmd(line + " chan 3 const-zero"),
              "# Warning: module \"kelvane3_gain_results10\" already exists\n"
              "# Warning: module \"kelvane3_gain_fit3x10\" already exists\n* 0\n");
    double sxy = 0, sxx = 0;
    for (double e : energies) {
        const double y = static_cast<float>(slope(3) * e + offset(3));
        sxy += e * y;
        sxx += e * e;
    }
    EXPECT_NEAR(at(res, 3, 0), 11 / (sxy / sxx), 1e-5);
    EXPECT_EQ(at(res, 3, 1), 0.0f);
    for (int ch : {0, 2, 4, 9}) EXPECT_EQ(at(res, ch, 0), 0.0f) << "only column 3 is set";
    EXPECT_EQ(ko_test::read_file(script), scaling_line(3, at(res, 3, 0)));
}

TEST_F(CalcGain, RefusalsWriteNoScript) {
    FitModule good("fit_good", 16, [](int ch) { return std::pair{59.0 + ch, 10.0}; });
    FitModule small("fit_small", 8, [](int ch) { return std::pair{59.0 + ch, 10.0}; });
    const std::string s = " '" + script + "' 12 ";
    ko_test::expect_replies(
        *c, {
                {"kelvane3 calib calc-gain 0" + s + "'fit_good' 'fit_none'",
                 "! Cannot link to module 'fit_none', errno = 2\n* -1\n"},
                {"kelvane3 calib calc-gain 0" + s + "'fit_good' 'fit_small'",
                 "! ERROR: Module fit_small is wrong size (10, 8), expected (10, 16)\n* -1\n"},
                {"kelvane3 calib calc-gain 0" + s + "'fit_good' first 5 last 3",
                 "! ERROR in channels, expected first=5 and last=3 in range 0..9\n* -1\n"},
                {"kelvane3 calib calc-gain 0" + s + "'fit_good' chan 10",
                 "! ERROR in channels, expected first=10 and last=10 in range 0..9\n* -1\n"},
                {"kelvane3 calib calc-gain 0 '" + (dir / "no" / "gain.kcl").string() +
                     "' 12 'fit_good'",
                 "! ERROR: Cannot open output file '" + (dir / "no" / "gain.kcl").string() +
                     "': No such file or directory\n* -1\n"},
            });
    EXPECT_FALSE(std::filesystem::exists(script));
    const std::string bad = cmd("kelvane3 calib calc-gain 7" + s + "'fit_good'");
    EXPECT_EQ(bad.rfind("! ERROR: Cannot read num_chan from path 7, ", 0), 0u) << bad;
}

} // namespace
