// The budgeted allocator of image memory: every image record and read
// window comes from sfmalloc, which keeps the total near max_ram_to_use by
// evicting cached windows, and records each block in a segment table so
// that sffree gives back only what it handed out.

#include "vyld/store/image.h"

#include "vyld/frame/options.h"
#include "vyld/frame/program.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <unordered_map>

int total_ram_used = 0;
int losing_segments = 0;

namespace {

struct free_block {
    void operator()(MemSegment *p) const { std::free(p); }
};

// Blocks of MEM_SEG_BLOCK entries; a free entry has a null pointer.
std::array<std::unique_ptr<MemSegment[], free_block>, MEM_SEG_BLOCKS> seg_list;
// Every entry below this index is in use, so the search for a free one
// starts here; and the entry of each block handed out.  (Without them a
// full table took a scan of every entry per allocation and per release.)
std::size_t first_free = 0;
std::unordered_map<const void *, MemSegment *> segment_of;

unsigned low32(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

MemSegment *find_segment(const void *ptr) {
    const auto it = segment_of.find(ptr);
    return it == segment_of.end() ? nullptr : it->second;
}

// The index of a table entry.
std::size_t index_of(const MemSegment *seg) {
    for (std::size_t b = 0; b < seg_list.size() && seg_list[b]; ++b) {
        const MemSegment *first = &seg_list[b][0];
        if (seg >= first && seg < first + MEM_SEG_BLOCK)
            return b * MEM_SEG_BLOCK + static_cast<std::size_t>(seg - first);
    }
    return 0;
}

} // namespace

MemSegment *new_segment() {
    for (std::size_t i = first_free; i < seg_list.size() * MEM_SEG_BLOCK; ++i) {
        auto &block = seg_list[i / MEM_SEG_BLOCK];
        if (!block) {
            block.reset(static_cast<MemSegment *>(std::calloc(MEM_SEG_BLOCK, sizeof(MemSegment))));
            if (!block) {
                std::printf("Cannot allocate space to store memory segments, so I am stuck\n");
                return nullptr;
            }
        }
        MemSegment &seg = block[i % MEM_SEG_BLOCK];
        if (!seg.ptr) {
            first_free = i;
            return &seg;
        }
    }
    std::printf("I have run out of space to store memory segments at %s, line %d\n", __FILE__,
                __LINE__);
    losing_segments = 1;
    return nullptr;
}

void *sfmalloc(int mal_size) {
    if (mal_size < 0) return nullptr;
    img_evict_windows(mal_size);
    MemSegment *seg = new_segment();
    if (!seg) return nullptr;
    void *p = std::malloc(mal_size > 0 ? static_cast<std::size_t>(mal_size) : 1);
    if (!p) {
        std::fprintf(stderr, "Insufficient memory allocating %d bytes\n", mal_size);
        return nullptr;
    }
    try {
        segment_of.emplace(p, seg);
    } catch (const std::bad_alloc &) {
        std::free(p);
        std::fprintf(stderr, "Insufficient memory allocating %d bytes\n", mal_size);
        return nullptr;
    }
    seg->ptr = p;
    seg->size = mal_size;
    total_ram_used += mal_size;
    if (debug_mem > 1 || (debug_mem == 1 && mal_size > 30000))
        std::printf("Malloced %d bytes, Total ram now %d bytes\n", mal_size, total_ram_used);
    if (debug_mem > 1) {
        std::printf("Range = 0x%08X to 0x%08X\n", low32(p),
                    low32(static_cast<char *>(p) + mal_size));
    }
    if (debug_mem > 2) {
        std::printf("Press any key to continue");
        std::fflush(stdout);
        std::getchar();
    }
    return p;
}

int sffree(void *ptr) {
    if (!ptr) return 0;
    MemSegment *seg = find_segment(ptr);
    if (!seg) {
        // Memory the allocator never handed out is not ours to free.
        std::printf("Cannot find this segment at 0x%08X, losing_segments=%d => %s\n", low32(ptr),
                    losing_segments, losing_segments ? "May be excused" : "No excuse");
        return -1;
    }
    total_ram_used -= seg->size;
    if (debug_mem > 1)
        std::printf("Freeing segment size %d, total RAM now %d\n", seg->size, total_ram_used);
    segment_of.erase(ptr);
    first_free = std::min(first_free, index_of(seg));
    std::free(seg->ptr);
    seg->ptr = nullptr;
    seg->size = 0;
    return 0;
}
