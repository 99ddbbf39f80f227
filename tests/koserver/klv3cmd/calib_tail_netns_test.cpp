// Event tail, servo tail and lead tables and trigger-B timing through a real
// session against a simulated Kelvane3 card of four channels (fixed ports in
// a private network namespace, fixed module names in a private /dev/shm):
// the test makes the averaged-event and peak-fit modules, places tables in
// the card's regions with regpoke, and reads regions, files, modules, the
// channel-control word and the trigger settings (through their replay
// scripts) back.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include "datamod/mod_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;
using Words = std::vector<std::uint32_t>;
using Table = std::vector<std::int32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
// Feature word 1: trigger-C minimum width, fast OTD, variable-width CFD.
constexpr std::uint32_t kTriggers = 0x20 | 0x200 | 0x400;
// Feature word 1: fine time; word 2: lead correction, tables by width.
constexpr std::uint32_t kFineTime = 0x800;
constexpr std::uint32_t kLead = 0x1, kByWidth = 0x2;

// A module the test makes for the commands to read; unlinked when the test
// ends.
struct Made {
    mh_com *head = nullptr;
    MOD_IMAGE *mod = nullptr;
    Made(const std::string &name, int nx, int ny, std::int32_t type) {
        mod = vy_mkmod(name.c_str(), nx, ny, "X", "Y", type, &head);
    }
    ~Made() {
        if (head) munlink(head);
    }
    Made(const Made &) = delete;
    Made &operator=(const Made &) = delete;
    double &d(int x, int y) { return *static_cast<double *>(vy_get_ptr(mod, x, y, 0)); }
    float &f(int x, int y) { return *static_cast<float *>(vy_get_ptr(mod, x, y, 0)); }
    void fill(int y, int x0, int x1, double v) {
        for (int x = x0; x <= x1; ++x) d(x, y) = v;
    }
};

std::string read_text(const std::string &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Table file_words(const std::string &f) {
    std::ifstream in(f, std::ios::binary);
    Table w(16384);
    in.read(reinterpret_cast<char *>(w.data()), static_cast<std::streamsize>(4 * w.size()));
    w.resize(static_cast<std::size_t>(in.gcount() / 4));
    return w;
}

Table read_back(const Words &w) {
    Table out;
    // The low 18 bits, sign-extended from bit 17.
    for (auto v : w) out.push_back(static_cast<std::int32_t>((v & 0x3FFFFu) ^ 0x20000u) - 0x20000);
    return out;
}

// Element (x, y) of a 32-bit module the server made.
std::int32_t at(const Linked &m, int x, int y) {
    return *static_cast<const std::int32_t *>(vy_get_ptr(m.mod, x, y, 0));
}

// The reply without the notes on modules made by an earlier run.
std::string without_module_notes(const std::string &reply) {
    std::istringstream in(reply);
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("# Warning: module", 0) != 0) out += l + "\n";
    return out;
}

class CalibTail : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
        KO_REQUIRE_PRIVATE_SHM();
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // A Kelvane3 of four channels with feature words 1 and 2, as path 0.
    void card(std::uint32_t w1, std::uint32_t w2) {
        sim = std::make_unique<ko_test::Klv3Sim>();
        sim->card("c0", "gen1", ko_test::at_fixed_ports("127.0.0.1"));
        sim->board("c0", kKelvane3, 4, 0, w1, w2);
        ASSERT_EQ(cmd("kelvane3 config 1 2 0 baseIP '127.0.0.0' no-create no-udp"), "* 0\n");
    }
    // A command that must succeed; its reply.
    std::string ok(const std::string &line) {
        const std::string reply = cmd(line);
        EXPECT_EQ(reply.size() >= 4 ? reply.substr(reply.size() - 4) : reply, "* 0\n")
            << line << reply;
        return reply;
    }
    // The trigger-B (or C) replay script of every channel.
    std::string script(char which) {
        const std::string f = (dir / (std::string("trig") + which + ".inc")).string();
        EXPECT_EQ(cmd(std::string("kelvane3 trigger-") + which + " save 0 '" + f + "'"), "* 0\n");
        return read_text(f);
    }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

// ---------------------------------------------------------------------------
// Trigger-B timing

// An averaged event of 100 samples: the analogue step rises over 41..43
// (0.5% of the final 100 at 41, above 95% at 43), CFD high over 42..60 and
// at 2% up to 62, OTD high over 44..58 and at 0.3 up to 61, servo OTD over
// 38..80.
void timing_event(Made &m, double cfd_level = 1.0) {
    for (int y = 0; y < 12; ++y) m.fill(y, 0, 99, 0);
    m.d(41, 0) = 20;
    m.d(42, 0) = 60;
    m.d(43, 0) = 96;
    m.fill(0, 44, 99, 100);
    m.fill(1, 44, 58, 1.0);
    m.fill(1, 59, 61, 0.3);
    m.fill(2, 42, 60, cfd_level);
    m.fill(2, 61, 62, 0.02);
    m.fill(3, 38, 80, 1.0);
}

