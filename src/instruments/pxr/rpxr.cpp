// The remote PXR client: PXR operations forwarded to the remote PXR server.

#include "instruments/pxr/rpxr.h"

#include "client/clients.h"
#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "instruments/pxr/libpxr2.h"
#include "instruments/pxr/pxr_signatures.h"
#include "lang/parse_tree.h"
#include "lang/session_api.h"
#include "lang/variables.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"
#include "unified/module/module_get_remote.h"
#include "unified/module/module_handle.h"
#include "unified/read/corrections.h"

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

constexpr const char *kTimesName = "pxr_times";
// Longest group line passed on to the remote server.
constexpr std::size_t kMaxGroupLine = 1024;

// One remote generator per server.
struct RemoteState {
    int version = 0;
    int laps = 1;
    int starts = 0;
    int frames = 0;
    // The local pxr_times: a link of this process's own (plain pointers, so
    // that nothing is dropped while the module library ends at exit).
    mh_com *times_head = nullptr;
    void *times_mod = nullptr;
};
RemoteState st;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// A qualifier forwarded as a word: its name, then its value by kind (0 none,
// 'd' integer, 'g' real in %g, 's' quoted text).
struct Word {
    const char *name;
    int index;
    char kind;
};
#define PXR_WORD(sig, name, kind)                                                                  \
    Word {                                                                                         \
        name, pt_qual_index(sig, name), kind                                                       \
    }

std::string words(int quals, std::span<const Word> list) {
    std::string out;
    for (const Word &w : list) {
        if (!(quals & (1 << w.index))) continue;
        const _qualtype &q = Qualifier[w.index];
        out += ' ';
        out += w.name;
        switch (w.kind) {
        case 'd':
            out += format(" %d", q.IntArg);
            break;
        case 'g':
            out += format(" %g", q.DoubleArg);
            break;
        case 's':
            out += format(" '%s'", q.StringArg);
            break;
        default:
            break;
        }
    }
    return out;
}

int send(int cn, const std::string &line) {
    return send_wait(cn, CLIENT_PXR, line.c_str());
}

// The remote frame count, kept and stored in the global variable num_tf.
int fetch_frame_count(int cn) {
    st.frames = send(cn, "%num_tf");
    set_int_command(0, cn, "num_tf", st.frames);
    return st.frames;
}

bool fetch_times(int cn) {
    return app_module_get_remote(0, cn, kTimesName, kTimesName, CLIENT_PXR, 0) == 0;
}

// The leading integer of a group line (0 when there is none).
long leading_integer(const std::string &line) {
    return std::strtol(line.c_str(), nullptr, 10);
}

