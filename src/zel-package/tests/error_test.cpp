#include "zel_package/error.hpp"

#include <gtest/gtest.h>

namespace zel_package {
namespace {

TEST(PackageError, InvalidShowsMessage) {
  const PackageError error = PackageError::invalid("application has no tiles");
  EXPECT_EQ(error.display(), "invalid package: application has no tiles");
  EXPECT_EQ(error.debug(), "Invalid(\"application has no tiles\")");
  EXPECT_EQ(error.source(), nullptr);
}

}  // namespace
}  // namespace zel_package
