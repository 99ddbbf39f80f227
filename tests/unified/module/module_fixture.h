#pragma once
// Helpers of the module-command tests: unique module names whose objects
// (and this process's links to them) go when the test ends, the commands
// run through ko.server's root table, and a Python peer that reads module
// objects from another process.

#include "datamod/mod_header.h"
#include "koserver/module/module_cmds.h"
#include "unified/handles/unified.h"
#include "unified/sources/test_source.h"

#include "ko_test/command_fixture.h"
#include "ko_test/fake_session.h"
#include "ko_test/module_name.h"
#include "ko_test/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace module_test {

using ko_test::make_raw_object;

constexpr int CN = 4;

// True when this process has the module mapped (probing leaves no link).
inline bool mapped_here(const std::string &name) {
    const char *n = name.c_str();
    mh_com *h = nullptr;
    void *mod = nullptr;
    if (_os_link(&n, &h, &mod, nullptr, nullptr) != 0) return false;
    munlink(h);
    return datamod_mod_size(mod) != -1;
}

// The shared unique module name; at the end every link this process holds
// on it is dropped too, before the object is removed.
struct ModuleName : ko_test::ModuleName {
    using ko_test::ModuleName::ModuleName;
    ~ModuleName() {
        const char *n = name.c_str();
        mh_com *h = nullptr;
        void *mod = nullptr;
        if (_os_link(&n, &h, &mod, nullptr, nullptr) == 0) {
            while (datamod_mod_size(mod) != -1) munlink(h);
        }
    }
};

// A raw 2D header as another program would write it.
inline mod_header raw_header(int type, std::uint32_t nx, std::uint32_t ny, int disp_type = 3) {
    mod_header h{};
    h.data_type = type;
    h.disp_type = disp_type;
    h.num_x = nx;
    h.num_y = ny;
    std::strcpy(h.title, "raw");
    return h;
}

// A 2D module made by another program: this process holds no link to it.
inline void make_foreign(const ModuleName &n, int type, std::uint32_t nx, std::uint32_t ny,
                         std::size_t size, int disp_type = 3) {
    const mod_header h = raw_header(type, nx, ny, disp_type);
    make_raw_object(n, size, &h, sizeof h);
}

// A linked view of a module for checking its contents in the test.
struct Linked {
    mh_com *head = nullptr;
    void *mod = nullptr;
    explicit Linked(const ModuleName &n) {
        const char *s = n.c_str();
        if (_os_link(&s, &head, &mod, nullptr, nullptr) != 0) mod = nullptr;
    }
    ~Linked() {
        if (head) munlink(head);
    }
    Linked(const Linked &) = delete;
    Linked &operator=(const Linked &) = delete;
    mod_header *h2() const { return static_cast<mod_header *>(mod); }
    mod_header3d *h3() const { return static_cast<mod_header3d *>(mod); }
    template <class T> T &at(int x, int y, int t = 0) const {
        return *static_cast<T *>(vy_get_ptr(mod, x, y, t));
    }
};

// The module commands through ko.server's root table, as session CN.
class ModuleFixture : public ko_test::CommandFixture {
  protected:
    ModuleFixture() : CommandFixture(CN) {}
};

using ko_test::run_python;

// Prints a module's header fields and all its elements as another program
// sees them: "type disp nx ny nt title | labels | v v v ...".
inline const char *kPeerDump = R"PY(
import mmap, os, struct, sys
fd = os.open('/dev/shm/' + sys.argv[1], os.O_RDONLY)
size = os.fstat(fd).st_size
m = mmap.mmap(fd, size, prot=mmap.PROT_READ)
dt, disp = struct.unpack_from('<ii', m, 0)
def text(off):
    return m[off:off + 82].split(b'\0')[0].decode()
fmt = {1: 'I', 2: 'H', 3: 'f', 4: 'd'}[dt]
es = struct.calcsize(fmt)
if disp >> 16 == 0:
    nx, ny = struct.unpack_from('<II', m, 8); nt = 1
    aspect, = struct.unpack_from('<d', m, 24)
    title, labels, doff = text(278), '', 360
else:
    nx, ny, nt = struct.unpack_from('<III', m, 8)
    aspect, = struct.unpack_from('<d', m, 24)
    title = text(360)
    lnum, lsize, spare, doff = struct.unpack_from('<iiii', m, 444)
    labels = ','.join(m[o:o + 82].split(b'\0')[0].decode()
                      for o in struct.unpack_from('<%di' % lnum, m, 464))
vals = struct.unpack_from('<%d%s' % (nx * ny * nt, fmt), m, doff)
print(dt, hex(disp), nx, ny, nt, aspect, title, '|', labels, '|', ' '.join('%g' % v for v in vals))
)PY";

} // namespace module_test
