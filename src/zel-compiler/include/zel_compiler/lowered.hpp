#pragma once
// What the back end hands to the host runtime: the lowered exchange phases
// (cycle-timed rows and one composed exchange program per taking-part tile) and
// one program per logical tile listing, phase by phase, what that tile does.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "zel_compiler/ids.hpp"
#include "zel_compiler/kernel.hpp"
#include "zel_exchange/row.hpp"

namespace zel_compiler {

/// One exchange row: sync 3, timed words, the return word, zeros (nine words,
/// the exchange encoder's row type).
using ExchangeRow = zel_exchange::ExchangeRow;

/// The exchange program of a tile that neither sends nor receives in an epoch:
/// `sans 0`, `sync 1`, the return word, six zeros. A composed program always
/// begins with `sync 3`, so the first word tells the two apart.
inline constexpr ExchangeRow idle_exchange_row = {0x40C00000u, 0x41800001u, 0x43A00000u, 0, 0,
                                                  0,           0,           0,           0};

/// How rows address tile memory. The lowering always records `Absolute`.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

/// Summary figures of one lowered exchange phase; all zero by default.
struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 when the phase has at least one transfer
  std::uint64_t estimated_cycles = 0;  // the phase's exchange horizon
  std::uint64_t payload_words = 0;     // 32-bit words of all groups together

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

/// One lowered send of one tensor from one tile to one or more tiles.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending and distinct
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  ExchangeRow sender{};                // offset and address-patched
  std::vector<ExchangeRow> receivers;  // one per destination, same order

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

/// One epoch of an exchange phase.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // in lowering order, slot by slot
  /// The composed exchange program of every tile that sends or receives.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  /// A copy of the tile's composed program, or the idle row when the tile
  /// takes no part in the epoch.
  std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

struct LoweredExchangePhase {
  std::uint64_t phase = 0;                   // index of the exchange phase
  std::vector<LoweredExchangeEpoch> epochs;  // one when the phase has transfers, else none
  ExchangeCost cost;                         // the epoch's cost, or all zero

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

/// A kernel call with its tensor addresses resolved for one tile.
struct LoweredComputeCommand {
  OpId op;
  std::uint64_t phase = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::uint32_t output_address = 0;            // the output's home region on the tile
  std::vector<std::uint32_t> input_addresses;  // one per input, same order
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

/// One step of a tile's program.
struct LoweredTileStep {
  /// The tile's exchange program for one epoch: its composed program or the
  /// idle row.
  struct Exchange {
    std::uint64_t phase = 0;
    std::uint64_t epoch = 0;
    std::vector<std::uint32_t> row;

    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  /// One kernel call of a compute phase.
  struct Compute {
    LoweredComputeCommand command;

    friend bool operator==(const Compute&, const Compute&) = default;
  };
  /// The tile has no command in a compute phase.
  struct IdleCompute {
    OpId op;
    std::uint64_t phase = 0;

    friend bool operator==(const IdleCompute&, const IdleCompute&) = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  const IdleCompute* as_idle_compute() const { return std::get_if<IdleCompute>(&value); }
  Exchange* as_exchange() { return std::get_if<Exchange>(&value); }
  Compute* as_compute() { return std::get_if<Compute>(&value); }
  IdleCompute* as_idle_compute() { return std::get_if<IdleCompute>(&value); }

  friend bool operator==(const LoweredTileStep&, const LoweredTileStep&) = default;
};

/// Everything one logical tile does, in phase order.
struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;

  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

}  // namespace zel_compiler
