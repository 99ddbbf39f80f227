// The `kelvane3 dtc` commands through a real session on hardware-free
// systems: the energy and parameters, their listing, and the offline
// correction between modules this test (another process) makes and fills.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "klv3/system/kelvane3.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;
using ko_test::ModuleName;
using ko_test::ReplyCase;

// Drives dead-time-correction commands through a client connection to a server process and
// compares the exact reply text and the contents of the shared modules. Each test gets a fresh
// server with one configured system of eight channels on path 0. The offline tests share two
// modules with the server, named from one root: `_scalars` holds the input counts, `_dtc_factors`
// receives the results. A test either lets `offline-mkmod` create them or makes them itself with
// chosen shapes, fills them, runs `offline`, then links again and compares with values computed
// independently here.
constexpr double kTick = 12.5e-9; // the clock period of a configured system

// Holds the server process and one client connection to it. The client is declared after the
// server, so it is destroyed first and the connection closes while the server object still exists.
class DtcCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        // Connecting has to come before the config command, which travels over this connection.
        // The reply `* 0` is the path number that the commands in the tests use; if it differs,
        // the fatal assertion keeps the test body from running.
        c = server->connect();
        // Two Kelvane3 cards of four channels, no hardware: path 0.
        ASSERT_EQ(c->command("klv3-test config 1 2"), "* 0\n");
    }
    std::string cmd(const std::string &line) { return c->command(line); }

    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

// The replies build on each other, so the order of the table matters: channel -1 first sets all
// eight channels, then 3, 4 and 5 are overwritten one by one, and the listings show what is stored
// at that point. In `list` the number after the channel is a count: `3 2` prints channels 3 and 4,
// and a count of 0 prints nothing but the status.
TEST_F(DtcCommands, EnergyParametersAndListing) {
    ko_test::expect_replies(
        *c,
        {
            {"kelvane3 dtc energy 0 5900", "* 0\n"},
            {"kelvane3 dtc energy 9 1", "! ERROR klv3_setDeadtimeCalculationEnergy: invalid path "
                                        "9\n* -2\n"},
            // Gradient before offset on the line; one rate keyword.
            {"kelvane3 dtc set-params 0 -1 0 2e-7 0 1e-7 all-rate-c 1e-12", "* 0\n"},
            {"kelvane3 dtc list 0 6",
             "# Chan 6 : Tp-all=2e-07, grad=0, rate-dep=1e-12, grad=0, Tp-win=1e-07, grad=0, "
             "rate-dep=0, grad=0\n* 0\n"},
            // No rate terms: the short form.
            {"kelvane3 dtc set-params 0 3 1e-10 1e-6 2e-10 5e-7 omit-chan use-good-event", "* 0\n"},
            {"kelvane3 dtc list 0 3",
             "# Chan 3 : Tp-all=1e-06, gradient=1e-10, Tp-win=5e-07, gradient=2e-10\n* 0\n"},
            // Only the in-window rate gradient: the long form.
            {"kelvane3 dtc set-params 0 4 0 1e-6 0 1e-6 win-rate-m 3e-15", "* 0\n"},
            {"kelvane3 dtc list 0 3 2",
             "# Chan 3 : Tp-all=1e-06, gradient=1e-10, Tp-win=5e-07, gradient=2e-10\n"
             "# Chan 4 : Tp-all=1e-06, grad=0, rate-dep=0, grad=0, Tp-win=1e-06, grad=0, "
             "rate-dep=0, grad=3e-15\n* 0\n"},
            // Every rate keyword reaches its own term.
            {"kelvane3 dtc set-params 0 5 1 2 3 4 all-rate-c 5.0 all-rate-m 6.0 "
             "win-rate-c 7.0 win-rate-m 8.0",
             "* 0\n"},
            {"kelvane3 dtc list 0 5 1",
             "# Chan 5 : Tp-all=2, grad=1, rate-dep=5, grad=6, Tp-win=4, grad=3, rate-dep=7, "
             "grad=8\n* 0\n"},
            {"kelvane3 dtc list 0 5 0", "* 0\n"},
            // Bad channels and paths change nothing.
            {"kelvane3 dtc set-params 0 8 0 1 0 1",
             "! ERROR klv3_resolve_path: chan=8 out of range 0..7\n* -6\n"},
            {"kelvane3 dtc set-params 9 0 0 1 0 1",
             "! ERROR klv3_setDeadtimeCorrectionParameters2: invalid path 9\n* -2\n"},
            {"kelvane3 dtc list 0 8",
             "! ERROR getting dead time parameters: klv3_resolve_path: chan=8 out of "
             "range 0..7\n* -6\n"},
            // A range whose end lies beyond any int.
            {"kelvane3 dtc list 0 2147483647 4096",
             "! ERROR getting dead time parameters: klv3_resolve_path: chan=2147483647 out of "
             "range 0..7\n* -6\n"},
            {"kelvane3 dtc list 0 -2147483648 -1", "* 0\n"},
        });
    // The whole listing: every channel, in order.
    const std::string all = cmd("kelvane3 dtc list 0");
    // The trailing ` : ` is part of the searched text, so a listing has to contain the complete
    // channel prefix and not just the digit.
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_NE(all.find("# Chan " + std::to_string(ch) + " : "), std::string::npos) << all;
    // Channel 0 still has the values of the first set-params with channel -1. That shows that the
    // later sets on channels 3 to 5 and the refused ones on channel 8 and path 9 did not spill
    // over to it.
    EXPECT_NE(all.find("# Chan 0 : Tp-all=2e-07, grad=0, rate-dep=1e-12"), std::string::npos)
        << all;
    // The status is exactly four characters, so this pins it to the very end of the listing.
    EXPECT_EQ(all.substr(all.size() - 4), "* 0\n");
}

