// The module command set: create, headed, clear, set-aspect, set-point,
// get-point and resize, driven through the real dispatcher; module contents
// checked here and from another process.

#include "module_fixture.h"

#include "lang/variables.h"
#include "unified/module/app_module.h"

#include <cmath>
#include <unistd.h>

using namespace module_test;

using UnifiedModuleCommands = ModuleFixture;

// Sends module commands as text and compares the whole reply, where message lines come first and
// the last line is "* 0" or "* -1". Stored results are then read through a Linked view of the same
// shared memory, by object size, or by a Python process, so a command is not judged by its own
// reply alone. Some tests call the command functions or vy_mkmod directly, for names and element
// types the command lines here do not produce. A refused command must also leave things as they
// were: here neither form of the usage error makes the module.
TEST_F(UnifiedModuleCommands, CreateNeedsExactlyOneOfHeaderAndSize) {
    ModuleName n;
    const std::string usage =
        "# Format of the 'module create' command:\n"
        "# (a)  module create <name> <width> <height> [<xlabel> <ylabel>] header\n"
        "# (b)  module create <name> size <bytes>\n"
        "! You must supply one of 'header' or 'size xxx'\n* -1\n";
    EXPECT_EQ(run("module create " + n.q() + " 10 4"), usage);
    EXPECT_EQ(run("module create " + n.q() + " 10 4 header size 10"), usage);
    EXPECT_FALSE(n.exists());
}

TEST_F(UnifiedModuleCommands, CreateMakes3dModulesThatAnotherProgramReads) {
    ModuleName n;
    EXPECT_EQ(run("module create " + n.q() + " 10 4 'ex' 'why' header float num-t 3"), "* 0\n");
    // Sets the very last element: 2 * 40 + 3 * 10 + 9 = 119 of 120. An error in the x, y or t
    // stride would put the value elsewhere in the dump below.
    EXPECT_EQ(run("module set-point " + n.q() + " 9 3 2.25 t 2"), "* 0\n");
    EXPECT_EQ(run("module create " + n.q() + " 10 4 header float num-t 3"),
              "# Warning: module \"" + n.name + "\" already exists\n* 0\n");
    // Without "float" the command asks for the integer type, which does not match the stored one.
    // Size and frame count are the same, so the type alone causes the refusal.
    EXPECT_FALSE(run("module create " + n.q() + " 10 4 header num-t 3").ends_with("* 0\n"));
    // 464 bytes of 3D header and 120 float values of 4 bytes make 944.
    EXPECT_EQ(n.size(), std::size_t{464 + 10 * 4 * 3 * 4});
    const std::string out = run_python(kPeerDump, {n.name});
    std::string values;
    // 119 zeros come before the one value that was set, in the order x fastest, then y, then t.
    for (int i = 0; i < 10 * 4 * 3 - 1; ++i) values += "0 ";
    values += "2.25";
    EXPECT_EQ(out, "3 0x10003 10 4 3 -1.0 " + n.name + " |  | " + values + "\n");
    Linked l(n);
    // The second create gave no labels, and the label from the first is still there.
    EXPECT_STREQ(l.h3()->x_label, "ex");
    EXPECT_STREQ(l.h3()->t_label, "T");
}

