// libFuzzer harness: the readers of instrument replies.  The first byte of
// the input chooses the instrument (iseg supply, Keithley 2410 or 2700);
// the rest plays the instrument's side of its line, read through the
// instrument's own commands (readings, statuses, raw queries, variables)
// until the line ends.
#include "instruments/iseg.h"
#include "instruments/ke2410.h"
#include "instruments/ke2700.h"
#include "ko_test/fake_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ko::instruments::Iseg;
using ko::instruments::Ke2410;
using ko::instruments::Ke2700;

// A connected pair whose far end has sent `data` and then shut down its
// sending side; the far end stays open to take the commands.
int feed(const std::uint8_t *data, std::size_t size, int &far) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    int big = 1 << 20;
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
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

void iseg(int fd) {
    Iseg supply;
    supply.use_line(fd);
    supply.set_limit(0, 1, 100);
    for (int round = 0; round < 16; ++round) {
        if (supply.status(0, 1) == std::nullopt) break;
        supply.get(0, 1, 0, Iseg::Value::voltage);
        supply.get(0, 1, 0, Iseg::Value::voltage_set);
    }
    supply.get(0, 2, 0, Iseg::Value::current);
    supply.get(0, 1, 0, Iseg::Value::current_limit);
    supply.status(0, 2);
    supply.status_num(0, 1);
    supply.set(0, 1, 50, 0, Iseg::Value::voltage, true);
    supply.wait(0, 1, false);
    supply.close(0);
}

void ke2410(int fd) {
    Ke2410 meter;
    meter.use_line(fd);
    meter.set_limit(0, -5, 0, 1);
    for (int round = 0; round < 16; ++round) {
        meter.get(0, Ke2410::Value::voltage, nullptr);
        meter.get(0, Ke2410::Value::current, nullptr);
        meter.get(0, Ke2410::Value::voltage, "bias");
        meter.read_error(0, false);
        meter.user_send(0, "*IDN?");
        double v, i, vs;
        int state;
        meter.get_wevq(0, true, v, i, vs, state);
        if (!meter.user_send(0, ":SOUR:VOLT:LEV?")) break;
    }
    meter.set_enable(0, 1);
    meter.set_v(0, -2.5, true);
    meter.close(0);
}

void ke2700(int fd) {
    Ke2700 dmm;
    dmm.use_line(fd);
    for (int round = 0; round < 16; ++round) {
        if (dmm.measure(0, nullptr, nullptr, "dmm") != 0) break;
        const int samples = 50;
        dmm.measure(0, &samples, nullptr, nullptr);
        dmm.user_send(0, "READ?");
    }
    dmm.close(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536) return 0;
    setenv("KO_INSTRUMENT_TIMEOUT", "1", 1);
    int far = -1;
    const int fd = feed(data + 1, size - 1, far);
    switch (data[0] % 3) {
    case 0:
        iseg(fd);
        break;
    case 1:
        ke2410(fd);
        break;
    default:
        ke2700(fd);
        break;
    }
    close(far);
    ko_test::clear_session_output();
    return 0;
}
