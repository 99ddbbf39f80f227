// Playback data from the library's generator.

#include "calib/playback/gen_lib.h"

#include "klv3/system/kelvane3.h"
#include "session_api/session_api.h"

namespace ko::calib {

// Builds the parameter record for the library's playback generator from a set of optional
// qualifiers and starts generation with it. The first function fills in defaults, refuses
// conflicting sub-frame choices, then lays the given qualifiers over the defaults, without calling
// the library or the session. The second gets the channel count, which the record needs for its
// default marker channel, and then either prints the refusal or hands the record to the library.
std::variant<Klv3GenDataType, std::string> gen_lib_record(const GenLibRequest &q, int num_chan) {
    Klv3GenDataType g{};
    g.period_type = Klv3GDPTriangleRate;
    g.height_type = Klv3GDHKAlphaBeta;
    g.sub_frame_type = Klv3GDSFNone;
    g.ave_hgt = 200.0;
    g.min_sep = 25;
    g.max_sep = 1000;
    g.stream_sep = 10;
    g.sf_front_porch = 100;
    g.sf_back_porch = 100;
    g.ff_marker_chan = -1;
    g.first_front_porch = 200;
    g.omit_sync_flags = Klv3GDSFOmitNone;
    g.event_shape = Klv3GDESMedium;
    // Falls back to the last channel: 7 on a path of 8.
    g.sf_marker_chan = q.marker_chan.value_or(num_chan - 1);

    // The sub-frame structure: one timing choice, the marker channel only
    // with the marker types.
    const bool timing = q.marker_fixed || q.fixed_num_sf || q.divisor || q.divisor_num_sf;
    // Counts which qualifiers were given, not their values, so a divisor of 0 is still a choice.
    const int choices = int(q.marker_fixed.has_value()) + int(q.fixed_num_sf.has_value()) +
                        int(q.divisor.has_value()) + int(q.divisor_num_sf.has_value());
    if (q.marker_chan && !timing)
        return std::string(
            "! ERROR: Please specify suf frame timing if specifying the reference channel\n");
    // marker_fixed with divisor gives choices = 2 and is refused; so is marker_chan with a divisor
    // alone, although choices is then 1.
    if (choices > 1 || (q.marker_chan && (q.divisor || q.divisor_num_sf)))
        return std::string("! ERROR: Illegal combination of sub frame qualifiers\n");
    // The fixed pair and the divisor pair each share one type; within a pair only the field filled
    // in differs.
    if (q.marker_fixed) {
        g.sf_fixed = *q.marker_fixed;
        g.sub_frame_type = Klv3GDSFMarkFixed;
    } else if (q.fixed_num_sf) {
        g.num_sub_frames = *q.fixed_num_sf;
        g.sub_frame_type = Klv3GDSFMarkFixed;
    } else if (q.divisor) {
        g.sf_divisor = *q.divisor;
        g.sub_frame_type = Klv3GDSFDivisor;
    } else if (q.divisor_num_sf) {
        g.num_sub_frames = *q.divisor_num_sf;
        g.sub_frame_type = Klv3GDSFDivisor;
    }

    if (q.full_frame) g.sf_full_frame = *q.full_frame;
    if (q.marker_width) g.sf_marker_width = *q.marker_width;
    if (q.lin_height) g.height_type = Klv3GDHLinear;
    if (q.height) g.ave_hgt = *q.height;
    if (q.period) {
        g.min_sep = *q.period;
        g.period_type = Klv3GDPFixed;
    }
    if (q.ff_chan) g.ff_marker_chan = *q.ff_chan;
    if (q.ff_width) g.ff_marker_width = *q.ff_width;
    if (q.front_porch) g.sf_front_porch = *q.front_porch;
    if (q.back_porch) g.sf_back_porch = *q.back_porch;
    if (q.first_fp) g.first_front_porch = *q.first_fp;
    if (q.num_frames) g.num_frames = *q.num_frames;
    if (q.reset_time) g.reset_time = *q.reset_time;
    if (q.omit_last_sync) g.omit_sync_flags = Klv3GDSFOmitLastFull;
    // Has to come after the period and sub-frame steps, whose results it replaces, and before the
    // rate and separation steps, which may still adjust it: cal with min_sep 500 gives a triangle
    // rate from 500 to 3000.
    if (q.cal) {
        g.period_type = Klv3GDPTriangleRate;
        g.sub_frame_type = Klv3GDSFNone;
        g.min_sep = 2000;
        g.max_sep = 3000;
    }
    if (q.rise10) g.event_shape = Klv3GDESRise10;
    if (q.lin_rate) g.period_type = Klv3GDPLinearRate;
    if (q.tri_rate) g.period_type = Klv3GDPTriangleRate;
    if (q.min_sep) g.min_sep = *q.min_sep;
    if (q.max_sep) g.max_sep = *q.max_sep;
    return g;
}

int generate_lib(int cn, int path, int card, const GenLibRequest &q) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan <= 0) {
        sv_printf(cn, "! ERROR: Cannot get number of channels: %s\n", klv3_get_error_message());
        return -1;
    }
    auto record = gen_lib_record(q, num_chan);
    // A refusal returns here, so the std::get below always finds the record.
    if (const auto *refusal = std::get_if<std::string>(&record)) {
        sv_printf(cn, "%s", refusal->c_str());
        return -1;
    }
    if (klv3_playback_generate(path, card, &std::get<Klv3GenDataType>(record)) < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return -1;
    }
    return 0;
}

} // namespace ko::calib