// ---------------------------------------------------------------------------
// Offline correction.

// Makes a 3D module from this process.
void make(const std::string &name, int nx, int ny, int nt, int type) {
    ko::datamod::MakeRequest rq;
    // The request keeps a bare pointer into `name`, so the string has to live until `make_module`
    // returns.
    rq.name = name.c_str();
    rq.num_x = nx;
    rq.num_y = ny;
    rq.num_t = nt;
    rq.data_type = type;
    rq.three_d = true;
    mh_com *head = nullptr;
    const auto r = ko::datamod::make_module(rq, &head);
    // Demanding `created` means that a module left over under the same name fails here, so a case
    // can't run on old contents or an old shape.
    ASSERT_EQ(r.status, ko::datamod::MakeStatus::created) << r.detail;
    // Drops this process's own attachment. The module stays available by name, which the server
    // and the later `Linked` objects rely on.
    munlink(head);
}

// The length is bounded because a label that fills the whole field has no terminating zero;
// reading it as a plain C string could run on into the next header field.
std::string label(const char *field) {
    return std::string(field, strnlen(field, MOD_LABEL_LEN));
}

// Checks the headers as seen from this process, then that a repeated request is accepted, and
// finally that three kinds of refusal leave no module behind: a root name that is too long, an
// invalid path and a size beyond shared memory.
TEST_F(DtcCommands, OfflineModulesAsOtherProcessesSeeThem) {
    ModuleName root;
    ModuleName scal(root.name + "_scalars"), corr(root.name + "_dtc_factors");
    EXPECT_EQ(cmd("kelvane3 dtc offline-mkmod 0 3 " + root.q()), "* 0\n");
    const Linked s(scal.name), f(corr.name);
    ASSERT_TRUE(s.head && f.head);
    const struct {
        // A reference, so the table refers to the two links above without copying them; they must
        // outlive the loop.
        const Linked &m;
        std::int32_t type;
        // The two modules order their axes differently. Scalers run 9 scalers by 8 channels by 3
        // frames, while factors run 8 channels by 3 frames by 2 result planes, so the frame count
        // is `nt` in one and `ny` in the other.
        std::uint32_t nx, ny, nt;
        const char *x, *y, *t;
    } cases[] = {
        {s, DATA_LONG, 9, 8, 3, "Scalar", "Chan", "Time Frame"},
        {f, DATA_DOUBLE, 8, 3, 2, "Chan", "Time Frame", "Func"},
    };
    for (const auto &k : cases) {
        // The upper 16 bits of `disp_type` are compared on their own, which leaves the lower half
        // free to hold anything.
        EXPECT_EQ(static_cast<std::uint32_t>(k.m.h().disp_type) >> 16, 1u);
        EXPECT_EQ(k.m.h().data_type, k.type);
        EXPECT_EQ(k.m.h().num_x, k.nx);
        EXPECT_EQ(k.m.h().num_y, k.ny);
        EXPECT_EQ(k.m.h().num_t, k.nt);
        EXPECT_EQ(label(k.m.h().x_label), k.x);
        EXPECT_EQ(label(k.m.h().y_label), k.y);
        EXPECT_EQ(label(k.m.h().t_label), k.t);
    }
    // Made again: the same modules are accepted.
    EXPECT_NE(cmd("kelvane3 dtc offline-mkmod 0 3 " + root.q()).find("* 0\n"), std::string::npos);

    // Refusals make nothing.
    const std::string long_root(101, 'r');
    ModuleName long_scal(long_root + "_scalars");
    EXPECT_EQ(cmd("kelvane3 dtc offline-mkmod 0 3 '" + long_root + "'"),
              "! ERROR: Root module name is longer than 100 characters: '" + long_root +
                  "'\n* -1\n");
    EXPECT_FALSE(long_scal.exists());
    ModuleName other;
    ModuleName other_scal(other.name + "_scalars");
    EXPECT_EQ(cmd("kelvane3 dtc offline-mkmod 9 3 " + other.q()),
              "! ERROR: Cannot get number of channels from path 9, : klv3_get_num_chan: invalid "
              "path 9\n* -1\n");
    EXPECT_FALSE(other_scal.exists());

    // Modules larger than the whole shared memory could never be filled.
    ModuleName huge;
    ModuleName huge_scal(huge.name + "_scalars"), huge_corr(huge.name + "_dtc_factors");
    // The size follows from the shape: 9 scalers * 8 channels * 2,000,000,000 frames * 4 bytes =
    // 576,000,000,000, and the reply counts 464 bytes on top. The product is far beyond 32 bits,
    // so a wrapped size would show up in the message.
    const std::string r = cmd("kelvane3 dtc offline-mkmod 0 2000000000 " + huge.q());
    EXPECT_TRUE(r.starts_with("! ERROR: Cannot create module '" + huge_scal.name +
                              "' : 576000000464 bytes, larger than the "))
        << r;
    // The amount of shared memory depends on the machine, so just the text before and after it is
    // compared.
    EXPECT_TRUE(r.ends_with(" of shared memory\n* -1\n")) << r;
    EXPECT_FALSE(huge_scal.exists());
    // The refusal names the scaler module, yet the factors module must be absent too: neither half
    // of the pair may remain.
    EXPECT_FALSE(huge_corr.exists());
}

