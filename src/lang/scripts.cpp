// The include command: finds a script, binds its arguments and runs it as
// an include file of the session.

#include "lang/scripts.h"

#include "common/unique_fd.h"
#include "common/user_file.h"
#include "lang/dispatch.h"
#include "lang/secrets.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;

// The directories of KOPATH, read at the first include of the run.
std::vector<std::string> g_paths;
bool g_read_ko_path = false;

// The value `return` gave in the running script.
int return_value = 0;

void read_ko_path(int cn) {
    g_read_ko_path = true;
    const char *value = std::getenv("KOPATH");
    if (!value) return;
    std::string_view rest(value);
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (g_paths.size() == KO_MAX_KOPATH_DIRS) {
            sv_printf(cn, "! ERROR: Too Many paths parsing ko_path '%s' kopath.\n", value);
            return;
        }
        if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
        g_paths.emplace_back(dir);
        if (colon == std::string_view::npos) return;
        rest.remove_prefix(colon + 1);
    }
}

// Opens a script file for reading: a regular file only (a folder, a FIFO
// or a device is no script, and is refused without waiting).
ko::unique_fd open_script(const std::string &path) {
    std::string why;
    return ko::open_regular_file(path.c_str(), why);
}

// The script named `name`: as given (relative to the working directory),
// else in the KOPATH directories in order.  Nullopt after a "! " line.
std::optional<ko::unique_fd> find_script(int cn, const std::string &name, std::string &found) {
    found = name;
    if (ko::unique_fd fd = open_script(name)) return fd;
    for (const std::string &dir : g_paths) {
        const std::size_t length = dir.size() + 1 + name.size();
        if (length > KO_MAX_INCLUDE_PATH) {
            sv_printf(cn, "! Include path of %zu characters is too long (at most %zu)\n", length,
                      KO_MAX_INCLUDE_PATH);
            return std::nullopt;
        }
        found = dir + "/" + name;
        if (ko::unique_fd fd = open_script(found)) return fd;
    }
    sv_printf(cn, "! Can't open file %s.\n", name.c_str());
    return std::nullopt;
}

// The number and text of the line a script file read last: the file stands
// just after it.  False when the file cannot tell (it cannot be read again).
bool last_line_read(int fd, int &number, std::string &text) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end <= 0) return false;
    std::array<char, 65536> buf;
    std::string line;
    number = 0;
    for (off_t at = 0; at < end;) {
        const ssize_t n = ::pread(
            fd, buf.data(), static_cast<std::size_t>(std::min<off_t>(end - at, buf.size())), at);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[static_cast<std::size_t>(i)] == '\n') {
                ++number;
                text = std::move(line);
                line.clear();
            } else if (line.size() <= 1024) { // a script line is at most 1024 characters
                line += buf[static_cast<std::size_t>(i)];
            }
        }
        at += n;
    }
    if (!line.empty()) { // the last line, without a newline
        ++number;
        text = std::move(line);
    }
    while (!text.empty() && text.back() == '\r') text.pop_back();
    return number > 0;
}

// The scripts running, innermost last, for naming a failing line of one
// that goes on after it (no-exit-error).
struct RunningScript {
    int cn;
    int level; // the session's include level while its lines run
    std::string path;
    int fd;
    bool goes_on;
};
std::vector<RunningScript> running_scripts;

// After a script that a failing line ended: where, with the line.
void say_where_it_ended(int cn, const std::string &path, int fd) {
    int number = 0;
    std::string text;
    if (!last_line_read(fd, number, text)) return;
    const std::string line = "! Include file '" + path + "' stopped at line " +
                             std::to_string(number) + ": " + mask_secrets(text) + "\n";
    sv_writeln(cn, line.data(), line.size());
}

} // namespace

int simple_do_include(int quals, int cn, const char *includefile,
                      std::span<const pt_value> values) {
    // Read everything this command needs before the script's lines overwrite
    // the dispatcher's state.
    const std::string name = includefile ? includefile : "";
    const std::vector<pt_value> args(values.begin(), values.end());
    const int echo = (quals & pt_qual_bit(kIncludeArgs, "echo")) ? 1 : 0;
    const int exit_on_error = (quals & pt_qual_bit(kIncludeArgs, "no-exit-error")) ? 0 : 1;
    const int show_returns = (quals & pt_qual_bit(kIncludeArgs, "show-returns")) ? 1 : 0;
    const int mask = ((quals & pt_qual_bit(kIncludeArgs, "mask-cntrl-c")) ? 1 : 0) |
                     ((quals & pt_qual_bit(kIncludeArgs, "cntrl-c-ret-neg")) ? 2 : 0);

    if (!g_read_ko_path) read_ko_path(cn);
    std::string path;
    std::optional<ko::unique_fd> fd = find_script(cn, name, path);
    if (!fd) return -1;
    drop_stale_loops(cn);
    if (start_script(cn, name.c_str(), args) != 0) return -1;

    // Each script gives its own `return` value, not one of a script it ran.
    const int outer_return_value = return_value;
    return_value = 0;
    const int depth = sv_get_include_lvl(cn);
    running_scripts.push_back({cn, depth + 1, path, fd->get(), exit_on_error == 0});
    const int r = sv_include_file(cn, fd->get(), echo, exit_on_error, show_returns, mask);
    running_scripts.pop_back();
    if (r < 0 && depth >= KO_MAX_INCLUDE_DEPTH)
        sv_printf(cn, "! Current maximum include depth (%d) exceeded\n", KO_MAX_INCLUDE_DEPTH);
    // The innermost file that a failing line ended says where; the files
    // around it do not (nor does a file ended by ^C between lines, or one
    // that could not start).
    if (r < 0) {
        if (lang_failure_place_unnamed()) say_where_it_ended(cn, path, fd->get());
        lang_failure_place_named();
    }
    const int result = r < 0 ? -1 : return_value;
    return_value = outer_return_value;

    fd->reset();
    finish_script(cn);
    loopstack_finish_script(cn);
    return result;
}

bool name_failed_line_of_going_script(int cn) {
    if (running_scripts.empty()) return false;
    const RunningScript &top = running_scripts.back();
    if (top.cn != cn || !top.goes_on || top.level != sv_get_include_lvl(cn)) return false;
    int number = 0;
    std::string text;
    if (!last_line_read(top.fd, number, text)) return false;
    const std::string line = "! Include file '" + top.path + "' line " + std::to_string(number) +
                             " failed (no-exit-error: it goes on): " + mask_secrets(text) + "\n";
    sv_writeln(cn, line.data(), line.size());
    return true;
}

int simple_return_command(int, int, int value) {
    return_value = value;
    sv_break_include = 1;
    return 0;
}
