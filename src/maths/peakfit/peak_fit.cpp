// Constraints of peak fits: the element line tables and the builder of a
// command's constraint from its keywords.
#include "maths/peakfit/peak_fit.h"

#include "session_api/session_api.h"

#include <cstring>
#include <initializer_list>
#include <utility>

// An entry's place in the list is the index of the output it names, from "posn" at 0 to
// "mca_total" at 11, so inserting or moving a name shifts the meaning of those after it.
const char *const peak_fit_func_names[PEAK_FIT_NUM_OUTPUTS] = {"posn",
                                                               "height",
                                                               "sigma",
                                                               "lor_wid",
                                                               "lor_frac",
                                                               "eng_cal",
                                                               "fwhm_codes",
                                                               "fwhm_kev",
                                                               "valley_peak",
                                                               "tail_total",
                                                               "peaks_total",
                                                               "mca_total",
                                                               "",
                                                               "",
                                                               "",
                                                               ""};

namespace {

// A table of peaks given as (line energy keV, relative height, peak flags).
PeakFitConstraint lines(int fit_flags, std::initializer_list<PeakFitSeed> peaks) {
    // num_peaks serves as the write index and ends as the number of lines stored. Nothing here
    // checks it against the size of the peak array, so a table must not list more than
    // PEAK_FIT_MAX_PEAKS lines.
    PeakFitConstraint c;
    c.lor_frac = 0.5;
    c.fit_flags = fit_flags;
    for (const PeakFitSeed &p : peaks) c.peak[static_cast<std::size_t>(c.num_peaks++)] = p;
    return c;
}

} // namespace

// The order of the rows matters: bit k of the element keywords selects row k, and row 0 is the
// default when neither an element nor a peak is given. Rows inserted in the middle would change
// what the keywords select. The element name must not be null because the lookup compares it
// directly, whereas an alias may be. Heights are relative to the first line of the row, which is
// 1.0: Fe55 has 5.895 keV at 1.0 and 6.4904 keV at 0.17.
const std::array<PeakFitTable, 23> peak_fit_tables = {{
    {"fe55", "Fe55", "Mn", lines(2, {{5.895, 1.0, 0}, {6.4904, 0.17, 0}})},
    {"fe", "Fe", nullptr, lines(2, {{6.399213333333333, 1.0, 0}, {7.05798, 0.1435, 0}})},
    {"pt", "Pt", nullptr,
     lines(
         2,
         {{9.434322522522521, 1.0, 0}, {11.0707, 0.05, 0}, {11.2505, 0.23, 0}, {12.942, 0.05, 0}})},
    {"mo", "Mo", nullptr,
     lines(2, {{17.443405263157896, 1.0, 0}, {19.6083, 0.15, 0}, {19.96, 0.05, 0}})},
    {"br", "Br", nullptr,
     lines(2, {{11.908263157894735, 1.0, 0}, {13.4701, 0.03, 0}, {13.289666666666667, 0.3, 0}})},
    {"cu", "Cu", nullptr, lines(2, {{8.041157894736841, 1.0, 0}, {8.904, 0.15, 0}})},
    {"au", "Au", nullptr,
     lines(2,
           {{9.704576576576576, 1.0, 0}, {11.442, 0.07, 0}, {11.584, 0.03, 0}, {8.494, 0.05, 0}})},
    {"zr", "Zr", nullptr, lines(2, {{15.743315789473684, 1.0, 0}, {17.69358823529412, 0.2, 0}})},
    {"pd", "Pd", nullptr, lines(2, {{21.12361437908497, 1.0, 0}, {23.880428571428574, 0.2, 0}})},
    {"sb", "Sb", nullptr, lines(2, {{26.272745098039216, 1.0, 0}, {29.808, 0.2, 0}})},
    {"se", "Se", nullptr, lines(2, {{11.207797385620916, 1.0, 0}, {12.508060606060608, 0.2, 0}})},
    {"sn", "Sn", nullptr,
     lines(2, {{25.272, 1.0, 0},
               {25.044, 0.53, PEAK_FLAG_LINK_HGT | PEAK_FLAG_OVERLAP_HGT},
               {28.473666666666663, 0.3, 0},
               {29.122, 0.05, 0}})},
    {"ti", "Ti", nullptr, lines(2, {{4.508921568627451, 1.0, 0}, {4.932, 0.2, 0}})},
    {"co", "Co", nullptr, lines(2, {{6.924868421052631, 1.0, 0}, {7.649, 0.25, 0}})},
    {"zn", "Zn", nullptr, lines(2, {{8.631131578947368, 1.0, 0}, {9.570333333333334, 0.25, 0}})},
    {"ar", "Ar", nullptr, lines(2, {{2.9573071895424836, 1.0, 0}, {3.19, 0.2, 0}})},
    {"mg", "Mg", nullptr, lines(2, {{1.253, 1.0, 0}, {1.302, 0.2, 0}})},
    {nullptr, "Al", nullptr, lines(2, {{1.4866666666666666, 1.0, 0}, {1.557, 0.2, 0}})},
    {nullptr, "Y", nullptr, lines(2, {{14.931999999999999, 1.0, 0}, {16.766176470588235, 0.2, 0}})},
    {nullptr, "Pb-l3", nullptr,
     lines(2, {{10.545727272727273, 1.0, 0}, {12.625, 0.15, 0}, {9.185, 0.1, 0}})},
    {nullptr, "Ni", nullptr, lines(2, {{7.472258278145695, 1.0, 0}, {8.265, 0.2, 0}})},
    {nullptr, "V", nullptr, lines(2, {{4.949298013245033, 1.0, 0}, {5.427, 0.2, 0}})},
    {nullptr, "ng", nullptr,
     lines(PEAK_FIT_EACH_POSN | PEAK_FIT_EACH_HGT | PEAK_FIT_EACH_SIGMA | PEAK_FIT_NO_LOR |
               PEAK_FIT_NEUTRON_GAMMA,
           {{1.0, 1.0, 0}, {0.5, 0.1, 0}})},
}};

