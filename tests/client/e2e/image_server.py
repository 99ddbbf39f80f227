"""A command server holding one made-up image, for tests of remote handles
and module copies; it also stands in for the display program.

Usage: image_server.py [--type N] [--short | --stall].  Prints "PORT <n>", then
serves connections one after another.  Every line received is logged as
"GOT <line>"; the answers:

  port <n>                -> the client's data port is n; 0
  module open '...' header,
  test open ...           -> handle 3
  unif-get-nx 3 / -ny / -nt / -type
                          -> 4, 2, 1 and the --type given (default 3, long)
  read x y t dx dy dt from 3 ...
                          -> connects to the data port and sends dx*dy*dt
                             elements of 4 bytes (8 for types 6 and 7),
                             element i holding the byte value i; with
                             --short only half of them; then 0; with
                             --stall it connects, sends nothing and
                             keeps the connection open, and answers 0
  anything else           -> 0
"""
import argparse
import socket
import sys


def log(text):
    print(text, flush=True)


# Data connections of --stall, kept open.
stalled = []


def serve(conn, args):
    buf = b""
    data_port = None

    def reply(text):
        conn.sendall(text.encode() + b"\r\n> ")

    conn.sendall(b"> ")
    while True:
        while b"\n" not in buf:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
        raw, buf = buf.split(b"\n", 1)
        line = raw.decode(errors="replace").rstrip("\r")
        log("GOT %s" % line)
        words = line.split()
        if not words:
            conn.sendall(b"> ")
            continue
        if words[0] == "quit":
            return
        if words[0] == "port":
            data_port = int(words[1])
            reply("* 0")
        elif line.endswith("header") or words[:2] == ["test", "open"]:
            reply("* 3")
        elif words[0] == "unif-get-nx":
            reply("* 4")
        elif words[0] == "unif-get-ny":
            reply("* 2")
        elif words[0] == "unif-get-nt":
            reply("* 1")
        elif words[0] == "unif-get-type":
            reply("* %d" % args.type)
        elif words[0] == "read":
            dx, dy, dt = int(words[4]), int(words[5]), int(words[6])
            size = 8 if args.type in (6, 7) else 4
            n = dx * dy * dt * size
            if args.short:
                n //= 2
            d = socket.create_connection(("127.0.0.1", data_port))
            if args.stall:
                stalled.append(d)
                reply("* 0")
                continue
            d.sendall(bytes(i & 0xFF for i in range(n)))
            d.close()
            reply("* 0")
        else:
            reply("* 0")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--type", type=int, default=3)
    p.add_argument("--short", action="store_true")
    p.add_argument("--stall", action="store_true")
    args = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    log("PORT %d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        try:
            serve(conn, args)
        except (EOFError, ConnectionError):
            pass
        finally:
            conn.close()
            log("CLOSED")


if __name__ == "__main__":
    sys.exit(main())
