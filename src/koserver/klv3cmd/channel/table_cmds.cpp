// A channel's correction tables: defaults, and loads of the event lead and
// tail (also by width), servo tail, crosstalk shape and map and width/time
// tables from the data sources of the unified write fetch.

#include "koserver/klv3cmd/channel/table_cmds.h"

#include "klv3/card/kelvane3_lut.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/setup/kelvane3_save_restore.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "koserver/klv3cmd/common/handles.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/fetch/write_get.h"
#include "unified/handles/unif_types.h"

#include <cstdint>
#include <span>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Loads correction tables into a channel's firmware memories, puts those memories back to
// defaults, and saves or restores a path's settings. The load commands pass a constant TableLoad
// descriptor to load(), which checks the channel count, firmware support and channel range,
// fetches the words from the user's data source, and then writes them to the descriptor's region.
// Lead and tail loads finish by bringing the by-width bit of the channel control register into
// line with the table just written. A failing step prints a line on the session and ends the
// command with a nonzero result.
constexpr int TAIL = pt_qual_bit(kKlv3InitEventTailArgs, "tail");
constexpr int LEAD = pt_qual_bit(kKlv3InitEventTailArgs, "lead");
constexpr int SERVO = pt_qual_bit(kKlv3InitEventTailArgs, "servo");
constexpr int BY_WIDTH = pt_qual_bit(kKlv3LoadByWidthArgs, "by-width");
constexpr int FORCE = pt_qual_bit(kKlv3RestoreSettingsArgs, "force");
constexpr int CLOCKS = pt_qual_bit(kKlv3RestoreSettingsArgs, "clocks");

constexpr int kTailRegion = 5;
constexpr int kServoTailRegion = 9;
constexpr int kLeadRegion = 10;
constexpr int kWidthTimeRegion = 11;
constexpr int kXtkMapRegion = 12;
constexpr int kXtkShapeRegion = 13;
constexpr int kLeadTailWords = 1024;
// The servo tail's control entries: entry 0 fixed, entry 1 the small-event
// correction.
constexpr std::uint32_t kServoTailControl = 0x8020;
// Channel control: lead and tail tables by event width.
constexpr std::uint32_t kByWidthBit = 1u << 18;

// What one load command writes.
struct TableLoad {
    int region;
    int words;                      // fixed size (lead and tail: without by-width)
    int source;                     // qualifier number of `binary`
    const char *failed;             // the write's failure line
    // A non-null pointer also marks the descriptor as a lead or tail table: load() tests this, not
    // the region, before it honours by-width or touches the control register.
    const char *no_width = nullptr; // lead and tail: by-width refusal
};

constexpr TableLoad kLead{kLeadRegion, kLeadTailWords,
                          pt_qual_index(kKlv3LoadByWidthArgs, "binary"),
                          "! ERROR writing event lead BRAM : %s\n",
                          "! ERROR: By width lead correction requested, but not available in "
                          "this firmware\n"};
constexpr TableLoad kTail{kTailRegion, kLeadTailWords,
                          pt_qual_index(kKlv3LoadByWidthArgs, "binary"),
                          "! ERROR writing event tail BRAM : %s\n",
                          "! ERROR: By width tail correction requested, but not available in "
                          "this firmware\n"};
constexpr TableLoad kXtkShape{kXtkShapeRegion, 2048, pt_qual_index(kKlv3LoadTableArgs, "binary"),
                              "! ERROR writing crosstalk shape BRAM : %s\n"};
constexpr TableLoad kXtkMap{kXtkMapRegion, 256, pt_qual_index(kKlv3LoadTableArgs, "binary"),
                            "! ERROR writing crosstalk mapping BRAM : %s\n"};
constexpr TableLoad kWidthTime{kWidthTimeRegion, 256, pt_qual_index(kKlv3LoadTableArgs, "binary"),
                               "! ERROR writing width-time LUT : %s\n"};
constexpr TableLoad kServoTail{kServoTailRegion, 1024,
                               pt_qual_index(kKlv3LoadServoTailArgs, "binary"),
                               "! ERROR writing servo event tail BRAM: %s\n"};

