#pragma once
// Synthetic test sources: unified handles that behave like counting
// detectors (enable starts counting, disable stops, clear zeroes), and the
// handlers of the `test` command set, whose commands return fixed results,
// errors, strings, progress lines and printed doubles, for exercising the
// server and its clients without hardware.

#include "lang/parse_tree.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Opens a long pattern source as `test open dx dy dt long` does; the handle
// or -1 after an error line.
int test_open_long(int cn, int dx, int dy, int dt);

// Seconds between the progress lines of `test timebar` (1 s; tests shorten it).
extern std::chrono::milliseconds test_timebar_step;

// ---- Command handlers of the `test` set ----
// Signature of `test open`; its handler's qualifier bits come from it.
inline constexpr char kTestOpenArgs[] =
    "%d %d %d byte short long float double egg mg-quad int64 = %d";
int do_config(int quals, int cn);
int do_open(int quals, int cn, int dx, int dy, int dt);
int do_close(int quals, int cn, int handle);
int do_ok(int quals, int cn, int code);
int do_error(int quals, int cn);
int do_timebar(int quals, int cn);
std::optional<std::string> do_return_ok_string(int quals, int cn);
std::optional<std::string> do_return_error_string(int quals, int cn); // no string: an error
int test_print_double1(int quals, int cn, const char *s);
int test_print_double2(int quals, int cn, const char *s, int a);
int test_print_double3(int quals, int cn, const char *s, int a, int b);
int test_print_double4(int quals, int cn, const char *s, int a, int b, int c);
int test_print_double5(int quals, int cn, const char *s, int a, int b, int c, const char *s2);
int test_print_double6(int quals, int cn, const char *s, int a, int b, int c, int d,
                       const char *s2);
int test_print_double7(int quals, int cn, const char *s, int a, int b, int c, int d, int e,
                       const char *s2);
int test_print_double8(int quals, int cn, const char *s, int a, int b, int c, int d, int e, int f,
                       const char *s2);
