// The shared formatter, stream holder and line prefixer of relayed output.
#include "common/relayed_run.h"
#include "common/stdio_file.h"
#include "common/string_printf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TEST(PrefixLines, EachLineGetsThePrefixAndItsEndAndEndsAtItsFirstNul) {
    using namespace std::string_literals;
    struct Case {
        std::string block, want;
    };
    const Case cases[] = {
        {"", ""},
        {"a\nbc\n", "# a\r\n# bc\r\n"},
        {"a\nbc", "# a\r\n# bc\r\n"}, // the last line of a program's output without its end
        {"\n\n", "# \r\n# \r\n"},
        {"a\0hidden\nb\n"s, "# a\r\n# b\r\n"},
        {"\0x\n\0"s, "# \r\n# \r\n"},
    };
    // One buffer for every block, as a relay uses it: a long block before a
    // short one leaves nothing of itself in the short one's text.
    std::string buf;
    const std::string long_block(10000, 'x');
    EXPECT_EQ(ko::prefix_lines(long_block, "# ", "\r\n", buf), "# " + long_block + "\r\n");
    for (const Case &c : cases)
        EXPECT_EQ(ko::prefix_lines(c.block, "# ", "\r\n", buf), c.want) << c.block;
}

TEST(StringPrintf, FormatsAtAnyLength) {
    EXPECT_EQ(ko::string_printf("%s=%d, %.2f", "a", -3, 1.5), "a=-3, 1.50");
    EXPECT_EQ(ko::string_printf("%s", ""), "");
    const std::string long_text(5000, 'x');
    EXPECT_EQ(ko::string_printf("[%s]", long_text.c_str()), "[" + long_text + "]");
}

TEST(StdioFile, CloseReportsDataThatDidNotReachTheFile) {
    // A device that takes nothing: the buffered line fails at the close.
    ko::StdioFile full(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    std::fputs("a line\n", full.get());
    errno = 0;
    EXPECT_FALSE(full.close());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(full);
    EXPECT_TRUE(full.close()); // nothing left to close

    ko::StdioFile null(std::fopen("/dev/null", "w"));
    ASSERT_TRUE(null);
    std::fputs("a line\n", null.get());
    EXPECT_TRUE(null.close());

    // Moved: one holder closes it, once.
    ko::StdioFile a(std::fopen("/dev/null", "r"));
    ko::StdioFile b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
}
