// measure-mask through a real ko.server over TCP, on synthetic mask images.
// The command writes modules of fixed names, so the server runs with a
// /dev/shm of its own (mount namespace); the test reaches its modules
// through /proc/<pid>/root.

#include "maths_e2e.h"

#include <cmath>
#include <fstream>
#include <numbers>

using namespace maths_e2e;

namespace {

constexpr int kNx = 8192, kNy = 256;
constexpr double kPitch = 264, kSigma = 12;
constexpr int kMovedPhase = 1, kMovedHole = 10;

// True position of hole k of phase p: a regular grid displaced by a smooth
// non-linearity, and one hole moved by 30 % of the pitch.
double hole(int p, int k) {
    const double ideal = 150 + p * kPitch / 3 + k * kPitch;
    double x = ideal + 20 * std::sin(2 * std::numbers::pi * ideal / kNx);
    if (p == kMovedPhase && k == kMovedHole) x += 0.3 * kPitch;
    return x;
}

// Band r of holes covers rows 8 + 21 r .. 15 + 21 r.
int band_row(int r) {
    return 8 + 21 * r;
}

void add_band(std::vector<std::uint32_t> &img, int first_row, int rows, int phase) {
    for (int k = 0; k < 30; ++k) {
        const double c = hole(phase, k);
        for (int x = std::max(0, static_cast<int>(c) - 80);
             x < std::min(kNx, static_cast<int>(c) + 80); ++x) {
            const auto v = static_cast<std::uint32_t>(
                std::lround(1000 * std::exp(-(x - c) * (x - c) / (2 * kSigma * kSigma))));
            for (int y = first_row; y < first_row + rows; ++y)
                img[static_cast<std::size_t>(y) * kNx + static_cast<std::size_t>(x)] += v;
        }
    }
}

std::vector<std::uint32_t> mask_image() {
    std::vector<std::uint32_t> img(static_cast<std::size_t>(kNx) * kNy, 0);
    for (int r = 0; r < 12; ++r) add_band(img, band_row(r), 8, r % 3);
    return img;
}

struct MaskServer {
    TempDir dir;
    std::string why;
    std::unique_ptr<ServerProcess> srv = private_server(dir, why);
    std::unique_ptr<TcpClient> c;
    int pid() { return srv->process().pid(); }
    // Makes the image module `name` holding `img` and opens it: the handle.
    std::string open(const std::string &name, const std::vector<std::uint32_t> &img, int nx = kNx) {
        if (!c) c = srv->connect();
        EXPECT_EQ(c->command("module create '" + name + "' " + std::to_string(nx) + " " +
                             std::to_string(img.size() / static_cast<std::size_t>(nx)) + " header"),
                  "* 0\n");
        ModuleData(name, pid()).put(img);
        const std::string r = c->command("module open '" + name + "' header");
        return r.substr(2, r.size() - 3);
    }
};

} // namespace

