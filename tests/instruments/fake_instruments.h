#pragma once
// Fake instruments on a FakeLine, answering as the instruments' dialogues
// expect: the iseg supply (echo, then one reply line), the Keithley 2410
// (answers only queries, tracks its set-point, output and protections), the
// Keithley 2700 (answers only "READ?" and "*IDN?") and the bench supply
// (never answers).
// Scripted values are set by the test while the fake runs.

#include "fake_line.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ko_test {

class FakeIseg {
  public:
    explicit FakeIseg(FakeLine::Kind kind = FakeLine::Kind::pty);
    FakeLine &line() { return *line_; }
    // The reply to a command line (for example "U1" -> "01234-01"); "#"
    // answers "12345;2.03;3000V;500nA" until set.
    void set_reply(const std::string &command, const std::string &reply);
    // Replies to "S%d" and "G%d" taken in turn; the last one repeats.
    void script_status(int channel, std::deque<std::string> statuses);
    // Stops answering (to show the time-out), or answers with a long line.
    void set_silent(bool silent);
    // The whole answer to a command line (echo and reply, as bytes, with a
    // delay): a wrong echo, extra lines, a late answer.  None: the usual.
    void set_answer(const std::string &command, std::optional<FakeAnswer> answer);

  private:
    FakeAnswer answer(const std::string &line);
    std::mutex mutex_;
    std::map<std::string, FakeAnswer> answers_;
    std::map<std::string, std::string> replies_;
    std::map<int, std::deque<std::string>> statuses_;
    bool silent_ = false;
    std::unique_ptr<FakeLine> line_;
};

class FakeKe2410 {
  public:
    explicit FakeKe2410(FakeLine::Kind kind);
    FakeLine &line() { return *line_; }
    // What ":READ?" answers (default "<set-point>,-2e-09,123.4").
    void set_read_reply(const std::string &reply);
    void set_setpoint(double v);
    void set_output(int on);
    double setpoint();
    int output();
    // Bytes added in front of every reply's line end (for example XON/XOFF).
    void set_decoration(const std::string &front, const std::string &middle);
    void set_silent(bool silent);
    // The next reply closes the connection instead.
    void hang_up_next();
    // A reply of this text instead of the next query's.
    void set_next_reply(const std::string &reply);
    // A reply of this text to every `query` from now on (none: the usual).
    void set_reply_for(const std::string &query, std::optional<std::string> reply);
    // The reply to `query` comes this late (the fake answers in order).
    void set_reply_delay(const std::string &query, std::chrono::milliseconds delay);

  private:
    FakeAnswer answer(const std::string &line);
    FakeLine::Kind kind_;
    std::mutex mutex_;
    double setpoint_ = 0;
    int output_ = 0;
    std::string read_reply_;
    std::string volt_prot_ = "20", volt_rang_ = "20", curr_prot_ = "1.05e-4", curr_rang_ = "1e-4";
    std::string front_, middle_;
    bool silent_ = false;
    bool hang_up_ = false;
    std::string next_reply_;
    bool has_next_reply_ = false;
    std::map<std::string, std::string> reply_for_;
    std::map<std::string, std::chrono::milliseconds> delay_for_;
    std::unique_ptr<FakeLine> line_;
};

class FakeKe2700 {
  public:
    explicit FakeKe2700(FakeLine::Kind kind);
    FakeLine &line() { return *line_; }
    // The readings "READ?" answers (without the line feed), and a delay.
    void set_readings(const std::string &readings,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void set_silent(bool silent);
    // The next "READ?" closes the connection instead.
    void hang_up_next();

  private:
    FakeAnswer answer(const std::string &line);
    std::mutex mutex_;
    bool hang_up_ = false;
    std::string readings_ = "1.5";
    std::chrono::milliseconds delay_{0};
    bool silent_ = false;
    std::unique_ptr<FakeLine> line_;
};

// The bench supply: records what it receives, never answers.
inline std::unique_ptr<FakeLine> fake_tti() {
    return std::make_unique<FakeLine>(FakeLine::Kind::tcp, '\r',
                                      [](const std::string &) { return FakeAnswer{}; });
}

} // namespace ko_test
