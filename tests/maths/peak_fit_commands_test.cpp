// The peak-fit commands of a real ko.server over TCP, on modules this test
// fills with synthetic spectra of known peaks: rows of a module, regions of
// unified handles on one thread or many, the layouts of the results,
// neighbour summing, the options and ^C.

#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "maths/peakfit/peak_fit_model.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/module_name.h"
#include "ko_test/tcp.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace ko_test;

namespace {

// A thousand fits in one thread: minutes on a loaded machine.
constexpr auto kFitDeadline = 3 * kPatience;

// An Fe-55 spectrum: Kalpha at 5.895 g, Kbeta at 6.4904 g (g channels per keV).
std::vector<double> fe55(int channels, double g, double height, double sigma) {
    // Kbeta has 0.17 of the Kalpha height and the same width, so with g = 200 and height 1000 the
    // peaks stand at channels 1179 and 1298.08 with heights 1000 and 170.
    const PeakFitPeak p[2] = {{5.895 * g, height, sigma, 1.0, 0.0},
                              {6.4904 * g, 0.17 * height, sigma, 1.0, 0.0}};
    std::vector<double> s(static_cast<std::size_t>(channels));
    // Each channel holds the model's exact value with no noise added, which is why the tests can
    // demand positions within hundredths of a channel.
    for (int e = 0; e < channels; ++e)
        s[static_cast<std::size_t>(e)] = peak_fit_calc_point(e, 2, p);
    return s;
}

// Makes a module of nx x ny (x nt) elements of `type` whose row (y, t) is
// row(y, t); this process keeps no link.
void make_module(const ModuleName &name, int nx, int ny, int nt, int type,
                 const std::function<std::vector<double>(int, int)> &spectrum) {
    // A module of one frame is made two-dimensional, so nt == 1 and nt > 1 give different headers
    // and the data starts at a different place.
    mh_com *link = nullptr;
    void *mod = nt > 1 ? static_cast<void *>(vy_mkmod3d(name.c_str(), nx, ny, nt, "E", "Y", "T",
                                                        nullptr, type, &link))
                       : static_cast<void *>(vy_mkmod(name.c_str(), nx, ny, "E", "Y", type, &link));
    ASSERT_NE(mod, nullptr);
    const int es = datamod_elem_size(type);
    // One buffer serves all rows: the loop over x overwrites each element before the row is
    // written out.
    std::vector<std::byte> row(static_cast<std::size_t>(nx * es));
    // A 3D header carries its own data offset, while the data of a 2D module follows a header of
    // constant size.
    const std::int64_t data =
        nt > 1 ? static_cast<const mod_header3d *>(mod)->data_offset : MOD_HEADER_SIZE;
    for (int t = 0; t < nt; ++t)
        for (int y = 0; y < ny; ++y) {
            // The callback must return at least nx values, because they are indexed below without
            // a check.
            const std::vector<double> values = spectrum(y, t);
            for (int x = 0; x < nx; ++x) {
                const double v = values[static_cast<std::size_t>(x)];
                std::byte *p = row.data() + static_cast<std::size_t>(x * es);
                if (type == DATA_FLOAT) {
                    const float f = static_cast<float>(v);
                    std::memcpy(p, &f, 4);
                } else if (type == DATA_SHORT) {
                    // Adding 0.5 before the cast rounds to the nearest count, so 2.7 becomes 3.
                    // This holds for values from zero up, and they must fit the 16 bits.
                    const auto u = static_cast<std::uint16_t>(v + 0.5);
                    std::memcpy(p, &u, 2);
                } else {
                    // Every type other than float and short ends here and is written as a 32-bit
                    // count, so `type` must have elements of four bytes.
                    const auto u = static_cast<std::uint32_t>(v + 0.5);
                    std::memcpy(p, &u, 4);
                }
            }
            // Rows are stored frame after frame. With nx = 512, ny = 12 and 4-byte elements, row
            // (y = 3, t = 2) starts (2 * 12 + 3) * 512 * 4 = 55296 bytes into the data. Widening t
            // first makes the whole product 64-bit. An empty string from write_span means success.
            ASSERT_EQ(ko::datamod::write_span(mod, data + (std::int64_t{t} * ny + y) * nx * es,
                                              row.data(), static_cast<std::int64_t>(row.size())),
                      "");
        }
    munlink(link);
}

// The float data of a 2D module as another program sees them.
std::vector<float> module_floats(const std::string &name) {
    // Reads the module as a plain file in shared memory rather than through a link: 360 bytes of
    // header, then the floats.
    const std::string bytes = read_file("/dev/shm/" + name);
    // Anything shorter than a header gives an empty vector, which a caller's ASSERT on the size
    // then reports.
    if (bytes.size() < 360) return {};
    return as_vector<float>(bytes.substr(360));
}

// The reply without progress and fitted-point lines.
std::string quiet(const std::string &reply) {
    // rfind(prefix, 0) can match only at the start of a line, so an error that merely mentions a
    // point is kept. Only warnings beginning with "# Warning: module" go; those beginning with "#
    // Warning: Point" stay and can be compared.
    std::istringstream in(reply);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("@ ", 0) != 0 && line.rfind("# Point ", 0) != 0 &&
            line.rfind("# Running solver on 2d array", 0) != 0 &&
            line.rfind("# Warning: module", 0) != 0)
            out += line + "\n";
    return out;
}

