// The module copy command: boxes, destinations made or checked, titles,
// transposition, scaling and adding, through the real dispatcher.

#include "module_fixture.h"

#include "session_api/session_api.h"
#include "unified/module/module_copy.h"

#include <functional>

using namespace module_test;

using UnifiedModuleCopy = ModuleFixture;

namespace {

using Fill = std::function<double(int, int, int)>;

// Each coordinate gets its own decimal digit while x and y stay below 10, so a wrong value shows
// where it came from: (9, 3, 0) gives 39 and (2, 1, 1) gives 112.
double xy(int x, int y, int t) {
    return x + 10 * y + 100 * t;
}

// A headed module of `type` whose element (x, y, t) holds f(x, y, t); 3D
// when nt > 1 or labels are given.
void make_filled(const ModuleName &n, int type, int nx, int ny, int nt, const Fill &f,
                 const char *const *labels = nullptr) {
    // vy_mkmod and vy_mkmod3d hand back the link through this pointer; it is needed again at the
    // end to give the link up.
    mh_com *head = nullptr;
    void *m = nullptr;
    // Labels force the 3D layout even for a single frame, since the 2D call has no argument to
    // carry them.
    if (nt > 1 || labels)
        m = vy_mkmod3d(n.c_str(), nx, ny, nt, "ex", "why", "tee", labels, type, &head);
    else
        m = vy_mkmod(n.c_str(), nx, ny, "ex", "why", type, &head);
    // A fatal assertion returns from the function it stands in, which is why this helper returns
    // void. It also keeps the loops below from writing through a null module.
    ASSERT_NE(m, nullptr);
    for (int t = 0; t < nt; ++t)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                void *p = vy_get_ptr(m, x, y, t);
                const double v = f(x, y, t);
                // vy_get_ptr yields an untyped address, so the width of the store has to follow
                // the module's type. Types not named here are written as 16-bit unsigned values.
                switch (type) {
                case DATA_FLOAT:
                    *static_cast<float *>(p) = static_cast<float>(v);
                    break;
                case DATA_DOUBLE:
                    *static_cast<double *>(p) = v;
                    break;
                case DATA_LONG:
                    *static_cast<std::uint32_t *>(p) = static_cast<std::uint32_t>(v);
                    break;
                default:
                    *static_cast<std::uint16_t *>(p) = static_cast<std::uint16_t>(v);
                    break;
                }
            }
    // Drops the link but leaves the object, so the tests can find the filled module again by its
    // name.
    munlink(head);
}

// Element (x, y, t) of a module as a double.
double value(const Linked &l, int x, int y, int t = 0) {
    // The type comes from the module's own header, so a destination is read as what the copy made
    // it. The cast to the 2D header also serves 3D modules, because both layouts begin with the
    // data type. Float and 32-bit values convert to double exactly, so the tests can compare with
    // EXPECT_EQ.
    switch (static_cast<mod_header *>(l.mod)->data_type) {
    case DATA_FLOAT:
        return l.at<float>(x, y, t);
    case DATA_DOUBLE:
        return l.at<double>(x, y, t);
    case DATA_LONG:
        return l.at<std::uint32_t>(x, y, t);
    default:
        return l.at<std::uint16_t>(x, y, t);
    }
}

// Builds the command with the source first and the destination second; qualifiers, if there are
// any, follow after one space. Without "quiet" among them, the expected replies also hold the "#"
// progress lines.
std::string copy_line(const ModuleName &a, const ModuleName &b, const std::string &quals = "") {
    return "module copy " + a.q() + " " + b.q() + (quals.empty() ? "" : " " + quals);
}

} // namespace

