// The `motor` command table: stepper motors of the motor sub-server.

#include "koserver/client/client_tree.h"

#include "client/clients.h"
#include "session_api/session_api.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

enum motor_type { mtype_remote = 0, mtype_camac = 1, mtype_mclennan = 2 };
enum direction { positive = 0, negative = 1 };

struct MotorState {
    motor_type type = mtype_remote;
    int configured = 0;
    int posn = 0;
    int backlash = 0;
    direction normal_direction = positive;
    int change_sign = 0;
    struct {
        int client_number = -1; // sub-server index
        int motor = -1;         // the motor's number on that server
    } remote;
};

constexpr int NUM_MOTORS = 16;
std::array<MotorState, NUM_MOTORS> motor_state;
int next_motor_to_config = 1;

volatile std::sig_atomic_t emergency_stop = 0;
volatile std::sig_atomic_t normal_stop = 0;

void got_key(int) {
    emergency_stop = emergency_stop + 1;
}
void got_response(int) {
    normal_stop = normal_stop + 1;
}

// Longest configuration text passed on; the line must fit the link's lines.
constexpr std::size_t MAX_CONFIG_TEXT = 1000;

// How often the watch looks at the interrupt counter while it waits.
constexpr int WATCH_TICK_MS = 50;

// Bytes of the operator's input that end a line: they do not stop a move
// (a telnet client sends CR LF or CR NUL for one line end).
bool bare_line_end(int c) {
    return c == '\n' || c == '\r' || c == '\0';
}

int remote_motor_config(int, int cn, const char *text) {
    const std::string t = text ? text : "";
    if (t.size() > MAX_CONFIG_TEXT) {
        sv_printf(cn, "! Motor config command of %zu characters is too long (at most %zu)\n",
                  t.size(), MAX_CONFIG_TEXT);
        return -1;
    }
    const int smotor = send_wait(cn, CLIENT_MOTORS, ("motor config " + t).c_str());
    if (smotor < 0) {
        sv_printf(cn, "! Remote motor config command returned error\n");
        return -1;
    }
    for (int m = 0; m < NUM_MOTORS; ++m) {
        const MotorState &s = motor_state[static_cast<std::size_t>(m)];
        if (s.configured && s.type == mtype_remote && s.remote.client_number == CLIENT_MOTORS &&
            s.remote.motor == smotor) {
            sv_printf(cn, "# Remote motor %d on server %d  already configured, as motor %d, OK.\n",
                      smotor, CLIENT_MOTORS, m);
            return m;
        }
    }
    if (next_motor_to_config == NUM_MOTORS) {
        sv_printf(cn, "! Sorry, cannot configure any more motors\n");
        return -1;
    }
    const int m = next_motor_to_config++;
    MotorState &s = motor_state[static_cast<std::size_t>(m)];
    s = MotorState{};
    s.type = mtype_remote;
    s.configured = 1;
    s.remote.client_number = CLIENT_MOTORS;
    s.remote.motor = smotor;
    return m;
}

// The motor's record after the common checks, or null after a message.
const MotorState *checked(int cn, int motor) {
    if (motor < 0 || motor >= NUM_MOTORS) {
        sv_printf(cn, "! ERROR: Motor number %d out of range\n", motor);
        return nullptr;
    }
    const MotorState &s = motor_state[static_cast<std::size_t>(motor)];
    if (!s.configured) {
        sv_printf(cn, "! ERROR: Stepper motor %d not configures yet\n", motor);
        return nullptr;
    }
    return &s;
}

