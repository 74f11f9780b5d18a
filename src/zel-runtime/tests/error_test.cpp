/*
 * Checks how zel_runtime::Error carries failures: a plain message, or an error from a lower layer
 * such as a compile error. ZEL_TRY turns a lower-layer error into an Error and returns it early.
 * The lower-layer error's display and debug text pass through unchanged, and get<T> recovers the
 * carried value. narrow and fail also produce Errors.
 */
#include "zel_runtime/error.hpp"

#include <gtest/gtest.h>

#include "zel_compiler/error.hpp"
#include "zel_exchange/error.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/try.hpp"

namespace zel_runtime {
namespace {

std::expected<int, zel_compiler::CompileError> lower_fails() {
  return std::unexpected(zel_compiler::CompileError::memory("invalid allocation constraint"));
}

// When lower_fails returns an error, ZEL_TRY returns at once with that CompileError wrapped in an
// Error, so the return below is never reached.
std::expected<int, Error> propagate() {
  const int value = ZEL_TRY(lower_fails());
  return value;
}

// debug() quotes the text and escapes the quote and tab, while display() and fmt show it raw.
TEST(ErrorTest, MessageDisplaysItsTextAndRendersQuoted) {
  const auto error = Error::message("tile \"7\"\tfailed");
  EXPECT_TRUE(error.is_message());
  EXPECT_EQ(error.display(), "tile \"7\"\tfailed");
  EXPECT_EQ(error.debug(), R"("tile \"7\"\tfailed")");
  EXPECT_EQ(fmt::format("<{}>", error), "<tile \"7\"\tfailed>");
}

TEST(ErrorTest, LowerErrorsPassThroughUnchanged) {
  const auto result = propagate();
  ASSERT_FALSE(result.has_value());
  const Error& error = result.error();
  EXPECT_FALSE(error.is_message());
  EXPECT_EQ(error.display(), "SRAM allocation failed: invalid allocation constraint");
  EXPECT_EQ(error.debug(), R"(Memory("invalid allocation constraint"))");
  ASSERT_NE(error.get<zel_compiler::CompileError>(), nullptr);
  EXPECT_EQ(error.get<zel_exchange::ExchangeError>(), nullptr);

  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is under test
  const Error copy = error;  // deep copy keeps the carried value
  ASSERT_NE(copy.get<zel_compiler::CompileError>(), nullptr);
  EXPECT_EQ(*copy.get<zel_compiler::CompileError>(), *error.get<zel_compiler::CompileError>());
}

// 0xFFFF is the largest value that fits in u16 and narrows; 0x10000 fails with the standard
// conversion error.
TEST(ErrorTest, NarrowingFailsWithTheIntegerConversionError) {
  EXPECT_EQ(*narrow<std::uint16_t>(std::uint32_t{0xFFFF}), 0xFFFF);
  const auto result = narrow<std::uint16_t>(std::uint32_t{0x10000});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().get<zel_platform::IntConversionError>(), nullptr);
  EXPECT_EQ(result.error().display(), zel_platform::IntConversionError{}.display());
  EXPECT_EQ(result.error().debug(), zel_platform::IntConversionError{}.debug());
}

TEST(ErrorTest, FailFormatsTheMessage) {
  const std::expected<void, Error> result = fail("conflicting initializers on tile {}", 7);
  EXPECT_FAILS_WITH(result, "conflicting initializers on tile 7");
  EXPECT_TRUE(result.error().is_message());
}

}  // namespace
}  // namespace zel_runtime
