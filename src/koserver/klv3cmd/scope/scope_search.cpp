// `kelvane3 scope search`, `search-events` and `search-ts`: scans of the
// samples recorded in a path's scope module.

#include "koserver/klv3cmd/scope/scope_cmds.h"

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "calib/common/scope_guard.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_read.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/service.h"
#include "lang/session_api.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

constexpr const char *kStateName[] = {"X", "0", "1", "R", "F"};
enum State { DontCare = 0, MustBe0 = 1, MustBe1 = 2, Rise = 3, Fall = 4 };

#define b(name) pt_qual_bit(kScopeSearchArgs, name)
#define q(name) pt_qual_index(kScopeSearchArgs, name)

// A keyword with a value: its bit and its qualifier slot.
struct KeyVal {
    int bit, slot;
};
#define KV(name)                                                                                   \
    KeyVal {                                                                                       \
        b(name), q(name)                                                                           \
    }

// One stream of one card: its samples and digital marks.
struct StreamView {
    const std::uint16_t *data = nullptr;
    const std::uint16_t *dig = nullptr;
    int num_dig = 0;
    int bit_posn = 0;
    int kind = 0;
};

int num_t_of(KLV3ScopeModule *mod) {
    std::int32_t n = 0;
    klv3::scope::fetch(mod, offsetof(klv3_scope_module_head, num_t), &n, sizeof n, "search");
    return n;
}

// A name pasted into a `read` command line in single quotes: no quote,
// blank or control character may end the quoting.
bool safe_save_name(const char *s) {
    for (; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c <= ' ' || c == 0x7F || c == '\'' || c == '"') return false;
    }
    return true;
}

void print_pos(int cn, int n, int t) {
    sv_printf(cn, "#\t%d\t%d\t%d\t%d\n", n, t, t / 16384, t % 16384);
}

} // namespace