// Checks come first, then the fetch, then the hardware write, so a refused request or a failing
// data source leaves the channel's table as it was. The result is 0 or the failing step's code; a
// positive code from the table write is handed back as it is, without the control register update.
int load(int quals, int cn, int path, int chan, const TableLoad &t, const char *count_failed,
         const int *small_event) {
    const int n = klv3_get_num_chan(path);
    if (n < 0) {
        sv_printf(cn, count_failed, klv3::error_text().c_str());
        return n;
    }
    // A table the firmware has no room for is not loaded, and not loading
    // it is a failure.
    if (t.region == kLeadRegion) {
        // Channel 0 is asked on behalf of the whole path. The query gives three outcomes: negative
        // means it failed, 1 means supported, and anything else is refused.
        const int has = klv3_has_lead_corr(path, 0);
        if (has < 0) {
            sv_printf(cn, "! ERROR: %s\n", klv3::error_text().c_str());
            return has;
        }
        if (has != 1) {
            sv_printf(cn, "! ERROR: Requested to load lead correction but firmware does not "
                          "support it\n");
            return -1;
        }
    }
    // The guard is needed because BY_WIDTH belongs to the lead and tail signature. In the other
    // signatures the first keyword is `binary`, which takes the same bit, so a binary load would
    // otherwise look like a by-width one.
    const bool lead_tail = t.no_width != nullptr;
    const bool by_width = lead_tail && (quals & BY_WIDTH);
    int words = t.words;
    if (by_width) {
        int size = 0, step = 0;
        if (klv3_has_lead_tail_corr_width(path, chan, t.region, &size, &step) < 1) {
            sv_printf(cn, "%s", t.no_width);
            return -1;
        }
        // The firmware's own dimensions replace the fixed count: a size of 128 with a step of 16
        // would make 2048 words instead of 1024.
        words = size * step;
    }
    // With 8 channels, 0 to 7 pass and -1 is refused, so a load serves one channel at a time.
    if (chan < 0 || chan >= n) {
        sv_printf(cn, "! ERROR: Channel %d is out of range 0..%d\n", chan, n - 1);
        return -1;
    }
    std::vector<std::uint32_t> table(static_cast<std::size_t>(words));
    if (unified_write_get(quals, cn, t.source, words, UNIF_LONG,
                          std::as_writable_bytes(std::span(table))) != 0) {
        sv_printf(cn, "! Unified write system returned error\n");
        return -1;
    }
    // This has to follow the fetch, since it replaces the first two words that came from the
    // source. A negative correction keeps its two's complement bits: -1 is stored as 0xFFFFFFFF.
    if (small_event) {
        table[0] = kServoTailControl;
        table[1] = static_cast<std::uint32_t>(*small_event);
    }
    const int rc = klv3::card::write_chan_table(path, chan, t.region, 0, table.data(), words);
    if (rc < 0) {
        sv_printf(cn, t.failed, klv3::error_text().c_str());
        return rc;
    }
    if (!lead_tail || rc > 0) return rc;
    // Read, change and write back, so that the register's other bits survive. A plain load clears
    // bit 18, which an earlier by-width load may have left set. Lead and tail share this one bit,
    // so the last of them loaded decides it.
    std::uint32_t word = 0;
    int crc = klv3_get_chan_cont(path, chan, &word);
    if (crc == 0)
        crc = klv3_set_chan_cont(path, chan, by_width ? word | kByWidthBit : word & ~kByWidthBit);
    // The table is already in the channel's memory at this point, and the error return does not
    // take it back.
    if (crc != 0) {
        sv_printf(cn, "! ERROR updating channel control register: %s\n",
                  klv3::error_text().c_str());
        return crc;
    }
    return 0;
}

constexpr const char *kCountFailed = "! ERROR: Cannot get number of channels: %s\n";

} // namespace

// Region -1 asks for every region at once, where kelvane3_init_event_tail names them one by one.
int kelvane3_init_brams(int, int cn, int path, int chan) {
    const int rc = klv3_bram_init(path, chan, -1, -1.0);
    if (rc < 0) sv_printf(cn, "! Error initialising all BRAMS: %s\n", klv3::error_text().c_str());
    return rc;
}

int kelvane3_init_event_tail(int quals, int cn, int path, int chan) {
    // No keyword means all three regions. With `tail servo`, regions 5 and 9 are reset and the
    // lead region 10 is left alone.
    const bool all = !(quals & (TAIL | LEAD | SERVO));
    int rc = 0;
    const struct {
        int bit, region;
        const char *failed;
    } regions[] = {
        {TAIL, kTailRegion, "! Error initialising event tail correction BRAM: %s\n"},
        {LEAD, kLeadRegion, "! Error initialising event tail correction BRAM: %s\n"},
        {SERVO, kServoTailRegion, "! Error initialising event tail servo correction BRAM: %s\n"},
    };
    for (const auto &r : regions) {
        if (!all && !(quals & r.bit)) continue;
        rc = klv3_bram_init(path, chan, r.region, 0.0);
        if (rc < 0) {
            sv_printf(cn, r.failed, klv3::error_text().c_str());
            // Stops at the first failure; regions earlier in the list have already been reset and
            // stay so.
            return rc;
        }
    }
    return rc;
}

int kelvane3_load_event_lead(int quals, int cn, int path, int chan) {
    return load(quals, cn, path, chan, kLead, kCountFailed, nullptr);
}

int kelvane3_load_event_tail(int quals, int cn, int path, int chan) {
    return load(quals, cn, path, chan, kTail, kCountFailed, nullptr);
}

int kelvane3_load_xtk_shape(int quals, int cn, int path, int chan) {
    return load(quals, cn, path, chan, kXtkShape, kCountFailed, nullptr);
}

int kelvane3_load_xtk_map(int quals, int cn, int path, int chan) {
    return load(quals, cn, path, chan, kXtkMap, kCountFailed, nullptr);
}

int kelvane3_load_width_time(int quals, int cn, int path, int chan) {
    return load(quals, cn, path, chan, kWidthTime, kCountFailed, nullptr);
}

int kelvane3_load_servo_tail(int quals, int cn, int path, int chan, int small_event) {
    // The address is passed, not the value, so that a correction of 0 is still written; a null
    // pointer is what tells load() to leave entries 0 and 1 as fetched.
    return load(quals, cn, path, chan, kServoTail, "! ERROR: Cannot get number of channles: %s\n",
                &small_event);
}

int kelvane3_save_settings(int, int cn, int path, const char *dir) {
    const int rc = klv3_save_settings(path, dir);
    if (rc != 0) sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
    return rc;
}

// The data handles of the path are resized whatever the restore did, so
// they always match what the hardware now holds.
int kelvane3_restore_settings(int quals, int cn, int path, const char *dir) {
    const int force = quals & FORCE ? 1 : 0;
    const int rc = quals & CLOCKS ? klv3_restore_settings_and_clock(path, dir, force)
                                  : klv3_restore_settings(path, dir, force);
    if (rc != 0) sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
    // A failure in here prints its own line but does not alter the result, which reports the
    // restore alone.
    kelvane3_format_update_paths(cn, path);
    return rc;
}
