// The `ftp` command set.

#include "koserver/files/ftp_cmds.h"

#include "common/user_file.h"
#include "files/ftp.h"
#include "session_api/session_api.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

// Shared by the put and get rows, so the Q_ masks below hold for both. A change here changes both
// commands.
constexpr char kTransferArgs[] = "%s +%s host %s user %s password %s ascii = %d";
constexpr int Q_HOST = pt_qual_bit(kTransferArgs, "host");
constexpr int Q_USER = pt_qual_bit(kTransferArgs, "user");
constexpr int Q_PASSWORD = pt_qual_bit(kTransferArgs, "password");
constexpr int Q_ASCII = pt_qual_bit(kTransferArgs, "ascii");

// Takes an index from pt_qual_index, not one of the Q_ masks.
const char *qual_string(int index) {
    return Qualifier[index].StringArg;
}

// The log file that set-debug opened and still owns (never the standard
// output, nor a stream someone else gave the client).
std::FILE *opened_log = nullptr;

// The login of one put or get.  The password does not outlive the command.
struct Login {
    std::string host;
    std::string user;
    // A fixed array rather than a string, so that the destructor can wipe all of it in place. The
    // extra byte holds the terminator.
    std::array<char, PT_MAX_QUALIFIER_STRING + 1> password{};
    bool ascii = false;

    // Each part falls back on its own: no host means the client's machine, no user means "ftp", no
    // password means the anonymous one. Giving a user therefore does not make a password
    // compulsory.
    Login(int quals, int cn) {
        if (quals & Q_HOST) {
            host = qual_string(pt_qual_index(kTransferArgs, "host"));
        } else {
            std::array<char, 1025> name{};
            sv_get_hostname(cn, name.data(), name.size());
            host = name.data();
        }
        user = (quals & Q_USER) ? qual_string(pt_qual_index(kTransferArgs, "user")) : "ftp";
        const char *pw = (quals & Q_PASSWORD)
                             ? qual_string(pt_qual_index(kTransferArgs, "password"))
                             : ftp_cmds_anonymous_password;
        // The length is capped one short of the array, which starts zeroed, so the last byte stays
        // 0 and the password is terminated even when it had to be cut.
        std::memcpy(password.data(), pw, ::strnlen(pw, password.size() - 1));
        ascii = (quals & Q_ASCII) != 0;
    }
    // explicit_bzero is used because a compiler may drop a plain memset on an object that is about
    // to die.
    ~Login() { ::explicit_bzero(password.data(), password.size()); }
    // Copying is disabled so that the password does not multiply.
    Login(const Login &) = delete;
    Login &operator=(const Login &) = delete;
};

// Common end of do_put and do_get. The log is flushed on success too, so it can be read right
// after the command. On failure the most specific text wins: a local file error, then the
// library's failure text, then the general message for the error code. Returns 0 or -1.
int finish(int cn, int rc) {
    if (std::FILE *log = ftpGetLogFile()) std::fflush(log);
    if (rc == 0) return 0;
    if (const char *local = ftpLocalFileError(); *local)
        sv_printf(cn, "! FTP error: %s: local file %s\n", ftpErrorMessage(ftpGetError()), local);
    else if (const char *why = ftpFailureText(); *why)
        sv_printf(cn, "! FTP error: %s%s\n", why, ftpLocalFileKept());
    else
        sv_printf(cn, "! FTP error: %s%s\n", ftpErrorMessage(ftpGetError()), ftpLocalFileKept());
    return -1;
}

} // namespace

int do_put(int quals, int cn, const char *file, const char *server_name) {
    const Login login(quals, cn);
    // Without a second name the file keeps its name: "put a.dat" fetches a.dat into a.dat, "put
    // a.dat b.dat" into b.dat.
    const char *local = server_name ? server_name : file;
    // The file comes from the target machine: this server retrieves it.
    const int rc = login.ascii ? ftpGetAsciiFile(login.host.c_str(), login.user.c_str(),
                                                 login.password.data(), local, file)
                               : ftpGetBinaryFile(login.host.c_str(), login.user.c_str(),
                                                  login.password.data(), local, file);
    return finish(cn, rc);
}

int do_get(int quals, int cn, const char *file, const char *remote_name) {
    const Login login(quals, cn);
    // Here the second name is the one on the target machine: "get a.dat b.dat" stores this
    // server's a.dat there as b.dat.
    const char *remote = remote_name ? remote_name : file;
    // The file goes to the target machine: this server stores it there.
    const int rc = login.ascii ? ftpPutAsciiFile(login.host.c_str(), login.user.c_str(),
                                                 login.password.data(), file, remote)
                               : ftpPutBinaryFile(login.host.c_str(), login.user.c_str(),
                                                  login.password.data(), file, remote);
    return finish(cn, rc);
}

// Drops the log of the previous call, then opens the new one and sets the level. Level 0 opens
// nothing, even when a file is named.
int ftp_set_debug(int, int cn, int level, const char *file) {
    if (opened_log) {
        // The library is detached before the stream is closed, so it never holds a closed one. If
        // another log has been set since, that one stays in place.
        if (ftpGetLogFile() == opened_log) ftpSetLogFile(nullptr);
        std::fclose(opened_log);
        opened_log = nullptr;
    }
    if (level > 0) {
        // Standard output is not recorded in opened_log, so the next call does not close it.
        std::FILE *log = stdout;
        if (file) {
            std::string why;
            log = ko::fopen_log_file(file, why);
            if (!log) {
                sv_printf(cn, "! Cannot open output file '%s': %s\n", file, why.c_str());
                // The debug level is unchanged on this path, but the previous log of this command
                // is already closed.
                return -1;
            }
            opened_log = log;
        }
        ftpSetLogFile(log);
    }
    ftpSetDebugLevel(level);
    return 0;
}

// clang-format off
PARSE_TREE ftp_tree[] = {
    PT_COMMAND("put", "send a file from client to server",
               "file name on your machine/optional file name on server/target machine for FTP (default: your machine)/user name for FTP (default: ftp)/password for FTP (default: email address)/use ASCII mode (default: binary)",
               kTransferArgs, do_put),
    PT_COMMAND("get", "get a file from server to client",
               "file name on server/optional file name on your machine/target machine for FTP (default: your machine)/user name for FTP (default: ftp)/password for FTP (default: email address)/use ASCII mode (default: binary)",
               kTransferArgs, do_get),
    PT_COMMAND("set-debug", "Set debug level (0..3) for FTP library",
               "Debug level (0 == off, or 1..3)/Optional file name local machine (else stdout)",
               "%d +%s = %d", ftp_set_debug),
    PT_END,
};
// clang-format on
