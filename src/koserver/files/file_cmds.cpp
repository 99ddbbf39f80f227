// The `file` command set: write-vkm-header with its defaults, and
// get-next-index.  The handlers decode their qualifiers and call the
// libraries of vkm_header and run_index.

#include "koserver/files/file_cmds.h"

#include "files/run_index.h"
#include "files/vkm_header.h"
#include "lang/session_report.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <bit>
#include <cstring>
#include <string_view>

using ko::lang::pt_qual_bit;

namespace {

// The value of qualifier `bit` (a mask with one bit set).
const char *string_of(int b) {
    // The number of trailing zeros turns the mask into the table index, so 0x8 reads Qualifier[3].
    // A zero mask would give 32, which is no qualifier's index. The text belongs to the shared
    // Qualifier table, so callers copy it into their own strings.
    return Qualifier[std::countr_zero(static_cast<unsigned>(b))].StringArg;
}
int int_of(int b) {
    return Qualifier[std::countr_zero(static_cast<unsigned>(b))].IntArg;
}

// A keyword of a detector default command and what it selects.
struct Keyword {
    // Mask from pt_qual_bit on the command's own signature; it means nothing against the
    // qualifiers of another command.
    int bit;
    // Detector code that ends up in vkm_defaults.
    int code;
    // Display code stored beside the detector code; 0 in the calibration table, which has no
    // display to choose.
    int disp;
};

// One keyword of the table, or the integer argument; false (after the
// error line) when neither exactly one keyword nor the argument was given.
bool detector_choice(int quals, int cn, int code, std::span<const Keyword> table, int &out_code,
                     int &out_disp, bool display_from_code) {
    // The integer argument wins: when it is given, the keywords are not looked at, so a keyword
    // beside it is neither used nor reported.
    if (OptionalArgumentCount > 0) {
        out_code = code;
        out_disp = 0;
        // The calibration command passes false here and so takes an integer of any class, with
        // display 0.
        if (display_from_code) {
            if (auto d = vkm_display_of(code)) {
                out_disp = *d;
            } else {
                // A code of no known class is refused: headers written later
                // would carry a detector without a display.
                sv_printf(cn, "! Unknown detector default display type = 0x%08X\n",
                          static_cast<unsigned>(code) & 0xF0000000u);
                // out_code is already written at this point, so a caller must not use its outputs
                // after false. The callers pass locals and return before they touch vkm_defaults.
                return false;
            }
        }
        return true;
    }
    // The loop counts every match instead of stopping at the first, so that two keywords are
    // refused just as none is.
    int given = 0;
    const Keyword *chosen = nullptr;
    for (const Keyword &k : table)
        if (quals & k.bit) {
            ++given;
            chosen = &k;
        }
    if (given != 1) {
        sv_printf(cn, "! Must specify one and only one detector type\n");
        return false;
    }
    out_code = chosen->code;
    out_disp = chosen->disp;
    return true;
}

// Display codes for the keyword tables: entries whose code starts with hex digit 1 carry D1, those
// starting with 2 carry D2. A new row should keep that pairing.
constexpr int D1 = 0x10000000, D2 = 0x30000000;

// Creates the variable through make_variable and sets its type together with its value, since
// readers such as running_script_name check the type first. Returns -1 when no variable could be
// made.
int set_int_var(int cn, const char *name, bool global, int value) {
    Variable *v = make_variable(cn, name, global ? 1 : 0);
    if (!v) return -1;
    v->type = vt_int;
    v->IntVar = value;
    return 0;
}

int set_string_var(int cn, const std::string &name, bool global, const std::string &value) {
    Variable *v = make_variable(cn, name, global ? 1 : 0);
    if (!v) return -1;
    v->type = vt_string;
    v->StringVar = value;
    return 0;
}

} // namespace

// Outside a script the level is 0 and "0" is not consulted at all. A "0" that is missing or not a
// string also gives an empty name.
std::string running_script_name() {
    if (current_script_level() <= 0) return {};
    const Variable *v = get_variable("0");
    return v && v->type == vt_string ? v->StringVar : std::string();
}

