#pragma once
// Synthetic test sources: unified handles that behave like counting
// detectors (enable starts counting, disable stops, clear zeroes), for
// exercising the server and its clients without hardware (the `test`
// command set opens them).

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

enum class TestState : int { fixed = 0, counting = 1, stopped = 2 };

// One synthetic source.
struct TEST_IMAGE {
    std::uint32_t num_x = 0, num_y = 0, num_tf = 0;
    TestState state = TestState::fixed;
    std::time_t started = 0; // whole seconds, when counting last started
    double total_time = 0;   // seconds counted before `started`
};

inline constexpr int TEST_IMAGE_SLOTS = 32; // of which the first 20 are used
inline constexpr int TEST_IMAGE_USED = 20;

// The sources by path (the path given to the unified handle).  Guarded by
// test_image_mutex: readers may run on worker threads.
extern std::array<std::unique_ptr<TEST_IMAGE>, TEST_IMAGE_SLOTS> test_image;
extern std::mutex test_image_mutex;

// The patterns a test source can make.
enum class TestPattern : int {
    byte_int,
    short_int,
    long_int,
    float_real,
    double_real,
    egg_long,
    egg_float,
    microgap,
    int64,
};

// Opens a test source of dx x dy x dt elements with `pattern`: its unified
// handle, or -1 after an error line.
int test_source_open(int cn, TestPattern pattern, int dx, int dy, int dt);
// Closes a handle test_source_open gave: 0, or -1 after an error line (not
// a handle, or not a test source's).
int test_source_close(int cn, int handle);

// Opens a long pattern source as `test open dx dy dt long` does; the handle
// or -1 after an error line.
int test_open_long(int cn, int dx, int dy, int dt);
