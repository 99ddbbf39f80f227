// Synthetic images and graphs of the System menu's "TEST CODE": wedges,
// waves and a peak, curves, and two kinds that change on every pass of
// continuous update (a growing image and a moving peak).

#include "vyld/shell/test_code.h"
#include "vyld/store/image_pickers.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <vector>

namespace {

// Makes pictures and curves from formulas, stores them as in-memory images and opens a view on
// each. make_image allocates and fills the block; data type 1 is filled with 32-bit integers and
// type 3 with floats, and display type 1 goes to show_2d, 3 to show_graph. The growing image and
// the moving peak also set recollect and update on the image: the first rebuilds the data, the
// second changes them in place, and both then invalidate the image's windows. Their state between
// calls is in img_priv.dynamic.
constexpr int kGraphPoints = 1024;

// Numbers the growing images from 0; the number appears in the title and shifts the spikes in
// dynamic_recol.
int growing_serial = 0;
int moving_serial = 0;

// An in-memory image of nx x ny elements (4 bytes each) filled by
// fill(block); null after the message when there is no memory.
IMAGE *make_image(int nx, int ny, int data_type, int disp_type, const char *title, double aspect,
                  const std::function<void(void *)> &fill) {
    // The size is computed in int, so nx * ny * 4 must stay below 2^31; 1024 x 1024 takes 4194304
    // bytes. Both data types used here have 4-byte elements.
    void *block = sfmalloc(nx * ny * 4);
    if (!block) {
        std::fprintf(stderr, "Failed to malloc space for test image\n");
        return nullptr;
    }
    fill(block);
    IMAGE *img = mal_create(nx, ny, data_type, disp_type, block, title, aspect);
    // Without an image nothing else refers to the block, so it is freed here.
    if (!img) sffree(block);
    return img;
}

void show_2d(IMAGE *img) {
    if (img) dis_2d_pal(img->inum, 1, 1, nullptr);
}

void show_graph(IMAGE *img) {
    if (img) dis_1d(img->inum, -1);
}

// A 512 x 512 integer wedge: (column + row) x mult + offset.
void int_wedge(const char *title, int mult, int offset) {
    // The largest column + row is 511 + 511 = 1022, and 1022 x mult + offset must fit 32 bits: a
    // mult of 1048576 gives 1071644672, which does.
    show_2d(make_image(512, 512, 1, 1, title, 1.0, [=](void *b) {
        auto *p = static_cast<std::int32_t *>(b);
        for (int i = 0; i < 512; ++i)
            for (int j = 0; j < 512; ++j) p[i * 512 + j] = (i + j) * mult + offset;
    }));
}

// A 512 x 512 float wedge: (column + row + offset) x scale.
void float_wedge(const char *title, int offset, double scale) {
    show_2d(make_image(512, 512, 3, 1, title, 1.0, [=](void *b) {
        auto *p = static_cast<float *>(b);
        for (int i = 0; i < 512; ++i)
            for (int j = 0; j < 512; ++j)
                p[i * 512 + j] = static_cast<float>((i + j + offset) * scale);
    }));
}

// A test graph of `rows` curves of 1024 points, value f(row, point).
void graph(const char *title, int rows, const std::function<float(int, int)> &f) {
    // Capturing by reference works because make_image calls fill before it returns and does not
    // keep it.
    show_graph(make_image(kGraphPoints, rows, 3, 3, title, -1.0, [&](void *b) {
        auto *p = static_cast<float *>(b);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < kGraphPoints; ++i) p[r * kGraphPoints + i] = f(r, i);
    }));
}

// Adds in 64 bits and stops at INT32_MAX, so counts that keep growing level off instead of
// wrapping to negative.
std::int32_t grow(std::int32_t v, std::int64_t by) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(v + by, INT32_MAX));
}

} // namespace

void test_get_multi_inum(MainWin *mw) {
    // One entry for each possible image, so the largest selection fits. With n of 0 or less
    // nothing is listed.
    std::vector<int> list(VY_MAX_IMAGES, -1);
    const int n = get_multi_inum(list.data(), 0, mw);
    std::printf("Number selected = %d\n", n);
    for (int i = 0; i < n; ++i)
        std::printf("inum %d, title %s\n", list[static_cast<std::size_t>(i)],
                    image_title(list[static_cast<std::size_t>(i)]));
    std::fflush(stdout);
}

