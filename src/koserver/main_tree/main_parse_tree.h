#pragma once
// ko.server's root command table and the subtrees it names.

#include "lang/dispatch.h"
#include "lang/parse_tree.h"

extern PARSE_TREE main_parse_tree[];

// What ko.server installs into the language at start-up
// (lang_install_application): main_parse_tree and the unified handle status.
lang_application ko_server_language();

// Subtrees of command sets defined in their own folders (src/koserver/maths,
// src/koserver/instruments) and named by main_parse_tree.
extern PARSE_TREE maths_tree[];
extern PARSE_TREE peak_fit_tree[];
extern PARSE_TREE ke2700_tree[];
extern PARSE_TREE iseg_tree[];
extern PARSE_TREE ke2410_tree[];
