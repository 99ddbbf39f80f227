// FTP logins and small whole-file transfers for the file commands.

#include "files/ftp_account.h"

#include "common/line_report.h"
#include "common/send_all.h"
#include "common/stop_question.h"
#include "common/string_printf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <tomcrypt.h>

namespace {

// Logs in to an FTP server with a base64 password and moves small texts over a data connection. A
// login runs open, decode, authenticate and ASCII type, and hands back the connection only when
// all four succeed. Error lines are built from the FTP library's last error and failure text,
// shared state that later FTP calls overwrite, so they have to be asked for straight after the
// failing step.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

} // namespace

// A plain memset on an object about to die may be optimised away; explicit_bzero is not.
FtpSecret::~FtpSecret() {
    ::explicit_bzero(text.data(), text.size());
}

bool ftp_decode_password(std::string_view coded, FtpSecret &out) {
    if (coded.empty() || coded.size() % 4 != 0) return false;
    for (char c : coded)
        if (!is_base64_char(c)) return false;
    // `len` goes in as the room and comes back as the decoded length, at most 64, so the
    // terminator fits the 65-byte array. 88 characters ending in two '=' give 66 - 2 = 64 bytes
    // and pass; with one '=' they give 65 and are refused.
    unsigned long len = FTP_PASSWORD_MAX;
    if (base64_decode(reinterpret_cast<const unsigned char *>(coded.data()), coded.size(),
                      reinterpret_cast<unsigned char *>(out.text.data()), &len) != CRYPT_OK)
        return false;
    out.text[len] = '\0';
    return true;
}

bool ftp_login_refused() {
    // Depends on the wording ftpReadReply sets, such as "the FTP server replied 530: ...", so the
    // two texts must change together.
    return std::string_view(ftpFailureText()).starts_with("the FTP server replied 5");
}

std::string ftp_login_failure(const char *machine, const char *user, bool hint) {
    const char *m = machine ? machine : "";
    const char *u = user ? user : "";
    if (ftp_login_refused()) {
        std::string lines =
            ko::string_printf("! FTP Authorisation failed to machine '%s', user '%s'\n", m, u);
        if (hint) lines += ko::string_printf("! Please check user name '%s' and password\n", u);
        return lines;
    }
    const std::string what =
        *ftpFailureText() ? std::string(ftpFailureText()) : ftpErrorMessage(ftpGetError());
    return ko::string_printf("! FTP login to machine '%s' as user '%s' failed: %s\n", m, u,
                             what.c_str());
}

void ftp_account_failed(const ko::LineReport &rep, const char *step) {
    rep.printf("! FTP %s failed: %s\n", step, ftpErrorMessage(ftpGetError()));
}

FtpConn ftp_account_login(const ko::LineReport &rep, const char *machine, const char *user,
                          const char *password) {
    FtpConn conn(ftpOpen(machine));
    if (!conn) {
        rep.printf("! FTP open failed to machine '%s'. Please check machine name\n", machine);
        ftp_account_failed(rep, "ftp-open");
        return nullptr;
    }
    FtpSecret secret;
    if (!ftp_decode_password(password ? password : "", secret)) {
        rep.printf("! ERROR: Password decoding failed\n");
        return nullptr;
    }
    if (ftpAuth(conn.get(), user, secret.text.data()) != 0) {
        rep.printf("%s", ftp_login_failure(machine, user, true).c_str());
        // Reported before the return, since dropping `conn` sends QUIT, which sets the last error
        // anew.
        ftp_account_failed(rep, "ftp-auth");
        return nullptr;
    }
    if (ftpSetAscii(conn.get()) != 0) {
        ftp_account_failed(rep, "ftp-ascii");
        return nullptr;
    }
    return conn;
}

bool ftp_receive_all(int fd, std::size_t limit, std::string &out) {
    out.clear();
    char block[4096];
    // The whole text within the reply bound, however it comes; the wait
    // ends on ^C or when the client has gone.
    const ko::PeerDeadline bound(ftpGetReplyTimeout());
    for (;;) {
        if (ko::wait_peer(fd, POLLIN, bound, ko::stop_requested) != ko::PeerWait::ready)
            return false;
        ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // With a limit of 5000, a full first block of 4096 is kept whole, a full second one adds
        // 904 bytes and later ones nothing.
        const std::size_t room = limit > out.size() ? limit - out.size() : 0;
        out.append(block, std::min(room, static_cast<std::size_t>(n)));
    }
}

FtpStore ftp_store_text(FTP *conn, const std::string &path, const char *mode,
                        std::string_view text) {
    if (ftpOpenData(conn, path.c_str(), mode) != 0) return FtpStore::open_failed;
    const bool sent = ko::send_all(conn->dsock, text, ftpGetReplyTimeout(), ko::stop_requested);
    // Done even after a failed send, so that the server's final reply is not left to be read as
    // the answer to the next command.
    if (ftpCloseData(conn) != 0) return sent ? FtpStore::close_failed : FtpStore::send_failed;
    return sent ? FtpStore::ok : FtpStore::send_failed;
}