// ---- Images.

void gen_test_wedge(int wid, int hgt) {
    char title[IMG_LABEL_LEN];
    std::snprintf(title, sizeof title, "Wedge%dx%d", wid, hgt);
    const int nx = 512 * wid, ny = 512 * hgt;
    show_2d(make_image(nx, ny, 1, 1, title, 1.0, [=](void *b) {
        auto *p = static_cast<std::int32_t *>(b);
        // The far corner holds nx + ny - 2: 1022 for a 1 x 1 wedge, 2046 for 2 x 2.
        for (int i = 0; i < ny; ++i)
            for (int j = 0; j < nx; ++j) p[static_cast<std::size_t>(i) * nx + j] = i + j;
    }));
}

void gen_wedge(MainWin *) {
    gen_test_wedge(1, 1);
}

void gen_waves(MainWin *) {
    IMAGE *img = make_image(512, 512, 3, 1, "WAVES", 1.0, [](void *b) {
        auto *p = static_cast<float *>(b);
        float row0[512];
        // The step times 512 is 20 pi, ten whole periods, so the wrap at % 512 below leaves no
        // seam. Row i is row 0 moved left by i, which makes the waves diagonal.
        for (int j = 0; j < 512; ++j)
            row0[j] = static_cast<float>(std::sin(j * 0.1227184630308513));
        for (int i = 0; i < 512; ++i)
            for (int j = 0; j < 512; ++j) p[i * 512 + j] = row0[(i + j) % 512];
    });
    // The fields below are written directly, so a missing image must end here; show_2d would
    // accept null, but they have to be set before it draws.
    if (!img) return;
    img->float2i_m = 255;
    img->float2i_c = 256;
    show_2d(img);
}

void gen_peak(MainWin *) {
    IMAGE *img = make_image(512, 512, 3, 1, "PEAK", 1.0, [](void *b) {
        auto *p = static_cast<float *>(b);
        for (int i = 0; i < 512; ++i)
            for (int j = 0; j < 512; ++j) {
                // The peak of 100 is at column 300, row 200, and twice as wide down as across: 10
                // columns or 20 rows away it has fallen to 100 x exp(-0.5), about 60.7.
                const double dx = j - 300, dy = i - 200;
                p[i * 512 + j] =
                    static_cast<float>(100 * std::exp(-(dx * dx / 200 + dy * dy / 800)));
            }
    });
    if (!img) return;
    img->float2i_m = 255;
    img->float2i_c = 256;
    show_2d(img);
}

void gen_wedge2(MainWin *) {
    int_wedge("WEDGE to 1022*64", 64, 0);
}
void gen_wedge3(MainWin *) {
    int_wedge("WEDGE to 1022*1024", 1024, 0);
}
void gen_wedge6(MainWin *) {
    int_wedge("WEDGE to 1022*1024", 1048576, 0);
}
void gen_wedge4(MainWin *) {
    int_wedge("WEDGE+1000", 1, 1000);
}
void gen_wedge5(MainWin *) {
    // (0 + 1000) x 0.001 = 1.0 in the first corner and (1022 + 1000) x 0.001 = 2.022 in the last.
    float_wedge("Float WEDGE (1.0-2.022)", 1000, 0.001);
}
void gen_wedge5a(MainWin *) {
    float_wedge("Float WEDGE (0.0-1.022)", 0, 0.001);
}
void gen_wedge5b(MainWin *) {
    float_wedge("Float WEDGE (0.0-10.22)", 0, 0.01);
}
void gen_big(MainWin *) {
    gen_test_wedge(2, 2);
}
void gen_tall(MainWin *) {
    gen_test_wedge(1, 3);
}
void gen_wide(MainWin *) {
    gen_test_wedge(3, 1);
}

// Opens ten still images at once. gen_wedge6, gen_wedge5a, gen_wedge5b, the growing images and the
// graphs are not among them.
void gen_all(MainWin *mw) {
    gen_wedge(mw);
    gen_waves(mw);
    gen_peak(mw);
    gen_wedge2(mw);
    gen_wedge3(mw);
    gen_wedge4(mw);
    gen_wedge5(mw);
    gen_big(mw);
    gen_tall(mw);
    gen_wide(mw);
}

// ---- The growing image.

