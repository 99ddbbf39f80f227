// libFuzzer harness: text data files opened as `file open` opens them (ascii,
// ascii-vy).  The first byte picks the layout (bit 0 ascii-vy), double
// values (bit 1) and how many sizes are given (bits 2-3, each from one of the
// next three bytes); the rest is the file.  An opened file is read whole,
// then a row from its far corner, through the checked unified read, and
// closed.
#include "unified/handles/unif_types.h"
#include "unified/handles/unified.h"
#include "unified/sources/file_source.h"

#include "ko_test/fake_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kCn = 1;
// Larger files are not read whole.
constexpr std::int64_t READ_MAX = 1 << 16;

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/ko_text_file_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    g_path = name;
    std::atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) return 0;
    FileOpenRequest r;
    r.name = g_path.c_str();
    r.format = (data[0] & 1) ? FileFormat::ascii_vy : FileFormat::ascii;
    r.doubles = (data[0] & 2) != 0;
    r.given = (data[0] >> 2) & 3;
    int sizes[3] = {0, 0, 0};
    for (int i = 0; i < r.given; ++i) sizes[i] = data[1 + i];
    r.nx = sizes[0];
    r.ny = sizes[1];
    r.nt = sizes[2];
    std::FILE *f = std::fopen(g_path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data + 4, 1, size - 4, f);
    std::fclose(f);

    const int h = unif_file_open(kCn, r);
    if (h >= 0) {
        const int nx = unified_get_nx(h), ny = unified_get_ny(h), nt = unified_get_nt(h);
        if (nx <= 0 || ny <= 0 || nt <= 0) std::abort();
        const std::int64_t count = std::int64_t{nx} * ny * nt;
        if (count <= READ_MAX) {
            std::vector<double> buf(static_cast<std::size_t>(count));
            app_unified_read(kCn, h, buf.data(), 0, 0, 0, nx, ny, nt);
        }
        std::vector<double> row(static_cast<std::size_t>(nx));
        app_unified_read(kCn, h, row.data(), 0, ny - 1, nt - 1, nx, 1, 1);
        if (unif_file_close_handle(kCn, h) != 0) std::abort();
    }
    if (file_slots_in_use() != 0) std::abort();
    ko_test::clear_session_output();
    return 0;
}
