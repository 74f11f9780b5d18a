/*
 * Checks the card model's timing helpers time_to_mux, route_displacement and direction against
 * fixed tile pairs, then sweeps source and destination tiles over the card to bound time_to_mux.
 */
#include <gtest/gtest.h>

#include "model.hpp"

namespace zel_sim_card {
namespace {

// One expected row: a source and destination tile with the mux time, route displacement and
// direction the model must give.
struct Pair {
  std::uint32_t source;
  std::uint32_t destination;
  std::int32_t mux_time;
  std::int32_t displacement;
  std::uint32_t direction;
};

TEST(Timing, MatchesTheWorkedPairs) {
  // Some pairs come with their reverse: 0 -> 1 and 1 -> 0 share mux time -25, while displacement
  // flips from 5 to -5 and direction from 1 to 2.
  const Pair pairs[] = {
      {0, 1, -25, 5, 1},   {1, 0, -25, -5, 2},   {0, 2, -28, 2, 1},      {2, 0, -29, 1, 1},
      {4, 0, -20, -5, 2},  {0, 64, -31, 1, 1},   {0, 32, -4, 47, 1},     {32, 0, 68, -47, 2},
      {1471, 0, 31, 1, 1}, {0, 1471, -72, 2, 1}, {1275, 523, 13, 10, 1}, {523, 1275, -39, -10, 2},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(::testing::Message() << pair.source << " -> " << pair.destination);
    EXPECT_EQ(time_to_mux(pair.source, pair.destination), pair.mux_time);
    EXPECT_EQ(route_displacement(pair.source, pair.destination), pair.displacement);
    EXPECT_EQ(direction(pair.source, pair.destination), pair.direction);
  }
}

TEST(Timing, StaysInsideTheModelsRangesOverTheWholeCard) {
  std::int32_t low = 0;
  std::int32_t high = 0;
  // Every seventh source against every destination keeps the sweep short; a tile paired with
  // itself is skipped, and every other pair must have a non-zero displacement.
  for (std::uint32_t s = 0; s < tile_count; s += 7) {
    for (std::uint32_t d = 0; d < tile_count; ++d) {
      if (s == d) {
        continue;
      }
      const std::int32_t t = time_to_mux(s, d);
      low = std::min(low, t);
      high = std::max(high, t);
      EXPECT_NE(route_displacement(s, d), 0);
    }
  }
  // Over the sweep time_to_mux must stay within -78 to 112.
  EXPECT_GE(low, -78);
  EXPECT_LE(high, 112);
}

}  // namespace
}  // namespace zel_sim_card