TEST_F(UnifiedModuleCopy, CopyToANewNameKeepsDataAndSaysWhatItDid) {
    ModuleName a, b;
    make_filled(a, DATA_FLOAT, 10, 4, 1, xy);
    // The temporary link lasts for this statement, but the title is written into the shared
    // object, so the copy command finds it there. The non-default aspect on the next line is set
    // the same way, to show that it is carried over.
    std::strcpy(Linked(a).h2()->title, "raw");
    Linked(a).h2()->aspect = 2.0;
    EXPECT_EQ(run(copy_line(a, b)),
              "# Creating 2-d module '" + b.name +
                  "' : (10, 4), data_type=3, elem_size=4\n"
                  "# Copying data non-transposed src=(0, 0, 0) for (10, 4, 1) => (0, 0, 0), "
                  "elem_size=4\n* 0\n");
    // A 2D module keeps its data at offset 360, followed by 40 elements of 4 bytes, 520 bytes in
    // all.
    EXPECT_EQ(b.size(), std::size_t{360 + 40 * 4});
    std::string values;
    // With ten columns, x + 10 * y is also the storage index, so the elements must read 0 to 39 in
    // order.
    for (int i = 0; i < 40; ++i) values += std::to_string(i) + (i < 39 ? " " : "");
    // Reading from another process proves that the result is in the shared object and not just in
    // this process's mapping. The labels field between the bars is empty because the module is 2D.
    EXPECT_EQ(run_python(kPeerDump, {b.name}),
              "3 0x3 10 4 1 2.0 Copy of 'raw' into " + b.name + " |  | " + values + "\n");
    Linked lb(b);
    EXPECT_STREQ(lb.h2()->x_label, "ex");
    EXPECT_STREQ(lb.h2()->z_label, "COUNTS");
}

TEST_F(UnifiedModuleCopy, CopyTitlesFitTheField) {
    // `into` expects the full form "Copy of 'source' into destination", and `by_name` expects the
    // bare destination name. With neither, the form without the destination is expected.
    struct Case {
        std::string src_title;
        std::size_t dst_len;
        bool by_name, into;
    };
    // The lengths sit on the limits. "Copy of 'raw' into " has 19 characters, so a 60-character
    // name makes 79 and is kept, while 61 makes 80 and loses the "into" part. A 67-character
    // source title makes 77 in the short form and is kept; one more makes 78, and the title falls
    // back to the destination name.
    const std::string t67(67, 't');
    for (Case c :
         {Case{"raw", 60, false, true}, Case{"raw", 61, false, false}, Case{t67, 5, false, false},
          Case{t67 + "t", 5, true, false}, Case{t67 + "t", 81, true, false}}) {
        // One "d" and dst_len - 1 more make a name of exactly dst_len characters; the substr(0, 0)
        // adds nothing. Two cases share the 5-character name, so the module of one pass has to be
        // gone before the next pass begins.
        ModuleName a, b(std::string("d") + ko_test::unique_name("").substr(0, 0) +
                        std::string(c.dst_len - 1, 'd'));
        make_filled(a, DATA_LONG, 2, 2, 1, xy);
        std::strcpy(Linked(a).h2()->title, c.src_title.c_str());
        ASSERT_EQ(run(copy_line(a, b, "quiet")), "* 0\n");
        std::string want = c.by_name ? b.name : "Copy of '" + c.src_title + "'";
        if (c.into) want += " into " + b.name;
        EXPECT_EQ(std::string(Linked(b).h2()->title), want) << c.src_title << " " << c.dst_len;
    }
}

