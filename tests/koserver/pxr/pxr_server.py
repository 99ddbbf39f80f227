"""A remote PXR server for tests: speaks the command-server protocol on an
ephemeral loopback port (result lines and the prompt "> ") and answers the
lines the PXR client sends.

  pxr setup-groups ...  -> the following lines are groups until one whose leading integer is
                           negative; the reply is the sum of the groups' frame counts
  pxr read status       -> the text of --text "pxr read status=<text>" (default "idle")
  pxr read progress     -> likewise (default "0 0 0")
  pxr <anything else>   -> the integer of the longest --int "<prefix>=<n>" that starts the line
                           (default 0)
  %num_tf               -> the frame count of the last setup-groups, else --num-tf (default 100)
  motor config <text>   -> 0;  motor move-to <n> <posn> -> posn;  other motor lines -> 0
  port <n>, module open 'pxr_times' header, unif-get-nx/ny/type, read ... from <h> float intel,
  module close <h>      -> the module fetch: a pxr_times module of 8 float rows whose width
                           follows the last "pxr config" line (1025; 32769 or max-frames + 1 with
                           pxr2; 65537 with brx-ipxr); element (x, y) is times(x, y) below, sent
                           over the data port the client named.

--prompts-before "<prefix>=<n>" and --prompts-after "<prefix>=<n>" make the server step out of
line for lines that start with the prefix: n extra prompts before the reply, or after its prompt.
--unasked-after "<prefix>=<lines>" sends the lines ("|" between them) a moment after the prompt
that follows the reply to such a line, as if they answered a command nobody sent (a late or a
spurious reply), and then logs "UNASKED <prefix>".

Every line received is logged as "GOT <line>"; the port is printed as "PORT <n>".
"""
import argparse
import re
import socket
import struct
import sys
import time

HANDLE = 5


def times(x, y):
    """The remote module's values: row 0 dead and row 1 live durations (s)."""
    if y == 0:
        return 0.25 * (x % 50) + 0.5
    if y == 1:
        return float(x % 7) + 1.0
    if y in (2, 3):
        return -1.0  # the client writes these rows
    return 10.0 * y + x


def log(text):
    print(text, flush=True)


class Pxr:
    def __init__(self, args):
        self.ints = []
        for item in args.int:
            prefix, value = item.rsplit("=", 1)
            self.ints.append((prefix, int(value)))
        self.ints.sort(key=lambda p: -len(p[0]))
        self.texts = {"pxr read status": "idle", "pxr read progress": "0 0 0"}
        for item in args.text:
            prefix, value = item.split("=", 1)
            self.texts[prefix] = value
        self.num_tf = args.num_tf
        self.prompts_before = [p.rsplit("=", 1) for p in args.prompts_before]
        self.prompts_after = [p.rsplit("=", 1) for p in args.prompts_after]
        self.unasked_after = [p.split("=", 1) for p in args.unasked_after]
        self.group_frames = None  # the frame count of the last setup-groups
        self.width = 1025
        self.data_port = None

    def configure(self, line):
        words = line.split()
        if "brx-ipxr" in words:
            self.width = 65537
        elif "pxr2" in words:
            self.width = 32769
            if "max-frames" in words:
                self.width = int(words[words.index("max-frames") + 1]) + 1
        else:
            self.width = 1025

    @staticmethod
    def extra(table, line):
        return sum(int(n) for prefix, n in table if line.startswith(prefix))

    def scripted(self, line):
        for prefix, value in self.ints:
            if line.startswith(prefix):
                return value
        return 0

    def send_module(self):
        data = bytearray()
        for y in range(8):
            data += struct.pack("<%df" % self.width, *[times(x, y) for x in range(self.width)])
        with socket.create_connection(("127.0.0.1", self.data_port)) as s:
            s.sendall(bytes(data))


def serve(conn, pxr):
    buf = b""

    def reply(text):
        conn.sendall(text.encode() + b"\r\n")

    def next_line():
        nonlocal buf
        while b"\n" not in buf:
            data = conn.recv(65536)
            if not data:
                raise EOFError
            buf += data
        line, buf = buf.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    conn.sendall(b"> ")
    while True:
        line = next_line()
        log("GOT %s" % line)
        words = line.split()
        if not words:
            conn.sendall(b"> ")
            continue
        if words[0] == "quit":
            return
        before = pxr.extra(pxr.prompts_before, line)
        if before:
            conn.sendall(b"> " * before)
            time.sleep(0.05)
        if line.startswith("pxr setup-groups"):
            total = 0
            while True:
                group = next_line()
                log("GOT %s" % group)
                m = re.match(r"\s*([+-]?\d+)", group)
                n = int(m.group(1)) if m else 0
                if n < 0:
                    break
                total += n
            pxr.group_frames = total
            result = pxr.scripted(line) or total
            reply("* %d" % result)
        elif line in pxr.texts:
            reply('* "%s"' % pxr.texts[line])
        elif words[0] == "pxr":
            if line.startswith("pxr config"):
                pxr.configure(line)
            reply("* %d" % pxr.scripted(line))
        elif line == "%num_tf":
            reply("* %d" % (pxr.num_tf if pxr.group_frames is None else pxr.group_frames))
        elif words[0] == "motor":
            reply("* %d" % (int(words[3]) if words[1] == "move-to" else 0))
        elif words[0] == "port":
            pxr.data_port = int(words[1])
            reply("* 0")
        elif words[0] == "module" and words[1] == "open":
            if words[2] == "'pxr_times'":
                reply("* %d" % HANDLE)
            else:
                reply("! no module %s" % words[2])
                reply("* -1")
        elif words[0] in ("unif-get-nx", "unif-get-ny", "unif-get-type"):
            value = {"unif-get-nx": pxr.width, "unif-get-ny": 8, "unif-get-type": 4}[words[0]]
            reply("* %d" % value)
        elif words[0] == "read":
            pxr.send_module()
            reply("* 0")
        else:
            reply("* 0")
        conn.sendall(b"> " * (1 + pxr.extra(pxr.prompts_after, line)))
        for prefix, text in pxr.unasked_after:
            if line.startswith(prefix):
                time.sleep(0.05)
                reply(text.replace("|", "\r\n"))
                log("UNASKED %s" % prefix)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--int", action="append", default=[])
    parser.add_argument("--text", action="append", default=[])
    parser.add_argument("--num-tf", type=int, default=100)
    parser.add_argument("--prompts-before", action="append", default=[])
    parser.add_argument("--prompts-after", action="append", default=[])
    parser.add_argument("--unasked-after", action="append", default=[])
    args = parser.parse_args()
    pxr = Pxr(args)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    log("PORT %d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        try:
            serve(conn, pxr)
        except (EOFError, ConnectionError):
            pass
        finally:
            conn.close()
            log("CLOSED")


if __name__ == "__main__":
    sys.exit(main())
