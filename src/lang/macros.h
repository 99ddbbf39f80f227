#pragma once
// Line pre-processing: "@name" inserts a macro, "~script args" includes a
// script; and the macro and macro-list commands.

#include <string>
#include <string_view>

// The line to dispatch: the line itself, or its expansion.
std::string pre_process(std::string_view line);

// macro name value: defines or overwrites a macro (shared by all sessions).
int simple_macro_command(int quals, int cn, const char *name, const char *value);
// macro-list: prints every macro in definition order.
int simple_macro_list_command(int quals, int cn);

// Longest macro name.
inline constexpr std::size_t KO_MAX_MACRO_NAME = 79;

// Drops every macro (for tests).
void clear_all_macros();