// Counts the lines that begin with `start`; text further along a line does not count.
int count_lines(const std::string &reply, const std::string &start) {
    std::istringstream in(reply);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

// Modules the server makes under fixed names, removed at the end.
struct ServerModules {
    // The tests declare this after the server and the connection, so the names are destroyed
    // first, while the server is still running. Adding a name before the command that makes the
    // module gets it removed even if an ASSERT ends the test early.
    std::vector<std::unique_ptr<ModuleName>> names;
    void add(const std::string &n) { names.push_back(std::make_unique<ModuleName>(n)); }
};

// The pid is the server's, not this process's: work_name(1024, 77, 31) gives
// "peak_fit1024p77ch31". The unified fits use these names, one for each worker, while `peak-fit
// module` uses the form without "ch".
std::string work_name(int channels, int pid, int worker) {
    return "peak_fit" + std::to_string(channels) + "p" + std::to_string(pid) + "ch" +
           std::to_string(worker);
}

// Gives every row its own calibration, so a result stored in the wrong column shows up as a wrong
// number. The arguments "2 5" pick the first and last row to fit, and the later commands check bad
// rows, names and sizes and 16-bit input.
TEST(PeakFitCommandsE2e, ModuleRowsIntoColumnsWithTheirErrors) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ServerModules made;
    made.add("peak_fit4096p" + std::to_string(srv.process().pid()));
    ModuleName src, res, res2, shorts, shorts_res, none, wide;
    // Row r: 190 + 2 r channels per keV.
    make_module(src, 4096, 8, 1, DATA_FLOAT,
                [](int y, int) { return fe55(4096, 190.0 + 2 * y, 1000.0, 10.0); });
    EXPECT_EQ(quiet(c->command("peak-fit module " + src.q() + " " + res.q() + " 2 5 no-lor")),
              "* 0\n");
    // The result has 16 rows, one per output, and a column for each source row from 0 to the last
    // one fitted: 6 columns for rows 2..5. Output k of source row c is at k * 6 + c.
    const auto out = module_floats(res.name);
    ASSERT_EQ(out.size(), 6u * 16);
    for (int col = 0; col < 6; ++col) {
        const float posn = out[static_cast<std::size_t>(col)];
        const float eng = out[static_cast<std::size_t>(5 * 6 + col)];
        // Columns below the first fitted row exist but hold zero, so a column number is still the
        // source row number.
        if (col < 2) {
            EXPECT_EQ(posn, 0.0f) << col;
            continue;
        }
        // For column 3 the gain is 190 + 6 = 196 channels per keV, which puts Kalpha at 5.895 *
        // 196 = 1155.42.
        EXPECT_NEAR(posn, 5.895 * (190.0 + 2 * col), 0.01) << col;
        EXPECT_NEAR(eng, 190.0 + 2 * col, 1e-3) << col;
        EXPECT_NEAR(out[static_cast<std::size_t>(6 + col)], 1000.0, 0.1) << col;
    }

    // None of these refused commands may create res2, which is checked after the size limit below.
    // The replies are compared character by character, spacing included.
    expect_replies(*c, {
                           {"peak-fit module " + src.q() + " " + res2.q() + " 2 9",
                            "! ERROR: Row 9 is outside 0..7 of module " + src.name + "\n* -1\n"},
                           {"peak-fit module " + src.q() + " " + res2.q() + " 3 2 first-eng 4096",
                            "! ERROR in first-x value 4096, expected0..4095\n* -1\n"},
                           {"peak-fit module " + none.q() + " " + res2.q(),
                            "! Cannot link to data module " + none.name + "\n* -1\n"},
                           {"peak-fit module " + src.q() + " " + res2.q() + " 1 element 'Xx'",
                            "! ERROR: Cannot identify element name 'Xx'\n* -1\n"},
                       });
    // A row longer than any spectrum sizes nothing.
    make_module(wide, (1 << 22) + 1, 1, 1, DATA_SHORT,
                [](int, int) { return std::vector<double>((1 << 22) + 1, 0.0); });
    // The module has 2^22 + 1 = 4194305 points in its row, one more than the limit, so the test
    // sits right on the boundary.
    EXPECT_EQ(c->command("peak-fit module " + wide.q() + " " + res2.q()),
              "! ERROR: Module " + wide.name +
                  " has 4194305 points in a row; a peak fit takes at most 4194304\n* -1\n");
    EXPECT_FALSE(res2.exists());
    // The last row below the first: nothing fitted.
    EXPECT_EQ(quiet(c->command("peak-fit module " + src.q() + " " + res2.q() + " 3 2")), "* 0\n");

    // Rows of 16-bit counts are read as such.
    make_module(shorts, 4096, 1, 1, DATA_SHORT,
                [](int, int) { return fe55(4096, 200.0, 3000.0, 10.0); });
    // Without row numbers the single row is fitted, which gives a result one column wide: s[0] is
    // the position and s[1] the height.
    EXPECT_EQ(quiet(c->command("peak-fit module " + shorts.q() + " " + shorts_res.q() + " no-lor")),
              "* 0\n");
    const auto s = module_floats(shorts_res.name);
    ASSERT_EQ(s.size(), 16u);
    // The source was rounded to whole counts, so the tolerances are wider than for the float
    // module. The position is 5.895 * 200 = 1179.
    EXPECT_NEAR(s[0], 1179.0, 0.05);
    EXPECT_NEAR(s[1], 3000.0, 3.0);
}