// Covers how start, count, destination and maximum combine along each axis, then the plans that
// must be refused before any destination is made.
TEST_F(UnifiedModuleCopy, CopyBoxesFromTheirQualifiers) {
    ModuleName a;
    make_filled(a, DATA_DOUBLE, 10, 4, 1, xy);
    {
        // A start alone copies one column, to the same column.
        ModuleName b;
        ASSERT_EQ(run(copy_line(a, b, "src-x 2 quiet")), "* 0\n");
        Linked l(b);
        // The new width is destination start plus count, 2 + 1 = 3. The y axis has no qualifiers,
        // so all 4 rows are copied. Columns 0 and 1 exist but receive nothing and must read as
        // zero.
        EXPECT_EQ(l.h2()->num_x, 3u);
        EXPECT_EQ(l.h2()->num_y, 4u);
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(value(l, 2, y), xy(2, y, 0));
            EXPECT_EQ(value(l, 1, y), 0.0);
        }
    }
    {
        ModuleName b;
        // Columns 1 to 3 go to columns 0 to 2, and row 2 alone goes to row 3. The height is
        // therefore 3 + 1 = 4, while max-x widens the module to 12 instead of the 3 columns the
        // box needs.
        ASSERT_EQ(run(copy_line(a, b, "src-x 1 num-x 3 dst-x 0 src-y 2 dst-y 3 max-x 12 quiet")),
                  "* 0\n");
        Linked l(b);
        EXPECT_EQ(l.h2()->num_x, 12u);
        EXPECT_EQ(l.h2()->num_y, 4u);
        EXPECT_EQ(value(l, 0, 3), xy(1, 2, 0));
        EXPECT_EQ(value(l, 2, 3), xy(3, 2, 0));
        EXPECT_EQ(value(l, 3, 3), 0.0);
    }
    struct Bad {
        const char *quals;
        const char *said;
    };
    // An explicit count of 0 is an error and does not mean the whole axis. When both a source and
    // a destination value are bad, just the source x error is reported, so the order of the checks
    // matters. The last case needs a sum wider than 32 signed bits: 2147483647 + 10 = 2147483657
    // must be reported, not wrapped to a negative size.
    for (Bad c : {
             Bad{"src-x 8 num-x 3", "! ERROR: Src x start=8, num=3 does not fit in image (10, 4)"},
             Bad{"num-x 0", "! ERROR: Src x start=0, num=0 does not fit in image (10, 4)"},
             Bad{"src-x -1", "! ERROR: Src x start=-1, num=1 does not fit in image (10, 4)"},
             Bad{"dst-x -2", "! ERROR: Dst X region start=-2 should be >= 0"},
             Bad{"src-y 3 num-y 2",
                 "! ERROR: Src Y region start=3, num=2 does not fit in image (10, 4)"},
             Bad{"dst-y -1", "! ERROR: Dst Y region start=-1 should be >= 0"},
             Bad{"src-t 1",
                 "! ERROR: Src T region start=1, num=1 does not fit in image (10, 4, 1)"},
             Bad{"dst-t -1", "! ERROR: Dst t region start=-1 should be >= 0"},
             Bad{"src-x 8 num-x 3 dst-y -1",
                 "! ERROR: Src x start=8, num=3 does not fit in image (10, 4)"},
             Bad{"max-x 9",
                 "! ERROR: Requested new module width 9 will not accept read from 0 for 10"},
             Bad{"max-y 3",
                 "! ERROR: Requested new module height 3 will not accept read from 0 for 4"},
             Bad{"dst-t 2 max-t 2",
                 "! ERROR: Requested new module height 2 will not accept read from 2 for 1"},
             Bad{"dst-x 2147483647",
                 "! ERROR: Requested destination (2147483657, 4, 1) is too large"},
         }) {
        ModuleName b;
        EXPECT_EQ(run(copy_line(a, b, c.quals)), std::string(c.said) + "\n* -1\n") << c.quals;
        // Refusal must come before creation, or a failed command would leave an empty module
        // behind.
        EXPECT_FALSE(b.exists()) << c.quals;
    }
    ModuleName missing, b;
    EXPECT_EQ(run(copy_line(missing, b)),
              "! Cannot link to module '" + missing.name + "' to copy\n* -1\n");
    // The name holds an apostrophe and is passed in a request built here, so command-line quoting
    // plays no part in the refusal.
    ModuleName quoted(ko_test::unique_name("q'"));
    ko::module::CopyRequest rq;
    rq.src_name = a.name;
    rq.dst_name = quoted.name;
    EXPECT_EQ(ko::module::copy_module(CN, rq), -1);
    EXPECT_FALSE(quoted.exists());
}

