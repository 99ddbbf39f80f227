#include "ko_test/e2e_helpers.h"

#include <gtest/gtest.h>

namespace ko_test {

ProcessOptions in_folder(const std::filesystem::path &cwd) {
    ProcessOptions opts;
    opts.cwd = cwd;
    return opts;
}

void expect_replies(TcpClient &c, const std::vector<ReplyCase> &cases) {
    for (const auto &k : cases) EXPECT_EQ(c.command(k.line), k.reply) << k.line;
}

} // namespace ko_test
