// vyld's command line: server options, the option table, names, argument
// files and the usage texts.  Every refused command line ends the program
// with status 1 (or the system error number) before any window appears.

#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using xkit::run_vyld;

struct Refused {
    std::vector<std::string> args;
    int status;
    std::string message;
};

TEST(VyldOptions, RefusesBadCommandLinesWithTheirMessages) {
    xkit::Xvfb x;
    ko_test::TempDir dir;
    // Argument files nested seven deep are fine; the eighth is too deep.
    for (int i = 0; i < 8; ++i)
        ko_test::write_file(dir / ("deep" + std::to_string(i)),
                            i < 7 ? "# nests\n-z=deep" + std::to_string(i + 1) + "\n" : "-tft\n");
    for (int i = 0; i < 7; ++i)
        ko_test::write_file(dir / ("ok" + std::to_string(i)),
                            i < 6 ? "-z=ok" + std::to_string(i + 1) + "\n" : "-tft\n-tft=3\n");
    ko_test::write_file(dir / "long", std::string(160, 'n') + "\n");
    const std::string vyld = VYLD_PATH;
    const std::vector<Refused> cases = {
        {{"-tft=3"}, 1, vyld + ": Don't understand '-tft=3'\n"},
        {{"-mem"}, 1, vyld + ": Don't understand '-mem'\n"},
        {{"-hide-diskx"}, 1, vyld + ": Don't understand '-hide-diskx'\n"},
        {{"-unknown"},
         1,
         vyld + ": Don't understand '-unknown'\n" + vyld + ": " + vyld +
             " --help lists the options and their forms\n"},
        // A port that is not a TCP port is refused, as ko.server refuses it.
        {{"-port=70000"}, 1, vyld + ": invalid port number '70000'\n"},
        {{"-port=-5"}, 1, vyld + ": invalid port number '-5'\n"},
        {{"-port=abc"},
         1,
         vyld + ": invalid port number 'abc'\n" + vyld +
             ": the form is -port=<nn>, nn from 0 to 65535\n"},
        {{"-z=missing"}, ENOENT, vyld + ": Can't open file 'missing' (aborting).\n"},
        {{"-z=deep0"}, 1, vyld + ": Argument processing is nested too deeply.\n"},
        {{"-z=ok0"}, 1, vyld + ": ok6: Error at line 2.\n"},
        // A word longer than an argument-file line holds is refused whole.
        {{"-z=long"}, 1, vyld + ": long: Error at line 1.\n"},
        {{"-server?"},
         1,
         "The following arguments are understood by the server directly, and not passed\n"
         "to the main program:\n"
         "  -port[=<nn>]      Start up in server mode on port nn (default: 1970)\n"
         "  -startup[=<name>] Execute given start-up file (default: .ko.inc)\n"
         "  -log[=<name>]     Log commands to stdout or to the given file\n"
         "  -vlog[=<name>]    Verbose Log commands to stdout or to the given file\n"
         "  -detach           Detach from the terminal (only in server mode)\n"},
        {{"-m=64", "-?", "-tft"},
         1,
         vyld + ":\n    Vyld Viewer\nUsage:\n    vyld [-options] [ file_name0 file_name1 "
                "file_name2 file_name3 file_name4 file_name5 file_name6 file_name7 file_name8 "
                "file_name9]\nOptions:\n"
                "    -low-scan (-l)            Low  scan speed (32 MHz Xtal RVQ7)\n"},
        {{"-?"},
         1,
         "    -num-from-one (-1)        Number positions and time frame 1 not 0\n"
         "    -cc-mcs                   Set Calibration Channels from MZ417\n"},
        {{"-?"},
         1,
         "    -debug-2d                 Debugging messages for 2D Plotting etc\n"
         "    -z[=file]                 Take arguments from stdin or file\n"
         "Arguments:\n"
         "    file_name0                File or Module name\n"},
    };
    for (const auto &c : cases) {
        const auto r = run_vyld(x, dir.path(), c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args[0] << "\n" << r.output;
        EXPECT_EQ(r.output.find("Creating first main window"), std::string::npos) << c.args[0];
        EXPECT_TRUE(xkit::sanitizer_clean(r.output)) << r.output;
    }
}

TEST(VyldOptions, AcceptsTheOptionTableNamesAndArgumentFiles) {
    xkit::Xvfb x;
    ko_test::TempDir dir;
    ko_test::write_file(dir / "args",
                        "# options from a file\n! not this\n* nor this\n\n-psp=lp0\n-1\n"
                        "-z=more\nname from file.det\n");
    ko_test::write_file(dir / "more", "-debug-mem=2\n-cc-mcs32\n");
    ko_test::write_file(dir / "start.inc", "shutdown\n");
    std::vector<std::string> args{"-log",
                                  "-vlog",
                                  "-startup=start.inc",
                                  "-m=64",
                                  "-hide-disk",
                                  "-low-scan",
                                  "-debug-1d",
                                  "-hpgl",
                                  "-z=args",
                                  "/data/A12345.dat",
                                  "plain.txt"};
    for (int i = 0; i < 8; ++i) args.push_back(std::string("n").append(std::to_string(i)));
    const auto r = run_vyld(x, dir.path(), args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(xkit::sanitizer_clean(r.output)) << r.output;
    // Ten names are kept in order; the eleventh is reported and left out.
    EXPECT_NE(r.output.find(" Unexpected argument n7\n"), std::string::npos) << r.output;
    // Both logs on the standard output: only the verbose one stays.
    EXPECT_NE(r.output.find("Cannot log anbd verbose log to same file, so doing verbose log\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("0.File1:Cmd:shutdown\n"), std::string::npos) << r.output;
}

TEST(VyldOptions, OpensCommandLineNamesByTheirKind) {
    // The names reach the first main window: det files and VKM header files
    // by their names, anything else is passed over.
    xkit::VyldRun v({"/data/A12345.dat", "run.det", "plain.txt"});
    auto c = v.connect();
    EXPECT_TRUE(v.process().wait_for_output("Add command line images not fully coded yet. Sorry\n"
                                            "Processing file name '/data/A12345.dat'\n"));
    const std::string out = v.process().output();
    EXPECT_NE(out.find("Processing file name 'run.det'\n"), std::string::npos);
    EXPECT_NE(out.find("Processing file name 'plain.txt'\n"), std::string::npos);
    // The VKM name is opened as a header file: there is none here.
    EXPECT_NE(out.find("Cannot read VKM header file '/data/A12000.dat'\n"), std::string::npos)
        << out;
    // run.det does not exist: the det source reports it and opens nothing.
    EXPECT_NE(out.find("Error opening file run.det\n"), std::string::npos) << out;
    c->send_line("shutdown");
    EXPECT_EQ(v.process().wait(), 1);
}

} // namespace
