// The read command's handler: decodes the qualifiers into a read request
// and runs it (see read.h).

#include "koserver/read/read_command.h"

#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/read/read.h"

#include <cstring>
#include <string_view>

namespace {

// Qualifier numbers and bits of the read signature.
struct Qual {
    // index selects the qualifier's entry in the Qualifier table, which holds its value; bit is
    // its flag in the handler's quals word.
    int index, bit;
};
// Both numbers are worked out at compile time from the signature text, so reordering the
// qualifiers in unif_read_args moves them here without an edit.
consteval Qual qual(std::string_view name) {
    return {ko::lang::pt_qual_index(unif_read_args, name),
            ko::lang::pt_qual_bit(unif_read_args, name)};
}
constexpr Qual Q_INTEL = qual("intel"), Q_MOTOROLA = qual("motorola"), Q_RAW = qual("raw"),
               Q_LONG = qual("long"), Q_FLOAT = qual("float"), Q_GEL = qual("gel"),
               Q_OTOKO = qual("otoko"), Q_DET = qual("det"), Q_FROM = qual("from"),
               Q_TO_LOCAL = qual("to-local-file"), Q_TO_REMOTE = qual("to-remote-file"),
               Q_ON = qual("on"), Q_USER = qual("user"), Q_PASSWORD = qual("password"),
               Q_TO_MODULE = qual("to-module"), Q_NO_HEADER = qual("no-header"),
               Q_START_X = qual("start-x"), Q_START_Y = qual("start-y"),
               Q_START_T = qual("start-t"), Q_CLEAR_MOD = qual("clear-mod"),
               Q_ASC_COL = qual("asc-col"), Q_START_ANG = qual("start-ang"),
               Q_STEP_ANG = qual("step-ang"), Q_PRESERVE_SOCKET = qual("preserve-socket"),
               Q_FSYNC = qual("fsync"), Q_DOUBLE = qual("double");
// scale-c, scale-m and dtc are accepted and have no effect.

constexpr int bit(Qual q) {
    return q.bit;
}

// Every qualifier that takes part in the choice of format. One added to choose_format must be
// added here too, or the mask strips it and its case can never match.
constexpr int kFormatBits = bit(Q_RAW) | bit(Q_LONG) | bit(Q_FLOAT) | bit(Q_GEL) | bit(Q_OTOKO) |
                            bit(Q_DET) | bit(Q_ASC_COL) | bit(Q_START_ANG) | bit(Q_STEP_ANG) |
                            bit(Q_DOUBLE);
// The qualifiers that decide where the output goes. preserve-socket, fsync, the start positions
// and clear-mod are left out, so that they do not disturb the exact matching in setup_output; they
// are tested one by one instead.
constexpr int kOutputBits = bit(Q_TO_LOCAL) | bit(Q_TO_REMOTE) | bit(Q_ON) | bit(Q_USER) |
                            bit(Q_PASSWORD) | bit(Q_TO_MODULE) | bit(Q_NO_HEADER);

// Call this only for a qualifier whose bit is set, as the callers here do: the result goes to
// strlen in copy_field.
const char *qual_string(Qual q) {
    return Qualifier[q.index].StringArg;
}

// The format kind of the format qualifiers; false for any pattern but one
// format.  Angles of the column format go into the request.
bool choose_format(int quals, UnifReadRequest &rq) {
    rq.use_ang = 0;
    // The masked bits must equal one case exactly. raw alone matches; raw with long gives two
    // bits, matches nothing and is refused by the default.
    switch (quals & kFormatBits) {
    // No format qualifier at all means plain ASCII.
    case 0:
        rq.format = UnifFormatType::Ascii;
        return true;
    case bit(Q_RAW):
        rq.format = UnifFormatType::Raw;
        return true;
    case bit(Q_LONG):
        rq.format = UnifFormatType::Long;
        return true;
    case bit(Q_FLOAT):
        rq.format = UnifFormatType::Float32;
        return true;
    case bit(Q_DOUBLE):
        rq.format = UnifFormatType::Float64;
        return true;
    case bit(Q_GEL):
        rq.format = UnifFormatType::Gel;
        return true;
    case bit(Q_OTOKO):
        rq.format = UnifFormatType::Otoko;
        return true;
    case bit(Q_DET):
        rq.format = UnifFormatType::Det;
        return true;
    case bit(Q_ASC_COL):
        rq.format = UnifFormatType::Ascii_col;
        return true;
    // The two angles are accepted only together and only with asc-col. start-ang without step-ang
    // falls to the default and is refused.
    case bit(Q_ASC_COL) | bit(Q_START_ANG) | bit(Q_STEP_ANG):
        rq.format = UnifFormatType::Ascii_col;
        rq.use_ang = 1;
        rq.start_ang = Qualifier[Q_START_ANG.index].DoubleArg;
        rq.step_ang = Qualifier[Q_STEP_ANG.index].DoubleArg;
        return true;
    default:
        return false;
    }
}

// Copies a qualifier value into a fixed text field of the output record;
// false after an error line when it does not fit.  `secret` values are not
// echoed.
template <std::size_t N>
bool copy_field(int cn, char (&field)[N], const char *value, const char *what,
                bool secret = false) {
    // A value of N characters is refused too, because the terminating zero needs a byte: a field
    // of 16 bytes takes at most 15 characters.
    const std::size_t len = std::strlen(value);
    if (len >= N) {
        if (secret)
            sv_printf(cn, "! The %s is too long (at most %zu characters).\n", what, N - 1);
        else
            sv_printf(cn, "! The %s '%s' is too long (at most %zu characters).\n", what, value,
                      N - 1);
        return false;
    }
    // The extra byte copies the terminating zero, so the field is always a complete C string.
    std::memcpy(field, value, len + 1);
    return true;
}

// Fills the sink part of the output record from the output qualifiers;
// false after an error line.
bool setup_output(int cn, int quals, bool ascii, UnifOutput &out) {
    // These defaults are set before the sink is chosen, so branches that do not use the start
    // position, preserve-socket or fsync leave them at 0.
    out.cn = cn;
    out.start_x = out.start_y = out.start_t = 0;
    out.preserve_socket = 0;
    out.do_fsync = 0;
    // As with the formats, the whole set of output qualifiers must match a case. The order in
    // which they were typed does not matter.
    const int mask = quals & kOutputBits;
    switch (mask) {
    case 0:
        // With no output qualifier, text goes to the client's own connection and every binary
        // format to the data socket. Only the latter can honour preserve-socket.
        if (ascii) {
            out.to = output_to_client;
        } else {
            out.to = output_to_data;
            out.preserve_socket = (quals & bit(Q_PRESERVE_SOCKET)) ? 1 : 0;
        }
        return true;
    case bit(Q_TO_LOCAL):
        out.to = output_to_local;
        return copy_field(cn, out.filename, qual_string(Q_TO_LOCAL), "file name");
    case bit(Q_TO_MODULE):
    case bit(Q_TO_MODULE) | bit(Q_NO_HEADER):
        out.to = output_to_module;
        if (!copy_field(cn, out.modulename, qual_string(Q_TO_MODULE), "module name")) return false;
        // no-header returns before the start qualifiers are looked at, so the start position stays
        // 0, 0, 0.
        if (mask & bit(Q_NO_HEADER)) {
            out.mod_header = 0;
            return true;
        }
        out.mod_header = 1;
        if (quals & bit(Q_START_X)) out.start_x = Qualifier[Q_START_X.index].IntArg;
        if (quals & bit(Q_START_Y)) out.start_y = Qualifier[Q_START_Y.index].IntArg;
        if (quals & bit(Q_START_T)) out.start_t = Qualifier[Q_START_T.index].IntArg;
        out.clear_first = (quals & bit(Q_CLEAR_MOD)) ? 1 : 0;
        return true;
    // The login is both or nothing: user without password, or the reverse, matches none of these
    // cases and is refused below. The machine name is optional in either form.
    case bit(Q_TO_REMOTE):
    case bit(Q_TO_REMOTE) | bit(Q_ON):
    case bit(Q_TO_REMOTE) | bit(Q_USER) | bit(Q_PASSWORD):
    case bit(Q_TO_REMOTE) | bit(Q_ON) | bit(Q_USER) | bit(Q_PASSWORD):
        break;
    // This also catches qualifiers that need a companion, such as on without to-remote-file, and
    // two sinks given at once.
    default:
        sv_printf(cn, "! Incorrect combination of output qualifiers.\n");
        return false;
    }
    out.to = output_to_remote;
    if (!copy_field(cn, out.filename, qual_string(Q_TO_REMOTE), "file name")) return false;
    // Without on, an empty machine name is stored, so the field is still set.
    const char *machine = (mask & bit(Q_ON)) ? qual_string(Q_ON) : "";
    if (!copy_field(cn, out.machinename, machine, "machine name")) return false;
    // Testing user alone is enough here, since the switch let it through only together with
    // password. The last argument keeps the password out of the error line.
    if (mask & bit(Q_USER)) {
        return copy_field(cn, out.username, qual_string(Q_USER), "user name") &&
               copy_field(cn, out.password, qual_string(Q_PASSWORD), "password", true);
    }
    return copy_field(cn, out.username, "anonymous", "user name") &&
           copy_field(cn, out.password, unif_anonymous_password, "password", true);
}

} // namespace

