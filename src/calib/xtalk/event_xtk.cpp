// Event crosstalk signatures from hardware-event averages, and the test
// pattern.

#include "calib/xtalk/event_xtk.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_tables.h"
#include "calib/common/channel_range.h"
#include "calib/common/event_average.h"
#include "calib/common/trigger_timing.h"
#include "calib/xtalk/xtk_map.h"
#include "common/string_printf.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace ko::calib {

namespace {

constexpr std::size_t kRootMax = 100;

// The destinations of the command, after the range checks: false after
// the line.
bool destinations(int cn, int n, const EventXtk &x, int &first, int &last) {
    // The one channel is the source; first and last keep their own words.
    const ChannelWords words{"src", "first", "last"};
    return channel_range(cn, n, ChannelRange{x.chan, x.first, x.last}, first, last, words);
}

int num_chan(int cn, int path) {
    const int n = klv3_get_num_chan(path);
    if (n < 1)
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
    return n;
}

using SignatureRow = ko::datamod::ModuleRow<std::uint32_t>;

bool write_shape(int cn, int path, const std::string &root, std::span<const std::uint32_t> row,
                 int d);

// Row d of the signature module, copied out of it: false after the line.
bool shape_row(int cn, MOD_IMAGE *shape, int d, SignatureRow &row) {
    const std::string why = row.load(shape, d);
    if (why.empty() && row.size() >= kXtkShapeWords) return true;
    sv_printf(cn, "! ERROR: %s\n", why.empty() ? "signature module is too narrow" : why.c_str());
    return false;
}

// Row d of the signature module, written back from its copy, to its file
// and region 13: false after the line.
bool store_shape(int cn, int path, const std::string &root, const SignatureRow &row, int d) {
    if (const std::string why = row.store(); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    return write_shape(cn, path, root, row.span().first(kXtkShapeWords), d);
}

// Row d of the signature module (its copy) to its file and region 13.
bool write_shape(int cn, int path, const std::string &root, std::span<const std::uint32_t> row,
                 int d) {
    if (!write_words_file(cn, ko::string_printf("%s_xtk_%02d.dat", root.c_str(), d), row))
        return false;
    std::vector<std::uint32_t> w(row.begin(), row.end());
    if (klv3::card::write_chan_table(path, d, kRegionXtkShape, 0, w.data(), kXtkShapeWords) < 0) {
        sv_printf(cn, "! Error writing event xtk BRAM, dst %d : %s\n", d, klv3_get_error_message());
        return false;
    }
    return true;
}

// The modules every destination reads or fills.
struct XtkModules {
    MOD_IMAGE *aggressor = nullptr, *map = nullptr, *shape = nullptr;
    MOD_IMAGE3D *summary = nullptr;
};

// An average module must hold more than this many samples from the event
// start on.
constexpr int kMinAfterEvent = 49;
// A source whose aggressor height is this or less gets no signature: the
// signature is divided by it.
constexpr double kMinAggressorHeight = 1.0;
// The summary planes: aggressor height, peak, offset, area, rms.
constexpr int kSummaryPlanes = 5;

// The aggressor averages and the map, then the signature and summary
// modules they give: false after the line.
bool link_xtk_modules(int cn, int n, ko::module::ModuleSet &links, XtkModules &mods) {
    const std::string agg_name = ko::string_printf("aggressor_ave_phase%d_%dx%d", 1, n, n);
    void *agg = links.link(agg_name);
    if (!agg) {
        sv_printf(cn, "! ERROR: Cannot open aggressor average module name %s\n", agg_name.c_str());
        return false;
    }
    ko::datamod::ModuleShape as, ms;
    if (const std::string why = ko::datamod::module_shape(agg, as); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    if (as.nx != n || as.ny != n || as.data_type != DATA_DOUBLE) {
        sv_printf(cn,
                  "! ERROR: Aggressor average module name %s is wrong size. Expected (%d, %d) not "
                  "(%d, %d)\n",
                  agg_name.c_str(), n, n, static_cast<int>(as.nx), static_cast<int>(as.ny));
        return false;
    }
    const std::string map_name = ko::string_printf("xtk_chan_map%d", n);
    void *map = links.link(map_name);
    // The map rows are copied out whole: a map narrower than a region row or
    // with fewer rows than channels is as unusable as none.
    if (!map || !ko::datamod::module_shape(map, ms).empty() || ms.data_type != DATA_LONG ||
        ms.nx < kXtkMapWords || ms.ny < n) {
        sv_printf(cn,
                  "! ERROR: Cannot open xtk map module name %s. Please generate first using "
                  "kelvane3 calib xtk-fixed-map or use xtk-map-auto option\n",
                  map_name.c_str());
        return false;
    }
    mods.aggressor = ko::datamod::image_handle(agg);
    mods.map = ko::datamod::image_handle(map);
    // The signature and summary modules are made once the inputs are found.
    mods.shape = links.make(cn, ko::string_printf("xtk_shape%d", n), kXtkShapeWords, n,
                            "Time and Src", "Channel", 0);
    if (!mods.shape) return false;
    mods.summary = links.make3d(cn, "xtk_summary", n, kXtkSlots, kSummaryPlanes, "Dest", "Mapped",
                                "Agg/Peak/Offset/Area", 2);
    return mods.summary != nullptr;
}

// The figures of one trace after its baseline (the mean of its last
// num_rhs samples) is taken off, in place: the mean of its first num_lhs
// samples, its highest sample (not below 0), its sum over the signature
// slot from the event start and its rms over the whole width.
struct TraceFigures {
    double offset = 0, peak = 0, area = 0, rms = 0;
};
TraceFigures remove_baseline(std::span<double> f, int pre, int num_lhs, int num_rhs) {
    const int width = static_cast<int>(f.size());
    double base = 0;
    for (int i = width - num_rhs; i < width; ++i) base += f[static_cast<std::size_t>(i)];
    base = num_rhs > 0 ? base / num_rhs : 0.0;
    for (double &v : f) v -= base;
    TraceFigures r;
    double sum2 = 0;
    for (int i = 0; i < num_lhs; ++i) r.offset += f[static_cast<std::size_t>(i)];
    r.offset = num_lhs > 0 ? r.offset / num_lhs : 0.0;
    for (const double v : f) {
        r.peak = std::max(r.peak, v);
        sum2 += v * v;
    }
    for (int i = pre; i < std::min(pre + kXtkSlotWords, width); ++i)
        r.area += f[static_cast<std::size_t>(i)];
    r.rms = std::sqrt(sum2 / width);
    return r;
}

// Row s of the average module `name`, less the straight line the maths
// command fits to its servo ramp (samples 0..fit_ramp): the difference is left in
// row n, and copied into `res`.  False after the line when the fit fails.
bool remove_fit_ramp(int cn, const std::string &name, MOD_IMAGE *ave, int n, int s, int fit_ramp,
                     AverageRow &res) {
    if (!run_line_fit(cn, name, 0, fit_ramp, s, n + 1)) return false;
    AverageRow f, fit;
    if (!read_average_row(cn, ave, s, f) || !read_average_row(cn, ave, n + 1, fit) ||
        !read_average_row(cn, ave, n, res))
        return false;
    const int width = std::min({f.size(), fit.size(), res.size()});
    for (int i = 0; i < width; ++i) res[i] = f[i] - fit[i];
    return write_average_row(cn, res);
}

// Slot k of destination d from the trace of its mapped source s: the
// summary figures, and the signature words scaled to the source's
// aggressor height.  False after the line.
bool fill_slot(int cn, const EventXtk &x, const std::string &name, MOD_IMAGE *ave, int n, int d,
               int k, int s, const XtkModules &mods, std::uint32_t *slot) {
    const int pre = x.pre, pre_samples = x.pre_samples, fit_ramp = x.fit_ramp;
    AverageRow row;
    if (fit_ramp >= 0 ? !remove_fit_ramp(cn, name, ave, n, s, fit_ramp, row)
                      : !read_average_row(cn, ave, s, row))
        return false;
    const int width = row.size();
    const double *f = row.data();
    // The level comes off the trace in the module too.
    const TraceFigures fig = remove_baseline(row.span(), pre, pre / 4, (width - pre) / 4);
    if (!write_average_row(cn, row)) return false;
    double height = 0;
    std::string why = ko::datamod::read_cell(mods.aggressor, s, d, 0, height);
    const double figures[kSummaryPlanes] = {height, fig.peak, fig.offset, fig.area, fig.rms};
    for (int z = 0; why.empty() && z < kSummaryPlanes; ++z)
        why = ko::datamod::write_cell(mods.summary, d, k, z, figures[z]);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    sv_printf(cn, "# .... Src chan %d aggressor hgt=%g\n", s, height);
    if (height <= kMinAggressorHeight) {
        std::fill(slot, slot + kXtkSlotWords, 0u);
        return true;
    }
    for (int j = 0; j < kXtkSlotWords; ++j)
        slot[j] = static_cast<std::uint32_t>(
            table_word(f[pre - pre_samples + j] * kTableOne / height * x.scale));
    if (x.sum_remaining) {
        // The last word carries all the error after the signature's end.
        double rem = 0;
        if (width + pre_samples - pre > kXtkSlotWords - 1) {
            for (int i = pre - pre_samples + kXtkSlotWords - 1; i < width; ++i) rem += f[i];
            rem *= kTableOne;
        }
        slot[kXtkSlotWords - 1] = static_cast<std::uint32_t>(table_word(rem / height * x.scale));
    }
    return true;
}

// Row d of the map module to its file and region 12.
bool write_map_row(int cn, int path, const std::string &output_root, MOD_IMAGE *map, int d) {
    ko::datamod::ModuleRow<std::uint32_t> row;
    const std::string why = row.load(map, d);
    if (!why.empty() || row.size() < kXtkMapWords) {
        sv_printf(cn, "! ERROR: %s\n", why.empty() ? "xtk map module is too narrow" : why.c_str());
        return false;
    }
    std::vector<std::uint32_t> mrow(row.data(), row.data() + kXtkMapWords);
    if (!write_words_file(cn, ko::string_printf("%s_xtk_map%02d.dat", output_root.c_str(), d),
                          std::span<const std::uint32_t>(mrow)))
        return false;
    if (klv3::card::write_chan_table(path, d, kRegionXtkMap, 0, mrow.data(), kXtkMapWords) < 0) {
        sv_printf(cn, "! Error writing xtk map BRAM, dst %d : %s\n", d, klv3_get_error_message());
        return false;
    }
    return true;
}

// The signatures of destination d from its average module, written with
// its map row: false after the line.
bool destination_signatures(int cn, int path, const std::string &root,
                            const std::string &output_root, const EventXtk &x, int n, int d,
                            const XtkModules &mods) {
    const int pre = x.pre, pre_samples = x.pre_samples;
    ko::module::ModuleSet dest;
    // One row per channel; rows n and n + 1 are working rows for the ramp
    // fit.
    EventAverage expect;
    expect.layout = AverageLayout::RowsOfDoubles;
    expect.rows = n + 2;
    std::string name;
    MOD_IMAGE *ave = open_event_average(cn, dest, root, d, expect, name);
    if (!ave) return false;
    sv_printf(cn, "# Processing chan %d from module %s\n", d, name.c_str());
    ko::datamod::ModuleShape shape;
    if (const std::string why = ko::datamod::module_shape(ave, shape); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    const int width = static_cast<int>(shape.nx);
    if (pre >= width - kMinAfterEvent) {
        sv_printf(cn,
                  "! ERROR: number of samples before event =%d is too large compared to "
                  "module width %d\n",
                  pre, width);
        return false;
    }
    // The signature reads samples pre - pre_samples .. pre - pre_samples + 127 of each trace
    // (in 64 bits: pre_samples is any integer the session gives).
    const long long from = static_cast<long long>(pre) - pre_samples;
    if (from < 0 || from + kXtkSlotWords > width) {
        sv_printf(cn, "! ERROR: signature samples %lld..%lld lie outside module width %d\n", from,
                  from + kXtkSlotWords - 1, width);
        return false;
    }
    SignatureRow signature;
    if (!shape_row(cn, mods.shape, d, signature)) return false;
    std::uint32_t *out = signature.data();
    for (int k = 0; k < kXtkSlots; ++k) {
        std::uint32_t *slot = out + k * kXtkSlotWords;
        const int s = kelvane3_xtk_find_src(cn, mods.map, d, k);
        // A mapped source outside the path has no trace (rows N and N + 1
        // are working rows).
        if (s < 0 || s >= n) {
            std::fill(slot, slot + kXtkSlotWords, 0u);
            continue;
        }
        if (!fill_slot(cn, x, name, ave, n, d, k, s, mods, slot)) return false;
    }
    if (!store_shape(cn, path, output_root, signature, d)) return false;
    return write_map_row(cn, path, output_root, mods.map, d);
}

} // namespace

int calc_event_xtk(int cn, int path, const std::string &average_root,
                   const std::string &output_root, const EventXtk &x) {
    const int n = num_chan(cn, path);
    if (n < 1) return -1;
    int first = 0, last = 0;
    if (!destinations(cn, n, x, first, last)) return -1;
    if (x.auto_map) {
        sv_printf(cn, "! ERROR: automap mode not supported yet/ ever?\n");
        return -1;
    }
    const int pre = x.pre, fit_ramp = x.fit_ramp;
    if (pre < fit_ramp) {
        sv_printf(cn,
                  "! ERROR: Event Start at position %d is before end of fit ramp %d. This cannot "
                  "be sensible\n",
                  pre, fit_ramp);
        return -1;
    }
    if (first > last) return 0;

    ko::module::ModuleSet links;
    XtkModules mods;
    if (!link_xtk_modules(cn, n, links, mods)) return -1;
    std::string root = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root.size() > 1 && root.back() == '_') root.pop_back();
    for (int d = first; d <= last; ++d)
        if (!destination_signatures(cn, path, root, output_root, x, n, d, mods)) return -1;
    return 0;
}

int dummy_event_xtk(int cn, int path, const std::string &output_root, const EventXtk &x) {
    const int n = num_chan(cn, path);
    if (n < 1) return -1;
    int first = 0, last = 0;
    if (!destinations(cn, n, x, first, last)) return -1;
    const int S = x.pre_samples;
    // The pattern fills pre-samples + 20 words of a 128-word slot.
    if (S < 0 || S > kXtkSlotWords - 20) {
        sv_printf(cn, "! ERROR : expected %d <= pre-samples <= %d , not %d\n", 0,
                  kXtkSlotWords - 20, S);
        return -1;
    }
    ko::module::ModuleSet links;
    MOD_IMAGE *shape = links.make(cn, ko::string_printf("xtk_shape%d", n), kXtkShapeWords, n,
                                  "Time and Src", "Channel", 0);
    if (!shape) return -1;
    for (int d = first; d <= last; ++d) {
        SignatureRow row;
        if (!shape_row(cn, shape, d, row)) return -1;
        std::uint32_t *out = row.data();
        // One slot per source channel: only sources 0..15 have one.
        for (int s = 0; s < std::min(n, kXtkSlots); ++s) {
            std::uint32_t *slot = out + s * kXtkSlotWords;
            std::fill(slot, slot + kXtkSlotWords, 0u);
            if (s == d) continue;
            std::fill(slot, slot + S, 32768u);
            std::fill(slot + S, slot + S + 20, 65536u);
        }
        if (!store_shape(cn, path, output_root, row, d)) return -1;
    }
    return 0;
}

} // namespace ko::calib