TEST_F(UnifiedModuleCopy, TransposedCopiesSwapTheAxesAndInvertTheAspect) {
    ModuleName a, b;
    make_filled(a, DATA_LONG, 10, 4, 1, xy);
    // 4.0 and its inverse 0.25 are both exact in binary, so the inverted aspect can be compared
    // for equality.
    Linked(a).h2()->aspect = 4.0;
    EXPECT_EQ(run(copy_line(a, b, "transpose")),
              "# Creating 2-d module '" + b.name +
                  "' : (4, 10), data_type=1, elem_size=4\n"
                  "# Transposed module copy src from (0, 0, 0) for (10, 4, 1) to dst (0, 0, "
                  "0)\n* 0\n");
    Linked la(a), lb(b);
    EXPECT_EQ(lb.h2()->num_x, 4u);
    EXPECT_EQ(lb.h2()->num_y, 10u);
    EXPECT_EQ(lb.h2()->aspect, 0.25);
    EXPECT_STREQ(lb.h2()->x_label, "ex"); // labels are not swapped
    // The indices are exchanged on the destination side: source element (9, 3) must be found at
    // (3, 9).
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(value(lb, y, x), value(la, x, y));

    // Scaled and transposed.
    ModuleName c;
    EXPECT_EQ(run(copy_line(a, c, "transpose scale 0.5")),
              "# Creating 2-d module '" + c.name +
                  "' : (4, 10), data_type=1, elem_size=4\n"
                  "# Transposed module add and scale src from (0, 0, 0) for (10, 4, 1) to dst (0, "
                  "0, 0)\n* 0\n");
    EXPECT_EQ(value(Linked(c), 3, 9), 19.0); // 39 x 0.5 truncated
}

// Source and destination are the same object here, so a copy that read elements it had already
// written would give wrong values.
TEST_F(UnifiedModuleCopy, CopiesWithinOneModuleReadTheSourceFirst) {
    ModuleName a;
    make_filled(a, DATA_FLOAT, 10, 4, 1, xy);
    // This link stays open across the commands below and sees their results directly, as both
    // sides map the same object.
    Linked l(a);
    EXPECT_EQ(run(copy_line(a, a, "scale 2.0 quiet")), "* 0\n");
    EXPECT_EQ(value(l, 9, 3), 78.0);
    // Adding a module to itself doubles it. Element (9, 3) goes from 39 to 78 by the scaling and
    // to 156 here; element (1, 0) goes 1, 2, 4.
    EXPECT_EQ(run(copy_line(a, a, "add quiet")), "* 0\n");
    EXPECT_EQ(value(l, 9, 3), 156.0);
    EXPECT_EQ(value(l, 1, 0), 4.0);
    std::strcpy(l.h2()->title, "kept");
    EXPECT_EQ(run(copy_line(a, a, "quiet")), "* 0\n");
    EXPECT_STREQ(l.h2()->title, "kept"); // the header of the same module is left alone

    // Overlapping boxes copy as if the source box were read first.
    ModuleName r;
    make_filled(r, DATA_LONG, 10, 4, 1, xy);
    Linked lr(r);
    // The 5 by 3 box at (0, 0) moves to (2, 1) and overlaps itself. Copying row by row from the
    // top without reading ahead would carry element (0, 0) down to (2, 1), (4, 2) and (6, 3),
    // leaving 0 where 24 is expected.
    EXPECT_EQ(run(copy_line(r, r, "num-x 5 dst-x 2 num-y 3 dst-y 1 quiet")), "* 0\n");
    EXPECT_EQ(value(lr, 4, 1), xy(2, 0, 0));
    EXPECT_EQ(value(lr, 6, 3), xy(4, 2, 0));
    EXPECT_EQ(value(lr, 2, 2), xy(0, 1, 0));
    // Columns 1 and 7 lie just outside the destination box, which spans 2 to 6, and must keep
    // their own values.
    EXPECT_EQ(value(lr, 1, 1), xy(1, 1, 0));
    EXPECT_EQ(value(lr, 7, 3), xy(7, 3, 0));

    // The module is square so that its transposed box fits in itself. Expected values come from
    // the formula, since the source is overwritten: (1, 0) must end as 10, though (0, 1), which
    // held it, becomes 1.
    ModuleName sq;
    make_filled(sq, DATA_DOUBLE, 4, 4, 1, xy);
    Linked ls(sq);
    EXPECT_EQ(run(copy_line(sq, sq, "transpose quiet")), "* 0\n");
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(value(ls, x, y), xy(y, x, 0));

    // A box that does not fit the module itself is refused, not written
    // beyond the object.
    EXPECT_EQ(run(copy_line(a, a, "dst-x 1")),
              "! Error, module '" + a.name +
                  "' exists but is not large enough for requested destination Module:(10,4, 1) "
                  "dst (1, 0, 0)+(10, 4, 1), Max:(11, 4, 1)\n* -1\n");
    EXPECT_EQ(value(l, 9, 3), 156.0);
}

