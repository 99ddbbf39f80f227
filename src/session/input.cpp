// The per-byte input machines of a TCP session: simple line mode, and
// editor mode with the telnet subset.

#include "session/editor.h"
#include "session/server.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr unsigned char IAC = 255;
constexpr unsigned char DONT = 254;
constexpr unsigned char DO = 253;
constexpr unsigned char WONT = 252;
constexpr unsigned char WILL = 251;
constexpr unsigned char SB = 250;
constexpr unsigned char SE = 240;
constexpr unsigned char OPT_NAWS = 31;
constexpr unsigned char kTimingMark = 6;

// The telnet requests, sent once per session: IAC DONT LINEMODE, IAC WILL
// ECHO, IAC WILL SUPPRESS-GO-AHEAD, IAC DO NAWS.
constexpr unsigned char dont_linemode[3] = {0xFF, 0xFE, 0x22};
constexpr unsigned char will_echo[3] = {0xFF, 0xFB, 0x01};
constexpr unsigned char will_sga[3] = {0xFF, 0xFB, 0x03};
constexpr unsigned char do_naws[3] = {0xFF, 0xFD, 0x1F};

bool at_line_start(InpState s) {
    return s == InpState::First || s == InpState::PrevCR || s == InpState::PrevLF;
}

void start_line(client_descriptor &cd) {
    cd.pos = cd.oldpos = cd.len = 0;
    cd.input[0] = '\0';
    cd.overflow = false;
    switch (cd.inp_state) {
    case InpState::PrevCR:
        cd.inp_state = InpState::IgnoreLF;
        break;
    case InpState::PrevLF:
        cd.inp_state = InpState::IgnoreCR;
        break;
    default:
        cd.inp_state = InpState::Normal;
        break;
    }
}

void add_edit_entry(client_descriptor &cd) {
    if (cd.history_max_len > 0) sv_linenoiseHistoryAdd(&cd, "");
}

SvByte end_line(client_descriptor &cd, InpState next) {
    cd.input[cd.len] = '\0';
    cd.inp_state = next;
    return cd.overflow ? SvByte::Dropped : SvByte::Line;
}

SvByte simple_byte(client_descriptor &cd, unsigned char c) {
    if (cd.inp_state == InpState::IgnoreLF && c == '\n') {
        cd.inp_state = InpState::Normal;
        return SvByte::More;
    }
    if (cd.inp_state == InpState::IgnoreCR && c == '\r') {
        cd.inp_state = InpState::Normal;
        return SvByte::More;
    }
    switch (c) {
    case 0:
        return SvByte::More;
    case 3:
        // ^C interrupts the running command (the command watch sees it);
        // between commands there is none: it changes nothing.
        return SvByte::More;
    case 4:
        // ^D at the start of a line ends the session (a telnet client in
        // line mode sends it as it is); elsewhere it is no part of the line.
        return cd.len == 0 && !cd.overflow ? SvByte::Close : SvByte::More;
    case '\n':
        return end_line(cd, InpState::PrevLF);
    case '\r':
        return end_line(cd, InpState::PrevCR);
    case 127:
    case 8:
        if (cd.len > 0) cd.input[--cd.len] = '\0';
        cd.pos = cd.len;
        return SvByte::More;
    case IAC:
        // A telnet client: the editor continues the line collected so far.
        cd.echo_mode = 1;
        cd.inp_state = InpState::IACFromSimple;
        cd.pos = cd.len;
        return SvByte::More;
    default:
        if (cd.len >= static_cast<std::size_t>(SV_MAX_LINE)) {
            cd.overflow = true;
            return SvByte::More;
        }
        cd.input[cd.len++] = static_cast<char>(c);
        cd.input[cd.len] = '\0';
        cd.pos = cd.len;
        return SvByte::More;
    }
}

void send_requests(client_descriptor &cd) {
    std::printf("Sending don't line mode, will echo, will supress-go-ahead, do_naws\n");
    unsigned char all[12];
    std::memcpy(all, dont_linemode, 3);
    std::memcpy(all + 3, will_echo, 3);
    std::memcpy(all + 6, will_sga, 3);
    std::memcpy(all + 9, do_naws, 3);
    std::lock_guard lock(cd.output_mutex);
    sv_output(cd, all, sizeof all, sv_send_flags(cd));
}

// A telnet client that sent ^C (IAC IP) asks for a timing mark and shows
// no output until it comes (the interrupt has been taken by then).  One the
// command watch looked at (it answered it while the command ran) is not
// answered again.
void answer_timing_mark(client_descriptor &cd) {
    if (cd.last_looked) return;
    static constexpr unsigned char will_mark[3] = {0xFF, WILL, kTimingMark};
    std::lock_guard lock(cd.output_mutex);
    sv_output(cd, will_mark, sizeof will_mark, sv_send_flags(cd));
}

