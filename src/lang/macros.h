#pragma once
// Line pre-processing: "@name" inserts a macro, "~script args" includes a
// script; and the macro and macro-list commands.

#include <optional>
#include <string>
#include <string_view>

// The line to dispatch: the line itself, or its expansion.  Nullopt, with
// the reason as a "! " line in *error (when given), for a line longer than
// KO_MAX_LINE before or after expansion, a macro name longer than
// KO_MAX_MACRO_NAME, and a name that would be pasted between quotes (a
// script name, a macro name that is not defined) holding a quote or a
// control character.
std::optional<std::string> pre_process(std::string_view line, std::string *error = nullptr);

// macro name value: defines or overwrites a macro (shared by all sessions).
int simple_macro_command(int quals, int cn, const char *name, const char *value);
// macro-list: prints every macro in definition order.
int simple_macro_list_command(int quals, int cn);

// Longest macro name.
inline constexpr std::size_t KO_MAX_MACRO_NAME = 79;

// Drops every macro (for tests).
void clear_all_macros();
