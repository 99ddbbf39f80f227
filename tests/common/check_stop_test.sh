#!/usr/bin/env bash
# scripts/check-stop passes on the tree as it is, and fails, naming each
# file and line, on the interrupt count read outside its keepers and on a
# second stop hook: a pointer to a bool() function, a
# stop function or thread-local stop of its own, the question installed
# outside the session providers, or a thread handed the question itself
# instead of taking its starter's stop with ko::StopShare / ko::TakenStop;
# and on a connection to a peer made around ko::connect_peer and
# klv3::fem::connect_fd.  A worker that takes its starter's stop, and the question asked or handed
# to a wait, pass.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-stop
mkdir -p "$work/tools"
expect_pass scripts/check-stop

# A library's own hook, as a type and as a variable.
plant src/klv3/transport/kelvane3_fem.cpp yes <<'CODE'
using PlantedCheck = bool (*)();
CODE
plant src/klv3/dma/kelvane3_dma.cpp yes <<'CODE'
static bool (*planted_hook)() = nullptr;
CODE
# Stop functions of their own, below and above the language.
plant src/files/ftp_transfer.cpp yes <<'CODE'
bool planted_stop_requested() { return ko::stop_requested(); }
CODE
plant src/calib/common/calib_common.cpp yes <<'CODE'
bool planted_stop_check(int cn) { return cn >= 0 && sv_should_stop(); }
CODE
# The interrupt count read outside the files that keep it.
plant src/files/ftp_open.cpp yes <<'CODE'
int planted_quit() { return sv_quit > 0; }
CODE
# A thread's own stop state.
plant src/klv3/card/kelvane3_sys_monitor.cpp yes <<'CODE'
thread_local bool planted_stopping = false;
CODE
# The question copied to a worker: installed there, or handed over.
plant src/calib/trigger/measure_trigger_b.cpp yes <<'CODE'
void planted_a() { std::thread([] { ko::install_stop_question(sv_should_stop); }).join(); }
CODE
plant src/klv3/readout/kelvane3_scope_read.cpp yes <<'CODE'
void planted_b() { std::thread([ask = ko::stop_requested] { (void)ask(); }).join(); }
CODE
plant src/maths/peakfit/peak_fit_commands.cpp yes <<'CODE'
ko::StopQuestion planted_c = sv_should_stop;
CODE
# What stays allowed: a worker taking its starter's stop, the question
# asked, and handed to a wait on the thread that asks.
plant src/klv3/readout/kelvane3_scope_read.cpp no <<'CODE'
void planted_d(const ko::StopShare &s) { std::thread([&s] { const ko::TakenStop t(s); (void)ko::stop_requested(); }).join(); }
CODE
plant src/files/ftp_open.cpp no <<'CODE'
bool planted_e(int fd) { return ko::wait_peer(fd, POLLIN, ko::PeerDeadline(1), ko::stop_requested) == ko::PeerWait::ready; }
CODE
# A connection to a peer around connect_peer / klv3::fem::connect_fd: a
# card's stream, and a session's data connection.
plant src/klv3/mini/kelvane3m_active_readout.cpp yes <<'CODE'
int planted_f(int fd, const sockaddr_in &to) { return ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to); }
CODE
plant src/vyld/shell/session_api.cpp yes <<'CODE'
bool planted_g(int fd, const sockaddr *to) { return ::connect(fd, to, sizeof(sockaddr_in)) == 0; }
CODE
plant src/client/client.cpp no <<'CODE'
bool planted_h(int fd, const sockaddr *to) { return ko::connect_peer(fd, to, sizeof(sockaddr_in), ko::PeerDeadline(1), sv_should_stop) == ko::PeerWait::ready; }
CODE
count=${#places[@]}
expect_failure "second stop hooks" scripts/check-stop
# The places named (one line may go around the question in two ways).
named=$(grep -v '^check-stop: ' <<<"$out" | grep -oE '^[^:]+:[0-9]+:' | sort -u | wc -l)
((named == count)) || fail_test "the check names $named places, not $count (an allowed use was taken for a hook)"
echo "check-stop: passes on the tree, fails on each second stop hook and own connect, passes the one question's uses"