// Scalers of (frame f, channel h): time, reset ticks, all and good events.
struct Frame {
    std::uint32_t time, reset, all, good;
};

// Fills the scalers with known counts, runs the correction for part of the frames and then for all
// three, and compares both result planes with formulas written out here. The channels are set up
// so that each takes a different branch: no dead time, saturated, omitted, good events, and
// energy-dependent dead time.
TEST_F(DtcCommands, OfflineFactorsAndEstimates) {
    ModuleName root;
    ModuleName scal(root.name + "_scalars"), corr(root.name + "_dtc_factors");
    ASSERT_EQ(cmd("kelvane3 dtc offline-mkmod 0 3 " + root.q()), "* 0\n");
    // Channel 0 and 5..7: no dead time.  1: 1 us, saturated.  2: omitted.
    // 3: good events, no dead time.  4: 0.5 us + 1e-10 s per unit at energy
    // 5000 = 1 us, saturated.  In-window dead time 0.2 us on 1 and 4.
    ko_test::expect_replies(*c,
                            {
                                {"kelvane3 dtc set-params 0 -1 0 0 0 0", "* 0\n"},
                                {"kelvane3 dtc set-params 0 1 0 1e-6 0 2e-7", "* 0\n"},
                                {"kelvane3 dtc set-params 0 2 0 1e-6 0 2e-7 omit-chan", "* 0\n"},
                                {"kelvane3 dtc set-params 0 3 0 0 0 0 use-good-event", "* 0\n"},
                                {"kelvane3 dtc set-params 0 4 1e-10 5e-7 0 2e-7", "* 0\n"},
                                {"kelvane3 dtc energy 0 5000", "* 0\n"},
                            });
    // The time of 80,000,000 ticks at 12.5 ns is exactly 1 s, so counts equal rates per second.
    // Reset ticks grow with the frame, giving time/(time - reset) = 1, 8/7 and 4/3 for frames 0, 1
    // and 2. The event counts differ for each frame and channel, so a mixed-up index changes the
    // result.
    auto frame = [](int f, int h) {
        return Frame{80000000u, 10000000u * static_cast<std::uint32_t>(f),
                     500000u + 1000u * static_cast<std::uint32_t>(h + 8 * f),
                     200000u + static_cast<std::uint32_t>(h)};
    };
    {
        Linked s(scal.name), f(corr.name);
        ASSERT_TRUE(s.head && f.head);
        for (int t = 0; t < 3; ++t)
            for (int h = 0; h < 8; ++h) {
                const Frame fr = frame(t, h);
                // The nine scalers of a channel are contiguous, then come the channels, then the
                // frames. Frame 1, channel 2 starts at word (1 * 8 + 2) * 9 = 90.
                std::uint32_t *w = s.data<std::uint32_t>() + (t * 8 + h) * 9;
                // Time is at index 0, reset ticks at 1, all events at 3 and good events at 4. The
                // expected values below use none of the other words.
                const std::uint32_t words[9] = {fr.time, fr.reset, 3,  fr.all, fr.good,
                                                0,       0,        11, fr.time};
                std::memcpy(w, words, sizeof words);
            }
        // No expected factor or estimate is negative, so an element that still reads -7 was not
        // written by the command.
        for (int i = 0; i < 8 * 3 * 2; ++i) f.data<double>()[i] = -7.0;
    }
    // Expected factor in the first plane. Channels 1 and 4 count 500,000 or more per second, above
    // the 1/(e * 1 us) = 367,879 that a 1 us paralyzable dead time can pass, so the true rate is
    // taken as 1/1 us = 1e6. Their factor is then exp(2 * 1e6 * 2e-7) = exp(0.4), about 1.49,
    // times the reset ratio.
    auto factor = [&](int t, int h) {
        const Frame fr = frame(t, h);
        const double ratio = double(fr.time) / double(fr.time - fr.reset);
        if (h == 2) return 0.0;
        if (h == 1 || h == 4) return std::exp(2.0 * 1e6 * 2e-7) * ratio;
        return ratio;
    };
    // Expected event estimate in the second plane. A saturated channel gives 1e6 per second over
    // the full time, here 1,000,000, whatever it counted. The others scale their count by the
    // reset ratio: channel 0 in frame 2 has 516,000 * 4/3 = 688,000. Channel 3 starts from good
    // events instead of all events.
    auto estimate = [&](int t, int h) {
        const Frame fr = frame(t, h);
        const double ratio = double(fr.time) / double(fr.time - fr.reset);
        if (h == 2) return 0.0;
        if (h == 1 || h == 4) return 1e6 * fr.time * kTick;
        return (h == 3 ? fr.good : fr.all) * ratio;
    };
    // `frames` is how many leading frames the command should have filled; the remaining ones must
    // still hold the -7 marker in both planes.
    auto check = [&](int frames) {
        Linked f(corr.name);
        const double *d = f.data<double>();
        for (int t = 0; t < 3; ++t)
            for (int h = 0; h < 8; ++h) {
                const std::string at = std::to_string(t) + "," + std::to_string(h);
                if (t >= frames) {
                    EXPECT_EQ(d[t * 8 + h], -7.0) << at;
                    // Offset 24 is one plane of 8 channels by 3 frames, so this is the estimate
                    // that belongs to the factor above.
                    EXPECT_EQ(d[24 + t * 8 + h], -7.0) << at;
                    continue;
                }
                // The tolerance is relative. For the omitted channel it becomes zero, so that
                // channel must give exactly 0.
                EXPECT_NEAR(d[t * 8 + h], factor(t, h), 1e-12 * factor(t, h)) << at;
                EXPECT_NEAR(d[24 + t * 8 + h], estimate(t, h), 1e-9 * estimate(t, h)) << at;
            }
    };
    // num-t limits the frames; 0 and more than the modules hold are refused.
    EXPECT_EQ(cmd("kelvane3 dtc offline 0 " + root.q() + " num-t 0"),
              "! ERROR: Expected number of time frames to be in range 1 ...3, not 0\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 dtc offline 0 " + root.q() + " num-t 4"),
              "! ERROR: Expected number of time frames to be in range 1 ...3, not 4\n* -1\n");
    // Run after both refusals: with zero frames expected, each element must still be -7.
    check(0);
    // The partial run has to precede the full one; afterwards the last frame would no longer hold
    // the marker.
    EXPECT_EQ(cmd("kelvane3 dtc offline 0 " + root.q() + " num-t 2"), "* 0\n");
    check(2);
    EXPECT_EQ(cmd("kelvane3 dtc offline 0 " + root.q()), "* 0\n");
    check(3);
}

