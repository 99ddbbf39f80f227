#pragma once
// Keeping passwords out of logs and echoed script lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The command line with every password value replaced by "****": the word
// after a `password` qualifier (or a shortened one, "pass"), the value
// written against it ("password'...'"), the argument of `enc-password`, also
// inside quoted command texts (such as those of set-func and if).  A masked
// word keeps its quotes.  Use it wherever a command line is written to the
// command log, the verbose log or echoed back.
std::string mask_secrets(std::string_view line);

namespace ko::lang {

// A word of a command line as the scanner cuts it (blanks separate words
// except inside quotes): its [begin, end) in the line.
struct LineWord {
    std::size_t begin, end;
};
std::vector<LineWord> line_words(std::string_view line);

// True for a word in matching quotes ('...', "..." or `...`).
bool quoted_word(std::string_view w);
// What stands for a password word: "****", in the word's quotes when it has
// them.
std::string masked_word(std::string_view w);

} // namespace ko::lang
