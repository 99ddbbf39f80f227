#pragma once
// Helpers of the scope module tests: a module made for one test (removed
// with its name), the view of another process (python3 mapping the object),
// and selection words written straight into a module's card records.

#include "klv3/scope/kelvane3_scope_mode.h"
#include "ko_test/module_name.h"
#include "ko_test/process.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace scope_test {

inline std::string err() {
    return klv3_get_error_message();
}

// A scope module of the test; the link is dropped and the name removed at
// the end.
struct Module {
    ko_test::ModuleName name;
    mh_com *head = nullptr;
    KLV3ScopeModule *mod = nullptr;

    Module() = default;
    Module(int cards, int words, int layout) { create(cards, words, layout); }
    ~Module() {
        if (head) munlink(head);
    }
    KLV3ScopeModule *create(int cards, int words, int layout) {
        mh_com *h = nullptr;
        KLV3ScopeModule *m = klv3_scope_mod_create(name.c_str(), cards, words, &h, layout);
        if (m) {
            if (head)
                munlink(h); // this process maps it once
            else
                head = h;
            mod = m;
        }
        return m;
    }
};

// Replaces nibble bits [sh, sh+4) of the 32-bit word at byte `offset` of
// the module (through the test's own mapping).
inline void put_nibble(KLV3ScopeModule *m, std::size_t offset, int sh, int v) {
    auto *at = reinterpret_cast<char *>(m) + offset;
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    word = (word & ~(15u << sh)) | (static_cast<std::uint32_t>(v & 15) << sh);
    std::memcpy(at, &word, 4);
}

// Slot k of a card in the large header: source, alternative and channel.
inline void set_slot(KLV3ScopeModule *m, int card, int slot, int src, int alt, int chan) {
    const std::size_t rec = offsetof(klv4_scope_module_head, card) + 48 * std::size_t(card);
    const std::size_t w = 4 * std::size_t(slot / 8);
    const int sh = 4 * (slot % 8);
    put_nibble(m, rec + offsetof(klv4_scope_card, src_sel) + w, sh, src);
    put_nibble(m, rec + offsetof(klv4_scope_card, alternate) + w, sh, alt);
    put_nibble(m, rec + offsetof(klv4_scope_card, chan_sel) + w, sh, chan);
}

// Stream s of a card in the small header.
inline void set_k3(KLV3ScopeModule *m, int card, int s, int src, int alt, int chan) {
    const std::size_t rec = offsetof(klv3_scope_module_head, card) + 12 * std::size_t(card);
    put_nibble(m, rec + offsetof(klv3_scope_card, src_sel), 4 * s, src);
    put_nibble(m, rec + offsetof(klv3_scope_card, alternate), 4 * s, alt);
    put_nibble(m, rec + offsetof(klv3_scope_card, chan_sel), 4 * s + 4, chan);
}

// Reads / writes a 32-bit header field at a byte offset.
inline std::int32_t field(KLV3ScopeModule *m, std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, reinterpret_cast<char *>(m) + offset, 4);
    return v;
}
inline void set_field(KLV3ScopeModule *m, std::size_t offset, std::int32_t v) {
    std::memcpy(reinterpret_cast<char *>(m) + offset, &v, 4);
}

// What another process finds in the module object: the header fields,
// each card record ("card<i>" as hex words, the large form ending with
// num_chan in decimal), the object's size and allocated bytes, and the
// 16-bit words at the given byte offsets ("u16@<offset>").
inline std::map<std::string, std::string> peer_view(const std::string &name,
                                                    const std::vector<long long> &u16_at = {}) {
    static const char *const script = R"PY(
import mmap, os, struct, sys
fd = os.open('/dev/shm/' + sys.argv[1], os.O_RDONLY)
st = os.fstat(fd)
m = mmap.mmap(fd, st.st_size, prot=mmap.PROT_READ)
magic, layout, cards, hw, total, num_t = struct.unpack_from('=8s5i', m, 0)
out = ['magic=' + magic.hex(), 'layout=%d' % layout, 'cards=%d' % cards, 'hw=%d' % hw,
       'total=%d' % total, 'num_t=%d' % num_t, 'size=%d' % st.st_size,
       'alloc=%d' % (st.st_blocks * 512)]
if layout >= 8:
    out.append('current=%d' % struct.unpack_from('=i', m, 28))
    for c in range(16):
        w = struct.unpack_from('=11Ii', m, 32 + 48 * c)
        out.append('card%d=' % c + ','.join('%x' % v for v in w[:7]) + ',%d' % w[11])
else:
    for c in range(16):
        w = struct.unpack_from('=3I', m, 28 + 12 * c)
        out.append('card%d=' % c + ','.join('%x' % v for v in w))
for a in sys.argv[2:]:
    out.append('u16@%s=%d' % (a, struct.unpack_from('=H', m, int(a))[0]))
print(' '.join(out))
)PY";
    std::vector<std::string> args{name};
    for (long long a : u16_at) args.push_back(std::to_string(a));
    std::istringstream in(ko_test::run_python(script, args));
    std::map<std::string, std::string> view;
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) view[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return view;
}

// The magic "klv3scp" and its zero byte, as peer_view shows it.
inline const std::string kMagicHex = "6b6c7633736370"
                                     "00";

} // namespace scope_test
