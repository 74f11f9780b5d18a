#pragma once
// A data-flow model of an executable graph: what every tile's memory holds
// after the host inputs, after each phase and at the end, and so which bytes
// the host outputs return. It reads only the graph itself (its allocations,
// phases, initial buffers and bindings) and follows the schedule's own rules
// for which region holds a tensor; it shares nothing with packaging or
// lowering, so the card's result can be checked against it.
//
// The model assumes what a sound producer guarantees: regions live at the same
// time never share bytes, exchange staging regions are written before they are
// read, and nothing a host output reads lies in the host packet area.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_compiler/allocation.hpp"
#include "zel_runtime/graph.hpp"

namespace zel_runtime::testing {

/// Which region a sender sends tensor `tensor` from on `tile` in exchange phase
/// `phase`: when the tile held the tensor before the phase, its first earlier
/// staging region live at the phase, else its home region; otherwise the
/// staging region it receives in this very phase. None when there is none.
/// `held_before` says whether the tile held it before the phase.
struct SourceRegion {
  const zel_compiler::Allocation* region = nullptr;
  bool held_before = false;
};
[[nodiscard]] SourceRegion exchange_source(std::span<const zel_compiler::Allocation> allocations,
                                           zel_compiler::TensorId tensor, std::uint16_t tile,
                                           std::uint64_t phase);

/// The staging region that receives `tensor` on `tile` in exchange phase `phase`.
[[nodiscard]] const zel_compiler::Allocation* exchange_destination(
    std::span<const zel_compiler::Allocation> allocations, zel_compiler::TensorId tensor,
    std::uint16_t tile, std::uint64_t phase);

/// Where a kernel call of compute phase `phase` reads `tensor` on `tile`: the
/// first staging region with live_from < phase <= live_until, else the home
/// region; none when neither exists.
[[nodiscard]] const zel_compiler::Allocation* compute_source(
    std::span<const zel_compiler::Allocation> allocations, zel_compiler::TensorId tensor,
    std::uint16_t tile, std::uint64_t phase);

/// The first home region of `tensor` on `tile`, or none.
[[nodiscard]] const zel_compiler::Allocation* home_region(
    std::span<const zel_compiler::Allocation> allocations, zel_compiler::TensorId tensor,
    std::uint16_t tile);

/// The extent of a binding in its direction's byte image.
[[nodiscard]] std::uint64_t binding_extent(const zel_package::Binding& binding);

/// Tile memory of the tiles the graph touches, keyed by logical tile.
class ModelMemory {
 public:
  static constexpr std::uint32_t base = 0x4C000;
  static constexpr std::uint32_t end = 0xE8000;

  [[nodiscard]] std::expected<void, std::string> write(std::uint16_t tile, std::uint32_t address,
                                                       std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read(std::uint16_t tile,
                                                                           std::uint32_t address,
                                                                           std::uint32_t size);

 private:
  std::map<std::uint16_t, std::vector<std::uint8_t>> tiles_;
};

/// The host output byte image the graph returns for `input`, or why the model
/// cannot follow the graph (a region it needs is missing, a transfer whose
/// source never receives the tensor, a range outside tile memory).
/// `physical_to_logical` maps binding tiles to the logical tiles of the schedule.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> expected_output(
    const ExecutableGraph& graph, std::span<const std::uint8_t> input,
    const std::map<std::uint32_t, std::uint16_t>& physical_to_logical);

}  // namespace zel_runtime::testing
