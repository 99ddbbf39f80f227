// The module command set of ko.server over TCP: modules made, changed and
// copied by one session are seen by another program mapping the objects,
// and the module handles of one session are closed by another.

#include "ko_test/e2e_helpers.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"

#include <gtest/gtest.h>

#include <string>

using namespace ko_test;

namespace {

// Prints a module's shape, title, labels and elements as another program
// sees them.
const char *kPeerDump = R"PY(
import mmap, os, struct, sys
fd = os.open('/dev/shm/' + sys.argv[1], os.O_RDONLY)
m = mmap.mmap(fd, os.fstat(fd).st_size, prot=mmap.PROT_READ)
dt, disp = struct.unpack_from('<ii', m, 0)
fmt = {1: 'I', 3: 'f', 4: 'd'}[dt]
def text(off):
    return m[off:off + 82].split(b'\0')[0].decode()
if disp >> 16 == 0:
    nx, ny = struct.unpack_from('<II', m, 8); nt = 1; title = text(278); doff = 360
else:
    nx, ny, nt = struct.unpack_from('<III', m, 8); title = text(360)
    doff, = struct.unpack_from('<i', m, 456)
aspect, = struct.unpack_from('<d', m, 24)
vals = struct.unpack_from('<%d%s' % (nx * ny * nt, fmt), m, doff)
print(dt, nx, ny, nt, aspect, title, ' '.join('%g' % v for v in vals))
)PY";

// Each call starts a new Python process that maps the object read-only, so the line shows what the
// server has stored by then. Pass the bare module name, as the script itself puts it after
// /dev/shm/. The script knows data types 1, 3 and 4 alone and fails on another.
std::string peer_dump(const std::string &name) {
    return run_python(kPeerDump, {name});
}

} // namespace

TEST(ModuleCommandsE2e, MakeChangeAndCopyModulesSeenFromAnotherProgram) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ModuleName a, b;
    EXPECT_EQ(c->command("module create " + a.q() + " 3 2 'ex' 'why' header float"), "* 0\n");
    // Points are given as x, y and stored row by row: in this 3 by 2 module (2, 1) is element 1 *
    // 3 + 2 = 5 and (0, 1) is element 3.
    EXPECT_EQ(c->command("module set-point " + a.q() + " 2 1 7.5"), "* 0\n");
    EXPECT_EQ(c->command("module set-point " + a.q() + " 0 1 -1.25"), "* 0\n");
    // x runs from 0 to 2 here, so 3 is the first offset past the row.
    EXPECT_EQ(c->command("module set-point " + a.q() + " 3 1 1"),
              "! Offsets (3, 1) lie outside module size  (3, 2)\n* -1\n");
    EXPECT_EQ(c->command("module set-aspect " + a.q() + " 0.5"), "* 0\n");
    EXPECT_EQ(peer_dump(a.name), "3 3 2 1 0.5 " + a.name + " 0 0 0 -1.25 0 7.5\n");

    // The transpose makes b 2 wide and 3 high with b(x, y) = 2 * a(y, x), and the aspect 0.5
    // becomes 1 / 0.5 = 2.0. So -1.25 at (0, 1) lands as -2.5 at (1, 0), element 1, and 7.5 at (2,
    // 1) as 15 at (1, 2), element 5.
    EXPECT_EQ(c->command("module copy " + a.q() + " " + b.q() + " transpose scale 2.0 quiet"),
              "* 0\n");
    EXPECT_EQ(peer_dump(b.name),
              "3 2 3 1 2.0 Copy of '" + a.name + "' into " + b.name + " 0 -2.5 0 0 0 15\n");

    EXPECT_EQ(c->command("module get-point " + b.q() + " 1 2 'v'"), "* 0\n");
    EXPECT_EQ(c->command("%v"), "* 15\n");
    // A clear zeroes the elements but keeps the shape, aspect and title.
    EXPECT_EQ(c->command("module clear " + b.q()), "* 0\n");
    EXPECT_EQ(peer_dump(b.name),
              "3 2 3 1 2.0 Copy of '" + a.name + "' into " + b.name + " 0 0 0 0 0 0\n");
    EXPECT_EQ(c->command("module create \"bad'name\" 2 2 header"),
              "! Module name holds a quote or a control character\n* -1\n");
}

TEST(ModuleCommandsE2e, ModuleHandlesAreOneTableForAllSessions) {
    ServerProcess srv(KO_SERVER_PATH);
    ModuleName a;
    auto first = srv.connect();
    ASSERT_EQ(first->command("module create " + a.q() + " 4 4 header double num-t 2"), "* 0\n");
    // An open takes a new handle even for a module already open, so twenty of them fill the table
    // with 0 to 19.
    for (int h = 0; h < 20; ++h)
        ASSERT_EQ(first->command("module open " + a.q() + " header"),
                  "* " + std::to_string(h) + "\n");
    auto second = srv.connect();
    // This session holds no handle of its own, yet is refused: the limit is shared.
    EXPECT_EQ(second->command("module open " + a.q() + " header"),
              "! ERROR, run out of unified handles\n* -1\n");
    EXPECT_EQ(second->command("unif-get-nt 19"), "* 2\n");
    // Handle types are numbered apart from the module's own data types: a double is 6 here, but 4
    // in the peer script's table.
    EXPECT_EQ(second->command("unif-get-type 19"), "* 6\n");
    // Handles are one table for the server: another session may close them.
    for (int h = 0; h < 20; ++h)
        ASSERT_EQ(second->command("module close " + std::to_string(h)), "* 0\n");
    EXPECT_EQ(second->command("module open " + a.q() + " header"), "* 0\n");
    EXPECT_EQ(second->command("module close 0"), "* 0\n");
    EXPECT_EQ(second->command("unif-get-nx 0"), "* -1\n");
}
