#pragma once
// A stand-in for the session API in unit tests of code that prints to a
// session: everything "sent" to session cn is collected per session.  Link
// the library ko_test_fake_session instead of a real session server.

#include <string>
#include <vector>

namespace ko_test {

// Text sent to session cn so far (sv_printf, sv_writeln, sv_write), with LF
// line ends as the caller wrote them.
std::string session_output(int cn);
void clear_session_output(int cn = -1); // -1: every session
// The text sent to session cn so far, leaving it empty (one step, so no
// line printed by another thread in between is lost).
std::string take_session_output(int cn);
// The radix sv_get_radix reports (default 10).
void set_fake_radix(int cn, int radix);
// The lines sv_getline hands out for session cn (as read from its
// connection, line ends removed), in order; then it reports the session gone.
void set_fake_input(int cn, std::vector<std::string> lines);
// Data-port stand-in: sv_data_open connects to 127.0.0.1:port of this call.
void set_fake_data_port(int cn, int port);

} // namespace ko_test
