/*
 * Death tests: fatal and a failing ZEL_ASSERT both print their formatted text and exit with status
 * 101, and the assertion message includes the condition's source text.
 */
#include "zel_platform/fatal.hpp"

#include <gtest/gtest.h>

namespace zel_platform {
namespace {

TEST(FatalDeathTest, ReportsOnStandardErrorAndExitsWith101) {
  EXPECT_EXIT(fatal("tile {} is broken", 7), ::testing::ExitedWithCode(101), "tile 7 is broken");
  EXPECT_EXIT(ZEL_ASSERT(1 + 1 == 3, "arithmetic {}", "drift"), ::testing::ExitedWithCode(101),
              "assertion failed: 1 \\+ 1 == 3 arithmetic drift");
}

}  // namespace
}  // namespace zel_platform
