// The hardware library's public setters called directly, without the
// command handlers in front of them: every argument that sizes a field of
// a card word, or selects a card, a channel or a register offset, is given
// at the edges of what it takes, one past them and at the int's own
// edges (and, for a real argument, at +-1e300 and NaN).  A refused value
// answers a negative result, no write reaches the card (the simulator's
// byte log) and the saved settings are as they were; a taken value is the
// one the card then holds, never cut to the field's bits, wrapped or
// clamped, but where the library's definition says so (marked on the row).

#include "klv3/card/kelvane3_adc_board.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_cshare.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_raw_regs.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3/setup/kelvane3_save_restore.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "ko_test/tempdir.h"
#include "register_field_rows.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fld = klv3::fields;
using ko_test::Klv3Sim;

std::string err() {
    return klv3_get_error_message();
}

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
// The register field test's feature words: every optional block the
// setters below need (a glitch detector of kind 2, ringing subtraction,
// trigger C, the fast OTD and variable width CFD, charge sharing, the
// global reset generator, the internal time frame generator).
constexpr std::uint32_t kFeatures0 = 0x0A010000;
constexpr std::uint32_t kFeatures1 = 0xAC080624;
constexpr std::uint32_t kFeatures2 = 2 << 16 | 3 << 24;
constexpr int kChans = 4;
// Where the simulator keeps the global registers: region 15 of channel 15
// (a Kelvane3's block), or of channel 31 (the newer block).
constexpr int kRegion = 15, kK3Glob = 15, kNewGlob = 31;

enum On : unsigned { kOnK3 = 1, kOnMini = 2, kOnBoth = 3 };

struct Card {
    Klv3Sim &sim;
    int path;
    bool mini;
    std::uint32_t chan_word(int chan, int offset) {
        return sim.regpeek("c", chan, 0, offset, 1)[0];
    }
    std::uint32_t glob_word(int offset) {
        return sim.regpeek("c", mini ? kNewGlob : kK3Glob, kRegion, offset, 1)[0];
    }
};

// One argument of one setter.  `set` calls the setter with the argument
// at the value given (the others at values it takes), `held` answers the
// value the card then holds in the argument's terms (nullopt: the row
// checks that something was written only).
struct Row {
    const char *what;
    unsigned on;
    std::int64_t lo, hi; // what the argument takes
    std::function<int(Card &, std::int64_t)> set;
    std::function<std::optional<std::int64_t>(Card &, std::int64_t)> held;
    // The argument is an unsigned word (a negative value reaches it as
    // its two's complement, as a C caller's would).
    bool word_arg = false;
    // Values the library takes past its edges as its definition says (a
    // negative card or channel means every one; a count above the
    // neighbours is taken as all of them), and what the card then holds.
    std::function<std::optional<std::int64_t>(std::int64_t)> kept = nullptr;
    // A taken value that writes nothing (a count of none).
    std::function<bool(std::int64_t)> silent = nullptr;
    // The setter records the value in the path's settings, not on the card.
    bool records_only = false;

    template <class F> Row with(F f) const {
        Row r = *this;
        f(r);
        return r;
    }
};

// A real-typed argument: refused values include +-1e300 and NaN.
struct RealRow {
    const char *what;
    unsigned on;
    double lo, hi, step; // taken range and the field's resolution
    std::function<int(Card &, double)> set;
    std::function<double(Card &)> held;
    // What the getter answers for a value taken, where the library's
    // definition reads the field back otherwise (null: the value itself).
    double (*read_as)(double) = nullptr;
};

// The values every row is given, as the argument's type holds them.
std::vector<std::int64_t> edge_values(const Row &r) {
    const std::int64_t two31 = std::int64_t{1} << 31;
    std::set<std::int64_t> out;
    for (std::int64_t v : {r.lo, r.hi, r.hi + 1, r.lo - 1, two31, -two31 - 1}) {
        if (r.word_arg)
            v = static_cast<std::int64_t>(static_cast<std::uint32_t>(v));
        else
            v = std::clamp<std::int64_t>(v, INT_MIN, INT_MAX);
        out.insert(v);
    }
    return {out.begin(), out.end()};
}

int as_int(std::int64_t v) {
    return static_cast<int>(v);
}
std::uint32_t as_word(std::int64_t v) {
    return static_cast<std::uint32_t>(v);
}

// Rows of the channel's words: the argument placed through one field of a
// word of channel 1 (region 0), its offset and range the table's.
Row chan_field(const char *what, const fld::Field &f, int offset,
               std::function<int(Card &, std::int64_t)> set, unsigned on = kOnBoth) {
    return Row{what,
               on,
               f.lo,
               f.hi,
               std::move(set),
               [&f, offset](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                   return f.get(c.chan_word(1, offset));
               }};
}

// The channel argument of a setter writing word `offset` of the channel
// given: 0..3 taken, 4 and beyond refused, a negative channel is every
// channel (checked on channel 0), or refused where the library's
// definition says so (`negative_all` false).  `set` writes a tag of the
// channel given (1 + its low three bits: every channel a value of its
// own, every channel at once another), and `tag_in` finds the tag in the
// word (the whole word by default).
int tag_of(int chan) {
    return 1 + (chan & 7);
}
Row chan_select(const char *what, int offset, std::function<int(Card &, int, int)> set,
                std::function<std::int64_t(std::uint32_t)> tag_in = nullptr, unsigned on = kOnBoth,
                bool negative_all = true) {
    return Row{what,
               on,
               0,
               kChans - 1,
               [set](Card &c, std::int64_t v) { return set(c, as_int(v), tag_of(as_int(v))); },
               [offset, tag_in](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
                   const std::uint32_t w = c.chan_word(v < 0 ? 0 : as_int(v), offset);
                   return (tag_in ? tag_in(w) : w) == tag_of(as_int(v)) ? v : -999;
               },
               false,
               [negative_all](std::int64_t v) -> std::optional<std::int64_t> {
                   if (v < 0 && negative_all) return v;
                   return std::nullopt;
               }};
}