int dynamic_recol(IMAGE *img) {
    if (!img || !img->data_ptr) return 1;
    auto &d = img->img_priv.dynamic;
    const int cols = img->num_x, rows = img->num_y, n = cols / 2;
    if (n < 1) return 1;
    std::vector<std::int64_t> p(static_cast<std::size_t>(n));
    // The half profile rises from 30 at the edge to 129 at the centre for n = 128.
    for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = i * 100 / n + 30;
    d.pass = 0;
    // The raised part at the centre widens by 4 points a call and starts over once it passes a
    // third of n. For n = 128 it goes 16, 20 and so on to 44, which is above 42, so the next call
    // has 16 again.
    const int f = n / 8 + d.step * 4;
    ++d.step;
    if (f > n / 3) d.step = 0;
    // Adds a ramp over the last f points, from 0 up to nearly 200: with f = 16 the last point
    // gains 15 x 200 / 16 = 187. The test f > 0 guards the division.
    for (int i = std::max(n - f, 0); i < n && f > 0; ++i)
        p[static_cast<std::size_t>(i)] += (f + i - n) * 200 / f;
    auto *data = static_cast<std::int32_t *>(img->data_ptr);
    // The profile and its mirror image, times y, into row r.
    auto put_row = [&](int r, std::int64_t y, bool add) {
        std::int32_t *row = data + static_cast<std::size_t>(r) * cols;
        for (int i = 0; i < n && i < cols; ++i) {
            const std::int64_t v = p[static_cast<std::size_t>(i)] * y;
            row[i] = static_cast<std::int32_t>(
                std::min<std::int64_t>((add ? row[i] : 0) + v, INT32_MAX));
            // The mirror column: for n = 128, 0 pairs with 255 and 127 with 128.
            const int m = 2 * n - 1 - i;
            if (m < cols)
                row[m] = static_cast<std::int32_t>(
                    std::min<std::int64_t>((add ? row[m] : 0) + v, INT32_MAX));
        }
    };
    for (int r = 0; r < rows; ++r) {
        // The distance to the nearer of the top and bottom edges picks the row's factor, so the
        // image is symmetric that way too. The limit n - 1 keeps an image taller than wide inside
        // p.
        const int k = std::min(r < rows / 2 ? r : rows - 1 - r, n - 1);
        put_row(r, p[static_cast<std::size_t>(k)], false);
    }
    // Done after the base rows, so the spikes reach just the band added below. For n = 128 and
    // serial 0 they are at 33 to 36; serial 1 has them at 43 to 46.
    for (int k = 1; k <= 4; ++k)
        p[static_cast<std::size_t>((n / 4 + k + d.serial * 10) % n)] += k * 10000;
    // A band a quarter of the height about the middle, rows 96 to 159 of 256, gets the spiked
    // profile added once.
    for (int r = rows / 2 - rows / 8; r < rows / 2 - rows / 8 + rows / 4; ++r) put_row(r, 1, true);
    for (int r = rows / 2 - 4; r < rows / 2 + 5 && r < rows; ++r)
        for (int c = n - 6; c < n + 7 && c < cols; ++c)
            if (r >= 0 && c >= 0) data[static_cast<std::size_t>(r) * cols + c] = 0;
    img_invalidate_windows(img);
    return 0;
}

int dynamic_update(IMAGE *img) {
    if (!img || !img->data_ptr) return -1;
    auto &d = img->img_priv.dynamic;
    // dynamic_recol sets pass to 0 and this raises it before the divisions below, so they never
    // divide by zero.
    ++d.pass;
    auto *data = static_cast<std::int32_t *>(img->data_ptr);
    const int cols = img->num_x, rows = img->num_y;
    for (int k = 0; k < 1000; ++k) {
        const int c = std::rand() % cols, r = std::rand() % rows;
        std::int32_t &e = data[static_cast<std::size_t>(r) * cols + c];
        // At least 1 is added, so elements at zero can start to grow; the division alone would
        // leave them there.
        e = grow(e, std::max<std::int64_t>(e / d.pass, 1));
    }
    const std::size_t all = static_cast<std::size_t>(cols) * rows;
    // Adding a value's share of 1 / pass makes growth linear, not exponential: 100 becomes 200,
    // then 300, then 400.
    for (std::size_t i = 0; i < all; ++i) data[i] = grow(data[i], data[i] / d.pass);
    // The element count as float window base: float views read afresh.
    img_invalidate_windows(img);
    return 0;
}

