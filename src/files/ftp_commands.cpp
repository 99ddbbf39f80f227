// FTP client: sending commands, and the simple commands that are one line
// and one reply.

#include "files/ftp.h"

#include "common/send_all.h"
#include "common/stop_question.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// Sends one command and reads its reply; true for a 2xx reply that set no
// error.  Anything else is logged with the reply line.
bool command_ok(FTP *conn, const char *me, const char *command, const char *argument) {
    if (ftpWriteCmd(conn, command, argument) != 0) return false;
    ftpReadReply(conn);
    if (ftpReplyCodeMajor(conn) == 2 && ftpGetError() == 0) return true;
    ftpLogPrintf(2, "%s: %s\n", me, conn->reply);
    return false;
}

} // namespace

int ftpWriteCmd(FTP *conn, const char *command, const char *argument) {
    static constexpr const char *me = "ftpWriteCmd";
    if (!conn || conn->socket < 0) {
        ftpSetError(FTP_E_NETWRITE);
        return FTP_E_NETWRITE;
    }
    std::string_view cmd = command ? command : "";
    std::string_view arg = argument ? argument : "";
    // A line break would end the command early and let the rest of the text
    // act as a further command: refuse it.
    if (has_line_break(cmd) || has_line_break(arg)) {
        ftpSetError(-33);
        ftpLogPrintf(1, "%s: Refusing a line break inside a command\n", me);
        return -33;
    }
    std::string line;
    try {
        line.reserve(cmd.size() + arg.size() + 3);
        line.append(cmd);
        if (!arg.empty()) line.append(" ").append(arg);
        line.append("\r\n");
    } catch (const std::bad_alloc &) {
        ftpSetError(FTP_E_NOMEM);
        ftpLogPrintf(1, "%s: Not enough memory\n", me);
        return FTP_E_NOMEM;
    }
    // A server that takes nothing for the reply bound, or ^C, ends it.
    if (!ko::send_all(conn->socket, line, ftpGetReplyTimeout(), ko::stop_requested)) {
        ftpSetError(FTP_E_NETWRITE);
        ftpLogError(1, me);
        return FTP_E_NETWRITE;
    }
    ftpSetError(0);
    return 0;
}

int ftpUser(FTP *conn, const char *user) {
    static constexpr const char *me = "ftpUser";
    if (command_ok(conn, me, "USER", user))
        ftpLogPrintf(2, "%s: User %s logged in\n", me, user ? user : "");
    return ftpGetError();
}

int ftpPass(FTP *conn, const char *password) {
    // The password itself is never logged.
    static constexpr const char *me = "ftpPass";
    if (command_ok(conn, me, "PASS", password))
        ftpLogPrintf(2, "%s: User successfully logged in\n", me);
    return ftpGetError();
}

int ftpAuth(FTP *conn, const char *user, const char *password) {
    int rc = ftpUser(conn, user);
    if (rc == -43) { // 331: user name okay, need password
        ftpClrError();
        rc = ftpPass(conn, password);
    }
    return rc;
}

int ftpType(FTP *conn, const char *type) {
    static constexpr const char *me = "ftpType";
    if (command_ok(conn, me, "TYPE", type)) ftpLogPrintf(2, "%s: Type command successful\n", me);
    return ftpGetError();
}

int ftpSetAscii(FTP *conn) {
    return ftpType(conn, "A");
}

int ftpSetBinary(FTP *conn) {
    return ftpType(conn, "I");
}

int ftpDelete(FTP *conn, const char *remote_path) {
    static constexpr const char *me = "ftpDelete";
    if (command_ok(conn, me, "DELE", remote_path))
        ftpLogPrintf(2, "%s: File %s is removed\n", me, remote_path ? remote_path : "");
    return ftpGetError();
}
