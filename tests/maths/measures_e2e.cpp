// accumulate, search-outliers, measure-peak, measure-flood and leastsqr-fit
// through a real ko.server over TCP.

#include "maths_e2e.h"

#include <cmath>
#include <fstream>
#include <sstream>

using namespace maths_e2e;

namespace {

std::string slurp(const std::filesystem::path &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The reader's lines for a region of `planes` whole planes read at once.
std::string reads(int handle, int planes = 1) {
    const std::string n = std::to_string(planes);
    return "# umaths_start gives num_lines = 0, num_planes = " + n + "\n# Reading " + n +
           " planes from handle " + std::to_string(handle) + " \n";
}

double value_of(Server &s, const std::string &var) {
    const std::string r = s.cmd("%" + var);
    return std::stod(r.substr(2));
}

} // namespace

TEST(MathsMeasuresE2e, AccumulateSumsAnyRegionWithoutWrapping) {
    Server s;
    ModuleName big, half;
    // Three values of 2e9 in a 32-bit row: the sum passes 2^32.
    const int hb = s.module<std::int32_t>(
        big, 3, 3, 0, "long", {2000000000, 2000000000, 2000000000, 1, 1, 1, -1, -1, -1});
    const int hf = s.module<float>(half, 2, 2, 2, "float", std::vector<float>(8, 0.5f));
    const std::string b = std::to_string(hb), f = std::to_string(hf);
    expect_replies(*s.c,
                   {{"maths accumulate " + b + " 0 0 0 2 0 0", reads(hb) + "* 6e+09\n"},
                    {"maths accumulate " + b + " 2 0 0 0 0 0", reads(hb) + "* 6e+09\n"},
                    {"maths accumulate " + b + " 0 1 0 2 2 0", reads(hb) + "* 0\n"},
                    {"maths accumulate " + f + " 1 1 1 0 0 0", reads(hf, 2) + "* 4\n"},
                    {"maths accumulate " + f + " 0 0 0 2 1 1",
                     "! ERROR: Requested region (0, 0, 0) + (3, 2, 2) does not fit in memory (2, "
                     "2, 2)\n* -1\n"},
                    {"maths accumulate 19 0 0 0 0 0 0", "! Invalid unified handle\n* -1\n"}});
    // Only long, float and double data.
    const std::string sh = s.cmd("test open 4 4 1 short");
    EXPECT_EQ(s.cmd("maths accumulate " + sh.substr(2, sh.size() - 3) + " 0 0 0 1 1 0"),
              "! Can only handle float or long and some double data for umaths\n* -1\n");
}

TEST(MathsMeasuresE2e, SearchOutliersListsToSessionAndFile) {
    Server s;
    TempDir dir;
    ModuleName il, fl;
    // Integer data: below 10.7 is judged against 10; mask 4095 makes 0x1005 a 5.
    const int hi = s.module<std::int32_t>(il, 3, 2, 2, "long",
                                          {10, 9, 11, 0x1005, 12, 13, 20, 30, 40, 50, 60, 70});
    const int hf = s.module<float>(fl, 2, 1, 0, "float", {10.5f, 10.75f});
    const std::string file = (dir.path() / "out.txt").string();
    const std::string h = std::to_string(hi);
    EXPECT_EQ(s.cmd("maths search-outliers " + h + " 0 0 0 2 1 1 '" + file +
                    "' below 10.7 above 65.0 mask 4095 quiet"),
              "* 3\n");
    EXPECT_EQ(slurp(file), "0\t1\t0\t0\t9\n1\t0\t1\t0\t5\n2\t2\t1\t1\t70\n");
    // Appending, with the lines on the session; float data against 10.7 itself.
    EXPECT_EQ(s.cmd("maths search-outliers " + std::to_string(hf) + " 0 0 0 1 0 0 '" + file +
                    "' below 10.7 append"),
              reads(hf) + "# 0: (0,0,0) = 10.5\n* 1\n");
    EXPECT_EQ(slurp(file), "0\t1\t0\t0\t9\n1\t0\t1\t0\t5\n2\t2\t1\t1\t70\n0\t0\t0\t0\t10.5\n");
    // A refused region or type leaves the file as it was.
    const std::string before = slurp(file);
    EXPECT_EQ(s.cmd("maths search-outliers " + h + " 0 0 0 3 1 1 '" + file + "' below 1.0"),
              "! ERROR: Requested region (0, 0, 0) + (4, 2, 2) does not fit in memory (3, 2, "
              "2)\n* -1\n");
    EXPECT_EQ(slurp(file), before);
    // Neither limit: an empty file.
    EXPECT_EQ(s.cmd("maths search-outliers " + h + " 0 0 0 2 1 1 '" + file + "' quiet"), "* 0\n");
    EXPECT_EQ(slurp(file), "");
    EXPECT_EQ(s.cmd("maths search-outliers " + h + " 0 0 0 0 0 0 '" + dir.path().string() +
                    "/no/such' quiet below 1.0"),
              "! Cannot open file '" + dir.path().string() +
                  "/no/such': No such file or directory\n* -1\n");
}

TEST(MathsMeasuresE2e, MeasurePeakGivesWeightedMeansAndVariables) {
    Server s;
    ModuleName m;
    // A row of 0, 1, 0 at x = 10, 11, 12 and a second peak row below.
    std::vector<float> v(16 * 2, 0.0f);
    v[11] = 1.0f;
    v[16 + 3] = 2.0f;
    v[16 + 5] = 2.0f;
    const int h = s.module<float>(m, 16, 2, 0, "float", v);
    const std::string hs = std::to_string(h);
    EXPECT_EQ(s.cmd("maths measure-peak " + hs + " 10 0 0 12 0 0 'pk'"),
              reads(h) + "# Total    = 1\n# Average  = 0.333333\n# X mean   = 11.5\n# X stddev = "
                         "0\n* 11.5\n");
    EXPECT_DOUBLE_EQ(value_of(s, "pk.total"), 1.0);
    EXPECT_DOUBLE_EQ(value_of(s, "pk.x_sd"), 0.0);
    // Both axes over the whole image: x mean from 11.5, 3.5, 5.5 weighted 1, 2, 2.
    const std::string r = s.cmd("maths measure-peak " + hs + " 0 0 0 15 1 0 'q' y");
    EXPECT_NE(r.find("# Y mean   = 1.3\n"), std::string::npos) << r;
    EXPECT_NE(r.find("* 1.3\n"), std::string::npos) << r;
    EXPECT_DOUBLE_EQ(value_of(s, "q.y_sd"), std::sqrt(0.2 * 0.25 + 0.8 * 2.25 - 1.3 * 1.3));
    EXPECT_EQ(s.cmd("maths measure-peak " + hs + " 3 1 0 3 1 0"), "# Nothing to do ?\n* 0\n");
    // A threshold above every value: nothing counted, means 0.
    const std::string none = s.cmd("maths measure-peak " + hs + " 0 0 0 15 1 0 threshold 5.0 x");
    EXPECT_NE(none.find("# Total    = 0\n# Average  = 0\n# X mean   = 0\n"), std::string::npos)
        << none;
    // Integer handles of 64-bit elements are read at their own size.
    const std::string t = s.cmd("test open 3 1 1 int64");
    const std::string th = t.substr(2, t.size() - 3);
    EXPECT_NE(s.cmd("maths measure-peak " + th + " 0 0 0 2 0 0 x").find("# Total    = 3\n"),
              std::string::npos);
}

TEST(MathsMeasuresE2e, MeasureFloodStatistics) {
    Server s;
    ModuleName neg, flat, fl;
    const int hn = s.module<std::int32_t>(neg, 2, 2, 0, "long", {-5, -3, -4, -8});
    const int hq = s.module<std::int32_t>(flat, 2, 2, 0, "long", {7, 7, 7, 7});
    const int hf = s.module<float>(fl, 4, 1, 0, "float", {1.0f, 2.0f, 3.0f, 6.0f});
    // Negative data report their true maximum.
    EXPECT_EQ(s.cmd("maths measure-flood " + std::to_string(hn) + " 0 0 0 1 1 0 'n' quiet"),
              "* -5\n");
    EXPECT_DOUBLE_EQ(value_of(s, "n.max"), -3.0);
    EXPECT_DOUBLE_EQ(value_of(s, "n.min"), -8.0);
    EXPECT_DOUBLE_EQ(value_of(s, "n.diff_percent"), 0.0);
    EXPECT_EQ(s.cmd("maths measure-flood " + std::to_string(hq) + " 0 0 0 1 1 0 quiet"), "* 7\n");
    const std::string hqs = std::to_string(hq);
    const std::string r = s.cmd("maths measure-flood " + hqs + " 0 0 0 1 1 0");
    EXPECT_NE(r.find("# Total          = 28\n# Mean           = 7\n# RMS Noise      = -1\n# RMS "
                     "Noise/Mean = -100%\n# Max            = 7\n# Min            = 7\n# "
                     "(Max-Min)/Mean = 0%\n* 7\n"),
              std::string::npos)
        << r;
    // Float data: mean 3, variance 3.5.
    EXPECT_EQ(s.cmd("maths measure-flood " + std::to_string(hf) + " 0 0 0 3 0 0 'f' quiet"),
              "* 3\n");
    EXPECT_NEAR(value_of(s, "f.rms"), std::sqrt(3.5), 1e-5);
    EXPECT_NEAR(value_of(s, "f.rms_percent"), std::sqrt(3.5) * 100 / 3, 1e-3);
    EXPECT_NEAR(value_of(s, "f.diff_percent"), 5.0 * 100 / 3, 1e-3);
    // The 64-bit test pattern x (y + 1) (t + 1) of a 3 x 1 x 2 handle: 0 1 2 0 2 4.
    const std::string t = s.cmd("test open 3 1 2 int64");
    EXPECT_EQ(s.cmd("maths measure-flood " + t.substr(2, t.size() - 3) + " 0 0 0 2 0 1 'w' quiet"),
              "* 1.5\n");
    EXPECT_DOUBLE_EQ(value_of(s, "w.max"), 4.0);
    // Byte and short test patterns x + 2 y + 3 t: row 1 holds 2 3 4.
    for (const char *type : {"byte", "short"}) {
        const std::string b = s.cmd(std::string("test open 3 2 1 ") + type);
        EXPECT_EQ(
            s.cmd("maths measure-flood " + b.substr(2, b.size() - 3) + " 0 1 0 2 1 0 'b' quiet"),
            "* 3\n")
            << type;
        EXPECT_DOUBLE_EQ(value_of(s, "b.max"), 4.0);
        EXPECT_DOUBLE_EQ(value_of(s, "b.min"), 2.0);
    }
    // A variable root too long for its names is refused before anything runs.
    EXPECT_EQ(s.cmd("maths measure-flood " + hqs + " 0 0 0 1 1 0 " + "'" + std::string(90, 'v') +
                    "' quiet"),
              "! Variable name '" + std::string(90, 'v') +
                  ".diff_percent' is longer than 99 characters\n* -1\n");
}

TEST(MathsMeasuresE2e, LineFitAgainstCertifiedProblems) {
    Server s;
    ModuleName m;
    // Norris (36 points; y then x) and NoInt1 (11 points).
    const double norris[36][2] = {{0.1, 0.2},     {338.8, 337.4}, {118.1, 118.2}, {888.0, 884.6},
                                  {9.2, 10.1},    {228.1, 226.5}, {668.5, 666.3}, {998.5, 996.3},
                                  {449.1, 448.6}, {778.9, 777.0}, {559.2, 558.2}, {0.3, 0.4},
                                  {0.1, 0.6},     {778.1, 775.5}, {668.8, 666.9}, {339.3, 338.0},
                                  {448.9, 447.5}, {10.8, 11.6},   {557.7, 556.0}, {228.3, 228.1},
                                  {998.0, 995.8}, {888.8, 887.6}, {119.6, 120.2}, {0.3, 0.3},
                                  {0.6, 0.3},     {557.6, 556.8}, {339.3, 339.1}, {888.0, 887.2},
                                  {998.5, 999.0}, {778.9, 779.0}, {10.2, 11.1},   {117.6, 118.3},
                                  {228.9, 229.2}, {668.4, 669.1}, {449.2, 448.9}, {0.2, 0.5}};
    // Rows: 0 Norris x, 1 Norris y, 2 NoInt1 x, 3 NoInt1 y, 4 fitted, 5 residuals.
    std::vector<double> v(36 * 6, 0.0);
    for (int i = 0; i < 36; ++i) {
        v[static_cast<std::size_t>(i)] = norris[i][1];
        v[static_cast<std::size_t>(36 + i)] = norris[i][0];
    }
    for (int i = 0; i < 11; ++i) {
        v[static_cast<std::size_t>(72 + i)] = 60 + i;
        v[static_cast<std::size_t>(108 + i)] = 130 + i;
    }
    s.module<double>(m, 36, 6, 0, "double", v);
    const std::string r =
        s.cmd("maths leastsqr-fit " + m.q() + " 0 0 1 'nor.' x-row 0 fit 4 errors 5");
    EXPECT_EQ(r.substr(r.size() - 4), "* 0\n") << r;
    // The variables print with 6 digits: the fitted row, in full
    // precision, gives the slope and the intercept to compare.
    EXPECT_NEAR(value_of(s, "nor.m"), 1.00211681802045, 1e-5);
    EXPECT_NEAR(value_of(s, "nor.c"), -0.262323073774029, 1e-5);
    const auto out = ModuleData(m.name).get<double>();
    // x = 0.2 at point 0 and 999.0 at point 28.
    const double slope = (out[144 + 28] - out[144]) / (999.0 - 0.2);
    const double icpt = out[144] - slope * 0.2;
    EXPECT_NEAR(slope, 1.00211681802045, 1e-9 * 1.00211681802045);
    EXPECT_NEAR(icpt, -0.262323073774029, 1e-9 * 0.262323073774029);
    for (int i = 0; i < 36; ++i) {
        const double fit = 1.00211681802045 * norris[i][1] - 0.262323073774029;
        EXPECT_NEAR(out[static_cast<std::size_t>(144 + i)], fit, 1e-9 * std::fabs(fit) + 1e-12);
        EXPECT_NEAR(out[static_cast<std::size_t>(180 + i)], norris[i][0] - fit, 1e-9);
    }
    // NoInt1 through the origin: the fitted row at x = 70 is 70 times the slope.
    EXPECT_EQ(
        s.cmd("maths leastsqr-fit " + m.q() + " 0 10 3 'n1' x-row 2 const-zero fit 4").substr(0, 2),
        "# ");
    EXPECT_NEAR(ModuleData(m.name).get<double>()[144 + 10] / 70.0, 2.07438016528926,
                1e-9 * 2.07438016528926);
    EXPECT_NEAR(value_of(s, "n1m"), 2.07438016528926, 1e-5);
    EXPECT_EQ(value_of(s, "n1c"), 0.0);
}

TEST(MathsMeasuresE2e, LineFitRowsConstraintsAndRefusals) {
    Server s;
    ModuleName l, f, sh;
    // Long module: row 0 the points (0, 1), (1, 3), (2, 5), (3, 7); rows 1, 2 outputs.
    s.module<std::uint32_t>(l, 4, 3, 0, "long", {1, 3, 5, 7, 9, 9, 9, 9, 9, 9, 9, 9});
    expect_replies(
        *s.c,
        {{"maths leastsqr-fit " + l.q() + " 0 2 0 fit 1 errors 2",
          "# y = 2*x+1\n# Max error is 0 at point 0\n* 0\n"},
         {"maths leastsqr-fit " + l.q() + " 0 3 3", "! Row should be 0..2 not 3\n* -1\n"},
         {"maths leastsqr-fit " + l.q() + " 1 4 0",
          "! First and last should be in range 0 to 3, not 1, 4\n* -1\n"},
         {"maths leastsqr-fit " + l.q() + " 0 1 0 errors 3",
          "! Error Row should be 0..2 not 3\n* -1\n"},
         {"maths leastsqr-fit " + l.q() + " 0 1 0 fit 3", "! Fit Row should be 0..2 not 3\n* -1\n"},
         {"maths leastsqr-fit " + l.q() + " 0 1 0 x-row 3", "! X Row should be 0..2 not 3\n* -1\n"},
         {"maths leastsqr-fit 'no-such-module-here' 0 1 0",
          "! Cannot link to module 'no-such-module-here', errno = 2\n* -1\n"}});
    // Only first..last written without extrapolate; the 4th point kept its 9.
    EXPECT_EQ(ModuleData(l.name).get<std::int32_t>(),
              (std::vector<std::int32_t>{1, 3, 5, 7, 1, 3, 5, 9, 0, 0, 0, 9}));
    // Float module: const-zero through (1, 2), (2, 4); cross-x0 1 through (2, 1), (3, 2).
    s.module<float>(f, 4, 4, 0, "float", {0, 2, 4, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.cmd("maths leastsqr-fit " + f.q() + " 1 2 0 const-zero"),
              "# y = 2*x+0\n# Max error is 0 at point 1\n* 0\n");
    EXPECT_EQ(s.cmd("maths leastsqr-fit " + f.q() + " 2 3 1 cross-x0 1.0 fit 2 extrapolate"),
              "# y = 1*x+0\n# Max error is 0 at point 2\n* 0\n");
    auto fv = ModuleData(f.name).get<float>();
    EXPECT_EQ(std::vector<float>(fv.begin() + 8, fv.begin() + 12),
              (std::vector<float>{-1, 0, 1, 2}));
    // Two equal largest residuals: the first is reported.
    ModuleData(f.name).put<float>({0, 1, 0, 1}, 12);
    EXPECT_EQ(s.cmd("maths leastsqr-fit " + f.q() + " 0 3 3 const-zero"),
              "# y = 0.285714*x+0\n# Max error is 0.714286 at point 1\n* 0\n");
    // A fitted value beyond the 32-bit range saturates.
    s.module<std::uint32_t>(sh, 3, 2, 0, "long", {0, 0, 0, 0, 0, 0});
    ModuleData(sh.name).put<std::int32_t>({0, 2147483647, 0});
    EXPECT_EQ(s.cmd("maths leastsqr-fit " + sh.q() + " 0 1 0 fit 1 extrapolate").substr(0, 2),
              "# ");
    EXPECT_EQ(ModuleData(sh.name).get<std::int32_t>()[5], 2147483647);
    // Data types other than 1, 3 and 4 are refused.
    ModuleName shorts;
    EXPECT_EQ(s.cmd("module create " + shorts.q() + " 4 1 header"), "* 0\n");
    // (The test rewrites the data-type field of the header itself.)
    {
        const int fd = ::shm_open(shorts.object().c_str(), O_RDWR, 0);
        const std::int32_t two = 2;
        ASSERT_EQ(::pwrite(fd, &two, 4, 0), 4);
        ::close(fd);
    }
    EXPECT_EQ(s.cmd("maths leastsqr-fit " + shorts.q() + " 0 1 0"),
              "! Module '" + shorts.name +
                  "' has data type 2: only types 1, 3 and 4 can be fitted\n* -1\n");
}
