// The text other servers and ".buttons" files hand the Remote Servers window.

#include "vyld/remote/remote_lines.h"

#include <cstdlib>
#include <string_view>

// Splits text from files and servers into fields and returns no value for lines that hold nothing
// usable; neither function keeps state. parse_button_line cuts at the first two tabs and reports
// through `why`, while parse_ustatus_line is silent.
std::optional<ButtonLine> parse_button_line(std::string raw, std::string &why) {
    why.clear();
    if (raw.size() > 2047) raw.resize(2047);
    if (raw.empty()) return std::nullopt;
    const std::size_t start = raw.find_first_not_of(' ');
    if (start == std::string::npos) {
        why = "line='" + raw + "' terminates with only spaces\n";
        return std::nullopt;
    }
    const std::string line = raw.substr(start);
    const std::size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) {
        why = "line='" + line + "' has name but no string\n";
        return std::nullopt;
    }
    ButtonLine b;
    b.name = line.substr(0, tab1);
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    b.command =
        line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
    // An empty text after the second tab still counts as arguments, unlike a missing tab.
    if (tab2 != std::string::npos) b.args = line.substr(tab2 + 1);
    return b;
}

std::optional<UstatusLine> parse_ustatus_line(const std::string &line) {
    const char *p = line.c_str();
    char *end = nullptr;
    // Base 0 also takes hexadecimal and octal: "0x10" is handle 16.
    const long h = std::strtol(p, &end, 0);
    if (end == p) return std::nullopt;
    while (*end == ' ' || *end == '\t') ++end;
    if (std::string_view(end) == "Unused") return std::nullopt;
    return UstatusLine{static_cast<int>(h), end};
}