TEST_F(UnifiedModuleCommands, CreateMakes2dModulesOfEveryTypeAndModulesWithoutHeader) {
    struct Case {
        const char *quals;
        int type, bytes;
    };
    // "double" wins when both "float" and "double" are given. With 6 * 5 = 30 elements the object
    // is 360 + 120 = 480 bytes for the 4-byte types and 360 + 240 = 600 for double.
    for (Case c :
         {Case{"header", DATA_LONG, 4}, Case{"header float", DATA_FLOAT, 4},
          Case{"header double", DATA_DOUBLE, 8}, Case{"header float double", DATA_DOUBLE, 8}}) {
        SCOPED_TRACE(c.quals);
        ModuleName n;
        EXPECT_EQ(run("module create " + n.q() + " 6 5 " + c.quals), "* 0\n");
        Linked l(n);
        ASSERT_NE(l.mod, nullptr);
        EXPECT_EQ(l.h2()->data_type, c.type);
        EXPECT_EQ(l.h2()->disp_type, 3);
        EXPECT_STREQ(l.h2()->x_label, "X");
        EXPECT_EQ(n.size(), std::size_t(360 + 30 * c.bytes));
    }
    ModuleName raw;
    // The size qualifier counts 4-byte elements, so 100 makes 400 bytes. Asking again with 7
    // succeeds with a warning and changes nothing, as there is no header to compare with.
    EXPECT_EQ(run("module create " + raw.q() + " size 100"), "* 0\n");
    EXPECT_EQ(raw.size(), 400u);
    EXPECT_EQ(run("module create " + raw.q() + " size 7"),
              "# Warning: module \"" + raw.name + "\" already exists.\n* 0\n");
    EXPECT_EQ(raw.size(), 400u);

    ModuleName old, foreign;
    EXPECT_EQ(run("module headed " + old.q() + " 3 2 'adc' 'chan'"), "* 0\n");
    {
        Linked l(old);
        EXPECT_EQ(l.h2()->data_type, DATA_LONG);
        EXPECT_STREQ(l.h2()->y_label, "chan");
    }
    // The object is made outside the command and is exactly large enough: a 360-byte header and 3
    // * 2 * 4 = 24 bytes of data. The command accepts it because size and type agree.
    make_foreign(foreign, DATA_LONG, 3, 2, 360 + 24);
    EXPECT_EQ(run("module headed " + foreign.q() + " 3 2"),
              "# Warning: module \"" + foreign.name + "\" already exists\n* 0\n");
    EXPECT_FALSE(mapped_here(foreign.name)) << "headed keeps no link";
    // The module still belongs to the user running the test, so the refusal names no owner. The
    // same command is repeated below after a change of owner to show the longer text.
    EXPECT_EQ(run("module headed " + old.q() + " 3 3"),
              "! Error, module '" + old.name +
                  "' exists but is wrong size (3,2) not (3, 3)\n* -1\n");
    // Another user's module cannot be removed by this one: its owner is named.
    if (::geteuid() != 0) GTEST_SKIP() << "giving the module to another user needs root";
    const std::string path = "/dev/shm" + old.object();
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const std::string said = run("module headed " + old.q() + " 3 3");
    // Ownership goes back to root straight after the command, before any comparison, so the module
    // is in its old state whatever the checks find.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    // rfind with position 0 tests for a prefix. The text between this prefix and the ending
    // checked next holds the user's name, which depends on the system, so it is not compared.
    EXPECT_EQ(said.rfind("! Error, module '" + old.name +
                             "' exists but is wrong size (3,2) not (3, 3); it belongs to user ",
                         0),
              0u)
        << said;
    EXPECT_TRUE(said.ends_with("(uid 65534): only that user or root can remove it (rm " + path +
                               ")\n* -1\n"))
        << said;
}

// Names and labels end up in headers and, later, in command lines that the
// server builds: quotes, control characters and over-long texts are refused
// before anything is made.
TEST_F(UnifiedModuleCommands, NamesAndLabelsThatCannotBeStoredAreRefused) {
    // Calls the command functions directly, so the names and labels reach them exactly as written,
    // with no command line parsing in between. The long name has 82 characters, one more than the
    // 81 allowed.
    ModuleName quoted(ko_test::unique_name("ko\"q")), tab(ko_test::unique_name("ko\tt")), plain,
        long_name(std::string(82, 'n'));
    struct Case {
        // The first argument of do_create is a bit mask of the qualifiers given: 1 for header, 2
        // for size and 16 for num-t, the bit that goes with Qualifier[4].
        std::function<int()> call;
        std::string said;
    };
    // One character over the limit of 80 for labels. The cases capture it by reference, so it has
    // to outlive the loop that calls them.
    const std::string l81(81, 'l');
    std::vector<Case> cases = {
        {[&] { return do_create(1, CN, quoted.c_str(), 2, 2, nullptr, nullptr, nullptr); },
         "! Module name holds a quote or a control character\n"},
        {[&] { return do_create(2, CN, tab.c_str(), 0, 0, nullptr, nullptr, nullptr); },
         "! Module name holds a quote or a control character\n"},
        {[&] { return do_create(1, CN, long_name.c_str(), 2, 2, nullptr, nullptr, nullptr); },
         "! Module name '" + long_name.name + "' is longer than 81 characters\n"},
        {[&] { return do_create(1, CN, "", 2, 2, nullptr, nullptr, nullptr); },
         "! No module name given\n"},
        {[&] { return do_create(1, CN, plain.c_str(), 2, 2, "a'b", nullptr, nullptr); },
         "! X label holds a quote or a control character\n"},
        {[&] { return do_create(1, CN, plain.c_str(), 2, 2, nullptr, "y\n* 0", nullptr); },
         "! Y label holds a quote or a control character\n"},
        {[&] {
             // The T label belongs to a 3D module, so this case asks for two frames. The value is
             // set inside the call, right before it is used, since a direct call has no parser to
             // fill in the qualifier.
             Qualifier[4].IntArg = 2;
             return do_create(1 | 16, CN, plain.c_str(), 2, 2, nullptr, nullptr, l81.c_str());
         },
         "! T label '" + l81 + "' is longer than 80 characters\n"},
        {[&] { return do_bc_mkmod_head(0, CN, quoted.c_str(), 2, 2, nullptr, nullptr); },
         "! Module name holds a quote or a control character\n"},
        {[&] { return do_bc_mkmod_head(0, CN, plain.c_str(), 2, 2, "x`", nullptr); },
         "! X label holds a quote or a control character\n"},
    };
    for (const Case &c : cases) {
        // Clearing first ties each message to its own case; otherwise the text of earlier refusals
        // would be compared too.
        ko_test::clear_session_output(CN);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(ko_test::session_output(CN), c.said);
    }
    // Refusal has to come before creation, so none of the names may exist, including the valid one
    // that was used with bad labels.
    for (const ModuleName *n : {&quoted, &tab, &plain, &long_name}) EXPECT_FALSE(n->exists());

    // A label of exactly 80 characters is kept whole.
    const std::string l80(80, 'l');
    EXPECT_EQ(do_create(1, CN, plain.c_str(), 2, 2, l80.c_str(), nullptr, nullptr), 0);
    Linked l(plain);
    EXPECT_EQ(std::string(l.h2()->x_label), l80);
}

