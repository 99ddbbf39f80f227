// Joining a folder and a file name: an empty folder is the working folder,
// never the root of the file system.

#include "common/path_join.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathJoin, EmptyFolderIsTheNameAloneAndASlashIsNeverDoubled) {
    const struct {
        const char *dir, *name, *path;
    } cases[] = {
        {"", "index.txt", "index.txt"},
        {"data", "index.txt", "data/index.txt"},
        {"data/", "index.txt", "data/index.txt"},
        {"/", "index.txt", "/index.txt"},
        {"/runs/a", "A00000.C13", "/runs/a/A00000.C13"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(ko::path_in(k.dir, k.name), k.path) << "'" << k.dir << "' + '" << k.name << "'";
}

} // namespace
