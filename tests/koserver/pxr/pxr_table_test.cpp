// The `pxr` command table through the dispatcher (a test root table holding
// it beside `motor`), printing to the stand-in session, against the Python
// remote PXR server of this folder (pxr_server.py, which records every line
// it gets and serves its `pxr_times` module over the data port) and a second
// instance of it as the motor server.  The local `pxr_times` module has a
// fixed name, so each case runs with a private /dev/shm (label private_ns);
// the table's and the client's state live for the process, so each case
// starts from the unconfigured table (ctest runs each case on its own).

#include "koserver/instruments/pxr_tree.h"

#include "client/clients.h"
#include "datamod/access.h"
#include "files/vkm_header.h"
#include "instruments/pxr/rpxr.h"
#include "ko_test/command_fixture.h"
#include "ko_test/eventually.h"
#include "ko_test/fake_session.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"
#include "koserver/client/client_tree.h"
#include "koserver/files/file_tree.h"
#include "lang/dispatch.h"
#include "private_shm.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/module/module_handle.h"
#include "unified/sources/file_source.h"
#include "unified/sources/test_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCn = 3;

// clang-format off
PARSE_TREE test_root[] = {
    PT_SUBTREE("pxr", "PXR time frame generator", pxr_tree),
    PT_SUBTREE("motor", "stepper motors", motor_tree),
    PT_SUBTREE("file", "files", file_tree),
    PT_SUBTREE("send", "send to sub-servers", send_tree),
    PT_END,
};
// clang-format on

// One instance of pxr_server.py.
class FakePxr {
  public:
    explicit FakePxr(std::vector<std::string> args = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(KO_SOURCE_DIR) +
                                                              "/tests/koserver/pxr/pxr_server.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<ko_test::ChildProcess>(argv);
        if (!proc_->wait_for_output("PORT ")) throw std::runtime_error("fake did not start");
        const std::string out = proc_->output();
        port_ = std::stoi(out.substr(out.find("PORT ") + 5));
    }
    int port() const { return port_; }
    // Every line received so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(proc_->output());
        for (std::string l; std::getline(in, l);)
            if (l.starts_with("GOT ")) out.push_back(l.substr(4));
        return out;
    }
    // Waits until the fake has sent the lines of `n` --unasked-after
    // replies in all.
    bool wait_unasked(std::size_t n) const {
        return ko_test::eventually(
            [&] {
                std::istringstream in(proc_->output());
                std::size_t sent = 0;
                for (std::string l; std::getline(in, l);) sent += l.starts_with("UNASKED ") ? 1 : 0;
                return sent >= n;
            },
            ko_test::late(std::chrono::seconds(20)));
    }
    // Lines received since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> all = lines();
        std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return out;
    }

  private:
    std::unique_ptr<ko_test::ChildProcess> proc_;
    int port_ = 0;
    std::size_t seen_ = 0;
};

// The remote module's values (as pxr_server.py makes them).
float remote_times(int x, int y) {
    return y == 0 ? 0.25f * static_cast<float>(x % 50) + 0.5f : static_cast<float>(x % 7) + 1.0f;
}

// Rows 0 to 3 of the local pxr_times module and its width.
struct Times {
    long nx = 0;
    std::vector<float> rows[4];
};
Times local_times() {
    Times t;
    ko::module::ModuleLink link;
    if (!link.link("pxr_times")) return t;
    std::string why;
    const auto view = ko::module::view_module(link.mod(), "pxr_times", &why);
    if (!view) return t;
    t.nx = static_cast<long>(view->nx);
    for (int y = 0; y < 4; ++y) {
        t.rows[y].resize(static_cast<std::size_t>(t.nx));
        ko::datamod::read_span(link.mod(), view->data_offset + y * t.nx * 4, t.rows[y].data(),
                               t.nx * 4);
    }
    return t;
}

// True when rows 2 and 3 hold rows 0 and 1 times `factor` (the last column
// is not written).
::testing::AssertionResult scaled_by(float factor) {
    const Times t = local_times();
    if (t.nx < 2) return ::testing::AssertionFailure() << "no pxr_times module";
    for (long x = 0; x + 1 < t.nx; ++x) {
        const auto i = static_cast<std::size_t>(x);
        if (t.rows[0][i] != remote_times(static_cast<int>(x), 0))
            return ::testing::AssertionFailure() << "row 0 not fetched at " << x;
        if (t.rows[2][i] != t.rows[0][i] * factor || t.rows[3][i] != t.rows[1][i] * factor)
            return ::testing::AssertionFailure()
                   << "column " << x << ": " << t.rows[2][i] << ", " << t.rows[3][i] << " for "
                   << t.rows[0][i] << ", " << t.rows[1][i] << " times " << factor;
    }
    return ::testing::AssertionSuccess();
}