void strip_line_end(std::string &line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

// ---- qualifier bits and words of each operation ----

constexpr int Q_CFG_PXR2 = pt_qual_bit(pxr_config_args, "pxr2");
constexpr int Q_CFG_MAXF = pt_qual_bit(pxr_config_args, "max-frames");
constexpr int I_CFG_MAXF = pt_qual_index(pxr_config_args, "max-frames");
constexpr int Q_CFG_SERVER = pt_qual_bit(pxr_config_args, "server");
constexpr int I_CFG_SERVER = pt_qual_index(pxr_config_args, "server");
constexpr int Q_CFG_PORT = pt_qual_bit(pxr_config_args, "port");
constexpr int I_CFG_PORT = pt_qual_index(pxr_config_args, "port");
constexpr int Q_CFG_BRX = pt_qual_bit(pxr_config_args, "brx-ipxr");

constexpr int Q_GRP_HELP = pt_qual_bit(pxr_setup_groups_args, "help");
constexpr int Q_GRP_CYCLES = pt_qual_bit(pxr_setup_groups_args, "cycles");
constexpr int I_GRP_CYCLES = pt_qual_index(pxr_setup_groups_args, "cycles");
constexpr int Q_GRP_FILE = pt_qual_bit(pxr_setup_groups_args, "file");
constexpr int I_GRP_FILE = pt_qual_index(pxr_setup_groups_args, "file");
constexpr std::array kGroupWords{
    PXR_WORD(pxr_setup_groups_args, "ext-start", 0),
    PXR_WORD(pxr_setup_groups_args, "ext-inh", 0),
    PXR_WORD(pxr_setup_groups_args, "cycles", 'd'),
    PXR_WORD(pxr_setup_groups_args, "no-min-20us", 0),
    PXR_WORD(pxr_setup_groups_args, "silent", 0),
    PXR_WORD(pxr_setup_groups_args, "sequence", 's'),
    PXR_WORD(pxr_setup_groups_args, "auto-rearm", 0),
    PXR_WORD(pxr_setup_groups_args, "ext-falling", 0),
};

#define TRIG(name) PXR_WORD(pxr_setup_trig_args, name, 0)
constexpr std::array kTrigWords{
    TRIG("help"),
    TRIG("start"),
    PXR_WORD(pxr_setup_trig_args, "pause", 0),
    TRIG("pause-dead"),
    TRIG("falling"),
    PXR_WORD(pxr_setup_trig_args, "debounce", 'g'),
    PXR_WORD(pxr_setup_trig_args, "threshold", 'g'),
    TRIG("now"),
    TRIG("beam-circ"),
    TRIG("adc0"),
    TRIG("adc1"),
    TRIG("adc2"),
    TRIG("adc3"),
    TRIG("adc4"),
    TRIG("adc5"),
    TRIG("ttl0"),
    TRIG("ttl1"),
    TRIG("ttl2"),
    TRIG("ttl3"),
    TRIG("lvds"),
    TRIG("ctf1"),
    TRIG("ctf2"),
    TRIG("ctf3"),
    TRIG("vthres"),
};
#undef TRIG

#define TF(name) PXR_WORD(pxr_setup_tfout_args, name, 'd')
constexpr std::array kTfoutWords{
    TF("mask-width"), TF("enb-ext-veto"),  TF("ext-veto-high"), TF("ttl-drive1"),
    TF("ttl-drive2"), TF("ttl-drive3"),    TF("veto2-inv"),     TF("xfer2-inv"),
    TF("veto3-inv"),  TF("xfer3-inv"),     TF("s1-mux"),        TF("s2-mux"),
    TF("enb-tf3"),    TF("lvds1-qovwaxs"), TF("lvds2-qovwaxs"),
};
#undef TF

#define VETO(name) PXR_WORD(pxr_setup_veto_args, name, 'd')
constexpr std::array kVetoWords{
    VETO("veto0-inv"),     VETO("veto1-inv"),   VETO("veto2-inv"),     VETO("fzero0-inv"),
    VETO("fzero1-inv"),    VETO("xfer0-inv"),   VETO("xfer1-inv"),     VETO("veto0-drive"),
    VETO("veto1-drive"),   VETO("veto2-drive"), VETO("fzero0-drive"),  VETO("fzero1-drive"),
    VETO("xfer0-drive"),   VETO("xfer1-drive"), VETO("lvds-veto-inv"), VETO("lvds-fzero-inv"),
    VETO("lvds-xfer-inv"),
};
#undef VETO

constexpr std::array kOptionWords{
    PXR_WORD(pxr_options_args, "auto-disarm", 'd'),
    PXR_WORD(pxr_options_args, "auto-cont", 'd'),
    PXR_WORD(pxr_options_args, "signal", 'd'),
};

#define WAIT(name) PXR_WORD(pxr_wait_args, name, 0)
constexpr std::array kWaitWords{
    WAIT("ignore-pause"), WAIT("timebar"),  WAIT("lux"),     WAIT("luy"),
    WAIT("stream1"),      WAIT("stream12"), WAIT("stream3"), WAIT("stream34"),
};
#undef WAIT

constexpr std::array kGenerateWords{
    PXR_WORD(pxr_generate_args, "help", 0),
    PXR_WORD(pxr_generate_args, "ext-start", 0),
    PXR_WORD(pxr_generate_args, "silent", 0),
    PXR_WORD(pxr_generate_args, "ext-falling", 0),
};

constexpr int Q_START_NO_INIT = pt_qual_bit(pxr_start_args, "no-init");
constexpr int Q_STOP_PAUSE = pt_qual_bit(pxr_stop_args, "pause");
constexpr int Q_STOP_EOC = pt_qual_bit(pxr_stop_args, "end-of-cycle");

// After a start or arm was accepted.
int count_start(int cn) {
    ++st.starts;
    pxr_times_scale(cn, st.starts, st.laps);
    return 0;
}

int start_or_arm(int quals, int cn, const char *what) {
    std::string line = std::string("pxr ") + what;
    if (quals & Q_START_NO_INIT) line += " no-init";
    if (send(cn, line) < 0) return -1;
    return count_start(cn);
}

// One group line from the file or the session: false when the input ended.
// A line longer than kMaxGroupLine comes back whole (the caller refuses it).
bool next_group_line(int cn, std::ifstream *file, std::string &line) {
    if (file) return static_cast<bool>(std::getline(*file, line));
    std::vector<char> buffer(kMaxGroupLine + 2, '\0');
    if (!sv_getline(cn, buffer.data(), static_cast<int>(buffer.size()))) return false;
    line.assign(buffer.data());
    return true;
}

// Ends the remote setup-groups after a failure: "-1" closes its group list.
int abandon_groups(int cn) {
    send_string(cn, CLIENT_PXR, "-1");
    wait_for(cn, CLIENT_PXR);
    return -1;
}

} // namespace