// The card argument of a one-card system: card 0 taken, 1 and beyond
// refused; a negative card means every card.
Row card_select(const char *what, unsigned on, std::function<int(Card &, int)> set) {
    return Row{what,
               on,
               0,
               0,
               [set](Card &c, std::int64_t v) { return set(c, as_int(v)); },
               nullptr,
               false,
               [](std::int64_t v) -> std::optional<std::int64_t> {
                   if (v < 0) return v;
                   return std::nullopt;
               }};
}

Kelvane3_TriggerB trigger_b_base() {
    Kelvane3_TriggerB t{};
    t.enable = 3;
    t.arm_thres = 100;
    t.sep1 = t.sep2 = 10;
    t.data_delay = 10;
    t.event_time = 10;
    return t;
}

template <class S, class M>
Row trigger_b_field(const char *what, M S::*m, const fld::Field &f, int offset, bool fast = false,
                    bool vary = false) {
    return chan_field(what, f, offset, [m, fast, vary](Card &c, std::int64_t v) {
        Kelvane3_TriggerB t = trigger_b_base();
        t.enb_fast_otd = fast;
        t.enb_variable_width = vary;
        t.*m = as_int(v);
        return klv3_set_trigger_b(c.path, 1, &t);
    });
}

template <class M>
Row trigger_c_field(const char *what, M Kelvane3_TriggerC::*m, const fld::Field &f, int offset) {
    return chan_field(what, f, offset, [m](Card &c, std::int64_t v) {
        Kelvane3_TriggerC t{};
        t.arm_thres = 100;
        t.*m = as_int(v);
        return klv3_set_trigger_c(c.path, 1, &t);
    });
}

// A field of the table as the register field rows have it: its word's
// offset there (the rows are the commands'; the library writes the same
// word).
const ko_test::FieldRow &field_row(const char *name) {
    static const std::vector<ko_test::FieldRow> rows = ko_test::register_field_rows();
    for (const auto &r : rows)
        if (r.name && std::strcmp(r.name, name) == 0) return r;
    ADD_FAILURE() << "no register field row of " << name;
    return rows.front();
}

