"""A stepper-motor server for tests: speaks the command-server protocol on
an ephemeral loopback port and answers the motor lines ko.server sends.

  motor config <text>       -> the server's motor number for <text> (0, 1, ...)
  motor zero <n>            -> 0, position of motor n set to 0
  motor get-posn <n>        -> position of motor n
  motor move-by <n> <steps> -> runs the move (STEPS_PER_S), then its end position
  motor move-to <n> <posn>  -> the same to an absolute position
  an empty line during a move stops it at once (emergency stop)

Every line received is logged as "GOT <line>"; a move logs "MOVING <k>" (k counts the moves), then
"DONE <posn>" or "STOPPED <posn>".  The port is printed as "PORT <n>".
"""
import select
import socket
import sys
import time

STEPS_PER_S = 1000.0


def log(text):
    print(text, flush=True)


class Motors:
    def __init__(self):
        self.names = {}
        self.posn = {}
        self.moves = 0

    def config(self, text):
        if text not in self.names:
            n = len(self.names)
            self.names[text] = n
            self.posn[n] = 0
        return self.names[text]


def serve(conn, motors):
    buf = b""

    def reply(text):
        conn.sendall(text.encode() + b"\r\n")

    def prompt():
        conn.sendall(b"> ")

    def next_line(timeout=None):
        nonlocal buf
        while b"\n" not in buf:
            r, _, _ = select.select([conn], [], [], timeout)
            if not r:
                return None
            data = conn.recv(4096)
            if not data:
                raise EOFError
            buf += data
        line, buf = buf.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def move(n, target):
        start = motors.posn[n]
        steps = target - start
        motors.moves += 1
        log("MOVING %d" % motors.moves)
        t0 = time.monotonic()
        duration = abs(steps) / STEPS_PER_S
        while True:
            left = duration - (time.monotonic() - t0)
            if left <= 0:
                motors.posn[n] = target
                log("DONE %d" % target)
                return target
            line = next_line(min(left, 0.05))
            if line is not None:
                log("GOT %s" % line)
                if line.strip() == "":
                    done = min(abs(steps), int((time.monotonic() - t0) * STEPS_PER_S))
                    motors.posn[n] = start + (done if steps >= 0 else -done)
                    log("STOPPED %d" % motors.posn[n])
                    reply("# Emergency stop")
                    return motors.posn[n]

    prompt()
    while True:
        line = next_line()
        log("GOT %s" % line)
        words = line.split()
        result = None
        try:
            if not words:
                prompt()
                continue
            if words[0] == "quit":
                return
            if words[0] != "motor" or len(words) < 2:
                reply("! unknown command")
                result = -1
            elif words[1] == "config":
                result = motors.config(line.split("config", 1)[1].strip())
            else:
                n = int(words[2])
                if n not in motors.posn:
                    reply("! no such motor %d" % n)
                    result = -1
                elif words[1] == "zero":
                    motors.posn[n] = 0
                    result = 0
                elif words[1] == "get-posn":
                    result = motors.posn[n]
                elif words[1] == "move-by":
                    result = move(n, motors.posn[n] + int(words[3]))
                elif words[1] == "move-to":
                    result = move(n, int(words[3]))
                else:
                    reply("! unknown motor command")
                    result = -1
        except (ValueError, IndexError):
            reply("! bad motor command")
            result = -1
        reply("* %d" % result)
        prompt()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    log("PORT %d" % srv.getsockname()[1])
    motors = Motors()
    while True:
        conn, _ = srv.accept()
        try:
            serve(conn, motors)
        except (EOFError, ConnectionError):
            pass
        finally:
            conn.close()
            log("CLOSED")


if __name__ == "__main__":
    sys.exit(main())
