// The line and exchange every line instrument shares.

#include "instruments/line_instrument.h"

#include "session_api/session_api.h"

#include <utility>

namespace ko::instruments {

// The command path of the instrument. It takes no lock itself: mutex_, the descriptor and the hold
// go to line_exchange through line_state(), and the reply is read by the derived class's
// read_reply. A caller grouping several exchanges holds read_mutex_ around them.
int LineInstrument::send_command(int cn, bool quiet, std::string *reply, std::string_view command,
                                 bool logger) {
    return line_exchange(cn, texts_, line_state(), reply_reader(), line_stop(logger), quiet, reply,
                         command, logger);
}

std::optional<std::string> LineInstrument::user_send(int cn, const char *text) {
    const std::string_view t = text ? text : "";
    // A '?' anywhere in the text counts, not just at its end; a null text is sent as an empty
    // command.
    if (t.find('?') != std::string_view::npos) {
        std::string reply;
        if (send_command(cn, false, &reply, t) != 0) return std::nullopt;
        return reply;
    }
    if (send_command(cn, false, nullptr, t) != 0) return std::nullopt;
    // Empty but present, so that success without a reply differs from the nullopt of a failure.
    return std::string();
}

void LineInstrument::use_line(int fd) {
    std::lock_guard read_lock(read_mutex_);
    std::lock_guard lock(mutex_);
    close_line_fd(tty_);
    tty_ = fd;
    out_of_step_ = false;
    name_ = "the given line";
}

int LineInstrument::resync(int cn, bool logger, const ExchangeDeadline &deadline) {
    return line_resync(cn, texts_, line_state(), reply_reader(), line_stop(logger), logger,
                       deadline);
}

std::function<bool()> LineInstrument::line_stop(bool logger) {
    // The callable captures this and must not outlive the instrument.
    if (logger) return [this] { return logger_stopping(); };
    return sv_should_stop;
}

// Unlike use_line this closes nothing: a descriptor still in tty_ would be lost, so close_line
// comes first.
void LineInstrument::take_line(int fd, std::string name) {
    std::lock_guard read_lock(read_mutex_);
    std::lock_guard lock(mutex_);
    tty_ = fd;
    out_of_step_ = false;
    name_ = std::move(name);
}

bool LineInstrument::close_line(int cn) {
    // A logger may hold the line over a whole reading: the wait for it is
    // bounded, and ends on ^C or when the client has gone.
    std::unique_lock read_lock(read_mutex_, std::defer_lock);
    // Both locks start deferred and are taken in the fixed order; if the second fails, the first
    // is released on return and the line stays open.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock_for_session(cn, read_lock, hold_, texts_.name) ||
        !lock_for_session(cn, lock, hold_, texts_.name))
        return false;
    close_line_fd(tty_);
    tty_ = -1;
    out_of_step_ = false;
    return true;
}

LineInstrumentState LineInstrument::line_state() {
    return {tty_, out_of_step_, mutex_, hold_, name_, debug_};
}

LineReplyReader LineInstrument::reply_reader() {
    return [this](int cn, std::string &reply, bool logger, const ExchangeDeadline &deadline) {
        return read_reply(cn, reply, logger, deadline);
    };
}

} // namespace ko::instruments