std::vector<Row> rows() {
    using T = Kelvane3_TriggerB;
    using TC = Kelvane3_TriggerC;
    std::vector<Row> out = {
        // ---- fields of the channel's words
        chan_field("klv3_set_mwd_dc_offset offset_val", fld::kMwdDcOffset,
                   field_row("kMwdDcOffset").offset,
                   [](Card &c, std::int64_t v) {
                       return klv3_set_mwd_dc_offset(c.path, 1, as_word(v));
                   }),
        chan_field("klv3_set_diff_baseline_shifts_offset neg_frac", fld::kNegFrac,
                   field_row("kNegFrac").offset,
                   [](Card &c, std::int64_t v) {
                       return klv3_set_diff_baseline_shifts_offset(c.path, 1, as_int(v), 0);
                   }),
        chan_field("klv3_set_diff_baseline_shifts_offset pos_frac", fld::kPosFrac,
                   field_row("kPosFrac").offset,
                   [](Card &c, std::int64_t v) {
                       return klv3_set_diff_baseline_shifts_offset(c.path, 1, 0, as_int(v));
                   }),
        chan_field("klv3_enable_diff_baseline enable", fld::kDiffBaseline, 5,
                   [](Card &c, std::int64_t v) {
                       return klv3_enable_diff_baseline(c.path, 1, as_int(v));
                   }),
        chan_field("klv3_enable_trigc_magic enable", fld::kTrigCMagic, 5,
                   [](Card &c, std::int64_t v) {
                       return klv3_enable_trigc_magic(c.path, 1, as_int(v));
                   }),
        chan_field("klv3_set_cal_events period", fld::kCalPeriod, 16,
                   [](Card &c, std::int64_t v) {
                       return klv3_set_cal_events(c.path, 1, 1, as_int(v), 0, 0, 0, 0);
                   }),
        // The window's limits lie within the spectrum (4096 bins of the
        // system opened here), narrower than their fields.
        chan_field("klv3_set_window low", fld::kWinLow, 24,
                   [](Card &c, std::int64_t v) {
                       return klv3_set_window(c.path, 1, 0, as_int(v), 0);
                   })
            .with([](Row &r) { r.hi = 4095; }),
        chan_field("klv3_set_window high", fld::kWinHigh, 24,
                   [](Card &c, std::int64_t v) {
                       return klv3_set_window(c.path, 1, 0, 0, as_int(v));
                   })
            .with([](Row &r) { r.hi = 4095; }),
        Row{"klv3_set_window win", kOnBoth, 0, 1,
            [](Card &c, std::int64_t v) { return klv3_set_window(c.path, 1, as_int(v), 7, 9); },
            [](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
                return c.chan_word(1, 24 + as_int(v)) == (7u | 9u << 16) ? v : -1;
            }},
        // Trigger B (words 10-12, 21, 22) and C (13, 14), the record's
        // values as the table keeps them.
        trigger_b_field("klv3_set_trigger_b arm_thres", &T::arm_thres, fld::kTrigBArm, 10),
        trigger_b_field("klv3_set_trigger_b end_thres", &T::end_thres, fld::kTrigBEnd, 10),
        trigger_b_field("klv3_set_trigger_b rearm_thres", &T::rearm_thres, fld::kTrigBRearm, 10),
        trigger_b_field("klv3_set_trigger_b sep1", &T::sep1, fld::kTrigBSep1, 11),
        trigger_b_field("klv3_set_trigger_b sep2", &T::sep2, fld::kTrigBSep2, 11),
        trigger_b_field("klv3_set_trigger_b data_delay", &T::data_delay, fld::kTrigBDataDelay, 11),
        trigger_b_field("klv3_set_trigger_b event_time", &T::event_time, fld::kTrigBEventTime, 11),
        trigger_b_field("klv3_set_trigger_b avemode", &T::avemode, fld::kTrigBAveMode, 11),
        trigger_b_field("klv3_set_trigger_b over_thres_delay", &T::over_thres_delay,
                        fld::kTrigBOtdDelay, 12),
        trigger_b_field("klv3_set_trigger_b over_thres_stretch", &T::over_thres_stretch,
                        fld::kTrigBOtdStretch, 12),
        trigger_b_field("klv3_set_trigger_b over_thres_trim", &T::over_thres_trim,
                        fld::kTrigBOtdTrim, 12),
        trigger_b_field("klv3_set_trigger_b fast_avemode", &T::fast_avemode, fld::kTrigBFastAve,
                        21, true),
        trigger_b_field("klv3_set_trigger_b fast_sep1", &T::fast_sep1, fld::kTrigBFastSep, 21,
                        true),
        trigger_b_field("klv3_set_trigger_b fast_align", &T::fast_align, fld::kTrigBFastAlign, 21,
                        true),
        trigger_b_field("klv3_set_trigger_b fast_arm_thres", &T::fast_arm_thres,
                        fld::kTrigBFastArm, 21, true),
        trigger_b_field("klv3_set_trigger_b fast_end_thres", &T::fast_end_thres,
                        fld::kTrigBFastEnd, 21, true),
        trigger_b_field("klv3_set_trigger_b variable_width_delay", &T::variable_width_delay,
                        fld::kTrigBVaryDelay, 22, false, true),
        Row{"klv3_set_trigger_b enable", kOnBoth, fld::kTrigBEnable.lo, fld::kTrigBEnable.hi,
            [](Card &c, std::int64_t v) {
                Kelvane3_TriggerB t = trigger_b_base();
                t.enable = as_int(v);
                return klv3_set_trigger_b(c.path, 1, &t);
            },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                Kelvane3_TriggerB t{};
                if (klv3_get_trigger_b(c.path, 1, &t) != 0) return std::nullopt;
                return t.enable;
            }},
        trigger_c_field("klv3_set_trigger_c arm_thres", &TC::arm_thres, fld::kTrigCArm, 14),
        trigger_c_field("klv3_set_trigger_c end_thres", &TC::end_thres, fld::kTrigCEnd, 14),
        trigger_c_field("klv3_set_trigger_c sep1", &TC::sep1, fld::kTrigCSep, 14),
        trigger_c_field("klv3_set_trigger_c avemode", &TC::avemode, fld::kTrigCAveMode, 14),
        trigger_c_field("klv3_set_trigger_c over_thres_servo_delay", &TC::over_thres_servo_delay,
                        fld::kTrigCServoDelay, 13),
        trigger_c_field("klv3_set_trigger_c over_thres_servo_stretch",
                        &TC::over_thres_servo_stretch, fld::kTrigCServoStretch, 13),
        trigger_c_field("klv3_set_trigger_c over_thres_servo_trim", &TC::over_thres_servo_trim,
                        fld::kTrigCServoTrim, 13),
        trigger_c_field("klv3_set_trigger_c min_width", &TC::min_width, fld::kTrigCMinWidth, 13),
        // Ringing subtraction's delays, 3..34 (kept less 3).
        Row{"klv3_set_trigger_b_ringing delay_a", kOnBoth, 3, 34,
            [](Card &c, std::int64_t v) {
                return klv3_set_trigger_b_ringing(c.path, 1, 0.5, as_int(v), 0.0, 3);
            },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                return fld::kRingDelayA.get(c.chan_word(1, 15)) + 3;
            }},
        Row{"klv3_set_trigger_b_ringing delay_b", kOnBoth, 3, 34,
            [](Card &c, std::int64_t v) {
                return klv3_set_trigger_b_ringing(c.path, 1, 0.0, 3, 0.5, as_int(v));
            },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                return fld::kRingDelayB.get(c.chan_word(1, 15)) + 3;
            }},
        // Charge sharing (Kelvane3 firmware): the coincidence mode (49),
        // the minimum energies (50-53) and the neighbour map (54-55).
        chan_field("klv3_write_cshare_control coinc_mode", fld::kCShareCoincMode,
                   klv3::cshare::kControlOffset,
                   [](Card &c, std::int64_t v) {
                       Klv3CShrControl k{};
                       k.coinc_mode = as_int(v);
                       return klv3_write_cshare_control(c.path, 1, &k);
                   },
                   kOnK3),
    };
    for (int n : {0, 1, 2, 3, 4, 5}) {
        static const char *const mark[] = {
            "klv3_write_cshare_min_eng_mark value[0]", "klv3_write_cshare_min_eng_mark value[1]",
            "klv3_write_cshare_min_eng_mark value[2]", "klv3_write_cshare_min_eng_mark value[3]",
            "klv3_write_cshare_min_eng_mark value[4]", "klv3_write_cshare_min_eng_mark value[5]"};
        static const char *const trig[] = {
            "klv3_write_cshare_min_eng_trig value[0]", "klv3_write_cshare_min_eng_trig value[1]",
            "klv3_write_cshare_min_eng_trig value[2]", "klv3_write_cshare_min_eng_trig value[3]",
            "klv3_write_cshare_min_eng_trig value[4]", "klv3_write_cshare_min_eng_trig value[5]"};
        for (bool is_mark : {true, false}) {
            const fld::Field &f = fld::kMinEng[n % 3];
            const int offset =
                (is_mark ? klv3::cshare::kMinEngMarkOffset : klv3::cshare::kMinEngTrigOffset) +
                n / 3;
            out.push_back(chan_field(
                is_mark ? mark[n] : trig[n], f, offset,
                [n, is_mark](Card &c, std::int64_t v) {
                    int e[KLV3_CSHARE_NEBS] = {};
                    e[n] = as_int(v);
                    return is_mark ? klv3_write_cshare_min_eng_mark(c.path, 1, KLV3_CSHARE_NEBS, e)
                                   : klv3_write_cshare_min_eng_trig(c.path, 1, KLV3_CSHARE_NEBS, e);
                },
                kOnK3));
        }
    }
    auto map_entry = [](Card &c, int n) {
        const std::uint64_t map = c.chan_word(1, 54) | std::uint64_t{c.chan_word(1, 55)} << 32;
        return static_cast<std::uint32_t>(map >> (6 * n) & 63);
    };
    // The sixth neighbour's board and channel, each through its own field.
    for (const bool of_chan : {false, true}) {
        const fld::Field *f = of_chan ? &fld::kCShareMapChan : &fld::kCShareMapBoard;
        out.push_back(Row{of_chan ? "klv3_write_cshare_mapping chan_of_card[5]"
                                  : "klv3_write_cshare_mapping rel_board[5]",
                          kOnK3, f->lo, f->hi,
                          [of_chan](Card &c, std::int64_t v) {
                              int board[KLV3_CSHARE_NEBS] = {}, chan[KLV3_CSHARE_NEBS] = {};
                              (of_chan ? chan : board)[5] = as_int(v);
                              return klv3_write_cshare_mapping(c.path, 1, KLV3_CSHARE_NEBS, board,
                                                               chan);
                          },
                          [map_entry, f](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                              return f->get(map_entry(c, 5));
                          }});
    }
    // The neighbour count: above 6 is taken as 6, 0 or less writes zero
    // words (the library's definition); each case writes the six entries
    // it covers.
    out.push_back(Row{"klv3_write_cshare_min_eng_mark num_neb", kOnK3, 0, KLV3_CSHARE_NEBS,
                      [](Card &c, std::int64_t v) {
                          const int e[KLV3_CSHARE_NEBS] = {1, 2, 3, 4, 5, 6};
                          return klv3_write_cshare_min_eng_mark(c.path, 1, as_int(v), e);
                      },
                      // The neighbours written: those holding their energy, the
                      // rest zero.
                      [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                          int e[KLV3_CSHARE_NEBS] = {};
                          if (klv3_read_cshare_min_eng_mark(c.path, 1, KLV3_CSHARE_NEBS, e) != 0)
                              return std::nullopt;
                          int n = 0;
                          while (n < KLV3_CSHARE_NEBS && e[n] == n + 1) ++n;
                          for (int k = n; k < KLV3_CSHARE_NEBS; ++k)
                              if (e[k] != 0) return -1;
                          return n;
                      },
                      false,
                      [](std::int64_t v) -> std::optional<std::int64_t> {
                          return std::clamp<std::int64_t>(v, 0, KLV3_CSHARE_NEBS);
                      }});

    // ---- the channel each per-channel setter writes
    auto u = [](int t) { return static_cast<std::uint32_t>(t); };
    out.push_back(chan_select("klv3_set_mwd_dc_offset chan", 6, [u](Card &c, int ch, int t) {
        return klv3_set_mwd_dc_offset(c.path, ch, u(t));
    }));
    out.push_back(chan_select("klv3_set_mwd_multiplier chan", 4, [u](Card &c, int ch, int t) {
        return klv3_set_mwd_multiplier(c.path, ch, u(t));
    }));
    out.push_back(chan_select("klv3_set_reset chan", 4, [u](Card &c, int ch, int t) {
        return klv3_set_reset(c.path, ch, u(t), 0, 0);
    }));
    out.push_back(chan_select("klv3_set_glitch chan", 7, [u](Card &c, int ch, int t) {
        return klv3_set_glitch(c.path, ch, u(t), 0);
    }));
    out.push_back(chan_select("klv3_set_servo chan", 17, [u](Card &c, int ch, int t) {
        return klv3_set_servo(c.path, ch, u(t), 0, 0);
    }));
    out.push_back(chan_select("klv3_set_rst_xtk chan", 30, [u](Card &c, int ch, int t) {
        return klv3_set_rst_xtk(c.path, ch, u(t));
    }));
    out.push_back(chan_select("klv3_set_scope_search chan", 29, [u](Card &c, int ch, int t) {
        return klv3_set_scope_search(c.path, ch, u(t));
    }));
    out.push_back(chan_select("klv3_set_good_thres chan", 26, [u](Card &c, int ch, int t) {
        return klv3_set_good_thres(c.path, ch, u(t));
    }));
    out.push_back(chan_select(
        "klv3_set_window chan", 24,
        [](Card &c, int ch, int t) { return klv3_set_window(c.path, ch, 0, t, 0); },
        [](std::uint32_t w) { return fld::kWinLow.get(w); }));
    out.push_back(chan_select(
        "klv3_set_cal_events chan", 16,
        [](Card &c, int ch, int t) { return klv3_set_cal_events(c.path, ch, 1, t, 0, 0, 0, 0); },
        [](std::uint32_t w) { return fld::kCalPeriod.get(w); }));
    // The reset detector B bits change one channel's word: a negative
    // channel fails in the read, as the library's definition says.
    out.push_back(chan_select(
        "klv3_set_diff_baseline_shifts_offset chan", 5,
        [](Card &c, int ch, int t) {
            return klv3_set_diff_baseline_shifts_offset(c.path, ch, t, 0);
        },
        [](std::uint32_t w) { return fld::kNegFrac.get(w); }, kOnBoth, false));
    out.push_back(chan_select("klv3_set_trigger_regs_b chan", 10, [u](Card &c, int ch, int t) {
        return klv3_set_trigger_regs_b(c.path, ch, u(t), 0, 0, 0, 0);
    }));
    out.push_back(chan_select("klv3_set_trigger_regs_c chan", 13, [u](Card &c, int ch, int t) {
        return klv3_set_trigger_regs_c(c.path, ch, u(t), 0);
    }));
    out.push_back(chan_select(
        "klv3_set_trigger_b_ringing chan", 15,
        [](Card &c, int ch, int t) {
            return klv3_set_trigger_b_ringing(c.path, ch, t / 2048.0, 3, 0.0, 3);
        },
        [](std::uint32_t w) { return fld::kRingScaleA.get(w); }));
    // Charge sharing's control: the tag's bits as coincidence mode (two),
    // enable and neighbour trigger.
    out.push_back(chan_select(
        "klv3_write_cshare_control chan", klv3::cshare::kControlOffset,
        [](Card &c, int ch, int t) {
            Klv3CShrControl k{};
            k.coinc_mode = t & 3;
            k.enable = t >> 2 & 1;
            k.enb_neb_trig = t >> 3 & 1;
            return klv3_write_cshare_control(c.path, ch, &k);
        },
        [](std::uint32_t w) {
            return fld::kCShareCoincMode.get(w) | fld::kCShareEnable.get(w) << 2 |
                   fld::kCShareNebTrig.get(w) << 3;
        },
        kOnK3));
    out.push_back(chan_select(
        "klv3_write_cshare_min_eng_mark chan", klv3::cshare::kMinEngMarkOffset,
        [](Card &c, int ch, int t) {
            const int e[KLV3_CSHARE_NEBS] = {t};
            return klv3_write_cshare_min_eng_mark(c.path, ch, KLV3_CSHARE_NEBS, e);
        },
        [](std::uint32_t w) { return fld::kMinEng[0].get(w); }, kOnK3));
    out.push_back(chan_select(
        "klv3_write_cshare_mapping chan", 54,
        [](Card &c, int ch, int t) {
            const int board[KLV3_CSHARE_NEBS] = {}, chan[KLV3_CSHARE_NEBS] = {t};
            return klv3_write_cshare_mapping(c.path, ch, KLV3_CSHARE_NEBS, board, chan);
        },
        [](std::uint32_t w) { return fld::kCShareMapChan.get(w); }, kOnK3));

    // ---- the card's global words
    out.push_back(
        Row{"klv3_set_alt_ttl_out alt_ttl", kOnBoth, fld::kTimeATtlMode.lo, fld::kTimeATtlMode.hi,
            [](Card &c, std::int64_t v) { return klv3_set_alt_ttl_out(c.path, 0, as_int(v), 1); },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                std::uint32_t w = 0;
                if (klv3_get_glob_timeA(c.path, 0, &w) != 0) return std::nullopt;
                return fld::kTimeATtlMode.get(w);
            }});
    out.push_back(Row{
        "klv3_set_user_ts_sync_mode mode", kOnBoth, fld::kClockCtlUserTsSync.lo,
        fld::kClockCtlUserTsSync.hi,
        [](Card &c, std::int64_t v) { return klv3_set_user_ts_sync_mode(c.path, 0, as_int(v)); },
        nullptr});
    // The global reset generator's times (the card must have it).
    struct Grg {
        const char *what;
        const fld::Field &f;
        int arg;
    };
    for (const Grg &g :
         {Grg{"klv3_set_global_reset_gen det_reset_width", fld::kGrgDetResetWidth, 0},
          Grg{"klv3_set_global_reset_gen hold_off_time", fld::kGrgHoldOff, 1},
          Grg{"klv3_set_global_reset_gen gr_active_del", fld::kGrgActiveDelay, 2},
          Grg{"klv3_set_global_reset_gen gr_active_wid", fld::kGrgActiveWidth, 3},
          Grg{"klv3_set_global_reset_gen circ_offset", fld::kGrgCircOffset, 4},
          Grg{"klv3_set_global_reset_gen sync_mode", fld::kGrgSyncMode, 5}}) {
        const fld::Field &f = g.f;
        const int arg = g.arg;
        out.push_back(Row{g.what, kOnBoth, f.lo, f.hi,
                          [arg](Card &c, std::int64_t v) {
                              int a[6] = {1, 1, 1, 1, 1, 0};
                              a[arg] = as_int(v);
                              return klv3_set_global_reset_gen(c.path, 0, 1, a[5], a[0], a[1], a[2],
                                                               a[3], a[4]);
                          },
                          [&f](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                              // Globals 13-14 of a Kelvane3, 20-21 of the newer block.
                              return f.get(c.glob_word((c.mini ? 20 : 13) + f.word));
                          }});
    }
    // The card that drives the global reset: one of the system's (kept
    // in the path's settings until the next set-up writes it).
    out.push_back(Row{
        "klv3_set_sync_mode gr_card", kOnBoth, 0, 0,
        [](Card &c, std::int64_t v) { return klv3_set_sync_mode(c.path, 0, 1, as_int(v)); },
        [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
            int card = -1;
            klv3_get_sync_mode(c.path, nullptr, nullptr, &card);
            return card;
        }}.with([](Row &r) { r.records_only = true; }));
    // Scope stream selection of a Kelvane3 (globals 4-7): stream 0..6,
    // its channel, source and alternates one nibble each.
    out.push_back(Row{
        "klv3_set_scope_stream stream", kOnK3, 0, 6,
        [](Card &c, std::int64_t v) {
            return klv3_set_scope_stream(c.path, 0, as_int(v), 5, 0, 0);
        },
        [](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
            return fld::shifted(fld::kScopeChan, 4 * (as_int(v) + 1)).get(c.glob_word(4)) == 5 ? v
                                                                                               : -1;
        }});
    for (int which : {0, 1, 2}) {
        static const char *const names[] = {
            "klv3_set_scope_stream chan", "klv3_set_scope_stream src", "klv3_set_scope_stream alt"};
        const fld::Field &f = which == 0   ? fld::kScopeChan
                              : which == 1 ? fld::kScopeSrc
                                           : fld::kScopeAlt;
        out.push_back(
            Row{names[which], kOnK3, f.lo, f.hi,
                [which](Card &c, std::int64_t v) {
                    int a[3] = {0, 0, 0};
                    a[which] = as_int(v);
                    return klv3_set_scope_stream(c.path, 0, 1, a[0], a[1], a[2]);
                },
                [which](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                    // Stream 1: channel in nibble 2 of global 4, source in
                    // nibble 1 of global 5, alternates in nibble 1 of global 7.
                    const int word = which == 0 ? 4 : which == 1 ? 5 : 7;
                    const int nibble = which == 0 ? 2 : 1;
                    return fld::shifted(fld::kScopeChan, 4 * nibble).get(c.glob_word(word));
                }});
    }
    // The global registers of the debug commands: offsets within the
    // block of 16384 words (a Kelvane3's, and each of the newer two).
    out.push_back(
        Row{"klv3_write_glob_reg offset", kOnK3, 0, 16383,
            [](Card &c, std::int64_t v) {
                const std::uint32_t w = 0x5A5A0000u | static_cast<std::uint32_t>(v & 0xFFFF);
                return klv3_write_glob_reg(c.path, 0, as_int(v), 1, &w);
            },
            [](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
                std::uint32_t w = 0;
                if (klv3_read_glob_reg(c.path, 0, as_int(v), 1, &w) != 0) return std::nullopt;
                return w == (0x5A5A0000u | static_cast<std::uint32_t>(v & 0xFFFF)) ? v : -1;
            }});
    // A channel's register regions (0..15) and their words, as the raw
    // register commands reach them (region 14, no look-up memory, takes
    // every word of the block on the simulated card).
    auto raw = [](std::int64_t v) { return 0xC3000000u | static_cast<std::uint32_t>(v & 0xFFFF); };
    out.push_back(Row{"klv3_write_reg region", kOnBoth, 0, 15,
                      [raw](Card &c, std::int64_t v) {
                          const std::uint32_t w = raw(v);
                          return klv3_write_reg(c.path, 1, as_int(v), 60, 1, &w);
                      },
                      [raw](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
                          return c.sim.regpeek("c", 1, as_int(v), 60, 1)[0] == raw(v) ? v : -1;
                      }});
    out.push_back(Row{"klv3_write_reg offset", kOnBoth, 0, 16383,
                      [raw](Card &c, std::int64_t v) {
                          const std::uint32_t w = raw(v);
                          return klv3_write_reg(c.path, 1, 14, as_int(v), 1, &w);
                      },
                      [raw](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
                          std::uint32_t w = 0;
                          if (klv3_read_reg(c.path, 1, 14, as_int(v), 1, &w) != 0)
                              return std::nullopt;
                          return w == raw(v) ? v : -1;
                      }});
    out.push_back(chan_select("klv3_write_reg chan", 60, [](Card &c, int ch, int t) {
        const std::uint32_t w = static_cast<std::uint32_t>(t);
        return klv3_write_reg(c.path, ch, 0, 60, 1, &w);
    }));
    for (std::uint32_t block : {0u, 0x100000u}) {
        out.push_back(
            Row{block ? "klv4_write_glob_reg offset (clock block)" : "klv4_write_glob_reg offset",
                kOnMini, block, block + 16383,
                [](Card &c, std::int64_t v) {
                    const std::uint32_t w = 0x5A5A0000u | static_cast<std::uint32_t>(v & 0xFFFF);
                    return klv4_write_glob_reg(c.path, 0, as_int(v), 1, &w);
                },
                [](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
                    std::uint32_t w = 0;
                    if (klv4_read_glob_reg(c.path, 0, as_int(v), 1, &w) != 0) return std::nullopt;
                    return w == (0x5A5A0000u | static_cast<std::uint32_t>(v & 0xFFFF)) ? v : -1;
                }});
    }
    // The Mini's ADC board: gains and offsets of channels first..first+count-1.
    out.push_back(
        Row{"klv3_set_gain stage1", kOnMini, fld::kGainStage1.lo, fld::kGainStage1.hi,
            [](Card &c, std::int64_t v) { return klv3_set_gain(c.path, 1, 1, as_int(v), 0); },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                int s1 = -1, s2 = -1;
                if (klv3_get_gain(c.path, 1, 1, &s1, &s2) != 0) return std::nullopt;
                return s1;
            }});
    out.push_back(
        Row{"klv3_set_gain stage2", kOnMini, fld::kGainStage2.lo, fld::kGainStage2.hi,
            [](Card &c, std::int64_t v) { return klv3_set_gain(c.path, 1, 1, 0, as_int(v)); },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                int s1 = -1, s2 = -1;
                if (klv3_get_gain(c.path, 1, 1, &s1, &s2) != 0) return std::nullopt;
                return s2;
            }});
    out.push_back(
        Row{"klv3_set_gain first", kOnMini, 0, kChans - 1,
            [](Card &c, std::int64_t v) { return klv3_set_gain(c.path, as_int(v), 1, 3, 5); },
            [](Card &c, std::int64_t v) -> std::optional<std::int64_t> {
                int s1 = -1, s2 = -1;
                if (klv3_get_gain(c.path, as_int(v), 1, &s1, &s2) != 0) return std::nullopt;
                return s1 == 3 && s2 == 5 ? v : -1;
            }});
    out.push_back(
        // A negative count reaches the last channel; 0 writes none.
        Row{"klv3_set_gain count", kOnMini, 0, kChans,
            [](Card &c, std::int64_t v) { return klv3_set_gain(c.path, 0, as_int(v), 3, 5); },
            nullptr, false,
            [](std::int64_t v) -> std::optional<std::int64_t> {
                if (v < 0) return v;
                return std::nullopt;
            },
            [](std::int64_t v) { return v == 0; }});
    out.push_back(Row{
        "klv3_set_offset offset", kOnMini, fld::kAdcOffsetDac.lo, fld::kAdcOffsetDac.hi,
        [](Card &c, std::int64_t v) { return klv3_set_offset(c.path, 1, 1, as_int(v)); }, nullptr});
    out.push_back(
        Row{"klv3_set_trig_in_term flags", kOnMini, fld::kMiniTermMask.lo, fld::kMiniTermMask.hi,
            [](Card &c, std::int64_t v) { return klv3_set_trig_in_term(c.path, 0, as_int(v)); },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                int f = -1;
                if (klv3_get_trig_in_term(c.path, 0, &f) != 0) return std::nullopt;
                return f;
            }});
    out.push_back(
        Row{"klv3_set_trig_out_term flags", kOnMini, fld::kMiniTermMask.lo, fld::kMiniTermMask.hi,
            [](Card &c, std::int64_t v) { return klv3_set_trig_out_term(c.path, 0, as_int(v)); },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                int f = -1;
                if (klv3_get_trig_out_term(c.path, 0, &f) != 0) return std::nullopt;
                return f;
            }});

    // The good-event threshold lies within the spectrum, as the window.
    out.push_back(
        Row{"klv3_set_good_thres good_thres", kOnBoth, 0, 4095,
            [](Card &c, std::int64_t v) { return klv3_set_good_thres(c.path, 1, as_word(v)); },
            [](Card &c, std::int64_t) -> std::optional<std::int64_t> { return c.chan_word(1, 26); },
            true});
    // Timing register A of every card: the source and the debounce of the
    // set-up (a system of one card writes card 0's word).
    struct TimingArg {
        const char *what;
        const fld::Field &f;
        int Klv3Timing::*m;
    };
    for (const TimingArg &a :
         {TimingArg{"klv3_set_timing t_src", fld::kTimeASource, &Klv3Timing::t_src},
          TimingArg{"klv3_set_timing debounce", fld::kTimeADebounce, &Klv3Timing::debounce}}) {
        const fld::Field &f = a.f;
        int Klv3Timing::*m = a.m;
        out.push_back(Row{a.what, kOnBoth, f.lo, f.hi,
                          [m](Card &c, std::int64_t v) {
                              Klv3Timing t{};
                              t.debounce = 10;
                              t.*m = as_int(v);
                              return klv3_set_timing(c.path, &t);
                          },
                          [&f](Card &c, std::int64_t) -> std::optional<std::int64_t> {
                              std::uint32_t w = 0;
                              if (klv3_get_glob_timeA(c.path, 0, &w) != 0) return std::nullopt;
                              return f.get(w);
                          }});
    }
    out.push_back(chan_select("klv3_set_chan_cont chan", 2, [](Card &c, int ch, int t) {
        return klv3_set_chan_cont(c.path, ch, static_cast<std::uint32_t>(t));
    }));
    out.push_back(chan_select("klv3_set_chan_cont2 chan", 56, [](Card &c, int ch, int t) {
        return klv3_set_chan_cont2(c.path, ch, static_cast<std::uint32_t>(t));
    }));

    // ---- the card each per-card setter writes (a system of one card)
    out.push_back(card_select("klv3_set_alt_ttl_out card", kOnBoth, [](Card &c, int k) {
        return klv3_set_alt_ttl_out(c.path, k, 0, 1);
    }));
    out.push_back(card_select("klv3_set_user_ts_sync_mode card", kOnBoth, [](Card &c, int k) {
        return klv3_set_user_ts_sync_mode(c.path, k, 1);
    }));
    out.push_back(card_select("klv3_set_data_mux_cont card", kOnBoth,
                              [](Card &c, int k) { return klv3_set_data_mux_cont(c.path, k, 3); }));
    out.push_back(card_select("klv3_set_global_reset_gen card", kOnBoth, [](Card &c, int k) {
        return klv3_set_global_reset_gen(c.path, k, 1, 0, 1, 1, 1, 1, 1);
    }));
    out.push_back(card_select("klv3_set_scope_stream card", kOnK3, [](Card &c, int k) {
        return klv3_set_scope_stream(c.path, k, 1, 2, 3, 4);
    }));
    out.push_back(card_select("klv3_write_glob_reg card", kOnK3, [](Card &c, int k) {
        const std::uint32_t w = 7;
        return klv3_write_glob_reg(c.path, k, 3, 1, &w);
    }));
    out.push_back(card_select("klv4_write_glob_reg card", kOnMini, [](Card &c, int k) {
        const std::uint32_t w = 7;
        return klv4_write_glob_reg(c.path, k, 3, 1, &w);
    }));
    out.push_back(card_select("klv3_set_glob_timeA card", kOnBoth,
                              [](Card &c, int k) { return klv3_set_glob_timeA(c.path, k, 0x10); }));
    out.push_back(card_select("klv3_set_glob_timeFixed card", kOnBoth, [](Card &c, int k) {
        return klv3_set_glob_timeFixed(c.path, k, 5);
    }));
    out.push_back(card_select("klv3_write_rdma_reg card", kOnBoth, [](Card &c, int k) {
        const klv3::card::Word gap = klv3::card::place_word(fld::kFemIntPktGap, 650);
        return klv3_write_rdma_reg(c.path, k, 13, 1, &gap);
    }));
    out.push_back(card_select("klv3_write_fan_cont card", kOnBoth, [](Card &c, int k) {
        const klv3::card::Word point = klv3::card::place_word(fld::kFanSetPoint, 80);
        return klv3_write_fan_cont(c.path, k, 7, 1, &point);
    }));
    out.push_back(card_select("klv3_set_ppc_debuglevel card", kOnBoth, [](Card &c, int k) {
        return klv3_set_ppc_debuglevel(c.path, k, 1, 0, 2);
    }));
    out.push_back(card_select("klv3_write_fem_config card", kOnBoth, [](Card &c, int k) {
        const std::uint8_t record[32] = {1, 2, 3};
        return klv3_write_fem_config(c.path, k, 0, 32, record);
    }));
    out.push_back(card_select("klv3_set_scope_options card", kOnBoth, [](Card &c, int k) {
        Klv3ScopeOptions o{};
        return klv3_set_scope_options(c.path, k, &o);
    }));
    out.push_back(card_select("klv3_set_ignore_over_temp card", kOnMini, [](Card &c, int k) {
        return klv3_set_ignore_over_temp(c.path, k, 1);
    }));
    out.push_back(card_select("klv3_set_trig_in_term card", kOnMini,
                              [](Card &c, int k) { return klv3_set_trig_in_term(c.path, k, 1); }));
    out.push_back(card_select("klv3_set_trig_out_term card", kOnMini,
                              [](Card &c, int k) { return klv3_set_trig_out_term(c.path, k, 1); }));
    return out;
}

