/*
 * Checks OsError's display and debug text for ENOENT, that fmt formatting uses the display form,
 * kind names including the Uncategorized fallback, and that last() reads errno.
 */
#include "zel_platform/os_error.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_platform/display.hpp"

namespace zel_platform {
namespace {

TEST(OsError, RendersDisplayAndDebugForms) {
  const OsError not_found{ENOENT};
  EXPECT_EQ(not_found.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(not_found.debug(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(fmt::format("open: {}", not_found), "open: No such file or directory (os error 2)");
}

TEST(OsError, NamesKinds) {
  EXPECT_EQ(OsError{EACCES}.kind(), "PermissionDenied");
  EXPECT_EQ(OsError{ENOTTY}.kind(), "Uncategorized");
  EXPECT_EQ(OsError{EINVAL}.kind(), "InvalidInput");
}

TEST(OsError, LastReadsErrno) {
  // errno is set directly so last() has a known value to copy.
  errno = EBUSY;
  EXPECT_EQ(OsError::last(), OsError{EBUSY});
}

}  // namespace
}  // namespace zel_platform
