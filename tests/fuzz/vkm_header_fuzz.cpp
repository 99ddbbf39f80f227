// libFuzzer harness: VKM header files as vyld reads them back, in a private
// temporary folder beside two data files (X01001.ABC, 3 x 2 floats in two
// frames, little-endian; X01004.ABC, 8 big-endian floats).  The input is the
// header X01000.ABC: it is read on its own, then opened with its data files
// as images whose rows are all read before they are discarded.
//
// A header taken lists at most 100 data files with terminated texts, and
// its SAXS/calibration/WAXS/time entries name listed files of that kind;
// once the images are gone no descriptor stays open.
#include "vyld/frame/program.h"
#include "vyld/store/image.h"
#include "vyld/store/vkm_image.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

void write_floats(const fs::path &p, int count, bool little) {
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        std::uint32_t w = std::bit_cast<std::uint32_t>(0.5f + static_cast<float>(i));
        if (!little) w = __builtin_bswap32(w);
        out.write(reinterpret_cast<const char *>(&w), 4);
    }
}

int free_fd() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
}

bool terminated(const char *s, std::size_t room) {
    return ::strnlen(s, room) < room;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/vkm_header_fuzz_XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    g_dir = name;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    });
    write_floats(g_dir / "X01001.ABC", 12, true);
    write_floats(g_dir / "X01004.ABC", 8, false);
    max_ram_to_use = 64 << 20;
    glob_maxbuff = 1 << 16;
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const fs::path header = g_dir / "X01000.ABC";
    std::ofstream(header, std::ios::binary)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    // One header for every input (a large structure the reader fills).
    static const auto h = std::make_unique<VKM_HEADER>();
    if (read_vkm_header(header.c_str(), h.get(), 0, 0) != 0) return 0;
    if (h->num_dfile < 0 || h->num_dfile > VKM_MAX_DFILES) std::abort();
    if (!terminated(h->text1, sizeof h->text1) || !terminated(h->text2, sizeof h->text2))
        std::abort();
    long frames = 0;
    for (int i = 0; i < h->num_dfile; ++i) {
        if (!terminated(h->dfile[i].name, VKM_NAME_LEN)) std::abort();
        if (h->dfile[i].num_t > 0) frames += h->dfile[i].num_t;
    }
    const int special[] = {h->saxs_dfile, h->cal_dfile, h->waxs_dfile, h->time_dfile};
    for (int k = 0; k < 4; ++k) {
        const int i = special[k];
        if (i == -1) continue;
        if (i < 0 || i >= h->num_dfile || h->dfile[i].name[5] != '1' + k) std::abort();
    }
    // Thousands of frames only fill the image table: left to the header
    // reading above.
    if (frames > 64) return 0;

    const int fd_before = free_fd();
    vkm_open(header.c_str(), nullptr, 0);
    for (int i = 0; i < VY_MAX_IMAGES; ++i) {
        IMAGE *img = images[i];
        if (!img) continue;
        for (Coord y = 0; y < img->num_y && y < 16; ++y) {
            img->getfloat(img, 0, y, img->num_x);
            img->getintusr(img, 0, y, img->num_x);
        }
    }
    for (int i = 0; i < VY_MAX_IMAGES; ++i)
        if (images[i]) img_discard(i);
    if (free_fd() != fd_before) std::abort();
    return 0;
}
