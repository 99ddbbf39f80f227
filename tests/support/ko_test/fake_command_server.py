#!/usr/bin/python3
# A small command server of the session protocol for tests of clients: the
# prompt "> ", replies "* n", message lines "# " and "! ", and the reverse
# data port ("port n" announced by the client; a "read" connects to it and
# sends the values).  It serves any number of connections at once and
# prints "RECV <line>" for every line it receives.
#
# Its sources are unified handles of a known pattern: the element (x, y) of
# frame t is x + 2y + 3t (32-bit integers, or floats for a "float" read).
#
#   fake_command_server.py [--no-prompt] [--refuse-disable] [--short-read | --stall-read]
#       [--close-mid-reply VERB] [--source H:NX:NY:NT:TYPE ...]
#       [--module NAME=HANDLE ...]
#
# --no-prompt: it accepts connections but never answers; --stall-read: a
# read connects to the data port and sends nothing, keeping the connection
# open; --close-mid-reply:
# a command of that verb gets the start of a message line and the
# connection closed.
#
# Besides the commands a client of a command server sends, it takes
# "fake-set-nt H N" (change a source's frame count) and "talk" (one line of
# every class, then the result 7).
import argparse
import selectors
import socket
import struct
import sys

p = argparse.ArgumentParser()
p.add_argument("--no-prompt", action="store_true")
p.add_argument("--refuse-disable", action="store_true")
p.add_argument("--short-read", action="store_true")
p.add_argument("--stall-read", action="store_true")
p.add_argument("--close-mid-reply", default=None)
p.add_argument("--source", action="append", default=[])
p.add_argument("--module", action="append", default=[])
args = p.parse_args()

sources = {}
for s in args.source:
    h, nx, ny, nt, t = (int(v) for v in s.split(":"))
    sources[h] = {"nx": nx, "ny": ny, "nt": nt, "type": t}
modules = []
for m in args.module:
    name, h = m.split("=")
    modules.append((name, int(h)))


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.data_port = None

    def send(self, text):
        self.sock.sendall(text.encode())

    def reply(self, lines, result):
        out = "".join(l + "\r\n" for l in lines)
        if result is not None:
            out += "* %d\r\n" % result
        if not args.no_prompt:
            out += "> "
        self.send(out)


# The data connections of --stall-read, kept open.
stalled = []


def send_data(conn, payload):
    d = socket.create_connection(("127.0.0.1", conn.data_port))
    d.sendall(payload)
    d.shutdown(socket.SHUT_RDWR)
    d.close()


def handle_read(conn, words):
    # read x y t dx dy dt from H intel long|float
    x, y, t, dx, dy, dt = (int(v) for v in words[1:7])
    h = int(words[8])
    src = sources.get(h)
    if src is None or conn.data_port is None:
        return ["! Device handle is stale (passed %d)." % h], -1
    fmt = "<f" if words[-1] == "float" else "<i"
    payload = b"".join(
        struct.pack(fmt, xx + 2 * yy + 3 * tt)
        for tt in range(t, t + dt)
        for yy in range(y, y + dy)
        for xx in range(x, x + dx)
    )
    if args.short_read:
        payload = payload[: len(payload) // 2]
    if args.stall_read:
        stalled.append(socket.create_connection(("127.0.0.1", conn.data_port)))
        return [], 0
    send_data(conn, payload)
    return [], 0


def command(conn, line):
    words = line.split()
    if not words:
        return [], None
    verb = words[0]
    if verb == "port":
        conn.data_port = int(words[1])
        return [], 0
    if verb.startswith("unif-get-"):
        src = sources.get(int(words[1]))
        if src is None:
            return ["! Invalid handle %s" % words[1]], -1
        return [], src[verb[len("unif-get-"):]]
    if verb == "read":
        return handle_read(conn, words)
    if verb == "ustatus":
        lines = []
        for h in range(4):
            if h in sources:
                s = sources[h]
                lines.append(
                    "# %2d %4d x %4d x %4d long   source %d" % (h, s["nx"], s["ny"], s["nt"], h)
                )
            else:
                lines.append("# %2d Unused" % h)
        return lines, 0
    if verb == "ls":
        return ["# " + name for name, _ in modules], 0
    if verb == "module" and len(words) >= 3 and words[1] == "open":
        name = words[2].strip("'")
        for n, h in modules:
            if n == name and h >= 0:
                return [], h
        return ["! Cannot open module '%s'" % name], -1
    if verb == "disable" and args.refuse_disable:
        return ["! Device disable failed."], -1
    if verb == "fake-set-nt":
        sources[int(words[1])]["nt"] = int(words[2])
        return [], 0
    if verb == "talk":
        return ["# information", "! trouble", "@ 1 4 'a quarter'"], 7
    return [], 0


sel = selectors.DefaultSelector()
lsock = socket.socket()
lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lsock.bind(("127.0.0.1", 0))
lsock.listen(8)
sel.register(lsock, selectors.EVENT_READ, None)
say("READY %d" % lsock.getsockname()[1])

while True:
    for key, _ in sel.select():
        if key.data is None:
            s, _ = lsock.accept()
            c = Conn(s)
            sel.register(s, selectors.EVENT_READ, c)
            if not args.no_prompt:
                c.send("> ")
            continue
        c = key.data
        try:
            chunk = c.sock.recv(4096)
        except OSError:
            chunk = b""
        if not chunk:
            sel.unregister(c.sock)
            c.sock.close()
            continue
        c.buf += chunk
        while b"\n" in c.buf:
            raw, c.buf = c.buf.split(b"\n", 1)
            line = raw.decode(errors="replace").rstrip("\r")
            say("RECV " + line)
            if line.strip() == "quit":
                continue
            if args.close_mid_reply and line.split()[:1] == [args.close_mid_reply]:
                try:
                    c.send("# half a li")
                except OSError:
                    pass
                sel.unregister(c.sock)
                c.sock.close()
                c.buf = b""
                break
            lines, result = command(c, line)
            try:
                c.reply(lines, result)
            except OSError:
                pass