TEST_F(UnifiedModuleCommands, ClearZeroesEveryElementOfAnyKnownType) {
    ModuleName d3, shorts;
    ASSERT_EQ(run("module create " + d3.q() + " 3 2 header double num-t 2"), "* 0\n");
    mh_com *hs = nullptr;
    // The 16-bit type is made through the library, which takes the element type as an argument. It
    // shows that clear works on types other than the ones "header", "float" and "double" give.
    ASSERT_NE(vy_mkmod(shorts.c_str(), 5, 1, nullptr, nullptr, DATA_SHORT, &hs), nullptr);
    // Both views are linked before the command runs and look at the same shared memory, so the
    // zeros can be read through them without linking again.
    Linked a(d3), b(shorts);
    for (int t = 0; t < 2; ++t)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) a.at<double>(x, y, t) = 1.5;
    for (int x = 0; x < 5; ++x) b.at<std::uint16_t>(x, 0) = 7;
    EXPECT_EQ(run("module clear " + d3.q()), "* 0\n");
    EXPECT_EQ(run("module clear " + shorts.q()), "* 0\n");
    // The last and the first of the 3 * 2 * 2 = 12 values are checked, so a clear that covered
    // only one frame would be noticed.
    EXPECT_EQ(a.at<double>(2, 1, 1), 0.0);
    EXPECT_EQ(a.at<double>(0, 0, 0), 0.0);
    EXPECT_EQ(b.at<std::uint16_t>(4, 0), 0);
    munlink(hs);

    ModuleName missing, broken;
    EXPECT_EQ(run("module clear " + missing.q()),
              "! Cannot link to data module " + missing.name + "\n* -1\n");
    // disp_type stays 0, and the size needed is worked out with the 360-byte 2D header: 360 + 1000
    // * 1000 * 4 = 4000360. With only 400 bytes there, clearing by the header would run far past
    // the end of the object.
    mod_header h{};
    h.data_type = DATA_LONG;
    h.num_x = 1000;
    h.num_y = 1000;
    make_raw_object(broken, 400, &h, sizeof h); // shorter than its own header
    EXPECT_EQ(run("module clear " + broken.q()), "! ERROR, module '" + broken.name +
                                                     "' holds 400 bytes but its header needs " +
                                                     std::to_string(360 + 4000000) + "\n* -1\n");
}

// The 2D and 3D headers are separate layouts, so the command has to pick the right one for each
// module. 0.25 and 4 are exact in binary, which allows a plain equality check.
TEST_F(UnifiedModuleCommands, SetAspectInBothHeaderKinds) {
    ModuleName a, b;
    ASSERT_EQ(run("module create " + a.q() + " 2 2 header"), "* 0\n");
    ASSERT_EQ(run("module create " + b.q() + " 2 2 header num-t 2"), "* 0\n");
    EXPECT_EQ(run("module set-aspect " + a.q() + " 0.25"), "* 0\n");
    EXPECT_EQ(run("module set-aspect " + b.q() + " 4"), "* 0\n");
    EXPECT_EQ(Linked(a).h2()->aspect, 0.25);
    EXPECT_EQ(Linked(b).h3()->aspect, 4.0);
    ModuleName missing;
    EXPECT_EQ(run("module set-aspect " + missing.q() + " 1"),
              "! Cannot link to module '" + missing.name + "'\n* -1\n");
}