SvByte editor_line_end(client_descriptor &cd, InpState next) {
    if (cd.history_max_len > 0 && !cd.history.empty()) {
        // The last entry is the line being edited: it becomes the final line
        // (not kept twice when it equals the one before).  A line that lost
        // characters is refused, and not kept for running later either.
        cd.history.pop_back();
        cd.input[cd.len] = '\0';
        if (!cd.overflow)
            sv_linenoiseHistoryAdd(&cd, cd.input.data());
        else
            cd.history_index = 0;
    }
    {
        std::lock_guard lock(cd.output_mutex);
        sv_output(cd, "\r\n", 2, sv_send_flags(cd));
    }
    return end_line(cd, next);
}

// A typed character goes into the line; one that does not fit any more
// marks the line as too long, so that its end refuses it rather than run
// what is left of it.
void insert_key(client_descriptor &cd, unsigned char c) {
    if (cd.len >= static_cast<std::size_t>(SV_MAX_LINE)) {
        cd.overflow = true;
        return;
    }
    sv_linenoiseEditInsert(&cd, static_cast<char>(c));
}

SvByte key(client_descriptor &cd, unsigned char c) {
    InpState was = cd.inp_state;
    cd.inp_state = InpState::Normal;
    switch (c) {
    case KEY_NULL:
        break;
    case CTRL_A:
        sv_linenoiseEditMoveHome(&cd);
        break;
    case CTRL_B:
        sv_linenoiseEditMoveLeft(&cd);
        break;
    case CTRL_C:
        return SvByte::StopPass;
    case CTRL_D:
        if (cd.len == 0) return SvByte::Close;
        sv_linenoiseEditDelete(&cd);
        break;
    case CTRL_E:
        sv_linenoiseEditMoveEnd(&cd);
        break;
    case CTRL_F:
        sv_linenoiseEditMoveRight(&cd);
        break;
    case CTRL_H:
    case BACKSPACE:
        sv_linenoiseEditBackspace(&cd);
        break;
    case TAB:
        if (!sv_completionCallback)
            insert_key(cd, c);
        else if (sv_completion_start(&cd))
            cd.inp_state = InpState::Completion;
        break;
    case '\n':
        if (was == InpState::IgnoreLF) break;
        return editor_line_end(cd, InpState::PrevLF);
    case CTRL_K:
        cd.len = cd.pos;
        cd.input[cd.len] = '\0';
        sv_refreshLine(&cd);
        break;
    case CTRL_L:
        sv_linenoiseClearScreen(cd.out);
        sv_refreshLine(&cd);
        break;
    case ENTER:
        if (was == InpState::IgnoreCR) break;
        return editor_line_end(cd, InpState::PrevCR);
    case CTRL_N:
        sv_linenoiseEditHistoryNext(&cd, 0);
        break;
    case CTRL_P:
        sv_linenoiseEditHistoryNext(&cd, 1);
        break;
    case CTRL_T:
        if (cd.pos > 0 && cd.pos < cd.len) {
            std::swap(cd.input[cd.pos - 1], cd.input[cd.pos]);
            if (cd.pos != cd.len - 1) ++cd.pos;
            sv_refreshLine(&cd);
        }
        break;
    case CTRL_U:
        // What was lost of a too long line goes with the rest of it.
        cd.overflow = false;
        cd.len = cd.pos = 0;
        cd.input[0] = '\0';
        sv_refreshLine(&cd);
        break;
    case CTRL_W:
        sv_linenoiseEditDeletePrevWord(&cd);
        break;
    case ESC:
        cd.completion_escape = false;
        cd.inp_state = InpState::Seq1;
        break;
    case IAC:
        cd.inp_state = InpState::GotIAC;
        break;
    default:
        insert_key(cd, c);
        break;
    }
    return SvByte::More;
}

const char *verb_name(InpState s) {
    switch (s) {
    case InpState::GotDO:
        return "DO";
    case InpState::GotDONT:
        return "DONT";
    case InpState::GotWILL:
        return "WILL";
    default:
        return "WONT";
    }
}