TEST_F(CalibTail, TriggerBTimingCheckedThenAdjusted) {
    card(kTriggers, 0);
    ASSERT_FALSE(HasFatalFailure());
    // Channel 1 in variable-width mode, channel 2 with the fast path (a
    // separation of 2, aligned at 5); every slow separation 4.
    ok("kelvane3 set-trigger-b 0 0 100 50 40 4 4 13 40 5 0 0");
    ok("kelvane3 set-trigger-b 0 1 100 50 40 4 4 13 40 5 0 0 vary-cfd 30");
    ok("kelvane3 set-trigger-b 0 2 100 50 40 4 4 13 40 5 0 0 fast-sep 2 fast-align 5 fast-arm 90 "
       "fast-end 30");
    ok("kelvane3 set-trigger-b 0 3 100 50 40 4 4 13 40 5 0 0");
    ok("kelvane3 set-trigger-c 0 -1 200 100 5 10 5 5");
    Made a0("tb_phase3_00", 100, 12, DATA_DOUBLE), a1("tb_phase3_01", 100, 12, DATA_DOUBLE),
        a2("tb_phase3_02", 100, 12, DATA_DOUBLE), a3("tb_phase3_03", 100, 12, DATA_DOUBLE);
    ASSERT_TRUE(a0.mod && a1.mod && a2.mod && a3.mod);
    timing_event(a0);
    timing_event(a1);
    timing_event(a2);
    timing_event(a3, 0.4); // the CFD fraction never reaches 0.5
    const std::string b_before = script('b'), c_before = script('c');

    // Analogue 41..42; the CFD must start one before (40, change -2) and end
    // with it (42, change -18); the OTD two after the CFD start and one
    // before its new end; the servo OTD 5 before and 15 after.  Channel 1
    // ends its OTD at the 0.5 level and on the CFD end; channel 2's
    // differentials peak at 42.17 (slow) and 41.31 (fast): align 1, change
    // -4 on both servo edges.
    const std::string line = "kelvane3 calib adjust-trigger-b-timing 0 'tb_phase3_' 'tb_res' ";
    const std::string changes =
        "# Chan 0 Changes: CFD First=-2, CFD Last=-18, OTD First=0, OTD Last=-18, OTD Servo "
        "First=-1, Last=-21, min_width=0\n"
        "# Chan 1 Changes: CFD First=-2, CFD Last=-18, OTD First=0, OTD Last=-14, OTD Servo "
        "First=-1, Last=-21, min_width=0\n"
        "# Chan 2 : Diff1 max=42.1667, Fast diff1 max=41.3077, required align delay=1, current=5, "
        "change=-4\n"
        "# Chan 2 Changes: CFD First=-2, CFD Last=-18, OTD First=0, OTD Last=-18, OTD Servo "
        "First=-5, Last=-25, min_width=0\n"
        "! ERROR: Missing CFD signal on channel 3, skipping\n";
    const std::vector<std::int32_t> want0 = {41, 42, 44, 61, 42, 60, 38, 80, 2, 18, 19, 43};
    const std::vector<std::int32_t> want1 = {41, 42, 44, 58, 42, 60, 38, 80, 2, 15, 19, 43};
    auto results = [](int ch) {
        Linked r("tb_res");
        std::vector<std::int32_t> out;
        if (!r.head) return out;
        EXPECT_EQ(r.h().num_x, 4u);
        EXPECT_EQ(r.h().num_y, 12u);
        for (int y = 0; y < 12; ++y) out.push_back(at(r, ch, y));
        return out;
    };

    EXPECT_EQ(without_module_notes(cmd(line + "check 1")), changes + "* 0\n");
    EXPECT_EQ(results(0), want0);
    EXPECT_EQ(results(1), want1);
    EXPECT_EQ(results(2), want0);
    EXPECT_EQ(results(3), std::vector<std::int32_t>(12, 0)) << "skipped";
    EXPECT_EQ(script('b'), b_before) << "check changes nothing";
    EXPECT_EQ(script('c'), c_before);

    const std::string reply = cmd(line);
    EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
    // The same report, between the engines' own notes.
    std::size_t at = 0;
    std::istringstream want(changes);
    for (std::string l; std::getline(want, l);) {
        at = reply.find(l + "\n", at);
        ASSERT_NE(at, std::string::npos) << l << "\n" << reply;
    }
    EXPECT_EQ(results(0), want0);
    // The CFD window: data delay 10 + 2 (script shows it plus 3), event time
    // 40 - 16; OTD start 0 then stop -18 with lengths 18 and 18: stretch
    // 24 / 5 = 4, trims 4 then 22.  Channel 1: event time set to -18 + 20 +
    // 4 + 2 = 8, the window moves the variable width delay 30 - 16.
    const std::string b = script('b');
    EXPECT_NE(b.find("kelvane3 set-trigger-b 0 0 100 50 40 4 4 15 24 5 4 22"), std::string::npos)
        << b;
    EXPECT_NE(b.find("kelvane3 set-trigger-b 0 1 100 50 40 4 4 15 8 "), std::string::npos) << b;
    EXPECT_NE(b.find(" vary-cfd 14 "), std::string::npos) << b;
    EXPECT_NE(b.find(" fast-align 1"), std::string::npos) << b;
    EXPECT_NE(b.find("kelvane3 set-trigger-b 0 3 100 50 40 4 4 13 40 5 0 0"), std::string::npos)
        << "the skipped channel keeps its settings\n"
        << b;
    // Servo OTD: start -1 (delay 9, trim 4), stop -21 (trim held at 15, the
    // stretch at 0); channel 2 -5 and -25.
    const std::string cs = script('c');
    EXPECT_NE(cs.find("kelvane3 set-trigger-c 0 0 200 100 5 9 0 15\n"), std::string::npos) << cs;
    EXPECT_NE(cs.find("kelvane3 set-trigger-c 0 3 200 100 5 10 5 5\n"), std::string::npos) << cs;
}

