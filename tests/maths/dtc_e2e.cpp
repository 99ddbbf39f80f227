// maths kelvane-dtc through a real ko.server over TCP, on rate scans made
// from the dead-time model with known parameters.  The command writes
// modules of fixed names, so the server runs with a /dev/shm of its own.

#include "maths_e2e.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace maths_e2e;

namespace {

// Dead times are in seconds here and in the script the command writes, but the parameter module
// holds nanoseconds, so checks on the module multiply by 1e9: kTa is expected there as 400 and kTw
// as 700.
constexpr double kTa = 400e-9, kTw = 700e-9, kPhi = 0.6, kS = 3.0; // the truth
// No test passes a clock period to the command, so kClock has to equal the period the command
// reports by itself, 12.5 ns; otherwise the live times, and with them all the rates, would be
// scaled wrongly.
constexpr double kClock = 1.25e-8, kLive = 0.5;                    // s
constexpr std::uint32_t kReset = 1000000;                          // ticks

// Input rate of point j of n: up to 4.5e5 per second.
double input_rate(int j, int n) {
    // The factor after kS is the I0 value, from 3000 to 150000, so the rate runs from 9000 to
    // 450000 per second. n must be at least 2, since n - 1 divides.
    return kS * (3000 + 147000.0 * j / (n - 1));
}
double all_rate(double r) {
    // Grows with r up to 1 / kTa = 2.5e6 per second, well above the highest rate used, so each
    // measured rate belongs to one input rate within the scan. At r = 450000 the exponent is -0.18
    // and about 83.5% of the events are counted.
    return r * std::exp(-r * kTa);
}
double win_rate(double r) {
    // The window rate loses events at twice kTw and peaks at 1 / (2 * kTw), about 714000 per
    // second, so it too still rises over the whole scan. At r = 450000 the exponent is -0.63.
    return kPhi * r * std::exp(-2 * r * kTw);
}
std::uint32_t counts(double rate) {
    // Rounding to whole counts is the only noise in the data. Its effect is largest for the window
    // at the lowest rate: 5332.4 per second over 0.5 s gives 2666 counts, an error below 0.02%,
    // far inside the 0.5% the tests allow.
    return static_cast<std::uint32_t>(std::lround(rate * kLive));
}
// The time scaler includes the reset ticks, so live time is (time - reset) * kClock: 41000000 -
// 1000000 = 40000000 ticks, or 0.5 s.
const std::uint32_t kTime = kReset + static_cast<std::uint32_t>(std::lround(kLive / kClock));

// Scalers of the Kelvane3 layout (9 per channel): time, reset, -, all, good, window.
std::vector<std::uint32_t> kelvane3_scalers(int chans, int n) {
    // Values are appended with the scaler running fastest, then the channel, then the point, which
    // is the element order of a module of 9 x chans x n.
    std::vector<std::uint32_t> v;
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < chans; ++c) {
            const double r = input_rate(j, n);
            // All and good get the same count, so the fits to either must find the same
            // parameters.
            v.insert(v.end(), {kTime, kReset, 0, counts(all_rate(r)), counts(all_rate(r)),
                               counts(win_rate(r)), 0, 0, 0});
        }
    return v;
}

// One private server and one client for a test. The order of the members matters: private_server
// takes dir and why, so both must be constructed before srv, and destruction in reverse drops the
// client first, then the server, then the directory. When no server could be made srv is null and
// why holds the reason, so a test must check srv before it calls any method.
struct DtcServer {
    TempDir dir;
    std::string why;
    std::unique_ptr<ServerProcess> srv = private_server(dir, why);
    std::unique_ptr<TcpClient> c;
    int pid() { return srv->process().pid(); }
    std::string cmd(const std::string &line) {
        // Connecting waits for the first command, so that a DtcServer without a server can still
        // be constructed and the test skipped.
        if (!c) c = srv->connect();
        return c->command(line, std::chrono::seconds(120));
    }
    // Makes module `name` (nx x ny x nt of "long", "float" or "double"),
    // fills it and opens it: the handle.
    template <class T>
    std::string open(const std::string &name, int nx, int ny, int nt, const std::string &type,
                     const std::vector<T> &v) {
        std::string line = "module create '" + name + "' " + std::to_string(nx) + " " +
                           std::to_string(ny) + " header num-t " + std::to_string(nt);
        // An integer module is created by naming no type; "long" is never sent.
        if (type != "long") line += " " + type;
        EXPECT_EQ(cmd(line), "* 0\n");
        // With an empty v the module is opened without being filled, which is enough where only
        // its size matters.
        if (!v.empty()) ModuleData(name, pid()).put(v);
        const std::string r = cmd("module open '" + name + "' header");
        // Cuts the leading "* " and the final newline from the reply: "* 3\n" has 4 characters, so
        // one is taken from position 2, giving "3". The handle stays text because it only goes
        // into further command lines.
        return r.substr(2, r.size() - 3);
    }
    std::vector<double> module(const std::string &name) {
        return ModuleData(name, pid()).get<double>();
    }
    bool exists(const std::string &name) {
        // The path goes through the server process's own root, as its /dev/shm is not the one this
        // test process sees.
        return std::filesystem::exists("/proc/" + std::to_string(pid()) + "/root/dev/shm/" + name);
    }
};