SvByte editor_byte(client_descriptor &cd, unsigned char c) {
    if (cd.inp_state == InpState::IACFromSimple) {
        add_edit_entry(cd);
        cd.inp_state = InpState::GotIAC;
    }
    switch (cd.inp_state) {
    case InpState::Completion: {
        // ESC restores the line as typed; when it starts a key's sequence
        // (an arrow key) the candidate comes back and the key acts on it.
        const auto shown = cd.input;
        const std::size_t shown_len = cd.len, shown_pos = cd.pos;
        switch (sv_completion_key(&cd, c)) {
        case SvCompletionStep::Shown:
            return SvByte::More;
        case SvCompletionStep::Restored:
            cd.saved_input = shown;
            cd.saved_len = static_cast<int>(shown_len);
            cd.saved_pos = static_cast<int>(shown_pos);
            cd.completion_escape = true;
            cd.inp_state = InpState::Seq1;
            return SvByte::More;
        case SvCompletionStep::Other:
            break;
        }
        cd.inp_state = InpState::Normal;
        return key(cd, c);
    }
    case InpState::Seq1:
        if (std::exchange(cd.completion_escape, false)) {
            // A lone ESC ended the completion: the next key is a key of
            // its own, on the line as typed.
            if (c != '[' && c != 'O') {
                cd.inp_state = InpState::Normal;
                return key(cd, c);
            }
            cd.input = cd.saved_input;
            cd.len = static_cast<std::size_t>(cd.saved_len);
            cd.pos = static_cast<std::size_t>(cd.saved_pos);
            sv_refreshLine(&cd);
        }
        cd.seq[0] = static_cast<char>(c);
        cd.inp_state = InpState::Seq2;
        return SvByte::More;
    case InpState::Seq2:
        cd.seq[1] = static_cast<char>(c);
        cd.inp_state = InpState::Normal;
        if (cd.seq[0] == '[') {
            if (c >= '0' && c <= '9') {
                cd.inp_state = InpState::Seq3;
                return SvByte::More;
            }
            switch (c) {
            case 'A':
                sv_linenoiseEditHistoryNext(&cd, 1);
                break;
            case 'B':
                sv_linenoiseEditHistoryNext(&cd, 0);
                break;
            case 'C':
                sv_linenoiseEditMoveRight(&cd);
                break;
            case 'D':
                sv_linenoiseEditMoveLeft(&cd);
                break;
            case 'F':
                sv_linenoiseEditMoveEnd(&cd);
                break;
            case 'H':
                sv_linenoiseEditMoveHome(&cd);
                break;
            default:
                break;
            }
        } else if (cd.seq[0] == 'O') {
            if (c == 'F') sv_linenoiseEditMoveEnd(&cd);
            if (c == 'H') sv_linenoiseEditMoveHome(&cd);
        }
        return SvByte::More;
    case InpState::Seq3:
        cd.seq[2] = static_cast<char>(c);
        if (cd.seq[1] == '3' && c == '~') sv_linenoiseEditDelete(&cd);
        cd.inp_state = InpState::Normal;
        return SvByte::More;
    case InpState::GotIAC:
        if (cd.neg_state == NegState::None) {
            send_requests(cd);
            cd.neg_state = NegState::SentRequests;
        }
        switch (c) {
        case DO:
            cd.inp_state = InpState::GotDO;
            break;
        case DONT:
            cd.inp_state = InpState::GotDONT;
            break;
        case WILL:
            cd.inp_state = InpState::GotWILL;
            break;
        case WONT:
            cd.inp_state = InpState::GotWONT;
            break;
        case SB:
            cd.inp_state = InpState::GotSB;
            break;
        default:
            cd.inp_state = InpState::Normal;
            break; // a doubled IAC too
        }
        return SvByte::More;
    case InpState::GotDO:
    case InpState::GotDONT:
    case InpState::GotWILL:
    case InpState::GotWONT:
        std::printf("Rcv: %s %02x\n", verb_name(cd.inp_state), c);
        if (cd.inp_state == InpState::GotDO && c == kTimingMark) answer_timing_mark(cd);
        cd.inp_state = InpState::Normal;
        return SvByte::More;
    case InpState::GotSB:
        if (c == OPT_NAWS)
            cd.inp_state = InpState::NAWS_W1;
        else if (c == SE)
            cd.inp_state = InpState::Normal;
        return SvByte::More;
    case InpState::NAWS_W1:
        cd.new_width = c << 8;
        cd.inp_state = InpState::NAWS_W2;
        return SvByte::More;
    case InpState::NAWS_W2:
        cd.new_width |= c;
        cd.inp_state = InpState::NAWS_H1;
        return SvByte::More;
    case InpState::NAWS_H1:
        cd.new_height = c << 8;
        cd.inp_state = InpState::NAWS_H2;
        return SvByte::More;
    case InpState::NAWS_H2:
        cd.new_height |= c;
        cd.inp_state = InpState::GotSB;
        std::printf("NAWS (%d, %d)\n", cd.new_width, cd.new_height);
        // A width of 0 means "unknown": keep the width we have.
        if (cd.new_width > 0) cd.cols = static_cast<std::size_t>(cd.new_width);
        return SvByte::More;
    default:
        return key(cd, c);
    }
}

} // namespace

bool sv_partial_line(int cn) {
    const client_descriptor &cd = client[cn];
    return !cd.echo_mode && !at_line_start(cd.inp_state) && (cd.len > 0 || cd.overflow);
}

SvByte sv_process_byte(int cn, unsigned char c) {
    client_descriptor &cd = client[cn];
    if (at_line_start(cd.inp_state)) {
        start_line(cd);
        if (cd.echo_mode) add_edit_entry(cd);
    }
    return cd.echo_mode ? editor_byte(cd, c) : simple_byte(cd, c);
}