// An existing destination must be large enough and of the same type. It may be larger, and then it
// keeps its shape and the elements outside the box.
TEST_F(UnifiedModuleCopy, CopyIntoAnExistingModule) {
    ModuleName a, narrow, other_type, wide;
    make_filled(a, DATA_FLOAT, 10, 4, 1, xy);
    make_filled(narrow, DATA_FLOAT, 9, 4, 1, [](int, int, int) { return 3.0; });
    make_filled(other_type, DATA_LONG, 10, 4, 1, xy);
    make_filled(wide, DATA_FLOAT, 12, 5, 1, [](int, int, int) { return 1.0; });
    EXPECT_EQ(run(copy_line(a, narrow)),
              "! Error, module '" + narrow.name +
                  "' exists but is not large enough for requested destination Module:(9,4, 1) "
                  "dst (0, 0, 0)+(10, 4, 1), Max:(10, 4, 1)\n* -1\n");
    // The refused copy must not have written the part that would have fitted.
    EXPECT_EQ(value(Linked(narrow), 0, 0), 3.0);
    // Both types have 4-byte elements, so an equal element size is not enough; the type codes
    // themselves must match.
    EXPECT_EQ(run(copy_line(a, other_type)), "! Error, module '" + other_type.name +
                                                 "' exists but is wrong data type 1 not 3\n* -1\n");

    EXPECT_EQ(run(copy_line(a, wide, "add")),
              "# Warning: module \"" + wide.name +
                  "\" already exists - overwriting\n"
                  "# Adding/Scaling data non-transposed src=(0, 0, 0) for (10, 4, 1) => (0, 0, "
                  "0), elem_size=4\n* 0\n");
    Linked lw(wide);
    EXPECT_EQ(lw.h2()->num_x, 12u); // keeps its shape
    EXPECT_EQ(lw.h2()->num_y, 5u);
    // The source's 39 is added to the 1 already there. Column 10 and row 4 lie outside the 10 by 4
    // box and keep their 1.
    EXPECT_EQ(value(lw, 9, 3), 40.0);
    EXPECT_EQ(value(lw, 10, 3), 1.0);
    EXPECT_EQ(value(lw, 0, 4), 1.0);
    EXPECT_EQ(std::string(lw.h2()->title), "Copy of '" + a.name + "' into " + wide.name);
}

TEST_F(UnifiedModuleCopy, ScaledAndAddedValuesWrapAsTheirTypeSays) {
    struct Case {
        int type;
        double src, dst;
        const char *quals;
        double want;
    };
    // For the sum in DATA_LONG, 8000000000 - 4294967296 = 3705032704. The float case fixes the
    // order of the steps: the source is scaled first and then added, 1.5 x 3 + 2 = 6.5, so the old
    // destination value is not scaled. The double sum is within range and does not wrap.
    for (Case c : {
             Case{DATA_SHORT, 40000, 30000, "add", 4464},       // 70000 keeps its low 16 bits
             Case{DATA_SHORT, 3, 0, "scale -1.0", 65533},       // -3 keeps its low 16 bits
             Case{DATA_LONG, 1, 0, "scale -1.0", 4294967295.0}, // -1 as 32 bits
             Case{DATA_LONG, 4000000000.0, 4000000000.0, "add", 3705032704.0},
             Case{DATA_LONG, 7, 0, "scale 0.99", 6},             // truncated toward zero
             Case{DATA_LONG, 7, 0, "scale 1e300", 4294967295.0}, // beyond 64 bits: held
             Case{DATA_FLOAT, 1.5, 2, "scale 3.0 add", 6.5},
             Case{DATA_DOUBLE, 1e300, 1e300, "add", 2e300},
         }) {
        SCOPED_TRACE(c.quals);
        ModuleName a, b;
        make_filled(a, c.type, 2, 1, 1, [&](int, int, int) { return c.src; });
        // The destination exists beforehand in every case; without "add" its old value is
        // replaced.
        make_filled(b, c.type, 2, 1, 1, [&](int, int, int) { return c.dst; });
        ASSERT_EQ(run(copy_line(a, b, std::string(c.quals) + " quiet")), "* 0\n");
        EXPECT_EQ(value(Linked(b), 1, 0), c.want) << c.type;
    }

    // No arithmetic is defined for the detector-word types.
    ModuleName det, out;
    mh_com *h = nullptr;
    // Made directly because make_filled would store 16-bit values for this type. The link in h is
    // held until the end of the test.
    ASSERT_NE(vy_mkmod(det.c_str(), 2, 2, nullptr, nullptr, DATA_DET15, &h), nullptr);
    EXPECT_EQ(run(copy_line(det, out, "scale 2.0")),
              "! ERROR: Cannot scale or add data of type 32 in module '" + det.name + "'\n* -1\n");
    // The type is checked before the destination is made, which also lets the plain copy below
    // create it afresh.
    EXPECT_FALSE(out.exists());
    EXPECT_EQ(run(copy_line(det, out, "quiet")), "* 0\n"); // a plain copy moves the words
    munlink(h);
}

