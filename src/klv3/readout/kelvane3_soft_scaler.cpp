// Software scalers: the module the readout threads count into, its clear,
// and its entries turned into the scaler set, whole frames or sub-frames.

#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/readout/kelvane3_module_cells.h"
#include "klv3/system/kelvane3.h"

#include "datamod/access.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::range_ok;
using klv3::set_error;

namespace {

constexpr const char *kRead = "klv3_soft_scaler_read";
constexpr int kWords = KLV3_SOFT_SCALER_WORDS;
constexpr const char *kModuleWhat = "software scaler module";
using Entry = std::array<std::uint32_t, kWords>;

std::int64_t sub_frames(const KLV3Path &p) {
    return p.scaler_num_sub_frames > 0 ? p.scaler_num_sub_frames : 1;
}

// The path's scaler module can be used, else false with the text.
bool module_ok(const char *name, const klv3::ModuleCells &cells) {
    return klv3::module_usable(name, kModuleWhat, cells);
}

// Slots up to `slots` - 1 and channel `chan` lie in the module, else -6
// with the text.
bool slots_ok(const char *name, const klv3::ModuleCells &cells, std::int64_t chan,
              std::int64_t slots) {
    if (chan >= cells.num_y()) {
        set_error("%s: channel %d lies beyond the %d channels of the scaler module", name,
                  static_cast<int>(chan), static_cast<int>(cells.num_y()));
        return false;
    }
    if (slots > cells.num_t()) {
        set_error("%s: %lld time slots are needed, but the scaler module has only %lld", name,
                  static_cast<long long>(slots), static_cast<long long>(cells.num_t()));
        return false;
    }
    return true;
}

// Counters of a channel's histogram memory (in its module when it has one,
// through the checked access).
class HistMemory {
  public:
    explicit HistMemory(const Histogram &h) : h_(h) {}
    HistMemory(const HistMemory &) = delete;
    HistMemory &operator=(const HistMemory &) = delete;

    // For the many window sums of a read: one check of the module and a
    // guard over the whole memory, instead of one per sum.  Empty, or why
    // the module refuses.
    std::string pin() {
        if (!h_.module || !h_.buffer || guard_) return {};
        guard_ = std::make_unique<ko::datamod::MappingGuard>(h_.module, base(),
                                                             std::int64_t{4} * h_.bufsiz);
        std::string why = guard_->refusal();
        if (!why.empty()) guard_.reset();
        return why;
    }
    // Empty, or why the module failed while pinned.
    std::string unpin() {
        if (!guard_) return {};
        std::string why = guard_->finish();
        guard_.reset();
        return why;
    }

    // The sum of `n` counters from `index` on (counters past `bufsiz`
    // count as none); false with `why` when the module refuses.
    bool sum(std::int64_t index, std::int64_t n, std::uint64_t &total, std::string &why) const {
        const std::int64_t end = std::min<std::int64_t>(index + n, h_.bufsiz);
        if (!h_.buffer || index < 0 || index >= end) return true;
        std::uint64_t sum = 0;
        auto add = [&] {
            for (std::int64_t i = index; i < end; ++i)
                sum += std::atomic_ref<std::uint32_t>(h_.buffer[i]).load(std::memory_order_relaxed);
        };
        if (!h_.module || guard_) {
            add();
        } else {
            why = ko::datamod::guarded(h_.module, base() + 4 * index, 4 * (end - index), add);
            if (!why.empty()) return false;
        }
        total += sum;
        return true;
    }

  private:
    std::int64_t base() const {
        return reinterpret_cast<const char *>(h_.buffer) -
               reinterpret_cast<const char *>(h_.module);
    }

