#pragma once
// The schedule model: the hand-over format between whoever plans a computation
// over the tiles and the back end. Records are plain values with public fields;
// producers fill them field by field and every check happens in the lowering,
// which reports a CompileError. Copies are deep.
//
// Tiles are logical tile numbers throughout; a phase index is a phase's
// position in `Schedule::phases`, counted from 0; addresses are tile byte
// addresses.

#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "zel_compiler/allocation.hpp"
#include "zel_compiler/error.hpp"
#include "zel_compiler/ids.hpp"
#include "zel_compiler/kernel.hpp"
#include "zel_compiler/lowered.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_compiler {

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

/// How a tensor is spread over tiles. Carried for planners; not read by the
/// lowering.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;

  friend bool operator==(const Layout&, const Layout&) = default;
};

/// One tile-to-tile send in an exchange phase.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;  // the lowering requires a non-zero multiple of 4

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

/// One step of the schedule.
struct Phase {
  /// All transfers of the phase run in one exchange epoch.
  struct Exchange {
    std::vector<Transfer> transfers;

    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  /// The kernel calls of one operation; a tile runs the commands naming it,
  /// in list order.
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;

    friend bool operator==(const Compute&, const Compute&) = default;
  };

  std::variant<Exchange, Compute> value;

  static Phase exchange(std::vector<Transfer> transfers) {
    return Phase{Exchange{std::move(transfers)}};
  }
  static Phase compute(OpId op, std::vector<KernelCommand> commands) {
    return Phase{Compute{op, std::move(commands)}};
  }

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }

  friend bool operator==(const Phase&, const Phase&) = default;
};

/// The whole plan.
struct Schedule {
  std::vector<Layout> layouts;  // carried, not read by the lowering
  std::vector<Phase> phases;    // in execution order
  /// Every tensor region; order matters for lookups (the first match wins).
  std::vector<Allocation> allocations;
  /// Logical tiles 0 to tile_count - 1 each get a lowered program.
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // carried, not read by the lowering

  /// Lowers every exchange phase into one cycle-timed epoch: one result per
  /// exchange phase, in phase order. Logs DEBUG events per group and phase and
  /// one INFO event "lowered exchange schedule".
  [[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const zel_exchange::Topology& topology) const;

  /// The back end's entry point: one program per logical tile from 0 to
  /// tile_count - 1, ascending. Logs the INFO event "lowered per-tile programs".
  [[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const zel_exchange::Topology& topology) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace zel_compiler
