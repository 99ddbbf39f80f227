// libFuzzer harness: det files made from the input.  The input is written
// to a temporary file that det_open parses; an accepted header is dumped,
// a small region is read with every local type, and the header is composed
// again on a dummy write handle, which must parse back.
#include "files/detfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_path;

void read_some(DETFILE *det) {
    const int w = det->width < 8 ? det->width : 8;
    const int h = det->height < 4 ? det->height : 4;
    const int t = det->num_t < 2 ? det->num_t : 2;
    if (w <= 0 || h <= 0) return;
    for (int local : {1, 2, 3, 4, 5, 17, 18, 19, 20, 21}) {
        std::vector<unsigned char> buf(static_cast<std::size_t>(w * h * (t ? t : 1)) * 8);
        det_read3d(det, 0, 0, 0, w, h, t, buf.data(), local);
        // A region of partial rows, at the far corner.
        det_read3d(det, det->width - 1, det->height - 1, det->num_t > 0 ? det->num_t - 1 : 0, 1, 1,
                   det->num_t > 0 ? 1 : 0, buf.data(), local);
    }
}

void rebuild(const DETFILE &src) {
    DETFILE *w = det_open(nullptr, "w");
    if (!w) std::abort();
    w->width = src.width;
    w->height = src.height;
    w->num_t = src.num_t;
    w->data_type = src.data_type;
    w->aspect = src.aspect;
    w->title = src.title;
    w->date = src.date;
    w->time = src.time;
    w->x_lab = src.x_lab;
    w->y_lab = src.y_lab;
    w->z_lab = src.z_lab;
    w->comment = src.comment;
    w->unknown = src.unknown;
    if (det_build_header(w) == 0) {
        // A composed header that holds its END line must parse back to the
        // same shape.
        const std::string text(w->header.data(), w->header.size());
        if (text.find("\r\nEND\r\n") != std::string::npos) {
            FILE *mem = fmemopen(w->header.data(), w->header.size(), "rb");
            DETFILE *back = mem ? det_fpopen(mem, "rb") : nullptr;
            if (!back || back->width != src.width || back->height != src.height ||
                back->num_t != src.num_t || back->data_type != src.data_type ||
                back->comment.size() > src.comment.size() ||
                back->unknown.size() > src.unknown.size())
                std::abort();
            det_close(back);
        }
    }
    det_close(w);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/ko_det_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    g_path = name;
    std::atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FILE *f = std::fopen(g_path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    DETFILE *det = det_open(g_path.c_str(), "r");
    if (!det) return 0;
    FILE *null = std::fopen("/dev/null", "w");
    det_dump_header(det, null);
    std::fclose(null);
    read_some(det);
    rebuild(*det);
    det_close(det);
    return 0;
}
