#pragma once
// A generic reader of ini files: lines "key = field field ...", each key
// naming one record of a table that says which fields follow.  A '#' starts
// a comment anywhere on a line; keys match without regard to case.
//
// A record's type string lists its field specifications separated by
// blanks: an optional count "n" or range "low-high", then '%' and one of
// d i u (32-bit decimal), x (32-bit hexadecimal), f g (double) or s (text:
// quoted with ' or ", else up to the next blank).  Without a count one field
// is read; with a range, `low` are required and up to `high` - `low` more are
// taken while they parse.
//
// The reader never ends the program: errors are reported on the standard
// error stream and returned.  Main thread only.

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One value read from a field: int for d i, unsigned for u x, double for
// f g, string for s.
using ini_value = std::variant<int, unsigned, double, std::string>;
using ini_values = std::vector<ini_value>;

// Most field specifications of one record, and the size of its table.
inline constexpr int MAX_INI_FIELDS = 16;

struct ini_field {
    char t = 0;
    int low = 1;
    int high = 1;
};

// One record description.  A table is an array of records ended by one
// whose name is null.
struct INIF {
    const char *name = nullptr; // the key that starts a line
    const char *type = nullptr; // the field specifications
    ini_values *ptr = nullptr;  // where ini_read stores the values of a matching line
    int nr_fields = 0;          // filled by ini_select
    std::array<ini_field, MAX_INI_FIELDS> f{};
};

void ini_init();
// Compiles and selects a table and resets the line counter.  0, or -1 after
// a message when a type string is wrong (the table is then not selected).
int ini_select(INIF *table);
// Parses one line against the selected table: the index of the matching
// record (its values stored in the record's `ptr`), -2 for a line that is
// empty after removing its comment, -1 for an error.  With `report` set an
// error is reported as "(<line number>) <line>" and the reason on a line of
// its own.  Only the characters of `line` are read.
int ini_read(std::string_view line, int report);
// The number of lines ini_read has seen since the table was selected.
int ini_line_number();
