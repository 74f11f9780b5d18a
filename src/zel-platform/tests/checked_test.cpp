/*
 * Tests checked arithmetic at the type boundaries, narrow's range checks, and ZEL_TRY's early
 * return with the error converted into the caller's error type.
 */
#include "zel_platform/checked.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"
#include "zel_platform/try.hpp"

namespace zel_platform {
namespace {

TEST(Checked, DetectsOverflowAtTheBoundary) {
  constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(checked_add<std::uint32_t>(max32 - 1, 1), max32);
  EXPECT_EQ(checked_add<std::uint32_t>(max32, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(0, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::int32_t>(0, 1), -1);
  // 2^32 × 2^31 = 2^63 still fits in 64 bits; 2^32 × 2^32 = 2^64 does not.
  EXPECT_EQ(checked_mul<std::uint64_t>(1ULL << 32, 1ULL << 31), 1ULL << 63);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ULL << 32, 1ULL << 32), std::nullopt);
}

TEST(Narrow, RefusesValuesThatDoNotFit) {
  EXPECT_EQ(narrow<std::uint16_t>(65535u).value(), 65535);
  EXPECT_FAILS_WITH(narrow<std::uint16_t>(65536u),
                    "out of range integral type conversion attempted");
  // -1 cannot become unsigned, and 2^31 is one past the int32 maximum.
  EXPECT_FALSE(narrow<std::uint32_t>(-1).has_value());
  EXPECT_FALSE(narrow<std::int32_t>(std::uint64_t{1} << 31).has_value());
  EXPECT_EQ(narrow<std::int32_t>(-5L).value(), -5);
}

// The implicit constructor is what lets a narrow failure become this error type in the functions
// below, as the expected "wrapped: ..." text shows; display prefixes the inner text.
struct Wrapped {
  IntConversionError inner;
  Wrapped(IntConversionError e) : inner(e) {}  // NOLINT(google-explicit-constructor)
  std::string display() const { return "wrapped: " + inner.display(); }
  std::string debug() const { return "Wrapped(" + inner.debug() + ")"; }
};

std::expected<std::uint16_t, Wrapped> sum_as_u16(std::uint32_t a, std::uint32_t b) {
  const std::uint16_t x = ZEL_TRY(narrow<std::uint16_t>(a));
  const std::uint16_t y = ZEL_TRY(narrow<std::uint16_t>(b));
  return static_cast<std::uint16_t>(x + y);
}

std::expected<void, Wrapped> check_fits(std::uint32_t a) {
  ZEL_TRY(narrow<std::uint8_t>(a));
  return {};
}

TEST(Try, PropagatesAndWrapsErrors) {
  EXPECT_EQ(sum_as_u16(1, 2).value(), 3);
  // 70000 exceeds 65535, so the second ZEL_TRY returns before the addition.
  EXPECT_FAILS_WITH(sum_as_u16(1, 70000),
                    "wrapped: out of range integral type conversion attempted");
  EXPECT_OK(check_fits(255));
  EXPECT_FALSE(check_fits(256).has_value());
}

}  // namespace
}  // namespace zel_platform
