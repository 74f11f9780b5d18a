/*
 * Checks the V217 logical-to-physical tile table and the timing functions time_to_mux,
 * route_displacement and direction. It does so through fixed worked values and through exhaustive
 * sweeps over all 1472 physical tiles. Topology::physical is checked for in-range lookups,
 * out-of-range errors and custom tables.
 */
#include "zel_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

TEST(TopologyTest, V217LogicalToPhysicalExamples) {
  // Neighbouring logical tiles are not neighbouring physical tiles. For example, logical 44..47
  // map to 1408, 1410, 1409 and 1411.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> cases = {
      {0, 0},     {1, 2},  {2, 64}, {3, 66}, {44, 1408},   {45, 1410}, {46, 1409},
      {47, 1411}, {91, 3}, {92, 4}, {93, 6}, {1426, 1469}, {1470, 61}, {1471, 63},
  };
  for (const auto& [logical, physical] : cases) {
    EXPECT_EQ(v217_logical_to_physical(logical), physical) << "logical " << logical;
  }
}

TEST(TopologyTest, V217TableIsABijectionOntoAllPhysicalTiles) {
  const Topology topology = Topology::v217();
  ASSERT_EQ(topology.tile_count(), 1472u);
  // Sorting a copy of the table must give exactly 0..1471, which proves every physical tile
  // appears exactly once.
  std::vector<std::uint16_t> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t i = 0; i < 1472; ++i) {
    ASSERT_EQ(sorted[i], i);
  }
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    ASSERT_EQ(topology.logical_to_physical[logical], v217_logical_to_physical(logical));
  }
}

TEST(TopologyTest, PhysicalLookup) {
  const Topology topology = Topology::v217();
  const auto last = topology.physical(1471);
  ASSERT_OK(last);
  EXPECT_EQ(*last, 63);
  const auto outside = topology.physical(1472);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), ExchangeError::Tile(1472));
  EXPECT_FAILS_WITH(outside, "logical tile 1472 is out of range");

  // A custom table is just its list of physical numbers, and its length sets tile_count, so
  // logical 2 of two tiles is out of range.
  const Topology custom{{5, 9}};
  EXPECT_EQ(custom.tile_count(), 2u);
  EXPECT_EQ(*custom.physical(1), 9);
  EXPECT_EQ(custom.physical(2).error(), ExchangeError::Tile(2));
}

struct TimingCase {
  std::uint32_t source;
  std::uint32_t destination;
  std::int32_t time_to_mux;
  std::int32_t route_displacement;
  std::uint32_t direction;
};

TEST(TopologyTest, WorkedTimingValues) {
  // Direction is 1 whenever the displacement is positive and 2 otherwise. Swapping a pair negates
  // the displacement but does not simply negate time_to_mux; for example, 0 -> 32 gives -4 while
  // 32 -> 0 gives 68.
  const std::vector<TimingCase> cases = {
      {0, 1, -25, 5, 1},   {1, 0, -25, -5, 2},   {0, 2, -28, 2, 1},      {2, 0, -29, 1, 1},
      {4, 0, -20, -5, 2},  {0, 64, -31, 1, 1},   {0, 32, -4, 47, 1},     {32, 0, 68, -47, 2},
      {1471, 0, 31, 1, 1}, {0, 1471, -72, 2, 1}, {1275, 523, 13, 10, 1}, {523, 1275, -39, -10, 2},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time_to_mux);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.route_displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
  }
}

TEST(TopologyTest, TimingStaysInItsRangeOverAllDistinctPairs) {
  std::int32_t min_mux = 0;
  std::int32_t max_mux = 0;
  std::int32_t min_displacement = 0;
  std::int32_t max_displacement = 0;
  // The extremes are seeded from the first pair, so the zero starting values cannot mask a range
  // that lies wholly on one side of zero.
  bool first = true;
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      if (source == destination) {
        continue;
      }
      const std::int32_t mux = time_to_mux(source, destination);
      const std::int32_t displacement = route_displacement(source, destination);
      ASSERT_NE(displacement, 0) << source << " -> " << destination;
      // For every distinct pair the displacement is non-zero, never a multiple of 3, and its sign
      // alone fixes the direction.
      const std::int32_t remainder = std::abs(displacement) % 6;
      ASSERT_TRUE(remainder == 1 || remainder == 2 || remainder == 4 || remainder == 5)
          << source << " -> " << destination;
      ASSERT_EQ(direction(source, destination), displacement > 0 ? 1u : 2u);
      if (first) {
        min_mux = max_mux = mux;
        min_displacement = max_displacement = displacement;
        first = false;
      }
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
    }
  }
  // These four bounds hold over all 1472 × 1471 ordered pairs. The largest, 112, is the same value
  // the sender-delay check in the row tests exceeds.
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
}

TEST(TopologyTest, TimeToMuxOfATileWithItself) {
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    // A tile paired with itself gives only -29 or -28, values that also appear for close distinct
    // pairs, such as 2 -> 0 and 0 -> 2.
    const std::int32_t mux = time_to_mux(tile, tile);
    ASSERT_TRUE(mux == -29 || mux == -28) << tile << ": " << mux;
  }
}

}  // namespace
}  // namespace zel_exchange
