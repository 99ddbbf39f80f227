// Synthetic test sources and the `test` command set.

#include "unified/sources/test_source.h"

#include "session_api/session_api.h"
#include "unified/handles/unif_elements.h"
#include "unified/handles/unified.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

// Makes synthetic data for unified handles and keeps the counting state behind them.
// test_source_open stores a record in a free entry of the table, then gives its index to
// unified_open as the path, together with the reader from kKinds and the shared clear, enable,
// disable and destroy operations. Readers work on a copy of the record, while the counting
// operations change it in place, both under test_image_mutex. The linear patterns scale with the
// counting time; the egg and microgap patterns ignore it. A record goes away through free_source,
// and an empty pointer marks a free entry.
std::array<std::unique_ptr<TEST_IMAGE>, TEST_IMAGE_SLOTS> test_image;
std::mutex test_image_mutex;

namespace {

const char *const kDescription = "Image of Made-up Test Data";

// Call with test_image_mutex held. Entries from TEST_IMAGE_USED up count as bad paths although the
// array has room for them.
bool path_in_use(int path) {
    return path >= 0 && path < TEST_IMAGE_USED && test_image[static_cast<std::size_t>(path)];
}

void bad_path(int path) {
    std::fprintf(stderr, "ERROR, bad path %d\n", path);
}

// A copy of the source taken under the table's mutex, so a reader on a worker
// thread never holds a pointer into a record that a close may free; nothing
// (reported) when the path has no source.
std::optional<TEST_IMAGE> snapshot(int path) {
    {
        std::lock_guard lock(test_image_mutex);
        if (path_in_use(path)) return *test_image[static_cast<std::size_t>(path)];
    }
    bad_path(path);
    return std::nullopt;
}

// Runs `op` on the source of `path` under the table's mutex: 0, or -1
// (reported) when the path has no source.
template <class Op> int with_source(int path, Op op) {
    // The mutex is not recursive, so `op` must not call snapshot, free_source or anything else
    // that locks it.
    std::lock_guard lock(test_image_mutex);
    if (!path_in_use(path)) {
        bad_path(path);
        return -1;
    }
    op(*test_image[static_cast<std::size_t>(path)]);
    return 0;
}

// The time factor of a source at this moment.
double time_factor(const TEST_IMAGE &img) {
    switch (img.state) {
    case TestState::counting:
        // Ten counted seconds make a factor of 1. A source with 20 seconds in total_time that was
        // started again 30 seconds ago gives 0.1 * (30 + 20) = 5.
        return 0.1 * (static_cast<double>(std::time(nullptr) - img.started) + img.total_time);
    case TestState::stopped:
        return 0.1 * img.total_time;
    case TestState::fixed:
        break;
    }
    // A source that was never enabled, disabled or cleared shows its pattern unscaled.
    return 1.0;
}

using ko::unified::low_bits;
using ko::unified::trunc64;

// Calls fn(x', y', t') for each element of the region in storage order
// (x fastest) and stores what it returns.
template <class T, class F> void fill(void *to, int x, int y, int t, int dx, int dy, int dt, F fn) {
    // The buffer must have room for dx * dy * dt elements of T. The loops count in 64 bits, so a
    // region ending near the largest int cannot overflow, and a size of zero or less writes
    // nothing.
    T *out = static_cast<T *>(to);
    for (std::int64_t tt = t; tt < std::int64_t{t} + dt; ++tt)
        for (std::int64_t yy = y; yy < std::int64_t{y} + dy; ++yy)
            for (std::int64_t xx = x; xx < std::int64_t{x} + dx; ++xx) *out++ = fn(xx, yy, tt);
}

double pattern(std::int64_t x, std::int64_t y, std::int64_t t, double s) {
    // The mask keeps 23 bits, so the unscaled value wraps to 0 at 8388608 and still fits a float
    // exactly. Element (10, 5, 2) gives 10 + 10 + 6 = 26, and with a factor of 5 it reads 130.
    return static_cast<double>((x + 2 * y + 3 * t) & 0x7FFFFF) * s;
}

template <class T>
int pattern_reader(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    auto img = snapshot(path);
    if (!img) return -1;
    // Taken once for the whole region, so all elements of one read share the same factor even if
    // the clock ticks or the source is stopped meanwhile.
    const double s = time_factor(*img);
    fill<T>(to, x, y, t, dx, dy, dt, [s](std::int64_t xx, std::int64_t yy, std::int64_t tt) {
        const double v = pattern(xx, yy, tt, s);
        if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(v);
        } else {
            // Byte, short and long keep the low bits of the truncated value.
            return low_bits<T>(v);
        }
    });
    return 0;
}