// A ringing scale is kept as scale x 2048 in 11 bits (a negative one in
// two's complement) and read back as the 11 bits unsigned / 2048, as the
// library's definition of the getter says: -0.5 reads back as 0.5.
double ringing_read_back(double v) {
    return v < 0 ? v + 1.0 : v;
}

std::vector<RealRow> real_rows() {
    // Ringing scales: -0.5 <= scale < 1, in steps of 1/2048.
    const double top = 2047.0 / 2048.0;
    return {
        RealRow{
            "klv3_set_trigger_b_ringing scale_a", kOnBoth, -0.5, top, 1.0 / 2048,
            [](Card &c, double v) { return klv3_set_trigger_b_ringing(c.path, 1, v, 5, 0.0, 3); },
            [](Card &c) {
                double a = 0;
                klv3_get_trigger_b_ringing(c.path, 1, &a, nullptr, nullptr, nullptr);
                return a;
            },
            ringing_read_back},
        RealRow{
            "klv3_set_trigger_b_ringing scale_b", kOnBoth, -0.5, top, 1.0 / 2048,
            [](Card &c, double v) { return klv3_set_trigger_b_ringing(c.path, 1, 0.0, 3, v, 5); },
            [](Card &c) {
                double b = 0;
                klv3_get_trigger_b_ringing(c.path, 1, nullptr, nullptr, &b, nullptr);
                return b;
            },
            ringing_read_back},
    };
}

