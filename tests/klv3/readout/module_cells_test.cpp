// The library's 3D modules reached through ModuleCells: the shape comes from
// the header whatever the size of the module, and a module another process
// cut short is refused with the object's size, never read past its end.

#include "klv3/readout/kelvane3_module_cells.h"

#include "datamod/mod_header.h"
#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>

namespace {

using ko_test::ModuleName;

TEST(ModuleCells, ShapeOfSmallAndLargeModulesAndOfModulesCutShort) {
    const struct {
        const char *name;
        int nx, ny, nt;
        long cut; // bytes left by another process (-1: none)
        bool usable;
    } cases[] = {
        {"a module within its first page", 11, 4, 2, -1, true},
        {"a module of many pages", 11, 16, 1000, -1, true},
        {"cut to its header and some elements", 11, 16, 1000, MOD_HEADER3D_SIZE + 40, true},
        {"cut to the end of its first page", 11, 16, 1000, 4096, true},
        {"cut inside its header", 11, 16, 1000, MOD_HEADER3D_SIZE - 8, false},
        {"cut to nothing", 11, 16, 1000, 0, false},
    };
    for (const auto &c : cases) {
        ModuleName n;
        mh_com *head = nullptr;
        MOD_IMAGE3D *mod =
            vy_mkmod3d(n.c_str(), c.nx, c.ny, c.nt, "x", "y", "t", nullptr, DATA_LONG, &head);
        ASSERT_NE(mod, nullptr) << c.name;
        if (c.cut >= 0) {
            ASSERT_EQ(::truncate(("/dev/shm/" + n.name).c_str(), c.cut), 0) << c.name;
        }
        {
            const klv3::ModuleCells cells(mod);
            if (c.usable) {
                EXPECT_EQ(cells.problem(), "") << c.name;
                EXPECT_EQ(cells.num_x(), c.nx) << c.name;
                EXPECT_EQ(cells.num_y(), c.ny) << c.name;
                EXPECT_EQ(cells.num_t(), c.nt) << c.name;
            } else {
                EXPECT_EQ(cells.problem(), "module '" + n.name + "' has shrunk to " +
                                               std::to_string(c.cut) +
                                               " bytes (another process truncated it), but bytes "
                                               "up to " +
                                               std::to_string(MOD_HEADER3D_SIZE) + " are needed")
                    << c.name;
            }
        }
        munlink(head);
    }
}

} // namespace
