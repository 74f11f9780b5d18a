// The first-fit allocator's windows and lifetimes, and the allocation index's
// lookups.

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "zel_compiler/allocator.hpp"
#include "zel_platform/testing.hpp"

namespace zel_compiler {
namespace {

// Every region below spans its lifetime from a first phase up to, but not including, a last one;
// this constant is the "until" for regions that must never expire, so they block their addresses
// for all phases.
constexpr std::uint64_t kWholeRun = std::numeric_limits<std::uint64_t>::max();

// Fields in order: base, limit (exclusive), alignment, placement. High placement searches down
// from the top of the window, Low searches up from the base.
constexpr MemoryConstraint kHostWindow{0x50000, 0x54000, 32, MemoryPlacement::High};
constexpr MemoryConstraint kDataWindow{0x60000, 0xE8000, 32, MemoryPlacement::Low};

// Builds a home region by default; passing AllocationKind::exchange_staging(...) makes a staging
// region instead. The from and until arguments are the half-open lifetime.
Allocation region(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                  std::uint32_t size, std::uint64_t from, std::uint64_t until,
                  AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

TEST(FindFreeRegionTest, HighPlacementTakesTheTopOfTheWindow) {
  // With nothing placed, a 64-byte region lands flush against the limit: 0x54000 - 64 = 0x53FC0.
  const auto first = find_free_region({}, 0, 64, 0, 1, kHostWindow);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 0x54000u - 64);

  const std::vector<Allocation> placed = {region(0, 0, *first, 64, 0, 1)};
  struct Case {
    const char* what;
    std::uint16_t tile;
    std::uint64_t from;
    std::uint64_t until;
    std::uint32_t expected;
  };
  // Only a same-tile region with an overlapping lifetime pushes the candidate down a slot (0x53FC0
  // - 64 = 0x53F80). Lifetimes [0,1) and [1,2) merely touch, so they do not overlap.
  const Case cases[] = {
      {"same tile, overlapping lifetime", 0, 0, 1, 0x54000 - 128},
      {"same tile, lifetime overlapping at its start", 0, 0, 5, 0x54000 - 128},
      {"another tile", 1, 0, 1, 0x54000 - 64},
      {"lifetime starting where the first ends", 0, 1, 2, 0x54000 - 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto address = find_free_region(placed, c.tile, 64, c.from, c.until, kHostWindow);
    ASSERT_OK(address);
    EXPECT_EQ(*address, c.expected);
  }

  // A region living from phase 2 on does not collide with one that ends at 2.
  const std::vector<Allocation> later = {region(0, 0, 0x54000 - 64, 64, 2, 4)};
  const auto before = find_free_region(later, 0, 64, 0, 2, kHostWindow);
  ASSERT_OK(before);
  EXPECT_EQ(*before, 0x54000u - 64);
}

TEST(FindFreeRegionTest, LowPlacementTakesTheBottomOfTheWindow) {
  const auto first = find_free_region({}, 0, 4, 0, kWholeRun, kDataWindow);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 0x60000u);

  // The first region covers 0x60000..0x60004. The next 32-aligned start above it is 0x60020,
  // although only 4 bytes were used.
  const std::vector<Allocation> placed = {region(0, 0, 0x60000, 4, 0, kWholeRun)};
  const auto second = find_free_region(placed, 0, 4, 0, kWholeRun, kDataWindow);
  ASSERT_OK(second);
  EXPECT_EQ(*second, 0x60000u + 32);

  // An unaligned base is rounded up first.
  const MemoryConstraint unaligned{0x50010, 0x50100, 32, MemoryPlacement::Low};
  const auto rounded = find_free_region({}, 0, 4, 0, 1, unaligned);
  ASSERT_OK(rounded);
  EXPECT_EQ(*rounded, 0x50020u);
}

TEST(FindFreeRegionTest, LowPlacementReachesTheVeryTopOfTheWindow) {
  // The region below ends at 0x500E0, leaving exactly 0x20 bytes. A 32-byte request fits at
  // 0x500E0 = 0x50100 - 32, which shows the limit is reachable but exclusive.
  const MemoryConstraint window{0x50000, 0x50100, 32, MemoryPlacement::Low};
  const std::vector<Allocation> below = {region(0, 3, 0x50000, 0xE0, 0, kWholeRun)};
  const auto top = find_free_region(below, 3, 32, 0, 1, window);
  ASSERT_OK(top);
  EXPECT_EQ(*top, 0x50100u - 32);
  // One byte more no longer fits anywhere.
  EXPECT_FAILS_WITH(find_free_region(below, 3, 33, 0, 1, window),
                    "SRAM allocation failed: no 33-byte region for tile 3 in 0x50000..0x50100");
}

TEST(FindFreeRegionTest, HighPlacementNeverGoesBelowTheBase) {
  // The window holds 32 bytes, but the only 32-aligned start at or below 0x50010 is 0x50000, which
  // lies under the base. The search fails instead of returning it.
  const MemoryConstraint narrow{0x50010, 0x50030, 32, MemoryPlacement::High};
  EXPECT_FAILS_WITH(find_free_region({}, 7, 32, 0, 1, narrow),
                    "SRAM allocation failed: no 32-byte region for tile 7 in 0x50010..0x50030");
}

TEST(FindFreeRegionTest, FullWindowReportsNoRegion) {
  const MemoryConstraint window{0x50000, 0x50040, 32, MemoryPlacement::Low};
  const std::vector<Allocation> placed = {region(0, 2, 0x50000, 0x40, 0, kWholeRun)};
  EXPECT_FAILS_WITH(find_free_region(placed, 2, 32, 0, 1, window),
                    "SRAM allocation failed: no 32-byte region for tile 2 in 0x50000..0x50040");
  // The same full window fails in the High direction too, with the same message.
  const MemoryConstraint high = {0x50000, 0x50040, 32, MemoryPlacement::High};
  EXPECT_FAILS_WITH(find_free_region(placed, 2, 32, 0, 1, high),
                    "SRAM allocation failed: no 32-byte region for tile 2 in 0x50000..0x50040");
}

TEST(FindFreeRegionTest, HighPlacementDownToAddressZero) {
  // The downward walk must stop at 0 instead of wrapping around.
  const MemoryConstraint window{0, 0x40, 32, MemoryPlacement::High};
  // Here the only candidate below 0x20 is 0; it is taken in the second half, and the downward walk
  // ends there.
  const std::vector<Allocation> placed = {region(0, 0, 0, 0x40, 0, 1)};
  EXPECT_FAILS_WITH(find_free_region(placed, 0, 32, 0, 1, window),
                    "SRAM allocation failed: no 32-byte region for tile 0 in 0x0..0x40");
  const std::vector<Allocation> upper = {region(0, 0, 0x20, 0x20, 0, 1)};
  const auto bottom = find_free_region(upper, 0, 32, 0, 1, window);
  ASSERT_OK(bottom);
  EXPECT_EQ(*bottom, 0u);
}

TEST(FindFreeRegionTest, InvalidConstraints) {
  struct Case {
    const char* what = nullptr;
    std::uint32_t size = 0;
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    MemoryConstraint constraint;
  };
  // Each of these fails before any search with one shared message. The last entry asks for 0x5000
  // bytes from a 0x4000-byte window.
  const Case cases[] = {
      {"size 0", 0, 0, 1, kHostWindow},
      {"empty lifetime", 64, 3, 3, kHostWindow},
      {"reversed lifetime", 64, 4, 3, kHostWindow},
      {"alignment 0", 64, 0, 1, {0x50000, 0x54000, 0, MemoryPlacement::High}},
      {"alignment 48", 64, 0, 1, {0x50000, 0x54000, 48, MemoryPlacement::High}},
      {"base equal to limit", 64, 0, 1, {0x50000, 0x50000, 32, MemoryPlacement::Low}},
      {"base above limit", 64, 0, 1, {0x50040, 0x50000, 32, MemoryPlacement::Low}},
      {"region larger than the window", 0x5000, 0, 1, kHostWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FAILS_WITH(find_free_region({}, 0, c.size, c.from, c.until, c.constraint),
                      "SRAM allocation failed: invalid allocation constraint");
  }
}

TEST(FindFreeRegionTest, RegionReachingTheTopOfTheAddressSpaceEndsThere) {
  // This region's end would pass 32 bits; it is treated as ending at the top,
  // so it still blocks everything above its start.
  const std::vector<Allocation> placed = {region(0, 0, 0xFFFFFF00u, 0x200, 0, 1)};
  // With alignment 0x100, the highest start is 0xFFFFFE00. That candidate ends exactly where the
  // clamped region begins, so it is accepted.
  const MemoryConstraint window{0xFFFFFE00u, 0xFFFFFFFFu, 0x100, MemoryPlacement::High};
  const auto address = find_free_region(placed, 0, 0x100, 0, 1, window);
  ASSERT_OK(address);
  EXPECT_EQ(*address, 0xFFFFFE00u);
}

TEST(FindFreeRegionTest, UpwardSearchReportsAddressOverflow) {
  // The next candidate after 0xFFFFFF00 would pass 32 bits.
  const MemoryConstraint window{0xFFFFFF00u, 0xFFFFFFFFu, 0x100, MemoryPlacement::Low};
  // After the region at 0xFFFFFF00..0xFFFFFF10, rounding up to 0x100 would yield 0x100000000. This
  // is reported as overflow rather than wrapping to 0.
  const std::vector<Allocation> placed = {region(0, 0, 0xFFFFFF00u, 0x10, 0, 1)};
  EXPECT_FAILS_WITH(find_free_region(placed, 0, 0x10, 0, 1, window),
                    "SRAM allocation failed: allocation address overflow");
}

TEST(AlignTest, RoundsUpToTheAlignment) {
  EXPECT_EQ(align_u32(0x50010, 32).value(), 0x50020u);
  EXPECT_EQ(align_u32(0x50020, 32).value(), 0x50020u);
  EXPECT_EQ(align_u32(0, 8).value(), 0u);
  // The alignment does not have to be a power of two here: 7 rounded up to a multiple of 3 is 9.
  EXPECT_EQ(align_u32(7, 3).value(), 9u);
  EXPECT_FAILS_WITH(align_u32(5, 0), "SRAM allocation failed: invalid allocation constraint");
  EXPECT_FAILS_WITH(align_u32(0xFFFFFFF1u, 16),
                    "SRAM allocation failed: allocation address overflow");
}

TEST(AllocationIndexTest, ListsRegionsPerTensorAndTileInScheduleOrder) {
  const std::vector<Allocation> allocations = {
      region(0, 1, 0x50000, 4, 0, 1, AllocationKind::exchange_staging(0)),
      region(1, 1, 0x50100, 4, 0, kWholeRun),
      region(0, 1, 0x50200, 4, 0, kWholeRun),
      region(0, 2, 0x50300, 4, 0, kWholeRun),
  };
  const AllocationIndex index(allocations);
  // at() returns pointers into the vector in listing order, staging and home alike. Tensor 0 on
  // tile 1 therefore gives entries 0 and 2, and any other tile or tensor gives an empty result.
  const auto regions = index.at(TensorId{0}, 1);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], &allocations[0]);
  EXPECT_EQ(regions[1], &allocations[2]);
  EXPECT_TRUE(index.at(TensorId{5}, 1).empty());
  EXPECT_TRUE(index.at(TensorId{0}, 3).empty());

