// libFuzzer harness: the files the playback commands load, through the
// steps the loaders take once a file is open: a k3 multi-stream file (its
// layout from its size, then its streams), a frame of a det file, or a k2
// file of stream pairs, into a playback image of a small memory.
//
// Input: byte 0 bits 0-1 the kind (0 k3, 1 det, 2-3 k2), bit 2 smooth
// join, bit 3 digital stream 0, bit 4 Kelvane4 digital layout, bit 5 global
// reset, bit 6 first generation (two streams swapped), bit 7 k2 scaling.
// Byte 1: bits 0-1 the playback streams (1, 2, 8, 16); bits 2-7 the k3
// file's streams (0: from its size), or bits 2-4 the det frame, or for k2
// bits 2-4 the file (pair) and bit 5 byte swap, bit 6 reversed pair.
// Byte 2: the memory's rows / 8 - 1.  Bytes 3-18: the source of each
// playback stream (0xFF none; else 0..199, file 0 or another).  The rest:
// the file.
//
// The image is exactly the memory's size; a file taken writes only the
// columns it is the source of, and analogue k3 words are 4..65531.
#include "files/detfile.h"
#include "klv3/playback/kelvane3_playback.h"
#include "klv3/playback/kelvane3_playback_detfile.h"
#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPath = 0;

// The bytes as an open file of their own.
struct MemFile {
    int fd = -1;
    MemFile(const std::uint8_t *data, std::size_t size) {
        fd = ::memfd_create("playback_fuzz", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
        if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    }
    ~MemFile() { ::close(fd); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 19) return 0;
    const std::uint8_t how = data[0], what = data[1];
    const int kind = how & 3;
    const bool smooth = how & 4, str0dig = how & 8, k4dig = how & 16, glob = how & 32;
    Klv3Sys[kPath].features.generation = how & 64 ? KelvaneGen3 : KelvaneGen4;
    static constexpr int kStreams[] = {1, 2, 8, 16};
    const int ns = kStreams[what & 3];
    const std::size_t max_t = (std::size_t{data[2]} + 1) * 8;
    int src[16];
    for (int s = 0; s < 16; ++s) src[s] = data[3 + s] == 0xFF ? -1 : data[3 + s] % 200;
    const std::uint8_t *file = data + 19;
    const std::size_t file_size = size - 19;

    std::vector<std::uint16_t> image(max_t * static_cast<std::size_t>(ns), 0);
    bool mine[16] = {};
    int rc = 0;
    bool analogue = !str0dig && !k4dig;
    if (kind == 0 || kind == 1) {
        MemFile mem(file, file_size);
        int streams = 0;
        if (kind == 0) {
            std::size_t num_t = 0;
            if (klv3::playback_k3_layout("fuzz", static_cast<long>(file_size), what >> 2, max_t,
                                         streams, num_t) != 0)
                return 0;
            rc = klv3_playback_load_k3_internal(kPath, mem.fd, "fuzz", 0, ns, src, streams, str0dig,
                                                smooth, 1, k4dig, glob, image.data(), num_t, max_t,
                                                0);
        } else {
            std::FILE *fp = ::fdopen(::dup(mem.fd), "rb");
            if (!fp) std::abort();
            DETFILE *det = det_fpopen(fp, "r");
            if (!det) {
                std::fclose(fp);
                return 0;
            }
            streams = det->height;
            rc = klv3::playback_det_frame(kPath, det, "fuzz", 0, what >> 2 & 7, ns, src, str0dig,
                                          smooth, 1, k4dig, glob, image.data(), max_t);
            det_fpclose(det);
            std::fclose(fp);
        }
        const bool swap = (how & 64) && ns == 2;
        for (int s = 0; s < ns; ++s)
            if (src[s] >= 0 && src[s] < streams) mine[swap ? 1 - s : s] = true;
    } else {
        const int k = what >> 2 & 7;
        if (k >= ns / 2) return 0;
        std::vector<std::uint32_t> words(file_size / 4);
        if (words.empty()) return 0;
        std::memcpy(words.data(), file, 4 * words.size());
        klv3::playback_k2_columns(image.data(), ns, max_t, k, words, how & 128, what & 32,
                                  what & 64, smooth, glob);
        mine[2 * k] = mine[2 * k + 1] = true;
        analogue = false;
    }
    if (rc != 0) return 0;
    for (int s = 0; s < ns; ++s) {
        const std::uint16_t *w = image.data() + s;
        for (std::size_t t = 0; t < max_t; ++t, w += ns)
            if (mine[s] ? analogue && klv3::playback_code_word(*w) : *w != 0) std::abort();
    }
    return 0;
}