// Gives the command module pairs with unsuitable dimensions or data types, then leaves modules
// out, and expects the matching message with no change to the first bytes of the factors.
TEST_F(DtcCommands, OfflineRefusesModulesOfAnotherShapeOrType) {
    // Where a row breaks more than one rule, the reply also fixes the order of the checks. In
    // "factors of another system" the scalers have 2 channels as well, but the factor width is
    // what gets reported.
    const struct {
        const char *why;
        int scal_x, scal_y, scal_t, scal_type;
        int corr_x, corr_y, corr_t, corr_type;
        std::string reply;
    } cases[] = {
        {"scalers across", 8, 8, 3, DATA_LONG, 8, 3, 2, DATA_DOUBLE,
         "! ERROR: Expected scalar_mod num_x to be be 9 not 8\n"},
        {"factors of another system", 9, 2, 3, DATA_LONG, 2, 3, 2, DATA_DOUBLE,
         "! ERROR: Expected corr_mod num_x to be be 8 not 2\n"},
        {"scalers of another system", 9, 2, 3, DATA_LONG, 8, 3, 2, DATA_DOUBLE,
         "! ERROR: Mismatch on number of channels. System 8, scalar_mod 2\n"},
        {"frames differ", 9, 8, 3, DATA_LONG, 8, 4, 2, DATA_DOUBLE,
         "! ERROR: Expected data modules to cover same number of time frames scalar=3, "
         "corr=4\n"},
        {"three planes", 9, 8, 3, DATA_LONG, 8, 3, 3, DATA_DOUBLE,
         "! ERROR: Expected corr mod num_t=2, not 3\n"},
        {"float scalers", 9, 8, 3, DATA_FLOAT, 8, 3, 2, DATA_DOUBLE,
         "! ERROR: Expected scalar_mod to hold 32-bit integers, not data type 3\n"},
        {"integer factors", 9, 8, 3, DATA_LONG, 8, 3, 2, DATA_LONG,
         "! ERROR: Expected corr_mod to hold doubles (data type 4), not data type 1\n"},
    };
    for (const auto &k : cases) {
        ModuleName root;
        ModuleName scal(root.name + "_scalars"), corr(root.name + "_dtc_factors");
        make(scal.name, k.scal_x, k.scal_y, k.scal_t, k.scal_type);
        make(corr.name, k.corr_x, k.corr_y, k.corr_t, k.corr_type);
        {
            Linked f(corr.name);
            // The smallest factors module in the table has 2 * 3 * 2 doubles, 96 bytes, so 64
            // bytes fit in each. The pattern makes a write at the start of the data visible after
            // the refusal.
            std::memset(f.data<char>(), 0x5a, 64);
        }
        EXPECT_EQ(cmd("kelvane3 dtc offline 0 " + root.q()), k.reply + "* -1\n") << k.why;
        Linked f(corr.name);
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(f.data<unsigned char>()[i], 0x5a) << k.why << " byte " << i;
    }
    // Missing modules.
    ModuleName root;
    ModuleName scal(root.name + "_scalars");
    EXPECT_EQ(cmd("kelvane3 dtc offline 0 " + root.q()),
              "! Cannot link to scalar data module, '" + scal.name + "'\n* -1\n");
    make(scal.name, 9, 8, 3, DATA_LONG);
    EXPECT_EQ(cmd("kelvane3 dtc offline 0 " + root.q()),
              "! Cannot link to DTC factors data module, '" + root.name + "_dtc_factors'\n* -1\n");
    // The factors module is still absent here, but the reply is about the path, so the path is
    // checked before the factors are linked.
    EXPECT_EQ(cmd("kelvane3 dtc offline 9 " + root.q()),
              "! ERROR: Cannot get number of channels from path 9, : klv3_get_num_chan: invalid "
              "path 9\n* -1\n");
}

} // namespace
