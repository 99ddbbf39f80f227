#pragma once
// Event shapes as seen by the trigger-B event detector of every channel of a
// path: scope captures in one to three phases, each channel's events found
// on the rising edges of its CFD mark, tested (height, close height, glitch
// end and beginning, and in later phases shape and pile-up) and accumulated
// into per-channel modules: height histogram, persistence image, averages
// with the OTD / CFD / servo-OTD fractions and the standard deviation, and
// optional classes by width, fine time or time since the previous event.
//
// The command routine prints to session cn and returns 0, -1 or the
// library's code.  With more than one card (and threads allowed) one worker
// per card captures and scans that card; each writes only its own channels'
// modules, rows and elements.  The change engine of the trigger-B settings
// is handed in by the command set, which owns it.

#include "calib/common/calib_accum.h"
#include "datamod/mod_header.h"
#include "klv3/scope/kelvane3_scope_mode.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ko::calib {

inline constexpr int kTrigBMaxChan = 512;
inline constexpr int kTrigBMaxPhase = 3;
inline constexpr int kTrigBMaxThreads = 32;

class PassGate;
struct MwdState;

} // namespace ko::calib

// The settings and result modules of one worker.  The command fills one
// record and copies it for each card's worker.  Links of the modules are
// held by the command.
struct Klv3MeasureTriggerB {
    template <class T> using PerChan = std::array<std::array<T, ko::calib::kTrigBMaxChan>, 3>;

    int path = 0;
    int cn = 0;
    int thread_index = 0;
    PerChan<MOD_IMAGE *> ave_mod{};
    PerChan<MOD_IMAGE *> persist_mod{};
    std::array<MOD_IMAGE *, 3> num_ave_mod{};
    std::array<MOD_IMAGE *, 3> mca_mod{};
    PerChan<MOD_IMAGE *> ave_by_width_mod{};
    std::array<MOD_IMAGE *, 3> num_ave_by_width_mod{};
    MOD_IMAGE3D *mwd_m_c_mod = nullptr;
    int do_persist = 0;
    int do_ave = 0;
    int pre = 40;
    int post = 160;
    int first_chan = 0, last_chan = 0;
    KLV3ScopeModule *scope_mod = nullptr;
    int mwd_min_length = 10000;
    int mwd_n_events = 1000;
    int no_clear = 0;
    int num_pass = 1;
    int col_sat = 0;
    int persist_num_y = 1000;
    int extra = 40;
    int num_close = 0;
    int eog_thres = 0;
    int bge_time = 0;
    int trig_min_otd = -1, trig_max_otd = -1;
    int phase = 0;
    int num_phase = 1;
    const char *playback = nullptr;
    double scale_sigma = 5.0;
    int first_card = 0, last_card = 0;
    int with_servo = 0;
    int chans_per_card = 1;
    int mca_scale = 1;
    int auto_k_alpha = 0;
    const K3FloatAve *min_event = nullptr, *max_event = nullptr;
    const K3FloatAve *min_event_close = nullptr, *max_event_close = nullptr;
    int upper4 = 0;
    int max_width = 1;
    int max_fine_time = 1;
    int first_stream = 0, last_stream = 0;
    int otd_offset = -1, cfd_offset = -1, trig_c_offset = -1;
    int reset_bit_offset = -1, gr_bit_offset = -1;
    int need_upper4 = 0;
    std::array<char, ko::calib::kTrigBMaxChan> variable_width_mode{};
    int by_time_from_prev = 0;

    // Shared by the workers of one capture: the playback line run once per
    // pass before any card starts, and the run start (null: the worker
    // runs the line itself).
    ko::calib::PassGate *gate = nullptr;
    // measure-mwd: its per-channel state (null for measure-trigger-b).
    ko::calib::MwdState *mwd = nullptr;
};

// The worker: captures and scans cards first_card..last_card for every pass
// of the record's phase.  0, or -1 after one "! " line.
std::intptr_t kelvane3_measure_trigger_b_do(Klv3MeasureTriggerB *set);

// One event window (samples offset - pre .. offset + post - 1) added into
// an average module: row 0 the signal less the baseline, row 4 its square,
// rows 1..3 one count where the OTD, CFD and servo-OTD marks are set.
void kelvane3_accumulate_event_ave(int stream, const std::uint16_t *dig_ptr,
                                   const std::uint16_t *ana_ptr, int offset, MOD_IMAGE *mod,
                                   int pre, int post, K3FloatAve baseline, int scope_inc,
                                   std::uint16_t cfd_mask, std::uint16_t otd_mask,
                                   std::uint16_t servo_otd_mask, int fine_with_ana, int near_top);
// The same into class `width` of a by-width module of max_width classes:
// row width the signal, row width + max_width the OTD count, row width +
// 2 max_width the CFD count.
void kelvane3_accumulate_event_ave_by_width(int stream, const std::uint16_t *dig_ptr,
                                            const std::uint16_t *ana_ptr, int offset,
                                            MOD_IMAGE *mod, int pre, int post, K3FloatAve baseline,
                                            int width, int max_width, int scope_inc,
                                            std::uint16_t cfd_mask, std::uint16_t otd_mask,
                                            int fine_with_ana, int near_top);

namespace ko::calib {

// The change engine of the trigger-B settings (change code, value).
using TriggerBChangeFn = int (*)(int cn, int path, int chan, int what, int value, int otd_len,
                                 int dt2);
// The change code of the CFD event length.
inline constexpr int kTrigBChangeEventTime = 16;

// The qualifiers of the command, as given.
struct MeasureTriggerB {
    std::optional<int> pre, post;
    std::optional<std::string> persist, average;
    std::optional<int> num_pass, num_y, col_sat, chan, min_event, max_event, eog_thres, bge_time,
        trig_otd_min, trig_otd_max;
    std::optional<std::string> playback;
    bool two_phase = false, three_phase = false, auto_k_alpha = false, with_servo = false,
         no_threads = false;
    std::optional<int> first, last, by_width, fine_time, min_event_close, max_event_close,
        from_prev;
};

int measure_trigger_b(int cn, int path, const MeasureTriggerB &q, TriggerBChangeFn change);

// A record for `path` with its scope module, session and channels per
// card; `n` and `cards` get the path's channel and card counts.  nullptr
// after the session's error line.
std::unique_ptr<Klv3MeasureTriggerB> new_set(int cn, int path, int &n, int &cards);

// Runs the workers of one capture half: one thread per card of
// set.first_card..last_card, or the worker in this thread.  0, or -1 when
// any worker failed (every thread joined first).
int run_workers(Klv3MeasureTriggerB &set, bool threaded);

// The sample value of a window: the whole word, or with the fine time in
// the analogue word its low 12 bits, 4096 added below 2048 near the top.
inline int sample_value(std::uint16_t w, int fine_with_ana, int near_top) {
    if (!fine_with_ana) return w;
    int v = w & 0x0FFF;
    if (near_top && v < 2048) v += 4096;
    return v;
}

} // namespace ko::calib