    const Histogram &h_;
    std::unique_ptr<ko::datamod::MappingGuard> guard_;
};

// The shape of a channel's histogram memory for the window sums.
struct HistShape {
    std::int64_t E = 0, A1 = 0, A2 = 0, F = 0;
    std::int64_t frames = 0; // whole frames in `bufsiz`
};

HistShape shape_of(const Histogram &h) {
    HistShape s;
    s.E = std::max(h.nbins_eng, 0);
    s.A1 = std::max(h.nbins_aux1, 0);
    s.A2 = std::max(h.nbins_aux2, 0);
    s.F = s.E * s.A1 * s.A2;
    s.frames = s.F > 0 ? std::int64_t{h.bufsiz} / s.F : 0;
    return s;
}

// Sum of window `win` over a block from `start`: aux2 bins k < A2 of
// `stride` aux1 bins each, of which the first `aux` count.
bool window_sum(const HistMemory &mem, const HistShape &s, std::int64_t start, std::int64_t stride,
                std::int64_t aux, const window_limits &win, std::uint32_t &out, int chan) {
    const std::int64_t lo = std::max(win.low, 0);
    const std::int64_t hi = std::min<std::int64_t>(win.high, s.E - 1);
    std::uint64_t total = 0;
    std::string why;
    if (hi >= lo)
        for (std::int64_t k = 0; k < s.A2; ++k)
            for (std::int64_t a = 0; a < aux; ++a)
                if (!mem.sum(start + (k * stride + a) * s.E + lo, hi - lo + 1, total, why)) {
                    set_error("%s: histogram of channel %d: %s", kRead, chan, why.c_str());
                    return false;
                }
    out = static_cast<std::uint32_t>(total);
    return true;
}

// Scalers 1..7 (not 5 and 6) from an entry by the good-grade mode.
std::uint32_t counted(const Entry &e, int s, int good_grade_mode) {
    switch (s) {
    case 3:
        return good_grade_mode == 3 ? e[5] : e[3];
    case 4:
        return good_grade_mode == 2 ? e[7] : good_grade_mode == 3 ? e[6] : e[5];
    case 7:
        return e[4];
    default:
        return e[static_cast<std::size_t>(s)];
    }
}

// The checks shared by both reads (after the path): 0 or -6.
int check_read(const KLV3Path &p, std::int64_t first_scaler, std::int64_t n_scalers,
               std::int64_t first_chan, std::int64_t n_chan, std::int64_t first_t, std::int64_t dt,
               const std::int64_t *sf) {
    if (!range_ok(kRead, "scaler", first_scaler, n_scalers, 9)) return -6;
    if (sf && !range_ok(kRead, "sub-frame", sf[0], sf[1], sub_frames(p))) return -6;
    if (!range_ok(kRead, "channel", first_chan, n_chan, p.num_chan)) return -6;
    if (!(p.run_flags & 0x100) &&
        !range_ok(kRead, "time frame", first_t, dt, std::int64_t{p.scaler_num_tf}))
        return -6;
    return 0;
}

// One channel of a read: its record, card and frame wrap.
struct Channel {
    const Histogram *h = nullptr;
    std::int64_t first_of_card = 0; // system channel of the card's first channel
    HistShape shape;
    std::int64_t wrap = 0; // circular mode: frames the histogram memory holds
};

// Resolves a channel and checks its frames against the histogram memory
// (circular mode) and the module's slots.  0 or the code.
int channel_of(const KLV3Path &p, int path, std::int64_t c, std::int64_t first_t, std::int64_t dt,
               const klv3::ModuleCells &cells, Channel &out) {
    int leaf, idx;
    if (int rc = klv3_resolve_path(path, static_cast<int>(c), &leaf, &idx); rc < 0) return rc;
    out.h = &Klv3Sys[leaf].histogram[idx];
    out.first_of_card = c - idx;
    out.shape = shape_of(*out.h);
    const bool circular = p.run_flags & 0x100;
    std::int64_t last = first_t + dt - 1; // highest frame slot used
    if (circular) {
        const std::int64_t n = std::min<std::int64_t>(out.shape.frames, p.scaler_num_tf);
        if (dt > n) {
            set_error("%s: Circular buffer read requests %d frames, but buffer has only %d", kRead,
                      static_cast<int>(dt), static_cast<int>(n));
            return -6;
        }
        out.wrap = n;
        if (dt > 0) {
            const std::int64_t start = first_t % n;
            last = start + dt - 1 < n ? start + dt - 1 : n - 1;
        }
    }
    if (dt > 0 && !slots_ok(kRead, cells, c, (last + 1) * sub_frames(p))) return -6;
    return 0;
}

// Every channel of a read is checked before anything is written.
int check_channels(const KLV3Path &p, int path, unsigned first_chan, unsigned n_chan,
                   std::int64_t first_t, std::int64_t dt, const klv3::ModuleCells &cells) {
    for (unsigned i = 0; i < n_chan; ++i) {
        Channel ch;
        if (int rc = channel_of(p, path, std::int64_t{first_chan} + i, first_t, dt, cells, ch);
            rc < 0)
            return rc;
    }
    return 0;
}

std::int64_t frame_slot(const Channel &ch, std::int64_t f) {
    return ch.wrap > 0 ? f % ch.wrap : f;
}

bool entry(const klv3::ModuleCells &cells, std::int64_t chan, std::int64_t slot, Entry &e) {
    const std::string why = cells.read(0, chan, slot, e.data(), kWords);
    if (why.empty()) return true;
    set_error("%s: software scaler module: %s", kRead, why.c_str());
    return false;
}

// The live ticks of one sub-frame of a channel with several (scaler 0),
// and the once-per-path advice on how they are known.
struct LiveTicks {
    bool per_frame = false; // from the frame's total ticks
    std::uint32_t fixed = 0;
    std::int64_t nsf = 1;
};

void warn_once(KLV3Path &p, const char *first, const char *second) {
    if (p.sf_warnings_sent) return;
    print("WARNING:klv3_soft_scaler_read_sf %s\n", first);
    print("WARNING:klv3_soft_scaler_read_sf %s\n", second);
    p.sf_warnings_sent = 1;
}

LiveTicks live_ticks(KLV3Path &p, const Histogram &h) {
    LiveTicks l;
    l.nsf = std::max(h.num_sub_frames, 1);
    if (p.timing_src == 1 && p.ipxr_acq_in_pause != 0) {
        l.fixed = static_cast<std::uint32_t>(h.ts_divide) * p.ipxr_col_time;
        if (p.ipxr_acq_in_pause != 2)
            warn_once(p,
                      "IPXR used counting triggers, but with imediate start, so first live time "
                      "not known. Recommend acq_in_pause=KLV3_IPXR_TRIG_ACQ_PAUSED_EXCL_FIRST",
                      "... All other frames shoukd be calculated OK.");
    } else if (p.timing_src == 1) {
        l.fixed = p.ipxr_col_time / static_cast<std::uint32_t>(l.nsf);
        warn_once(p,
                  "IPXR used in normal timing modes. Recommend using IPXR to count external syncs "
                  "using trig_mode=KLV3_IPXR_TRIG_MODE_HARDWARE "
                  "acq_in_pause=KLV3_IPXR_TRIG_ACQ_PAUSED_EXCL_FIRST",
                  "... Will attempt to estimate live tick from duration");
    } else {
        l.per_frame = true;
        warn_once(p,
                  "IPXR not in use. Recommend using IPXR to count external syncs using "
                  "trig_mode=KLV3_IPXR_TRIG_MODE_HARDWARE "
                  "acq_in_pause=KLV3_IPXR_TRIG_ACQ_PAUSED_EXCL_FIRST",
                  "... Will attempt to estimate live ticks from total ticsk scalar");
    }
    return l;
}

// The frame's total ticks: word 8 of slot f*S + 1 in a sub-frame run (the
// readout thread adds them there), else the frame's time count.
bool total_ticks(const klv3::ModuleCells &cells, std::int64_t chan, std::int64_t w, std::int64_t S,
                 std::uint32_t &out) {
    Entry e;
    if (!entry(cells, chan, S > 1 ? w * S + 1 : w, e)) return false;
    out = S > 1 ? e[8] : e[0];
    return true;
}

// In-window scaler s (5 or 6) of a frame or sub-frame: counted in its
// entry `e` where the channel has a region look-up table, else the sum of
// the window over its histogram block (from `start`, as window_sum; none
// without a block).  False with the text when the histogram refuses.
bool in_window(const Channel &ch, const HistMemory &mem, const Entry &e, int s, bool has_block,
               std::int64_t start, std::int64_t stride, std::int64_t aux, std::int64_t c,
               std::uint32_t &v) {
    if (ch.h->roi_lut) {
        v = e[static_cast<std::size_t>(s + 4)];
        return true;
    }
    v = 0;
    return !has_block || window_sum(mem, ch.shape, start, stride, aux, ch.h->window[s - 5], v,
                                    static_cast<int>(c));
}

// Whether a read of scalers first .. first + n - 1 sums histogram windows
// (scalers 5 and 6 of a channel without a region look-up table).
bool sums_windows(const Histogram &h, unsigned first, unsigned n) {
    return !h.roi_lut && first <= 6 && first + n > 5;
}

// The outcome `why` of pinning or unpinning a channel's histogram memory
// for its window sums: false with the text when the module refused.
bool windows_ok(const std::string &why, std::int64_t chan) {
    if (why.empty()) return true;
    set_error("%s: histogram of channel %d: %s", kRead, static_cast<int>(chan), why.c_str());
    return false;
}

// A read's loop over its channels, after the checks of the scaler module
// and of every channel: per_channel(channel, system channel, index in the
// read, cells, histogram memory) for each, with the scaler module pinned
// and the channel's histogram memory pinned when its window sums are read.
// 0, the first failing code, or -1 with the text when a module failed.
template <class PerChannel>
int read_channels(KLV3Path &p, int path, unsigned first_scaler, unsigned n_scalers,
                  unsigned first_chan, unsigned n_chan, unsigned first_t, unsigned dt,
                  PerChannel &&per_channel) {
    klv3::ModuleCells cells(p.scalers_mod);
    if (!module_ok(kRead, cells)) return -1;
    if (int rc = check_channels(p, path, first_chan, n_chan, first_t, dt, cells); rc < 0) return rc;
    auto failed = [](const std::string &why) {
        if (!why.empty()) set_error("%s: software scaler module: %s", kRead, why.c_str());
        return !why.empty();
    };
    if (failed(cells.pin())) return -1;
    int rc = 0;
    for (unsigned i = 0; i < n_chan && rc == 0; ++i) {
        const std::int64_t c = std::int64_t{first_chan} + i;
        Channel ch;
        channel_of(p, path, c, first_t, dt, cells, ch);
        HistMemory mem(*ch.h);
        if (sums_windows(*ch.h, first_scaler, n_scalers) && !windows_ok(mem.pin(), c)) {
            rc = -1;
            break;
        }
        rc = per_channel(ch, c, i, cells, mem);
        if (rc == 0 && !windows_ok(mem.unpin(), c)) rc = -1;
    }
    return failed(cells.unpin()) ? -1 : rc;
}

} // namespace