void expect_within(double got, double want, double rel, const std::string &what) {
    // The tolerance is relative, so a wanted value of 0 would allow no deviation at all;
    // parameters expected to be 0 are compared with EXPECT_EQ instead.
    EXPECT_NEAR(got, want, std::abs(want) * rel) << what;
}

} // namespace

// With I0 given, the scale between I0 and the input rate can be fitted as well, so this is the
// test that checks ScaleAll against kS. Two channels and two fits also exercise the index order of
// the output modules.
TEST(MathsDtcE2e, I0PathRecoversTheModelAndWritesScriptAndFiles) {
    DtcServer s;
    if (!s.srv) GTEST_SKIP() << s.why;
    constexpr int C = 2, N = 20;
    const std::string hs = s.open("scalers", 9, C, N, "long", kelvane3_scalers(C, N));
    // I0 along t, with a dark value of 7 to subtract.
    std::vector<float> i0(N);
    // Dividing by kS makes kS the scale to be found. The first point is 9000 / 3 + 7 = 3007, and
    // i0-offset 7.0 brings it back to the 3000 that the command reports for point 0.
    for (int j = 0; j < N; ++j)
        i0[static_cast<std::size_t>(j)] = static_cast<float>(input_rate(j, N) / kS + 7);
    const std::string hi = s.open("i0", 1, 1, N, "float", i0);
    const auto prefix = (s.dir / "run_").string();
    const auto script = (s.dir / "dtc.inc").string();
    const std::string r = s.cmd("maths kelvane-dtc " + hi + " " + hs +
                                " -1 i0-point-t i0-offset 7.0 kelvane3-num 2 script '" + script +
                                "' save '" + prefix + "'");
    ASSERT_TRUE(r.ends_with("* 0\n")) << r;
    EXPECT_NE(r.find("# Note using Clock period = 1.25e-08 s = 12.5 ns\n"), std::string::npos);
    EXPECT_NE(r.find("# Number of fits to scaler data =2, number to MCA=0\n"), std::string::npos);
    EXPECT_NE(r.find("# Point 0: I0 value=3000\n"), std::string::npos) << r;

    // Parameters: channel x, parameter y, fit t.
    const auto p = s.module("dtc_params2x2");
    // Six parameters for each channel and fit. The index below puts, for example, FracInWin (3) of
    // fit 1, channel 1 at (1 * 6 + 3) * 2 + 1 = 19 of 24.
    ASSERT_EQ(p.size(), static_cast<std::size_t>(C * 6 * 2));
    for (int f = 0; f < 2; ++f)
        for (int c = 0; c < C; ++c) {
            const auto at = [&](int par) {
                return p[static_cast<std::size_t>((f * 6 + par) * C + c)];
            };
            const std::string what = "fit " + std::to_string(f) + " chan " + std::to_string(c);
            expect_within(at(0), 1e9 * kTa, 0.005, what + " TpAll");
            expect_within(at(1), 1e9 * kTw, 0.005, what + " TpWin");
            expect_within(at(2), kS, 0.005, what + " ScaleAll");
            expect_within(at(3), kPhi, 0.005, what + " FracInWin");
            EXPECT_EQ(at(4), 0);
            EXPECT_EQ(at(5), 0);
        }
    // Curves of fit 1: point x, row y, channel t; Calc-Win equals Exp-Win.
    const auto fit = s.module("dtc_fit_All_Good_20x2");
    for (int j = 0; j < N; ++j) {
        // Rows follow the column order of the ASCII heading checked further down, from Est-ICR as
        // 0 to Calc-Win as 7. Without a channel term in the index, this reads channel 0.
        const auto row = [&](int k) { return fit[static_cast<std::size_t>(k * N + j)]; };
        expect_within(row(0), input_rate(j, N), 0.005, "Est-ICR");
        expect_within(row(7), row(6), 1e-3, "Calc-Win");
    }
    EXPECT_TRUE(s.exists("dtc_ratios_calc20x2x2"));
    EXPECT_EQ(ModuleData("dtc_residuals2x2", s.pid()).nt(), 3u);

    // The script: fit 1 (the default for Kelvane3), system 2.
    std::istringstream lines(read_file(script));
    std::string line;
    for (int c = 0; c < C; ++c) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string head = "kelvane3 dtc set-params  2 " + std::to_string(c) + " 0 ";
        EXPECT_EQ(line.substr(0, head.size()), head) << line;
        EXPECT_TRUE(line.ends_with(" use-good-event")) << line;
        EXPECT_EQ(line.find("rate-c"), std::string::npos) << line;
        std::istringstream v(line.substr(head.size()));
        double ta, zero, tw;
        // The dead times are the first and third numbers after the head; the one between is read
        // only to step over it. They are in seconds, unlike those of the parameter module.
        v >> ta >> zero >> tw;
        expect_within(ta, kTa, 0.005, "script TpAll");
        expect_within(tw, kTw, 0.005, "script TpWin");
    }
    // Exactly one line per channel: nothing may follow the last.
    EXPECT_FALSE(std::getline(lines, line));
    // The ASCII files.
    const std::string fit0 = read_file(prefix + "fit0.asc");
    // The heading holds the columns of both fits side by side, so the number in the file's name
    // counts channels, not fits.
    EXPECT_EQ(fit0.substr(0, fit0.find('\n')),
              "Point\tAll_Event:Est-ICR\tAll_Event:Meas-I0\tAll_Event:Meas-All\tAll_Event:Fit-All"
              "\tAll_Event:Meas-Win\tAll_Event:Fit-Win\tAll_Event:Exp-Win\tAll_Event:Calc-Win"
              "\tAll_Good:Est-ICR\tAll_Good:Meas-I0\tAll_Good:Meas-All\tAll_Good:Fit-All"
              "\tAll_Good:Meas-Win\tAll_Good:Fit-Win\tAll_Good:Exp-Win\tAll_Good:Calc-Win");
    // One heading line and one line for each point.
    EXPECT_EQ(std::count(fit0.begin(), fit0.end(), '\n'), N + 1);
    EXPECT_TRUE(std::filesystem::exists(prefix + "fit1.asc"));
    const std::string params = read_file(prefix + "dtc_params.asc");
    EXPECT_EQ(params.substr(0, params.find('\n')),
              "Chan\tTpAll:All_Event\tTpAll:All_Good\tTpWin:All_Event\tTpWin:All_Good"
              "\tAllScale:All_Event\tAllScale:All_Good\tGoodFrac:All_Event\tGoodFrac:All_Good");
    EXPECT_NE(params.find("\n1\t"), std::string::npos);
    EXPECT_NE(r.find("# Writing '" + prefix + "dtc_params.asc'\n"), std::string::npos);
}

