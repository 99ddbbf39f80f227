#pragma once
// Keeping passwords out of logs and echoed script lines.

#include <string>
#include <string_view>

// The command line with every password value replaced by "****": the word
// after a `password` qualifier and the argument of `enc-password`, also
// inside quoted command texts (such as those of set-func and if).  A masked
// word keeps its quotes.  Use it wherever a command line is written to the
// command log, the verbose log or echoed back.
std::string mask_secrets(std::string_view line);