int klv3_config_soft_scaler(int path, const char *mod_name, int num_tf) {
    if (!path_ok(path)) {
        set_error("klv3_config_soft_scaler: invalid path %d", path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (!p.scalers_mod) {
        if (num_tf < 1 || !mod_name) {
            set_error("klv3_config_soft_scaler: invalid number of time frames %d", num_tf);
            return -1;
        }
        mh_com *head = nullptr;
        MOD_IMAGE3D *mod = vy_mkmod3d(mod_name, kWords, p.num_chan, num_tf, "Scaler", "Channel",
                                      "TimeFrame", nullptr, DATA_LONG, &head);
        if (!mod) {
            set_error("klv3_config_soft_scaler: Cannot create scaler module %s", mod_name);
            return -1;
        }
        // The farm receive threads write the words in place: their pages
        // exist from now on, so a full /dev/shm is refused here.
        ko::datamod::ModuleShape shape;
        std::string why = ko::datamod::read_shape(mod, mod_name, shape);
        if (why.empty())
            why = ko::datamod::reserve_span(mod, shape.data_offset, shape.data_bytes());
        if (!why.empty()) {
            munlink(head);
            set_error("klv3_config_soft_scaler: Cannot create scaler module %s: %s", mod_name,
                      why.c_str());
            return -1;
        }
        p.scalers_mod = mod;
        p.scalers_mod_head = head;
    }
    klv3::set_scaler_frames(p, num_tf);
    return 0;
}

int klv3::clear_scaler_module(const ScalerModuleKind &kind, int path, int first_chan,
                              int first_frame, int num_chan, int num_frames) {
    const char *name = kind.fn;
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!range_ok(name, "channel", first_chan, num_chan, p.num_chan)) return -6;
    if (!range_ok(name, "time frame", first_frame, num_frames, std::int64_t{p.scaler_num_tf}))
        return -6;
    const klv3::ModuleCells cells(p.scalers_mod);
    if (!klv3::module_usable(name, kind.what, cells)) return -1;
    const std::int64_t S = sub_frames(p);
    const std::int64_t first_slot = std::int64_t{first_frame} * S;
    const std::int64_t slots = std::int64_t{num_frames} * S;
    if (num_chan == 0 || slots == 0) return 0;
    if (!slots_ok(name, cells, first_chan + num_chan - 1, first_slot + slots)) return -6;
    const std::string why =
        klv3::zero_entries(cells, kind.words, first_chan, num_chan, first_slot, slots);
    if (!why.empty()) {
        set_error("%s: %s: %s", name, kind.what, why.c_str());
        return -1;
    }
    return 0;
}

int klv3_soft_scaler_clear(int path, int first_chan, int first_frame, int num_chan,
                           int num_frames) {
    return klv3::clear_scaler_module({"klv3_soft_scaler_clear", kModuleWhat, kWords}, path,
                                     first_chan, first_frame, num_chan, num_frames);
}

int klv3_soft_scaler_read(int path, std::uint32_t *dest, unsigned first_scaler, unsigned first_chan,
                          unsigned first_t, unsigned n_scalers, unsigned n_chan, unsigned dt) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", kRead, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (int rc = check_read(p, first_scaler, n_scalers, first_chan, n_chan, first_t, dt, nullptr);
        rc < 0)
        return rc;
    if (p.debug > 1)
        print("klv3_soft_scaler_read(path=%d, dest, first_scaler=%u, first_chan=%u, first_t=%u, "
              "n_scalers=%u, n_chan=%u, dt=%u)\n",
              path, first_scaler, first_chan, first_t, n_scalers, n_chan, dt);
    if (n_chan == 0 || dt == 0 || n_scalers == 0) return 0;
    const std::int64_t S = sub_frames(p);
    return read_channels(
        p, path, first_scaler, n_scalers, first_chan, n_chan, first_t, dt,
        [&](const Channel &ch, std::int64_t c, unsigned i, const klv3::ModuleCells &cells,
            const HistMemory &mem) {
            const Histogram &h = *ch.h;
            const std::int64_t aux = ((h.format_reg >> 1) & 3) == 1 ? ch.shape.A1 / 2 : ch.shape.A1;
            for (unsigned fi = 0; fi < dt; ++fi) {
                const std::int64_t w = frame_slot(ch, std::int64_t{first_t} + fi);
                // The frame's counts: its one slot, or the sums of its sub-frames.
                Entry sum{};
                for (std::int64_t j = 0; j < S; ++j) {
                    Entry e;
                    if (!entry(cells, c, w * S + j, e)) return -1;
                    for (int k = 0; k < kWords; ++k)
                        sum[static_cast<std::size_t>(k)] += e[static_cast<std::size_t>(k)];
                }
                Entry first;
                if (!entry(cells, ch.first_of_card, w * S, first)) return -1;
                std::uint32_t time = sum[0];
                if (S > 1 && !total_ticks(cells, c, w, S, time)) return -1;
                std::uint32_t *out = dest + (std::int64_t{fi} * n_chan + i) * n_scalers;
                for (unsigned k = 0; k < n_scalers; ++k) {
                    const int s = static_cast<int>(first_scaler + k);
                    std::uint32_t v;
                    if (s == 0) {
                        v = time;
                    } else if (s == 8) {
                        v = first[8];
                    } else if (s == 5 || s == 6) {
                        if (!in_window(ch, mem, sum, s, w < ch.shape.frames, w * ch.shape.F,
                                       ch.shape.A1, aux, c, v))
                            return -1;
                    } else {
                        v = counted(sum, s, h.good_grade_mode);
                    }
                    out[k] = v;
                }
            }
            return 0;
        });
}

