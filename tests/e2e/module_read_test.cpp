// Module handles read by ko.server's read command: a module opened as a
// handle comes out in the element type of its data type, frame by frame.

#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

using namespace ko_test;

namespace {

// A module name for the server to make; the object is removed at the end.
struct ModuleName {
    std::string name = unique_name("koe2e");
    ~ModuleName() { ::shm_unlink(("/" + name).c_str()); }
    std::string q() const { return "'" + name + "'"; }
};

template <class T> std::vector<T> as_vector(const std::string &bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

class ModuleReadE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = std::make_unique<ServerProcess>(KO_SERVER_PATH);
        c_ = srv_->connect();
        if (c_->command("read 0 0 0 1 1 1").find("'from device-handle' is required") ==
            std::string::npos)
            GTEST_SKIP() << "this ko.server has no read command in its root table";
    }
    // Reads a region of handle h in `type` into a file and returns its bytes.
    std::string read_to_file(const std::string &region, int h, const std::string &type) {
        const std::string file = (dir_ / ("r" + std::to_string(++files_))).string();
        const std::string reply = c_->command("read " + region + " from " + std::to_string(h) +
                                              " " + type + " to-local-file '" + file + "'");
        EXPECT_TRUE(reply.ends_with("* 0\n")) << reply;
        return read_file(file);
    }
    std::unique_ptr<ServerProcess> srv_;
    std::unique_ptr<TcpClient> c_;
    TempDir dir_;
    int files_ = 0;
};

} // namespace

TEST_F(ModuleReadE2e, LongFloatAndDoubleModulesThroughTheReadCommand) {
    ModuleName f, l, d;
    ASSERT_EQ(c_->command("module create " + f.q() + " 3 2 header float num-t 2"), "* 0\n");
    ASSERT_EQ(c_->command("module set-point " + f.q() + " 1 1 2.5 t 1"), "* 0\n");
    ASSERT_EQ(c_->command("module set-point " + f.q() + " 2 0 -1 t 1"), "* 0\n");
    ASSERT_EQ(c_->command("module set-point " + f.q() + " 0 0 9"), "* 0\n");
    ASSERT_EQ(c_->command("module create " + l.q() + " 2 2 header"), "* 0\n");
    ASSERT_EQ(c_->command("module set-point " + l.q() + " 1 1 4000000000"), "* 0\n");
    ASSERT_EQ(c_->command("module create " + d.q() + " 2 1 header double"), "* 0\n");
    ASSERT_EQ(c_->command("module set-point " + d.q() + " 1 0 1e300"), "* 0\n");
    ASSERT_EQ(c_->command("module open " + f.q() + " header"), "* 0\n");
    ASSERT_EQ(c_->command("module open " + l.q() + " header"), "* 1\n");
    ASSERT_EQ(c_->command("module open " + d.q() + " header"), "* 2\n");

    EXPECT_EQ(as_vector<float>(read_to_file("0 0 1 3 2 1", 0, "float")),
              (std::vector<float>{0, 0, -1, 0, 2.5f, 0}));
    EXPECT_EQ(as_vector<float>(read_to_file("0 0 0 3 2 2", 0, "float")),
              (std::vector<float>{9, 0, 0, 0, 0, 0, 0, 0, -1, 0, 2.5f, 0}));
    EXPECT_EQ(as_vector<std::uint32_t>(read_to_file("0 0 0 2 2 1", 1, "long")),
              (std::vector<std::uint32_t>{0, 0, 0, 4000000000u}));
    EXPECT_EQ(as_vector<double>(read_to_file("0 0 0 2 1 1", 2, "double")),
              (std::vector<double>{0, 1e300}));

    // After a close the number no longer reads the module.
    EXPECT_EQ(c_->command("module close 0"), "* 0\n");
    EXPECT_NE(c_->command("read 0 0 0 1 1 1 from 0").find("* -1\n"), std::string::npos);
}
