// libFuzzer harness: the bytes a client sends to a session (telnet
// negotiation, window sizes, editor keys and escape sequences, plain line
// mode) through the session's per-byte input machine.  The session's
// connection is one end of a socket pair whose other end this harness
// drains, as a client reads the echo and redraws.
//
// The first byte chooses editor mode (bit 0), multi-line redraw (bit 1),
// password masking (bit 2) and a history limit (bits 4-7); the rest are the
// bytes typed.  After every byte the line, cursor and history stay within
// their bounds and the line stays terminated; a session closed by ^D is
// opened again.
#include "session/editor.h"
#include "session/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kCn = 3;
int g_peer = -1;
int g_fd = -1;

void candidates(const char *text, sv_linenoiseCompletions *lc) {
    const std::size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == 'm') {
        sv_linenoiseAddCompletion(lc, "module");
        sv_linenoiseAddCompletion(lc, "motor");
    }
    if (n > 0 && text[0] == 'e') sv_linenoiseAddCompletion(lc, "echo ");
}

void drain() {
    char buf[65536];
    while (::recv(g_peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void open_session(bool editor) {
    if (client[kCn].valid) sv_free_session(kCn);
    if (g_fd >= 0) ::close(g_fd);
    if (g_peer >= 0) ::close(g_peer);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    g_fd = sv[0];
    g_peer = sv[1];
    sv_init_session(kCn, g_fd, g_fd, true);
    client[kCn].echo_mode = editor ? 1 : 0;
}

void check(const client_descriptor &cd) {
    if (cd.len >= cd.input.size() || cd.pos > cd.len) std::abort();
    if (cd.input[cd.len] != '\0' && cd.echo_mode) std::abort();
    if (static_cast<int>(cd.history.size()) > std::max(cd.history_max_len, 1)) std::abort();
    if (cd.history_index < 0 ||
        (cd.history_index > 0 && static_cast<std::size_t>(cd.history_index) >= cd.history.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    use_network = 1;
    sv_linenoiseSetCompletionCallback(candidates);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const bool editor = data[0] & 1;
    open_session(editor);
    sv_linenoiseSetMultiLine(data[0] & 2 ? 1 : 0);
    if (data[0] & 4)
        sv_linenoiseMaskModeEnable();
    else
        sv_linenoiseMaskModeDisable();
    if (data[0] >> 4) sv_linenoiseHistorySetMaxLen(kCn, data[0] >> 4);
    for (std::size_t i = 1; i < size; ++i) {
        const SvByte r = sv_process_byte(kCn, data[i]);
        check(client[kCn]);
        if (r == SvByte::Close) open_session(editor);
        if (i % 16 == 0) drain();
    }
    drain();
    return 0;
}
