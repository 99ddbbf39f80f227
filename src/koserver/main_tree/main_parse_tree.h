#pragma once
// ko.server's root command table and what ko.server installs into the
// language.

#include "lang/dispatch.h"
#include "lang/parse_tree.h"

extern PARSE_TREE main_parse_tree[];

// What ko.server installs into the language at start-up
// (lang_install_application): main_parse_tree and the unified handle status.
lang_application ko_server_language();
