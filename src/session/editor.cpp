// Line editor of sessions in editor mode.

#include "session/editor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "common/user_file.h"
#include "session_api/session_api.h"

sv_linenoiseCompletionCallback *sv_completionCallback = nullptr;

namespace {

sv_linenoiseHintsCallback *sv_hintsCallback = nullptr;
[[maybe_unused]] sv_linenoiseFreeHintsCallback *freeHintsCallback = nullptr;
bool mlmode = false;
bool maskmode = false;

// Editor output goes out whole, under the session's output mutex, so that
// lines printed by other threads do not cut into a redraw.
void ed_write(client_descriptor *cd, const std::string &s) {
    std::lock_guard lock(cd->output_mutex);
    sv_output(*cd, s.data(), s.size(), sv_send_flags(*cd));
}

// Output to a bare descriptor: a session's connection is written as the
// session's output.
int fd_write(int fd, const void *buffer, std::size_t length) {
    client_descriptor *cd = sv_session_of_connection(fd);
    if (!cd || cd->out != fd) return sv_send_wrapped(fd, buffer, length, 0);
    std::lock_guard lock(cd->output_mutex);
    return sv_output(*cd, buffer, length, sv_send_flags(*cd));
}

// One byte from `in` within `wait_ms`: 1, or <= 0 when nothing came, the
// stream ended or the read failed.  A session's connection is read through
// the session's input buffer.
int read_within(int in, char &c, int wait_ms) {
    if (client_descriptor *cd = sv_session_of_connection(in)) {
        unsigned char u = 0;
        int r = sv_input_byte(*cd, u, wait_ms);
        c = static_cast<char>(u);
        return r;
    }
    for (;;) {
        pollfd p{in, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t n = ::read(in, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n == 1 ? 1 : -1;
    }
}

std::string visible_text(const char *buf, std::size_t len) {
    return maskmode ? std::string(len, '*') : std::string(buf, len);
}

void refresh_single_line(client_descriptor *cd) {
    std::size_t plen = cd->plen;
    const char *buf = cd->input.data();
    std::size_t len = cd->len;
    std::size_t pos = cd->pos;
    while (plen + pos >= cd->cols && pos > 0) {
        ++buf;
        --len;
        --pos;
    }
    while (plen + len > cd->cols && len > pos) --len;

    std::string ab = "\r";
    ab += cd->prompt;
    ab += visible_text(buf, len);
    ab += "\x1b[0K";
    ab += "\r\x1b[" + std::to_string(pos + plen) + "C";
    ed_write(cd, ab);
}

void refresh_multi_line(client_descriptor *cd) {
    long plen = static_cast<long>(cd->plen);
    long cols = std::max<long>(1, static_cast<long>(cd->cols));
    long len = static_cast<long>(cd->len);
    long pos = static_cast<long>(cd->pos);
    long rows = (plen + len + cols - 1) / cols;
    long rpos = (plen + static_cast<long>(cd->oldpos) + cols) / cols;
    long old_rows = static_cast<long>(cd->maxrows);
    if (rows > static_cast<long>(cd->maxrows)) cd->maxrows = static_cast<std::size_t>(rows);

    std::string ab;
    if (old_rows - rpos > 0) ab += "\x1b[" + std::to_string(old_rows - rpos) + "B";
    for (long j = 0; j < old_rows - 1; ++j) ab += "\r\x1b[0K\x1b[1A";
    ab += "\r\x1b[0K";
    ab += cd->prompt;
    ab += visible_text(cd->input.data(), cd->len);
    if (pos && pos == len && (pos + plen) % cols == 0) {
        ab += "\n\r";
        ++rows;
        if (rows > static_cast<long>(cd->maxrows)) cd->maxrows = static_cast<std::size_t>(rows);
    }
    long rpos2 = (plen + pos + cols) / cols;
    if (rows - rpos2 > 0) ab += "\x1b[" + std::to_string(rows - rpos2) + "A";
    long col = (plen + pos) % cols;
    if (col)
        ab += "\r\x1b[" + std::to_string(col) + "C";
    else
        ab += "\r";
    cd->oldpos = cd->pos;
    ed_write(cd, ab);
}

void terminate_line(client_descriptor *cd) {
    cd->input[cd->len] = '\0';
}

// Most bytes a cursor position answer may take, up to its 'R'.
constexpr std::size_t kMaxAnswer = 31;
// Most bytes of other input kept while the answer is looked for; a client
// that sends more gets the default width, its bytes all kept.
constexpr std::size_t kMaxKept = 16 * SV_INPUT_CHUNK;

// What a cursor position answer is made of: ESC [ row ; col R.
class PositionAnswer {
  public:
    enum class Step { Kept, Part, Done };
    // Takes the next byte.  Bytes that turn out not to belong to an answer
    // go to `kept`, in order.
    Step feed(char c, std::string &kept) {
        if (!part_.empty() && !continues(c)) {
            kept += part_;
            part_.clear();
        }
        if (part_.empty() && c != '\x1b') {
            kept.push_back(c);
            return Step::Kept;
        }
        part_.push_back(c);
        return c == 'R' ? Step::Done : Step::Part;
    }
    // After Done: the column, or -1 when the numbers do not hold one.
    int column() const {
        auto semi = part_.find(';');
        const char *b = part_.data();
        int row = 0, col = 0;
        auto r1 = std::from_chars(b + 2, b + semi, row);
        auto r2 = std::from_chars(b + semi + 1, b + part_.size() - 1, col);
        if (r1.ec != std::errc() || r2.ec != std::errc() || col <= 0) return -1;
        return col;
    }
    // An answer begun and not finished.
    const std::string &partial() const { return part_; }

  private:
    bool continues(char c) const {
        if (part_.size() + 1 > kMaxAnswer) return false;
        if (part_.size() == 1) return c == '[';
        const bool after_digit = std::isdigit(static_cast<unsigned char>(part_.back())) != 0;
        const bool has_semi = part_.find(';') != std::string::npos;
        if (std::isdigit(static_cast<unsigned char>(c))) return true;
        if (c == ';') return after_digit && !has_semi;
        if (c == 'R') return after_digit && has_semi;
        return false;
    }
    std::string part_;
};

// Sends a cursor position query and reads its answer: the column, or -1.
// Bytes the client sent before the answer (typed ahead, the LF of the CR LF
// that ended the command, other key sequences) are not part of it: they are
// handed back to the session for its next reader, so nothing typed is lost.
int cursor_column(int in, int out, std::chrono::milliseconds timeout) {
    static constexpr char query[] = "\x1b[6n";
    if (fd_write(out, query, sizeof query - 1) < 0) return -1;
    client_descriptor *session = sv_session_of_connection(in);
    PositionAnswer answer;
    std::string kept;
    // For each kept byte, whether the command watch had looked at it (its
    // ^C counted, its timing mark answered).
    std::vector<bool> kept_looked;
    int col = -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        char c;
        if (left.count() <= 0 || kept.size() > kMaxKept ||
            read_within(in, c, static_cast<int>(left.count())) != 1) {
            kept += answer.partial();
            break;
        }
        const PositionAnswer::Step step = answer.feed(c, kept);
        // The bytes of an answer are never a ^C or a telnet command's end.
        kept_looked.resize(kept.size(), false);
        if (step == PositionAnswer::Step::Kept && session)
            kept_looked.back() = session->last_looked;
        if (step == PositionAnswer::Step::Done) {
            col = answer.column();
            break;
        }
    }
    if (session) sv_input_unread(*session, kept, kept_looked);
    return col;
}

} // namespace

void sv_refreshLine(client_descriptor *cd) {
    if (mlmode)
        refresh_multi_line(cd);
    else
        refresh_single_line(cd);
}

void sv_linenoiseEditInsert(client_descriptor *cd, char c) {
    if (cd->len >= static_cast<std::size_t>(SV_MAX_LINE)) return;
    if (cd->len == cd->pos) {
        cd->input[cd->pos] = c;
        ++cd->pos;
        ++cd->len;
        terminate_line(cd);
        if (!mlmode && cd->plen + cd->len < cd->cols && !sv_hintsCallback) {
            ed_write(cd, std::string(1, maskmode ? '*' : c));
        } else {
            sv_refreshLine(cd);
        }
    } else {
        std::memmove(&cd->input[cd->pos + 1], &cd->input[cd->pos], cd->len - cd->pos);
        cd->input[cd->pos] = c;
        ++cd->len;
        ++cd->pos;
        terminate_line(cd);
        sv_refreshLine(cd);
    }
}

void sv_linenoiseEditMoveLeft(client_descriptor *cd) {
    if (cd->pos > 0) {
        --cd->pos;
        sv_refreshLine(cd);
    }
}

void sv_linenoiseEditMoveRight(client_descriptor *cd) {
    if (cd->pos != cd->len) {
        ++cd->pos;
        sv_refreshLine(cd);
    }
}

void sv_linenoiseEditMoveHome(client_descriptor *cd) {
    if (cd->pos != 0) {
        cd->pos = 0;
        sv_refreshLine(cd);
    }
}

void sv_linenoiseEditMoveEnd(client_descriptor *cd) {
    if (cd->pos != cd->len) {
        cd->pos = cd->len;
        sv_refreshLine(cd);
    }
}

void sv_linenoiseEditDelete(client_descriptor *cd) {
    if (cd->len > 0 && cd->pos < cd->len) {
        std::memmove(&cd->input[cd->pos], &cd->input[cd->pos + 1], cd->len - cd->pos - 1);
        --cd->len;
        terminate_line(cd);
        sv_refreshLine(cd);
    }
}

void sv_linenoiseEditBackspace(client_descriptor *cd) {
    if (cd->pos > 0 && cd->len > 0) {
        std::memmove(&cd->input[cd->pos - 1], &cd->input[cd->pos], cd->len - cd->pos);
        --cd->pos;
        --cd->len;
        terminate_line(cd);
        sv_refreshLine(cd);
    }
}

void sv_linenoiseEditDeletePrevWord(client_descriptor *cd) {
    std::size_t old_pos = cd->pos;
    while (cd->pos > 0 && cd->input[cd->pos - 1] == ' ') --cd->pos;
    while (cd->pos > 0 && cd->input[cd->pos - 1] != ' ') --cd->pos;
    std::size_t diff = old_pos - cd->pos;
    std::memmove(&cd->input[cd->pos], &cd->input[old_pos], cd->len - old_pos);
    cd->len -= diff;
    terminate_line(cd);
    sv_refreshLine(cd);
}

void sv_linenoiseEditHistoryNext(client_descriptor *cd, int dir) {
    int hlen = cd->history_len();
    if (hlen <= 1) return;
    if (cd->history_index < 0 || cd->history_index >= hlen) cd->history_index = 0;
    // Keep what is being edited in the entry now shown.
    cd->history[static_cast<std::size_t>(hlen - 1 - cd->history_index)] =
        std::string(cd->input.data(), cd->len);
    cd->history_index += (dir == 1) ? 1 : -1;
    if (cd->history_index < 0) {
        cd->history_index = 0;
        return;
    }
    if (cd->history_index >= hlen) {
        cd->history_index = hlen - 1;
        return;
    }
    const std::string &e = cd->history[static_cast<std::size_t>(hlen - 1 - cd->history_index)];
    std::size_t n = std::min<std::size_t>(e.size(), SV_MAX_LINE);
    // An entry longer than a line (a loaded history file) is refused when run.
    if (e.size() > n) cd->overflow = true;
    std::memcpy(cd->input.data(), e.data(), n);
    cd->len = cd->pos = n;
    terminate_line(cd);
    sv_refreshLine(cd);
}

void sv_show_completion(client_descriptor *cd) {
    if (static_cast<std::size_t>(cd->completion_index) < cd->lc.len()) {
        const std::string &c = cd->lc.cvec[static_cast<std::size_t>(cd->completion_index)];
        std::size_t n = std::min<std::size_t>(c.size(), SV_MAX_LINE);
        if (c.size() > n) cd->overflow = true;
        std::memcpy(cd->input.data(), c.data(), n);
        cd->len = cd->pos = n;
    } else {
        cd->input = cd->saved_input;
        cd->len = static_cast<std::size_t>(cd->saved_len);
        cd->pos = static_cast<std::size_t>(cd->saved_pos);
    }
    terminate_line(cd);
    sv_refreshLine(cd);
}

bool sv_completion_start(client_descriptor *cd) {
    sv_freeCompletions(&cd->lc);
    if (!sv_completionCallback) return false;
    cd->input[cd->len] = '\0';
    sv_completionCallback(cd->input.data(), &cd->lc);
    if (cd->lc.len() == 0) {
        sv_linenoiseBeep(cd->out);
        return false;
    }
    cd->saved_input = cd->input;
    cd->saved_len = static_cast<int>(cd->len);
    cd->saved_pos = static_cast<int>(cd->pos);
    cd->completion_index = 0;
    sv_show_completion(cd);
    return true;
}

SvCompletionStep sv_completion_key(client_descriptor *cd, unsigned char c) {
    if (c == TAB) {
        if (cd->lc.len() >= 2) {
            cd->completion_index = (cd->completion_index + 1) % static_cast<int>(cd->lc.len() + 1);
            if (static_cast<std::size_t>(cd->completion_index) == cd->lc.len())
                sv_linenoiseBeep(cd->out);
            sv_show_completion(cd);
        }
        return SvCompletionStep::Shown;
    }
    sv_freeCompletions(&cd->lc);
    if (c == ESC) {
        cd->input = cd->saved_input;
        cd->len = static_cast<std::size_t>(cd->saved_len);
        cd->pos = static_cast<std::size_t>(cd->saved_pos);
        sv_refreshLine(cd);
        return SvCompletionStep::Restored;
    }
    return SvCompletionStep::Other;
}

int sv_completeLine(client_descriptor *cd) {
    if (!sv_completion_start(cd)) return 0;
    for (;;) {
        unsigned char c = 0;
        if (sv_input_byte(*cd, c, -1) != 1) {
            sv_freeCompletions(&cd->lc);
            return -1;
        }
        switch (sv_completion_key(cd, c)) {
        case SvCompletionStep::Shown:
            continue;
        case SvCompletionStep::Restored:
            return 0;
        case SvCompletionStep::Other:
            return c;
        }
    }
}

void sv_linenoiseClearScreen(int fd) {
    static constexpr char seq[] = "\x1b[H\x1b[2J";
    fd_write(fd, seq, sizeof seq - 1);
}

void sv_linenoiseBeep(int fd) {
    static constexpr char bel = '\x07';
    fd_write(fd, &bel, 1);
}

int sv_getColumns(int in, int out, std::chrono::milliseconds timeout) {
    int start = cursor_column(in, out, timeout);
    if (start < 0) return 80;
    static constexpr char right[] = "\x1b[999C";
    if (fd_write(out, right, sizeof right - 1) < 0) return 80;
    int cols = cursor_column(in, out, timeout);
    if (cols < 0) return 80;
    if (cols > start) {
        std::string back = "\x1b[" + std::to_string(cols - start) + "D";
        fd_write(out, back.data(), back.size());
    }
    return cols;
}

int sv_linenoiseHistoryAdd(client_descriptor *cd, const char *line) {
    if (cd->history_max_len <= 0) return 0;
    cd->history_index = 0;
    if (!cd->history.empty() && cd->history.back() == line) return 0;
    if (cd->history_len() >= cd->history_max_len) cd->history.erase(cd->history.begin());
    cd->history.emplace_back(line);
    return 1;
}

void sv_freeHistory(client_descriptor *cd) {
    cd->history.clear();
    cd->history.shrink_to_fit();
    cd->history_index = 0;
}

int sv_linenoiseHistorySetMaxLen(int cn, int n) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    if (n < 1) {
        sv_freeHistory(cd);
        cd->history_max_len = 0;
        return 1;
    }
    if (cd->history_len() > n) cd->history.erase(cd->history.begin(), cd->history.end() - n);
    cd->history_max_len = n;
    if (cd->history_index >= cd->history_len()) cd->history_index = 0;
    return 1;
}