TEST_F(UnifiedModuleCommands, SetAndGetPointsConvertToTheModulesType) {
    ModuleName f, l, d, s3;
    ASSERT_EQ(run("module create " + f.q() + " 10 4 header float"), "* 0\n");
    ASSERT_EQ(run("module create " + l.q() + " 10 4 header"), "* 0\n");
    ASSERT_EQ(run("module create " + d.q() + " 10 4 header double"), "* 0\n");
    ASSERT_EQ(run("module create " + s3.q() + " 3 2 header num-t 4"), "* 0\n");
    Linked lf(f), ll(l), ld(d), l3(s3);

    // Valid offsets run from 0 to size - 1, so x = 10 is the first one outside a width of 10. The
    // negative y shows that the lower bound is checked as well.
    EXPECT_EQ(run("module set-point " + f.q() + " 10 0 1"),
              "! Offsets (10, 0) lie outside module size  (10, 4)\n* -1\n");
    EXPECT_EQ(run("module set-point " + f.q() + " 0 -1 1"),
              "! Offsets (0, -1) lie outside module size  (10, 4)\n* -1\n");
    EXPECT_EQ(run("module set-point " + f.q() + " 9 0 0.1"), "* 0\n");
    // The text 0.1 is narrowed to float when stored, so the comparison is with 0.1f and not with
    // the double 0.1.
    EXPECT_EQ(lf.at<float>(9, 0), 0.1f);

    struct Case {
        const char *value;
        std::uint32_t stored;
    };
    // Values are cut toward zero, and the low 32 bits are kept: -2.7 becomes -2, stored as
    // 0xFFFFFFFE, and 2^32 + 1 becomes 1. The huge values fit a conversion through a 64-bit
    // integer held at its limits, whose low halves are 0xFFFFFFFF and 0. This is not clamping to
    // the 32-bit range, which would give 0 for -2.7.
    for (Case c : {Case{"2.7", 2u}, Case{"-2.7", 0xFFFFFFFEu}, Case{"4294967297.0", 1u},
                   Case{"1e30", 0xFFFFFFFFu}, Case{"-1e30", 0u}}) {
        EXPECT_EQ(run("module set-point " + l.q() + " 1 2 " + c.value), "* 0\n") << c.value;
        EXPECT_EQ(ll.at<std::uint32_t>(1, 2), c.stored) << c.value;
    }
    EXPECT_EQ(run("module set-point " + d.q() + " 3 3 1e300"), "* 0\n");
    EXPECT_EQ(ld.at<double>(3, 3), 1e300);

    // 3D: t from the qualifier; a t given to an earlier command does not
    // carry over.
    EXPECT_EQ(run("module set-point " + s3.q() + " 2 1 5 t 3"), "* 0\n");
    EXPECT_EQ(l3.at<std::uint32_t>(2, 1, 3), 5u);
    EXPECT_EQ(run("module set-point " + s3.q() + " 2 1 6"), "* 0\n");
    EXPECT_EQ(l3.at<std::uint32_t>(2, 1, 0), 6u);
    EXPECT_EQ(l3.at<std::uint32_t>(2, 1, 3), 5u);
    // With four frames t runs from 0 to 3, so 4 is just outside.
    EXPECT_EQ(run("module set-point " + s3.q() + " 2 1 6 t 4"),
              "! 3-d Offsets (2, 1, 4) wrong. Module size is (3, 2, 4)\n* -1\n");

    // Starts from an empty set of variables, so the lookups below can find only what these
    // get-point commands made.
    clear_all_variables();
    // All bits set is the largest unsigned value, but get-point stores it in a signed integer
    // variable, where the same bits read as -1.
    ll.at<std::uint32_t>(0, 0) = 0xFFFFFFFFu;
    EXPECT_EQ(run("module get-point " + l.q() + " 0 0 'li'"), "* 0\n");
    EXPECT_EQ(run("module get-point " + f.q() + " 9 0 'fv'"), "* 0\n");
    EXPECT_EQ(run("module get-point " + d.q() + " 3 3 'dv' local"), "* 0\n");
    EXPECT_EQ(run("module get-point " + s3.q() + " 2 1 'tv' t 3"), "* 0\n");
    Variable *li = get_variable("li"), *fv = get_variable("fv"), *dv = get_variable("dv"),
             *tv = get_variable("tv");
    // A variable that was not made comes back as null, so this must stop the test before the
    // fields are read.
    ASSERT_TRUE(li && fv && dv && tv);
    EXPECT_EQ(li->type, vt_int);
    EXPECT_EQ(li->IntVar, -1);
    EXPECT_EQ(fv->type, vt_double);
    // The float is widened without rounding back, so the variable holds the double nearest to
    // 0.1f, which differs from 0.1.
    EXPECT_EQ(fv->DoubleVar, double(0.1f));
    EXPECT_EQ(dv->type, vt_double);
    EXPECT_EQ(dv->DoubleVar, 1e300);
    EXPECT_EQ(tv->IntVar, 5);
    EXPECT_EQ(run("module get-point " + f.q() + " 0 4 'fv'"),
              "! Offsets (0, 4) lie outside module size  (10, 4)\n* -1\n");
    clear_all_variables();

    ModuleName shorts, missing;
    mh_com *hs = nullptr;
    ASSERT_NE(vy_mkmod(shorts.c_str(), 2, 2, nullptr, nullptr, DATA_SHORT, &hs), nullptr);
    // The point commands refuse the 16-bit type that clear accepts. The offsets used are valid, so
    // the type is the only reason to refuse.
    const std::string unknown =
        "! ERROR: Unknow data type 2 in module '" + shorts.name + "'\n* -1\n";
    EXPECT_EQ(run("module set-point " + shorts.q() + " 0 0 1"), unknown);
    EXPECT_EQ(run("module get-point " + shorts.q() + " 0 0 'v'"), unknown);
    // A failed get-point makes no variable; the clear above rules out one left by an earlier
    // command.
    EXPECT_EQ(get_variable("v"), nullptr);
    munlink(hs);
    EXPECT_EQ(run("module get-point " + missing.q() + " 0 0 'v'"),
              "! Cannot link to module '" + missing.name + "'\n* -1\n");
}

