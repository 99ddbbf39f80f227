#pragma once
// Unified handles as a session sees them: regions read with the read
// command into files of a temporary folder, and shapes through the
// unif-get commands.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace klv3cmd_test {

class HandleReader {
  public:
    using Command = std::function<std::string(const std::string &)>;
    explicit HandleReader(Command cmd) : cmd_(std::move(cmd)) {}

    // A region "x y t dx dy dt" of handle h as `type` values.
    template <typename T> std::vector<T> read(int h, const std::string &region, const char *type) {
        const std::string file = path(std::string("r").append(std::to_string(++files_)));
        const std::string reply = cmd_("read " + region + " from " + std::to_string(h) + " " +
                                       type + " to-local-file '" + file + "'");
        EXPECT_TRUE(reply.ends_with("* 0\n")) << region << ": " << reply;
        return ko_test::as_vector<T>(ko_test::read_file(file));
    }
    // "nx ny nt type " of handle h.
    std::string shape(int h) {
        std::string s;
        for (const char *q : {"nx", "ny", "nt", "type"}) {
            const std::string r = cmd_(std::string("unif-get-") + q + " " + std::to_string(h));
            s += r.substr(2, r.size() - 3) + " ";
        }
        return s;
    }
    // A file of the folder.
    std::string path(const std::string &name) const { return (dir_.path() / name).string(); }

  private:
    Command cmd_;
    ko_test::TempDir dir_;
    int files_ = 0;
};

} // namespace klv3cmd_test
