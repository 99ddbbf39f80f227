// The read pipeline on its own: requests built in code, without the command
// dispatcher, run against in-memory sources; the session is the tests'
// stand-in.

#include "unified/read/read.h"

#include "ko_test/fake_session.h"
#include "ko_test/tempdir.h"
#include "read_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using read_test::as_vector;
using read_test::make_source;
using read_test::MemSource;
using read_test::open_source;

constexpr int CN = 6;

class ReadPipeline : public ::testing::Test {
  protected:
    void SetUp() override { ko_test::clear_session_output(); }
    void TearDown() override {
        for (int h = 0; h < UNIF_MAX_HANDLES; ++h) unified_close(h);
    }

    // A request for the whole of `src` into the local file `name`.
    UnifReadRequest to_file(const MemSource &src, UnifFormatType format, const std::string &name) {
        UnifReadRequest rq;
        rq.cn = CN;
        rq.handle = src.handle;
        rq.dx = src.nx, rq.dy = src.ny, rq.dt = src.nt;
        rq.format = format;
        rq.output.to = output_to_local;
        const std::string path = (dir_ / name).string();
        EXPECT_LT(path.size(), sizeof rq.output.filename);
        std::memcpy(rq.output.filename, path.c_str(), path.size() + 1);
        return rq;
    }
    std::string contents(const std::string &name) const { return ko_test::read_file(dir_ / name); }

    ko_test::TempDir dir_;
};

// value(x, y, t) of the sources below.
std::uint32_t value(int x, int y, int t) {
    return static_cast<std::uint32_t>(100 * t + 10 * y + x);
}

TEST_F(ReadPipeline, ConvertsSwapsAndWritesTheRegionToItsSink) {
    MemSource src = make_source<std::uint32_t>(3, 2, 2, UNIF_LONG, value);
    ASSERT_EQ(open_source(CN, 0, src), 0);

    UnifReadRequest as_floats = to_file(src, UnifFormatType::Float32, "f");
    ASSERT_EQ(unified_read(as_floats), 0) << ko_test::session_output(CN);
    const std::vector<float> floats = as_vector<float>(contents("f"));
    ASSERT_EQ(floats.size(), 12u);
    EXPECT_EQ(floats[11], 112.0f); // (2, 1, 1)

    UnifReadRequest big_endian = to_file(src, UnifFormatType::Long, "l");
    big_endian.motorola = true;
    ASSERT_EQ(unified_read(big_endian), 0);
    const std::vector<std::uint32_t> longs = as_vector<std::uint32_t>(contents("l"));
    ASSERT_EQ(longs.size(), 12u);
    EXPECT_EQ(longs[7], __builtin_bswap32(value(1, 0, 1)));
    // The sink is closed when the read returns.
    EXPECT_EQ(big_endian.output.state, nullptr);
    EXPECT_EQ(big_endian.output.fd, -1);
}

TEST_F(ReadPipeline, ColumnsWithAnglesGoToTheSession) {
    MemSource src = make_source<std::uint32_t>(3, 1, 1, UNIF_LONG, value);
    ASSERT_EQ(open_source(CN, 0, src), 0);
    UnifReadRequest rq;
    rq.cn = CN;
    rq.handle = src.handle;
    rq.dx = 3, rq.dy = 1, rq.dt = 1;
    rq.format = UnifFormatType::Ascii_col;
    rq.use_ang = 1;
    rq.start_ang = 10.0;
    rq.step_ang = 0.5;
    ASSERT_EQ(unified_read(rq), 0);
    const std::string said = ko_test::session_output(CN);
    EXPECT_NE(said.find("10\t0\n10.5\t1\n11\t2\n"), std::string::npos) << said;
}

// Two reads of one process keep their own sink and format state: a det read
// that fails half way (its source fails on the second block) leaves nothing
// behind, and the next read of another source is complete.
TEST_F(ReadPipeline, EachReadHasItsOwnState) {
    MemSource failing = make_source<float>(64, 64, 4, UNIF_FLOAT,
                                           [](int x, int, int) { return static_cast<float>(x); });
    failing.fail_at_read = 1;
    MemSource good = make_source<std::uint16_t>(2, 2, 1, UNIF_SHORT, [](int x, int y, int) {
        return static_cast<std::uint16_t>(x + 2 * y);
    });
    ASSERT_EQ(open_source(CN, 0, failing), 0);
    ASSERT_EQ(open_source(CN, 1, good), 1);
    const unsigned saved = unif_max_mem;
    unif_max_mem = 64 * 64 * 4; // one frame per block
    UnifReadRequest first = to_file(failing, UnifFormatType::Det, "a.det");
    EXPECT_EQ(unified_read(first), -1);
    unif_max_mem = saved;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.det"));
    EXPECT_NE(ko_test::session_output(CN).find("! Error during read\n"), std::string::npos);

    UnifReadRequest second = to_file(good, UnifFormatType::Det, "b.det");
    ASSERT_EQ(unified_read(second), 0);
    const std::string det = contents("b.det");
    ASSERT_EQ(det.size(), 2048u + 8u);
    EXPECT_EQ(as_vector<std::uint16_t>(det.substr(2048)), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST_F(ReadPipeline, AClosedHandleIsRefusedBeforeAnythingIsCreated) {
    MemSource src = make_source<std::uint32_t>(2, 2, 1, UNIF_LONG, value);
    ASSERT_EQ(open_source(CN, 0, src), 0);
    UnifReadRequest rq = to_file(src, UnifFormatType::Raw, "never");
    unified_close(src.handle);
    EXPECT_EQ(unified_read(rq), -1);
    EXPECT_EQ(ko_test::session_output(CN),
              "! device-handle is required invalid or stale in the read command\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));
}

} // namespace
