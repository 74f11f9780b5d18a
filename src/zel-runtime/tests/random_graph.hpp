#pragma once
// Seeded random executable graphs for the V217 card: host inputs (inside the
// exchange window or beyond it, one or more slices per binding, at even and odd
// 64-byte host units, across host pages), initial tile data, exchange phases
// with multicasts, relays and several groups per source, add_u32 compute
// phases, and host outputs over any region. Regions are placed with the
// first-fit allocator; a region that does not fit is left out, so every seed
// gives a graph.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zel_runtime/graph.hpp"

namespace zel_runtime::testing {

struct RandomGraph {
  ExecutableGraph graph;
  /// The byte image of the host input bindings.
  std::vector<std::uint8_t> input;
  /// A short description for failure messages.
  std::string description;
};

[[nodiscard]] RandomGraph random_graph(std::uint64_t seed);

/// The V217 table from physical to logical tiles.
[[nodiscard]] const std::map<std::uint32_t, std::uint16_t>& v217_physical_to_logical();

}  // namespace zel_runtime::testing