  // home_address skips the staging region listed first and returns the home one.
  EXPECT_EQ(index.home_address(TensorId{0}, 1).value(), 0x50200u);
  EXPECT_FAILS_WITH(index.home_address(TensorId{5}, 9),
                    "SRAM allocation failed: missing home allocation for tensor 5 on tile 9");
}

TEST(AllocationIndexTest, ComputeInputsReadStagingRegionsInsideTheirLifetime) {
  const std::vector<Allocation> allocations = {
      region(0, 4, 0x57FC0, 64, 0, 1, AllocationKind::exchange_staging(0)),
      region(0, 4, 0x53FC0, 64, 0, kWholeRun),
      region(0, 4, 0x57F80, 64, 0, 1, AllocationKind::exchange_staging(0)),
  };
  const AllocationIndex index(allocations);
  // live_from < p <= live_until: only phase 1 reads the staging region, and the
  // first one listed wins.
  EXPECT_EQ(index.compute_input_address(TensorId{0}, 4, 0).value(), 0x53FC0u);
  EXPECT_EQ(index.compute_input_address(TensorId{0}, 4, 1).value(), 0x57FC0u);
  EXPECT_EQ(index.compute_input_address(TensorId{0}, 4, 2).value(), 0x53FC0u);

  const std::vector<Allocation> staging_only = {
      region(3, 4, 0x57FC0, 64, 1, 2, AllocationKind::exchange_staging(1)),
  };
  const AllocationIndex only(staging_only);
  // Phase 2 lies in 1 < 2 <= 2, so the staging region serves even without a home region. At phase
  // 3 nothing matches, and the error names the missing home region.
  EXPECT_EQ(only.compute_input_address(TensorId{3}, 4, 2).value(), 0x57FC0u);
  EXPECT_FAILS_WITH(only.compute_input_address(TensorId{3}, 4, 3),
                    "SRAM allocation failed: missing home allocation for tensor 3 on tile 4");
}

}  // namespace
}  // namespace zel_compiler