class PxrTable : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM();
        lang_install_application(lang_application{test_root, nullptr});
        ko_test::clear_session_output();
    }
    void TearDown() override {
        unified_close_all();
        clients_disconnect_all(kCn);
        lang_install_application(lang_application{});
    }
    // The reply to `line`, without the note of each fetch of pxr_times that
    // the local module is there already.
    static std::string run(const std::string &line) {
        std::string out = ko_test::run_line(kCn, line);
        const std::string note = "# Warning: module \"pxr_times\" already exists\n";
        for (auto at = out.find(note); at != std::string::npos; at = out.find(note))
            out.erase(at, note.size());
        return out;
    }
    std::string remote(const FakePxr &f) const {
        return " remote server '127.0.0.1' port " + std::to_string(f.port());
    }
    // Configures the table for the fake; the reply.
    std::string configure(FakePxr &f, const std::string &words = "") {
        const std::string out = run("pxr config 'tfg'" + words + remote(f));
        f.take();
        return out;
    }
};

// The run log of a VKM header written into `dir` now.
std::string run_log_entry(const ko_test::TempDir &dir) {
    std::filesystem::remove(dir / "AINFO.LOG");
    const std::string reply =
        ko_test::run_line(kCn, "file write-vkm-header '" + dir.path().string() + "' 1 first 'a'");
    EXPECT_TRUE(reply.starts_with("* \"")) << reply;
    return ko_test::read_file(dir / "AINFO.LOG");
}

TEST_F(PxrTable, WithoutARemoteServerEveryHandlerRefusesAsItsRuleSays) {
    EXPECT_EQ(pxr_summary[0][0], '\0');
    ko_test::TempDir out;
    EXPECT_EQ(run_log_entry(out).find("PXR Setup Unknown"), std::string::npos);
    const std::string not_supported = "! PXR 1 not supported\n* -1\n";
    const std::string very_long = "# Time frames set for very long experiment\n"
                                  "# Note that pxr generate now takes times in seconds, adjust "
                                  "scripts to suit?\n* -1\n";
    struct Case {
        std::string line, reply;
    };
    const std::vector<Case> cases = {
        {"pxr get-version",
         "! ERROR: PXR not configured yet. Use get-version after config\n* -1\n"},
        {"pxr config 'tfg'", not_supported},
        {"pxr config 'tfg' pxr2 debug",
         "! ERROR: PXR2 is not supported under OS9000 (yet?)\n* -1\n"},
        {"pxr config 'tfg' brx-ipxr",
         "! ERROR: BRELOX IPXR is not supported under OS9000 (yet?)\n* -1\n"},
        {"pxr config 'tfg' pxr2 brx-ipxr",
         "! ERROR: PXR2 is not supported under OS9000 (yet?)\n* -1\n"},
        // A refused config leaves the table unconfigured.
        {"pxr get-version",
         "! ERROR: PXR not configured yet. Use get-version after config\n* -1\n"},
        {"pxr clear-starts", not_supported},
        {"pxr options auto-cont 1", not_supported},
        {"pxr start", not_supported},
        {"pxr arm no-init", not_supported},
        {"pxr cont", not_supported},
        {"pxr init", not_supported},
        {"pxr read lap", not_supported},
        {"pxr read frame", not_supported},
        {"pxr read full", not_supported},
        {"pxr wait timebar", not_supported},
        {"pxr read status", "! PXR 1 not supported\n* (null)\n"},
        {"pxr read progress", "! PXR 1 not supported\n* (null)\n"},
        {"pxr setup-trig 3 falling", "* -1\n"},
        {"pxr setup-port 1 2", "* -1\n"},
        {"pxr setup-tfout mask-width 1", "* -1\n"},
        {"pxr setup-veto veto0-inv 1", "* -1\n"},
        {"pxr alternate-veto veto1-dc", "* -1\n"},
        {"pxr stop pause", "* -1\n"},
        {"pxr list-seq", "* -1\n"},
        {"pxr setup 'frames.txt'", not_supported},
        {"pxr read starts", not_supported},
        {"pxr scale-times", "! PXR times module not in use, so no times file possible\n* -1\n"},
        {"pxr scale-times 3", "! PXR times module not in use, so no times file possible\n* -1\n"},
        {"pxr setup-groups", not_supported},
        // 2000 laps of 100 pairs of 1 s: longer than 108000 s; 1000 laps
        // (100000 s) are not.
        {"pxr generate 2000 100 0 1 -1", very_long},
        {"pxr generate 1000 100 0 1 -1", not_supported},
        {"pxr generate 1 100 0.00002 0.5 -1", not_supported},
        // 4 points of 30000 s.
        {"pxr scan motor 0 10 3 30000 1", very_long},
        {"pxr scan motor 0 10 3 1 1", not_supported},
        {"pxr scan motor 0 10 0 1 1", "! ERROR: Step must not be 0\n* -1\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
    // The set-up commands left the summary for the run log: one line.
    EXPECT_STREQ(pxr_summary[0], "PXR Setup Unknown");
    for (int i = 1; i < PXR_SUMMARY_LINES; ++i) EXPECT_EQ(pxr_summary[i][0], '\0');
    const std::string log = run_log_entry(out);
    const auto at = log.find("\nPXR Setup Unknown\n");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("PXR", at + 19), std::string::npos) << log;
    EXPECT_EQ(pxr_table_version(), 1);
}

struct ConfigCase {
    std::string words, sent;
    long width;
    std::string version;
};

// One case per process: the module keeps the shape of the first config.
class PxrConfig : public PxrTable, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(PxrConfig, SendsItsWordsAndShapesTheTimesModule) {
    const ConfigCase &c = GetParam();
    FakePxr f({"--num-tf", "77"});
    // A repeated config makes the same module and connects again.
    for (int round = 0; round < 2; ++round) {
        const std::string out = run("pxr config 'tfg'" + c.words + remote(f));
        EXPECT_TRUE(out.ends_with("* 0\n")) << out;
        EXPECT_EQ(out.find("! "), std::string::npos) << out;
        std::vector<std::string> got = f.take();
        if (!got.empty() && got.front() == "quit") got.erase(got.begin());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), c.sent);
        EXPECT_EQ(got.back(), "%num_tf");
        EXPECT_EQ(local_times().nx, c.width);
        EXPECT_EQ(run("%num_tf"), "* 77\n");
        EXPECT_EQ(run("pxr get-version"), c.version);
    }
    EXPECT_EQ(pxr_table_version(), 100);
    EXPECT_EQ(rpxr_state().frames, 77);
}