TEST_F(CalibTail, TriggerBTimingOptionsAndRefusals) {
    card(kTriggers, 0);
    ASSERT_FALSE(HasFatalFailure());
    ok("kelvane3 set-trigger-b 0 -1 100 50 40 4 4 13 40 5 0 0");
    ok("kelvane3 set-trigger-c 0 -1 200 100 5 10 5 5");
    Made a0("tm_00", 100, 12, DATA_DOUBLE);
    ASSERT_TRUE(a0.mod);
    timing_event(a0);
    const std::string line = "kelvane3 calib adjust-trigger-b-timing 0 'tm' 'tm_res' chan 0 ";
    auto changes = [&](const std::string &q) {
        const std::string r = cmd(line + q);
        const auto at = r.find("# Chan 0 Changes:");
        return at == std::string::npos ? r : r.substr(at, r.find('\n', at) - at);
    };
    // Minimum width 2 + 0 + 15 + 1 + 5 + offset: the offset alone turns it
    // on; 200 is set as 127 and -3 as 1.
    const std::string tail = "OTD Servo First=-1, Last=-21, min_width=";
    EXPECT_NE(changes("check 1 min-width").find(tail + "18"), std::string::npos);
    EXPECT_NE(changes("check 1 min-width-offset 177").find(tail + "127"), std::string::npos);
    EXPECT_NE(changes("check 1 min-width-offset -24").find(tail + "1"), std::string::npos);
    ok(line + "min-width-offset 177");
    EXPECT_NE(script('c').find("kelvane3 set-trigger-c 0 0 200 100 5 9 0 15 min-width 127\n"),
              std::string::npos);
    ok(line + "min-width-offset -24");
    EXPECT_NE(script('c').find("kelvane3 set-trigger-c 0 0 200 100 5 8 0 15\n"), std::string::npos)
        << "width 1 is stored as no minimum";
    // vortex: analogue edges at 3% and 90% (41 and 42), CFD on the analogue
    // start, OTD one after the CFD.
    EXPECT_EQ(changes("check 1 vortex"),
              "# Chan 0 Changes: CFD First=-1, CFD Last=-18, OTD First=-1, OTD Last=-19, OTD "
              "Servo First=-1, Last=-22, min_width=0");

    // A baseline ramp of 0.2 a sample under a step at 60: fitted over 0..35
    // (the fit ramp 50 shortened), the step alone remains.
    Made f0("tf_00", 100, 12, DATA_DOUBLE), g0("tg_00", 200, 12, DATA_DOUBLE);
    ASSERT_TRUE(f0.mod && g0.mod);
    for (Made *m : {&f0, &g0}) {
        const int n = static_cast<int>(m->mod->num_x);
        for (int x = 0; x < n; ++x) m->d(x, 0) = 0.2 * x + (x >= 60 ? 100 : 0);
        m->fill(1, 62, 68, 1.0);
        m->fill(2, 60, 70, 1.0);
        m->fill(3, 58, 80, 1.0);
    }
    const std::string fit =
        cmd("kelvane3 calib adjust-trigger-b-timing 0 'tf' 'tf_res' chan 0 fit-ramp 50 check 1");
    EXPECT_NE(fit.find("# Note Channel 0: Early event position 60, so shortening fit ramp to 35\n"),
              std::string::npos)
        << fit;
    EXPECT_EQ(fit.substr(fit.size() - 4), "* 0\n") << fit;
    for (int x : {0, 35, 99}) EXPECT_NEAR(f0.d(x, 4), 0.2 * x, 1e-6) << x;
    EXPECT_NEAR(f0.d(60, 5), 100, 1e-6);
    {
        Linked r("tf_res");
        ASSERT_TRUE(r.head);
        EXPECT_EQ(at(r, 0, 0), 60) << "analogue start on the corrected row";
        EXPECT_EQ(at(r, 0, 1), 59);
    }
    const std::string early =
        cmd("kelvane3 calib adjust-trigger-b-timing 0 'tg' 'tg_res' chan 0 fit-ramp 50 check 1");
    EXPECT_NE(early.find("# WARNING: Channel 0: Rising edge position 60 is very early, leave too "
                         "little space for fit ramp\n"),
              std::string::npos)
        << early;
    {
        Linked r("tg_res");
        ASSERT_TRUE(r.head);
        EXPECT_EQ(at(r, 0, 0), 4) << "no fit: the ramp itself crosses 0.5%";
    }

    Made w0("tw_00", 100, 6, DATA_DOUBLE);
    ko_test::expect_replies(
        *c, {
                {"kelvane3 calib adjust-trigger-b-timing 0 'tm' 'r' first 3 last 2",
                 "! ERROR: Please specify valid channel range in 0..3 not 3 to 2\n* -1\n"},
                {"kelvane3 calib adjust-trigger-b-timing 0 'tm' 'r' chan 4",
                 "! ERROR: Please specify valid channel range in 0..3 not 4 to 4\n* -1\n"},
                {"kelvane3 calib adjust-trigger-b-timing 0 '' 'r'",
                 "! Cannot Accept zero length ave module name length\n* -1\n"},
            });
    EXPECT_EQ(without_module_notes(cmd("kelvane3 calib adjust-trigger-b-timing 0 'tm' 'r' chan 1")),
              "! Cannot link to data module tm_01\n* -1\n");
    EXPECT_EQ(without_module_notes(cmd("kelvane3 calib adjust-trigger-b-timing 0 'tw' 'r' chan 0")),
              "! ERROR: Module for channel 0 has wrong num_y=6 or data type 4\n* -1\n");
}

// ---------------------------------------------------------------------------
// Event tail, servo tail and lead tables

// An averaged event of 100 samples: CFD high over 30..40 (start 29, end
// 41), OTD inside it; the signal 0 up to 28, -32 just before the edge,
// 50 on the edge, then 96, 97 and 100 from 43 on.
void tail_event(Made &m) {
    for (int y = 0; y < 12; ++y) m.fill(y, 0, 99, 0);
    m.d(29, 0) = -32;
    m.fill(0, 30, 40, 50);
    m.d(41, 0) = 96;
    m.d(42, 0) = 97;
    m.fill(0, 43, 99, 100);
    m.fill(2, 30, 40, 1.0);
    m.fill(1, 31, 38, 1.0);
}

