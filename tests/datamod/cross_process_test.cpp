// Headed modules seen from another program: a Python peer maps the object
// under /dev/shm and reads and writes it at the layout's byte offsets.

#include "datamod/mod_header.h"
#include "datamod_fixture.h"
#include "ko_test/process.h"

#include <gtest/gtest.h>
#include <string>

using dm_test::ModuleName;
using ko_test::run_python;

namespace {

// Reads a 3D module's header, labels and one element; writes another element.
const char *kReader3d = R"PY(
import mmap, os, struct, sys
fd = os.open('/dev/shm/' + sys.argv[1], os.O_RDWR)
size = os.fstat(fd).st_size
m = mmap.mmap(fd, size)
dt, disp, nx, ny, nt, ver = struct.unpack_from('<iiIIIi', m, 0)
aspect, = struct.unpack_from('<d', m, 24)
def text(off):
    return m[off:off + 82].split(b'\0')[0].decode()
lnum, lsize, spare, doff = struct.unpack_from('<iiii', m, 444)
labels = [m[o:o + 82].split(b'\0')[0].decode() for o in struct.unpack_from('<%di' % lnum, m, 464)]
def el(x, y, t):
    return doff + 4 * (x + y * nx + t * nx * ny)
v, = struct.unpack_from('<f', m, el(2, 1, 1))
struct.pack_into('<f', m, el(1, 2, 0), 42.5)
print(dt, hex(disp), nx, ny, nt, ver, aspect, text(32), text(114), text(196), text(278),
      text(360), lnum, lsize, spare, doff, ','.join(labels), v, size)
)PY";

// The peer gets no layout from this program, only fixed byte offsets, so a moved header field
// changes what it prints. The 4 x 3 x 2 float module has 96 data bytes, and its two labels put the
// data at byte 480, which makes 576 bytes in all.
TEST(DatamodCrossProcess, PeerSeesThe3dLayoutAndItsWritesAreShared) {
    ModuleName n;
    mh_com *head = nullptr;
    const char *labels[] = {"a", "bb", nullptr};
    MOD_IMAGE3D *m = vy_mkmod3d(n.c_str(), 4, 3, 2, "ex", "why", "tee", labels, DATA_FLOAT, &head);
    ASSERT_NE(m, nullptr);
    // Each value spells out its own indices, so a swapped axis or wrong stride shows in the
    // result. The peer reads element (2, 1, 1), which holds 2 + 10 + 100 = 112.
    for (int t = 0; t < 2; ++t)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                *static_cast<float *>(vy_get_ptr(m, x, y, t)) = float(x + 10 * y + 100 * t);

    std::string out = run_python(kReader3d, {n.name});
    EXPECT_EQ(out, "3 0x10003 4 3 2 0 -1.0 ex why tee COUNTS " + n.name +
                       " 2 16 0 480 a,bb 112.0 " + std::to_string(480 + 4 * 3 * 2 * 4) + "\n");
    // The peer stored 42.5 at byte 480 + 4 * (1 + 2 * 4) = 516. It shows here through the address
    // obtained before the peer ran, without a new link.
    EXPECT_EQ(*static_cast<float *>(vy_get_ptr(m, 1, 2, 0)), 42.5f);
    munlink(head);
    munlink(head);
}

// Writes a 2D double module from scratch, as another program would.
const char *kWriter2d = R"PY(
import mmap, os, struct, sys
fd = os.open('/dev/shm/' + sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
size = 360 + 3 * 2 * 8
os.ftruncate(fd, size)
m = mmap.mmap(fd, size)
struct.pack_into('<iiIIi4xd', m, 0, 4, 3, 3, 2, 7, 0.5)
for off, text in ((32, b'chan'), (114, b'row'), (196, b'keV'), (278, b'from python')):
    struct.pack_into('82s', m, off, text)
for i in range(6):
    struct.pack_into('<d', m, 360 + 8 * i, i * 1.5)
m.close()
os.close(fd)
)PY";

TEST(DatamodCrossProcess, ModuleWrittenByPeerIsLinkedAsExisting) {
    ModuleName n;
    // The peer has to run first: if the name were still free, vy_mkmod would create a new module
    // and print no warning.
    run_python(kWriter2d, {n.name});
    mh_com *head = nullptr;
    testing::internal::CaptureStderr();
    // Shape and type agree with the peer's header (3, 2, type 4), so the module is accepted; a
    // mismatch would return null.
    MOD_IMAGE *m = vy_mkmod(n.c_str(), 3, 2, nullptr, nullptr, DATA_DOUBLE, &head);
    EXPECT_EQ(dm_test::stop_capture_stderr(),
              "Warning: module \"" + n.name + "\" already exists\n");
    ASSERT_NE(m, nullptr);
    // A newly created module has version 0 and aspect -1.0, so 7 and 0.5 can only come from the
    // peer's header.
    EXPECT_EQ(m->version, 7);
    EXPECT_EQ(m->aspect, 0.5);
    EXPECT_STREQ(m->x_label, "chan");
    EXPECT_STREQ(m->z_label, "keV");
    EXPECT_STREQ(m->title, "from python");
    // Element (2, 1) has index 2 + 1 * 3 = 5, and the peer stored 5 * 1.5 = 7.5 there.
    EXPECT_EQ(*static_cast<double *>(vy_get_ptr(m, 2, 1, 0)), 7.5);
    EXPECT_EQ(*static_cast<double *>(vy_get_ptr(m, 0, 0, 0)), 0.0);
    EXPECT_EQ(munlink(head), 0);
    EXPECT_EQ(datamod_mod_size(m), -1) << "a linked (not created) module holds one link";
}

} // namespace
