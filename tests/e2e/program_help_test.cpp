// The command lines of the three programs: -h and --help print the usage on
// the standard output and end well, with no display to reach (vyld's is
// one that does not exist); a refused option is named with its form.

#include "ko_test/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ko_test::ChildProcess;
using ko_test::ProcessOptions;

// A display that is not there: a program that tried to open it would fail.
ProcessOptions no_display() {
    ProcessOptions o;
    o.env = {"DISPLAY=:4999"};
    return o;
}

// The standard output alone of `program` with `args`, and its status.
struct Ran {
    std::string out;
    int status;
};
Ran stdout_of(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, no_display());
    const auto status = p.wait();
    return {p.output(), status.value_or(-1)};
}

TEST(ProgramHelp, HelpGoesToTheStandardOutputAndEndsWell) {
    struct {
        const char *program;
        std::vector<std::string> has;
    } const programs[] = {
        {KO_SERVER_PATH,
         {"Usage: ", "  -port[=<nn>]      Start up in server mode on port nn (default: 1972)\n",
          "  -h, --help        Print this usage\n"}},
        {VYLD_PATH,
         {"Usage:\n", "    -high-scan                High scan speed (64 MHz Xtal RVQ7)\n",
          "    -? (-h, --help)           Print this help\n",
          "  -port[=<nn>]      Start up in server mode on port nn (default: 1970)\n"}},
        {KLV3SIM_PATH,
         {"usage: klv3sim ", "  --cards N             the preset's number of cards, 1 to 16\n",
          "  -h, --help            print this help\n"}},
    };
    for (const auto &p : programs)
        for (const char *flag : {"-h", "--help"}) {
            const Ran r = stdout_of(p.program, {flag});
            EXPECT_EQ(r.status, 0) << p.program << " " << flag << "\n" << r.out;
            for (const std::string &text : p.has)
                EXPECT_NE(r.out.find(text), std::string::npos) << p.program << " " << flag << "\n"
                                                               << r.out;
            // The help only: no server, no window, no simulated card.
            EXPECT_EQ(r.out.find("Listening"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Creating first main window"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("klv3sim ready"), std::string::npos) << r.out;
        }
}

TEST(ProgramHelp, ARefusedOptionIsNamedWithItsForm) {
    struct {
        const char *program;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> has;
    } const cases[] = {
        {KO_SERVER_PATH,
         {"-port=abc"},
         1,
         {"invalid port number 'abc'\n", "the form is -port[=<nn>], nn from 0 to 65535\n"}},
        {KO_SERVER_PATH,
         {"-bogus"},
         1,
         {"unknown argument '-bogus'\n", "\t-h, --help Print the usage of every option"}},
        {KLV3SIM_PATH, {"--bogus"}, 2, {"klv3sim: unknown option '--bogus'\n", "usage: klv3sim "}},
        {KLV3SIM_PATH,
         {"--preset", "kelvane3", "--rate=5"},
         2,
         {"klv3sim: unknown option '--rate=5': the value follows a blank: --rate R, R from 0"}},
        // Without a display: a mistyped option is still named; good
        // options end on the display, with what to do.
        {VYLD_PATH, {"--bogus"}, 1, {"vyld: Don't understand '--bogus'\n", "--help lists"}},
        {VYLD_PATH,
         {"-port=0"},
         1,
         {"vyld: Cannot open the display ':4999': vyld shows its windows on X; set DISPLAY"}},
        {KLV3SIM_PATH,
         {"--preset", "kelvane3", "--cards"},
         2,
         {"klv3sim: --cards needs a value: --cards N, N from 1 to 16\n"}},
        {KLV3SIM_PATH,
         {"--preset", "mini", "--cards", "x"},
         2,
         {"klv3sim: bad value 'x' for --cards: --cards N, N from 1 to 16\n"}},
        {KLV3SIM_PATH,
         {"--preset", "kelvane3", "--rate", "-5"},
         2,
         {"klv3sim: bad value '-5' for --rate: --rate R, R from 0 to 100000"}},
        {KLV3SIM_PATH,
         {"--control-port", "70000"},
         2,
         {"klv3sim: bad value '70000' for --control-port: --control-port N, N from 0 to 65535\n"}},
        {KLV3SIM_PATH,
         {"--cards", "2"},
         2,
         {"klv3sim: --base, --cards and --rate shape a preset: give --preset too\n"}},
        {KLV3SIM_PATH,
         {"--preset", "kelvane5"},
         2,
         {"klv3sim: unknown preset kelvane5", ": --preset kelvane3|kelvane4|mini\n"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p(argv, no_display());
        EXPECT_EQ(p.wait(), c.status) << c.args[0] << "\n" << p.output();
        for (const std::string &text : c.has)
            EXPECT_NE(p.output().find(text), std::string::npos) << c.args[0] << "\n" << p.output();
        // A refusal is no usage asked for: nothing of it on a "! " line.
        EXPECT_EQ(p.output().find("! "), std::string::npos) << p.output();
    }
}

} // namespace
