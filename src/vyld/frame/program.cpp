// What every layer of vyld shares about the running program.

#include "vyld/frame/program.h"

#include "common/string_printf.h"

#include <cerrno>
#include <cstdarg>
#include <string>
#include <unistd.h>

// Holds the state that the layers share and two small services, messages to a command session and
// line reads. tell_command_session formats a text only when a teller is registered.
int stop_app = 0;
ExpConfig exp_config;
int max_ram_to_use = 6291456;
int max_img_buffer = 0;
int glob_maxbuff = 0;

namespace {

constinit command_session_teller session_teller = nullptr;

} // namespace

void init_exp_config() {
    for (auto &m : exp_config.mem_sys) m.inum0 = -1;
    exp_config.cal_chan.inum = -1;
    exp_config.time_frames.inum = -1;
}

void set_command_session_teller(command_session_teller teller) {
    session_teller = teller;
}

bool tell_command_session(const char *format, ...) {
    // The caller then shows the message itself.
    if (!session_teller) return false;
    va_list ap;
    va_start(ap, format);
    const std::string text = ko::string_vprintf(format, ap);
    va_end(ap);
    return session_teller(text);
}

int readln(int fd, char *buffer, int count) {
    int n = 0;
    while (n < count) {
        // Reading one byte at a time leaves what follows the line feed in the descriptor for the
        // next read. No terminating null is added to the buffer.
        const ssize_t r = ::read(fd, buffer + n, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return static_cast<int>(r);
        if (buffer[n++] == '\n') break;
    }
    return n;
}