int klv3_soft_scaler_read_sf(int path, std::uint32_t *dest, unsigned first_scaler,
                             unsigned first_sf, unsigned first_chan, unsigned first_t,
                             unsigned n_scalers, unsigned n_sf, unsigned n_chan, unsigned dt) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", kRead, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    const std::int64_t sf[2] = {first_sf, n_sf};
    if (int rc = check_read(p, first_scaler, n_scalers, first_chan, n_chan, first_t, dt, sf);
        rc < 0)
        return rc;
    if (p.debug > 1)
        print("klv3_soft_scaler_read_sf(path=%d, dest, first_scaler=%u, first_sf=%u, "
              "first_chan=%u, first_t=%u, n_scalers=%u, n_sf=%u, n_chan=%u, dt=%u)\n",
              path, first_scaler, first_sf, first_chan, first_t, n_scalers, n_sf, n_chan, dt);
    if (n_chan == 0 || dt == 0 || n_scalers == 0 || n_sf == 0) return 0;
    const std::int64_t S = sub_frames(p);
    return read_channels(
        p, path, first_scaler, n_scalers, first_chan, n_chan, first_t, dt,
        [&](const Channel &ch, std::int64_t c, unsigned i, const klv3::ModuleCells &cells,
            const HistMemory &mem) {
            const Histogram &h = *ch.h;
            const std::int64_t nsf = std::max(h.num_sub_frames, 1);
            LiveTicks live;
            if (nsf > 1) live = live_ticks(p, h);
            const std::int64_t aux = nsf > 1 ? ch.shape.A1 / nsf : ch.shape.A1;
            for (unsigned fi = 0; fi < dt; ++fi) {
                const std::int64_t w = frame_slot(ch, std::int64_t{first_t} + fi);
                std::uint32_t L = live.fixed;
                if (live.per_frame) {
                    if (!total_ticks(cells, c, w, S, L)) return -1;
                    L /= static_cast<std::uint32_t>(live.nsf);
                }
                Entry first;
                if (!entry(cells, ch.first_of_card, w * S, first)) return -1;
                for (unsigned ji = 0; ji < n_sf; ++ji) {
                    const std::int64_t j = std::int64_t{first_sf} + ji;
                    Entry e;
                    if (!entry(cells, c, w * S + j, e)) return -1;
                    std::uint32_t *out =
                        dest + ((std::int64_t{fi} * n_chan + i) * n_sf + ji) * n_scalers;
                    for (unsigned k = 0; k < n_scalers; ++k) {
                        const int s = static_cast<int>(first_scaler + k);
                        std::uint32_t v;
                        if (s == 0) {
                            v = nsf > 1 ? L : e[0];
                        } else if (s == 8) {
                            v = j == 1 || j == 2 ? e[8] : first[8];
                        } else if (s == 5 || s == 6) {
                            if (!in_window(ch, mem, e, s, w < ch.shape.frames && j < nsf,
                                           w * ch.shape.F + j * ch.shape.A2 * aux * ch.shape.E, aux,
                                           aux, c, v))
                                return -1;
                        } else {
                            v = counted(e, s, h.good_grade_mode);
                        }
                        out[k] = v;
                    }
                }
            }
            return 0;
        });
}