std::string config_case_name(const ::testing::TestParamInfo<ConfigCase> &info) {
    static const char *const names[] = {"Pxr1", "Pxr2", "Pxr2MaxFrames", "Zemp"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Generations, PxrConfig,
    ::testing::Values(
        // max-frames counts only with pxr2.
        ConfigCase{" max-frames 50 debug", "pxr config 'tfg'", 1025,
                   "# REMOTE PXR1 MZ433\n* 101\n"},
        ConfigCase{" pxr2", "pxr config 'tfg' pxr2", 32769, "# REMOTE PXR2 TK6158R\n* 102\n"},
        ConfigCase{" pxr2 max-frames 2047", "pxr config 'tfg' pxr2 max-frames 2047", 2048,
                   "# REMOTE PXR2 TK6158R\n* 102\n"},
        ConfigCase{" pxr2 brx-ipxr", "pxr config 'tfg' pxr2 brx-ipxr", 65537,
                   "# REMOTE ZEMP IPXR\n* 150\n"}),
    config_case_name);

TEST_F(PxrTable, ConfigReportsAServerThatDoesNotAnswer) {
    const int closed = ko_test::free_tcp_port();
    const std::string out =
        run("pxr config 'tfg' remote server '127.0.0.1' port " + std::to_string(closed));
    EXPECT_NE(out.find("! ERROR: Cannot connect to remote PXR server\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("* -1\n")) << out;
}

TEST_F(PxrTable, HandlersForwardTheirLines) {
    FakePxr f({"--int", "pxr read lap=7", "--int", "pxr clear-starts=-3", "--int", "pxr init=4",
               "--text", "pxr read status=running", "--text", "pxr read progress=1 2 0.5"});
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    struct Case {
        std::string line, sent, reply;
    };
    const std::vector<Case> cases = {
        {"pxr stop pause end-of-cycle", "pxr stop pause end-of-cycle", "* 0\n"},
        {"pxr stop", "pxr stop", "* 0\n"},
        {"pxr alternate-veto veto1-dc xfer0-mem", "pxr alternate-veto veto1-dc xfer0-mem", "* 0\n"},
        {"pxr alternate-veto", "pxr alternate-veto", "* 0\n"},
        {"pxr alternate-veto veto0-normal veto0-mem", "",
         "! Please specify only one of DC or port for output veto0\n* -1\n"},
        {"pxr alternate-veto xfer1-normal xfer1-dc xfer1-mem", "",
         "! Please specify only one of DC or port for output xfer1\n* -1\n"},
        {"pxr setup-trig 3 falling debounce 0.0001", "pxr setup-trig 3 falling debounce 0.0001",
         "* 0\n"},
        {"pxr setup-trig raw alternate 2 enb-level 1 now threshold 1.5 vthres",
         "pxr setup-trig threshold 1.5 now vthres", "* 0\n"},
        {"pxr setup-tfout lvds2-qovwaxs 1 mask-width 2",
         "pxr setup-tfout mask-width 2 lvds2-qovwaxs 1", "* 0\n"},
        {"pxr setup-veto leds-on-lemos 1 veto0-inv 1 lvds-xfer-inv 0",
         "pxr setup-veto veto0-inv 1 lvds-xfer-inv 0", "* 0\n"},
        {"pxr options signal 1 auto-disarm 0", "pxr options auto-disarm 0 signal 1", "* 0\n"},
        {"pxr setup-port 255 15 silent", "pxr setup-port 255 15", "* 0\n"},
        {"pxr list-seq", "pxr list-seq", "* 0\n"},
        {"pxr list-seq 'fast'", "pxr list-seq 'fast'", "* 0\n"},
        {"pxr cont no-check", "pxr cont", "* 0\n"},
        {"pxr init", "pxr init", "* 4\n"},
        {"pxr read lap", "pxr read lap", "* 7\n"},
        {"pxr read frame", "pxr read frame", "* 0\n"},
        {"pxr read full", "pxr read full", "* 0\n"},
        {"pxr read status show-armed", "pxr read status", "* \"running\"\n"},
        {"pxr read progress", "pxr read progress", "* \"1 2 0.5\"\n"},
        {"pxr wait ignore-pause timebar stream34", "pxr wait ignore-pause timebar stream34",
         "* 0\n"},
        // The reply of clear-starts is not looked at.
        {"pxr clear-starts", "pxr clear-starts", "* 0\n"},
        // Nothing to forward: scale-times changes nothing with a remote server.
        {"pxr scale-times 5", "", "* 0\n"},
        {"pxr setup", "", "! PXR 1 not supported\n* -1\n"},
        {"pxr read starts", "", "! PXR 1 not supported\n* -1\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        const std::vector<std::string> got = f.take();
        if (c.sent.empty())
            EXPECT_TRUE(got.empty()) << c.line << ": sent " << got.front();
        else
            EXPECT_EQ(got, std::vector<std::string>{c.sent}) << c.line;
    }
}

// Every numeric argument the handlers pass on, at the limits of an int and
// beyond, as reals too large for a double, and as text that is no number:
// a value taken reaches the remote server in the line as typed (an integer
// in decimal, a real in the "%g" of every remote line, six significant
// digits); a value refused is a "! " line and a negative result, and no
// line reaches the server.
TEST_F(PxrTable, EveryNumericArgumentReachesTheServerAsTypedOrNotAtAll) {
    FakePxr f;
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    struct Edge {
        const char *typed;
        const char *sent; // null: refused
    };
    const std::vector<Edge> ints = {
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"0", "0"},
        {"-1", "-1"},
        {"$10", "16"},
        {"2147483648", nullptr},
        {"-2147483649", nullptr},
        {"4294967296", nullptr},
        {"1e30", nullptr},
        {"1.5", nullptr},
        {"nan", nullptr},
        {"''", nullptr},
        {"0x10", nullptr},
        {"12abc", nullptr},
    };
    const std::vector<Edge> reals = {
        {"0.0", "0"},
        {"-1.5", "-1.5"},
        {"0.00002", "2e-05"},
        {"1e300", "1e+300"},
        {"-1e300", "-1e+300"},
        {"1e-300", "1e-300"},
        {"2147483648.0", "2.14748e+09"},
        {"1e400", nullptr},
        {"-1e400", nullptr},
        {"(0.0/0.0)", nullptr},
        {"nan", nullptr},
        {"''", nullptr},
        {"1.5x", nullptr},
    };
    struct Setter {
        std::string line; // "{}" where the value goes, in the line typed and the line sent
        std::string sent;
        bool real;
    };
    std::vector<Setter> setters = {
        {"pxr setup-trig {} falling", "pxr setup-trig {} falling", false},
        {"pxr setup-trig falling debounce {}", "pxr setup-trig falling debounce {}", true},
        {"pxr setup-trig threshold {} vthres", "pxr setup-trig threshold {} vthres", true},
        {"pxr setup-port {} 0", "pxr setup-port {} 0", false},
        {"pxr setup-port 255 {} silent", "pxr setup-port 255 {}", false},
        {"pxr generate {} 2 0.001 0.5 0", "pxr generate {} 2 0.001 0.5 0", false},
        {"pxr generate 1 {} 0.001 0.5 0", "pxr generate 1 {} 0.001 0.5 0", false},
        {"pxr generate 1 2 {} 0.5 0", "pxr generate 1 2 {} 0.5 0", true},
        {"pxr generate 1 2 0.001 {} 0", "pxr generate 1 2 0.001 {} 0", true},
        {"pxr generate 1 2 0.001 0.5 {} silent", "pxr generate 1 2 0.001 0.5 {} silent", false},
        {"pxr setup-groups cycles {}", "pxr setup-groups cycles {}", false},
    };
    for (const char *word :
         {"mask-width", "enb-ext-veto", "ext-veto-high", "ttl-drive1", "ttl-drive2", "ttl-drive3",
          "veto2-inv", "xfer2-inv", "veto3-inv", "xfer3-inv", "s1-mux", "s2-mux", "enb-tf3",
          "lvds1-qovwaxs", "lvds2-qovwaxs"})
        setters.push_back({std::string("pxr setup-tfout ") + word + " {}",
                           std::string("pxr setup-tfout ") + word + " {}", false});
    for (const char *word :
         {"veto0-inv", "veto1-inv", "veto2-inv", "fzero0-inv", "fzero1-inv", "xfer0-inv",
          "xfer1-inv", "veto0-drive", "veto1-drive", "veto2-drive", "fzero0-drive", "fzero1-drive",
          "xfer0-drive", "xfer1-drive", "lvds-veto-inv", "lvds-fzero-inv", "lvds-xfer-inv"})
        setters.push_back({std::string("pxr setup-veto ") + word + " {}",
                           std::string("pxr setup-veto ") + word + " {}", false});
    for (const char *word : {"auto-disarm", "auto-cont", "signal"})
        setters.push_back({std::string("pxr options ") + word + " {}",
                           std::string("pxr options ") + word + " {}", false});

    auto with = [](std::string text, const char *value) {
        return text.replace(text.find("{}"), 2, value);
    };
    for (const Setter &s : setters) {
        for (const Edge &e : s.real ? reals : ints) {
            const std::string line = with(s.line, e.typed);
            SCOPED_TRACE(line);
            // The groups of setup-groups: none.
            ko_test::set_fake_input(kCn, {"-1 0 0 0 0 0 0"});
            const std::string reply = run(line);
            // A line after it shows that everything sent before has arrived.
            EXPECT_EQ(run("pxr init"), "* 0\n");
            std::vector<std::string> got = f.take();
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), "pxr init");
            got.pop_back();
            if (e.sent) {
                EXPECT_EQ(reply.find("! "), std::string::npos) << reply;
                EXPECT_FALSE(reply.ends_with("* -1\n")) << reply;
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.front(), with(s.sent, e.sent));
            } else {
                EXPECT_NE(reply.find("! "), std::string::npos) << reply;
                EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
                EXPECT_TRUE(got.empty()) << got.front();
            }
        }
    }

    // A port that is none or more than 16 bits: refused before the link to
    // the server in use is given up.
    for (const char *port : {"0", "-1", "65536", "2147483647"}) {
        EXPECT_EQ(run(std::string("pxr config 'tfg' remote server '127.0.0.1' port ") + port),
                  std::string("! ERROR: port should be in range 1..65535, not ") + port +
                      "\n* -1\n");
        EXPECT_EQ(run("pxr init"), "* 0\n");
        EXPECT_EQ(f.take(), std::vector<std::string>{"pxr init"});
    }
}