// Tries the values just outside the accepted ranges, and the upper thread limit itself. No module
// is open in this server, so the last command shows that the choice of axis is checked before
// handle 0 is needed.
TEST(PeakFitCommandsE2e, OptionsAreCheckedAndKept) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    expect_replies(
        *c,
        {
            {"peak-fit max-threads 0", "! ERROR: Please set max threads in range 1..64\n* -1\n"},
            {"peak-fit max-threads 65", "! ERROR: Please set max threads in range 1..64\n* -1\n"},
            {"peak-fit max-threads 64", "* 0\n"},
            {"peak-fit debug 0 pass 9", "! ERROR: Single pass must be -1 or 0..8, not 9\n* -1\n"},
            {"peak-fit debug 0 pass -1", "* 0\n"},
            {"peak-fit unified 0 0 0 0 10 0 0 'r' x y",
             "! Must specify exactly one of X, Y, T\n* -1\n"},
        });
}

// From debug level 2 the fits of a line run on one worker (the debug
// module is for one fit at a time), here with a single pass.
TEST(PeakFitCommandsE2e, DebugLevelTwoRunsOneWorker) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ServerModules made;
    const int pid = srv.process().pid();
    // The second worker's module must not appear, but its name is listed too, so that it is
    // removed if that expectation fails.
    made.add(work_name(256, pid, 0));
    made.add(work_name(256, pid, 1));
    ModuleName src, res;
    // The 64 spectra of the next test run without threads, so this one takes 70 and allows four
    // threads.
    make_module(src, 256, 70, 1, DATA_FLOAT, [](int, int) { return fe55(256, 20.0, 300.0, 2.0); });
    ASSERT_EQ(c->command("module open " + src.q() + " header"), "* 0\n");
    expect_replies(*c, {{"peak-fit max-threads 4", "* 0\n"}, {"peak-fit debug 2 pass 0", "* 0\n"}});
    const std::string reply =
        c->command("peak-fit unified 0 0 0 0 255 69 0 " + res.q() + " x no-lor", kFitDeadline);
    // The name of the debug module ends in a number known only from the reply. It starts 7
    // characters on, the length of "size = ", and stoi stops at the first character that is not a
    // digit.
    const auto at = reply.find("size = ");
    ASSERT_NE(at, std::string::npos);
    made.add("peakfit_debug" + std::to_string(std::stoi(reply.substr(at + 7))));
    // One line per spectrum for pass 0 and none for pass 1 shows that `pass 0` limits each of the
    // 70 fits to that pass.
    EXPECT_EQ(count_lines(reply, "# Pass 0, Solver returns "), 70);
    EXPECT_EQ(count_lines(reply, "# Pass 1, "), 0);
    EXPECT_GT(count_lines(reply, "# .. Sum sqr error = "), 70);
    EXPECT_TRUE(made.names.back()->exists());
    EXPECT_TRUE(ModuleName(work_name(256, pid, 0)).exists());
    EXPECT_FALSE(ModuleName(work_name(256, pid, 1)).exists());
    const auto out = module_floats(res.name);
    ASSERT_EQ(out.size(), 70u * 16);
    // Output 13 is the best pass, in the order of names listed in RegionIntoOneModulePerOutput.
    // Results are 70 wide here, so index 13 * 70 + 69 is the last spectrum.
    EXPECT_EQ(out[13 * 70 + 69], 0.0f); // best pass: the single pass 0
    EXPECT_NEAR(out[69], 5.895 * 20, 0.01);
    EXPECT_EQ(c->command("peak-fit debug 0 pass -1"), "* 0\n");
}

