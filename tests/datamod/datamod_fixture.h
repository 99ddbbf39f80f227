#pragma once
// Helpers of the data-module tests: unique module names that are removed
// when the test ends (the shared ko_test::ModuleName), raw objects made
// behind the library's back, and captured standard streams.

#include "ko_test/module_name.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace dm_test {

using ko_test::make_raw_object;
using ko_test::ModuleName;

inline std::string stop_capture_stderr() {
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

} // namespace dm_test