// Turns the qualifiers into a VkmRequest and leaves the writing to vkm_write_header. Fields whose
// qualifier is absent keep the defaults of VkmRequest. Bad qualifier combinations return nullopt
// before the library is called, so nothing has been written by then.
std::optional<std::string> write_vkm_header(int quals, int cn, const char *target, int frames,
                                            const char *comment) {
    constexpr auto &S = kWriteVkmArgs;
    VkmRequest req;
    req.target = target ? target : "";
    req.frames = frames;
    req.comment = comment ? comment : "";
    if (quals & pt_qual_bit(S, "saxs-x")) req.saxs_x = int_of(pt_qual_bit(S, "saxs-x"));
    if (quals & pt_qual_bit(S, "saxs-y")) req.saxs_y = int_of(pt_qual_bit(S, "saxs-y"));
    if (quals & pt_qual_bit(S, "waxs-x")) req.waxs_x = int_of(pt_qual_bit(S, "waxs-x"));
    if (quals & pt_qual_bit(S, "waxs-y")) req.waxs_y = int_of(pt_qual_bit(S, "waxs-y"));
    if (quals & pt_qual_bit(S, "calib")) req.calib = int_of(pt_qual_bit(S, "calib"));
    req.query = quals & pt_qual_bit(S, "query");
    constexpr int ftp_bits =
        pt_qual_bit(S, "on") | pt_qual_bit(S, "user") | pt_qual_bit(S, "password");
    // The three FTP qualifiers go together or not at all: "on" and "user" without "password" is
    // refused, and none of them means no FTP.
    if ((quals & ftp_bits) != 0 && (quals & ftp_bits) != ftp_bits) {
        sv_printf(cn, "! Must specify all of on machine user uid password xxx for ftp\n");
        return std::nullopt;
    }
    if (quals & ftp_bits) {
        req.machine = string_of(pt_qual_bit(S, "on"));
        req.user = string_of(pt_qual_bit(S, "user"));
        req.password = string_of(pt_qual_bit(S, "password"));
    }
    if (quals & pt_qual_bit(S, "first")) {
        const char *f = string_of(pt_qual_bit(S, "first"));
        if (!f[0]) {
            sv_printf(cn, "! ERROR: The first letter must not be empty\n");
            return std::nullopt;
        }
        // Only the first character counts: "first Abc" sets 'A'. The empty string was refused
        // above, as it has no letter to take.
        req.first = f[0];
    }
    req.over = quals & pt_qual_bit(S, "over");
    req.intel = quals & pt_qual_bit(S, "intel");
    req.time_v1 = quals & pt_qual_bit(S, "time-v1");
    if (quals & pt_qual_bit(S, "saxs-det")) req.saxs_det = int_of(pt_qual_bit(S, "saxs-det"));
    if (quals & pt_qual_bit(S, "waxs-det")) req.waxs_det = int_of(pt_qual_bit(S, "waxs-det"));
    if (quals & pt_qual_bit(S, "cal-det")) req.cal_det = int_of(pt_qual_bit(S, "cal-det"));
    // The array fixes the order of the extra lines, whatever order they were typed in. Gaps close
    // up: extra2 and extra5 alone become elements 0 and 1 of req.extra.
    constexpr int extra_bits[] = {pt_qual_bit(S, "extra0"), pt_qual_bit(S, "extra1"),
                                  pt_qual_bit(S, "extra2"), pt_qual_bit(S, "extra3"),
                                  pt_qual_bit(S, "extra4"), pt_qual_bit(S, "extra5"),
                                  pt_qual_bit(S, "extra6"), pt_qual_bit(S, "extra7"),
                                  pt_qual_bit(S, "extra8"), pt_qual_bit(S, "extra9")};
    for (int b : extra_bits)
        if (quals & b) req.extra.emplace_back(string_of(b));
    // Read before anything else can run a command line.
    const std::string var =
        quals & pt_qual_bit(S, "var") ? string_of(pt_qual_bit(S, "var")) : std::string();

    VkmResult res = vkm_write_header(ko::session_report(cn), req);
    // One global variable per data file, named by the prefix followed by the file's suffix: prefix
    // "run" and suffix "x" set "runx". Without a prefix no variable is touched.
    if (!var.empty())
        for (const VkmDataFile &f : res.files) set_string_var(cn, var + f.var_suffix, true, f.name);
    return res.name;
}