// 1000 spectra along one line: 32 workers give exactly the results of one.
TEST(PeakFitCommandsE2e, ThreadedLineMatchesOneThread) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ServerModules made;
    const int pid = srv.process().pid();
    for (int k = 0; k < 32; ++k) made.add(work_name(1024, pid, k));
    made.add(work_name(512, pid, 0));
    ModuleName src, one, many, small, small_res;
    // Line y: 60 + y / 50 channels per keV.
    make_module(src, 1024, 1000, 1, DATA_FLOAT,
                [](int y, int) { return fe55(1024, 60.0 + y / 50.0, 500.0 + y, 4.0); });
    const std::string h = c->command("module open " + src.q() + " header");
    ASSERT_EQ(h, "* 0\n");
    // The single-thread run has to come first: once 32 workers have run, the check that worker 1
    // has no module would mean nothing.
    EXPECT_EQ(c->command("peak-fit max-threads 1"), "* 0\n");
    EXPECT_EQ(quiet(c->command("peak-fit unified 0 0 0 0 1023 999 0 " + one.q() + " x no-lor",
                               kFitDeadline)),
              "* 0\n");
    EXPECT_FALSE(ModuleName(work_name(1024, pid, 1)).exists());
    EXPECT_EQ(c->command("peak-fit max-threads 32"), "* 0\n");
    const std::string reply =
        c->command("peak-fit unified 0 0 0 0 1023 999 0 " + many.q() + " x no-lor", kFitDeadline);
    EXPECT_EQ(quiet(reply), "* 0\n");
    // Each spectrum reports exactly one point, however the output of the workers is interleaved.
    EXPECT_EQ(count_lines(reply, "# Point "), 1000);
    EXPECT_NE(reply.find("# Point 248 : "),
              std::string::npos); // worker 31: (999 - 992 + 1) 31 + 992
    for (int k = 0; k < 32; ++k) EXPECT_TRUE(ModuleName(work_name(1024, pid, k)).exists()) << k;
    const auto a = module_floats(one.name), b = module_floats(many.name);
    ASSERT_EQ(a.size(), 1000u * 16);
    ASSERT_EQ(b.size(), a.size());
    // Compares bytes, not values within a tolerance, so even a difference in the last bit of one
    // output fails.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
    // 1000 is 31 * 32 + 8, so 992..999 is the short remainder after the full groups of 32. The
    // samples take both ends of the first group and of the remainder. For y = 992 the gain is 60 +
    // 19.84 = 79.84, which puts the peak at 470.66.
    for (int y : {0, 31, 992, 999}) {
        EXPECT_NEAR(b[static_cast<std::size_t>(y)], 5.895 * (60.0 + y / 50.0), 0.01) << y;
        EXPECT_NEAR(b[static_cast<std::size_t>(1000 + y)], 500.0 + y, 0.1) << y;
    }

    // 64 spectra: no threads.
    make_module(small, 512, 64, 1, DATA_LONG, [](int, int) { return fe55(512, 40.0, 800.0, 3.0); });
    // The server numbers opened modules from 0, so this second one is handle 1, and the fit below
    // must name it so.
    ASSERT_EQ(c->command("module open " + small.q() + " header"), "* 1\n");
    // The limit of 32 threads set above still applies, so it is the small number of spectra that
    // keeps this fit on one worker.
    EXPECT_EQ(quiet(c->command("peak-fit unified 1 0 0 0 511 63 0 " + small_res.q() + " x no-lor")),
              "* 0\n");
    EXPECT_TRUE(ModuleName(work_name(512, pid, 0)).exists());
    EXPECT_FALSE(ModuleName(work_name(512, pid, 1)).exists());
    const auto r = module_floats(small_res.name);
    ASSERT_EQ(r.size(), 64u * 16);
    EXPECT_NEAR(r[63], 5.895 * 40, 0.01);
}

