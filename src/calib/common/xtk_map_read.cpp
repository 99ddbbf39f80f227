// Looking sources up in a crosstalk map module.

#include "calib/common/xtk_map_read.h"

#include "datamod/module_rows.h"

#include <algorithm>
#include <cstdint>

int kelvane3_xtk_find_src(int, MOD_IMAGE *map, int dst, int neighbour) {
    constexpr std::uint32_t kActive = 0x80;
    ko::datamod::ModuleRow<std::uint32_t> row;
    if (!map || !row.load(map, dst, 0, DATA_LONG).empty()) return -1;
    // A row shorter than 256 words is searched as far as it goes.
    const int n = std::min(row.size(), ko::calib::kXtkMapWords);
    for (int s = 0; s < n; ++s) {
        const std::uint32_t w = row[s];
        // 0x83 is an active source with neighbour number 3; 0x43 has the same number but not bit
        // 7, so it is passed over.
        if ((w & kActive) && static_cast<int>(w & 15) == neighbour) return s;
    }
    return -1;
}
