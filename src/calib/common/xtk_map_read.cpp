// Looking sources up in a crosstalk map module.

#include "calib/common/xtk_map_read.h"

#include "datamod/mod_header.h"

#include <algorithm>
#include <cstdint>

int kelvane3_xtk_find_src(int, MOD_IMAGE *map, int dst, int neighbour) {
    if (!map || map->data_type != DATA_LONG || dst < 0 || dst >= static_cast<int>(map->num_y))
        return -1;
    constexpr std::uint32_t kActive = 0x80;
    const int n = std::min(static_cast<int>(map->num_x), ko::calib::kXtkMapWords);
    for (int s = 0; s < n; ++s) {
        const std::uint32_t w = *static_cast<std::uint32_t *>(vy_get_ptr(map, s, dst, 0));
        if ((w & kActive) && static_cast<int>(w & 15) == neighbour) return s;
    }
    return -1;
}