// A 10 x 5 region (energy on x, lines y, frames t): 16 modules of 10 x 5.
TEST(PeakFitCommandsE2e, RegionIntoOneModulePerOutput) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ServerModules made;
    const int pid = srv.process().pid();
    made.add(work_name(512, pid, 0));
    made.add("temp_pf_res16p0");
    ModuleName src, res, ng_src, ng_res;
    make_module(src, 512, 12, 6, DATA_FLOAT,
                [](int y, int t) { return fe55(512, 30.0 + y + 2 * t, 400.0, 3.0); });
    ASSERT_EQ(c->command("module open " + src.q() + " header"), "* 0\n");
    // The names follow the order of the rows in a single-line result: posn is row 0, height row 1,
    // eng_cal row 5 and best_pass row 13.
    for (int b = 0; b < 16; ++b) {
        static const char *names[] = {"posn",        "height",     "sigma",       "lor_wid",
                                      "lor_frac",    "eng_cal",    "fwhm_codes",  "fwhm_kev",
                                      "valley_peak", "tail_total", "peaks_total", "mca_total",
                                      "info",        "best_pass",  "residual",    "mca_most_total"};
        made.add(res.name + "_" + names[b]);
    }
    EXPECT_EQ(quiet(c->command("peak-fit unified 0 0 1 1 511 10 5 " + res.q() + " x no-lor")),
              "* 0\n");
    // The list also holds the work and temporary modules, so the prefix picks out the outputs.
    // Each is 360 + 10 * 5 * 4 = 560 bytes.
    for (const auto &n : made.names) {
        if (n->name.rfind(res.name + "_", 0) == 0) {
            EXPECT_EQ(n->size(), 360u + 10 * 5 * 4) << n->name;
        }
    }
    const auto eng = module_floats(res.name + "_eng_cal");
    ASSERT_EQ(eng.size(), 50u);
    for (int t = 1; t <= 5; ++t)
        for (int y = 1; y <= 10; ++y)
            EXPECT_NEAR(eng[static_cast<std::size_t>((t - 1) * 10 + (y - 1))], 30.0 + y + 2 * t,
                        1e-3)
                << y << "," << t;
    const auto pass = module_floats(res.name + "_best_pass");
    EXPECT_GE(pass[0], 0.0f);
    EXPECT_LE(pass[0], 11.0f);

    // The neutron-gamma pair over one line: per-peak rows (posn, posn,
    // height, height, FWHM, FWHM) for every spectrum.
    make_module(ng_src, 1024, 3, 1, DATA_FLOAT, [](int y, int) {
        // The stronger peak is listed first although it lies at the higher channel, and the result
        // rows are expected in that same order. Only the first peak moves with the line.
        const PeakFitPeak p[2] = {{600.0 + 10 * y, 1000.0, 15.0, 1, 0}, {300.0, 120.0, 20.0, 1, 0}};
        std::vector<double> s(1024);
        for (int x = 0; x < 1024; ++x)
            s[static_cast<std::size_t>(x)] = peak_fit_calc_point(x, 2, p);
        return s;
    });
    ASSERT_EQ(c->command("module open " + ng_src.q() + " header"), "* 1\n");
    made.add(work_name(1024, pid, 0));
    EXPECT_EQ(c->command("peak-fit unified 0 0 0 0 511 2 1 " + ng_res.q() + " x element 'ng'"),
              "! ERROR: Per-peak results need a region of one line\n* -1\n");
    EXPECT_FALSE(ng_res.exists());
    EXPECT_EQ(
        quiet(c->command("peak-fit unified 1 0 0 0 1023 2 0 " + ng_res.q() + " x element 'ng'")),
        "* 0\n");
    const auto ng = module_floats(ng_res.name); // 3 spectra x 6 rows
    ASSERT_EQ(ng.size(), 18u);
    for (int y = 0; y < 3; ++y) {
        // Each row holds one value per spectrum: the first peak's height for y = 1 is at 2 * 3 + 1
        // = 7.
        auto at = [&](int row) { return ng[static_cast<std::size_t>(row * 3 + y)]; };
        EXPECT_NEAR(at(0), 600.0 + 10 * y, 0.01) << y;
        EXPECT_NEAR(at(1), 300.0, 0.01) << y;
        EXPECT_NEAR(at(2), 1000.0, 0.1) << y;
        EXPECT_NEAR(at(3), 120.0, 0.05) << y;
        // The full width at half maximum of a Gaussian is 2 sqrt(2 ln 2) = 2.35482 times its
        // sigma, so sigmas of 15 and 20 give 35.32 and 47.10 channels.
        EXPECT_NEAR(at(4), 15.0 * 2.3548200450309493, 0.01) << y;
        EXPECT_NEAR(at(5), 20.0 * 2.3548200450309493, 0.01) << y;
    }
    // First and last x are both 0, which leaves a single channel along the energy axis.
    EXPECT_EQ(c->command("peak-fit unified 1 0 1 0 0 1 0 " + ng_res.q() + " x element 'ng'"),
              "! ERROR: Energy axis has only one point\n* -1\n");
    EXPECT_EQ(c->command("peak-fit unified 1 0 0 0 5 2 0 " + ng_res.q() + " y by-top-sum"),
              "! ERROR: by-top-sum needs the energy on x or t\n* -1\n");
}