// The object keeps its 360 + 40 * 4 = 520 bytes throughout, so any shape of up to 40 elements is
// accepted. Each Linked temporary links afresh and reads the header as the last command left it.
TEST_F(UnifiedModuleCommands, ResizeWithinTheObject) {
    ModuleName n, m3, missing;
    ASSERT_EQ(run("module create " + n.q() + " 10 4 header"), "* 0\n");
    EXPECT_EQ(run("module resize " + n.q() + " 20 2"), "* 0\n");
    EXPECT_EQ(Linked(n).h2()->num_x, 20u);
    EXPECT_EQ(run("module resize " + n.q() + " 10 5"),
              "! ERROR: Data module '" + n.name +
                  "' size (20, 2) size 520 too small to resize to (10, 5) requires 560\n* -1\n");
    // A 2D header cannot hold a frame count, so a third number above 1 is refused whatever the
    // size. The values 1 and 0 are accepted below and mean a plain 2D resize.
    EXPECT_EQ(run("module resize " + n.q() + " 10 4 2"),
              "! ERROR: Cannot resize a 2-d data module to 3-d (num_t > 1)\n* -1\n");
    EXPECT_EQ(run("module resize " + n.q() + " 10 4 1"), "* 0\n");
    EXPECT_EQ(run("module resize " + n.q() + " 8 5 0"), "* 0\n");
    EXPECT_EQ(Linked(n).h2()->num_y, 5u);

    ASSERT_EQ(run("module create " + m3.q() + " 4 4 header num-t 2"), "* 0\n");
    // 2 * 4 * 4 equals the original 4 * 4 * 2 = 32 elements, so the frame count may grow when the
    // width shrinks. 4 * 4 * 3 = 48 does not fit and is refused, and the message shows the shape
    // set here, not the one at creation.
    EXPECT_EQ(run("module resize " + m3.q() + " 2 4 4"), "* 0\n");
    EXPECT_EQ(Linked(m3).h3()->num_t, 4u);
    EXPECT_EQ(run("module resize " + m3.q() + " 4 4 3"),
              "! ERROR: Data module '" + m3.name +
                  "' size (2, 4, 4) too small to resize to (4, 4, 3)\n* -1\n");
    EXPECT_EQ(run("module resize " + missing.q() + " 1 1"),
              "! ERROR: Cannot link to module '" + missing.name + "'\n* -1\n");
}