TEST_F(UnifiedModuleCopy, Copies3dModulesWithTheirRowLabels) {
    ModuleName a, b, small, frame;
    // The null pointer ends the list of labels.
    const char *labels[] = {"first", "second", nullptr};
    make_filled(a, DATA_FLOAT, 3, 2, 2, xy, labels);
    // "verbose" adds two lines for each frame. The 1 in the upper half of disp_type 00010003 marks
    // the 3D layout, the same test the Python peer uses to choose how to read the header.
    EXPECT_EQ(run(copy_line(a, b, "verbose")),
              "# Creating 3-d module '" + b.name +
                  "' : (3, 2, 2), data_type=3, elem_size=4\n"
                  "# Copying data non-transposed src=(0, 0, 0) for (3, 2, 2) => (0, 0, 0), "
                  "elem_size=4\n"
                  "# t=0, Data copy for data type 3, disp_type=00010003, num_x=3, num_y=2\n"
                  "# t=0, dst_start_x=0, dst_start_y=0, dst_start_t=0, elem_size=4\n"
                  "# t=1, Data copy for data type 3, disp_type=00010003, num_x=3, num_y=2\n"
                  "# t=1, dst_start_x=0, dst_start_y=0, dst_start_t=0, elem_size=4\n* 0\n");
    // Frame 1 follows frame 0 in storage, so the values restart at 100 after the six elements of
    // the first frame.
    EXPECT_EQ(run_python(kPeerDump, {b.name}),
              "3 0x10003 3 2 2 -1.0 Copy of '" + a.name + "' into " + b.name +
                  " | first,second | 0 1 2 10 11 12 100 101 102 110 111 112\n");
    EXPECT_STREQ(Linked(b).h3()->t_label, "tee");

    // An existing 3D module with no room for labels keeps its own (none).
    mh_com *h = nullptr;
    // Made with a null label list, so the object has no room for labels and the copy cannot add
    // any.
    ASSERT_NE(
        vy_mkmod3d(small.c_str(), 3, 2, 2, nullptr, nullptr, nullptr, nullptr, DATA_FLOAT, &h),
        nullptr);
    // The warning appears even with "quiet", and the copy still succeeds with all its data.
    EXPECT_EQ(run(copy_line(a, small, "quiet")),
              "# Warning: New module does not have sapce for labels, continuing without row "
              "labels\n* 0\n");
    Linked ls(small);
    EXPECT_EQ(ls.h3()->labels_num, 0);
    EXPECT_EQ(vy_get_label(ls.mod, 0), nullptr);
    EXPECT_EQ(value(ls, 2, 1, 1), 112.0);
    munlink(h);

    // One frame into frame 1 of a new module; one frame to frame 0 is 2D.
    EXPECT_EQ(run(copy_line(a, frame, "src-t 1 quiet")), "* 0\n");
    Linked lf(frame);
    EXPECT_EQ(mod_kind(lf.mod), 1u);
    EXPECT_EQ(lf.h3()->num_t, 2u);
    EXPECT_EQ(value(lf, 1, 1, 1), 111.0);
    EXPECT_EQ(value(lf, 1, 1, 0), 0.0);
    ModuleName flat;
    // Destination frame 0 with a count of 1 needs a single frame, so the result is 2D although its
    // source is 3D. Its disp_type is then plain 3, without the 3D mark.
    EXPECT_EQ(run(copy_line(a, flat, "src-t 1 dst-t 0 quiet")), "* 0\n");
    Linked lflat(flat);
    EXPECT_EQ(mod_kind(lflat.mod), 0u);
    EXPECT_EQ(lflat.h2()->disp_type, 3);
    EXPECT_EQ(value(lflat, 2, 1), 112.0);
}

