// The V217 logical-to-physical table and the exchange cycle model. The timing
// functions work in signed 32-bit arithmetic on masked bits of their
// arguments, so no step can overflow whatever tiles they are given.

#include "zel_exchange/topology.hpp"

#include <cstdlib>

namespace zel_exchange {

Topology Topology::v217() {
  Topology topology;
  topology.logical_to_physical.reserve(v217_tile_count);
  for (std::uint16_t logical = 0; logical < v217_tile_count; ++logical) {
    topology.logical_to_physical.push_back(v217_logical_to_physical(logical));
  }
  return topology;
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError::Tile(logical));
  }
  return logical_to_physical[logical];
}

std::uint16_t v217_logical_to_physical(std::uint16_t logical) {
  const unsigned pair = logical >> 1u;
  const unsigned lane = logical & 1u;
  const unsigned block = pair / 23;
  unsigned row = pair % 23;
  if ((block & 1u) != 0) {
    // Odd blocks run from row 22 back to row 0.
    row = 22 - row;
  }
  const unsigned column = (block >> 1u) * 4 + (block & 1u);
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

namespace {

// Raw column 0..15 of a physical tile (bits 5:2); bit 5 tells the half.
std::int32_t raw_column(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 2) & 15u); }

// The two halves of a row mirror each other: raw columns 0 and 15 are both
// column 0, raw columns 7 and 8 both column 7.
std::int32_t mirrored_column(std::int32_t raw) { return raw > 7 ? raw ^ 15 : raw; }

std::int32_t edge(std::int32_t raw) { return raw > 7 ? (raw * 4) ^ 0x3C : raw * 4; }

std::int32_t tile_row(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 6) & 31u); }

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_mux =
      mirrored_column(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1u));
  const std::int32_t base = (mirrored_column(destination_raw) - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) {
    return base + (destination_half == destination_lane ? 1 : 5);
  }
  return base + (destination_half == static_cast<std::int32_t>(destination & 1u) ? 2 : 4);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7u);
  const std::int32_t displacement = route_displacement(source, destination);
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20u) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = tile_row(source) - tile_row(destination);
  return crossing + edge(source_raw) + turn - edge(destination_raw) + 2 * group_delta +
         std::abs(displacement) - 34;
}

}  // namespace zel_exchange
