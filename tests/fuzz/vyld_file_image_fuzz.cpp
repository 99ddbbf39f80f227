// libFuzzer harness: raw, ASCII and det files shown by vyld, made from the
// input.  The first byte chooses the row length; the rest is written to a
// temporary file that is opened as a det file, as an ASCII table (one row
// per column, or rows of the chosen length) and, when it holds whole rows,
// as a raw file of 32-bit integers; every element of an image made is then
// read.
#include "vyld/frame/program.h"
#include "vyld/store/det_image.h"
#include "vyld/store/file_image.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string g_path;

void read_all(int inum) {
    IMAGE *img = get_image(inum);
    if (!img) return;
    // Every frame of a det file.
    if (img->next_inum >= 0 && img->next_inum != inum) read_all(img->next_inum);
    for (Coord y = 0; y < img->num_y; ++y) {
        img->getfloat(img, 0, y, img->num_x);
        img->getintusr(img, 0, y, img->num_x);
    }
    img_discard(inum);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/vyld_file_fuzz_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    g_path = name;
    std::atexit([] { ::unlink(g_path.c_str()); });
    max_ram_to_use = 64 << 20;
    glob_maxbuff = 1 << 16;
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const int row = data[0] % 17; // 0: one row per column
    std::FILE *f = std::fopen(g_path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    read_all(detfile_defimg(g_path.c_str()));
    read_all(asc_defimg(g_path.c_str(), row));
    const std::size_t bytes = size - 1;
    if (row > 0 && bytes % (static_cast<std::size_t>(row) * 4) == 0)
        read_all(file_defimg(nullptr, g_path.c_str(), 1, row, -1));
    return 0;
}
