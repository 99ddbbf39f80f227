#pragma once
// The system monitor logger: one background thread per path that samples
// the temperatures and supply voltages of every card at a fixed period and
// appends them to a tab-separated log, rolling the log over to a new file
// after a set number of samples.
//
// The logger of a path lives in the library's logger table, not in the
// path record, so it outlives a close or reconfiguration of the path: it
// reads the cards only through the library's calls, and a pass on a path
// that is no longer there fails with the library's text and ends the
// thread with that code.  Stop, pause and start join the thread before the
// file is closed or reused; a stop request wakes the thread's sleep, and a
// pass in progress always completes.

#include "klv3/system/kelvane3.h"

#include <mutex>

// 0; -2 bad path; -1 failure (a previous thread's error included).
int klv3_sys_log_start(int path, const char *fname, int period, int max_count, unsigned flags);
// The ended thread's error code (0 when it was fine), -2 bad path, -1 when
// the file cannot be closed.
int klv3_sys_log_stop(int path);
// The ended thread's error code or 0; -2 bad path.  The file stays open.
int klv3_sys_log_pause(int path);
// 0; -2 bad path; -1 failure (no file).
int klv3_sys_log_continue(int path);

namespace klv3 {

// Held by a logger for each pass and by configuration and close while they
// change the path table, so that a pass never reads a record being torn
// down.
std::recursive_mutex &sys_log_pass_lock();

} // namespace klv3
