#pragma once
// What the trigger-B and trigger-C command sets share: the channels a
// command selects, and the replay script file.

#include "common/output_file.h"

#include <cstdio>
#include <string>

namespace klv3cmd {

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
// reached the file.
class ScriptFile {
  public:
    explicit ScriptFile(const char *name) : f_(ko::fopen_output_file(name, "w")) {}
    ~ScriptFile() {
        if (f_) std::fclose(f_);
    }
    ScriptFile(const ScriptFile &) = delete;
    ScriptFile &operator=(const ScriptFile &) = delete;
    explicit operator bool() const { return f_ != nullptr; }
    void write(const std::string &text) { std::fwrite(text.data(), 1, text.size(), f_); }
    bool close() {
        const bool failed = std::ferror(f_) != 0;
        const bool closed = std::fclose(f_) == 0;
        f_ = nullptr;
        return closed && !failed;
    }

  private:
    std::FILE *f_;
};

} // namespace klv3cmd