// True when session cn's client has ended its input (nothing buffered, and
// its connection reads end of stream).
bool input_at_end(int cn) {
    if (sv_input_buffered(cn)) return false;
    char b = 0;
    return ::recv(sv_input_fd(cn), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Runs a move on the motor server and watches it: the server's reply ends
// it; a key press of the operator (other than a bare line end) or ^C sends
// the emergency stop, an empty line.  Returns the move's integer result.
int rmotor_send_wait(int cn, int clientcode, const std::string &command) {
    emergency_stop = 0;
    normal_stop = 0;
    const int key_signal = SIGRTMIN + 3;
    const int response_signal = SIGRTMIN + 4;
    set_handler(key_signal, got_key);
    sv_signal(cn, key_signal, 0);
    if (send_nowait(cn, clientcode, command.c_str()) < 0) {
        sv_printf(cn, "! Error occured writing stepper command %s\n", command.c_str());
        return -1;
    }
    set_handler(response_signal, got_response);
    client_signal(cn, clientcode, response_signal);

    bool stop = false;
    // The end of the session's input is no key press: from then on only
    // the server's reply and ^C end the move (a client that has gone is
    // stopped as by ^C).
    bool input_ended = false;
    for (;;) {
        if (sv_should_stop()) {
            stop = true;
            break;
        }
        if (normal_stop) {
            stop = emergency_stop != 0;
            break;
        }
        if (emergency_stop) {
            stop = true;
            break;
        }
        // Wait for the server's reply and the operator's input together.
        if (client_buffered(clientcode)) {
            normal_stop = normal_stop + 1;
        } else if (!input_ended && sv_input_buffered(cn)) {
            emergency_stop = emergency_stop + 1;
        } else {
            std::array<pollfd, 2> p{{{client_socket(clientcode), POLLIN, 0},
                                     {input_ended ? -1 : sv_input_fd(cn), POLLIN, 0}}};
            if (::poll(p.data(), p.size(), WATCH_TICK_MS) > 0) {
                if (p[0].revents) normal_stop = normal_stop + 1;
                if (p[1].revents) emergency_stop = emergency_stop + 1;
            }
        }
        if (emergency_stop) {
            const int c = sv_getc(cn);
            if (c == -1 && input_at_end(cn)) {
                input_ended = true;
                emergency_stop = 0;
            } else if (bare_line_end(c)) {
                emergency_stop = 0;
                set_handler(key_signal, got_key);
                sv_signal(cn, key_signal, 0);
            }
        }
    }
    if (stop) {
        send_string(cn, clientcode, "");
        sv_printf(cn, "# Sent Emergency stop\n");
        if (sv_should_stop()) sv_printf(cn, "! Detected ^C\n");
        if (emergency_stop) sv_printf(cn, "! Key press Detected\n");
    }
    // After a key-press stop the session signal stays set.
    if (!emergency_stop) sv_release(cn, 0);
    if (!normal_stop) std::this_thread::yield();
    return wait_for(cn, clientcode);
}

int motor_move_by(int, int cn, int motor, int steps) {
    const MotorState *s = checked(cn, motor);
    if (!s) return -1;
    return rmotor_send_wait(cn, s->remote.client_number,
                            "motor move-by " + std::to_string(s->remote.motor) + " " +
                                std::to_string(steps));
}

} // namespace

int motor_move_to(int, int cn, int motor, int posn) {
    const MotorState *s = checked(cn, motor);
    if (!s) return -1;
    return rmotor_send_wait(cn, s->remote.client_number,
                            "motor move-to " + std::to_string(s->remote.motor) + " " +
                                std::to_string(posn));
}

namespace {

int motor_zero(int, int cn, int motor) {
    const MotorState *s = checked(cn, motor);
    if (!s) return -1;
    return send_wait(cn, s->remote.client_number,
                     ("motor zero " + std::to_string(s->remote.motor)).c_str());
}

int motor_get_posn(int, int cn, int motor) {
    const MotorState *s = checked(cn, motor);
    if (!s) return -1;
    return send_wait(cn, s->remote.client_number,
                     ("motor get-posn " + std::to_string(s->remote.motor)).c_str());
}

// clang-format off
PARSE_TREE config_tree[] = {
    PT_COMMAND("remote", "configure a remote motor system", "quoted motor config command to pass to remote server", "%s = %d", remote_motor_config),
    PT_END,
};
// clang-format on

} // namespace

// clang-format off
PARSE_TREE motor_tree[] = {
    PT_SUBTREE("config", "configure the various stepper motors", config_tree),
    PT_COMMAND("move-by", "move stepper motor by <steps>", "motor number/steps", "%d %d = %d", motor_move_by),
    PT_COMMAND("move-to", "move stepper motor to <posn>", "motor number/posn", "%d %d = %d", motor_move_to),
    PT_COMMAND("zero", "set current motor position as zero", "motor number", "%d = %d", motor_zero),
    PT_COMMAND("get-posn", "get current motor position", "motor number", "%d = %d", motor_get_posn),
    PT_END,
};
// clang-format on
