// The remote PXR client: PXR operations forwarded to the remote PXR server.

#include "instruments/pxr/rpxr.h"

#include "client/clients.h"
#include "common/string_printf.h"
#include "common/user_file.h"
#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "instruments/pxr/libpxr2.h"
#include "instruments/pxr/pxr_signatures.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "lang/variables.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"
#include "unified/module/module_get_remote.h"
#include "unified/module/module_handle.h"
#include "unified/read/corrections.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

using ko::lang::pt_qual_bit;

namespace {

constexpr const char *kTimesName = "pxr_times";
// Port of the remote PXR server when `config` names a server without one.
constexpr int kDefaultPort = 1972;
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

// The words of a command line passed on: " name", then " %d", " %g" or
// " '%s'" by the kind of its value.  A real that is not a finite number has
// no "%g" the remote server reads as a number: none, after a "! " line that
// names its word.
std::optional<std::string> words(int cn, const RpxrWords &list) {
    std::string out;
    for (const RpxrWord &w : list) {
        out += ' ';
        out += w.name;
        if (const int *i = std::get_if<int>(&w.value)) {
            out += ko::string_printf(" %d", *i);
        } else if (const double *d = std::get_if<double>(&w.value)) {
            if (!arg_is_finite(cn, w.name.c_str(), *d)) return std::nullopt;
            out += ko::string_printf(" %g", *d);
        } else if (const std::string *text = std::get_if<std::string>(&w.value)) {
            out += ko::string_printf(" '%s'", text->c_str());
        }
    }
    return out;
}

int send(int cn, const std::string &line) {
    return send_wait(cn, CLIENT_PXR, line.c_str());
}

// The line `head` and the words of `list` sent and waited for: the reply,
// or -1 when a word was refused and nothing was sent.
int send_words(int cn, const std::string &head, const RpxrWords &list) {
    const std::optional<std::string> w = words(cn, list);
    return w ? send(cn, head + *w) : -1;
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

// ---- qualifier bits of the operations that forward only keywords ----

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
bool next_group_line(int cn, std::istream *file, std::string &line) {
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

void *pxr_times_module() {
    return st.times_mod;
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
    const std::int64_t data = view->data_offset;
    const std::int64_t row_bytes = nx * 4;
    const std::int64_t cols = nx - 1;
    std::vector<float> dead(static_cast<std::size_t>(cols)), live(dead.size());
    for (auto [row, to] : {std::pair{0, &dead}, std::pair{1, &live}}) {
        why = view->read(data + row * row_bytes, to->data(), cols * 4);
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
        why = view->write(data + row * row_bytes, from->data(), cols * 4);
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

int rpxrgen_config(const RpxrConfigOptions &o, int cn, const char *device) {
    // A TCP port is 16 bits and 0 is none: another is refused before the
    // generation, the module or the link changes.
    if (o.server && o.port && !arg_in_range(cn, "port", *o.port, 1, 65535)) return -1;
    std::string line = ko::string_printf("pxr config '%s'", device ? device : "");
    int limit = 1024;
    if (o.pxr2) {
        line += " pxr2";
        st.version = 2;
        limit = 32768;
        if (o.max_frames) {
            limit = *o.max_frames;
            line += ko::string_printf(" max-frames %d", limit);
        }
    } else {
        st.version = 1;
    }
    long width = static_cast<long>(limit) + 1;
    if (o.brx_ipxr) {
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
        unif_set_dtc_module(cn, kTimesName);
    } else {
        sv_printf(cn, "# Cannot create pxr_times module, proceeding without\n");
    }

    if (o.server) {
        const int port = o.port.value_or(kDefaultPort);
        if (!client_redefine(cn, CLIENT_PXR, o.server->c_str(), port)) {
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

int rpxrgen_setup_groups(const RpxrGroupsOptions &o, int cn) {
    if (o.help) {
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
    const std::optional<std::string> w = words(cn, o.words);
    if (!w) return -1;
    const std::string line = "pxr setup-groups" + *w;
    st.laps = o.cycles.value_or(1);

    std::istringstream file;
    if (o.file) {
        std::string text, why;
        if (!ko::read_regular_file(o.file->c_str(), text, why)) {
            sv_printf(cn, "! Couldn't open file %s for reading.\n", o.file->c_str());
            return -1;
        }
        file.str(text);
    }
    std::istream *from = o.file ? &file : nullptr;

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
    const int total = wait_for(cn, CLIENT_PXR);
    if (total < 0) return -1;
    if (!fetch_times(cn)) return total;
    return fetch_frame_count(cn);
}

int rpxrgen_setup_trig(const RpxrWords &o, int cn, std::optional<int> input) {
    std::string line = "pxr setup-trig";
    if (input) line += ko::string_printf(" %d", *input);
    return send_words(cn, line, o);
}

int rpxrgen_setup_tf(const RpxrWords &o, int cn) {
    return send_words(cn, "pxr setup-tfout", o);
}

int rpxrgen_setup_veto(const RpxrWords &o, int cn) {
    return send_words(cn, "pxr setup-veto", o);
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
        line += ko::string_printf(" %s-%s", pxr2_lemo_names[out],
                                  kinds[static_cast<std::size_t>(kind)]);
    }
    return send(cn, line);
}

int rpxrgen_setup_port(int, int cn, int inversion, int drive) {
    return send(cn, ko::string_printf("pxr setup-port %d %d", inversion, drive));
}

int rpxrgen_seq_list(int, int cn, const char *name) {
    std::string line = "pxr list-seq";
    if (name) line += ko::string_printf(" '%s'", name);
    return send(cn, line);
}

int rpxrgen_options(const RpxrWords &o, int cn) {
    return send_words(cn, "pxr options", o);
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

int rpxrgen_wait(const RpxrWords &o, int cn) {
    return send_words(cn, "pxr wait", o);
}

int rpxrgen_generate(const RpxrWords &o, int cn, int laps, int frame_pairs, double dead,
                     double live, int pause) {
    // Times that are not finite numbers have no "%g" the remote server
    // reads: refused before anything changes.
    if (!arg_is_finite(cn, "dead time", dead) || !arg_is_finite(cn, "live time", live)) return -1;
    const std::optional<std::string> w = words(cn, o);
    if (!w) return -1;
    st.laps = laps;
    const std::string line =
        ko::string_printf("pxr generate %d %d %g %g %d", laps, frame_pairs, dead, live, pause) + *w;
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
