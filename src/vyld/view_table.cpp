// Entries of the view table: the first free one, and giving one back.

#include "vyld/graph.h"

#include <cstdio>

int get_next_win() {
    for (std::size_t i = 0; i < win_list.size(); ++i)
        if (!win_list[i]) return static_cast<int>(i);
    std::printf("No more free windows\n");
    return -1;
}

int remove_win(view *w) {
    for (auto &entry : win_list) {
        if (entry.get() == w) {
            entry.reset();
            return 0;
        }
    }
    std::printf("Cannot find window to release\n");
    return -1;
}
