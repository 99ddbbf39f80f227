#!/usr/bin/python3
"""A real FTP server for the tests of the FTP client, on loopback only.

Serves --root for one user (--user / --password) and for anonymous users,
in active mode.  Every command received is echoed on stdout as
"CMD <verb> <argument>" (the argument of PASS is left out) so that tests
can see what the client sent.  A few extra verbs let tests provoke
replies a normal server rarely gives:
  XODD   answers with 299, a code outside the usual table;
  XLONG  answers 550 with a text far longer than one reply line;
  XDROP  drops the control connection without a reply;
  XMUTE  never replies;
  XCHAT  starts a multi-line reply and adds a line to it every quarter
         second, never ending it;
  XHUGE  answers with one reply line of 4 MB;
  XNOPORT  makes the next PORT accepted without a connection, and the
         transfer after it announced (150) but never begun;
  XNOREAD  makes the next PORT connect a data connection that is never
         read (nor closed), and the transfer after it announced (150).
A file whose name holds "fail451" is sent only in part: RETR sends its
first half and then ends the transfer with a 451 reply.
A RETR of a name holding "never-sent" and a STOR of a name holding
"never-read" are announced (150) over the data connection made at PORT,
which then sends nothing, or takes nothing, and stays open.
A RETR of a name holding "chatter" is answered by a multi-line reply
("150-still working") that gains a line every quarter second and never
ends; one of a name holding "huge-line" by one reply line of 4 MB.
A file named "no-final-reply" is sent and its data connection closed, but
the final reply never comes and nothing after it is answered.
The user names "banned" (answered 530) and "direct" (answered 230 without a
password) exercise the login paths, "hugeline" (answered with one reply
line of 4 MB) and "dropped" (the control connection dropped without a
reply) its failures.  Prints READY once it listens.
"""

import argparse
import ctypes
import signal
import socket
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def die_with_parent():
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class LostRest(Exception):
    pass


class HalfThenFail:
    """A producer that gives the first half of `data`, then fails."""

    def __init__(self, data):
        self.data = data[:len(data) // 2]

    def more(self):
        if self.data is None:
            raise LostRest()
        data, self.data = self.data, None
        return data


class DataHandler(DTPHandler):
    def handle_error(self):
        if not isinstance(sys.exc_info()[1], LostRest):
            return super().handle_error()
        # A transfer that failed on the server's side: a 451 reply.
        self._resp = ("451 Local error in processing; transfer aborted.", lambda *a: None)
        self.close()


class Handler(FTPHandler):
    dtp_handler = DataHandler

    proto_cmds = FTPHandler.proto_cmds.copy()
    proto_cmds.update({
        'XODD': dict(perm=None, auth=False, arg=None, help='Syntax: XODD'),
        'XLONG': dict(perm=None, auth=False, arg=None, help='Syntax: XLONG'),
        'XDROP': dict(perm=None, auth=False, arg=None, help='Syntax: XDROP'),
        'XMUTE': dict(perm=None, auth=False, arg=None, help='Syntax: XMUTE'),
        'XCHAT': dict(perm=None, auth=False, arg=None, help='Syntax: XCHAT'),
        'XHUGE': dict(perm=None, auth=False, arg=None, help='Syntax: XHUGE'),
        'XNOPORT': dict(perm=None, auth=False, arg=None, help='Syntax: XNOPORT'),
        'XNOREAD': dict(perm=None, auth=False, arg=None, help='Syntax: XNOREAD'),
    })
    auth_failed_timeout = 0
    # A greeting longer than 75 characters goes out as a multi-line reply.
    banner = "ko test FTP server on loopback, ready for the client tests of this build tree."

    muted = False
    no_port = False
    no_read = False
    # Data connections of XNOREAD, kept open and never read.
    unread = []

    def pre_process_command(self, line, cmd, arg):
        shown = "" if cmd == "PASS" else (arg or "")
        print("CMD %s %s" % (cmd, shown), flush=True)
        if self.muted:
            return None
        return super().pre_process_command(line, cmd, arg)

    def respond(self, resp, *args, **kwargs):
        if getattr(self, "mute_at_226", False) and resp.startswith("226"):
            self.muted = True
        if self.muted:
            return None
        return super().respond(resp, *args, **kwargs)

    def ftp_USER(self, line):
        if line == "banned":
            self.respond("530 This user may not log in.")
            return
        if line == "direct":
            self.respond("230 Logged in without a password.")
            return
        if line == "hugeline":
            self.push("331 " + "x" * (4 << 20) + "\r\n")
            return
        if line == "dropped":
            self.close()
            return
        return super().ftp_USER(line)

    def ftp_PORT(self, line):
        if self.no_read:
            parts = line.split(",")
            host = ".".join(parts[:4])
            port = int(parts[4]) * 256 + int(parts[5])
            self.unread.append(socket.create_connection((host, port)))
        elif not self.no_port:
            return super().ftp_PORT(line)
        self.respond("200 Active data connection established.")

    def ftp_STOR(self, file, mode="w"):
        if "never-read" in file and self.data_channel is not None:
            # The data connection made at PORT is taken out of the server's
            # loop, so that nothing reads or closes it.
            channel = self.data_channel
            channel.del_channel()
            self.unread.append(channel.socket)
            self.data_channel = None
        if self.no_port or self.no_read or "never-read" in file:
            self.respond("150 File status okay. About to open data connection.")
            return
        return super().ftp_STOR(file, mode)

    def ftp_RETR(self, file):
        if "chatter" in file:
            self.chatter("150-still working\r\n")
            return
        if "huge-line" in file:
            self.push("150 " + "x" * (4 << 20) + "\r\n")
            return
        if self.no_port or "never-sent" in file:
            self.respond("150 File status okay. About to open data connection.")
            return
        if file.endswith("no-final-reply"):
            self.mute_at_226 = True
        if "fail451" not in file:
            return super().ftp_RETR(file)
        with open(file, "rb") as f:
            data = f.read()
        self.push_dtp_data(HalfThenFail(data), isproducer=True, cmd="RETR")

    def ftp_XODD(self, line):
        self.respond("299 An odd reply.")

    def ftp_XLONG(self, line):
        self.respond("550 " + "long text " * 40 + "end")

    def ftp_XDROP(self, line):
        self.close()

    def ftp_XMUTE(self, line):
        pass

    def ftp_XHUGE(self, line):
        self.push("211 " + "x" * (4 << 20) + "\r\n")

    def ftp_XNOPORT(self, line):
        self.no_port = True
        self.respond("200 The next transfer never connects.")

    def ftp_XNOREAD(self, line):
        self.no_read = True
        self.respond("200 The next transfer is never read.")

    def chatter(self, first):
        self.push(first)

        def more():
            try:
                self.push(" still working\r\n")
            except Exception:
                chat.cancel()
        chat = self.ioloop.call_every(0.25, more)

    def ftp_XCHAT(self, line):
        self.chatter("211-noise follows\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--port", type=int, default=21)
    ap.add_argument("--port-wait", type=float, default=0,
                    help="seconds to wait for a port another process holds")
    args = ap.parse_args()
    die_with_parent()

    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    auth.add_anonymous(args.root, perm="elradfmwMT")
    Handler.authorizer = auth

    # A port shared with other test runs may be held by one for a while.
    deadline = time.monotonic() + args.port_wait
    while True:
        try:
            server = FTPServer(("127.0.0.1", args.port), Handler)
            break
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
