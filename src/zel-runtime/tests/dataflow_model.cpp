// A data-flow model of an executable graph, for checking the card's results.

#include "dataflow_model.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zel_runtime::testing {

namespace {

using zel_compiler::Allocation;
using zel_compiler::TensorId;

// Matches a staging region filled in exactly this exchange phase. A region with no staging phase
// never matches.
bool staging_of_phase(const Allocation& region, std::uint64_t phase) {
  return region.kind.staging_phase() == phase;
}

// A staging region of an earlier exchange phase still live at `phase`.
bool earlier_staging_live_at(const Allocation& region, std::uint64_t phase) {
  const auto received = region.kind.staging_phase();
  // The earlier phase must be strictly before phase, and liveness is half-open: live_from <= phase
  // < live_until.
  return received && *received < phase && region.live_from <= phase && phase < region.live_until;
}

bool at(const Allocation& region, TensorId tensor, std::uint16_t tile) {
  return region.tensor == tensor && region.tile == tile;
}

// Returns the first allocation, in schedule order, that belongs to tensor on tile and satisfies
// pred; returns null if there is none.
template <typename Pred>
const Allocation* first(std::span<const Allocation> allocations, TensorId tensor,
                        std::uint16_t tile, Pred pred) {
  const auto found = std::ranges::find_if(allocations, [&](const Allocation& region) {
    return at(region, tensor, tile) && pred(region);
  });
  return found == allocations.end() ? nullptr : &*found;
}

// Little-endian, the same byte order that store_u32 writes the initial buffers in.
std::uint32_t load_u32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::vector<std::uint8_t> store_u32(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

// Host binding slices name physical tiles, while the model's memory is indexed by logical tile.
std::expected<std::uint16_t, std::string> logical_of(
    const std::map<std::uint32_t, std::uint16_t>& physical_to_logical, std::uint32_t physical) {
  const auto found = physical_to_logical.find(physical);
  if (found == physical_to_logical.end()) {
    return std::unexpected(fmt::format("physical tile {} has no logical tile", physical));
  }
  return found->second;
}

// One exchange phase: every transfer copies the first `bytes` bytes of its
// source region into the destination's staging region. A sender that did not
// hold the tensor before the phase relays what it receives in the phase, so it
// waits until that has arrived.
std::expected<void, std::string> run_exchange(ModelMemory& memory,
                                              std::span<const Allocation> allocations,
                                              std::span<const zel_compiler::Transfer> transfers,
                                              std::uint64_t phase) {
  std::vector<const zel_compiler::Transfer*> pending;
  for (const auto& transfer : transfers) {
    pending.push_back(&transfer);
  }
  std::vector<std::pair<TensorId, std::uint16_t>> delivered;
  // Each round takes the first pending transfer whose source is ready, so relays resolve whatever
  // the listing order. With A->B listed after B->C, where B held nothing before, A->B runs first
  // and marks B delivered, and B->C follows. A round where nothing is ready fails the phase.
  while (!pending.empty()) {
    const auto ready = std::ranges::find_if(pending, [&](const zel_compiler::Transfer* transfer) {
      const auto source =
          exchange_source(allocations, transfer->tensor, transfer->source_tile, phase);
      return source.held_before ||
             std::ranges::find(delivered, std::pair{transfer->tensor, transfer->source_tile}) !=
                 delivered.end();
    });
    if (ready == pending.end()) {
      return std::unexpected(fmt::format("phase {}: tensor {} never reaches tile {}", phase,
                                         pending.front()->tensor.value,
                                         pending.front()->source_tile));
    }
    const auto& transfer = **ready;
    const auto source = exchange_source(allocations, transfer.tensor, transfer.source_tile, phase);
    const auto* destination =
        exchange_destination(allocations, transfer.tensor, transfer.destination_tile, phase);
    if (source.region == nullptr || destination == nullptr) {
      return std::unexpected(
          fmt::format("phase {}: tensor {} from tile {} to tile {} lacks a region", phase,
                      transfer.tensor.value, transfer.source_tile, transfer.destination_tile));
    }
    // Only transfer.bytes bytes are copied, from the start of the source region to the start of
    // the destination region.
    auto bytes = memory.read(transfer.source_tile, source.region->address, transfer.bytes);
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    if (auto written = memory.write(transfer.destination_tile, destination->address, *bytes);
        !written) {
      return written;
    }
    // Delivery is recorded against the destination tile, which is what lets that tile relay later
    // in the same phase.
    delivered.emplace_back(transfer.tensor, transfer.destination_tile);
    pending.erase(ready);
  }
  return {};
}

// One compute phase: every add_u32 call stores the wrapping sum of the first
// words of its two inputs into the first word of its output's home region.
std::expected<void, std::string> run_compute(ModelMemory& memory,
                                             std::span<const Allocation> allocations,
                                             const zel_compiler::Phase::Compute& compute,
                                             std::uint64_t phase, std::uint16_t tile_count) {
  // Commands on tiles at or beyond tile_count are skipped rather than modeled.
  for (const auto& command : compute.commands) {
    if (command.tile >= tile_count) {
      continue;
    }
    if (command.specialization.operation != "add_u32" || command.inputs.size() != 2) {
      return std::unexpected(
          fmt::format("phase {}: the model knows only two-input add_u32", phase));
    }
    // The unsigned sum wraps: 0xFFFFFFFF plus 2 stores 1.
    std::uint32_t sum = 0;
    for (const TensorId input : command.inputs) {
      const auto* region = compute_source(allocations, input, command.tile, phase);
      if (region == nullptr) {
        return std::unexpected(fmt::format("phase {}: tensor {} has no region on tile {}", phase,
                                           input.value, command.tile));
      }
      const auto word = memory.read(command.tile, region->address, 4);
      if (!word) {
        return std::unexpected(word.error());
      }
      sum += load_u32(*word);
    }
    // The result always goes to the output's home region, never to a staging region.
    const auto* output = home_region(allocations, command.output, command.tile);
    if (output == nullptr) {
      return std::unexpected(fmt::format("phase {}: output {} has no home on tile {}", phase,
                                         command.output.value, command.tile));
    }
    if (auto written = memory.write(command.tile, output->address, store_u32(sum)); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

// A tensor held before the phase is read from a live earlier staging region if one exists,
// otherwise from its home; held_before is then true. Otherwise the source is this phase's own
// staging region, filled by a relay earlier in the phase. held_before is then false, and the
// region may be null.
SourceRegion exchange_source(std::span<const Allocation> allocations, TensorId tensor,
                             std::uint16_t tile, std::uint64_t phase) {
  const auto* earlier = first(allocations, tensor, tile, [&](const Allocation& region) {
    return earlier_staging_live_at(region, phase);
  });
  const auto* home = home_region(allocations, tensor, tile);
  if (earlier != nullptr || home != nullptr) {
    return {earlier != nullptr ? earlier : home, true};
  }
  return {exchange_destination(allocations, tensor, tile, phase), false};
}

const Allocation* exchange_destination(std::span<const Allocation> allocations, TensorId tensor,
                                       std::uint16_t tile, std::uint64_t phase) {
  return first(allocations, tensor, tile,
               [&](const Allocation& region) { return staging_of_phase(region, phase); });
}

// A staging region serves compute when phase lies in (live_from, live_until], after the exchange
// that filled it. A region live from 2 to 4 serves compute phases 3 and 4; otherwise the home
// region is used.
const Allocation* compute_source(std::span<const Allocation> allocations, TensorId tensor,
                                 std::uint16_t tile, std::uint64_t phase) {
  const auto* staged = first(allocations, tensor, tile, [&](const Allocation& region) {
    return region.kind.is_exchange_staging() && region.live_from < phase &&
           phase <= region.live_until;
  });
  return staged != nullptr ? staged : home_region(allocations, tensor, tile);
}

const Allocation* home_region(std::span<const Allocation> allocations, TensorId tensor,
                              std::uint16_t tile) {
  return first(allocations, tensor, tile,
               [](const Allocation& region) { return region.kind.is_home(); });
}

// The extent is the furthest slice end, so gaps count: slices 0..8 and 16..20 give 20. A binding
// with no slices gives 0.
std::uint64_t binding_extent(const zel_package::Binding& binding) {
  std::uint64_t extent = 0;
  for (const auto& slice : binding.slices) {
    extent = std::max(extent, slice.file_offset + slice.size);
  }
  return extent;
}

std::expected<void, std::string> ModelMemory::write(std::uint16_t tile, std::uint32_t address,
                                                    std::span<const std::uint8_t> bytes) {
  // The window is [base, end). Checking address <= end first keeps end - address from wrapping,
  // and a write ending exactly at end is allowed.
  if (address < base || address > end || bytes.size() > end - address) {
    return std::unexpected(fmt::format("write of {} bytes at 0x{:x} on tile {} leaves tile memory",
                                       bytes.size(), address, tile));
  }
  auto& memory = tiles_[tile];
  // Every touched tile is sized to the whole window. Existing bytes are kept and new ones are
  // zero, so memory never written reads as zero.
  memory.resize(end - base);
  std::ranges::copy(bytes, memory.begin() + (address - base));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ModelMemory::read(std::uint16_t tile,
                                                                        std::uint32_t address,
                                                                        std::uint32_t size) {
  if (address < base || address > end || size > end - address) {
    return std::unexpected(fmt::format("read of {} bytes at 0x{:x} on tile {} leaves tile memory",
                                       size, address, tile));
  }
  auto& memory = tiles_[tile];
  memory.resize(end - base);
  const auto from = memory.begin() + (address - base);
  return std::vector<std::uint8_t>(from, from + size);
}

// Computes the bytes the card should output. Memory first takes the initial buffers and the host
// input slices, then every schedule phase runs in order, and finally the output bindings are read
// back and concatenated.
std::expected<std::vector<std::uint8_t>, std::string> expected_output(
    const ExecutableGraph& graph, std::span<const std::uint8_t> input,
    const std::map<std::uint32_t, std::uint16_t>& physical_to_logical) {
  const auto& schedule = graph.schedule;
  const std::span<const Allocation> allocations = schedule.allocations;
  ModelMemory memory;

  // Tensor memory starts zeroed (the model's memory already is) and then holds
  // the initial buffers.
  for (const auto& buffer : graph.initial_buffers) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t word : buffer.words) {
      const auto stored = store_u32(word);
      bytes.insert(bytes.end(), stored.begin(), stored.end());
    }
    if (auto written = memory.write(buffer.tile, buffer.address, bytes); !written) {
      return std::unexpected(written.error());
    }
  }

  // The host inputs land before the first phase, in binding and slice order.
  std::uint64_t file_base = 0;
  for (const auto& binding : graph.host_inputs) {
    for (const auto& slice : binding.slices) {
      const std::uint64_t from = file_base + slice.file_offset;
      // This bound test subtracts instead of adding, so a huge offset or size cannot wrap past the
      // check.
      if (from > input.size() || slice.size > input.size() - from) {
        return std::unexpected(
            fmt::format("input binding {} reaches past the input", binding.name));
      }
      const auto tile = logical_of(physical_to_logical, slice.tile);
      if (!tile) {
        return std::unexpected(tile.error());
      }
      if (auto written = memory.write(*tile, slice.tile_address, input.subspan(from, slice.size));
          !written) {
        return std::unexpected(written.error());
      }
    }
    file_base += binding_extent(binding);
  }

  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const auto& step = schedule.phases[phase];
    std::expected<void, std::string> done;
    if (const auto* exchange = step.as_exchange()) {
      done = run_exchange(memory, allocations, exchange->transfers, phase);
    } else {
      done = run_compute(memory, allocations, *step.as_compute(), phase, schedule.tile_count);
    }
    if (!done) {
      return std::unexpected(done.error());
    }
  }

  // The host outputs read tile memory after the last phase; bytes of a
  // binding's extent that no slice covers are zero.
  std::vector<std::uint8_t> output;
  for (const auto& binding : graph.host_outputs) {
    // The image starts as zeros at the full extent, so gaps between slices stay zero.
    std::vector<std::uint8_t> image(binding_extent(binding));
    for (const auto& slice : binding.slices) {
      const auto tile = logical_of(physical_to_logical, slice.tile);
      if (!tile) {
        return std::unexpected(tile.error());
      }
      const auto bytes =
          memory.read(*tile, slice.tile_address, static_cast<std::uint32_t>(slice.size));
      if (!bytes) {
        return std::unexpected(bytes.error());
      }
      // Where slices overlap in the output, the later slice overwrites the earlier one.
      std::ranges::copy(*bytes, image.begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
    }
    output.insert(output.end(), image.begin(), image.end());
  }
  return output;
}

}  // namespace zel_runtime::testing