// Each step that fails returns -1 before unified_read is called, so no read starts from a
// half-filled request. The format must be chosen before the output, because the default sink
// depends on whether the format is text.
int cli_unified_read(int quals, int cn, int x, int y, int t, int dx, int dy, int dt) {
    UnifReadRequest rq;
    rq.cn = cn;
    rq.x = x, rq.y = y, rq.t = t, rq.dx = dx, rq.dy = dy, rq.dt = dt;

    // The handle.
    if (!(quals & bit(Q_FROM))) {
        sv_printf(cn, "! %s\n", "'from device-handle' is required in the read command");
        return -1;
    }
    rq.handle = Qualifier[Q_FROM.index].IntArg;
    // No line is printed here for a refused handle; the command just ends with -1.
    if (!unif_read_source(cn, rq.handle)) return -1;

    // The format.
    if (!choose_format(quals, rq)) {
        sv_printf(cn, "! %s\n", "Only specify one file format");
        return -1;
    }
    // Both text formats count, the plain one and the column one with or without angles.
    const bool ascii = rq.format == UnifFormatType::Ascii || rq.format == UnifFormatType::Ascii_col;

    // The output.
    UnifOutput &output = rq.output;
    if (!setup_output(cn, quals, ascii, output)) return -1;
    // A misplaced preserve-socket only draws this line; the read goes on. The same holds for a
    // misplaced fsync below.
    if ((quals & bit(Q_PRESERVE_SOCKET)) && output.to != output_to_data)
        sv_printf(cn, "! preserve-socket option only applicable to data socket data transfer\n");
    if (quals & bit(Q_FSYNC)) {
        if (output.to == output_to_local)
            output.do_fsync = 1;
        else
            sv_printf(cn, "! fsync option only applies to to-local-file output\n");
    }

    // The byte order.
    rq.motorola = (quals & bit(Q_MOTOROLA)) != 0;
    // motorola and intel together are refused. With neither, motorola stays false, which gives the
    // same request as intel alone.
    if (rq.motorola && (quals & bit(Q_INTEL))) {
        sv_printf(cn, "! %s\n", "Cannot have both intel and motorola formats.");
        return -1;
    }

    return unified_read(rq);
}
