// libFuzzer harness: the FTP client's reply reader and data movers, fed
// from a socket pair instead of a server.  The input plays the server's
// side of the control connection while the client logs in, sets the type,
// deletes a file and quits; a second pair carries the input as the data of
// an ASCII and a binary transfer into memory.
#include "files/ftp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected pair whose far end has sent `data` and then shut down its
// sending side.  The near end is returned; the far end stays open to take
// what the client sends and is closed by the caller.
int feed(const std::uint8_t *data, std::size_t size, int &far) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    far = sv[1];
    return sv[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 65536) return 0;
    int far = -1;
    // ftpClose frees the record, as it frees what ftpOpen makes.
    FTP *conn = std::make_unique<FTP>().release();
    conn->socket = feed(data, size, far);
    ftpClrError();
    ftpReadReply(conn); // the greeting
    ftpReplyCodeMessage(conn);
    ftpErrorMessage(ftpGetError());
    ftpAuth(conn, "user", "secret");
    ftpSetBinary(conn);
    ftpDelete(conn, "remote.det");
    while (ftpReadReply(conn) != FTP_E_NETREAD) {
        ftpReplyCodeMajor(conn);
        ftpReplyCodeClass(conn);
        ftpReplyCodeMinor(conn);
        ftpReplyCodeMessage(conn);
    }
    ftpClose(conn);
    close(far);

    for (bool ascii : {true, false}) {
        FTP data_conn;
        data_conn.dsock = feed(data, size, far);
        FILE *out = std::tmpfile();
        if (!out) std::abort();
        const long moved = ascii ? ftpReadAscii(&data_conn, out) : ftpReadBinary(&data_conn, out);
        if (moved != static_cast<long>(size)) std::abort();
        std::fclose(out);
        close(far);
    }
    return 0;
}
