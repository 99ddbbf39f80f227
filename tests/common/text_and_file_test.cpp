// The shared formatter and stream holder.
#include "common/stdio_file.h"
#include "common/string_printf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
