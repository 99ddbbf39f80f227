// Every numeric argument of the instrument setters and of the loggers'
// options, through a real ko.server session against the fake instruments,
// at the edges of what it takes, one past them, 2^31, 1e300 and NaN: a
// value the setter takes reaches the instrument as typed (not cut, wrapped
// or clamped), save where the setting itself is defined as cut (the
// source-meter's protection, cut towards zero to an integer); a value it
// does not take is refused with a "! " line and nothing at all reaches the
// instrument.

#include "fake_instruments.h"
#include "instrument_fixture.h"
#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ko_test;

namespace {

std::string fmt(const char *f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}
std::string fmt_int(const char *f, long long v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// One instrument, opened by a session, with the line it was sent since the
// last clear.
struct Bench {
    virtual ~Bench() = default;
    virtual FakeLine &line() = 0;
    // Every line the last command sent, once all of them arrived: a command
    // that sends lines without replies may answer the session before the
    // instrument has read them, so a marker line is sent after it through
    // the same connection and waited for.  Without a marker (the exchanges
    // of the high-voltage supply end with its reply; the bench supply's one
    // line is waited for) the lines as they are.
    std::vector<std::string> sent(std::size_t at_least) {
        if (!marker) return sent_lines(line(), at_least);
        EXPECT_EQ(ko(std::string(marker) + " 'MARK'"), "* \"\"\n");
        std::vector<std::string> t;
        EXPECT_TRUE(ko_test::eventually([&] {
            t = line().texts();
            return !t.empty() && t.back() == "MARK";
        }));
        if (!t.empty() && t.back() == "MARK") t.pop_back();
        return t;
    }
    const char *marker = nullptr;
    // The server's folder, where the loggers write.
    TempDir dir;
    InstrumentServer ko;
    explicit Bench(std::vector<std::string> env = {}) : ko(std::move(env), dir.path().string()) {}
};

struct IsegBench : Bench {
    FakeIseg fake;
    IsegBench() {
        EXPECT_EQ(ko("iseg config port '" + fake.line().slave_path() + "'"),
                  "# Opened " + fake.line().slave_path() +
                      "\n# Note module id = 12345;2.03;3000V;500nA\n* 0\n");
        EXPECT_EQ(ko("iseg set-limit 1 3000"), "# Setting software V limit chann 1 = 3000\n* 0\n");
        EXPECT_EQ(ko("iseg set-limit 2 3000"), "# Setting software V limit chann 2 = 3000\n* 0\n");
    }
    FakeLine &line() override { return fake.line(); }
};

struct Ke2410Bench : Bench {
    FakeKe2410 fake{FakeLine::Kind::tcp};
    Ke2410Bench() {
        EXPECT_EQ(
            ko("ke2410 config ip-addr '127.0.0.1' ip-port " + std::to_string(fake.line().port())),
            "# Connected to Keithley 2410 @ 127.0.0.1\n* 0\n");
        EXPECT_TRUE(fake.line().wait_lines(8));
        fake.set_output(1);
        marker = "ke2410 send";
        EXPECT_EQ(ko("ke2410 set-limit -1100 1100"),
                  "# Setting software V limits : -1100 <= Vset <= 1100\n* 0\n");
    }
    FakeLine &line() override { return fake.line(); }
};

struct Ke2700Bench : Bench {
    FakeKe2700 fake{FakeLine::Kind::tcp};
    // With the switch card, the channel too reaches the instrument.
    explicit Ke2700Bench(bool switch_card = false) {
        EXPECT_EQ(ko("ke2700 open ip-addr '127.0.0.1' ip-port " +
                     std::to_string(fake.line().port()) + (switch_card ? " ke7700" : "")),
                  "# Connected to Keithley 2700 @ 127.0.0.1\n* 0\n");
        EXPECT_TRUE(fake.line().wait_lines(switch_card ? 12 : 11));
        marker = "ke2700 send";
    }
    FakeLine &line() override { return fake.line(); }
};

struct TtiBench : Bench {
    std::unique_ptr<FakeLine> fake;
    explicit TtiBench(std::unique_ptr<FakeLine> f)
        : Bench({"KO_TTI_ADDRESS=127.0.0.1:" + std::to_string(f->port())}), fake(std::move(f)) {
        EXPECT_EQ(ko("ke2700 tti-open"), "# Connected to tti psu @ 127.0.0.1\n* 0\n");
        EXPECT_TRUE(fake->wait_lines(1));
    }
    FakeLine &line() override { return *fake; }
};

enum class Kind { Int, Double };

struct Setter {
    const char *bench;   // which instrument
    const char *command; // the line, "{}" where the value goes
    Kind kind;
    double lo, hi;                          // what the setter takes
    std::function<std::string(double)> out; // the line the instrument gets
    // A logger's option: the line that stops the logger after a value taken
    // (its thread sends `out`, in its own time), and what the reply says
    // of a value taken when it says more than the result.
    const char *after = nullptr;
    std::function<std::string(double)> note = nullptr;
};

std::string with(const std::string &command, const std::string &value) {
    std::string s = command;
    s.replace(s.find("{}"), 2, value);
    return s;
}

// The values each argument is tried at, as typed (a real number with its
// decimal point, as a qualifier of type %g wants it).
std::vector<std::string> edges(const Setter &s) {
    auto text = [&](double v) {
        if (s.kind == Kind::Int) return std::to_string(static_cast<long long>(v));
        std::string t = fmt("%.17g", v);
        if (t.find_first_of(".e") == std::string::npos) t += ".0";
        return t;
    };
    return {text(s.lo),         text(s.hi), text(s.hi + 1), text(s.lo - 1),
            text(2147483648.0), "1e300",    "-1e300",       "nan"};
}

} // namespace

TEST(InstrumentSetterSweep, EveryNumericArgumentAtItsEdges) {
    const auto rolled = [](double v) {
        return v < 20 ? std::string("# Note renaming log file sweep.log to sweep.log.")
                      : std::string();
    };
    const std::vector<Setter> setters = {
        // High-voltage supply: the voltage within the software limit and
        // the module's maximum, the current trip and ramp speed within what
        // their fields of four and three digits hold, the channel.
        {"iseg", "iseg set-limit 1 {}", Kind::Int, 0, 3000, nullptr},
        {"iseg", "iseg set 1 {} no-wait", Kind::Int, 0, 3000,
         [](double v) { return fmt_int("D1=%04lld", static_cast<long long>(v)); }},
        {"iseg", "iseg set 1 {} i", Kind::Int, 0, 9999,
         [](double v) { return fmt_int("L1=%04lld", static_cast<long long>(v)); }},
        {"iseg", "iseg set 1 {} ramp", Kind::Int, 2, 255,
         [](double v) { return fmt_int("V1=%03lld", static_cast<long long>(v)); }},
        {"iseg", "iseg set {} 10 no-wait", Kind::Int, 1, 2,
         [](double v) { return fmt_int("D%lld=0010", static_cast<long long>(v)); }},
        // Source-meter (the output on; the limits first -1100..1100, the
        // setters that change them last).
        {"ke2410", "ke2410 enable {}", Kind::Int, 0, 1,
         [](double v) { return fmt_int(":OUTP:STAT %lld", static_cast<long long>(v)); }},
        {"ke2410", "ke2410 set {} no-slew", Kind::Double, -1100, 1100,
         [](double v) { return fmt(":SOUR:VOLT:LEV %g", v); }},
        {"ke2410", "ke2410 set {} i", Kind::Double, 0, 1.05e6,
         [](double v) { return fmt(":SENS:CURR:PROT:LEV %g ", v * 0.000001); }},
        // The protection is cut towards zero to an integer.
        {"ke2410", "ke2410 set {} ramp", Kind::Double, -1100, 1100,
         [](double v) { return fmt_int(":SOUR:VOLT:PROT %lld", static_cast<long long>(v)); }},
        {"ke2410", "ke2410 set-mode v {}", Kind::Double, -1100, 1100,
         [](double v) { return fmt(":SOUR:VOLT:RANG %g", std::fabs(v)); }},
        {"ke2410", "ke2410 set-mode v 10.0 i {}", Kind::Double, 0, 1.05,
         [](double v) { return fmt(":SENS:CURR:PROT %g", v); }},
        {"ke2410", "ke2410 set-mode v 10.0 ui {}", Kind::Double, 0, 1.05e6,
         [](double v) { return fmt(":SENS:CURR:PROT %g", v * 0.000001); }},
        {"ke2410", "ke2410 set-limit {}", Kind::Double, -1100, 1100, nullptr},
        // Its logger: the first reading asks for the output state at once.
        {"ke2410", "ke2410 start-log 'sweep.log' period {}", Kind::Int, 1, 2147483647,
         [](double) { return std::string(":OUTP:STAT?"); }, "ke2410 stop-log"},
        {"ke2410", "ke2410 start-log 'sweep.log' samples {}", Kind::Int, 1, 50,
         [](double) { return std::string(":OUTP:STAT?"); }, "ke2410 stop-log"},
        // The log of the rows before holds a line or more, well below 1 MB:
        // a length of 0 moves it aside, the longest does not.
        {"ke2410", "ke2410 start-log 'sweep.log' roll max-len {}", Kind::Int, 0, 2147483647,
         [](double) { return std::string(":OUTP:STAT?"); }, "ke2410 stop-log", rolled},
        // Multimeter.
        {"ke2700", "ke2700 set-filter dcv nplc {}", Kind::Double, 0.01, 50,
         [](double v) { return fmt(":VOLT:DC:NPLC %f", v); }},
        {"ke2700", "ke2700 set-filter freq aper {}", Kind::Double, 0.0002, 1,
         [](double v) { return fmt(":FREQ:APER %f", v); }},
        {"ke2700", "ke2700 set-filter dcv ave-count {}", Kind::Int, 1, 100,
         [](double v) {
             return v > 1 ? fmt_int(":VOLT:DC:AVER:COUN %lld", static_cast<long long>(v))
                          : std::string(":VOLT:DC:NPLC 5.000000");
         }},
        {"ke2700", "ke2700 set-filter dcv ave-count 2 ave-window {}", Kind::Double, 0, 10,
         [](double v) { return fmt(":VOLT:DC:AVER:WIND %f", v); }},
        {"ke2700", "ke2700 measure samples {}", Kind::Int, 1, 50,
         [](double v) { return fmt_int("SAMP:COUN %lld", static_cast<long long>(v)); }},
        {"ke2700", "ke2700 measure channel {}", Kind::Int, 9, 10,
         [](double) { return std::string("SAMP:COUN 1"); }},
        // The multimeter's logger, with the switch card: each reading
        // closes the channel and sets the count of samples.
        {"ke7700", "ke2700 start-log 'sweep.log' samples {}", Kind::Int, 1, 50,
         [](double v) { return fmt_int("SAMP:COUN %lld", static_cast<long long>(v)); },
         "ke2700 stop-log"},
        {"ke7700", "ke2700 start-log 'sweep.log' channel {}", Kind::Int, 9, 10,
         [](double v) { return fmt_int("ROUT:CLOS (@1%02lld)", static_cast<long long>(v)); },
         "ke2700 stop-log"},
        {"ke7700", "ke2700 start-log 'sweep.log' period {}", Kind::Int, 1, 2147483647,
         [](double) { return std::string("READ?"); }, "ke2700 stop-log"},
        {"ke7700", "ke2700 start-log 'sweep.log' roll max-len {}", Kind::Int, 0, 2147483647,
         [](double) { return std::string("READ?"); }, "ke2700 stop-log", rolled},
        // Bench supply.
        {"tti", "ke2700 tti-set {}", Kind::Double, 0, 4.6,
         [](double v) { return fmt("v1 %f", v); }},
        {"tti", "ke2700 tti-set 1 channel {}", Kind::Int, 1, 2,
         [](double v) { return fmt_int("v%lld 1.000000", static_cast<long long>(v)); }},
    };
    std::unique_ptr<Bench> bench;
    std::string opened;
    for (const Setter &s : setters) {
        if (opened != s.bench) {
            bench.reset();
            const std::string b = s.bench;
            if (b == "iseg") bench = std::make_unique<IsegBench>();
            if (b == "ke2410") bench = std::make_unique<Ke2410Bench>();
            if (b == "ke2700") bench = std::make_unique<Ke2700Bench>();
            if (b == "ke7700") bench = std::make_unique<Ke2700Bench>(true);
            if (b == "tti") bench = std::make_unique<TtiBench>(fake_tti());
            opened = b;
        }
        for (const std::string &value : edges(s)) {
            const std::string line = with(s.command, value);
            SCOPED_TRACE(line);
            const double v = std::strtod(value.c_str(), nullptr);
            const bool taken = std::isfinite(v) && v >= s.lo && v <= s.hi;
            bench->line().clear();
            const std::string reply = bench->ko(line);
            if (taken && s.after) {
                // The logger's own line, sent by its thread after the reply.
                const std::string said = s.note ? s.note(v) : std::string();
                if (said.empty())
                    EXPECT_EQ(reply, "* 0\n");
                else
                    EXPECT_TRUE(reply.starts_with(said) && reply.ends_with("* 0\n")) << reply;
                const std::string want = s.out(v);
                EXPECT_TRUE(ko_test::eventually([&] {
                    const auto t = bench->line().texts();
                    return std::find(t.begin(), t.end(), want) != t.end();
                })) << "want '"
                    << want << "' among " << ::testing::PrintToString(bench->line().texts());
                EXPECT_EQ(bench->ko(s.after), "* 0\n");
                // A reading the stop cut short leaves the line to be brought
                // back in step by the next exchange: that one, not the next
                // case, sends the identity query.
                bench->sent(0);
            } else if (taken) {
                EXPECT_EQ(reply.find("! "), std::string::npos) << reply;
                EXPECT_FALSE(reply.ends_with("* -1\n")) << reply;
                if (s.out) {
                    const std::string want = s.out(v);
                    const auto sent = bench->sent(1);
                    EXPECT_NE(std::find(sent.begin(), sent.end(), want), sent.end())
                        << "want '" << want << "' among " << ::testing::PrintToString(sent);
                } else {
                    // A setting kept by the server: the reply shows it as taken.
                    EXPECT_NE(reply.find(fmt("%g", v)), std::string::npos) << reply;
                }
            } else {
                EXPECT_NE(reply.find("! "), std::string::npos) << reply;
                EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
                EXPECT_TRUE(bench->sent(0).empty()) << ::testing::PrintToString(bench->sent(0));
            }
        }
    }
}
