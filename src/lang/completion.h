#pragma once
// Completion of command names: what the command tables offer for a command
// line that is being typed.

#include "lang/parse_tree.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Results of pt_complete_command.
inline constexpr int PT_COMPLETE_NONE = -1;   // nothing to offer
inline constexpr int PT_COMPLETE_COMMAND = 0; // the line reached a command row
inline constexpr int PT_COMPLETE_NAMES = 1;   // `names` holds the rows' names

// Walks `line`, the text typed so far, through the tables from `root` with
// the dispatcher's rules: blanks separate words; every word must start with
// a letter; each complete word (one followed by a blank) is matched as a
// whole word, ignoring case, against the rows of the current table; a
// subtree row moves into its table, a command row ends the walk
// (PT_COMPLETE_COMMAND), an unknown word leaves the table as it is.
// Otherwise `names` receives, in table order, the names of the current
// table's rows that begin with the word the line ends in (ignoring case;
// every row when the line is empty or ends after a blank), and `word_start`
// the offset of that word in the line.
int pt_complete_command(const PARSE_TREE *root, std::string_view line, std::size_t &word_start,
                        std::vector<std::string> &names);