// Chooses the starting constraint in order of precedence: an element name, then a single element
// keyword, then the user's peaks alone, then the default row. When a table was used, the user's
// peaks are added to it. A refused combination prints an error line and returns an empty optional,
// never a partly built constraint.
std::optional<PeakFitConstraint> peak_fit_constraint_options(const PeakFitConstraintOptions &o,
                                                             int cn) {
    auto peak_given = [&](int k) { return o.peak_kev[static_cast<std::size_t>(k)].has_value(); };
    // Dereferences the optional without a test, so it may be called only after peak_given(k) has
    // returned true.
    auto peak_kev = [&](int k) { return *o.peak_kev[static_cast<std::size_t>(k)]; };

    PeakFitConstraint c;
    bool table = true;
    // A name takes precedence over the keyword bits, which are not even looked at in this case.
    if (o.element) {
        const char *name = o.element->c_str();
        const PeakFitTable *found = nullptr;
        // Names must match exactly, including case. The loop runs on after a match, so if two rows
        // shared a name or alias, the later one would be used.
        for (const PeakFitTable &t : peak_fit_tables)
            if (std::strcmp(name, t.element) == 0 || (t.alias && std::strcmp(name, t.alias) == 0))
                found = &t;
        if (!found) {
            sv_printf(cn, "! ERROR: Cannot identify element name '%s'\n", name);
            return std::nullopt;
        }
        // This is a copy, so the peaks and flags added below do not alter the shared table.
        c = found->table;
    } else {
        int chosen = -1, count = 0;
        // Counts the bits set and remembers the highest. If only bit 2 is set, chosen is 2 and
        // count is 1, which selects the Pt row. The number of keywords must not exceed the number
        // of rows.
        for (int k = 0; k < PEAK_FIT_NUM_ELEMENT_KEYWORDS; ++k)
            if (o.element_keywords >> k & 1) {
                chosen = k;
                ++count;
            }
        bool any_peak = false;
        for (int k = 0; k < PEAK_FIT_NUM_USER_PEAKS; ++k) any_peak = any_peak || peak_given(k);
        if (count > 1) {
            sv_printf(cn, "! Please specify at most 1 element qualifier or use the element 'Xx' "
                          "qualifier\n");
            return std::nullopt;
        }
        // User peaks suppress the default row but not a keyword: a keyword with peaks extends that
        // element's table, while peaks without a keyword are built into a constraint of their own
        // below.
        if (count == 1)
            c = peak_fit_tables[static_cast<std::size_t>(chosen)].table;
        else if (!any_peak)
            c = peak_fit_tables[0].table;
        else
            table = false;
    }

    if (!table) {
        // User peaks only: peak0, peak1, ... without gaps, all heights free.
        int n = 0;
        // Set at the first absent peak; any peak given after it is an error. With peak0 and peak2
        // but no peak1, the message names 2, the peak found after the gap. Absent peaks at the end
        // are fine.
        bool missing = false;
        for (int k = 0; k < PEAK_FIT_NUM_USER_PEAKS; ++k) {
            if (!peak_given(k)) {
                missing = true;
                continue;
            }
            if (missing) {
                sv_printf(cn, "! ERROR: Please supply peaks 0..1 without gaps, gap at %d\n", k);
                return std::nullopt;
            }
            // All user peaks start at the same height, since none is known to be the main line.
            c.peak[static_cast<std::size_t>(n++)] = {peak_kev(k), 1.0, 0};
        }
        c.num_peaks = n;
        // Replaces the flags instead of adding to them, as there is no table whose flags should be
        // kept.
        c.fit_flags = PEAK_FIT_EACH_HGT;
        c.lor_frac = 0.5;
        return c;
    }

    // User peaks given with a table are appended to it, gaps allowed.
    int extra = 0;
    for (int k = 0; k < PEAK_FIT_NUM_USER_PEAKS; ++k) extra += peak_given(k) ? 1 : 0;
    // The peaks are counted before the first is stored, so the appending loop cannot run past the
    // end of the array. Reaching exactly PEAK_FIT_MAX_PEAKS is allowed.
    if (c.num_peaks + extra > PEAK_FIT_MAX_PEAKS) {
        sv_printf(cn, "! ERROR: Too many peaks (%d), at most %d\n", c.num_peaks + extra,
                  PEAK_FIT_MAX_PEAKS);
        return std::nullopt;
    }
    for (int k = 0; k < PEAK_FIT_NUM_USER_PEAKS; ++k) {
        if (!peak_given(k)) continue;
        // An added peak starts at 0.3 on the table's scale, where the main line is 1.0. It takes
        // the next free slot whatever its keyword number: peak1 alone, added to the two Fe55
        // lines, goes into slot 2 and makes num_peaks 3.
        c.peak[static_cast<std::size_t>(c.num_peaks++)] = {peak_kev(k), 0.3, 0};
        sv_printf(cn,
                  "# Added user peak to element specific peak, num_peaks = %d, posn[0]=%g "
                  "[posn][num_peaks-1]=%g\n",
                  c.num_peaks, c.peak[0].rel_posn,
                  c.peak[static_cast<std::size_t>(c.num_peaks - 1)].rel_posn);
    }
    // The options are merged into the flags that came with the table, which stay set.
    if (o.no_lor) c.fit_flags |= PEAK_FIT_NO_LOR;
    if (o.by_top_sum) c.fit_flags |= PEAK_FIT_SUM_NEIGHBOURS;
    return c;
}
