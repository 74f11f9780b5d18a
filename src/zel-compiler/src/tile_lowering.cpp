// Per-tile program lowering, the back end's entry point: lowers the exchanges,
// then walks the schedule once per logical tile and lists what that tile does
// in every phase: its exchange program for every epoch (the idle row when it
// takes no part), and for every compute phase its kernel calls with resolved
// addresses or an idle step.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "zel_compiler/allocator.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"

namespace zel_compiler {

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto found = tile_rows.find(tile);
  if (found != tile_rows.end()) {
    return found->second;
  }
  return std::vector<std::uint32_t>(idle_exchange_row.begin(), idle_exchange_row.end());
}

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const zel_exchange::Topology& topology) const {
  const std::vector<LoweredExchangePhase> exchanges = ZEL_TRY(lower_exchanges(topology));

  std::unordered_map<std::uint64_t, const LoweredExchangePhase*> exchange_by_phase;
  exchange_by_phase.reserve(exchanges.size());
  for (const LoweredExchangePhase& lowered : exchanges) {
    exchange_by_phase.emplace(lowered.phase, &lowered);
  }

  const AllocationIndex index(allocations);

  // The commands of each compute phase bucketed by tile, so a tile finds its
  // own without scanning every command. Commands naming a tile at or beyond
  // tile_count are never lowered.
  std::vector<std::vector<std::vector<std::size_t>>> commands_by_tile(phases.size());
  for (std::size_t position = 0; position < phases.size(); ++position) {
    const Phase::Compute* compute = phases[position].as_compute();
    if (compute == nullptr) {
      continue;
    }
    auto& buckets = commands_by_tile[position];
    buckets.resize(tile_count);
    for (std::size_t command = 0; command < compute->commands.size(); ++command) {
      const std::uint16_t tile = compute->commands[command].tile;
      if (tile < tile_count) {
        buckets[tile].push_back(command);
      }
    }
  }

  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint32_t tile_number = 0; tile_number < tile_count; ++tile_number) {
    const auto tile = static_cast<std::uint16_t>(tile_number);
    LoweredTileProgram program{.tile = tile, .steps = {}};
    // Tiles mostly have as many steps as the one before.
    if (!programs.empty()) {
      program.steps.reserve(programs.back().steps.size());
    }
    for (std::size_t position = 0; position < phases.size(); ++position) {
      const std::uint64_t phase = position;
      if (phases[position].as_exchange() != nullptr) {
        const auto found = exchange_by_phase.find(phase);
        if (found == exchange_by_phase.end()) {
          return std::unexpected(
              CompileError::graph(fmt::format("missing lowered exchange phase {}", phase)));
        }
        const auto& epochs = found->second->epochs;
        for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
          program.steps.push_back(LoweredTileStep{LoweredTileStep::Exchange{
              .phase = phase, .epoch = epoch, .row = epochs[epoch].row_for(tile)}});
        }
        continue;
      }

      const Phase::Compute& compute = *phases[position].as_compute();
      const auto& mine = commands_by_tile[position][tile];
      if (mine.empty()) {
        program.steps.push_back(
            LoweredTileStep{LoweredTileStep::IdleCompute{.op = compute.op, .phase = phase}});
        continue;
      }
      for (const std::size_t command_index : mine) {
        const KernelCommand& command = compute.commands[command_index];
        const std::uint32_t output_address = ZEL_TRY(index.home_address(command.output, tile));
        std::vector<std::uint32_t> input_addresses;
        input_addresses.reserve(command.inputs.size());
        for (const TensorId input : command.inputs) {
          input_addresses.push_back(ZEL_TRY(index.compute_input_address(input, tile, phase)));
        }
        program.steps.push_back(LoweredTileStep{LoweredTileStep::Compute{LoweredComputeCommand{
            .op = compute.op,
            .phase = phase,
            .output = command.output,
            .inputs = command.inputs,
            .output_address = output_address,
            .input_addresses = std::move(input_addresses),
            .arguments = command.arguments,
            .specialization = command.specialization,
            .metadata = command.metadata,
        }}});
      }
    }
    programs.push_back(std::move(program));
  }

  ZEL_INFO("zel_compiler", "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace zel_compiler
