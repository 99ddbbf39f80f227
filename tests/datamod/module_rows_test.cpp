// Rows and elements of a headed module copied through the guard: a change
// reaches the module only by store(), and a module of another type, without
// the row, or cut by another process is a refusal naming it, never a fault.

#include "datamod/module_rows.h"

#include "datamod_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>

using namespace ko::datamod;
using dm_test::ModuleName;

namespace {

struct Made {
    mh_com *head = nullptr;
    void *mod = nullptr;
    ~Made() {
        if (head) munlink(head);
    }
};

TEST(ModuleRows, RowsAndCellsCopyInAndOutOf2dAnd3dModules) {
    ModuleName n2("rows2d"), n3("rows3d");
    Made m2, m3;
    m2.mod = vy_mkmod(n2.name.c_str(), 5, 4, "x", "y", DATA_DOUBLE, &m2.head);
    m3.mod = vy_mkmod3d(n3.name.c_str(), 3, 2, 4, "x", "y", "t", nullptr, DATA_LONG, &m3.head);
    ASSERT_TRUE(m2.mod && m3.mod);

    ModuleRow<double> r;
    ASSERT_EQ(r.load(m2.mod, 2), "");
    ASSERT_EQ(r.size(), 5);
    for (int x = 0; x < 5; ++x) r[x] = 10.0 * x + 2;
    double v = -1;
    ASSERT_EQ(read_cell(m2.mod, 3, 2, 0, v), "");
    EXPECT_EQ(v, 0.0) << "the copy reaches the module only by store()";
    ASSERT_EQ(r.store(), "");
    ASSERT_EQ(read_cell(m2.mod, 3, 2, 0, v), "");
    EXPECT_EQ(v, 32.0);
    ASSERT_EQ(write_cell(m2.mod, 4, 3, 0, 7.5), "");
    ModuleRow<double> all;
    ASSERT_EQ(all.load(m2.mod, 2, 0, DATA_DOUBLE, -1), "");
    ASSERT_EQ(all.size(), 10);
    EXPECT_EQ(all[1], 12.0);
    EXPECT_EQ(all[9], 7.5);

    // Element (x, y, t) of a 3D module: x + y nx + t nx ny past data_offset.
    ASSERT_EQ(write_cell<std::uint32_t>(m3.mod, 2, 1, 3, 99u), "");
    ModuleRow<std::uint32_t> r3;
    ASSERT_EQ(r3.load(m3.mod, 1, 3, DATA_LONG), "");
    EXPECT_EQ(r3[2], 99u);
    ModuleShape s;
    ASSERT_EQ(module_shape(m3.mod, s), "");
    std::uint32_t raw = 0;
    ASSERT_EQ(read_span(m3.mod, s.data_offset + (2 + 1 * 3 + 3 * 6) * 4, &raw, 4), "");
    EXPECT_EQ(raw, 99u);
}

TEST(ModuleRows, RefusalsNameTheModuleAndLeaveTheRowEmpty) {
    ModuleName n("rowsbad");
    Made m;
    m.mod = vy_mkmod(n.name.c_str(), 8, 3, "x", "y", DATA_FLOAT, &m.head);
    ASSERT_TRUE(m.mod);
    struct Case {
        const char *what;
        std::int64_t y, t;
        std::int32_t type;
        std::int64_t rows;
        const char *says;
    } cases[] = {
        {"another data type", 0, 0, DATA_LONG, 1, "holds data type 3, not 1"},
        {"no such row", 3, 0, 0, 1, "has no row 3"},
        {"negative row", -1, 0, 0, 1, "has no row -1"},
        {"no such plane", 0, 1, 0, 1, "of plane 1"},
        {"rows past the end", 2, 0, 0, 2, "has no row 3"},
    };
    for (const Case &c : cases) {
        ModuleRow<float> r;
        const std::string why = r.load(m.mod, c.y, c.t, c.type, c.rows);
        EXPECT_NE(why.find("'" + n.name + "'"), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
        EXPECT_FALSE(r) << c.what;
        EXPECT_NE(r.store(), "") << c.what;
    }
    ModuleRow<double> wide;
    EXPECT_NE(wide.load(m.mod, 0).find("elements of 4 bytes, not 8"), std::string::npos);
    double d = 0;
    EXPECT_NE(read_cell(m.mod, 0, 0, 0, d), "");
    float f = 0;
    EXPECT_NE(read_cell(m.mod, 8, 0, 0, f).find("no element 8"), std::string::npos);
}

TEST(ModuleRows, AModuleCutByAnotherProcessIsRefusedNotTouched) {
    ModuleName n("rowscut");
    Made m;
    m.mod = vy_mkmod(n.name.c_str(), 1000, 10, "x", "y", DATA_DOUBLE, &m.head);
    ASSERT_TRUE(m.mod);
    ModuleRow<double> r;
    ASSERT_EQ(r.load(m.mod, 9), "");
    const std::string path = "/dev/shm/" + n.name;
    // Inside the data: the header says more than the object holds.
    ASSERT_EQ(::truncate(path.c_str(), 40000), 0);
    ModuleRow<double> after;
    const std::string why = after.load(m.mod, 0);
    EXPECT_NE(why.find(n.name), std::string::npos) << why;
    EXPECT_FALSE(after);
    // A row loaded before the cut is not written past the object's end.
    EXPECT_NE(r.store(), "");
    // Below the header.
    ASSERT_EQ(::truncate(path.c_str(), 300), 0);
    double v = 0;
    EXPECT_NE(read_cell(m.mod, 0, 0, 0, v), "");
    EXPECT_NE(write_cell(m.mod, 0, 0, 0, v), "");
    ModuleShape s;
    EXPECT_NE(module_shape(m.mod, s), "");
    EXPECT_NE(module_shape(nullptr, s), "");
}

} // namespace