// Without I0 there is no scale to compare, so ScaleAll is left unchecked and only the dead times
// and the window share are held to the truth.
TEST(MathsDtcE2e, Kelvane2WithSpectraJointFitAndMcaScript) {
    DtcServer s;
    if (!s.srv) GTEST_SKIP() << s.why;
    constexpr int C = 1, N = 12;
    // Kelvane2 scalers: all, reset, window, time.
    std::vector<std::uint32_t> sc;
    // Spectra whose bins from 100 up are empty: the automatic window is
    // 70..140.  Window events in bin 80, the others in bin 65.
    std::vector<std::uint32_t> mca(static_cast<std::size_t>(4096) * N, 0);
    for (int j = 0; j < N; ++j) {
        const double r = input_rate(j, N);
        sc.insert(sc.end(), {counts(all_rate(r)), kReset, 0, kTime});
        mca[static_cast<std::size_t>(j) * 4096 + 80] = counts(win_rate(r));
        // The two bins together hold the all count. The window count is at most 0.6 of it, so the
        // unsigned difference cannot wrap.
        mca[static_cast<std::size_t>(j) * 4096 + 65] = counts(all_rate(r)) - counts(win_rate(r));
    }
    const std::string hs = s.open("scalers", 4, C, N, "long", sc);
    const std::string hm = s.open("spectra", 4096, C, N, "long", mca);
    const auto script = (s.dir / "dtc.inc").string();
    // Bins 65 and 80 both lie above the thresholds 0, 50 and 60, so each of the three spectrum
    // sums equals the scaler's all count and all four fits share one truth.
    const std::string r = s.cmd("maths kelvane-dtc -1 " + hs + " " + hm +
                                " good0 0 good1 50 good2 60 pick 1 script '" + script + "'");
    ASSERT_TRUE(r.ends_with("* 0\n")) << r;
    EXPECT_NE(r.find("# Fit 0 against AllEvent data from Scaler (AllGood If threshold was set)\n"),
              std::string::npos);
    EXPECT_NE(r.find("# Fit 1 against AllGood data integrated from MCA threshold=0\n"),
              std::string::npos);
    // Only bin 80 lies within 70 to 140, so the sum for the first point is its window count, 2666;
    // bin 65 must stay out of it.
    EXPECT_NE(r.find("# Chan 0 summing 70 to 140 to get " +
                     std::to_string(counts(win_rate(input_rate(0, N)))) + "\n"),
              std::string::npos)
        << r;
    // Fit names keep their thresholds of 100, 200 and 300.
    EXPECT_TRUE(s.exists("dtc_fit_MCA_from_100_12x1"));
    EXPECT_TRUE(s.exists("dtc_fit_MCA_from_300_12x1"));
    EXPECT_EQ(ModuleData("dtc_residuals4", s.pid()).nx(), 4u);
    // The joint fit without I0 recovers the dead times and the window share.
    const auto p = s.module("dtc_params1x4");
    for (int f = 0; f < 4; ++f) {
        const auto at = [&](int par) { return p[static_cast<std::size_t>(f * 6 + par)]; };
        expect_within(at(0), 1e9 * kTa, 0.005, "TpAll of fit " + std::to_string(f));
        expect_within(at(1), 1e9 * kTw, 0.005, "TpWin of fit " + std::to_string(f));
        expect_within(at(3), kPhi, 0.005, "FracInWin of fit " + std::to_string(f));
    }
    // pick 1: the MCA fit of threshold 0, so its threshold comes first.
    const std::string text = read_file(script);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "kelvane3 set-good-thres 0 -1 0\n");
    const std::string second = text.substr(text.find('\n') + 1);
    // System 0 and channel 0: no kelvane3-num was given.
    EXPECT_EQ(second.substr(0, 28), "kelvane3 dtc set-params  0 0");
    EXPECT_TRUE(second.ends_with(" use-good-event\n")) << second;
}