TEST_F(PxrTable, ARemoteServerOutOfStepIsBroughtBackInStep) {
    // Two prompts too many after the reply to start, one before the reply
    // to cont (sent apart from it), and one after the reply to stop.
    FakePxr f({"--int", "pxr init=4", "--int", "pxr read lap=7", "--int", "pxr cont=9",
               "--prompts-after", "pxr start=2", "--prompts-before", "pxr cont=1",
               "--prompts-after", "pxr stop=1"});
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    EXPECT_TRUE(run("pxr start").ends_with("* 0\n"));
    // Every later line gets its own reply, never a stale one.
    EXPECT_EQ(run("send pxr 'pxr init'"), "* 4\n");
    EXPECT_EQ(run("send pxr 'pxr read lap'"), "* 7\n");
    EXPECT_EQ(run("pxr init"), "* 4\n");
    // A prompt where the result should be fails that exchange; the line is
    // sent again on a link back in step.
    const std::string cont = run("send pxr 'pxr cont'");
    EXPECT_NE(cont.find("No return code from the server"), std::string::npos) << cont;
    EXPECT_FALSE(cont.ends_with("* 0\n")) << cont;
    EXPECT_EQ(run("send pxr 'pxr read lap'"), "* 7\n");
    EXPECT_EQ(run("pxr stop"), "* 0\n");
    EXPECT_EQ(run("pxr init"), "* 4\n");
    EXPECT_EQ(run("send pxr 'pxr init'"), "* 4\n");
}

