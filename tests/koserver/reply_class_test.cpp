// Every line a command sends to its session starts with its class ("* ",
// "! ", "# ", "@ " or "~ "), also the error lines of commands that reach
// no electronics: clients and scripts decide by the class.
#include "ko_test/command_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Runs a table of commands through the fixture and splits each reply into lines. The loop checks
// the two-character prefix of every line and remembers the first "! " line and the last line.
// Those two are then compared with the prefixes in the table.
class ReplyClass : public ko_test::CommandFixture {
  protected:
    ReplyClass() : CommandFixture(7) {}
};

TEST_F(ReplyClass, EveryLineOfTheseRepliesHasItsClass) {
    const struct {
        const char *line;
        const char *error; // the start of the reply's first "! " line ("" for none)
        // Start of the reply's last line; "* -" accepts any negative result.
        const char *result;
    } cases[] = {
        {"kelvane3 adc-board set-gain 0 0 1 1 1", "! ERROR: Setting programable gain: ", "* -"},
        {"kelvane3 adc-board set-offset 0 0 1 5", "! ERROR: Setting offset DAC: ", "* -"},
        {"kelvane3 lmk61e2 write-reg 0 0 999 1",
         "! ERROR: Writing LMK61E2 register: expected register in range 0..255, not 999", "* -1"},
        {"kelvane3 lmk61e2 write-reg 0 0 3 256",
         "! ERROR: Writing LMK61E2 register: expected value in range 0..255, not 256", "* -1"},
        {"kelvane3 lmk61e2 write-reg 0 0 3 4", "! ERROR: Writing LMK61E2 register: ", "* -"},
        {"kelvane3 lmk61e2 write-from-file 0 0 '/nonexistent/lmk.txt'",
         "! ERROR: Setting LMK61E2 from file: ", "* -"},
        {"kelvane3 dma ethernet-status 0 0", "! ERROR", "* -"},
        {"iseg config ?", "", "* "},
        {"peak-fit module ?", "", "* "},
    };
    for (const auto &c : cases) {
        const std::string reply = run(c.line);
        std::istringstream in(reply);
        std::string line, first_error, last;
        while (std::getline(in, line)) {
            // Guards the reads of line[0] and line[1] below; an empty line fails here and ends the
            // whole test, later cases included.
            ASSERT_GE(line.size(), 2u) << c.line << ": '" << line << "'";
            EXPECT_NE(std::string("*!#@~").find(line[0]), std::string::npos)
                << c.line << ": '" << line << "'";
            EXPECT_EQ(line[1], ' ') << c.line << ": '" << line << "'";
            if (line[0] == '!' && first_error.empty()) first_error = line;
            last = line;
        }
        // rfind from position 0 is a prefix test. An empty prefix matches anything, so error-free
        // cases need the stricter check below.
        EXPECT_EQ(first_error.rfind(c.error, 0), 0u) << c.line << ":\n" << reply;
        if (*c.error == '\0') {
            EXPECT_EQ(first_error, "") << c.line << ":\n" << reply;
        }
        // Also catches an empty reply: the loop then checks nothing, and last stays "", which
        // matches no result prefix.
        EXPECT_EQ(last.rfind(c.result, 0), 0u) << c.line << ":\n" << reply;
    }
}

} // namespace
