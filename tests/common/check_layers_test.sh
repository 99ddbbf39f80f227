#!/usr/bin/env bash
# scripts/check-layers passes on the tree as it is, and fails, naming the
# file and line, once a relative include is added (the build holds every
# other include to the layers: tests/build_rules); once a program loads its
# sub-servers or waits on a sub-server's data connection around
# client/sub_servers.h; and once a row's handler is defined in a library.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-layers
expect_pass scripts/check-layers

# a relative include, which reaches past any include root
f=src/klv3/card/kelvane3_card_bus.cpp
plant_each $f '#include "../setup/kelvane3_sysconfig.h"'
expect 'includes "../setup/kelvane3_sysconfig.h" (a relative include reaches past'

# and a program that loads its sub-servers, or waits on a sub-server's data
# connection, around client/sub_servers.h
f=src/vyld/remote/clients.cpp
expect "$f:$(($(wc -l <"$work/$f") + 1)) names ko.clients.ini"
echo 'const char *own_ini = "ko.clients.ini";' >>"$work/$f"
f=src/client/clients.cpp
expect "$f:$(($(wc -l <"$work/$f") + 1)) waits on a sub-server's data connection itself"
echo 'bool own_wait(int fd) { return ko::wait_peer(fd, POLLIN, ko::PeerDeadline(5), sv_should_stop) == ko::PeerWait::ready; }' >>"$work/$f"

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

# a row built without the macros in a library, and a library that reads the
# parser's qualifier values
plant_each src/maths/measures.cpp \
    'static PARSE_TREE planted_row = PARSE_TREE{"planted", "a row", "", "", nullptr};'
plant_each src/unified/fetch/write_get.cpp 'int planted_quals() { return Qualifier[0] ? 1 : 0; }'
expect "declares command-table rows" "reads Qualifier[]"

expect_failure "what the build cannot see of the layers" scripts/check-layers
echo "check-layers: passes on the tree, fails on a relative include, a second loader or wait, a handler or row in a library and a library reading qualifiers"