int read_byte(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return pattern_reader<std::uint8_t>(path, to, x, y, t, dx, dy, dt);
}
int read_short(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return pattern_reader<std::uint16_t>(path, to, x, y, t, dx, dy, dt);
}
int read_long(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return pattern_reader<std::uint32_t>(path, to, x, y, t, dx, dy, dt);
}
int read_float(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return pattern_reader<float>(path, to, x, y, t, dx, dy, dt);
}
int read_double(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return pattern_reader<double>(path, to, x, y, t, dx, dy, dt);
}

int read_int64(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    auto img = snapshot(path);
    if (!img) return -1;
    // A fixed source gives each element its own value, x * (y + 1) * (t + 1): element (3, 4, 1)
    // reads 3 * 5 * 2 = 30, and column 0 is 0 throughout.
    if (img->state == TestState::fixed) {
        fill<std::int64_t>(
            to, x, y, t, dx, dy, dt, [](std::int64_t xx, std::int64_t yy, std::int64_t tt) {
                // Formed in unsigned arithmetic: wraps, never overflows.
                const auto v = static_cast<std::uint64_t>(xx) * static_cast<std::uint64_t>(yy + 1) *
                               static_cast<std::uint64_t>(tt + 1);
                return static_cast<std::int64_t>(v);
            });
    } else {
        // Once the source has been counting or stopped, the whole region holds one number, the
        // truncated time factor: 45 counted seconds give 4.5 and read as 4.
        const std::int64_t v = trunc64(time_factor(*img));
        fill<std::int64_t>(to, x, y, t, dx, dy, dt,
                           [v](std::int64_t, std::int64_t, std::int64_t) { return v; });
    }
    return 0;
}

// An ellipsoidal blob whose centre frame moves with the row.
template <class T> int egg_reader(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    auto img = snapshot(path);
    if (!img) return -1;
    // The centre column and row and the radii follow from the size given at open. For 100 x 100 x
    // 40 they are cx = 50, which is also the radius in x, cy = 30, ry = 33 and rt = 10.
    const std::int64_t cx = img->num_x / 2;
    const std::int64_t cy = (std::int64_t{3} * img->num_y) / 10;
    const std::int64_t ry = img->num_y / 3;
    const std::int64_t rt = img->num_tf / 4;
    const double num_y = img->num_y;
    const double num_tf = img->num_tf;
    // Small sources give a radius of 0, for example ry when num_y is below 3; 1 stands in for it
    // so that the divisions below stay defined.
    auto nonzero = [](std::int64_t v) { return static_cast<double>(v == 0 ? 1 : v); };
    const double cx2 = nonzero(cx * cx), ry2 = nonzero(ry * ry), rt2 = nonzero(rt * rt);
    fill<T>(to, x, y, t, dx, dy, dt, [&](std::int64_t xx, std::int64_t yy, std::int64_t tt) {
        // The centre frame moves from 0.3 of the frames at row 0 towards 0.8 at the last row. With
        // 40 frames and 100 rows, row 30 has its centre at 40 * (0.3 + 0.15) = 18.
        const double ct = num_tf * (0.3 + 0.5 * static_cast<double>(yy) / num_y);
        const double ddt = static_cast<double>(tt) - ct;
        const double r2 = static_cast<double>((xx - cx) * (xx - cx)) / cx2 +
                          static_cast<double>((yy - cy) * (yy - cy)) / ry2 + ddt * ddt / rt2;
        // The value falls off as 100 / r2, so r2 = 0.25 gives 400 and r2 = 1 gives 100. Below 0.1
        // it is held at 1000, the value the formula reaches there, which also avoids dividing by
        // zero at the centre.
        const int v = r2 < 0.1 ? 1000 : static_cast<int>(100.0 / r2);
        return static_cast<T>(v);
    });
    return 0;
}