// The weighted spectrum sum takes the place of I0 here. It is not proportional to the input rate
// in these spectra, so the parameters have no known truth and are only required to be finite; the
// sum itself is checked closely.
TEST(MathsDtcE2e, WeightedSumModesRunToFiniteParameters) {
    DtcServer s;
    if (!s.srv) GTEST_SKIP() << s.why;
    constexpr int C = 1, N = 10;
    // Spectra with the main peak at 905: the pile-up windows start at 520
    // with width 950; the fourth (weight 4) would pass bin 4095 while the
    // pile-up limit is still inside the spectrum, so it ends at 4094 and bin
    // 4095 counts with weight 5.
    std::vector<std::uint32_t> mca(static_cast<std::size_t>(4096) * N, 0);
    for (int j = 0; j < N; ++j) {
        const double r = input_rate(j, N);
        const double single = win_rate(r) * kLive;
        const double rest = all_rate(r) * kLive - single;
        // The casts drop fractions, so the expected sum below is built from the stored bins and
        // not from the rates. At point 0 the bins hold 2666, 454 and 227.
        mca[static_cast<std::size_t>(j) * 4096 + 905] = static_cast<std::uint32_t>(single);
        mca[static_cast<std::size_t>(j) * 4096 + 4000] = static_cast<std::uint32_t>(rest / 4);
        mca[static_cast<std::size_t>(j) * 4096 + 4095] = static_cast<std::uint32_t>(rest / 8);
    }
    const std::string hs = s.open("scalers", 9, C, N, "long", kelvane3_scalers(C, N));
    const std::string hm = s.open("spectra", 4096, C, N, "long", mca);
    for (const std::string mode : {"wgt-sum", "wgt-sum-adj"}) {
        // Both modes write modules of the same names, so the results of one are read before the
        // next command runs.
        const std::string r = s.cmd("maths kelvane-dtc -1 " + hs + " " + hm + " " + mode);
        ASSERT_TRUE(r.ends_with("* 0\n")) << mode << ": " << r;
        EXPECT_NE(r.find("# Chan 0: Seeding Tp_all="), std::string::npos) << r;
        EXPECT_NE(r.find("# Chan 0 summing 633 to 1266 to get "), std::string::npos) << r;
        // Five fits: two to the scalers (all and good) and three to the spectrum thresholds.
        const auto p = s.module("dtc_params1x5");
        for (double v : p) EXPECT_TRUE(std::isfinite(v)) << mode;
        // The weighted sum is the I0 row.
        const auto fit = s.module("dtc_fit_All_Event_10x1");
        const double live = (kTime - kReset) * kClock;
        // Indices without a point offset read point 0: (2666 + 4 * 454 + 5 * 227) / 0.5 = 11234
        // per second. This is found in row 1, Meas-I0, at point 0.
        const double want = (mca[905] + 4.0 * mca[4000] + 5.0 * mca[4095]) / live;
        expect_within(fit[static_cast<std::size_t>(1 * N + 0)], want, 1e-9, mode + " Meas-I0");
    }
}

