// The session table and the server-wide state.

#include "session/server.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

client_descriptor client[SV_MAX_CLIENTS];

int listen_socket = -1;
int nr_conns = 0;
int use_network = 0;
int timebar_on = 0;
volatile int close_server = 0;
int port = 0;
std::string startup_file;
bool startup_file_set = false;
FILE *log_file = nullptr;
FILE *vlog_file = nullptr;
int detach = 0;

void (*user_quit_handler)(int) = nullptr;
int (*user_select_add)(void *read_set, int maxfd) = nullptr;
void (*user_select_test)(void *read_set) = nullptr;

client_descriptor *sv_get_descriptor(int cn) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return nullptr;
    if (!client[cn].valid) return nullptr;
    return &client[cn];
}

namespace {
// How long a write waits for a peer that does not read before it fails.
constexpr int kStallMillis = 10000;
} // namespace

int sv_send_wrapped(int fd, const void *buffer, std::size_t length, int flags) {
    if (fd < 0) return -1;
    const char *p = static_cast<const char *>(buffer);
    std::size_t done = 0;
    bool socket = true;
    while (done < length) {
        ssize_t n;
        if (socket) {
            n = ::send(fd, p + done, length - done, flags | MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = ::write(fd, p + done, length - done);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking session socket with a full send buffer: wait
            // for room rather than drop the rest of the text.
            pollfd pfd{fd, POLLOUT, 0};
            int r = ::poll(&pfd, 1, kStallMillis);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            return -1;
        }
        return -1;
    }
    return static_cast<int>(length);
}

int sv_send_session(int cn, const void *buffer, std::size_t length) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return -1;
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    if (!cd.valid) return -1;
    return sv_send_wrapped(cd.out, buffer, length, 0);
}

void sv_init_session(int cn, int in, int out, bool network) {
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    cd.in = in;
    cd.out = out;
    cd.addr = sockaddr_in{};
    cd.input.fill('\0');
    cd.saved_input.fill('\0');
    cd.saved_len = 0;
    cd.saved_pos = 0;
    cd.completion_index = 0;
    cd.lc.cvec.clear();
    cd.include_lvl = 0;
    cd.include_top_path = in;
    cd.data_port = -1;
    cd.data = -1;
    cd.radix = 10;
    cd.echo_mode = 0;
    cd.inp_state = InpState::First;
    cd.neg_state = NegState::None;
    cd.prompt = "> ";
    cd.plen = 2;
    cd.pos = 0;
    cd.oldpos = 0;
    cd.len = 0;
    cd.cols = 40;
    cd.maxrows = 0;
    cd.history_index = 0;
    cd.history_max_len = 100;
    cd.history.clear();
    cd.seq.fill('\0');
    cd.new_width = 0;
    cd.new_height = 0;
    cd.overflow = false;
    cd.network = network;
    cd.valid = 1;
}

void sv_free_session(int cn) {
    client_descriptor &cd = client[cn];
    {
        std::lock_guard lock(cd.output_mutex);
        cd.valid = 0;
    }
    cd.history.clear();
    cd.history.shrink_to_fit();
    cd.lc.cvec.clear();
    cd.network = false;
}
