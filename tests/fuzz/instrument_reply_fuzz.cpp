// libFuzzer harness: the readers of instrument replies.  The first byte of
// the input chooses the instrument (iseg supply, Keithley 2410 or 2700);
// the rest plays the instrument's side of its line, one line per command,
// read through the instrument's own commands (readings, statuses, raw
// queries, variables) until the line ends.
#include "instruments/iseg.h"
#include "instruments/ke2410.h"
#include "instruments/ke2700.h"
#include "ko_test/fake_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using ko::instruments::Iseg;
using ko::instruments::Ke2410;
using ko::instruments::Ke2700;

// The instrument's side of a connected pair: for every command line that
// arrives (ended by `terminator`) it sends the next line of `data` (the
// iseg supply first echoes the command; the Keithleys' identity query gets
// their identity), as an instrument answers in turn;
// with the data used up it shuts its sending side down.  Nothing is sent
// before it is asked for: the dialogues drop bytes that wait before a
// command as stale.
class Far {
  public:
    Far(const std::uint8_t *data, std::size_t size, char terminator, bool echo)
        : data_(reinterpret_cast<const char *>(data), size), terminator_(terminator), echo_(echo) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        near_ = sv[0];
        far_ = sv[1];
        if (data_.empty()) shutdown(far_, SHUT_WR);
        thread_ = std::thread([this] { run(); });
    }
    ~Far() {
        shutdown(far_, SHUT_RDWR);
        thread_.join();
        close(far_);
    }
    int near() const { return near_; }

  private:
    void send_text(const std::string &t) {
        std::size_t done = 0;
        while (done < t.size()) {
            const ssize_t n = send(far_, t.data() + done, t.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void run() {
        std::string command;
        char buf[512];
        for (;;) {
            const ssize_t n = recv(far_, buf, sizeof buf, 0);
            if (n <= 0) return;
            for (ssize_t k = 0; k < n; ++k) {
                if (buf[k] != terminator_) {
                    command += buf[k];
                    continue;
                }
                // The Keithleys' identity, which brings a line back in
                // step after a reply of the wrong form, is always answered.
                if (command == "*IDN?") {
                    send_text(std::string("KEITHLEY INSTRUMENTS INC.,MODEL ") +
                              (terminator_ == '\r' ? "2700" : "2410") + ",1,A01\n");
                    command.clear();
                    continue;
                }
                if (pos_ >= data_.size()) {
                    command.clear();
                    continue;
                }
                std::size_t end = data_.find('\n', pos_);
                end = end == std::string::npos ? data_.size() : end + 1;
                send_text((echo_ ? command + "\n" : std::string()) +
                          data_.substr(pos_, end - pos_));
                pos_ = end;
                command.clear();
                if (pos_ >= data_.size()) shutdown(far_, SHUT_WR);
            }
        }
    }

    std::string data_;
    std::size_t pos_ = 0;
    char terminator_;
    bool echo_;
    int near_ = -1;
    int far_ = -1;
    std::thread thread_;
};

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
    const int which = data[0] % 3;
    {
        // The instrument closes its end of the line; the far end goes after it.
        Far far(data + 1, size - 1, which == 2 ? '\r' : '\n', which == 0);
        switch (which) {
        case 0:
            iseg(far.near());
            break;
        case 1:
            ke2410(far.near());
            break;
        default:
            ke2700(far.near());
            break;
        }
    }
    ko_test::clear_session_output();
    return 0;
}