// Each refused command must end with its own message and * -1, and leave no output module behind.
// The input modules differ from a valid set in one size each, so that each case reaches the check
// it is meant for.
TEST(MathsDtcE2e, RefusalsBeforeAnyModuleIsMade) {
    DtcServer s;
    if (!s.srv) GTEST_SKIP() << s.why;
    constexpr int N = 5;
    const std::string k3 = s.open("k3", 9, 2, N, "long", kelvane3_scalers(2, N));
    const std::string bad = s.open("bad", 5, 2, N, "long", std::vector<std::uint32_t>(50, 1));
    const std::string mca = s.open("mca", 4096, 2, N, "long", std::vector<std::uint32_t>{});
    const std::string mca1 = s.open("mca1", 4096, 1, N, "long", std::vector<std::uint32_t>{});
    const std::string mca4 = s.open("mca4", 4096, 2, N - 1, "long", std::vector<std::uint32_t>{});
    const std::string i0 = s.open("i0", N, 1, 1, "float", std::vector<float>(N, 100));
    auto dead = kelvane3_scalers(2, N);
    // Index 9 * (2 * 3 + 1) + 1 = 64 is the reset scaler of that point and channel; equal to the
    // time, it leaves a live time of 0.
    dead[9 * (2 * 3 + 1) + 1] = kTime; // point 3, channel 1: reset ticks = time
    const std::string zero = s.open("dead", 9, 2, N, "long", dead);
    // One point more than the limit of 1024.
    const std::string big = s.open("big", 9, 1, 1025, "long", kelvane3_scalers(1, 1025));
    struct Case {
        std::string args, line;
    };
    // Messages are compared letter for letter, so the spelling here must match what the command
    // prints. In the I0 cases the five scaler points set the range: i0-x 1 along x reaches 5 where
    // the last index is 4, and i0-point-y reaches 4 in an image one row high.
    const std::vector<Case> cases = {
        {"-1 " + bad + " -1", "! ERROR: Cannot understand scalar nx=5, expected 4 for KELVANE2 or "
                              "8 or 9 for KELVANE3\n"},
        {"-1 " + k3 + " -1 good0 10",
         "! ERROR: Cannot calculate All good from MCA when not using MCA data\n"},
        {"-1 " + k3 + " " + mca + " good1 4096",
         "! ERROR: MCA good threshold 1= 4096. Should be 0...4095\n"},
        {"-1 " + k3 + " " + mca + " good2 -1",
         "! ERROR: MCA good threshold 2= -1. Should be 0...4095\n"},
        {"-1 " + k3 + " " + mca + " min-eng 10 max-eng 4096",
         "! ERROR: MCA wide peak minimum and maximum energy = 10...4096. Should be 0...4095\n"},
        {"-1 " + k3 + " " + mca + " min-eng 300 max-eng 200",
         "! ERROR: MCA wide peak minimum and maximum energy = 300...200. Should be 0...4095\n"},
        {"-1 " + k3 + " " + mca + " min-eng 10",
         "! ERROR: If specifiying energy range by hand, please specify both min and max\n"},
        {i0 + " " + k3 + " -1",
         "! ERROR: Please specify 1 and only 1 of i0-point-x, i0-point-y or i0-point-t\n"},
        {i0 + " " + k3 + " -1 i0-point-x i0-point-y",
         "! ERROR: Please specify 1 and only 1 of i0-point-x, i0-point-y or i0-point-t\n"},
        {"-1 " + k3 + " -1 i0-offset 3.0",
         "! ERROR: I0 file is not being used so do not specify i0-? or i0-offset\n"},
        {"-1 " + k3 + " -1 pick 2", "! Fit option 2 is out of range 0...1\n"},
        {"-1 " + k3 + " -1 wgt-sum",
         "! ERORR: Must have MCA to be able to use weighted sum of MCA mode\n"},
        {i0 + " " + k3 + " " + mca + " i0-point-x wgt-sum-adj",
         "! ERROR: weighted-sum-mode does not require I0 values. Specify i0 handle = -1\n"},
        {"-1 " + k3 + " -1 num-pts 6",
         "! ERROR: scalar data too small. Scalar_nt=5, but requested num_pts=6\n"},
        {"-1 " + k3 + " " + mca4 + " num-pts 5",
         "! ERROR: MCA data too small. mca_nt=4, but requested num_pts=5\n"},
        {"-1 " + k3 + " " + mca4,
         "! ERROR: If not specifiying num-pts, I expect scalar_nt(5) == mca_nt(4). Check file "
         "sizes or specify num-pts\n"},
        {"-1 " + big + " -1", "# Maximum number of points limited to 1024, not 1025\n"},
        {"-1 " + k3 + " " + mca1,
         "! ERROR: Number of channels does not match in scalar_ny=2 and mca+ny=1\n"},
        {i0 + " " + k3 + " -1 i0-point-x i0-x 1",
         "! ERROR: I0 data from (1, 0, 0) to (5, 0, 0) does not fit in image (5, 1, 1)\n"},
        {i0 + " " + k3 + " -1 i0-point-y",
         "! ERROR: I0 data from (0, 0, 0) to (0, 4, 0) does not fit in image (5, 1, 1)\n"},
    };
    for (const Case &c : cases) {
        const std::string r = s.cmd("maths kelvane-dtc " + c.args);
        // Only the end of the reply is compared, so notes printed before the refusal do not
        // matter.
        EXPECT_TRUE(r.ends_with(c.line + "* -1\n")) << c.args << ": " << r;
    }
    // This scan has to come before the accepted run at the end, which makes dtc_ modules of its
    // own.
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid()) + "/root/dev/shm"))
        EXPECT_NE(e.path().filename().string().substr(0, 4), "dtc_") << e.path();
    // A point without live time stops before the fits; 1024 points are accepted.
    EXPECT_TRUE(s.cmd("maths kelvane-dtc -1 " + zero + " -1")
                    .ends_with("! ERROR: point 3 of channel 1 has no live time\n* -1\n"));
    std::vector<float> i0big(1024);
    for (int j = 0; j < 1024; ++j)
        i0big[static_cast<std::size_t>(j)] = static_cast<float>(input_rate(j, 1025) / kS);
    const std::string hi = s.open("i0big", 1024, 1, 1, "float", i0big);
    const std::string r =
        s.cmd("maths kelvane-dtc " + hi + " " + big + " -1 i0-point-x num-pts 1024");
    // The same scalers refused above pass once num-pts holds them to the limit. On failure only
    // the last 400 characters of the long reply are shown.
    EXPECT_TRUE(r.ends_with("* 0\n")) << r.substr(r.size() > 400 ? r.size() - 400 : 0);
}