// A reply nobody asked for, after the one a line got (a late reply, a
// spurious result, unasked lines): the next line is not sent, fails with an
// error line naming what came, and the link is back in step for the lines
// after it.
TEST_F(PxrTable, ARepliedLineNobodyAskedForIsNeverTakenAsAResult) {
    FakePxr f({"--int", "pxr init=4", "--int", "pxr read lap=7", "--unasked-after",
               "pxr start=* 99", "--unasked-after", "pxr stop=! late|* 5"});
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    struct Case {
        std::string first;   // answered, then followed by lines unasked
        std::string dropped; // as the error line shows them
    };
    std::size_t unasked = 0;
    for (const Case &c : std::vector<Case>{{"send pxr 'pxr start'", "* 99"},
                                           {"send pxr 'pxr stop'", "! late\\n* 5"}}) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(run(c.first), "* 0\n");
        ASSERT_TRUE(f.wait_unasked(++unasked));
        f.take();
        EXPECT_EQ(run("send pxr 'pxr init'"),
                  "! PXR sent '" + c.dropped +
                      "' that no command asked for: dropped; 'pxr init' was not sent\n* -1\n");
        EXPECT_TRUE(f.take().empty());
        EXPECT_EQ(run("send pxr 'pxr read lap'"), "* 7\n");
        EXPECT_EQ(run("pxr init"), "* 4\n");
    }
}

