/*
 * Predicates that turn a std::expected into a GoogleTest AssertionResult, plus macros that wrap
 * them; E needs debug() for is_ok and display() for fails_with.
 */
#pragma once
// Small GoogleTest helpers for std::expected results.
//
//   ASSERT_OK(result);                       // prints the error's debug form on failure
//   EXPECT_FAILS_WITH(result, "display text");

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zel_platform::testing {

template <typename T, typename E>
::testing::AssertionResult is_ok(const std::expected<T, E>& result) {
  if (result.has_value()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "failed with " << result.error().debug();
}

// Passes only when the call failed and the error's display() text equals display exactly; an
// unexpected success or a different message fails with both texts in the report.
template <typename T, typename E>
::testing::AssertionResult fails_with(const std::expected<T, E>& result, std::string_view display) {
  if (result.has_value()) {
    return ::testing::AssertionFailure() << "succeeded, expected failure \"" << display << "\"";
  }
  const std::string actual = result.error().display();
  if (actual == display) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "failed with \"" << actual << "\", expected \"" << display << "\"";
}

}  // namespace zel_platform::testing

// Variadic so a result expression containing commas, such as a template call with two arguments,
// passes through as one argument.
#define EXPECT_OK(...) EXPECT_TRUE(::zel_platform::testing::is_ok(__VA_ARGS__))
#define ASSERT_OK(...) ASSERT_TRUE(::zel_platform::testing::is_ok(__VA_ARGS__))
#define EXPECT_FAILS_WITH(result, text) \
  EXPECT_TRUE(::zel_platform::testing::fails_with(result, text))
#define ASSERT_FAILS_WITH(result, text) \
  ASSERT_TRUE(::zel_platform::testing::fails_with(result, text))