// Sets the code and its display as a pair, so headers written later find them in step. For psd-1d
// it stores 0x10000000 with D1 and prints 268435456 = 0x10000000.
int vkm_default_saxs_det(int quals, int cn, int code) {
    constexpr auto &S = kSaxsDetArgs;
    static constexpr Keyword table[] = {
        {pt_qual_bit(S, "psd-1d"), 0x10000000, D1},
        {pt_qual_bit(S, "psd-2d"), 0x20000000, D2},
        {pt_qual_bit(S, "delay-line-other"), 0x10100000, D1},
        {pt_qual_bit(S, "delay-line-quad"), 0x10100100, D1},
        {pt_qual_bit(S, "delay-line-area"), 0x20100300, D2},
        {pt_qual_bit(S, "zavel1-area128x128"), 0x20101300, D2},
        {pt_qual_bit(S, "zavel2-quad128"), 0x10102100, D1},
        {pt_qual_bit(S, "zavel2-area128x128"), 0x20102300, D2},
        {pt_qual_bit(S, "qov-other"), 0x10110000, D1},
        {pt_qual_bit(S, "qovsaxs512"), 0x10110100, D1},
    };
    int c = 0, d = 0;
    // A refused choice returns here, before either default changes.
    if (!detector_choice(quals, cn, code, table, c, d, true)) return -1;
    vkm_defaults.saxs_det = c;
    vkm_defaults.saxs_disp = d;
    sv_printf(cn, "# Set default SAXS detector = %d = 0x%08X\n", c, static_cast<unsigned>(c));
    return 0;
}

int vkm_default_waxs_det(int quals, int cn, int code) {
    constexpr auto &S = kWaxsDetArgs;
    static constexpr Keyword table[] = {
        {pt_qual_bit(S, "psd-1d"), 0x10000000, D1},
        {pt_qual_bit(S, "psd-2d"), 0x20000000, D2},
        {pt_qual_bit(S, "delay-line-other"), 0x10100000, D1},
        {pt_qual_bit(S, "delay-line-area"), 0x20100300, D2},
        {pt_qual_bit(S, "zavel2-curved128"), 0x10102200, D1},
        {pt_qual_bit(S, "zavel2-area128x128"), 0x20102300, D2},
        {pt_qual_bit(S, "qov-other"), 0x10110000, D1},
        {pt_qual_bit(S, "zevuzor512"), 0x10110200, D1},
    };
    int c = 0, d = 0;
    if (!detector_choice(quals, cn, code, table, c, d, true)) return -1;
    vkm_defaults.waxs_det = c;
    vkm_defaults.waxs_disp = d;
    sv_printf(cn, "# Set default WAXS detector = %d = 0x%08X\n", c, static_cast<unsigned>(c));
    return 0;
}

// Like the SAXS and WAXS commands, but with no display: an integer code is taken unchecked and
// cal_chan_disp is set to 0. The keyword mz417-24 stores 0x30108100.
int vkm_default_cal_chan(int quals, int cn, int code) {
    constexpr auto &S = kCalChanArgs;
    static constexpr Keyword table[] = {
        {pt_qual_bit(S, "unknown"), 0x30000000, 0},
        {pt_qual_bit(S, "mz417-24"), 0x30108100, 0},
        {pt_qual_bit(S, "mz417-32"), 0x30108200, 0},
        {pt_qual_bit(S, "pxr2"), 0x30109100, 0},
    };
    int c = 0, d = 0;
    if (!detector_choice(quals, cn, code, table, c, d, false)) return -1;
    vkm_defaults.cal_chan = c;
    vkm_defaults.cal_chan_disp = 0;
    sv_printf(cn, "# Set default Cal Chan = %d = 0x%08X\n", c, static_cast<unsigned>(c));
    return 0;
}

// Replaces the low byte of the current code and keeps the rest: 0x10110100 with serial 5 becomes
// 0x10110105. Give the serial after the detector type, because vkm_default_saxs_det overwrites the
// whole code, serial included.
int vkm_default_saxs_serial(int, int cn, int serial) {
    // Only the low 8 bits of the serial are used, so 300 (0x12C) is stored as 0x2C and cannot
    // spill into the type bits.
    const auto c = (static_cast<unsigned>(vkm_defaults.saxs_det) & ~0xFFu) |
                   (static_cast<unsigned>(serial) & 0xFFu);
    vkm_defaults.saxs_det = static_cast<int>(c);
    sv_printf(cn, "# Set default SAXS detector = %d = 0x%08X\n", vkm_defaults.saxs_det, c);
    return 0;
}

// The same low-byte replacement for the WAXS code, independent of the SAXS one: 0x10110200 with
// serial 7 becomes 0x10110207.
int vkm_default_waxs_serial(int, int cn, int serial) {
    const auto c = (static_cast<unsigned>(vkm_defaults.waxs_det) & ~0xFFu) |
                   (static_cast<unsigned>(serial) & 0xFFu);
    vkm_defaults.waxs_det = static_cast<int>(c);
    sv_printf(cn, "# Set default WAXS detector = %d = 0x%08X\n", vkm_defaults.waxs_det, c);
    return 0;
}

