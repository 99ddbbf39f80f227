// module save and module load through the real dispatcher: every format that
// save offers, loaded back with the matching file open, gives the values
// saved; numbered file names from the run index; and the names that must
// never reach a command line.

#include "module_fixture.h"

#include "lang/variables.h"

#include "ko_test/tempdir.h"

#include <filesystem>
#include <functional>
#include <sstream>

using namespace module_test;

namespace {

class ModuleSave : public ModuleFixture {
  protected:
    void TearDown() override {
        // No handle of save or load is left open.
        for (int h = 0; h < UNIF_MAX_HANDLES; ++h) EXPECT_EQ(unif_get_handle(h), nullptr) << h;
        clear_all_variables();
        ModuleFixture::TearDown();
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    // A module of nx x ny (x nt) of `kind` ("float", "double" or "") whose
    // element (x, y, t) holds value(x, y, t).
    void make(const ModuleName &n, int nx, int ny, int nt, const std::string &kind) {
        ASSERT_EQ(run("module create " + n.q() + " " + std::to_string(nx) + " " +
                      std::to_string(ny) + " header " + kind +
                      (nt > 1 ? " num-t " + std::to_string(nt) : "")),
                  "* 0\n");
        Linked l(n);
        for (int t = 0; t < nt; ++t)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    if (kind == "float")
                        l.at<float>(x, y, t) = float(value(x, y, t));
                    else if (kind == "double")
                        l.at<double>(x, y, t) = value(x, y, t);
                    else
                        l.at<std::uint32_t>(x, y, t) = std::uint32_t(value(x, y, t));
                }
    }
    static double value(int x, int y, int t) { return 1 + x + 10 * y + 100 * t; }
    // Checks shape, type and every element of a loaded module.
    void expect_module(const ModuleName &n, int nx, int ny, int nt, int type) {
        Linked l(n);
        ASSERT_NE(l.mod, nullptr);
        const bool three_d = (l.h2()->disp_type >> 16) != 0;
        EXPECT_EQ(l.h2()->data_type, type);
        EXPECT_EQ(int(l.h2()->num_x), nx);
        EXPECT_EQ(int(l.h2()->num_y), ny);
        EXPECT_EQ(three_d ? int(l.h3()->num_t) : 1, nt);
        for (int t = 0; t < nt; ++t)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const double v = type == DATA_FLOAT    ? l.at<float>(x, y, t)
                                     : type == DATA_DOUBLE ? l.at<double>(x, y, t)
                                                           : l.at<std::uint32_t>(x, y, t);
                    ASSERT_EQ(v, value(x, y, t)) << x << "," << y << "," << t;
                }
    }
    ko_test::TempDir dir_;
};

bool ends_ok(const std::string &reply) {
    return reply.ends_with("* 0\n");
}

TEST_F(ModuleSave, EveryFormatLoadsBackToTheSameValues) {
    struct Case {
        std::string kind; // of the module saved
        int nt;           // its frames
        std::string save; // format qualifiers of save
        std::string load; // qualifiers of load
        int loaded_type;  // data type of the module loaded
    };
    const std::vector<Case> cases = {
        {"float", 1, "", "open-quals 'ascii'", DATA_FLOAT},
        {"float", 1, "ascii", "open-quals 'ascii'", DATA_FLOAT},
        {"float", 1, "asc-col", "", DATA_FLOAT},
        {"float", 1, "det", "detfile", DATA_FLOAT},
        {"double", 3, "det", "detfile", DATA_DOUBLE},
        {"float", 1, "raw", "open-quals '5 4 raw-float'", DATA_FLOAT},
        {"", 2, "raw", "open-quals '5 4 2 raw-long' long", DATA_LONG},
        {"float", 1, "float", "open-quals '5 4 raw-float'", DATA_FLOAT},
        {"double", 1, "long", "open-quals '5 4 raw-long' long", DATA_LONG},
        {"", 3, "ascii", "open-quals '5 4 3 ascii' long", DATA_LONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.nt) + " " + c.save + " / " + c.load);
        ModuleName src, dst;
        make(src, 5, 4, c.nt, c.kind);
        const std::string file = path("saved");
        const std::string said = run("module save " + src.q() + " '" + file + "' " + c.save);
        ASSERT_TRUE(ends_ok(said)) << said;
        EXPECT_NE(said.find("# Saving '" + src.name + "' using 'read 0 0 0 5 4 " +
                            std::to_string(c.nt) + " from 0 to-local-file '" + file + "' "),
                  std::string::npos)
            << said;
        const std::string loaded = run("module load '" + file + "' " + dst.q() + " " + c.load);
        ASSERT_TRUE(ends_ok(loaded)) << loaded;
        expect_module(dst, 5, 4, c.nt, c.loaded_type);
        std::filesystem::remove(file);
    }
}

