// Output sink: a file on another machine, stored by FTP.  The password is
// used for the login only: it is decoded into a buffer that is wiped
// afterwards, masked in the record, and never printed.

#include "files/ftp.h"
#include "lang/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <tomcrypt.h>

namespace {

FTP *g_conn = nullptr;
int g_ftp_fd = -1;
bool g_failed = false; // a write failed: the remote file is incomplete

constexpr std::size_t password_max = 64;

// A decoded password that is wiped when it goes.
struct Secret {
    std::array<char, password_max + 1> text{};
    ~Secret() { ::explicit_bzero(text.data(), text.size()); }
};

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Decodes base64 text (characters outside the alphabet are skipped) into
// at most 64 bytes; false for an incomplete last group or a longer result.
bool decode_password(std::string_view coded, Secret &out) {
    std::size_t n = 0;
    for (char c : coded) n += is_base64_char(c) ? 1 : 0;
    if (n % 4 != 0) return false;
    unsigned long len = password_max;
    if (base64_decode(reinterpret_cast<const unsigned char *>(coded.data()), coded.size(),
                      reinterpret_cast<unsigned char *>(out.text.data()), &len) != CRYPT_OK)
        return false;
    out.text[len] = '\0';
    return true;
}

void close_session() {
    ftpClose(g_conn);
    g_conn = nullptr;
    g_ftp_fd = -1;
}

void ftp_failed(int cn, const char *what) {
    sv_printf(cn, "! FTP %s failed: %s\n", what, ftpErrorMessage(ftpGetError()));
}

int write_remote(const void *data, long length) {
    UnifOutput *out = unif_sink::current_output();
    if (!out || g_ftp_fd < 0 || g_failed) return -1;
    int fd = g_ftp_fd;
    int rc = unif_sink::write_all(data, length, [fd](const char *p, long n) {
        ssize_t w;
        do {
            w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        return w;
    });
    if (rc != 0) {
        sv_printf(out->cn, "! Error sending to remote file '%s': %s\n", out->filename,
                  std::strerror(errno));
        g_failed = true;
    }
    return rc;
}

} // namespace

namespace unif_sink {

int remote_init(int, int, int, int) {
    UnifOutput *out = current_output();
    if (!out) return -1;
    const int cn = out->cn;
    g_failed = false;
    if (g_conn) close_session();

    std::string machine(out->machinename, ::strnlen(out->machinename, sizeof out->machinename));
    if (machine.empty()) {
        // The client's own host.  A name too long for the record's field is
        // still used whole for the connection.
        std::array<char, 256> host{};
        sv_get_hostname(cn, host.data(), host.size());
        machine = host.data();
        if (machine.size() < sizeof out->machinename)
            std::memcpy(out->machinename, machine.c_str(), machine.size() + 1);
    }

    g_conn = ftpOpen(machine.c_str());
    if (!g_conn) {
        sv_printf(cn, "! FTP open failed to machine '%s'\n", machine.c_str());
        ftp_failed(cn, "open");
        return -1;
    }

    Secret password;
    std::string_view given(out->password, ::strnlen(out->password, sizeof out->password));
    bool decoded = true;
    if (given == unif_anonymous_password) {
        std::memcpy(password.text.data(), given.data(), given.size());
    } else {
        decoded = decode_password(given, password);
    }
    // The coded password is not needed any more: it does not stay in the record.
    ::explicit_bzero(out->password, sizeof out->password);
    std::memcpy(out->password, "XXXXXXXX", 9);
    if (!decoded) {
        sv_printf(cn, "! ERROR: Password decoding failed\n");
        close_session();
        return -1;
    }

    if (ftpAuth(g_conn, out->username, password.text.data()) != 0) {
        sv_printf(cn, "! FTP Authorisation failed to machine '%s', user '%s'\n", machine.c_str(),
                  out->username);
        ftp_failed(cn, "authorization");
        close_session();
        return -1;
    }
    if (ftpSetBinary(g_conn) != 0) {
        ftp_failed(cn, "set binary mode");
        close_session();
        return -1;
    }
    if (ftpOpenData(g_conn, out->filename, "w") != 0) {
        ftp_failed(cn, "open remote file");
        close_session();
        return -1;
    }
    g_ftp_fd = g_conn->dsock;
    out->fd = g_ftp_fd;
    return 0;
}

int remote_term(int abort) {
    UnifOutput *out = current_output();
    if (!out || !g_conn) return -1;
    const int cn = out->cn;
    bool failed = g_failed;
    if (ftpCloseData(g_conn) != 0) {
        ftp_failed(cn, "close remote file");
        failed = true;
    }
    // An aborted or incomplete transfer leaves no partial file behind.
    if (abort || failed) {
        if (ftpDelete(g_conn, out->filename) == 0 && !abort)
            sv_printf(cn, "! Incomplete remote file '%s' deleted.\n", out->filename);
    }
    close_session();
    out->fd = -1;
    g_failed = false;
    return failed && !abort ? -1 : 0;
}

void remote_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    write_remote(text.data(), static_cast<long>(text.size()));
}

int remote_write(const void *data, int length) {
    return write_remote(data, length);
}

} // namespace unif_sink
