#!/usr/bin/env bash
# scripts/check-layers passes on the tree as it is, and fails, naming the
# file and line, once an include against a room's layer order is added: an
# upward include (also to a program's own top), an include between peers, a
# sub-folder the order leaves out and a file outside every layer; once a program loads its sub-servers or waits on a
# sub-server's data connection around client/sub_servers.h; and once a
# row's handler is defined in a library; and once a file library includes
# the session API or the session server or client library the language.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-layers
expect_pass scripts/check-layers --includes

# "<file>|<include added at its end>|<what the failure says>"
cases=(
    'src/calib/common/calib_accum.cpp|calib/noise/diff_hist.h|calib/common lies below calib/noise'
    'src/calib/noise/diff_hist.h|calib/gain/calib_gain.h|calib/noise and calib/gain are peers'
    'src/klv3/card/kelvane3_card_bus.cpp|klv3/setup/kelvane3_sysconfig.h|klv3/card lies below klv3/setup'
    'src/klv3/dma/kelvane3_dma.h|klv3/scope/kelvane3_scope_mode.h|klv3/dma and klv3/scope are peers'
    'src/unified/handles/unified.cpp|unified/read/read.h|unified/handles lies below unified/read'
    'src/unified/sinks/sink_common.cpp|unified/module/module_handle.h|unified/sinks and unified/module are peers'
    'src/koserver/instruments/iseg_tree.cpp|koserver/main_tree/main_parse_tree.h|koserver/instruments lies below koserver/main_tree'
    'src/koserver/read/read_command.cpp|koserver/startup.h|koserver/read lies below koserver/.'
)
for c in "${cases[@]}"; do
    IFS='|' read -r file header says <<<"$c"
    expect "$file:$(($(wc -l <"$work/$file") + 1)) includes $header ($says)"
    echo "#include \"$header\"" >>"$work/$file"
done
# and a sub-folder the layer order does not name
mkdir "$work/src/calib/unlisted"
echo '#include "calib/common/calib_common.h"' >"$work/src/calib/unlisted/x.cpp"
expect "src/calib/CMakeLists.txt: its layers line leaves out the sub-folder unlisted"
# and a file at the top of a room whose layers line names no "." for it
echo '#include "klv3/system/kelvane3.h"' >"$work/src/klv3/loose.cpp"
expect "src/klv3/loose.cpp lies at the top of src/klv3, outside its layers"

# and a program that loads its sub-servers, or waits on a sub-server's data
# connection, around client/sub_servers.h
f=src/vyld/remote/clients.cpp
expect "$f:$(($(wc -l <"$work/$f") + 1)) names ko.clients.ini"
echo 'const char *own_ini = "ko.clients.ini";' >>"$work/$f"
f=src/client/clients.cpp
expect "$f:$(($(wc -l <"$work/$f") + 1)) waits on a sub-server's data connection itself"
echo 'bool own_wait(int fd) { return ko::wait_peer(fd, POLLIN, ko::PeerDeadline(5), sv_should_stop) == ko::PeerWait::ready; }' >>"$work/$f"

# and a file library that includes the session API; the session server or
# the client library that includes the language (both stand on the session
# API alone)
f=src/files/run_index.cpp
expect "$f includes session_api/session_api.h (files may not use session_api)"
echo '#include "session_api/session_api.h"' >>"$work/$f"
f=src/session/input.cpp
expect "$f includes lang/scanner.h (session may not use lang)"
echo '#include "lang/scanner.h"' >>"$work/$f"
f=src/client/inifile.cpp
expect "$f includes lang/variables.h (client may not use lang)"
echo '#include "lang/variables.h"' >>"$work/$f"

# a handler defined in a library, named by a row of ko.server's tables
cat >>"$work/src/maths/mask.cpp" <<'CODE'
int planted_handler(int quals, int cn, int handle) { return quals + cn + handle; }
CODE
cat >>"$work/src/koserver/test/test_tree.cpp" <<'CODE'
PARSE_TREE planted_rows[] = {
    PT_COMMAND("planted", "a row", "handle", "%d = %d",
               planted_handler),
    PT_END,
};
CODE
expect "src/maths/mask.cpp:$(wc -l <"$work/src/maths/mask.cpp") defines planted_handler, the handler of a command row"

expect_failure "includes against the layer orders" scripts/check-layers --includes
echo "check-layers: passes on the tree, fails on each include against a layer order and on a handler in a library"