// Empty spectra are not fitted and are counted as having too few counts;
// a value that is not a number inside the fit window is an error of its
// point.  Each case: the rows of the source, the command, its reply.
TEST(PeakFitCommandsE2e, EmptySpectraWarnAndNonFiniteValuesFail) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ServerModules made;
    made.add("peak_fit4096p" + std::to_string(srv.process().pid()));
    made.add(work_name(4096, srv.process().pid(), 0));
    const auto peak = fe55(4096, 200.0, 1000.0, 10.0);
    const std::vector<double> empty(4096, 0.0);
    // Copies the good spectrum and changes one channel, so the cases stay independent of each
    // other.
    auto with = [&](int channel, double v) {
        auto s = peak;
        s[static_cast<std::size_t>(channel)] = v;
        return s;
    };
    const std::string warn = "# WARNING : Number of points with Errors=0, insufficient counts=";
    const std::string low = "# Found peak < 7 height, so not trying fit\n";
    // The search's own warning on an empty spectrum (its peak at the top).
    auto edge = [](int point, int x1) {
        // The second position matches the Kbeta line for a Kalpha at the last channel: 4095 *
        // 6.4904 / 5.895 = 4508.6, cut to 4508. x1 is a parameter because the window starts at
        // channel 1 in the `module` case and at 0 in the `unified` one.
        return "# Warning: Point " + std::to_string(point) +
               ": First peak at 4095 seems close to x1=" + std::to_string(x1) +
               ", or last peak at 4508 close to x2=4095\n";
    };
    const struct Case {
        const char *what;
        std::vector<std::vector<double>> rows;
        std::string command; // SRC and RES stand for the module names
        // The status on the last line is the number of points with warnings, 1 of 1 or 2 of 4, but
        // -1 as soon as a point has an error.
        std::string reply;
    } cases[] = {
        {"an all-zero spectrum",
         {empty},
         "peak-fit module SRC RES",
         edge(0, 1) + low + warn +
             "1, peaks near x1/2=0, large values near x1/x2=0 out of 1\n* 1\n"},
        {"a map with two empty lines",
         {peak, empty, empty, peak},
         "peak-fit unified H 0 0 0 4095 3 0 RES x",
         edge(1, 0) + low + edge(2, 0) + low + warn +
             "2, peaks near x1/2=0, large values near x1/x2=0 out of 4\n* 2\n"},
        {"a NaN at the peak",
         {with(1179, NAN)},
         "peak-fit module SRC RES no-lor",
         "! ERROR: Point 0: Channel 1179 in the fit window holds nan, not a count\n"
         "! ERROR : Number of points with Errors=1, insufficient counts=0, peaks near x1/2=0, "
         "large values near x1/x2=0 out of 1\n* -1\n"},
        {"an infinite value beside it",
         {with(1170, INFINITY)},
         "peak-fit module SRC RES no-lor",
         "! ERROR: Point 0: Channel 1170 in the fit window holds inf, not a count\n"
         "! ERROR : Number of points with Errors=1, insufficient counts=0, peaks near x1/2=0, "
         "large values near x1/x2=0 out of 1\n* -1\n"},
    };
    // The next handle the server will give out. Only the cases with H open a module, so it
    // advances there and not on each turn of the loop.
    int handle = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ModuleName src, res;
        make_module(src, 4096, static_cast<int>(k.rows.size()), 1, DATA_FLOAT,
                    [&](int y, int) { return k.rows[static_cast<std::size_t>(y)]; });
        std::string line = k.command;
        // RES is replaced first. SRC stands before it in the command, so the search from the left
        // still meets the placeholder and not the inserted name.
        line.replace(line.find("RES"), 3, res.q());
        if (const auto at = line.find("SRC"); at != std::string::npos) line.replace(at, 3, src.q());
        if (const auto at = line.find(" H "); at != std::string::npos) {
            ASSERT_EQ(c->command("module open " + src.q() + " header"),
                      "* " + std::to_string(handle) + "\n");
            line.replace(at, 3, " " + std::to_string(handle++) + " ");
            // A map's results: one module per output, made through a
            // temporary one.
            made.add("temp_pf_res16p0");
            for (const char *n :
                 {"posn", "height", "sigma", "lor_wid", "lor_frac", "eng_cal", "fwhm_codes",
                  "fwhm_kev", "valley_peak", "tail_total", "peaks_total", "mca_total", "info",
                  "best_pass", "residual", "mca_most_total"})
                made.add(res.name + "_" + n);
        }
        // quiet() drops the progress and point lines only, so the warnings, the errors and the
        // final status must all match exactly.
        EXPECT_EQ(quiet(c->command(line)), k.reply) << line;
    }
}

