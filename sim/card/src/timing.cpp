// The V217 exchange cycle model. The card computes it itself rather than
// borrowing the host's encoder, so that it judges the host's rows independently.

#include <cstdint>
#include <cstdlib>

#include "zel_sim_card/timing.hpp"

namespace zel_sim_card {
namespace {

// Takes bits 2 to 5 of the tile number, giving a column from 0 to 15.
std::int32_t raw_column(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 2) & 15); }

// Mirrors the upper half onto the lower: 8 becomes 7 and 15 becomes 0, so both halves count from 0
// to 7.
std::int32_t folded_column(std::int32_t raw) { return raw > 7 ? raw ^ 15 : raw; }

/// The column's distance from its half's edge, in mux steps of 4.
std::int32_t column_edge(std::int32_t raw) { return raw > 7 ? (raw * 4) ^ 0x3C : raw * 4; }

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  // The source's mux gains one when its half (raw bit 3) differs from its bit 0.
  const std::int32_t source_mux =
      folded_column(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
  // base is a multiple of 6 and the branches add 1, 2, 4 or 5, so the result is never zero. For
  // source 0 and destination 4: raw columns are 0 and 1, the mux is 0, base is 6, and lane 0 in
  // half 0 gives 7.
  const std::int32_t base = (folded_column(destination_raw) - source_mux) * 6;
  const std::int32_t lane = static_cast<std::int32_t>(destination & 3);
  const std::int32_t half = destination_raw >> 3;
  if (lane <= 1) {
    return half == lane ? base + 1 : base + 5;
  }
  return half == static_cast<std::int32_t>(destination & 1) ? base + 2 : base + 4;
}

// A positive displacement gives 1 and a negative one gives 2; zero cannot occur.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_low = static_cast<std::int32_t>((source >> 2) & 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = column_edge(source_raw);
  const std::int32_t destination_edge = column_edge(destination_raw);
  // Bit 5 of the source counts as 8, plus bits 3 and 4 as 0 to 3.
  const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  // Bit 5 of a tile is bit 3 of its raw column, so this asks whether both tiles lie in the same
  // half.
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = static_cast<std::int32_t>((source >> 6) & 31) -
                                   static_cast<std::int32_t>((destination >> 6) & 31);
  // For source 0 and destination 4: crossing 2, edges 0 and 4, turn 1, no group difference and
  // displacement 7 give 2 + 0 + 1 - 4 + 7 - 34 = -28.
  return crossing + source_edge + turn - destination_edge + 2 * group_delta +
         std::abs(displacement) - 34;
}

}  // namespace zel_sim_card