int sv_linenoiseHistorySave(int cn, const char *filename) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    // The history takes the old file's place only once all of it is written.
    ko::replacement_file out(filename, 0600);
    if (!out) {
        sv_printf(cn, "! Cannot save the history in '%s': %s\n", filename, out.why().c_str());
        return -1;
    }
    // What was typed is the user's alone, whatever mode the old file had.
    struct stat st {};
    if (::fstat(out.fd(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(out.fd(), 0600);
    std::string text;
    for (const auto &h : cd->history) {
        text += h;
        text += '\n';
    }
    // A FIFO or device is written bounded, as every file a user names.
    if (!out.write(text.data(), text.size()) || !out.commit()) {
        sv_printf(cn, "! Cannot save the history in '%s': %s\n", filename, out.why().c_str());
        return -1;
    }
    return 0;
}

int sv_linenoiseHistoryLoad(int cn, const char *filename) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    std::string text, why;
    if (!ko::read_regular_file(filename, text, why)) return -1;
    std::istringstream f(text);
    std::string line;
    while (std::getline(f, line)) {
        auto cut = line.find_first_of("\r\n");
        if (cut != std::string::npos) line.resize(cut);
        sv_linenoiseHistoryAdd(cd, line.c_str());
    }
    return 0;
}

void sv_linenoiseAddCompletion(sv_linenoiseCompletions *lc, const char *text) {
    lc->cvec.emplace_back(text);
}

void sv_freeCompletions(sv_linenoiseCompletions *lc) {
    lc->cvec.clear();
}

void sv_linenoiseSetCompletionCallback(sv_linenoiseCompletionCallback *fn) {
    sv_completionCallback = fn;
}
void sv_linenoiseSetHintsCallback(sv_linenoiseHintsCallback *fn) {
    sv_hintsCallback = fn;
}
void sv_linenoiseSetFreeHintsCallback(sv_linenoiseFreeHintsCallback *fn) {
    freeHintsCallback = fn;
}
void sv_linenoiseSetMultiLine(int on) {
    mlmode = on != 0;
}
void sv_linenoiseMaskModeEnable() {
    maskmode = true;
}
void sv_linenoiseMaskModeDisable() {
    maskmode = false;
}
