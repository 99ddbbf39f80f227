/*
 * Plays the instruments' side of a text dialogue for tests. Each fake gives its line object a
 * callback that passes a received command line to answer(), which builds the bytes to send back,
 * with an optional delay or hang-up, from scripted texts and the state left by earlier commands.
 * The setters change that state from the test under the same mutex, so a change counts from the
 * next line answered. The mutex is not recursive: answer() must not call the setters or the
 * locking getters.
 */
#include "fake_instruments.h"

#include <cstdio>
#include <cstdlib>

namespace ko_test {

namespace {
std::string number(double v) {
    char buf[64];
    // Six significant digits: 250 gives "250", 1234.5678 gives "1234.57".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}
} // namespace

// ---- iseg

FakeIseg::FakeIseg(FakeLine::Kind kind)
    : line_(std::make_unique<FakeLine>(kind, '\n',
                                       [this](const std::string &l) { return answer(l); })) {
    set_reply("#", "12345;2.03;3000V;500nA");
}

void FakeIseg::set_reply(const std::string &command, const std::string &reply) {
    std::lock_guard lock(mutex_);
    replies_[command] = reply;
}

// Replaces what is left of the channel's earlier script; an empty list brings back the "=ON"
// default.
void FakeIseg::script_status(int channel, std::deque<std::string> statuses) {
    std::lock_guard lock(mutex_);
    statuses_[channel] = std::move(statuses);
}

void FakeIseg::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

// The command must match the received line exactly. Such an answer goes before scripted statuses
// and plain replies, but not before silence.
void FakeIseg::set_answer(const std::string &command, std::optional<FakeAnswer> answer) {
    std::lock_guard lock(mutex_);
    if (answer)
        answers_[command] = *answer;
    else
        answers_.erase(command);
}

FakeAnswer FakeIseg::answer(const std::string &line) {
    std::lock_guard lock(mutex_);
    if (silent_) return {};
    if (auto it = answers_.find(line); it != answers_.end()) return it->second;
    std::string reply;
    // Status queries are caught before the plain replies, so a set_reply() for "S1" or "G1" has no
    // effect.
    if (line.size() == 2 && (line[0] == 'S' || line[0] == 'G')) {
        auto &q = statuses_[line[1] - '0'];
        // "G1" shares the queue of "S1", and both default to "S1=ON".
        reply = q.empty() ? std::string("S") + line[1] + "=ON" : q.front();
        // The last status stays in the queue: a script of A, B answers A, B, B and so on.
        if (q.size() > 1) q.pop_front();
    } else if (auto it = replies_.find(line); it != replies_.end()) {
        reply = it->second;
    }
    // Setting commands ("D1=0250", "L1=0007", "V2=050") and the empty line
    // get an empty reply.
    return {line + "\r\n" + reply + "\r\n"};
}

// ---- Keithley 2410

FakeKe2410::FakeKe2410(FakeLine::Kind kind)
    : kind_(kind), line_(std::make_unique<FakeLine>(
                       kind, '\n', [this](const std::string &l) { return answer(l); })) {}

void FakeKe2410::set_read_reply(const std::string &reply) {
    std::lock_guard lock(mutex_);
    read_reply_ = reply;
}
void FakeKe2410::set_setpoint(double v) {
    std::lock_guard lock(mutex_);
    setpoint_ = v;
}
void FakeKe2410::set_output(int on) {
    std::lock_guard lock(mutex_);
    output_ = on;
}
double FakeKe2410::setpoint() {
    std::lock_guard lock(mutex_);
    return setpoint_;
}
int FakeKe2410::output() {
    std::lock_guard lock(mutex_);
    return output_;
}
void FakeKe2410::set_decoration(const std::string &front, const std::string &middle) {
    std::lock_guard lock(mutex_);
    front_ = front;
    middle_ = middle;
}
void FakeKe2410::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}
void FakeKe2410::hang_up_next() {
    std::lock_guard lock(mutex_);
    hang_up_ = true;
}
// A flag marks the reply as pending, so that an empty text can be scripted too.
void FakeKe2410::set_next_reply(const std::string &reply) {
    std::lock_guard lock(mutex_);
    next_reply_ = reply;
    has_next_reply_ = true;
}

void FakeKe2410::set_reply_for(const std::string &query, std::optional<std::string> reply) {
    std::lock_guard lock(mutex_);
    if (reply)
        reply_for_[query] = *reply;
    else
        reply_for_.erase(query);
}
void FakeKe2410::set_reply_delay(const std::string &query, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_for_[query] = delay;
}

FakeAnswer FakeKe2410::answer(const std::string &line) {
    std::lock_guard lock(mutex_);
    auto value = [&](const char *prefix) { return line.substr(std::string(prefix).size()); };
    // The prefix ends in a space, which keeps the query ":SOUR:VOLT:LEV?" from matching;
    // ":SOUR:VOLT:LEV -100" stores -100.
    if (line.starts_with(":SOUR:VOLT:LEV "))
        setpoint_ = std::atof(value(":SOUR:VOLT:LEV ").c_str());
    if (line.starts_with(":OUTP:STAT ")) output_ = std::atoi(value(":OUTP:STAT ").c_str());
    if (line.starts_with(":SOUR:VOLT:PROT ")) volt_prot_ = value(":SOUR:VOLT:PROT ");
    if (line.starts_with(":SOUR:VOLT:RANG ")) volt_rang_ = value(":SOUR:VOLT:RANG ");
    if (line.starts_with(":SENS:CURR:PROT ")) curr_prot_ = value(":SENS:CURR:PROT ");
    // Only the output is reset; the set-point and the protections keep their values.
    if (line == "*RST") output_ = 0;
    // Settings have been stored by now, so they count even while silent. Silence also leaves a
    // pending hang-up or next reply for a later query.
    if (line.empty() || line.back() != '?' || silent_) return {};
    // Checked before the scripted reply, which therefore survives the hang-up and goes to the
    // query after it.
    if (hang_up_) {
        hang_up_ = false;
        return {"", {}, true};
    }
    std::string reply;
    if (has_next_reply_) {
        reply = next_reply_;
        has_next_reply_ = false;
    } else if (auto it = reply_for_.find(line); it != reply_for_.end()) {
        reply = it->second;
    } else if (line == ":SOUR:VOLT:LEV?") {
        reply = number(setpoint_);
    } else if (line == ":OUTP:STAT?") {
        reply = std::to_string(output_);
    } else if (line == ":READ?") {
        reply = read_reply_.empty() ? number(setpoint_) + ",-2e-09,123.4" : read_reply_;
    } else if (line == ":SOUR:VOLT:PROT?") {
        reply = volt_prot_;
    } else if (line == ":SOUR:VOLT:RANG?") {
        reply = volt_rang_;
    } else if (line == ":SENS:CURR:PROT?" || line == ":SENSE:CURR:PROT?") {
        reply = curr_prot_;
    } else if (line == ":SENS:CURR:RANG?") {
        reply = curr_rang_;
    } else if (line == ":STAT:QUE?") {
        reply = "0,\"No error\"";
    } else if (line == "*IDN?") {
        reply = "KEITHLEY INSTRUMENTS INC.,MODEL 2410,1234567,C30";
    }
    // A query matched by no branch still gets a line, holding just the decoration and this ending.
    const std::string end = kind_ == FakeLine::Kind::pty ? "\r\n" : "\n";
    // With middle "X" and front "Y", the reply "20" goes out as "2X0Y" and the line end.
    const std::size_t half = reply.size() / 2;
    const auto delay = delay_for_.find(line);
    return {reply.substr(0, half) + middle_ + reply.substr(half) + front_ + end,
            delay == delay_for_.end() ? std::chrono::milliseconds(0) : delay->second};
}

// ---- Keithley 2700

FakeKe2700::FakeKe2700(FakeLine::Kind kind)
    : line_(std::make_unique<FakeLine>(kind, '\r',
                                       [this](const std::string &l) { return answer(l); })) {}

void FakeKe2700::set_readings(const std::string &readings, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    readings_ = readings;
    delay_ = delay;
}
void FakeKe2700::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void FakeKe2700::hang_up_next() {
    std::lock_guard lock(mutex_);
    hang_up_ = true;
}

FakeAnswer FakeKe2700::answer(const std::string &line) {
    std::lock_guard lock(mutex_);
    if (silent_) return {};
    // Only "READ?" uses up the hang-up; "*IDN?" is still answered while it is pending.
    if (line == "READ?" && hang_up_) {
        hang_up_ = false;
        return {"", {}, true};
    }
    if (line == "*IDN?") return {"KEITHLEY INSTRUMENTS INC.,MODEL 2700,1234567,B09\n"};
    if (line != "READ?") return {};
    // The delay applies to readings alone, not to the identification.
    return {readings_ + "\n", delay_};
}

} // namespace ko_test
