/*
 * Builds process options and checks command replies, finding result and error lines by where line
 * ends fall.
 */
#include "ko_test/e2e_helpers.h"

#include <gtest/gtest.h>

namespace ko_test {

ProcessOptions in_folder(const std::filesystem::path &cwd) {
    ProcessOptions opts;
    opts.cwd = cwd;
    return opts;
}

void expect_replies(TcpClient &c, const std::vector<ReplyCase> &cases,
                    std::chrono::milliseconds timeout) {
    for (const auto &k : cases) EXPECT_EQ(c.command(k.line, timeout), k.reply) << k.line;
}

std::string result_line(const std::string &reply) {
    // Skips the final line end: "x\n* 0\n" is searched back from index 4, finds 1 and gives "*
    // 0\n"; the size test keeps size() - 2 from wrapping.
    const auto start = reply.size() > 1 ? reply.rfind('\n', reply.size() - 2) : std::string::npos;
    return start == std::string::npos ? reply : reply.substr(start + 1);
}

bool has_error_line(const std::string &reply) {
    return reply.starts_with("! ") || reply.find("\n! ") != std::string::npos;
}

} // namespace ko_test