TEST_F(CalibTail, EventTailServoAndLeadTables) {
    card(0, kLead);
    ASSERT_FALSE(HasFatalFailure());
    Made a0("te_phase3_00", 100, 12, DATA_DOUBLE), a1("te_phase3_01", 100, 12, DATA_DOUBLE),
        a2("te_phase3_02", 100, 12, DATA_DOUBLE), a3("te_phase3_03", 100, 12, DATA_DOUBLE);
    ASSERT_TRUE(a0.mod && a1.mod && a2.mod && a3.mod);
    tail_event(a0);
    // Channel 1: a flat tail; channel 2: the CFD high to the last sample, so
    // the tail is the last sample padded; channel 3: the CFD high from
    // sample 0 (start -1), the step measured from sample 0.
    tail_event(a1);
    a1.d(41, 0) = a1.d(42, 0) = 100;
    a1.fill(0, 0, 13, 2); // the lead's baseline: the first (29 - 1) / 2 samples
    tail_event(a2);
    a2.fill(2, 30, 99, 1.0);
    tail_event(a3);
    a3.fill(2, 0, 40, 1.0);
    a3.d(0, 0) = -32;
    a3.d(29, 0) = 0;

    const std::string tail = (dir / "tail").string(), servo = (dir / "servo").string(),
                      lead = (dir / "lead").string();
    const std::string line = "kelvane3 calib calc-event-tail 0 'te_phase3_' '" + tail + "' '" +
                             servo + "' '" + lead + "'";
    const std::string reply = without_module_notes(cmd(line + " scale-tail 0.5"));
    const std::string heights = "# Event Height at end of event =96, at far end =100\n";
    EXPECT_EQ(reply.substr(0, reply.find("# Processing chan 1")),
              "# Processing chan 0 from module te_phase3_00\n"
              "# Event signal Starts at 29 and ends at bin 41 defined by CFD\n"
              "# Padding tail with 100.000000\n" +
                  heights + heights);
    EXPECT_NE(reply.find("# Processing chan 2 from module te_phase3_02\n"
                         "# Event signal Starts at 29 and ends at bin 100 defined by CFD\n"
                         "# Padding tail with 100.000000\n"),
              std::string::npos)
        << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;

    // Channel 0 by hand: tail samples 96, 97, then 100; their mean M =
    // 102393 / 1024.  T[0] = (M / 96 - 1) x 131072 = 4089 x 4 / 3 = 5452;
    // T[1] = (M / 96.5 - 1) x 131072 = 4744.6.  Servo: the step 96 + 32 with
    // scale 0.5 gives 16384 a unit: 16384, then 3 x 16384.  Lead: the mean of
    // the samples back from the start, -32 / (i + 1), over 100 less it:
    // -32 / 132 x 131072 = -31775.0, -16 / 116 x 131072 = -18078.9.
    struct Want {
        int region;
        const char *module;
        std::string root;
        Table head;
    };
    const Want want[] = {
        {5, "event_tail4", tail, {5452, 4744}},
        {9, "servo_event_tail4", servo, {16384, 49152, 0}},
        {10, "event_lead4", lead, {-31775, -18078}},
    };
    for (const Want &w : want) {
        SCOPED_TRACE(w.module);
        const Table region = read_back(sim->regpeek("c0", 0, w.region, 0, 1024));
        ASSERT_EQ(region.size(), 1024u);
        EXPECT_EQ(Table(region.begin(), region.begin() + static_cast<long>(w.head.size())), w.head);
        EXPECT_EQ(region[1023], 0);
        EXPECT_EQ(file_words(w.root + "_00.dat"), region);
        Linked m(w.module);
        ASSERT_TRUE(m.head);
        EXPECT_EQ(m.h().num_x, 1024u);
        EXPECT_EQ(m.h().num_y, 4u);
        Table row;
        for (int x = 0; x < 1024; ++x) row.push_back(at(m, x, 0));
        EXPECT_EQ(row, region);
    }
    EXPECT_EQ(read_back(sim->regpeek("c0", 0, 9, 2, 1022)), Table(1022, 0));
    // A flat tail, and a tail that is the last sample padded: zero tail and
    // servo tables.
    for (int ch : {1, 2}) {
        EXPECT_EQ(read_back(sim->regpeek("c0", ch, 5, 0, 1024)), Table(1024, 0)) << ch;
        EXPECT_EQ(read_back(sim->regpeek("c0", ch, 9, 0, 1024)), Table(1024, 0)) << ch;
    }
    EXPECT_EQ(read_back(sim->regpeek("c0", 2, 10, 0, 2)), (Table{-31775, -18078}));
    // Less the baseline 2: -34 / 134 x 131072 = -33257.1, -36 / 2 / 118 x
    // 131072 = -19994.0.
    EXPECT_EQ(read_back(sim->regpeek("c0", 1, 10, 0, 2)), (Table{-33257, -19994}));
    // Start -1: the step from sample 0 (-32), no lead samples.
    EXPECT_EQ(read_back(sim->regpeek("c0", 3, 9, 0, 3)), (Table{16384, 49152, 0}));
    EXPECT_EQ(read_back(sim->regpeek("c0", 3, 10, 0, 1024)), Table(1024, 0));

    // A leakage ramp fitted from n - 4 on (the tail is flat: the same
    // tables); from n - 3 on refused, as is a fit starting before the end.
    const std::string r96 = cmd(line + " chan 0 scale-tail 0.5 fit-ramp 96");
    EXPECT_EQ(r96.substr(r96.size() - 4), "* 0\n") << r96;
    EXPECT_EQ(read_back(sim->regpeek("c0", 0, 5, 0, 2)), (Table{5452, 4744}));
    EXPECT_EQ(read_back(sim->regpeek("c0", 0, 9, 0, 2)), (Table{16384, 49152}));
    const std::string p0 = "# Processing chan 0 from module te_phase3_00\n"
                           "# Event signal Starts at 29 and ends at bin 41 defined by CFD\n";
    EXPECT_EQ(without_module_notes(cmd(line + " chan 0 fit-ramp 97")),
              p0 + "! ERROR fitting leakage ramp from start point to RHS. Expected start point "
                   "near middle of data module not 97\n* -1\n");
    EXPECT_EQ(without_module_notes(cmd(line + " chan 0 fit-ramp 40")),
              p0 + "! ERROR: Event end at position 41 is after beginning of fit ramp 40. This "
                   "cannot be sensible\n* -1\n");
}

