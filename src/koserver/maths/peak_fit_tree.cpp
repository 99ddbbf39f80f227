// `peak-fit`: fits of the peaks of fluorescence spectra held in modules or
// read through unified handles.
#include "koserver/maths/peak_fit_tree.h"

#include "maths/peakfit/peak_fit_commands.h"
#include "maths/peakfit/peak_fit_solver.h"
#include "session_api/session_api.h"

#include <array>
#include <string_view>

namespace {

// Shared tail of both fit signatures. It ends with the "= %d" result part, so it has to come last.
// peak0 to peak7 and fe55 to mg must stay unbroken runs, because constraint_options reaches them
// by adding to the first index.
#define PEAK_FIT_CONSTRAINT_ARGS                                                                   \
    "peak0 %g peak1 %g peak2 %g peak3 %g peak4 %g peak5 %g peak6 %g peak7 %g fe55 fe pt mo br cu " \
    "au zr pd sb se sn ti co zn ar mg element %s no-lor by-top-sum = %d"
// Help entries are matched to arguments by position and split at each slash, so a keyword added
// above needs its text at the same place here, and no entry may contain a slash itself.
#define PEAK_FIT_CONSTRAINT_HELP                                                                   \
    "Peak 0 Energy (keV)/Peak 1 Energy (keV)/Peak 2 Energy (keV)/Peak 3 Energy (keV)/Peak 4 "      \
    "Energy (keV)/Peak 5 Energy (keV)/Peak 6 Energy (keV)/Peak 7 Energy (keV)/Fe55 Radioactive "   \
    "source/Iron Foil/Platinum foil l lines/Molybdenum Foil/Bromine Solution/Copper/Gold/"         \
    "Zirconium/Palladium/Antimony/Selenium/Tin (sn)/Titanium/Cobalt/Zinc/Argon/Magnesium/Named "   \
    "elements (Ni, V, Y, Al, Pb-l3)/No Lorenzian tails/Sum neighbours if insufficient counts"

// The signatures are named arrays because constraint_options takes one as a reference template
// argument, which a string literal cannot be. Handler and table row use the same array, so bits
// and parsing agree.
constexpr char kModuleArgs[] = "%s %s + %d %d first-eng %d last-eng %d  " PEAK_FIT_CONSTRAINT_ARGS;
// Four keywords plus the 28 shared ones use bits 0 to 31: x is 0, width 3, peak0 4, fe55 12 and
// by-top-sum 31. That fills a 32-bit int, so this row has no room for another qualifier.
constexpr char kUnifiedArgs[] = "%d %d %d %d %d %d %d %s x y t width %g  " PEAK_FIT_CONSTRAINT_ARGS;
constexpr char kDebugArgs[] = "%d pass %d = %d";
constexpr char kMaxThreadsArgs[] = "%d = %d";

using ko::lang::pt_qual_index;

bool given(int quals, int index) {
    // Shifting the bit down and masking it also works for bit 31, the sign bit, which by-top-sum
    // occupies in the unified row. A test for a result greater than zero would miss it.
    return (quals >> index & 1) != 0;
}

// The element keywords, in the order of peak_fit_tables.
constexpr std::array<std::string_view, PEAK_FIT_NUM_ELEMENT_KEYWORDS> kElementKeywords{
    "fe55", "fe", "pt", "mo", "br", "cu", "au", "zr", "pd",
    "sb",   "se", "sn", "ti", "co", "zn", "ar", "mg"};

// Whether the element keywords of `Sig` follow one another in table order.
template <const auto &Sig> consteval bool element_keywords_in_table_order() {
    // Compares the position of each keyword with first + k: cu is entry 5, so it must stand five
    // places after fe55.
    const int first = pt_qual_index(Sig, kElementKeywords[0]);
    for (std::size_t k = 0; k < kElementKeywords.size(); ++k)
        if (pt_qual_index(Sig, kElementKeywords[k]) != first + static_cast<int>(k)) return false;
    return true;
}

// The constraint keywords of the row with signature `Sig` (the block that
// both fit rows end with).
template <const auto &Sig> PeakFitConstraintOptions constraint_options(int quals) {
    // Peak k is read from slot kPeak0 + k. The assertion below checks the distance from peak0 to
    // peak7, not the order of the ones between.
    constexpr int kPeak0 = pt_qual_index(Sig, "peak0");
    static_assert(pt_qual_index(Sig, "peak7") == kPeak0 + PEAK_FIT_NUM_USER_PEAKS - 1);
    // Bit k of element_keywords is entry k of peak_fit_tables.
    static_assert(element_keywords_in_table_order<Sig>());
    constexpr int kFe55 = pt_qual_index(Sig, "fe55");
    constexpr int kElement = pt_qual_index(Sig, "element");
    // Peaks that were not typed keep their default entry, so gaps are allowed: peak0 and peak3
    // fill entries 0 and 3 and leave 1 and 2 alone.
    PeakFitConstraintOptions o;
    for (int k = 0; k < PEAK_FIT_NUM_USER_PEAKS; ++k)
        if (given(quals, kPeak0 + k))
            o.peak_kev[static_cast<std::size_t>(k)] = Qualifier[kPeak0 + k].DoubleArg;
    // Moves fe55 down to bit 0 and cuts off element, no-lor and by-top-sum, which lie above the
    // run. In the module row fe is bit 11 and fe55 bit 10, so fe alone gives 2048 >> 10, which is
    // 2: entry 1 of the table. The cast keeps the sign bit from being copied downwards.
    o.element_keywords =
        (static_cast<unsigned>(quals) >> kFe55) & ((1u << PEAK_FIT_NUM_ELEMENT_KEYWORDS) - 1);
    if (given(quals, kElement)) o.element = Qualifier[kElement].StringArg;
    o.no_lor = given(quals, pt_qual_index(Sig, "no-lor"));
    o.by_top_sum = given(quals, pt_qual_index(Sig, "by-top-sum"));
    return o;
}

} // namespace