// A single row of several frames loads into a module of that shape; a load
// whose read fails leaves no module behind under the name it made.
TEST_F(ModuleSave, OneRowWithFramesLoadsAndAFailedLoadLeavesNoModule) {
    ModuleName src;
    make(src, 2, 1, 2, "");
    const std::string file = path("row.raw");
    ASSERT_TRUE(ends_ok(run("module save " + src.q() + " '" + file + "' raw")));
    struct Case {
        std::string load;  // qualifiers of load
        std::string reply; // how the reply ends
        bool made;         // the module exists afterwards
    } const cases[] = {
        {"open-quals '2 1 2 raw-long' long num-t 2", "* 0\n", true},
        {"open-quals '2 1 2 raw-long' long", "* 0\n", true},
        // A single column of several frames is not taken by a 3D module.
        {"open-quals '1 2 2 raw-long' long", "# Module '%' made for the load removed again\n* -1\n",
         false},
    };
    ModuleName column;
    make(column, 1, 2, 2, "");
    ASSERT_TRUE(ends_ok(run("module save " + column.q() + " '" + path("column.raw") + "' raw")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.load);
        ModuleName dst;
        const std::string from = c.made ? file : path("column.raw");
        const std::string said = run("module load '" + from + "' " + dst.q() + " " + c.load);
        std::string want = c.reply;
        if (const auto p = want.find('%'); p != std::string::npos) want.replace(p, 1, dst.name);
        EXPECT_TRUE(said.ends_with(want)) << said;
        if (c.made)
            expect_module(dst, 2, 1, 2, DATA_LONG);
        else
            EXPECT_EQ(Linked(dst).mod, nullptr);
    }
}

TEST_F(ModuleSave, DoublesSavedRawAreTheModulesBytes) {
    ModuleName src;
    make(src, 3, 2, 1, "double");
    ASSERT_TRUE(ends_ok(run("module save " + src.q() + " '" + path("d.raw") + "' double")));
    const std::string bytes = ko_test::read_file(path("d.raw"));
    ASSERT_EQ(bytes.size(), 6u * 8);
    std::vector<double> v(6);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 11, 12, 13}));
}

TEST_F(ModuleSave, DefaultLoadSkipsTheFirstColumnOfTheText) {
    // Five numbers per line: the first is the position, the rest are rows.
    ko_test::write_file(dir_ / "vy.txt", "# x a b c d\n0 1 11 21 31\n1 2 12 22 32\n2 3 13 23 33\n");
    ModuleName dst;
    const std::string said = run("module load '" + path("vy.txt") + "' " + dst.q());
    ASSERT_TRUE(ends_ok(said)) << said;
    EXPECT_NE(said.find("# Determined file size = (3, 5, 1)\n"), std::string::npos) << said;
    expect_module(dst, 3, 4, 1, DATA_FLOAT);
}

TEST_F(ModuleSave, NumberedFilesComeFromTheRunIndex) {
    ModuleName src;
    make(src, 2, 2, 1, "float");
    const std::string dir = path("runs");
    std::filesystem::create_directory(dir);
    for (const char *name : {"000_dat", "001_dat"}) {
        ASSERT_TRUE(ends_ok(
            run("module save " + src.q() + " '" + dir + "' next-file 'dat' comment1 'first' det")));
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
        ASSERT_NE(get_variable("module_save_fname"), nullptr);
        EXPECT_EQ(get_variable("module_save_fname")->StringVar, dir + "/" + name);
    }
    // The current index again, for a second file of the same run.
    ASSERT_TRUE(ends_ok(run("module save " + src.q() + " '" + dir + "' current-file 'raw' raw")));
    EXPECT_TRUE(std::filesystem::exists(dir + "/001_raw"));
    const std::string log = ko_test::read_file(dir + "/koserver.log");
    EXPECT_NE(log.find("first"), std::string::npos) << log;
    EXPECT_EQ(run("module save " + src.q() + " '" + path("none") + "/x' next-file 'dat'")
                  .ends_with("! ERROR getting sequence number in '" + path("none") + "/x'\n* -1\n"),
              true);
}