TEST_F(PxrTable, StartsAndLapsScaleTheTimesUntilAClear) {
    FakePxr f({"--num-tf", "2000"});
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    EXPECT_EQ(run("pxr generate 10 100 0.00002 0.5 -1 silent"), "* 0\n");
    const std::vector<std::string> got = f.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "pxr generate 10 100 2e-05 0.5 -1 silent");
    EXPECT_EQ(got.back(), "%num_tf");
    EXPECT_EQ(run("%num_tf"), "* 2000\n");
    EXPECT_STREQ(pxr_summary[0], "PXR Setup Unknown");

    EXPECT_EQ(run("pxr start"), "* 0\n");
    EXPECT_TRUE(scaled_by(10.0f));
    EXPECT_EQ(run("pxr arm"), "* 0\n");
    EXPECT_EQ(run("pxr start no-init"), "* 0\n");
    EXPECT_TRUE(scaled_by(30.0f));
    EXPECT_EQ(f.take(), (std::vector<std::string>{"pxr start", "pxr arm", "pxr start no-init"}));
    // The column beyond the frames is left as fetched.
    EXPECT_EQ(local_times().rows[2].back(), -1.0f);

    // A clear of any unified handle: the next start is the first again.
    const int h = test_open_long(kCn, 4, 3, 2);
    ASSERT_GE(h, 0);
    ASSERT_EQ(app_unified_clear(kCn, h, 0, 0, 0, 4, 3, 2), 0);
    EXPECT_EQ(rpxr_state().starts, 0);
    EXPECT_EQ(run("pxr start"), "* 0\n");
    EXPECT_TRUE(scaled_by(10.0f));

    // The client's own scaling by a given number of starts, and a fetch
    // again (rows 2 and 3 as the server has them).
    EXPECT_EQ(rpxrgen_scale_times(kCn, 4), 0);
    EXPECT_TRUE(scaled_by(40.0f));
    EXPECT_EQ(rpxrgen_get_module(kCn), 0);
    EXPECT_EQ(local_times().rows[3].front(), -1.0f);
    f.take();

    // A failed start counts nothing.
    FakePxr failing({"--int", "pxr start=-1"});
    ASSERT_TRUE(configure(failing).ends_with("* 0\n"));
    EXPECT_EQ(run("pxr start"), "* -1\n");
    EXPECT_EQ(rpxr_state().starts, 0);
}

TEST_F(PxrTable, AFailedGenerateNamesItsLine) {
    FakePxr f({"--int", "pxr generate=-2"});
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    EXPECT_EQ(run("pxr generate 2 5 0.001 1 0"),
              "! ERROR performing 'pxr generate 2 5 0.001 1 0' command on remote PXR\n* -1\n");
    EXPECT_EQ(f.take(), std::vector<std::string>{"pxr generate 2 5 0.001 1 0"});
    EXPECT_EQ(rpxr_state().laps, 2);
}

class PxrGroups : public PxrTable {
  protected:
    ko_test::TempDir dir;
};