TEST(MathsMaskE2e, CentroidsOfThreePhasesAndTheMovedHole) {
    MaskServer s;
    if (!s.srv) GTEST_SKIP() << s.why;
    const std::string h = s.open("image", mask_image());
    const std::string r = s.c->command("maths measure-mask " + h + " x", std::chrono::seconds(120));
    ASSERT_TRUE(r.ends_with("* 0\n")) << r;
    EXPECT_NE(r.find("# Looking for rows of holes to determine integration limits\n"),
              std::string::npos);
    EXPECT_NE(r.find("#    Analysing mask phase 2\n"), std::string::npos);
    EXPECT_EQ(r.find("! Found"), std::string::npos) << r;
    EXPECT_NE(r.find("# I have now marked where I think the centroids are in row 4 of x_image\n"),
              std::string::npos);
    // Separations off the average only around the moved hole (index 31).
    std::size_t lines = 0;
    for (auto p = r.find("# Peak separation"); p != std::string::npos;
         p = r.find("# Peak separation", p + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << r;
    EXPECT_NE(r.find("# Peak separation between peak 30 and 31 is "), std::string::npos) << r;
    EXPECT_NE(r.find("# Peak separation between peak 31 and 32 is "), std::string::npos) << r;

    ModuleData result("mask_x", s.pid());
    EXPECT_EQ(result.nx(), 8192u);
    EXPECT_EQ(result.ny(), 6u);
    const auto v = result.get<float>();
    for (int p = 0; p < 3; ++p)
        for (int k = 0; k < 30; ++k)
            EXPECT_NEAR(v[static_cast<std::size_t>(p + 3 * k)], hole(p, k), 0.5) << p << " " << k;
    EXPECT_EQ(v[90], -1.0f);
    // A mark (in row 4) at the nearest position of each centroid.
    for (int k = 0; k < 90; ++k) {
        const auto at = static_cast<std::size_t>(std::floor(v[static_cast<std::size_t>(k)] + 0.5));
        EXPECT_GT(v[4 * 8192 + at], 0.0f) << k;
    }
    // The rows of holes: their edges in row 2 of perp_image.
    const auto perp = ModuleData("perp_image", s.pid()).get<float>();
    for (int b = 0; b < 12; ++b) {
        EXPECT_EQ(perp[static_cast<std::size_t>(512 + 2 * b)], band_row(b)) << b;
        EXPECT_EQ(perp[static_cast<std::size_t>(512 + 2 * b + 1)], band_row(b) + 8) << b;
    }
}

TEST(MathsMaskE2e, RefusedImagesAndKeywords) {
    MaskServer s;
    if (!s.srv) GTEST_SKIP() << s.why;
    const auto good = mask_image();
    struct Case {
        std::string name;
        std::vector<std::uint32_t> img;
        std::string line; // the last line before the result
    };
    auto eleven = good; // band 11 emptied
    std::fill(eleven.begin() + static_cast<long>(band_row(11)) * kNx,
              eleven.begin() + static_cast<long>(band_row(11) + 8) * kNx, 0u);
    auto thirteen = good; // a band in the gap after band 0
    add_band(thirteen, 19, 7, 0);
    auto open_end = good; // a band that runs to the last row
    add_band(open_end, 251, 5, 0);
    auto flat = good; // phase 2 rows hold no holes, only a flat level (one
                      // rise and one fall: no first peak ever completes)
    for (int r = 2; r < 12; r += 3)
        std::fill(flat.begin() + static_cast<long>(band_row(r)) * kNx,
                  flat.begin() + static_cast<long>(band_row(r) + 8) * kNx, 110u);
    const std::string hf = s.open("flat", flat);
    const std::string rf =
        s.c->command("maths measure-mask " + hf + " x", std::chrono::seconds(120));
    EXPECT_NE(rf.find("! Found 0 peaks, expected 30\n"), std::string::npos) << rf;
    EXPECT_TRUE(rf.ends_with("* 0\n")) << rf;
    // The spacing check stops at phase 2's first (empty) slot.
    EXPECT_EQ(rf.find("# Peak separation"), std::string::npos) << rf;
    const auto row0 = ModuleData("mask_x", s.pid()).get<float>();
    EXPECT_NEAR(row0[1], hole(1, 0), 0.5);
    EXPECT_EQ(row0[2], -1.0f);
    const std::vector<Case> cases = {
        {"eleven", eleven,
         "! Found incorrect number of rows (11), adjust find_integrate_limits threshold, or image "
         "quality\n"},
        {"thirteen", thirteen,
         "! Found incorrect number of rows (13), adjust find_integrate_limits threshold, or image "
         "quality\n"},
        {"open_end", open_end, "! Finished search not looking for a rising edge, do no know why\n"},
    };
    for (const Case &c : cases) {
        const std::string h = s.open(c.name, c.img);
        const std::string r =
            s.c->command("maths measure-mask " + h + " x", std::chrono::seconds(60));
        EXPECT_TRUE(r.ends_with(c.line + "* -1\n")) << c.name << ": " << r;
    }
    EXPECT_EQ(s.c->command("maths measure-mask 0 x y"), "! Must specify one of X or Y\n* -1\n");
    EXPECT_EQ(s.c->command("maths measure-mask 0"), "! Must specify one of X or Y\n* -1\n");
    // An image of the wrong size cannot be integrated.
    const std::string h = s.open("narrow", std::vector<std::uint32_t>(4096 * 256, 0), 4096);
    EXPECT_TRUE(s.c->command("maths measure-mask " + h + " x")
                    .ends_with("! Cannot integrate image\n* -1\n"));
}
