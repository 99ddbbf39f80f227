#pragma once
// Unit tests of command handlers driven through the real dispatcher and
// ko.server's root table, printing to the fake session (fake_session.h).
// Link the library ko_test_commands.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ko_test {

// Runs one command line as session `cn` through the root table installed
// now; returns what the session was sent for that line alone.
std::string run_line(int cn, std::string_view line);

// A fixture that installs ko.server's settings of the language (its root
// table, the unified handle status) for each test and leaves no
// unified handle of its session open before or after it.
class CommandFixture : public ::testing::Test {
  protected:
    explicit CommandFixture(int cn) : cn_(cn) {}
    void SetUp() override;
    void TearDown() override;

    // Runs `line` as this fixture's session; returns what the session received.
    std::string run(std::string_view line) const { return run_line(cn_, line); }
    int cn() const { return cn_; }

  private:
    int cn_;
};

} // namespace ko_test