TEST_F(PxrGroups, GroupsFromAFile) {
    FakePxr f;
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    const auto file = dir / "groups.txt";
    ko_test::write_file(file, "10 0.001 0.1 0 1 0 0\r\n20 0.001 0.2 0 1 0 0\r\n"
                              "5 0.01 1 3 4 1 0\n-1 0 0 0 0 0 0\n");
    // The reply is the remote frame count (the fake's num_tf follows it).
    EXPECT_EQ(run("pxr setup-groups file '" + file.string() + "' cycles 4 silent ext-start"),
              "* 35\n");
    const std::vector<std::string> got = f.take();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
              (std::vector<std::string>{"pxr setup-groups ext-start cycles 4 silent",
                                        "10 0.001 0.1 0 1 0 0", "20 0.001 0.2 0 1 0 0",
                                        "5 0.01 1 3 4 1 0", "-1 0 0 0 0 0 0"}));
    EXPECT_EQ(got.back(), "%num_tf");
    EXPECT_EQ(run("%num_tf"), "* 35\n");
    EXPECT_STREQ(pxr_summary[0], "PXR Setup Unknown");
    // Four cycles: one start scales by 4.
    EXPECT_EQ(run("pxr start"), "* 0\n");
    EXPECT_TRUE(scaled_by(4.0f));
}

TEST_F(PxrGroups, GroupsFromTheSessionAndTheirFailures) {
    FakePxr f;
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    ko_test::set_fake_input(kCn, {"3 0.1 0.2 0 0 0 0", "  4 0.1 0.2 0 0 0 0", "-1"});
    EXPECT_EQ(run("pxr setup-groups sequence 'slow'"), "* 7\n");
    std::vector<std::string> got = f.take();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{"pxr setup-groups sequence 'slow'", "3 0.1 0.2 0 0 0 0",
                                        "  4 0.1 0.2 0 0 0 0", "-1"}));

    // The input ends before the last line: "-1" ends the remote command.
    ko_test::set_fake_input(kCn, {"3 0.1 0.2 0 0 0 0", "x"});
    EXPECT_EQ(run("pxr setup-groups"), "! Runout of PXR data at group 2 \n* -1\n");
    EXPECT_EQ(f.take(),
              (std::vector<std::string>{"pxr setup-groups", "3 0.1 0.2 0 0 0 0", "x", "-1"}));
    const auto file = dir / "short.txt";
    ko_test::write_file(file, "2 0.1 0.2 0 0 0 0\n");
    EXPECT_EQ(run("pxr setup-groups file '" + file.string() + "'"),
              "! Runout of PXR data at group 1 \n* -1\n");
    EXPECT_EQ(f.take(), (std::vector<std::string>{"pxr setup-groups", "2 0.1 0.2 0 0 0 0", "-1"}));

    // A line too long for the remote server is not split into two.
    ko_test::set_fake_input(kCn, {"1 0.1 0.2 0 0 0 0", "2 " + std::string(1100, '0')});
    EXPECT_EQ(run("pxr setup-groups"), "! ERROR: Group line 2 longer than 1024 characters\n* -1\n");
    EXPECT_EQ(f.take(), (std::vector<std::string>{"pxr setup-groups", "1 0.1 0.2 0 0 0 0", "-1"}));

    // A missing file sends nothing.
    EXPECT_EQ(run("pxr setup-groups file '" + (dir / "none.txt").string() + "'"),
              "! Couldn't open file " + (dir / "none.txt").string() + " for reading.\n* -1\n");
    EXPECT_TRUE(f.take().empty());

    EXPECT_EQ(run("pxr setup-groups help file 'x'"),
              "# File format is as follows:\n"
              "# num_frames dead_time live_time dead_port live_port dead_pause live_pause\n"
              "# Followed by last line:\n# -1 0 0 0 0 0 0\n"
              "# Where num_frames       = Number of frames in this group\n"
              "# Dead_time, Live_time   = time as floating point seconds\n"
              "# Dead_port, Live_port   = port data as integer (0<=port<=255)\n"
              "# Dead_pause, Live_pause = pause bit (0<=pause<=1)\n* 0\n");
    EXPECT_TRUE(f.take().empty());
}

class PxrScan : public PxrTable {
  protected:
    void SetUp() override {
        PxrTable::SetUp();
        if (IsSkipped()) return;
        motors = std::make_unique<FakePxr>();
        ASSERT_EQ(client_redefine(kCn, CLIENT_MOTORS, "127.0.0.1", motors->port()), 1);
        ASSERT_EQ(run("motor config remote 'stage x'"), "* 1\n");
        motors->take();
    }
    std::unique_ptr<FakePxr> motors;
};