int klv3_soft_scaler_add_frame_ticks(int path, int chan, std::uint32_t frame,
                                     std::uint32_t total_ticks, std::uint32_t reset_ticks) {
    static constexpr const char *name = "klv3_soft_scaler_add_frame_ticks";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const klv3::ModuleCells cells(p.scalers_mod);
    if (!module_ok(name, cells)) return -1;
    const std::int64_t S = sub_frames(p);
    if (chan < 0 || S < 2 || frame >= p.scaler_num_tf) {
        if (chan >= 0) return 0;
        set_error("%s: invalid channel %d", name, chan);
        return -6;
    }
    const std::int64_t slots = std::int64_t{frame} * S + (S >= 3 ? 3 : 2);
    if (!slots_ok(name, cells, chan, slots)) return -6;
    auto add = [&](std::int64_t slot, std::uint32_t ticks) {
        std::uint32_t word = 0;
        std::string why = cells.read(8, chan, slot, &word);
        word += ticks;
        if (why.empty()) why = cells.write(8, chan, slot, &word);
        if (!why.empty()) set_error("%s: software scaler module: %s", name, why.c_str());
        return why.empty();
    };
    if (!add(std::int64_t{frame} * S + 1, total_ticks)) return -1;
    if (S >= 3 && !add(std::int64_t{frame} * S + 2, reset_ticks)) return -1;
    return 0;
}