// A numbered save that fails records nothing: no index spent, no log
// entry, and no index file or log of its own left behind.
TEST_F(ModuleSave, AFailedNumberedSaveSpendsNoIndexAndLogsNothing) {
    ModuleName src, missing;
    make(src, 2, 2, 1, "float");
    const std::string dir = path("failed");
    std::filesystem::create_directory(dir);
    for (const char *how : {"next-file 'dat'", "current-file 'dat'"}) {
        SCOPED_TRACE(how);
        EXPECT_TRUE(
            run("module save " + missing.q() + " '" + dir + "' " + how).ends_with("* -1\n"));
        EXPECT_EQ(ko_test::names_in(dir), std::vector<std::string>{});
    }
    ASSERT_TRUE(ends_ok(run("module save " + src.q() + " '" + dir + "' next-file 'dat'")));
    const std::string index = ko_test::read_file(dir + "/index.txt");
    const std::string log = ko_test::read_file(dir + "/koserver.log");
    for (const char *how : {"next-file 'dat'", "current-file 'raw'"}) {
        SCOPED_TRACE(how);
        EXPECT_TRUE(
            run("module save " + missing.q() + " '" + dir + "' " + how).ends_with("* -1\n"));
        EXPECT_EQ(ko_test::read_file(dir + "/index.txt"), index);
        EXPECT_EQ(ko_test::read_file(dir + "/koserver.log"), log);
        EXPECT_EQ(ko_test::names_in(dir),
                  (std::vector<std::string>{"000_dat", "index.txt", "koserver.log"}));
    }
    // The next save that succeeds takes the index the failed ones did not.
    ASSERT_TRUE(ends_ok(run("module save " + src.q() + " '" + dir + "' next-file 'dat'")));
    EXPECT_TRUE(std::filesystem::exists(dir + "/001_dat"));
}

TEST_F(ModuleSave, NamesThatWouldChangeTheCommandLineAreRefused) {
    ModuleName src;
    make(src, 2, 2, 1, "float");
    const std::string f = path("out");
    struct Case {
        std::string line, reply;
    };
    const std::vector<Case> cases = {
        {"module save " + src.q() + " 'a' os9", "! OS9 module save not supported on Linux\n"},
        {"module save " + src.q() + " \"" + f + "' det to-module 'x\"",
         "! File name holds a quote or a control character\n"},
        {"module save " + src.q() + " '" + f + "' read-quals \"x\nread 0 0 0 1 1 1 from 0\"",
         "! read-quals holds a control character\n"},
        {"module save \"a'b\"", "! Module name holds a quote or a control character\n"},
        {"module load \"" + f + "' ascii\" " + src.q(),
         "! File name holds a quote or a control character\n"},
        {"module load '" + f + "' \"m' x\"",
         "! Module name holds a quote or a control character\n"},
        {"module load '" + path("none") + "' 'm'", "! Cannot open ascii file '" + path("none") +
                                                       "'\n! ERROR: Cannot open file using command "
                                                       "'file open '" +
                                                       path("none") + "' ascii-vy'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply + "* -1\n");
    }
    EXPECT_FALSE(std::filesystem::exists(f));
    // More frames in the file than asked for.
    ASSERT_TRUE(ends_ok(run("module save " + src.q() + " '" + f + "' det")));
    ModuleName dst;
    const std::string said = run("module load '" + f + "' " + dst.q() + " detfile num-t 0");
    EXPECT_TRUE(said.ends_with("! ERROR: Specified num-t (0) is less than file num-t (1)\n* -1\n"))
        << said;
    EXPECT_FALSE(dst.exists());
}

} // namespace