int read_egg_long(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return egg_reader<std::uint32_t>(path, to, x, y, t, dx, dy, dt);
}
int read_egg_float(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return egg_reader<float>(path, to, x, y, t, dx, dy, dt);
}

// One line per column, in row 50, or 50 + 5 * (x / 128) for every 128th
// column.  The source has no time variation: every frame asked for holds
// the same plane.
int read_microgap(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    // The copy only proves that the path has a source; the pattern uses neither its size nor its
    // state.
    if (!snapshot(path)) return -1;
    fill<std::uint32_t>(to, x, y, t, dx, dy, dt,
                        [](std::int64_t xx, std::int64_t yy, std::int64_t) -> std::uint32_t {
                            // Column 0 gives row 50, column 128 row 55 and column 256 row 60. The
                            // element on the line holds its own row number, the others 0.
                            const std::int64_t row = xx % 128 != 0 ? 50 : 50 + 5 * (xx / 128);
                            return yy == row ? static_cast<std::uint32_t>(yy) : 0;
                        });
    return 0;
}

// ---- Counting operations ----

int enable(int path) {
    return with_source(path, [](TEST_IMAGE &img) {
        // Only a fixed source starts from zero; a stopped one goes on from its total. Enabled at
        // second 100, disabled at 107 and enabled again at 200, it has counted 7 + 3 = 10 seconds
        // at 203. Enabling a counting source changes nothing, so its start time is kept.
        switch (img.state) {
        case TestState::fixed:
            img.started = std::time(nullptr);
            img.total_time = 0;
            img.state = TestState::counting;
            break;
        case TestState::stopped:
            img.started = std::time(nullptr);
            img.state = TestState::counting;
            break;
        case TestState::counting:
            break;
        }
    });
}

int disable(int path) {
    return with_source(path, [](TEST_IMAGE &img) {
        const std::time_t now = std::time(nullptr);
        // The running stretch is added to the total only when counting, so a second disable adds
        // nothing. A fixed source becomes stopped with a total of 0, and its time factor drops
        // from 1 to 0.
        switch (img.state) {
        case TestState::fixed:
            img.total_time = 0;
            img.started = now;
            break;
        case TestState::counting:
            img.total_time += static_cast<double>(now - img.started);
            break;
        case TestState::stopped:
            break;
        }
        img.state = TestState::stopped;
    });
}

// The region is ignored: the whole source is zeroed.
int clear(int path, int, int, int, int, int, int) {
    return with_source(path, [](TEST_IMAGE &img) {
        // A counting source goes on counting from now, while a fixed one becomes stopped, since
        // only the other states use the total.
        switch (img.state) {
        case TestState::counting:
            img.total_time = 0;
            img.started = std::time(nullptr);
            break;
        case TestState::fixed:
            img.total_time = 0;
            img.state = TestState::stopped;
            break;
        case TestState::stopped:
            img.total_time = 0;
            break;
        }
    });
}

// Frees the record of `path`; false when there was none.
bool free_source(int path) {
    // Takes the mutex itself, so it must not be called while the mutex is held.
    std::lock_guard lock(test_image_mutex);
    if (!path_in_use(path)) return false;
    test_image[static_cast<std::size_t>(path)].reset();
    return true;
}

// Besides freeing the record, the address of this function marks a handle as a test handle:
// test_source_close compares against it.
void do_destroy(int path, int) {
    if (!free_source(path)) bad_path(path);
}

