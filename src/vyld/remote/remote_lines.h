#pragma once
// The text that other servers and ".buttons" files hand the Remote Servers
// window, taken apart without a window (so that it can be tested and fuzzed
// on its own).

#include <optional>
#include <string>

// One line of a ".buttons" file: leading blanks, the button's name, a tab,
// its command and, after a second tab, its argument text.  Lines are cut at
// 2047 characters.  No value for an empty line, or (with the message for
// the standard output in `why`) for a line of blanks or without a command.
struct ButtonLine {
    std::string name;
    std::string command;
    std::optional<std::string> args;
};
std::optional<ButtonLine> parse_button_line(std::string raw, std::string &why);

// One line of a server's `ustatus` list: a handle number, blanks and the
// handle's description.  No value for a line without a number or for an
// unused handle.
struct UstatusLine {
    int handle = -1;
    std::string text;
};
std::optional<UstatusLine> parse_ustatus_line(const std::string &line);
