#include "zel_platform/wyrand.hpp"

#include <array>

#include <gtest/gtest.h>

namespace zel_platform {
namespace {

TEST(WyRand, SameSeedGivesSameSequence) {
  WyRand a(42);
  WyRand b(42);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
  EXPECT_NE(WyRand(1).next_u64(), WyRand(2).next_u64());
}

TEST(WyRand, MatchesTheReferenceStep) {
  // One wyrand step from seed 0: state becomes the increment, output is the
  // folded 128-bit product of state and state ^ the second constant.
  WyRand rng(0);
  const std::uint64_t state = 0xa0761d6478bd642fULL;
  const auto product = static_cast<uint128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
  const auto expected =
      static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  EXPECT_EQ(rng.next_u64(), expected);
  EXPECT_EQ(rng.state(), state);
}

TEST(WyRand, BoundedDrawsStayInRangeAndCoverIt) {
  WyRand rng(7);
  std::array<int, 6> seen{};
  for (int i = 0; i < 6000; ++i) {
    const auto value = rng.below(6);
    ASSERT_LT(value, 6U);
    ++seen[value];
  }
  for (const int count : seen) {
    EXPECT_GT(count, 800);
    EXPECT_LT(count, 1200);
  }
  for (int i = 0; i < 1000; ++i) {
    const auto value = rng.between_inclusive(10, 12);
    EXPECT_GE(value, 10U);
    EXPECT_LE(value, 12U);
  }
  EXPECT_EQ(rng.between_inclusive(5, 5), 5U);
  // The full range is allowed and does not overflow the bound.
  (void)rng.between_inclusive(0, ~std::uint64_t{0});
}

}  // namespace
}  // namespace zel_platform