// first_eng and last_eng are set separately, so one may be typed without the other; the missing
// one keeps its PeakFitModuleOptions default.
int peak_fit_module(int quals, int cn, const char *source, const char *result, int first_row,
                    int last_row) {
    constexpr int kFirstEng = pt_qual_index(kModuleArgs, "first-eng");
    constexpr int kLastEng = pt_qual_index(kModuleArgs, "last-eng");
    PeakFitModuleOptions o;
    if (given(quals, kFirstEng)) o.first_eng = Qualifier[kFirstEng].IntArg;
    if (given(quals, kLastEng)) o.last_eng = Qualifier[kLastEng].IntArg;
    o.constraint = constraint_options<kModuleArgs>(quals);
    return peak_fit_module_run(o, cn, source, result, first_row, last_row);
}

// Same pattern as peak_fit_module, with the constraints decoded from kUnifiedArgs, where the
// shared block starts two bits higher.
int peak_fit_unified(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2,
                     const char *result) {
    constexpr int kWidth = pt_qual_index(kUnifiedArgs, "width");
    PeakFitUnifiedOptions o;
    o.x = given(quals, pt_qual_index(kUnifiedArgs, "x"));
    o.y = given(quals, pt_qual_index(kUnifiedArgs, "y"));
    o.t = given(quals, pt_qual_index(kUnifiedArgs, "t"));
    if (given(quals, kWidth)) o.width = Qualifier[kWidth].DoubleArg;
    o.constraint = constraint_options<kUnifiedArgs>(quals);
    return peak_fit_unified_run(o, cn, handle, x1, y1, t1, x2, y2, t2, result);
}

// Both settings are globals and last until they are changed again. Leaving pass out changes the
// level and keeps the earlier single-pass setting.
int peak_fit_set_debug(int quals, int cn, int level) {
    constexpr int kPass = pt_qual_index(kDebugArgs, "pass");
    if (given(quals, kPass)) {
        const int pass = Qualifier[kPass].IntArg;
        // Checked before either global is written, so a refused pass leaves the old level in force
        // too.
        if (pass < -1 || pass > 8) {
            sv_printf(cn, "! ERROR: Single pass must be -1 or 0..8, not %d\n", pass);
            return -1;
        }
        peak_fit_single_pass = pass;
    }
    peak_fit_debug = level;
    return 0;
}

int peak_fit_set_max_threads(int /*quals*/, int cn, int threads) {
    // A refused number leaves the earlier limit in place. 1 is the lowest value taken and, as the
    // help says, disables threading.
    if (threads < 1 || threads > PEAK_FIT_THREADS_MAX) {
        sv_printf(cn, "! ERROR: Please set max threads in range 1..64\n");
        return -1;
    }
    peak_fit_max_threads = threads;
    return 0;
}

// A handler's parameters after quals and cn must follow the positional arguments of its signature
// in number, type and order. PT_END closes the list, so new rows go above it.
PARSE_TREE peak_fit_tree[] = {
    PT_COMMAND(
        "module", "Peak fit usually fluorescence data in module",
        "Src Module name/Result Module name/First Row (default 0)/Last Row "
        "(Default=first_row)/First energy point to scan for K alpha/Last energy point to scan "
        "for K alpha/" PEAK_FIT_CONSTRAINT_HELP,
        kModuleArgs, peak_fit_module),
    PT_COMMAND(
        "unified", "Peak fit usually fluorescence data from unified read handle",
        "Unified Handle/x1/y1/t1/x2/y2/t2/Result Module name/Use X as Energy/Use Y as "
        "Energy/Use T as Energy/Typical FWHM (in bins) to guide seeding/" PEAK_FIT_CONSTRAINT_HELP,
        kUnifiedArgs, peak_fit_unified),
    PT_COMMAND("debug", "Set debugging message level",
               "New debugging level 0.../Force run of single pass (usually 0..8 only)", kDebugArgs,
               peak_fit_set_debug),
    PT_COMMAND("max-threads", "Set maximum number of thread to use (1 to disable threading)",
               "New maximum number of threads", kMaxThreadsArgs, peak_fit_set_max_threads),
    PT_END,
};