int kelvane3_search_scope(int quals, int cn, int path, int card, int stream, int mask, int min,
                          int max) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    const int given = TotalArgumentCount;
    if (given != 3 && given != 6) {
        sv_printf(cn, "! ERROR, Please specify either all of mask, min, max or none\n");
        return -1;
    }
    const bool value_test = given == 6;
    std::array<int, 5> state{};
    // Keyword order decides: a later keyword overrides an earlier one.
    struct Rule {
        int bit, dbit, st;
    };
    constexpr Rule order_a[] = {{b("bit0"), 0, MustBe1}, {b("not-bit0"), 0, MustBe0},
                                {b("bit1"), 1, MustBe1}, {b("not-bit1"), 1, MustBe0},
                                {b("bit2"), 2, MustBe1}, {b("not-bit2"), 2, MustBe0}};
    for (const Rule &r : order_a)
        if (quals & r.bit) state[static_cast<std::size_t>(r.dbit)] = r.st;
    constexpr Rule order_b[] = {
        {b("rise0"), 0, Rise}, {b("rise1"), 1, Rise}, {b("rise2"), 2, Rise}};
    for (const Rule &r : order_b)
        if (quals & r.bit) state[static_cast<std::size_t>(r.dbit)] = r.st;
    if (quals & b("rise")) {
        const int n = Qualifier[q("rise")].IntArg;
        if (n < 0 || n > 4) {
            sv_printf(cn, "! ERROR Expected rising bit number 0..4, not %d\n", n);
            return -1;
        }
        state[static_cast<std::size_t>(n)] = Rise;
    }
    if (quals & b("fall")) {
        const int n = Qualifier[q("fall")].IntArg;
        if (n < 0 || n > 4) {
            sv_printf(cn, "! ERROR Expected falling bit number 0..4, not %d\n", n);
            return -1;
        }
        state[static_cast<std::size_t>(n)] = Fall;
    }
    if (quals & b("fall0")) state[0] = Fall;
    if (quals & b("fall1")) state[1] = Fall;
    if (quals & b("dig-mask")) {
        const int m = Qualifier[q("dig-mask")].IntArg;
        for (int j = 0; j < 5; ++j)
            if (m & (1 << j)) {
                state[static_cast<std::size_t>(j)] = MustBe1;
                std::printf("Checking bit %d = 1\n", j);
            }
    }
    if (quals & b("not-mask")) {
        const int m = Qualifier[q("not-mask")].IntArg;
        for (int j = 0; j < 5; ++j)
            if (m & (1 << j)) state[static_cast<std::size_t>(j)] = MustBe0;
    }
    const bool save = quals & b("save");
    std::string save_name = save ? Qualifier[q("save")].StringArg : "";
    if (save && !safe_save_name(save_name.c_str())) {
        sv_printf(cn,
                  "! ERROR: save name '%s' must not hold quotes, blanks or control characters\n",
                  save_name.c_str());
        return -1;
    }
    // Run timing: the last of the four keywords given says which kind of
    // run is timed.
    int min_time = 0, max_time = 0;
    bool timing = false, time_true = true;
    struct Timing {
        KeyVal k;
        bool on_true, is_min;
    };
    constexpr Timing timings[] = {{KV("min-time-true"), true, true},
                                  {KV("max-time-true"), true, false},
                                  {KV("min-time-false"), false, true},
                                  {KV("max-time-false"), false, false}};
    for (const Timing &k : timings)
        if (quals & k.k.bit) {
            timing = true;
            time_true = k.on_true;
            (k.is_min ? min_time : max_time) = Qualifier[k.k.slot].IntArg;
        }
    const int limit = (quals & b("limit")) ? Qualifier[q("limit")].IntArg : 0;
    const bool count_only = quals & b("count");
    struct Other {
        int stream = -1, st = DontCare, offset = 0;
    };
    std::array<Other, 3> other{};
    constexpr KeyVal other_keys[3][2] = {{KV("other-bit0"), KV("not-other-bit0")},
                                         {KV("other-bit1"), KV("not-other-bit1")},
                                         {KV("other-bit2"), KV("not-other-bit2")}};
    constexpr KeyVal offset_keys[3] = {KV("other-offset0"), KV("other-offset1"),
                                       KV("other-offset2")};
    for (std::size_t k = 0; k < 3; ++k) {
        if (quals & other_keys[k][0].bit)
            other[k] = {Qualifier[other_keys[k][0].slot].IntArg, MustBe1, 0};
        if (quals & other_keys[k][1].bit)
            other[k] = {Qualifier[other_keys[k][1].slot].IntArg, MustBe0, 0};
        if (quals & offset_keys[k].bit) other[k].offset = Qualifier[offset_keys[k].slot].IntArg;
    }
    const bool average = quals & b("average");
    const std::string ave_name = average ? Qualifier[q("average")].StringArg : "";

    int first_card = card, last_card = card;
    if (card == -1) {
        const int n = klv3_get_num_cards(path);
        if (n < 1) return 0;
        first_card = 0;
        last_card = n - 1;
    }
    const int num_t = num_t_of(mod);
    const int inc = klv3_scope_mod_get_inc(mod);
    const int nstreams = klv3_scope_mod_get_nstreams(mod);

    mh_com *ave_head = nullptr;
    double *ave = nullptr;
    if (average) {
        // One module for the command: the average runs over every card's hits.
        MOD_IMAGE *img =
            app_mkmod_head(cn, ave_name.c_str(), 200, nstreams, "Time", "stream", 2, &ave_head);
        if (!img) return -1;
        clear_mod(img);
        ave = reinterpret_cast<double *>(reinterpret_cast<char *>(img) + sizeof(mod_header));
    }
    struct AveLink {
        mh_com *h;
        ~AveLink() {
            if (h) munlink(h);
        }
    } ave_link{ave_head};

    int total = 0, num_ave = 0, file_counter = 0;
    int handle = -1;
    struct HandleClose {
        int &h;
        ~HandleClose() {
            if (h >= 0) unified_close(h);
        }
    } handle_close{handle};
    long run = -1; // no run in progress; kept across cards
    calib::ScopeGuard guard(cn, mod);
    if (!guard.ok()) return -1;
    for (int c = first_card; c <= last_card; ++c) {
        StreamView sv;
        sv.data = klv3_scope_mod_get_ptr(mod, c, stream);
        std::uint16_t *dig = nullptr;
        sv.kind = klv3_scope_stream_details(mod, c, stream, &sv.num_dig, &sv.bit_posn, &dig,
                                            nullptr, nullptr, nullptr);
        if (sv.kind < 0) {
            sv_printf(cn, "! ERROR: Cannot find info about requested stream and card: %s\n",
                      klv3_get_error_message());
            return -1;
        }
        sv.dig = dig;
        if (!sv.dig || !sv.data) {
            sv_printf(cn, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
            return -1;
        }
        for (int j = 0; j < 5; ++j)
            if (state[static_cast<std::size_t>(j)] != DontCare && sv.num_dig < j + 1)
                sv_printf(cn,
                          "# WARNING Digital bit %d is not available, only %d bits are avaliable, "
                          "are you sure?\n",
                          j, sv.num_dig);
        if (save && handle < 0) {
            handle = kelvane3_open_scope(pt_qual_bit(kScopeOpenArgs, "float"), cn, path);
            if (handle < 0) return -1;
        }
        std::array<StreamView, 3> ov{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (other[k].st == DontCare) continue;
            std::uint16_t *odig = nullptr;
            ov[k].kind =
                klv3_scope_stream_details(mod, c, other[k].stream, &ov[k].num_dig, &ov[k].bit_posn,
                                          &odig, nullptr, nullptr, nullptr);
            if (ov[k].kind < 0) {
                sv_printf(cn, "! ERROR: Cannot find info about other %d stream and card: %s\n",
                          static_cast<int>(k), klv3_get_error_message());
                return -1;
            }
            ov[k].dig = odig;
            if (!odig) {
                sv_printf(cn, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
                return -1;
            }
            if (ov[k].num_dig < static_cast<int>(k) + 1)
                sv_printf(cn,
                          "# WARNING Digital bit %d is not available on other %d, stream %d, only "
                          "%d bits are avaliable, are you sure?\n",
                          static_cast<int>(k), static_cast<int>(k), other[k].stream, ov[k].num_dig);
            sv_printf(cn,
                      "# Additional test for stream %d, base bit posn=%d, bit offset=%d, "
                      "value=%s, time offset=%d\n",
                      other[k].stream, ov[k].bit_posn, static_cast<int>(k), kStateName[other[k].st],
                      other[k].offset);
        }
        sv_printf(cn, "#\tNum\tPosn\tRow\tCol\n");
        int n = 0;
        const auto digbit = [&](int t, int j) {
            return (sv.dig[static_cast<std::ptrdiff_t>(t) * inc] >> (sv.bit_posn + j)) & 1;
        };
        for (int t = 0; t < num_t; ++t) {
            const unsigned x = sv.data[static_cast<std::ptrdiff_t>(t) * inc];
            const unsigned masked = x & (static_cast<unsigned>(mask) & 0xFFFFu);
            bool match = !value_test || (masked >= static_cast<unsigned>(min) &&
                                         masked <= static_cast<unsigned>(max));
            for (int j = 0; j < 5 && match; ++j) {
                const int st = state[static_cast<std::size_t>(j)];
                if (st == DontCare) continue;
                const int d = digbit(t, j);
                if (st == MustBe1)
                    match = d == 1;
                else if (st == MustBe0)
                    match = d == 0;
                else if (t == 0)
                    match = false;
                else if (st == Rise)
                    match = d == 1 && digbit(t - 1, j) == 0;
                else
                    match = d == 0 && digbit(t - 1, j) == 1;
            }
            for (std::size_t k = 0; k < 3 && match; ++k) {
                if (other[k].st == DontCare) continue;
                const long at = static_cast<long>(t) + other[k].offset;
                if (at < 0 || at >= num_t) continue;
                const int d = (ov[k].dig[at * inc] >> (ov[k].bit_posn + static_cast<int>(k))) & 1;
                if ((other[k].st == MustBe1) != (d == 1)) match = false;
            }
            bool report = match;
            if (timing) {
                report = false;
                if (match == time_true) {
                    run = run < 0 ? 1 : run + 1;
                } else if (run >= 0) {
                    const long r = run;
                    run = -1;
                    if (min_time && max_time && min_time > max_time)
                        report = r >= max_time && r <= min_time;
                    else
                        report = (min_time && r <= min_time) || (max_time && r >= max_time);
                }
            }
            if (report) {
                if (!count_only) {
                    if (value_test)
                        sv_printf(cn, "#\t%d\t%d\t%d\t%d\t%u\n", n, t, t / 16384, t % 16384,
                                  masked);
                    else
                        print_pos(cn, n, t);
                }
                if (save && t > 600 && t < num_t - 100) {
                    char line[1024];
                    std::snprintf(line, sizeof line,
                                  "read %d %d %d %d %d 1 from %d to-local-file '%s_%03d.asc' "
                                  "asc-col",
                                  t - 600, 0, c, 700, nstreams, handle, save_name.c_str(),
                                  file_counter++);
                    user_service(cn, line, 0, nullptr, nullptr);
                }
                ++n;
                if (average && t > 100 && t < num_t - 100) {
                    for (int s = 0; s < nstreams; ++s) {
                        const std::uint16_t *p = klv3_scope_mod_get_ptr(mod, c, s);
                        if (!p) continue;
                        const int kind = klv3_scope_stream_details(
                            mod, c, s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                        double *row = ave + static_cast<std::ptrdiff_t>(s) * 200;
                        for (int i = 0; i < 200; ++i) {
                            const std::uint16_t v =
                                p[static_cast<std::ptrdiff_t>(t - 100 + i) * inc];
                            row[i] += kind == Klv3ScopeStream_Signed ? static_cast<std::int16_t>(v)
                                                                     : static_cast<double>(v);
                        }
                    }
                    ++num_ave;
                }
                if (limit >= 1 && n > limit) break;
            }
            if (sv_quit) break;
        }
        sv_printf(cn, "# Card %d: matches=%d\n", c, n);
        total += n;
        if (sv_quit) break;
    }
    if (!guard.finish()) return -1;
    if (average && num_ave > 0) {
        sv_printf(cn, "# Dividing %d averages\n", num_ave);
        for (int i = 0; i < 200 * nstreams; ++i) ave[i] /= num_ave;
    }
    return total;
}

int kelvane3_search_scope_events(int quals, int cn, int path, int card, int stream0, int stream1) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    const bool count_all = quals & pt_qual_bit(kScopeSearchEventsArgs, "count");
    const bool count_missing = quals & pt_qual_bit(kScopeSearchEventsArgs, "count-missing");
    const int ns = OptionalArgumentCount >= 1 ? 2 : 1;
    const int streams[2] = {stream0, stream1};
    struct Marks {
        unsigned otd = 0, cfd = 0, reset = 0, gr = 0;
        int reset_pos = -1;
        const std::uint16_t *dig = nullptr;
        int cfd_start = -1, otd_start = -1;
        bool start_in_gr = false;
        int missing = 0, late = 0;
    } m[2];
    for (int i = 0; i < ns; ++i) {
        int otd = -1, cfd = -1, rst = -1, gr = -1;
        const int has = klv3_scope_stream_has_event(mod, card, streams[i], &otd, &cfd, &rst, &gr);
        if (has < 0) {
            sv_printf(cn, "! ERROR: Error determining whether stream %d has event info: %s\n",
                      streams[i], klv3_get_error_message());
            return -1;
        }
        if (has == 0) {
            sv_printf(cn, "! ERROR: Stream %d does not has event info: %s\n", streams[i],
                      klv3_get_error_message());
            return -1;
        }
        int bit_posn = 0;
        std::uint16_t *dig = nullptr;
        if (klv3_scope_stream_details(mod, card, streams[i], nullptr, &bit_posn, &dig, nullptr,
                                      nullptr, nullptr) < 0) {
            sv_printf(cn, "! ERROR: Cannot find info about requested stream %d and card: %s\n",
                      streams[i], klv3_get_error_message());
            return -1;
        }
        if (!dig) {
            sv_printf(cn, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
            return -1;
        }
        const auto bit = [&](int p) { return p < 0 ? 0u : 1u << (p + bit_posn); };
        m[i].otd = bit(otd), m[i].cfd = bit(cfd), m[i].reset = bit(rst), m[i].gr = bit(gr);
        m[i].reset_pos = rst;
        m[i].dig = dig;
    }
    if (ns == 2 && (m[0].reset_pos < 0 || m[1].reset_pos < 0)) {
        sv_printf(cn,
                  "!  ERROR: Need to use end of reset to find offset between 2 sources, but cannot "
                  "find reset bit on both resrt_pos0=%d, reset_pos1=%d\n",
                  m[0].reset_pos, m[1].reset_pos);
        return -1;
    }
    const int num_t = num_t_of(mod);
    const int inc = klv3_scope_mod_get_inc(mod);
    sv_printf(cn, "#\tNum\tPosn\tRow\tCol\n");
    bool aligned = ns == 1;
    calib::ScopeGuard guard(cn, mod);
    if (!guard.ok()) return -1;
    const auto word = [&](int i, int t) -> unsigned {
        return m[i].dig[static_cast<std::ptrdiff_t>(t) * inc];
    };
    const auto ends = [&](int i, int t, unsigned bit) {
        return bit && (word(i, t) & bit) && !(word(i, t + 1) & bit);
    };
    const auto starts = [&](int i, int t, unsigned bit) {
        return bit && !(word(i, t) & bit) && (word(i, t + 1) & bit);
    };
    for (int t = 0; t <= num_t - 3; ++t) {
        if (ends(0, t, m[0].reset)) {
            if (ns == 2) {
                bool found = false;
                for (int i = 0; i < 1000 && !found; ++i)
                    found = (t - i >= 0 && ends(1, t - i, m[1].reset)) ||
                            (t + i < num_t - 1 && ends(1, t + i, m[1].reset));
                if (found)
                    aligned = true;
                else
                    sv_printf(cn, "# Cannot find other stream reset near %d = (%d, %d)\n", t,
                              t / 16384, t % 16384);
            }
            if (word(0, t) & m[0].cfd) m[0].cfd_start = t;
            if (word(0, t) & m[0].otd) m[0].otd_start = t;
        }
        if (ns == 2 && ends(1, t, m[1].reset)) {
            if (word(1, t) & m[1].cfd) m[1].cfd_start = t;
            if (word(1, t) & m[1].otd) m[1].otd_start = t;
        }
        if (!aligned || (word(0, t) & m[0].reset) || !m[0].otd) continue;
        for (int i = 0; i < ns; ++i) {
            Marks &k = m[i];
            const unsigned cur = word(i, t), next = word(i, t + 1);
            if (starts(i, t, k.cfd)) {
                k.start_in_gr = cur & k.gr;
                k.cfd_start = t + 1;
            }
            if (starts(i, t, k.otd)) k.otd_start = t + 1;
            if (ends(i, t, k.cfd)) {
                if (k.otd_start < 0 && !k.start_in_gr && !(cur & k.gr)) {
                    if (!count_all && !count_missing)
                        sv_printf(cn, "# Stream %d: Missing OTD near %d =(%d,%d)\n", streams[i], t,
                                  t / 16384, t % 16384);
                    ++k.missing;
                }
                if (!(next & k.otd)) k.cfd_start = k.otd_start = -1;
            }
            if (ends(i, t, k.otd) && !(cur & k.cfd)) {
                if (k.cfd_start < 0) {
                    if (!count_all)
                        sv_printf(cn, "# Stream %d: Extra or late OTD near %d =(%d,%d)\n",
                                  streams[i], t, t / 16384, t % 16384);
                    ++k.late;
                }
                k.cfd_start = k.otd_start = -1;
            }
        }
    }
    if (!guard.finish()) return -1;
    for (int i = 0; i < ns; ++i)
        sv_printf(cn, "# Stream %d: Missing OTD=%d, Late OTD=%d\n", streams[i], m[i].missing,
                  m[i].late);
    return 0;
}

int kelvane3_search_scope_xtk_ts(int quals, int cn, int path, int card, int stream, int most_pos) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    const int most_neg = (quals & pt_qual_bit(kScopeSearchTsArgs, "most-neg"))
                             ? Qualifier[pt_qual_index(kScopeSearchTsArgs, "most-neg")].IntArg
                             : -10;
    const bool ts12 = quals & pt_qual_bit(kScopeSearchTsArgs, "ts12");
    const std::uint16_t *data = klv3_scope_mod_get_ptr(mod, card, stream);
    const int inc = klv3_scope_mod_get_inc(mod);
    int bit_posn = 0;
    std::uint16_t *dig = nullptr;
    if (klv3_scope_stream_details(mod, card, stream, nullptr, &bit_posn, &dig, nullptr, nullptr,
                                  nullptr) < 0) {
        sv_printf(cn, "! ERROR: Cannot find info about requested stream and card: %s\n",
                  klv3_get_error_message());
        return -1;
    }
    if (!dig || !data) {
        sv_printf(cn, "# ERROR determining data pointers: %s\n", klv3_get_error_message());
        return -1;
    }
    sv_printf(cn, "#\tNum\tPosn\tRow\tCol\n");
    const int num_t = num_t_of(mod);
    if (num_t <= 4000) return 0;
    const int mask = ts12 ? 0xFFF : 0x3FFF;
    const int half = ts12 ? 2048 : 8192;
    int count = 0, prev = -1;
    calib::ScopeGuard guard(cn, mod);
    if (!guard.ok()) return -1;
    for (int t = 4000; t < num_t && !sv_quit; ++t) {
        if (!((dig[static_cast<std::ptrdiff_t>(t) * inc] >> bit_posn) & 1)) continue;
        const int ts = data[static_cast<std::ptrdiff_t>(t) * inc] & mask;
        if (prev >= 0) {
            int diff = ts - prev;
            if (diff > half - 1) diff -= 2 * half;
            if (diff < -half) diff += 2 * half;
            if (diff < most_neg || diff > most_pos) {
                sv_printf(cn, "#\t%d\t%d\t%d\t%d\tprev=%d\tts=%d\tdiff=%d\n", count, t, t / 16384,
                          t % 16384, prev, ts, diff);
                ++count;
            }
        }
        prev = ts;
    }
    if (!guard.finish()) return -1;
    return count;
}
