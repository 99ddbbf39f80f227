#pragma once
// Logging in to another machine by FTP for the file commands (VKM header
// files, run index): the password arrives in base64, is decoded only for the
// login into a buffer that is wiped afterwards, and is never printed or
// logged.  Every failure is reported to the caller's report.

#include "common/line_report.h"
#include "files/ftp.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct FtpConnCloser {
    void operator()(FTP *c) const { ftpClose(c); }
};
// An open control connection, closed (QUIT) when it goes.
using FtpConn = std::unique_ptr<FTP, FtpConnCloser>;

// Longest decoded password.
inline constexpr std::size_t FTP_PASSWORD_MAX = 64;

// A decoded password that is wiped when it goes.
struct FtpSecret {
    std::array<char, FTP_PASSWORD_MAX + 1> text{};
    FtpSecret() = default;
    FtpSecret(const FtpSecret &) = delete;
    FtpSecret &operator=(const FtpSecret &) = delete;
    ~FtpSecret();
};

// Decodes base64 text into at most FTP_PASSWORD_MAX bytes; false for text
// that is not base64 or decodes to more.
bool ftp_decode_password(std::string_view coded, FtpSecret &out);

// Connects to `machine`, logs in as `user` with the base64 `password` and
// switches to ASCII type.  Null after giving the error lines to `rep`
// ("! FTP open failed to machine ...", "! ERROR: Password decoding
// failed", ftp_login_failure's lines, then "! FTP <step> failed: ...").
FtpConn ftp_account_login(const ko::LineReport &rep, const char *machine, const char *user,
                          const char *password);

// Whether the last login (ftpAuth) failed because the server refused the
// user or the password (a 5xx reply), rather than for want of a reply, a
// reply line too long, the connection closed or the command stopped.
bool ftp_login_refused();
// The lines that say why the last login to `machine` as `user` failed: a
// refusal as "! FTP Authorisation failed to machine '<m>', user '<u>'"
// (with "! Please check user name '<u>' and password" when `hint`),
// anything else as "! FTP login to machine '<m>' as user '<u>' failed:
// <what happened>", which says nothing of the password.
std::string ftp_login_failure(const char *machine, const char *user, bool hint);

// Gives `rep` "! FTP <step> failed: <text of the library's last error>".
void ftp_account_failed(const ko::LineReport &rep, const char *step);

// Reads a data connection to its end, keeping at most `limit` bytes (the
// rest is read and dropped); false when a receive fails.
bool ftp_receive_all(int fd, std::size_t limit, std::string &out);

// Stores `text` as the remote file `path` (mode "w" store, "a" append) in
// the connection's current type.  Prints nothing.
enum class FtpStore { ok, open_failed, send_failed, close_failed };
FtpStore ftp_store_text(FTP *conn, const std::string &path, const char *mode,
                        std::string_view text);