// The copy library without the dispatcher: a request built in code is
// planned and copied the same way, and a plan that fails writes nothing.
TEST_F(UnifiedModuleCopy, CopyRequestRunsWithoutTheCommandLine) {
    // Both b and c are just names at first; the copies are meant to make the modules.
    ModuleName a, b, c;
    make_filled(a, DATA_LONG, 6, 3, 1, xy);
    ko::module::CopyRequest rq;
    rq.src_name = a.name;
    rq.dst_name = b.name;
    // Source columns 1 to 4 are taken. Nothing is set for y, so all three rows go along, and once
    // transposed the box is 3 wide and 4 high.
    rq.x.src = 1;
    rq.x.num = 4;
    rq.x.dst = 0;
    rq.x.max = 8; // the new module is wider than the box
    rq.transpose = true;
    rq.level = 0;
    ASSERT_EQ(ko::module::copy_module(CN, rq), 0) << ko_test::session_output(CN);
    Linked l(b);
    EXPECT_EQ(l.h2()->num_x, 8u); // max-x: the transposed width (3 rows) fits in 8
    EXPECT_EQ(l.h2()->num_y, 4u);
    EXPECT_EQ(value(l, 2, 3), xy(4, 2, 0)); // destination (j, i) = source (1 + i, j)

    // The request is used again with just the destination name and the width limit changed, so the
    // failure comes from the limit.
    rq.dst_name = c.name;
    rq.x.max = 2; // too narrow for the three transposed rows
    EXPECT_EQ(ko::module::copy_module(CN, rq), -1);
    EXPECT_NE(ko_test::session_output(CN).find(
                  "! ERROR: Requested new module width 2 will not accept read from 0 for 4\n"),
              std::string::npos);
    EXPECT_FALSE(c.exists());
}

// ^C, or a client that has gone, stops a copy between rows: an error line,
// a negative result, and a destination this copy made is removed again.
TEST_F(UnifiedModuleCopy, AStoppedCopyFailsAndLeavesNoNewModule) {
    ModuleName a, fresh;
    make_filled(a, DATA_FLOAT, 64, 16, 1, xy);
    // The destination is held by reference: `fresh` is never made by the test and `a` must be the
    // very module being copied, and a ModuleName copy would remove the object when destroyed.
    struct Case {
        const ModuleName &dst;
        std::string quals;
    };
    // The first three cases copy `a` onto itself and the others would make a new module. The
    // transposed self-copy is cut to 16 by 16 because the full 64 by 16 box would need 64 rows.
    const std::vector<Case> cases = {
        {a, "src-t 0 quiet"},     {a, "transpose num-y 16 num-x 16 quiet"},
        {a, "scale 2.0 quiet"},     {fresh, "quiet"},
        {fresh, "transpose quiet"}, {fresh, "add quiet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quals);
        // The stop flag is set just around the copy. It must be cleared before the next command,
        // which is expected to fail for a different reason.
        sv_quit = 1;
        const std::string reply = run(copy_line(a, c.dst, c.quals));
        sv_quit = 0;
        EXPECT_EQ(reply, "! ERROR: Copy stopped\n* -1\n");
        // Copying `fresh` onto itself tests whether it exists: if the stopped copy had left the
        // module behind, the link would succeed and the reply would differ.
        EXPECT_EQ(run("module copy " + fresh.q() + " " + fresh.q() + " quiet"),
                  "! Cannot link to module '" + fresh.name + "' to copy\n* -1\n");
    }
    Linked l(a);
    // One check after the loop covers the three self-copies; the scaled one would have turned 39
    // into 78.
    EXPECT_EQ(value(l, 9, 3), xy(9, 3, 0)); // nothing written
}
