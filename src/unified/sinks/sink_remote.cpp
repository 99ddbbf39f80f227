// Output sink: a file on another machine, stored by FTP.  The password is
// used for the login only: it is decoded into a buffer that is wiped
// afterwards, masked in the record, and never printed.

#include "common/send_all.h"
#include "files/ftp.h"
#include "files/ftp_account.h"
#include "lang/session_report.h"
#include "session_api/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <tomcrypt.h>

namespace {

// The FTP session of one remote output; closed when it goes.
struct RemoteState : UnifSinkState {
    FTP *conn = nullptr;
    int ftp_fd = -1;
    bool failed = false; // a write failed: the remote file is incomplete
    ~RemoteState() override { close_session(); }
    void close_session() {
        if (conn) ftpClose(conn);
        conn = nullptr;
        ftp_fd = -1;
    }
};

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Decodes base64 text (characters outside the alphabet are skipped) into
// at most 64 bytes; false for an incomplete last group or a longer result.
bool decode_password(std::string_view coded, FtpSecret &out) {
    std::size_t n = 0;
    for (char c : coded) n += is_base64_char(c) ? 1 : 0;
    if (n % 4 != 0) return false;
    unsigned long len = FTP_PASSWORD_MAX;
    if (base64_decode(reinterpret_cast<const unsigned char *>(coded.data()), coded.size(),
                      reinterpret_cast<unsigned char *>(out.text.data()), &len) != CRYPT_OK)
        return false;
    out.text[len] = '\0';
    return true;
}

int write_remote(UnifOutput &out, const void *data, long length) {
    auto *st = unif_sink::state_of<RemoteState>(out);
    if (!st || st->ftp_fd < 0 || st->failed) return -1;
    int fd = st->ftp_fd;
    // The server has the reply bound to take each piece, and the wait ends
    // on ^C (or the client's going).
    int rc = unif_sink::write_all(data, length, [fd](const char *p, long n) -> ssize_t {
        return ko::send_all(fd, {p, static_cast<std::size_t>(n)}, ftpGetReplyTimeout(),
                            sv_should_stop)
                   ? n
                   : -1;
    });
    if (rc != 0) {
        sv_printf(out.cn, "! Error sending to remote file '%s': %s\n", out.filename,
                  std::strerror(errno));
        st->failed = true;
    }
    return rc;
}

int remote_init(UnifOutput &out, int, int, int, int) {
    const int cn = out.cn;
    out.state.reset();

    std::string machine(out.machinename, ::strnlen(out.machinename, sizeof out.machinename));
    if (machine.empty()) {
        // The client's own host.  A name too long for the record's field is
        // still used whole for the connection.
        std::array<char, 256> host{};
        sv_get_hostname(cn, host.data(), host.size());
        machine = host.data();
        if (machine.size() < sizeof out.machinename)
            std::memcpy(out.machinename, machine.c_str(), machine.size() + 1);
    }

    auto st = std::make_unique<RemoteState>();
    st->conn = ftpOpen(machine.c_str());
    if (!st->conn) {
        sv_printf(cn, "! FTP open failed to machine '%s'\n", machine.c_str());
        ftp_account_failed(ko::session_report(cn), "open");
        return -1;
    }

    FtpSecret password;
    std::string_view given(out.password, ::strnlen(out.password, sizeof out.password));
    bool decoded = true;
    if (given == unif_anonymous_password) {
        std::memcpy(password.text.data(), given.data(), given.size());
    } else {
        decoded = decode_password(given, password);
    }
    // The coded password is not needed any more: it does not stay in the record.
    ::explicit_bzero(out.password, sizeof out.password);
    std::memcpy(out.password, "XXXXXXXX", 9);
    if (!decoded) {
        sv_printf(cn, "! ERROR: Password decoding failed\n");
        return -1;
    }

    if (ftpAuth(st->conn, out.username, password.text.data()) != 0) {
        sv_printf(cn, "%s", ftp_login_failure(machine.c_str(), out.username, false).c_str());
        ftp_account_failed(ko::session_report(cn), "authorization");
        return -1;
    }
    if (ftpSetBinary(st->conn) != 0) {
        ftp_account_failed(ko::session_report(cn), "set binary mode");
        return -1;
    }
    if (ftpOpenData(st->conn, out.filename, "w") != 0) {
        ftp_account_failed(ko::session_report(cn), "open remote file");
        return -1;
    }
    st->ftp_fd = st->conn->dsock;
    out.fd = st->ftp_fd;
    out.state = std::move(st);
    return 0;
}

int remote_term(UnifOutput &out, int abort) {
    auto *st = unif_sink::state_of<RemoteState>(out);
    if (!st || !st->conn) return -1;
    const int cn = out.cn;
    bool failed = st->failed;
    if (ftpCloseData(st->conn) != 0) {
        ftp_account_failed(ko::session_report(cn), "close remote file");
        failed = true;
    }
    // An aborted or incomplete transfer leaves no partial file behind.
    if (abort || failed) {
        if (ftpDelete(st->conn, out.filename) == 0 && !abort)
            sv_printf(cn, "! Incomplete remote file '%s' deleted.\n", out.filename);
    }
    out.state.reset(); // closes the FTP session
    out.fd = -1;
    return failed && !abort ? -1 : 0;
}

void remote_vprintf(UnifOutput &out, const char *format, va_list ap) {
    std::string text = unif_sink::vformat(format, ap);
    write_remote(out, text.data(), static_cast<long>(text.size()));
}

int remote_write(UnifOutput &out, const void *data, int length) {
    return write_remote(out, data, length);
}

} // namespace

const UnifSinkOps unif_remote_sink{remote_init, remote_term, remote_vprintf, remote_write};