TEST_F(PxrScan, MotorScanPacedByTheGenerator) {
    FakePxr f;
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    const std::string out = run("pxr scan motor 0 10 3 1 1");
    EXPECT_EQ(out, "# Setting Scan variable to 0\n# Setting Scan variable to 3\n"
                   "# Setting Scan variable to 6\n# Setting Scan variable to 9\n* 0\n");
    EXPECT_EQ(motors->take(), (std::vector<std::string>{"motor move-to 0 0", "motor move-to 0 3",
                                                        "motor move-to 0 6", "motor move-to 0 9"}));
    std::vector<std::string> got = f.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "pxr generate 1 4 2e-05 1 -1");
    const std::vector<std::string> tail(got.end() - 10, got.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"pxr start", "pxr wait", "pxr cont", "pxr wait",
                                              "pxr cont", "pxr wait", "pxr cont", "pxr wait",
                                              "pxr cont", "pxr wait"}));
    EXPECT_STREQ(pxr_summary[0], "PXR Setup Unknown");

    // Downwards: 6 frame pairs asked for, no position visited.
    EXPECT_EQ(run("pxr scan motor 10 0 -2 0.1 1"), "* 0\n");
    got = f.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "pxr generate 1 6 2e-05 0.1 -1");
    EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
              (std::vector<std::string>{"pxr start", "pxr wait"}));
    EXPECT_TRUE(motors->take().empty());
}

TEST_F(PxrScan, TheMemorySystemIsCheckedAndClearedFirst) {
    FakePxr f;
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    const int small = test_open_long(kCn, 4, 2, 3);
    ASSERT_GE(small, 0);
    EXPECT_EQ(run("pxr scan motor 0 10 3 0.1 1 mem " + std::to_string(small)),
              "! Insufficient memory for 4 steps, only enough for 3\n* -1\n");
    EXPECT_TRUE(f.take().empty());
    EXPECT_TRUE(motors->take().empty());

    const int big = test_open_long(kCn, 4, 2, 5);
    ASSERT_GE(big, 0);
    EXPECT_EQ(run("pxr start"), "* 0\n");
    f.take();
    EXPECT_EQ(run("pxr scan motor 0 10 3 0.1 1 mem " + std::to_string(big)), "* 0\n");
    EXPECT_EQ(motors->take().size(), 4u);
    // The clear notified the client: its start count began again before
    // the scan's own start.
    EXPECT_EQ(rpxr_state().starts, 1);
    f.take();

    EXPECT_EQ(run("pxr scan motor 0 10 3 0.1 1 mem 17"),
              "! ERROR: Determining size of memory system\n* -1\n");
    EXPECT_EQ(run("pxr scan motor 0 10 0 0.1 1"), "! ERROR: Step must not be 0\n* -1\n");
    // A time that is no finite number: refused before the memory system
    // is cleared (which would count the starts afresh) or anything is sent.
    EXPECT_EQ(run("pxr scan motor 0 10 3 1e400 1 mem " + std::to_string(big)),
              "! ERROR: time should be a finite number, not inf\n* -1\n");
    // (The sign of the NaN of 0/0 is the processor's.)
    const std::string nan = run("pxr scan motor 0 10 3 (0.0/0.0) 1");
    EXPECT_TRUE(nan.starts_with("! ERROR: time should be a finite number, not ") &&
                nan.ends_with("nan\n* -1\n"))
        << nan;
    EXPECT_EQ(rpxr_state().starts, 1);
    // More points than a count of frame pairs holds: refused before the
    // memory or the generator is touched, not cut to another count.
    EXPECT_EQ(run("pxr scan motor -2147483648 2147483647 1 0.1 1 mem " + std::to_string(big)),
              "! ERROR: A scan of 4294967296 points is more than 2147483647\n* -1\n");
    EXPECT_TRUE(f.take().empty());
    EXPECT_TRUE(motors->take().empty());
}

std::vector<int> set_positions;
int record_position(int, int cn, int position, int option) {
    set_positions.push_back(position);
    if (position == 4) sv_printf(cn, "# option %d\n", option);
    if (position == 8) sv_quit = 1; // as a ^C during the scan
    return position == 4 ? -1 : 0;
}

TEST_F(PxrTable, AScanWithASetFunctionStopsOnTheInterrupt) {
    FakePxr f;
    ASSERT_TRUE(configure(f).ends_with("* 0\n"));
    sv_quit = 0;
    ko_test::clear_session_output(kCn);
    EXPECT_EQ(pxrgen_scan(0, kCn, 0, 20, 4, 0.1, record_position, 9), -1);
    sv_quit = 0;
    EXPECT_EQ(set_positions, (std::vector<int>{0, 4, 8}));
    const std::string out = ko_test::take_session_output(kCn);
    EXPECT_TRUE(out.ends_with("# option 9\n# Set function returned ERROR\n"
                              "! Scan Aborted by quit signal\n"))
        << out;
    const std::vector<std::string> got = f.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "pxr generate 1 6 2e-05 0.1 -1");
}

TEST(PxrHelpers, PortBitsAsText) {
    char text[9];
    EXPECT_EQ(pxrgen_int2binary(0xA5, text), 0);
    EXPECT_STREQ(text, "10100101");
    pxrgen_int2binary(0x1FF00, text);
    EXPECT_STREQ(text, "00000000");
}

} // namespace
