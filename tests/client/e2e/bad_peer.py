"""A command server that misbehaves (or chats), for tests of the client side.

Usage: bad_peer.py MODE.  Prints "PORT <n>", then serves connections one
after another (logged as "CONN", and "CLOSED" once closed); each sends the
prompt "> " and then, for every line received (logged as "GOT <line>"),
the reply of MODE:

  cut       "# working", then half a result line "* 12", then closes
  garbage   control bytes, a question line, "* zzz" (no number), the prompt
  long      an error line of 5000 characters, then "* 5" and the prompt
  bignum    "* " and a number of 200 digits, then the prompt
  chatty    (well-behaved) two progress lines, an information line, "* 3"
  mute      accepts and reads, but never sends anything, not even the prompt
  chatter   an information line every 0.3 s, never a result or a prompt
  midreply  an information line and half a result line, then nothing
  huge      an information line of 100 MB, then "* 4" and the prompt
  part      an information line "# part", then closes
  once      (well-behaved) "* 1" and the prompt, then closes
"""
import socket
import sys
import time

REPLIES = {
    "cut": b"# working\r\n* 12",
    "garbage": b"\x01\x02 zz\r\n~ Retry (Y/N)\r\n* zzz\r\n> ",
    "long": b"! " + b"x" * 5000 + b"\r\n* 5\r\n> ",
    "bignum": b"* " + b"9" * 200 + b"\r\n> ",
    "chatty": b"@ 1 4 'half'\r\n@ 4 4 ''\r\n# note\r\n* 3\r\n> ",
    "midreply": b"# working\r\n* 1",
    "part": b"# part\r\n",
    "once": b"* 1\r\n> ",
}


def main():
    mode = sys.argv[1]
    # Made before the port is shown, so that it goes out at once.
    huge = b"# " + b"x" * (100 << 20) + b"\r\n* 4\r\n> " if mode == "huge" else b""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        print("CONN", flush=True)
        if mode == "mute":
            while conn.recv(4096):
                pass
            conn.close()
            continue
        conn.sendall(b"> ")
        buf = b""
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    print("GOT %s" % line.decode(errors="replace").rstrip("\r"), flush=True)
                    if mode == "huge":
                        try:
                            conn.sendall(huge)
                        except ConnectionError:
                            pass
                        continue
                    if mode == "chatter":
                        while True:
                            conn.sendall(b"# noise\r\n")
                            time.sleep(0.3)
                    conn.sendall(REPLIES[mode])
                    if mode in ("cut", "part", "once"):
                        raise EOFError
        except (EOFError, ConnectionError):
            pass
        conn.close()
        print("CLOSED", flush=True)


if __name__ == "__main__":
    sys.exit(main())