int vkm_title(int, int, const char *title) {
    // The whole array is cleared first, so nothing of a longer earlier title remains. At most 80
    // characters are then copied and the rest is dropped; a null title leaves it empty.
    std::memset(vkm_defaults.title, 0, sizeof vkm_defaults.title);
    std::strncpy(vkm_defaults.title, title ? title : "", 80);
    return 0;
}

// Decodes the qualifiers, runs the request, then stores the results in script variables. Errors
// found here return -2; otherwise the code of run_index_request is passed on.
int get_next_index(int quals, int cn, const char *dir, const char *comment1, const char *comment2,
                   const char *comment3) {
    constexpr auto &S = kNextIndexArgs;
    constexpr int ftp_bits =
        pt_qual_bit(S, "on") | pt_qual_bit(S, "user") | pt_qual_bit(S, "password");
    if ((quals & ftp_bits) != 0 && (quals & ftp_bits) != ftp_bits) {
        sv_printf(cn, "! Must specify all of on machine user uid password xxx for ftp\n");
        return -2;
    }
    RunIndexRequest req;
    req.dir = dir ? dir : "";
    // Comments that were not given are null and are skipped.
    for (const char *c : {comment1, comment2, comment3})
        if (c) req.comments.emplace_back(c);
    if (quals & ftp_bits) {
        req.machine = string_of(pt_qual_bit(S, "on"));
        req.user = string_of(pt_qual_bit(S, "user"));
        req.password = string_of(pt_qual_bit(S, "password"));
    }
    req.query = quals & pt_qual_bit(S, "query");
    if (quals & pt_qual_bit(S, "set")) req.set = int_of(pt_qual_bit(S, "set"));
    if (quals & pt_qual_bit(S, "file-suffix"))
        req.file_suffix = string_of(pt_qual_bit(S, "file-suffix"));
    // "append-if 0" acts as if it were left out, which lets a script pass a computed flag. Plain
    // "append" wins over it. The value is read only when its qualifier was given.
    req.append = (quals & pt_qual_bit(S, "append")) ||
                 ((quals & pt_qual_bit(S, "append-if")) && int_of(pt_qual_bit(S, "append-if")));
    if (quals & pt_qual_bit(S, "set-prefix"))
        req.set_prefix = string_of(pt_qual_bit(S, "set-prefix"));
    if (quals & pt_qual_bit(S, "set-digits")) req.set_digits = int_of(pt_qual_bit(S, "set-digits"));
    const bool save = quals & pt_qual_bit(S, "save-script");
    // Saving the script needs its name as well, so save-script implies script-name.
    if (save || (quals & pt_qual_bit(S, "script-name"))) req.script_name = running_script_name();
    if (save) req.save_script_dir = string_of(pt_qual_bit(S, "save-script"));
    const bool global = quals & pt_qual_bit(S, "global");
    const std::string var = quals & pt_qual_bit(S, "var") ? string_of(pt_qual_bit(S, "var")) : "";
    // The variable names are copied out of the Qualifier table before the request runs, for the
    // same reason as in write_vkm_header.
    const std::string get_prefix =
        quals & pt_qual_bit(S, "get-prefix") ? string_of(pt_qual_bit(S, "get-prefix")) : "";
    const std::string get_fname =
        quals & pt_qual_bit(S, "get-fname") ? string_of(pt_qual_bit(S, "get-fname")) : "";

    RunIndexResult res;
    const int rc = run_index_request(ko::session_report(cn), req, res);
    // After a failed request no variable is set, so a script keeps its old values.
    if (!res.ok) return rc;
    if (req.query) {
        // A query reports the index alone; prefix and file name variables are left as they were.
        if (!var.empty() && set_int_var(cn, var.c_str(), global, res.index) != 0) return -2;
        return rc;
    }
    if (!res.named) return rc; // a local set
    // The variables are set in the order prefix, index, file name. A failure stops at that point
    // with -2; those already set stay set, and the index request itself has already been carried
    // out.
    if (!get_prefix.empty() && set_string_var(cn, get_prefix, global, res.state.prefix) != 0)
        return -2;
    if (!var.empty() && set_int_var(cn, var.c_str(), global, res.index) != 0) return -2;
    if (!get_fname.empty()) {
        // Built from the directory, the result and the suffix; an empty optional means the name
        // did not fit.
        const auto full = run_index_full_name(req.dir, res, req.file_suffix);
        if (!full) {
            sv_printf(cn, "! ERROR: File name too long\n");
            return -2;
        }
        if (set_string_var(cn, get_fname, global, *full) != 0) return -2;
    }
    return rc;
}
