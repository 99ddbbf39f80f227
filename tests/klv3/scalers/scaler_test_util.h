#pragma once
// Helpers of the scaler, progress and generator tests: a private
// /dev/shm for modules with fixed names, another process (python3) that
// fills modules the way the readout threads do, and reads of a module's
// elements through this process's link.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "klv3/system/kelvane3.h"
#include "ko_test/module_name.h"
#include "ko_test/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <span>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace scaler_test {

inline std::string err() {
    return klv3_get_error_message();
}

// Moves this process (and the children it starts afterwards) into a mount
// namespace of its own with an empty tmpfs on /dev/shm.  Empty on success,
// else why not.
inline std::string enter_private_shm() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + strerror(errno);
    if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256m") != 0)
        return std::string("mount tmpfs /dev/shm: ") + strerror(errno);
    return {};
}

#define KO_REQUIRE_PRIVATE_SHM()                                                                   \
    do {                                                                                           \
        std::string ko_shm_why = scaler_test::enter_private_shm();                                 \
        if (!ko_shm_why.empty())                                                                   \
            GTEST_SKIP() << "needs a private /dev/shm (unshare -m as root): " << ko_shm_why;       \
    } while (0)

// The value the peer writes into word w of the scaler entry (chan, slot).
inline std::uint32_t entry_word(int chan, int slot, int w) {
    return static_cast<std::uint32_t>(chan * 100000 + slot * 100 + w + 1);
}

// The count the peer writes into a histogram bin.
inline std::uint32_t bin_count(int chan, int frame, int aux2, int aux1, int eng) {
    return static_cast<std::uint32_t>(1 + eng + 3 * aux1 + 5 * aux2 + 7 * frame + 11 * chan);
}

// Another process writes into module `name` (2D or 3D header):
//   "entries NCHAN SLOTS": every word w of entry (chan, slot) = entry_word;
//   "hist E A1 A2 FRAMES CHAN": every bin = bin_count (frame-major, then
//     aux2, aux1, energy);
//   "set INDEX V...": data words from INDEX on.
inline void peer_fill(const std::string &name, const std::vector<std::string> &what) {
    static const char *const script = R"PY(
import mmap, os, struct, sys
fd = os.open('/dev/shm/' + sys.argv[1], os.O_RDWR)
m = mmap.mmap(fd, os.fstat(fd).st_size)
disp = struct.unpack_from('=i', m, 4)[0]
off = struct.unpack_from('=i', m, 456)[0] if (disp >> 16) == 1 else 360
a = sys.argv[2:]
if a[0] == 'entries':
    nchan, slots = int(a[1]), int(a[2])
    for s in range(slots):
        for c in range(nchan):
            base = off + 4 * 11 * (c + nchan * s)
            struct.pack_into('=11I', m, base, *[c * 100000 + s * 100 + w + 1 for w in range(11)])
elif a[0] == 'hist':
    E, A1, A2, F, ch = (int(x) for x in a[1:6])
    i = 0
    for f in range(F):
        for k in range(A2):
            for j in range(A1):
                row = [1 + e + 3 * j + 5 * k + 7 * f + 11 * ch for e in range(E)]
                struct.pack_into('=%dI' % E, m, off + 4 * i, *row)
                i += E
elif a[0] == 'set':
    i = int(a[1])
    for v in a[2:]:
        struct.pack_into('=I', m, off + 4 * i, int(v, 0))
        i += 1
m.flush()
print('ok')
)PY";
    std::vector<std::string> args{name};
    args.insert(args.end(), what.begin(), what.end());
    ASSERT_EQ(ko_test::run_python(script, args), "ok\n") << name;
}

// Element (x, y, t) of a 3D module of 32-bit words mapped by this process.
inline std::uint32_t element(const void *mod, int x, int y, int t) {
    std::uint32_t v;
    std::memcpy(&v, vy_get_ptr(mod, x, y, t), 4);
    return v;
}

// The Histogram record of system channel `chan` of `path`.
inline Histogram &record(int path, int chan) {
    int leaf, idx;
    EXPECT_EQ(klv3_resolve_path(path, chan, &leaf, &idx), 0);
    return Klv3Sys[leaf].histogram[idx];
}

// Histogram memory of channels 0..n-1 of `path` (n = the modules named),
// `frames` frames of e x a1 x a2 32-bit bins each, filled by the peer with
// bin_count.
inline void peer_histograms(int path, std::span<const ko_test::ModuleName> hist, int e, int a1,
                            int a2, int frames) {
    for (int c = 0; c < static_cast<int>(hist.size()); ++c) {
        const ko_test::ModuleName &name = hist[static_cast<std::size_t>(c)];
        mh_com *head = nullptr;
        MOD_IMAGE *mod =
            vy_mkmod(name.c_str(), e, a1 * a2 * frames, "Energy", "Aux", DATA_LONG, &head);
        ASSERT_NE(mod, nullptr);
        auto *buffer = static_cast<std::uint32_t *>(vy_get_ptr(mod, 0, 0, 0));
        ASSERT_EQ(klv3_set_data_module(path, c, mod, head, buffer, e * a1 * a2 * frames), 0)
            << err();
        Histogram &h = record(path, c);
        h.nbins_eng = e;
        h.nbins_aux1 = a1;
        h.nbins_aux2 = a2;
        peer_fill(name.name, {"hist", std::to_string(e), std::to_string(a1), std::to_string(a2),
                              std::to_string(frames), std::to_string(c)});
    }
}

inline void close_all() {
    for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkCreated);
}

} // namespace scaler_test
