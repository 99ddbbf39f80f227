// Command-table rows: signature compilation and the typed handler adapter.
#include "lang/parse_tree.h"

#include <gtest/gtest.h>

#include <string>

using ko::lang::pt_parse_signature;

namespace {

// One signature and what it must compile to. `opt_start` is the index of the first argument after
// the `+`, so "%s + %v" gives 1 and "+%d" gives 0; `ret` is 0 when the signature has no `=` part.
struct SigCase {
    const char *sig;
    const char *types; // argument letters
    int opt_start;     // -1: none
    const char *quals; // "name:qtype ..." with '-' for a flag
    char ret;
};

// Flattens the qualifiers into one string in signature order, so a whole set compares at once: "%g
// = %d" with `quiet` gives "quiet:-", and "of %d" gives "of:d".
std::string quals_of(const ko::lang::pt_signature &s) {
    std::string out;
    for (int j = 0; j < s.nr_quals; ++j) {
        if (!out.empty()) out += ' ';
        out += std::string(s.names[static_cast<std::size_t>(j)]) + ':';
        char q = s.qtype[static_cast<std::size_t>(j)];
        // A zero `qtype` marks a qualifier that takes no value.
        out += q ? q : '-';
    }
    return out;
}

TEST(LangSignature, WellFormedSignaturesCompile) {
    const SigCase cases[] = {
        {"", "", -1, "", 0},
        {"%s %s = %d", "ss", -1, "", 'd'},
        {"+%d = %d", "d", 0, "", 'd'},
        {"%g quiet = %d", "g", -1, "quiet:-", 'd'},
        {"of %d = %d", "", -1, "of:d", 'd'},
        {"%s %d %d + %d local global ", "sddd", 3, "local:- global:-", 0},
        {"%d + %s %d mult1d div1d poly1d chebyshev1d %g = %d", "dsd", 1,
         "mult1d:- div1d:- poly1d:- chebyshev1d:g", 'd'},
        {"%s + %v %v file %s, append = %s", "svv", 1, "file:s", 0}, // see below
        {"%f to-module %s start-ang %g = %q", "f", -1, "to-module:s start-ang:g", 'q'},
        {"on off", "", -1, "on:- off:-", 0},
        {"= %g", "", -1, "", 'g'},
    };
    for (const auto &c : cases) {
        const auto s = pt_parse_signature(c.sig);
        // A row with a comma only has to fail; its other columns are not compared.
        if (std::string(c.sig).find(',') != std::string::npos) {
            // A comma is not part of the signature language.
            EXPECT_NE(s.error, nullptr) << c.sig;
            continue;
        }
        ASSERT_EQ(s.error, nullptr) << c.sig << " at " << s.error_pos;
        // The length comes from `nr_args`, so letters past the last argument cannot enter the
        // comparison.
        EXPECT_EQ(std::string(s.type.data(), static_cast<std::size_t>(s.nr_args)), c.types)
            << c.sig;
        EXPECT_EQ(s.opt_start, c.opt_start) << c.sig;
        EXPECT_EQ(quals_of(s), c.quals) << c.sig;
        EXPECT_EQ(s.return_type, c.ret) << c.sig;
    }
}

// Qualifier bits come from the row's own signature, counted from zero after
// the arguments; values and the result do not shift them.
constexpr const char kQualSig[] = "%d +%d raw long %d from %s to-local = %d";
// Checked while compiling, so these lookups must stay usable in constant expressions. `from` holds
// index 2, which puts `to-local` at bit 3.
static_assert(ko::lang::pt_qual_index(kQualSig, "raw") == 0);
static_assert(ko::lang::pt_qual_bit(kQualSig, "long") == 1 << 1);
static_assert(ko::lang::pt_qual_bit(kQualSig, "to-local") == 1 << 3);

TEST(LangSignature, MalformedSignaturesPointAtTheFault) {
    // Positions are zero-based offsets into the signature. In "%d + %d + %d" the second `+` is at
    // 8; for a lone "=" the fault is at 1, the end of the text, where the result type is due.
    const std::pair<const char *, int> cases[] = {
        {"%x", 1},
        {"%d + %d + %d", 8},
        {"%d quiet %d %s", 12},
        {"= %d %d", 5},
        {"=", 1},
        {"= d", 2},
        {"quiet %v", 7},
        {"%d 3", 3},
        {"on = %s extra", 8},
        {"%d = %v", 6},
    };
    for (auto [sig, pos] : cases) {
        const auto s = pt_parse_signature(sig);
        ASSERT_NE(s.error, nullptr) << sig;
        EXPECT_EQ(s.error_pos, pos) << sig;
    }
    std::string many;
    // A handler receives its qualifiers as bits of one int, and 33 distinct names do not fit in 32
    // bits.
    for (int i = 0; i < 33; ++i) many.append("q").append(std::to_string(i)).append(" ");
    EXPECT_NE(pt_parse_signature(many).error, nullptr);
    std::string args;
    for (int i = 0; i < 101; ++i) args += "%d ";
    EXPECT_NE(pt_parse_signature(args).error, nullptr);
}

TEST(LangSignature, HandlerShapeMustMatch) {
    using ko::lang::pt_signature_mismatch;
    // `params` has one letter for each handler parameter after `quals` and `cn`, and `ok` means no
    // mismatch is reported. %f and %g both match 'g', and a %q result matches 's'. A run of %v
    // collapses into a single 'v', the span, so no fixed argument may follow it. A handler may
    // return a number the signature does not declare, but a declared result must be returned.
    struct Case {
        const char *sig, *params;
        char ret;
        bool ok;
    } cases[] = {
        {"%s %d = %d", "sd", 'd', true},
        {"%s %d = %d", "ds", 'd', false},
        {"%g %f = %g", "gg", 'g', true},
        {"%g = %d", "g", 'g', false},
        {"%s", "s", 0, true},
        {"%s", "s", 'd', true},
        {"%s = %d", "s", 0, false},
        {"= %q", "", 's', true},
        {"%s + %v %v = %s", "sv", 's', true},
        {"%v %d", "vd", 'd', false},
        {"%s + %v %v = %s", "s", 's', false},
        {"%d", "dd", 'd', false},
    };
    for (const auto &c : cases) {
        const char *why = pt_signature_mismatch(pt_parse_signature(c.sig), c.params, c.ret);
        EXPECT_EQ(why == nullptr, c.ok) << c.sig << " / " << c.params;
    }
}

// Gives each input its own decimal place, so a swapped or lost argument changes the sum. This
// works only while the inputs stay small; `x` is truncated, so 3.7 adds 3000.
int typed_handler(int quals, int cn, const char *name, int n, double x) {
    return quals + cn * 10 + n * 100 + static_cast<int>(x) * 1000 + (name ? 10000 : 0);
}
std::optional<std::string> values_handler(int, int, const char *fmt,
                                          std::span<const pt_value> values) {
    // Echoes the type letters in the order received, which shows both how many values the span
    // holds and their order.
    std::string out = fmt ? fmt : "(none)";
    for (const auto &v : values) out += std::string(1, v.type);
    return out;
}

TEST(LangTableAdapter, CallsTypedHandlersInSignatureOrder) {
    PARSE_TREE rows[] = {
        PT_COMMAND("t", "help", "", "%s %d + %g = %d", typed_handler),
        PT_COMMAND("v", "help", "", "%s + %v %v %v = %s", values_handler),
        PT_END,
    };
    std::vector<pt_value> a(3);
    a[0].type = 's';
    // Moved in from a temporary: GCC 12 at -O3 misreports assigning a literal
    // to this fresh string as an overlapping copy (-Wrestrict).
    a[0].StringValue = std::string("x");
    a[1].type = 'd';
    a[1].IntValue = 2;
    // Only the value is set here, not `type`; the 3000 in the expected sum shows that the number
    // still arrives.
    a[2].DoubleValue = 3.7;
    pt_result r = rows[0].fn.call(1, 4, a);
    EXPECT_EQ(r.type, 'd');
    EXPECT_EQ(r.IntValue, 1 + 40 + 200 + 3000 + 10000);
    a[0].type = 0; // optional string not given reaches the handler as null
    // 200 + 3000 without the 10000 of a non-null name: `type` decides, although `StringValue`
    // still holds "x".
    EXPECT_EQ(rows[0].fn.call(0, 0, a).IntValue, 3200);

    // One %s and two of the three possible %v, so the span must hold two values: "f" followed by
    // 'd' and 's' gives "fds".
    std::vector<pt_value> v(3);
    v[0].type = 's';
    v[0].StringValue = std::string("f");
    v[1].type = 'd';
    v[2].type = 's';
    r = rows[1].fn.call(0, 0, v);
    EXPECT_EQ(r.type, 's');
    EXPECT_EQ(r.StringValue, "fds");
    ASSERT_NE(_xx_parse_args(&rows[1]), nullptr);
    const _pt_args &c = *_xx_parse_args(&rows[1]);
    EXPECT_EQ(c.type, "svvv");
    EXPECT_EQ(c.opt_start, 1);
    // Each %v counts along with the %s, since a value may be a string: 1 + 3 = 4.
    EXPECT_EQ(c.nr_strings, 4);
}

} // namespace