// The settings a save keeps, file by file.
std::map<std::string, std::string> saved_settings(int path) {
    ko_test::TempDir dir;
    EXPECT_EQ(klv3_save_settings(path, dir.path().c_str()), 0) << err();
    std::map<std::string, std::string> out;
    for (const auto &name : ko_test::names_in(dir.path()))
        out[name] = ko_test::read_file(dir / name);
    return out;
}

class SetterSweep : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
        const bool mini = GetParam();
        auto c = sim.card("c", mini ? "gen2" : "gen1", "port2=+1");
        sim.ok("i2c c on");
        sim.board("c", mini ? kMini : kKelvane3, kChans, kFeatures0, kFeatures1, kFeatures2);
        path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // The writes that reached the card since log entry `from`.
    std::size_t writes_since(std::uint64_t from) {
        return ko_test::writes_of(sim.log("c", from, 64)).size();
    }
    // A refused call: negative, with a text, and nothing written (what
    // it recorded is checked against a save around the row's refusals).
    void expect_refused(const std::function<int()> &call) {
        klv3::set_error("%s", "");
        const std::uint64_t from = sim.log_next("c");
        const int rc = call();
        EXPECT_LT(rc, 0) << "taken";
        EXPECT_EQ(writes_since(from), 0u) << err();
        EXPECT_FALSE(err().empty());
    }

    const std::vector<char> kHost = ko_test::fem_host_names({"127.0.0.1"});
    Klv3Sim sim;
    int path = -1;
};

