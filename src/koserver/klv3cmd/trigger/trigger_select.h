#pragma once
// What the trigger-B and trigger-C command sets share: the channels a
// command selects, and the replay script file.

#include "common/stdio_file.h"
#include "common/user_file.h"

#include <cstdio>
#include <string>

namespace ko::klv3cmd {

// Channels first .. last of a path (none when last < first), or rc != 0
// after the refusal line.
struct ChannelRange {
    int first = 0;
    int last = -1;
    int rc = 0;
    bool empty() const { return last < first; }
};

// A negative chan selects every channel of the path; a channel at or above
// the path's count is refused naming `who`.
ChannelRange select_channels(int cn, int path, int chan, const char *who);

// The file name of a source path (for the messages that name where a check
// is).
const char *source_name(const char *path);

// A replay script being written; close() reports whether every byte
// reached the file, which only then takes the old file's place (a script
// not closed leaves the old file as it was).
class ScriptFile {
  public:
    explicit ScriptFile(const char *name) : file_(name), f_(file_.stream()) {}
    explicit operator bool() const { return f_ != nullptr; }
    void write(const std::string &text) { std::fwrite(text.data(), 1, text.size(), f_); }
    bool close() { return file_.commit(); }
    // The system's reason of a failed open or close.
    const char *why() const { return file_.why().c_str(); }

  private:
    ko::replacement_file file_;
    std::FILE *f_;
};

} // namespace ko::klv3cmd
