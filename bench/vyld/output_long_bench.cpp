// The raw long writer against a plain write: output_long of a 4096 x 4096
// in-memory integer image (64 MiB) to a local file, beside one write() of
// the same 64 MiB from one buffer, in the same run and the same folder.
// Each is run a few times and the fastest run of each is compared.  Goal:
// the writer within 1.5 times the plain write; the exit status is 0 when
// it is met.
//
//   vyld_output_long_bench [folder (default $TMPDIR or /tmp)] [runs (default 3)]

#include "files/file_io.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/shell/shell.h"
#include "vyld/store/image.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 4096;
std::vector<DLong> pixels;

// The image's elements straight from the block, as an in-memory image
// hands them out.
DLong *block_read(IMAGE *img, Coord x, Coord y, Coord) {
    return pixels.data() + x + std::size_t{static_cast<std::size_t>(img->num_x)} * y;
}
int no_update(IMAGE *) {
    return 0;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 1 ? argv[1] : tmp ? tmp : "/tmp";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    pixels.resize(std::size_t{kSide} * kSide);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<DLong>(i * 2654435761u);
    max_img_buffer = glob_maxbuff = 1 << 20;
    IMAGE *img = img_create();
    img->data_type = 1;
    img->num_x = img->num_y = kSide;
    img->getintusr = img->getintsys = img->getintonb = block_read;
    img->update = no_update;
    img->discard = no_update;

    const std::string written = folder + "/vyld_output_long_bench.dat";
    const std::string plain = folder + "/vyld_output_long_bench.plain";
    std::snprintf(outname, sizeof outname, "%s", written.c_str());
    double best_writer = 1e30, best_plain = 1e30;
    // The writer's progress lines go nowhere; the result goes to stderr.
    if (!std::freopen("/dev/null", "w", stdout)) return 2;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        const int rc = output_long(img->inum, -1, -1, -1, -1, 0);
        const double w = seconds(Clock::now() - t0);
        if (rc != 0) {
            std::fprintf(stderr, "output_long failed (%d)\n", rc);
            return 2;
        }
        t0 = Clock::now();
        const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok =
            fd >= 0 && ko::files::write_all(fd, {reinterpret_cast<const char *>(pixels.data()),
                                                 pixels.size() * sizeof(DLong)});
        if (fd >= 0) ::close(fd);
        const double p = seconds(Clock::now() - t0);
        if (!ok) {
            std::fprintf(stderr, "plain write failed\n");
            return 2;
        }
        best_writer = std::min(best_writer, w);
        best_plain = std::min(best_plain, p);
    }
    ::unlink(written.c_str());
    ::unlink(plain.c_str());
    const double ratio = best_writer / best_plain;
    std::fprintf(stderr,
                 "output_long of 4096x4096: %.3f s (%.0f MiB/s); plain write: %.3f s (%.0f "
                 "MiB/s); ratio %.2f (goal <= 1.5)\n",
                 best_writer, 64 / best_writer, best_plain, 64 / best_plain, ratio);
    img_discard(img->inum);
    return ratio <= 1.5 ? 0 : 1;
}
