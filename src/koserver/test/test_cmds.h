#pragma once
// Handlers of the `test` command set: test sources opened and closed, and
// commands that return fixed results, errors, strings, progress lines and
// printed doubles, for exercising the server and its clients without
// hardware.

#include <chrono>
#include <optional>
#include <string>

// Signature of `test open`; its handler's qualifier bits come from it.
inline constexpr char kTestOpenArgs[] =
    "%d %d %d byte short long float double egg mg-quad int64 = %d";

// Seconds between the progress lines of `test timebar` (1 s; tests shorten it).
extern std::chrono::milliseconds test_timebar_step;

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