// Lines of few counts are summed with their neighbours, within blocks of
// 1024 lines.
TEST(PeakFitCommandsE2e, FewCountsAreSummedWithNeighbouringLines) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ServerModules made;
    made.add(work_name(256, srv.process().pid(), 0));
    ModuleName src, res, res2;
    // 6 counts at the top in every line, 1000 in line 1024 (the next block).
    make_module(src, 256, 2048, 1, DATA_FLOAT,
                [](int y, int) { return fe55(256, 20.0, y == 1024 ? 1000.0 : 6.0, 3.0); });
    ASSERT_EQ(c->command("module open " + src.q() + " header"), "* 0\n");
    const std::string reply =
        c->command("peak-fit unified 0 0 1022 0 255 1022 0 " + res.q() + " x by-top-sum");
    EXPECT_NE(reply.find("# Retrying with num_neb=3\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("# Retrying with num_neb=4\n"), std::string::npos) << reply;
    const auto out = module_floats(res.name);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_NEAR(out[0], 5.895 * 20, 0.05);
    EXPECT_NEAR(out[1], 6.0, 0.05); // five lines summed, divided by five
    // Away from the block edge three lines of 20 counts reach the threshold at once.
    ModuleName src20;
    make_module(src20, 256, 5, 1, DATA_FLOAT, [](int, int) { return fe55(256, 20.0, 20.0, 3.0); });
    ASSERT_EQ(c->command("module open " + src20.q() + " header"), "* 1\n");
    const std::string r20 =
        c->command("peak-fit unified 1 0 2 0 255 2 0 " + res2.q() + " x by-top-sum");
    EXPECT_EQ(count_lines(r20, "# Retrying with num_neb="), 1) << r20;
    const auto o20 = module_floats(res2.name);
    ASSERT_EQ(o20.size(), 16u);
    EXPECT_NEAR(o20[1], 20.0, 0.05);
}

// ^C during a threaded fit: every worker stops after its spectrum and the
// command answers with what was done.
TEST(PeakFitCommandsE2e, InterruptStopsEveryWorker) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ServerModules made;
    const int pid = srv.process().pid();
    for (int k = 0; k < 4; ++k) made.add(work_name(1024, pid, k));
    ModuleName src, res;
    const auto spectrum = fe55(1024, 60.0, 700.0, 4.0);
    // All 4000 lines share one precomputed spectrum, which keeps the setup cheap while giving the
    // workers enough to do to be interrupted midway.
    make_module(src, 1024, 4000, 1, DATA_FLOAT, [&](int, int) { return spectrum; });
    ASSERT_EQ(c->command("module open " + src.q() + " header"), "* 0\n");
    ASSERT_EQ(c->command("peak-fit max-threads 4"), "* 0\n");
    // Sent without waiting for the answer, because the signal has to arrive while the command is
    // still running.
    c->send_line("peak-fit unified 0 0 0 0 1023 3999 0 " + res.q() + " x no-lor");
    // The first point line proves that fitting has begun. A signal sent earlier could arrive
    // before there is a fit to stop.
    std::string reply = c->read_until_contains("# Point ", 60s);
    const auto t0 = std::chrono::steady_clock::now();
    // Sends ^C again after each read of up to 100 ms until the prompt appears, and gives up after
    // 60 seconds so that a server that does not stop fails the test instead of hanging it.
    while (reply.find("> ") == std::string::npos && std::chrono::steady_clock::now() - t0 < 60s) {
        srv.process().signal(SIGINT);
        reply += c->read_some(100ms);
    }
    ASSERT_NE(reply.find("> "), std::string::npos) << quiet(crlf_to_lf(reply));
    reply = crlf_to_lf(reply);
    // Each of the four workers reports its own stop, so a smaller count would mean that one ran on
    // to the end.
    EXPECT_EQ(count_lines(reply, "! Fitting terminated by ^C"), 4) << quiet(reply);
    const int done = count_lines(reply, "# Point ");
    // Some spectra must be done and some left over, otherwise the interrupt came too early or too
    // late to test anything.
    EXPECT_GT(done, 0);
    EXPECT_LT(done, 4000);
    // An interrupted fit still answers with status 0, followed by the prompt.
    EXPECT_NE(reply.find("* 0\n> "), std::string::npos) << quiet(reply);
    // The last ^C may land after the fit has ended, so this also checks that the server and the
    // connection still work afterwards.
    EXPECT_EQ(c->command("echo 'still here'"), "still here\n* 0\n");
}

} // namespace