TEST_F(CalibTail, EventTailRefusalsAndSkips) {
    card(0, 0);
    ASSERT_FALSE(HasFatalFailure());
    const std::string out = (dir / "t").string();
    const std::string m = "kelvane3 calib calc-event-tail 0 'tr' '" + out + "' ";
    ko_test::expect_replies(
        *c, {
                {m + "'s2' servo-only",
                 "! ERROR: If using servo-only qualifier, please specify only 1 output file "
                 "name, which will be used for the servo corrections\n* -1\n"},
                {m + "chan 4", "! ERROR : expected 0 <= chan <= 3 , not 4\n* -1\n"},
                {m + "first -1", "! ERROR : expected 0 <= first <= 3 , not -1\n* -1\n"},
            });
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/event_tail4")) << "refused before any module";
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/servo_event_tail4"));
    EXPECT_EQ(cmd("kelvane3 calib calc-tail-width 0 'tr' 'x'"),
              "! ERROR: Requested by width lead/tail, but firmware does not support it\n* -1\n");
    // No lead firmware: a note and no lead table; a range from 3 to 2 makes
    // nothing else.
    EXPECT_EQ(without_module_notes(cmd(m + "'' 'lead' first 3 last 2")),
              "# Event Lead correction was requested, but firmware does not support it. "
              "Continuing without event lead correction\n* 0\n");
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/event_lead4"));
    EXPECT_EQ(without_module_notes(cmd(m + "chan 0")),
              "! ERROR: Cannot open average module name tr_00\n* -1\n");
    Made a0("tr_00", 100, 6, DATA_DOUBLE), a1("tr_01", 100, 12, DATA_DOUBLE),
        a2("tr_02", 100, 12, DATA_DOUBLE);
    EXPECT_EQ(without_module_notes(cmd(m + "chan 0")),
              "! ERROR: Average module name tr_00 is wrong size. Expected num_y=12 not 6\n* -1\n");
    // A CFD that never rises: the channel is left out; with every channel
    // left out nothing is made, and the command fails.  The servo-only
    // table goes under the one name given.
    tail_event(a2);
    a2.fill(2, 0, 99, 0.4);
    sim->regpoke("c0", 1, 9, 0, Words(4, 7));
    EXPECT_EQ(without_module_notes(cmd(m + "first 1 last 2 servo-only end-offset 1")),
              "# Processing chan 1 from module tr_01\n"
              "! WARNING : Cannot find event end point on channel 1. Omitting\n"
              "# Processing chan 2 from module tr_02\n"
              "! WARNING : Cannot find event end point on channel 2. Omitting\n"
              "! ERROR: No channel of 1..2 has an event end point: no table made\n* -1\n");
    EXPECT_EQ(sim->regpeek("c0", 1, 9, 0, 4), Words(4, 7));
    tail_event(a1);
    const std::string r = without_module_notes(cmd(m + "chan 1 servo-only end-offset 1"));
    EXPECT_NE(r.find("# Event signal Starts at 29 and ends at bin 42 defined by CFD\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(read_back(sim->regpeek("c0", 1, 9, 0, 2)), (Table{97541, 0}))
        << "the step 97 -> 100 over a height of 97 + 32: 3 x 4194304 / 129 = 97541.95";
    EXPECT_EQ(file_words(out + "_01.dat").size(), 1024u);
    // A tail starting at 0 on a baseline of 0: the first tail entry divides
    // by a zero mean and the servo scale by a zero step; infinite values are
    // held at the limit, 0 / 0 is 0.
    a1.d(29, 0) = 0;
    a1.d(42, 0) = 0;
    const std::string z = cmd(m + "'" + (dir / "zs").string() + "' chan 1 end-offset 1");
    EXPECT_EQ(z.substr(z.size() - 4), "* 0\n") << z;
    EXPECT_EQ(read_back(sim->regpeek("c0", 1, 5, 0, 1))[0], 131071);
    EXPECT_EQ(read_back(sim->regpeek("c0", 1, 9, 0, 4)), (Table{131071, 0, 0, 0}));
    // The file is written before the region: a file that cannot be made
    // leaves the region as it was.
    sim->regpoke("c0", 1, 9, 0, Words(4, 7));
    const std::string bad = (dir / "no-such" / "t").string();
    const std::string rb = without_module_notes(
        cmd("kelvane3 calib calc-event-tail 0 'tr' '" + bad + "' chan 1 servo-only"));
    EXPECT_NE(rb.find("! ERROR: Cannot open output file " + bad +
                      "_01.dat: No such file or directory\n* -1\n"),
              std::string::npos)
        << rb;
    EXPECT_EQ(sim->regpeek("c0", 1, 9, 0, 4), Words(4, 7));
}

// ---------------------------------------------------------------------------
// Tail adjustment from peak fits

TEST_F(CalibTail, TailAdjustedFromPeakPositions) {
    card(0, 0);
    ASSERT_FALSE(HasFatalFailure());
    // Peak positions (row 0) and counts (row 15) by channel x 1024 + event
    // length.
    Made pk("peaks", 4 * 1024, 16, DATA_FLOAT);
    ASSERT_TRUE(pk.mod);
    auto set = [&](int ch, int t0, int t1, float posn, float counts) {
        for (int t = t0; t <= t1; ++t) {
            pk.f(ch * 1024 + t, 0) = posn;
            pk.f(ch * 1024 + t, 15) = counts;
        }
    };
    // Channel 0: the long events at 1000; length 0 at half of it, length 1
    // at twice it, length 3 without enough counts, length 5 with exactly
    // 2000 (not enough).
    set(0, 0, 1023, 1000, 3000);
    pk.f(0, 0) = 500;
    pk.f(1, 0) = 2000;
    pk.f(3, 15) = 100;
    pk.f(5, 0) = 500;
    pk.f(5, 15) = 2000;
    // Channel 1: counts fall below 2000 at length 39; channel 2 at 40;
    // channel 3 at 41, its trend a line 1000 + 10 t.
    set(1, 0, 1023, 1000, 1000);
    set(1, 0, 38, 1000, 3000);
    set(2, 0, 1023, 1000, 0);
    set(2, 0, 39, 1000, 3000);
    set(3, 0, 1023, 0, 0);
    for (int t = 0; t <= 40; ++t) {
        pk.f(3 * 1024 + t, 0) = 1000 + 10.0f * t;
        pk.f(3 * 1024 + t, 15) = 3000;
    }
    pk.f(3 * 1024, 0) = 500;
    for (int ch = 0; ch < 4; ++ch) {
        Words table(1024, 0);
        table[2] = 12345;
        table[3] = 0x20000; // -1.0
        table[5] = 4000;
        table[21] = 777;
        table[1000] = 0x3FFFF; // -1 / 131072
        sim->regpoke("c0", ch, 5, 0, table);
    }

    const std::string root = (dir / "adj").string();
    const std::string m = "kelvane3 calib adjust-event-tail 0 'peaks' '" + root + "' ";
    const std::string r = without_module_notes(cmd(m + "last 2 fit-ramp -1"));
    EXPECT_EQ(r, "# Processing chan 0\n# Processing chan 1\n"
                 "# Insufficient counts at channel 1, counts[last_corr_t=20]=3000, then first < "
                 "2000 = 39\n# Omitting channel\n# Processing chan 2\n* 0\n");
    // (v + 1) / e - 1: 0 with e 0.5 is 1.0, held at 131071; with e 2 it is
    // -0.5; -1.0 without a measure is held at -131071; the rest unchanged.
    Table want(1024, 0);
    want[0] = 131071;
    want[1] = -65536;
    want[2] = 12345;
    want[3] = -131071;
    want[5] = 4000;
    want[21] = 777;
    want[1000] = -1;
    const Table t0 = read_back(sim->regpeek("c0", 0, 5, 0, 1024));
    EXPECT_EQ(t0, want);
    EXPECT_EQ(file_words(root + "_00.dat"), t0);
    {
        Linked tail("event_tail4"), err("posn_error4");
        ASSERT_TRUE(tail.head && err.head);
        Table row;
        for (int x = 0; x < 1024; ++x) row.push_back(at(tail, x, 0));
        EXPECT_EQ(row, t0);
        auto e = [&](int x, int ch) {
            return *static_cast<const float *>(vy_get_ptr(err.mod, x, ch, 0));
        };
        EXPECT_EQ(e(0, 0), 0.5f);
        EXPECT_EQ(e(1, 0), 2.0f);
        EXPECT_EQ(e(3, 0), -1.0f);
        EXPECT_EQ(e(5, 0), -1.0f);
        EXPECT_EQ(e(21, 0), -1.0f);
    }
    const Table t1 = read_back(sim->regpeek("c0", 1, 5, 0, 4));
    EXPECT_EQ(t1, (Table{0, 0, 12345, -131072})) << "the omitted channel is untouched";
    EXPECT_EQ(read_back(sim->regpeek("c0", 2, 5, 0, 4)), (Table{0, 0, 12345, -131071}));

    // A fit from 20: up to 39 refused, up to 40 fitted (row 14).
    EXPECT_EQ(without_module_notes(cmd(m + "chan 2")),
              "# Processing chan 2\n! ERROR: insufficient data to fit ramp last_fit_t=39, "
              "fit_ramp=20, last_corr_t=20\n* -1\n");
    const std::string f = without_module_notes(cmd(m + "chan 3"));
    EXPECT_EQ(f.substr(f.size() - 4), "* 0\n") << f;
    EXPECT_NEAR(pk.f(3 * 1024, 14), 1000, 1e-2);
    EXPECT_NEAR(pk.f(3 * 1024 + 40, 14), 1400, 1e-2);
    EXPECT_EQ(read_back(sim->regpeek("c0", 3, 5, 0, 1)), (Table{131071}));

    Made wrong("peaks_small", 1024, 16, DATA_FLOAT);
    ko_test::expect_replies(
        *c, {
                {m + "first 4", "! ERROR : expected 0 <= first <= 3 , not 4\n* -1\n"},
            });
    EXPECT_EQ(without_module_notes(cmd("kelvane3 calib adjust-event-tail 0 'none' 'x'")),
              "! ERROR: Cannot open Peak information module name none\n* -1\n");
    EXPECT_EQ(without_module_notes(cmd("kelvane3 calib adjust-event-tail 0 'peaks_small' 'x'")),
              "! ERROR: Peak info module name peaks_small is wrong size. Expected 4096x16 not "
              "1024x16\n* -1\n");
}

// ---------------------------------------------------------------------------
// Width and fine-time dependent tables

constexpr int kN = 64; // samples of a by-width average

// A by-width average of M classes: class k's mean signal in row k, OTD in
// M + k, CFD in 2M + k, its count in column k of the last row.
struct ByWidth : Made {
    int M;
    ByWidth(const std::string &name, int m) : Made(name, kN, 6 * m + 1, DATA_DOUBLE), M(m) {}
    // An event with CFD high over 10..20 (start 9, end 21), -32 just before
    // it, a first tail sample `a`, then 100.
    void set(int k, double a, double count) {
        for (int x = 0; x < kN; ++x) d(x, k) = x < 9 ? 0 : x == 9 ? -32 : x <= 20 ? 50 : 100;
        d(21, k) = a;
        fill(2 * M + k, 10, 20, 1.0);
        fill(M + k, 11, 19, 1.0);
        d(k, 6 * M) = count;
    }
};

// Entry 0 of the tail table of an event with tail a, 100, 100 ...: the mean
// of all 1024 samples over the first, less 1.
std::int32_t t0(double a) {
    const double mean = (a + 1023 * 100.0) / 1024;
    return static_cast<std::int32_t>(std::min(std::trunc((mean / a - 1) * 131072), 131071.0));
}

class CalibTailWidth : public CalibTail {
  protected:
    // Entry x of row r of the width-dependent region (5 or 10) of channel ch.
    Table region(int ch, int reg) { return read_back(sim->regpeek("c0", ch, reg, 0, 8192)); }
    static std::int32_t at_row(const Table &t, int r, int x = 0) {
        return t[static_cast<std::size_t>(512 * r + x)];
    }
    std::vector<std::uint32_t> wtt(int ch) { return sim->regpeek("c0", ch, 11, 0, 256); }
    // The channel-control word (register 2).
    std::uint32_t chan_cont(int ch) { return sim->regpeek("c0", ch, 0, 2, 1)[0]; }
};

TEST_F(CalibTailWidth, WidthOnlyTablesFilledFromNeighbours) {
    card(kFineTime, kLead | kByWidth);
    ASSERT_FALSE(HasFatalFailure());
    ByWidth m("bw_phase3_01", 16);
    ASSERT_TRUE(m.mod);
    // Widths 2, 3 and 5..9 have enough events (7 the most); 4 has too few.
    for (int w = 0; w < 16; ++w)
        m.set(w, 60 + 2 * w, w == 7 ? 500 : w >= 2 && w <= 9 && w != 4 ? 50 : 5);
    const std::string tail = (dir / "wt").string(), lead = (dir / "wl").string();
    const std::string reply =
        cmd("kelvane3 calib calc-tail-width 0 'bw_phase3_' '" + tail + "' '" + lead + "' chan 1");
    EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
    EXPECT_NE(reply.find("# INFO: mod_num_width=16, num_fine_time=1 => num_width_raw=16\n"),
              std::string::npos);
    EXPECT_NE(reply.find("# INFO : fine time only: modal_width=7\n"), std::string::npos);
    EXPECT_NE(reply.find("INFO: Width or Width and fine : Averaging tail chan 1 to width4, "
                         "dst_index=4\n"),
              std::string::npos)
        << reply;

    const Table t = region(1, 5);
    ASSERT_EQ(t.size(), 8192u);
    // Rows 0 and 1 copy row 2; row 4 is the mean of rows 3 and 5; rows 10..15
    // copy the modal row 7.
    const std::int32_t r2 = t0(64), r3 = t0(66), r5 = t0(70), r7 = t0(74);
    for (int r : {0, 1, 2}) EXPECT_EQ(at_row(t, r), r2) << r;
    EXPECT_EQ(at_row(t, 3), r3);
    EXPECT_EQ(at_row(t, 4), (r3 + r5) / 2);
    for (int r = 5; r <= 9; ++r) EXPECT_EQ(at_row(t, r), t0(60 + 2 * r)) << r;
    for (int r = 10; r < 16; ++r) EXPECT_EQ(at_row(t, r), r7) << r;
    for (int r = 0; r < 16; ++r) EXPECT_EQ(at_row(t, r, 511), 0) << r;
    EXPECT_EQ(file_words(tail + "_01.dat"), t);
    {
        Linked tm("event_tail16x4");
        ASSERT_TRUE(tm.head);
        EXPECT_EQ(tm.h().num_x, 512u);
        EXPECT_EQ(tm.h().num_y, 64u);
        EXPECT_EQ(at(tm, 0, 16 + 3), r3);
    }
    // The lead rows are placed alike: -32 before the edge over 100 plus it.
    const Table l = region(1, 10);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(at_row(l, r), -31775) << r;
    EXPECT_EQ(file_words(lead + "_01.dat"), l);
    // Each width to its own row, whatever the fine time; bit 18 on.
    const auto lut = wtt(1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(lut[static_cast<std::size_t>(i)], i % 16u) << i;
    EXPECT_EQ(ko_test::as_vector<std::uint32_t>(ko_test::read_file(tail + "_width_time_01.dat")),
              lut);
    EXPECT_EQ(chan_cont(1) & 0x40000u, 0x40000u);
    EXPECT_EQ(chan_cont(0) & 0x40000u, 0u) << "only the chosen channel";

    // A leakage ramp fitted from sample 40 on: each class's line (flat at 100)
    // goes to its own work row 4M + k, the corrected signal to 5M + k, and
    // the tables stay.
    const std::string fit = cmd("kelvane3 calib calc-tail-width 0 'bw_phase3_' '" + tail + "' '" +
                                lead + "' chan 1 fit-ramp 40");
    EXPECT_EQ(fit.substr(fit.size() - 4), "* 0\n") << fit;
    EXPECT_EQ(region(1, 5), t);
    for (int w : {2, 7, 9}) {
        EXPECT_NEAR(m.d(0, 4 * 16 + w), 100, 1e-6) << w;
        EXPECT_NEAR(m.d(21, 5 * 16 + w), 60 + 2 * w, 1e-6) << w;
        EXPECT_EQ(m.d(21, w), 60 + 2 * w) << "the class's own row is kept";
    }
}

TEST_F(CalibTailWidth, WidthAndFineAndFineOnlyTables) {
    card(kFineTime, kLead | kByWidth);
    ASSERT_FALSE(HasFatalFailure());
    // Two fine times of 16 widths (8 rows each).  Fine time 0: widths 2..12
    // used, more events the wider, width 5 the most: narrowed to 5..12.  Fine
    // time 1: no width has enough events.
    ByWidth m("wf_00", 32);
    ASSERT_TRUE(m.mod);
    for (int w = 0; w < 16; ++w) {
        m.set(w, 60 + w, w == 5 ? 500 : w >= 2 && w <= 12 ? 30 + w : 1);
        m.set(16 + w, 90, 1);
    }
    const std::string tail = (dir / "wf").string();
    const std::string reply =
        cmd("kelvane3 calib calc-tail-width 0 'wf' '" + tail + "' chan 0 num-fine 2");
    EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
    EXPECT_NE(reply.find("# Chan 0 : fine_time=0 : first_width_raw=5, last_width_raw=12, "
                         "modal_width_raw=5, num_width_mapped=8\n"),
              std::string::npos)
        << reply;
    EXPECT_NE(
        reply.find("# Warning: Chan 0 fine=1: no class reaches min-num, copying modal rows\n"),
        std::string::npos)
        << reply;
    const Table t = region(0, 5);
    for (int r = 0; r < 8; ++r) EXPECT_EQ(at_row(t, r), t0(65 + r)) << r;
    for (int r = 8; r < 16; ++r) EXPECT_EQ(at_row(t, r), t0(65)) << "modal rows, " << r;
    // Raw fine times 0..7 to block 0 (widths below 5 to its first row, above
    // 12 to its last), 8..15 to block 1; width 15 to the modal row.
    const auto lut = wtt(0);
    auto entry = [&](int g, int w) { return lut[static_cast<std::size_t>(16 * g + w)]; };
    EXPECT_EQ(entry(0, 0), 0u);
    EXPECT_EQ(entry(3, 5), 0u);
    EXPECT_EQ(entry(3, 9), 4u);
    EXPECT_EQ(entry(7, 14), 7u);
    EXPECT_EQ(entry(7, 15), 0u);
    EXPECT_EQ(entry(8, 3), 11u);
    EXPECT_EQ(entry(15, 15), 8u);
    EXPECT_EQ(chan_cont(0) & 0x40000u, 0x40000u);

    // Sixteen fine times of one width each: fine 3 has too few events and
    // takes the table of fine 6, which has the most.
    ByWidth f("fo_02", 16);
    ASSERT_TRUE(f.mod);
    for (int g = 0; g < 16; ++g) f.set(g, 50 + g, g == 6 ? 900 : g == 3 ? 3 : 100);
    const std::string fo = cmd("kelvane3 calib calc-tail-width 0 'fo' '" + (dir / "fo").string() +
                               "' chan 2 num-fine 16");
    EXPECT_EQ(fo.substr(fo.size() - 4), "* 0\n") << fo;
    EXPECT_NE(fo.find("# Warning: Chan 2 fine=3 num_ave=3, insufficient counts, filling form "
                      "best\n"),
              std::string::npos)
        << fo;
    EXPECT_NE(fo.find("# INFO: fine time only chan=2, copying tail from fine=6 to fine=3\n"),
              std::string::npos)
        << fo;
    const Table ft = region(2, 5);
    for (int g = 0; g < 16; ++g) EXPECT_EQ(at_row(ft, g), t0(g == 3 ? 56 : 50 + g)) << g;
    const auto flut = wtt(2);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(flut[static_cast<std::size_t>(i)], i / 16u) << i;

    // Eight classes cannot be 16 widths of 2 fine times; 3 fine times are
    // not a choice.
    ByWidth bad("wb_00", 8);
    ASSERT_TRUE(bad.mod);
    EXPECT_EQ(
        without_module_notes(cmd("kelvane3 calib calc-tail-width 0 'wb' 'x' chan 0 num-fine 2")),
        "! ERROR: Require num-wdith=16 (or 1 if all fine ) not 4\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 calib calc-tail-width 0 'wb' 'x' num-fine 3"),
              "! ERROR: Expected num_fine_time = 1, 2, 4, 8, or 16, not 3\n* -1\n");
    EXPECT_EQ(without_module_notes(cmd("kelvane3 calib calc-tail-width 0 'wb' 'x' chan 1")),
              "! ERROR: Cannot open average module name wb_01\n* -1\n");
}

TEST_F(CalibTailWidth, MergedClasses) {
    card(kFineTime, kByWidth);
    ASSERT_FALSE(HasFatalFailure());
    // 256 classes; 17 used: classes 0..16, class 16 with nearly the tail of
    // class 15, class 7 with the most events.
    ByWidth m("mg_03", 256);
    ASSERT_TRUE(m.mod);
    for (int k = 0; k < 256; ++k)
        m.set(k,
              k < 16    ? 50 + 2.5 * k
              : k == 16 ? 50 + 2.5 * 15 + 0.01
                        : 90,
              k == 7    ? 900
              : k <= 16 ? 100
                        : 0);
    const std::string tail = (dir / "mg").string();
    const std::string reply =
        cmd("kelvane3 calib calc-tail-width 0 'mg' '" + tail + "' chan 3 num-fine 16 min-num 50");
    EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
    EXPECT_NE(reply.find("# Chan 3: uncombined requires 17 correction tables\n"
                         "# Merging row 15 and 16\n"),
              std::string::npos)
        << reply;
    const Table t = region(3, 5);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(at_row(t, r), t0(50 + 2.5 * r)) << r;
    // Classes to their rows, class 16 to the survivor's, unused classes and
    // every width of fine time 15 to the modal row.
    const auto lut = wtt(3);
    for (int k = 0; k < 256; ++k) {
        const std::uint32_t want = k <= 15 ? k : k == 16 ? 15 : 7;
        ASSERT_EQ(lut[static_cast<std::size_t>(k)], want) << k;
    }
    {
        Linked mm("event_tail_merge257");
        ASSERT_TRUE(mm.head);
        EXPECT_EQ(at(mm, 7, 256), 900);
        EXPECT_EQ(at(mm, 16, 256), 100);
        EXPECT_EQ(at(mm, 0, 16), t0(50 + 2.5 * 15 + 0.01)) << "the class's row as computed";
    }
    EXPECT_EQ(chan_cont(3) & 0x40000u, 0x40000u);
}

} // namespace
