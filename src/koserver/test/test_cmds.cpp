// Handlers of the `test` command set: they decode their qualifiers and call
// the test sources of the unified library, or answer fixed results.

#include "koserver/test/test_cmds.h"

#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/sources/test_source.h"

#include <thread>

// Read afresh before each wait, so a new value takes effect from the next progress line.
std::chrono::milliseconds test_timebar_step{1000};

namespace {

// These flags are taken from the signature at compile time and so follow any reordering of its
// qualifiers.
constexpr int Q_BYTE = ko::lang::pt_qual_bit(kTestOpenArgs, "byte");
constexpr int Q_SHORT = ko::lang::pt_qual_bit(kTestOpenArgs, "short");
constexpr int Q_LONG = ko::lang::pt_qual_bit(kTestOpenArgs, "long");
constexpr int Q_FLOAT = ko::lang::pt_qual_bit(kTestOpenArgs, "float");
constexpr int Q_DOUBLE = ko::lang::pt_qual_bit(kTestOpenArgs, "double");
constexpr int Q_EGG = ko::lang::pt_qual_bit(kTestOpenArgs, "egg");
constexpr int Q_MGQUAD = ko::lang::pt_qual_bit(kTestOpenArgs, "mg-quad");
constexpr int Q_INT64 = ko::lang::pt_qual_bit(kTestOpenArgs, "int64");

// The qualifier sets `test open` takes, and the pattern of each.
struct OpenKind {
    // The complete set of qualifiers, not a minimum: do_open compares it for equality.
    int quals;
    TestPattern pattern;
};
// egg is a variant of long or float, and mg-quad of long only. Any set not listed, such as double
// with egg or egg alone, is refused.
constexpr OpenKind kOpenKinds[] = {
    {Q_BYTE, TestPattern::byte_int},
    {Q_SHORT, TestPattern::short_int},
    {Q_LONG, TestPattern::long_int},
    {Q_FLOAT, TestPattern::float_real},
    {Q_DOUBLE, TestPattern::double_real},
    {Q_LONG | Q_EGG, TestPattern::egg_long},
    {Q_FLOAT | Q_EGG, TestPattern::egg_float},
    {Q_LONG | Q_MGQUAD, TestPattern::microgap},
    {Q_INT64, TestPattern::int64},
};

// The two constants are fixed so that a client can compare the printed text exactly: %g gives
// 1.023 and 2.047.
int print_double(int cn) {
    sv_printf(cn, "# a = %g\n", 1.023);
    sv_printf(cn, "# b = %g\n", 2.047);
    return 0;
}

} // namespace

int do_config(int, int) {
    return 0;
}

// The first row equal to the given qualifiers decides the pattern; the test source's own result is
// then the command's result. With no qualifier no row matches, and the error line follows.
int do_open(int quals, int cn, int dx, int dy, int dt) {
    for (const OpenKind &k : kOpenKinds)
        if (k.quals == quals) return test_source_open(cn, k.pattern, dx, dy, dt);
    sv_printf(cn, "! Must specify one and only one of byte, short, long, float or double.\n");
    return -1;
}

int do_close(int, int cn, int handle) {
    return test_source_close(cn, handle);
}

// The code comes back as given, so a negative one makes this command return a negative result
// despite its OK line.
int do_ok(int, int cn, int code) {
    sv_printf(cn, "# OK command recognized. Returning %d.\n", code);
    return code;
}

int do_error(int, int cn) {
    sv_printf(cn, "! Error command recognized. Returning %d.\n", -1);
    return -1;
}

// The wait follows each line, the last one included, so an undisturbed run takes eleven steps: 11
// seconds at the default step.
int do_timebar(int, int cn) {
    for (int i = 0; i <= 10; ++i) {
        sv_printf(cn, "@ %d 10\n", i);
        // The stop is asked for only after this wait, so it can be noticed up to one step late. A
        // stop seen after the last line still gives -1.
        std::this_thread::sleep_for(test_timebar_step);
        // ^C, or the client has gone.
        if (sv_should_stop()) return -1;
    }
    return 0;
}

// Together with the next handler this shows both outcomes of a command that returns a string: a
// value here, no value there.
std::optional<std::string> do_return_ok_string(int, int cn) {
    sv_printf(cn, "# OK: Returning a successful message in a string.\n");
    return "This command was successful.";
}

std::optional<std::string> do_return_error_string(int, int cn) {
    sv_printf(cn, "# Returning a NULL pointer, which would indicate an error.\n");
    // An absent string is the error; an empty one would still be a value.
    return std::nullopt;
}

// This handler and the seven below ignore every argument but the connection and print the same two
// constants. They differ only in the number and types of their parameters, which must agree with
// the signatures in test_tree.
int test_print_double1(int, int cn, const char *) {
    return print_double(cn);
}
int test_print_double2(int, int cn, const char *, int) {
    return print_double(cn);
}
int test_print_double3(int, int cn, const char *, int, int) {
    return print_double(cn);
}
int test_print_double4(int, int cn, const char *, int, int, int) {
    return print_double(cn);
}
// From here on a second string follows the integers, so the parameter lists mix types after a run
// of integers.
int test_print_double5(int, int cn, const char *, int, int, int, const char *) {
    return print_double(cn);
}
int test_print_double6(int, int cn, const char *, int, int, int, int, const char *) {
    return print_double(cn);
}
int test_print_double7(int, int cn, const char *, int, int, int, int, int, const char *) {
    return print_double(cn);
}
int test_print_double8(int, int cn, const char *, int, int, int, int, int, int, const char *) {
    return print_double(cn);
}