TEST_P(SetterSweep, EveryArgumentIsTakenWholeOrRefused) {
    Card card{sim, path, GetParam()};
    const unsigned preset = GetParam() ? kOnMini : kOnK3;
    int covered = 0;
    for (const Row &r : rows()) {
        if (!(r.on & preset)) continue;
        ++covered;
        SCOPED_TRACE(r.what);
        std::vector<std::int64_t> taken, refused;
        for (std::int64_t v : edge_values(r))
            ((v >= r.lo && v <= r.hi) || (r.kept && r.kept(v)) ? taken : refused).push_back(v);
        // The refusals first, against one save of the settings.
        const auto before = saved_settings(path);
        for (std::int64_t v : refused) {
            SCOPED_TRACE(testing::Message() << "refused " << v);
            expect_refused([&] { return r.set(card, v); });
        }
        EXPECT_TRUE(saved_settings(path) == before) << "a refusal changed the saved settings";
        for (std::int64_t v : taken) {
            SCOPED_TRACE(testing::Message() << "taken " << v);
            const std::int64_t expect = v >= r.lo && v <= r.hi ? v : *r.kept(v);
            const std::uint64_t from = sim.log_next("c");
            const int rc = r.set(card, v);
            EXPECT_GE(rc, 0) << err();
            if (rc < 0) continue;
            if (r.records_only || (r.silent && r.silent(v)))
                EXPECT_EQ(writes_since(from), 0u);
            else
                EXPECT_GT(writes_since(from), 0u) << "nothing written";
            if (r.held) {
                const std::optional<std::int64_t> held = r.held(card, v);
                EXPECT_TRUE(held) << "not read back: " << err();
                if (held) EXPECT_EQ(*held, expect);
            }
        }
    }
    for (const RealRow &r : real_rows()) {
        if (!(r.on & preset)) continue;
        ++covered;
        SCOPED_TRACE(r.what);
        const auto before = saved_settings(path);
        for (double v : {r.hi + r.step, r.lo - r.step, 2147483648.0, -2147483649.0, 1e300, -1e300,
                         std::numeric_limits<double>::quiet_NaN()}) {
            SCOPED_TRACE(testing::Message() << "refused " << v);
            expect_refused([&] { return r.set(card, v); });
        }
        EXPECT_TRUE(saved_settings(path) == before) << "a refusal changed the saved settings";
        for (double v : {r.lo, r.hi}) {
            SCOPED_TRACE(testing::Message() << "taken " << v);
            EXPECT_EQ(r.set(card, v), 0) << err();
            EXPECT_DOUBLE_EQ(r.held(card), r.read_as ? r.read_as(v) : v);
        }
    }
    // The rows run on this preset, for the record of the run.
    RecordProperty("rows", covered);
}

INSTANTIATE_TEST_SUITE_P(Presets, SetterSweep, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Mini" : "Kelvane3"; });

} // namespace