MOD_IMAGE *pxr_times_module() {
    return static_cast<MOD_IMAGE *>(st.times_mod);
}

int pxr_times_scale(int cn, int starts, int laps) {
    void *mod = st.times_mod;
    if (!mod) {
        sv_printf(cn, "! PXR times module not in use, so no times file possible\n");
        return -1;
    }
    std::string why;
    const auto view = ko::module::view_module(mod, kTimesName, &why);
    if (view && (view->three_d || view->es != 4 || view->ny < 4))
        why = "module 'pxr_times' is not a module of 8 float rows";
    if (!view || !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    const std::int64_t nx = view->nx;
    if (nx < 2) return 0;
    const std::int64_t data = view->data - view->base;
    const std::int64_t row_bytes = nx * 4;
    const std::int64_t cols = nx - 1;
    std::vector<float> dead(static_cast<std::size_t>(cols)), live(dead.size());
    for (auto [row, to] : {std::pair{0, &dead}, std::pair{1, &live}}) {
        why = ko::datamod::read_span(mod, data + row * row_bytes, to->data(), cols * 4);
        if (!why.empty()) {
            sv_printf(cn, "! %s\n", why.c_str());
            return -1;
        }
    }
    // Totals over every start and lap: single-precision products, as the
    // per-frame durations are kept.
    const float f_starts = static_cast<float>(starts), f_laps = static_cast<float>(laps);
    for (auto &v : dead) v = v * f_starts * f_laps;
    for (auto &v : live) v = v * f_starts * f_laps;
    for (auto [row, from] : {std::pair{2, &dead}, std::pair{3, &live}}) {
        why = ko::datamod::write_span(mod, data + row * row_bytes, from->data(), cols * 4);
        if (!why.empty()) {
            sv_printf(cn, "! %s\n", why.c_str());
            return -1;
        }
    }
    return 0;
}

rpxr_state_view rpxr_state() {
    return {st.version, st.laps, st.starts, st.frames};
}

int rpxrgen_config(int quals, int cn, const char *device) {
    std::string line = format("pxr config '%s'", device ? device : "");
    int limit = 1024;
    if (quals & Q_CFG_PXR2) {
        line += " pxr2";
        st.version = 2;
        limit = 32768;
        if (quals & Q_CFG_MAXF) {
            limit = Qualifier[I_CFG_MAXF].IntArg;
            line += format(" max-frames %d", limit);
        }
    } else {
        st.version = 1;
    }
    long width = static_cast<long>(limit) + 1;
    if (quals & Q_CFG_BRX) {
        line += " brx-ipxr";
        st.version = 50;
        width = 65537;
    }

    if (st.times_head) munlink(st.times_head);
    st.times_head = nullptr;
    st.times_mod = nullptr;
    mh_com *head = nullptr;
    MOD_IMAGE *mod = width >= 2 && width <= INT_MAX
                         ? app_mkmod_head(cn, kTimesName, static_cast<int>(width), 8, "time_frame",
                                          "Dead/Live", 1, &head)
                         : nullptr;
    if (mod) {
        st.times_head = head;
        st.times_mod = mod;
        unified_set_dtc_module(0, cn, kTimesName);
    } else {
        sv_printf(cn, "# Cannot create pxr_times module, proceeding without\n");
    }

    if (quals & Q_CFG_SERVER) {
        const int port = (quals & Q_CFG_PORT) ? Qualifier[I_CFG_PORT].IntArg : 1972;
        if (!client_redefine(cn, CLIENT_PXR, Qualifier[I_CFG_SERVER].StringArg, port)) {
            sv_printf(cn, "! ERROR: Cannot connect to remote PXR server\n");
            return -1;
        }
    }
    if (send(cn, line) < 0) {
        sv_printf(cn, "! ERROR sending '%s' to remote PXR server\n", line.c_str());
        return -1;
    }
    if (!fetch_times(cn)) return -1;
    if (fetch_frame_count(cn) < 0) return -1;
    st.laps = 1;
    st.starts = 0;
    unified_set_clear_callback(cn, rpxrgen_clear);
    return 0;
}

int rpxrgen_get_ver(int, int cn) {
    switch (st.version) {
    case 2:
        sv_printf(cn, "# REMOTE PXR2 TK6158R\n");
        return 102;
    case 50:
        sv_printf(cn, "# REMOTE ZEMP IPXR\n");
        return 150;
    case 1:
        sv_printf(cn, "# REMOTE PXR1 MZ433\n");
        return 101;
    default:
        sv_printf(cn, "! ERROR: Unknown remote PXR version number %d\n", st.version);
        return -1;
    }
}

int rpxrgen_clear_starts(int, int cn) {
    send(cn, "pxr clear-starts");
    st.starts = 0;
    return 0;
}

int rpxrgen_setup_groups(int quals, int cn) {
    if (quals & Q_GRP_HELP) {
        sv_printf(cn, "# File format is as follows:\n");
        sv_printf(cn, "# num_frames dead_time live_time dead_port live_port dead_pause "
                      "live_pause\n");
        sv_printf(cn, "# Followed by last line:\n# -1 0 0 0 0 0 0\n");
        sv_printf(cn, "# Where num_frames       = Number of frames in this group\n");
        sv_printf(cn, "# Dead_time, Live_time   = time as floating point seconds\n");
        sv_printf(cn, "# Dead_port, Live_port   = port data as integer (0<=port<=255)\n");
        sv_printf(cn, "# Dead_pause, Live_pause = pause bit (0<=pause<=1)\n");
        return 0;
    }
    const std::string line = "pxr setup-groups" + words(quals, kGroupWords);
    st.laps = (quals & Q_GRP_CYCLES) ? Qualifier[I_GRP_CYCLES].IntArg : 1;

    std::ifstream file;
    if (quals & Q_GRP_FILE) {
        file.open(Qualifier[I_GRP_FILE].StringArg);
        if (!file) {
            sv_printf(cn, "! Couldn't open file %s for reading.\n",
                      Qualifier[I_GRP_FILE].StringArg);
            return -1;
        }
    }
    std::ifstream *from = (quals & Q_GRP_FILE) ? &file : nullptr;

    // The groups follow the command as further input of the remote command;
    // a broken link shows in the sends below and in the final wait.
    send_nowait(cn, CLIENT_PXR, line.c_str());
    int count = 0;
    std::string group;
    for (;;) {
        if (!next_group_line(cn, from, group)) {
            sv_printf(cn, "! Runout of PXR data at group %d \n", count);
            return abandon_groups(cn);
        }
        strip_line_end(group);
        ++count;
        if (group.size() > kMaxGroupLine) {
            sv_printf(cn, "! ERROR: Group line %d longer than 1024 characters\n", count);
            return abandon_groups(cn);
        }
        const long frames = leading_integer(group);
        send_string(cn, CLIENT_PXR, group.c_str());
        if (frames < 0) break;
    }
    file.close();
    const int total = wait_for(cn, CLIENT_PXR);
    if (total < 0) return -1;
    if (!fetch_times(cn)) return total;
    return fetch_frame_count(cn);
}

int rpxrgen_setup_trig(int quals, int cn, int input) {
    std::string line = "pxr setup-trig";
    if (TotalArgumentCount > 0) line += format(" %d", input);
    return send(cn, line + words(quals, kTrigWords));
}

int rpxrgen_setup_tf(int quals, int cn) {
    return send(cn, "pxr setup-tfout" + words(quals, kTfoutWords));
}

int rpxrgen_setup_veto(int quals, int cn) {
    return send(cn, "pxr setup-veto" + words(quals, kVetoWords));
}

int rpxrgen_alternate_veto(int quals, int cn) {
    // Per output (in the order of pxr2_lemo_names) three bits: normal, dc, mem.
    std::string line = "pxr alternate-veto";
    static constexpr std::array<const char *, 3> kinds{"normal", "dc", "mem"};
    for (int out = 0; out < 7; ++out) {
        const int bits = (quals >> (3 * out)) & 7;
        if (bits == 0) continue;
        if (bits != 1 && bits != 2 && bits != 4) {
            sv_printf(cn, "! Please specify only one of DC or port for output %s\n",
                      pxr2_lemo_names[out]);
            return -1;
        }
        const int kind = bits == 1 ? 0 : bits == 2 ? 1 : 2;
        line += format(" %s-%s", pxr2_lemo_names[out], kinds[static_cast<std::size_t>(kind)]);
    }
    return send(cn, line);
}

int rpxrgen_setup_port(int, int cn, int inversion, int drive) {
    return send(cn, format("pxr setup-port %d %d", inversion, drive));
}

int rpxrgen_seq_list(int, int cn, const char *name) {
    std::string line = "pxr list-seq";
    if (name) line += format(" '%s'", name);
    return send(cn, line);
}

int rpxrgen_options(int quals, int cn) {
    return send(cn, "pxr options" + words(quals, kOptionWords));
}

int rpxrgen_start(int quals, int cn) {
    return start_or_arm(quals, cn, "start");
}

int rpxrgen_arm(int quals, int cn) {
    return start_or_arm(quals, cn, "arm");
}

int rpxrgen_stop(int quals, int cn) {
    std::string line = "pxr stop";
    if (quals & Q_STOP_PAUSE) line += " pause";
    if (quals & Q_STOP_EOC) line += " end-of-cycle";
    return send(cn, line);
}

int rpxrgen_cont(int, int cn) {
    return send(cn, "pxr cont");
}

int rpxrgen_init(int, int cn) {
    return send(cn, "pxr init");
}

int rpxrgen_read_lap(int, int cn) {
    return send(cn, "pxr read lap");
}

int rpxrgen_read_frame(int, int cn) {
    return send(cn, "pxr read frame");
}

int rpxrgen_read_fullstatus(int, int cn) {
    return send(cn, "pxr read full");
}

std::optional<std::string> rpxrgen_read_status(int, int cn) {
    return send_wait_string(cn, CLIENT_PXR, "pxr read status");
}

std::optional<std::string> rpxrgen_read_progress(int, int cn) {
    return send_wait_string(cn, CLIENT_PXR, "pxr read progress");
}

int rpxrgen_wait(int quals, int cn) {
    return send(cn, "pxr wait" + words(quals, kWaitWords));
}

int rpxrgen_generate(int quals, int cn, int laps, int frame_pairs, double dead, double live,
                     int pause) {
    st.laps = laps;
    const std::string line =
        format("pxr generate %d %d %g %g %d", laps, frame_pairs, dead, live, pause) +
        words(quals, kGenerateWords);
    if (send(cn, line) < 0) {
        sv_printf(cn, "! ERROR performing '%s' command on remote PXR\n", line.c_str());
        return -1;
    }
    if (fetch_times(cn)) fetch_frame_count(cn);
    return 0;
}

int cli_rpxrgen_scale_times(int, int, int) {
    return 0;
}

int rpxrgen_scale_times(int cn, int starts) {
    return pxr_times_scale(cn, starts, st.laps);
}

int rpxrgen_get_module(int cn) {
    if (!fetch_times(cn)) return -1;
    return fetch_frame_count(cn) < 0 ? -1 : 0;
}

int rpxrgen_clear(int, int, int, int, int, int, int) {
    st.starts = 0;
    return 0;
}