struct Kind {
    TestPattern pattern;
    unif_read_fn read;
    int type;
};

// Ties each pattern to its reader and element type, which must agree because the reader writes
// elements of that size. A pattern without an entry here is refused by test_source_open.
constexpr Kind kKinds[] = {
    {TestPattern::byte_int, read_byte, UNIF_BYTE},
    {TestPattern::short_int, read_short, UNIF_SHORT},
    {TestPattern::long_int, read_long, UNIF_LONG},
    {TestPattern::float_real, read_float, UNIF_FLOAT},
    {TestPattern::double_real, read_double, UNIF_DOUBLE},
    {TestPattern::egg_long, read_egg_long, UNIF_LONG},
    {TestPattern::egg_float, read_egg_float, UNIF_FLOAT},
    {TestPattern::microgap, read_microgap, UNIF_LONG},
    {TestPattern::int64, read_int64, UNIF_INT64},
};

} // namespace

int test_open_long(int cn, int dx, int dy, int dt) {
    return test_source_open(cn, TestPattern::long_int, dx, dy, dt);
}

int test_source_open(int cn, TestPattern pattern, int dx, int dy, int dt) {
    const Kind *kind = nullptr;
    for (const Kind &k : kKinds) {
        if (k.pattern == pattern) kind = &k;
    }
    if (!kind) {
        sv_printf(cn, "! Unknown test pattern %d\n", static_cast<int>(pattern));
        return -1;
    }
    int path = -1;
    {
        // Search and store happen under one lock, so two opens cannot take the same entry.
        std::lock_guard lock(test_image_mutex);
        for (int i = 0; i < TEST_IMAGE_USED && path < 0; ++i) {
            if (!test_image[static_cast<std::size_t>(i)]) path = i;
        }
        if (path >= 0) {
            std::unique_ptr<TEST_IMAGE> img;
            try {
                img = std::make_unique<TEST_IMAGE>();
            } catch (const std::bad_alloc &) {
                sv_printf(cn, "! Failed to allocate %d bytes of memory.\n",
                          static_cast<int>(sizeof(TEST_IMAGE)));
                return -1;
            }
            // The other fields keep their defaults: the source starts as fixed, with a time factor
            // of 1 until it is first enabled, disabled or cleared.
            img->num_x = static_cast<std::uint32_t>(dx);
            img->num_y = static_cast<std::uint32_t>(dy);
            img->num_tf = static_cast<std::uint32_t>(dt);
            test_image[static_cast<std::size_t>(path)] = std::move(img);
        }
    }
    if (path < 0) {
        sv_printf(cn, "! ERROR, run out of test images\n");
        return -1;
    }
    // The record is already in the table here, because the operations look it up by path as soon
    // as the handle can be used.
    const int handle = unified_open(cn, path, static_cast<unsigned>(dx), static_cast<unsigned>(dy),
                                    static_cast<unsigned>(dt), kind->type, kDescription, kind->read,
                                    do_destroy, nullptr, nullptr, nullptr, clear, enable, disable);
    if (handle < 0) {
        // The record would otherwise hold its entry for ever.
        free_source(path);
        sv_printf(cn, "! ERROR, run out of unified handles\n");
        return -1;
    }
    return handle;
}

int test_source_close(int cn, int handle) {
    const _unif_open_tbl *rec = unif_get_handle(handle);
    if (!rec) {
        sv_printf(cn, "! Invalid handle %d\n", handle);
        unified_say_how_to_open(cn, handle);
        return -1;
    }
    if (rec->destroy != do_destroy) {
        sv_printf(cn, "! Handle %d is not a test handle\n", handle);
        return -1;
    }
    // Read before the handle is closed, because the table entry behind rec should not be relied on
    // afterwards.
    const int path = rec->path;
    // Release the handle first: that waits for a read in progress on a worker
    // thread, so the source never disappears under it.
    unified_close(handle);
    if (!free_source(path)) bad_path(path);
    return 0;
}