void gen_dynamic(int wid, int hgt) {
    char title[IMG_LABEL_LEN];
    const int serial = growing_serial++;
    std::snprintf(title, sizeof title, "Growing %d", serial);
    // The fill does nothing because dynamic_recol writes the data below. It needs the serial and
    // the zeroed state, so those are set first, and the image is shown last.
    IMAGE *img = make_image(256 * wid, 256 * hgt, 1, 1, title, 1.0, [](void *) {});
    if (!img) return;
    img->img_priv.dynamic = {serial, 0, 0};
    img->recollect = dynamic_recol;
    img->update = dynamic_update;
    dynamic_recol(img);
    show_2d(img);
}

void gen_dyn256x256(MainWin *) {
    gen_dynamic(1, 1);
}
void gen_dyn512x512(MainWin *) {
    gen_dynamic(2, 2);
}
void gen_dyn1024x1024(MainWin *) {
    gen_dynamic(4, 4);
}

// ---- Graphs.

void tc_cossin(MainWin *) {
    graph("Cos and Sine", 2, [](int r, int i) {
        // Four periods over the graph, 256 points each; the sine row has twice the height of the
        // cosine row.
        const double a = i * 8 * std::numbers::pi / kGraphPoints;
        return static_cast<float>(r == 0 ? std::cos(a) : 2 * std::sin(a));
    });
}

void tc_gaus(MainWin *) {
    graph("8 PEAKS", 1, [](int, int i) {
        double s = 0;
        for (int k = 0; k < 8; ++k) {
            // Centres at 64, 192 and on to 960. The divisor 1250 is 2 x 25 x 25, a width of 25
            // points, so neighbours 128 apart barely overlap.
            const double d = i - (128 * k + 64);
            s += 100 * std::exp(-d * d / 1250);
        }
        return static_cast<float>(s);
    });
}

void tc_zero(MainWin *) {
    graph("ALL ZERO", 1, [](int, int) { return 0.0f; });
}

void tc_one(MainWin *) {
    graph("ALL 1.0", 1, [](int, int) { return 1.0f; });
}

void tc_taper(MainWin *) {
    graph("Taper", 1, [](int, int i) { return static_cast<float>(1 + i / 1024.0); });
}

int tc_update(IMAGE *img) {
    if (!img || !img->data_ptr) return -1;
    auto *p = static_cast<std::int32_t *>(img->data_ptr);
    const int step = img->img_priv.dynamic.step;
    for (int k = 0; k < 1000; ++k) {
        double g = 0; // a near-normal deviate of unit variance
        for (int u = 0; u < 12; ++u) g += std::rand() / (RAND_MAX + 1.0) - 0.5;
        // The deviate lies within 6 of zero, so hits fall within 60 points of the centre. At step
        // 0 the centre is point 0, and the clamp collects the hits below it there; at step 9 the
        // farthest is 960, still inside.
        const int idx = std::clamp(static_cast<int>(step * 100 + 10 * g), 0, kGraphPoints - 1);
        p[idx] = grow(p[idx], 1);
    }
    img_invalidate_windows(img);
    return 0;
}

int tc_recol(IMAGE *img) {
    if (!img || !img->data_ptr) return -1;
    std::fill_n(static_cast<std::int32_t *>(img->data_ptr), kGraphPoints, 0);
    auto &step = img->img_priv.dynamic.step;
    // The centre goes from 0 to 100 and on to 900, then back to 0.
    step = (step + 1) % 10;
    // Refills at once, so a cleared graph already holds 1000 hits when its windows are
    // invalidated.
    return tc_update(img);
}

void tc_dynamic(MainWin *) {
    char title[IMG_LABEL_LEN];
    const int serial = moving_serial++;
    std::snprintf(title, sizeof title, "Growing/Moving peak %d", serial);
    IMAGE *img = make_image(kGraphPoints, 1, 1, 3, title, -1.0, [](void *b) {
        std::fill_n(static_cast<std::int32_t *>(b), kGraphPoints, 0);
    });
    if (!img) return;
    img->img_priv.dynamic = {serial, 0, 0};
    img->recollect = tc_recol;
    img->update = tc_update;
    // Fills the first peak at step 0 before the graph opens; the state set above must be in place
    // by then.
    tc_update(img);
    show_graph(img);
}
