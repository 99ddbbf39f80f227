#include "ko_test/e2e_helpers.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace ko_test {

ProcessOptions in_folder(const std::filesystem::path &cwd) {
    ProcessOptions opts;
    opts.cwd = cwd;
    return opts;
}

void expect_replies(TcpClient &c, const std::vector<ReplyCase> &cases) {
    for (const auto &k : cases) EXPECT_EQ(c.command(k.line), k.reply) << k.line;
}

ServerModuleName::~ServerModuleName() {
    ::shm_unlink(("/" + name).c_str());
}

} // namespace ko_test
