// Seeded random executable graphs for the V217 card.

#include "random_graph.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dataflow_model.hpp"
#include "zel_compiler/allocator.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/wyrand.hpp"

namespace zel_runtime::testing {

namespace {

using zel_compiler::Allocation;
using zel_compiler::AllocationKind;
using zel_compiler::MemoryConstraint;
using zel_compiler::MemoryPlacement;
using zel_compiler::TensorId;

constexpr std::uint64_t whole_run = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t tile_count = zel_exchange::v217_tile_count;
// Regions stay above the host packet area that host phases write on their
// tiles (0x50000..0x50180).
constexpr std::uint32_t window_base = 0x50180;
constexpr MemoryConstraint host_window{window_base, 0x54000, 32, MemoryPlacement::High};
constexpr MemoryConstraint data_window{0x60000, 0xE8000, 32, MemoryPlacement::Low};
constexpr std::uint32_t v217_rows = 23;
constexpr std::uint32_t row_tiles = 64;

const zel_exchange::Topology& v217() {
  static const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  return topology;
}

std::uint32_t physical(std::uint16_t logical) { return v217().logical_to_physical.at(logical); }

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed ^ 0x9E3779B97F4A7C15ULL) {}

  RandomGraph build();

 private:
  std::uint64_t below(std::uint64_t bound) { return rng_.below(bound); }
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return rng_.between_inclusive(low, high);
  }
  bool chance(std::uint64_t one_in) { return below(one_in) == 0; }
  std::uint32_t words(std::uint32_t low, std::uint32_t high) {
    return static_cast<std::uint32_t>(between(low, high)) * 4;
  }

  std::uint16_t pick_tile();
  std::optional<std::uint32_t> place(std::uint16_t tile, std::uint32_t size,
                                     std::uint64_t live_from, std::uint64_t live_until,
                                     MemoryConstraint window);
  TensorId new_tensor() { return TensorId{next_tensor_++}; }

  void add_initial_tensors();
  void add_host_inputs();
  void add_exchange(std::uint64_t phase);
  void add_compute(std::uint64_t phase);
  void add_host_outputs();

  zel_platform::WyRand rng_;
  std::uint64_t next_tensor_ = 0;
  ExecutableGraph graph_;
  std::vector<Allocation>& allocations_ = graph_.schedule.allocations;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint16_t> host_tiles_;
  std::size_t staged_inputs_ = 0;
  std::string phase_kinds_;
};

// Tiles anywhere on the card, with the rows of the upper request-bitmap word,
// the last tiles and tile 0 drawn more often than their share.
std::uint16_t Generator::pick_tile() {
  const auto& to_logical = v217_physical_to_logical();
  switch (below(6)) {
    case 0:
      return static_cast<std::uint16_t>(below(tile_count));
    case 1:
    case 2: {
      const auto row = static_cast<std::uint32_t>(below(v217_rows));
      return to_logical.at(row * row_tiles + static_cast<std::uint32_t>(below(row_tiles)));
    }
    case 3: {
      const auto row = static_cast<std::uint32_t>(between(12, 15));
      return to_logical.at(row * row_tiles + static_cast<std::uint32_t>(below(row_tiles)));
    }
    case 4:
      return chance(2) ? static_cast<std::uint16_t>(tile_count - 1 - below(2))
                       : to_logical.at(static_cast<std::uint32_t>(tile_count - 1 - below(2)));
    default:
      return static_cast<std::uint16_t>(below(4));
  }
}

std::optional<std::uint32_t> Generator::place(std::uint16_t tile, std::uint32_t size,
                                              std::uint64_t live_from, std::uint64_t live_until,
                                              MemoryConstraint window) {
  const auto address =
      zel_compiler::find_free_region(allocations_, tile, size, live_from, live_until, window);
  if (!address) {
    return std::nullopt;
  }
  return *address;
}

// Initial tensors, some replicated: home regions on two tiles with different
// contents, so that a tile's own copy and one it receives differ.
void Generator::add_initial_tensors() {
  const auto count = below(3);
  for (std::uint64_t i = 0; i < count; ++i) {
    const TensorId tensor = new_tensor();
    const auto copies = between(1, 2);
    for (std::uint64_t copy = 0; copy < copies; ++copy) {
      const std::uint16_t tile = pick_tile();
      const std::uint32_t size = words(1, 64);
      const auto address = place(tile, size, 0, whole_run, chance(2) ? host_window : data_window);
      if (!address || home_region(allocations_, tensor, tile) != nullptr) {
        continue;
      }
      allocations_.push_back(Allocation{tensor, tile, *address, size, 0, whole_run, {}});
      InitialBuffer buffer{tile, *address, {}};
      for (std::uint32_t w = 0; w < size / 4; ++w) {
        buffer.words.push_back(static_cast<std::uint32_t>(rng_.next_u64()));
      }
      graph_.initial_buffers.push_back(std::move(buffer));
    }
  }
}

// Host input tensors on one to four host tiles, each written by one or two
// slices; a tensor beyond the exchange window is staged by the device.
void Generator::add_host_inputs() {
  const auto host_count = between(1, 4);
  while (host_tiles_.size() < host_count) {
    const std::uint16_t tile = pick_tile();
    if (std::ranges::find(host_tiles_, tile) == host_tiles_.end()) {
      host_tiles_.push_back(tile);
    }
  }
  std::vector<zel_package::RegionSlice> slices;
  for (const std::uint16_t tile : host_tiles_) {
    const auto tensors = between(1, 2);
    for (std::uint64_t i = 0; i < tensors; ++i) {
      const bool staged = chance(3);
      // Exactly 1024 bytes now and then, for a full-length long packet.
      const std::uint32_t size = chance(4) ? 1024 : words(1, 600);
      const auto address = place(tile, size, 0, whole_run, staged ? data_window : host_window);
      if (!address) {
        continue;
      }
      staged_inputs_ += staged ? 1 : 0;
      allocations_.push_back(Allocation{new_tensor(), tile, *address, size, 0, whole_run, {}});
      // Pieces start on 32-byte boundaries, as host-to-tile packets need.
      std::uint32_t split = size;
      if (size >= 64 && chance(2)) {
        split = static_cast<std::uint32_t>(between(1, (size - 4) / 32)) * 32;
      }
      slices.push_back({physical(tile), *address, 0, split});
      if (split < size && !chance(4)) {  // sometimes the rest stays zero
        slices.push_back({physical(tile), *address + split, 0, size - split});
      }
    }
  }

  if (slices.empty()) {
    return;
  }
  // Slices go to one to three bindings at 32-byte file offsets, with gaps that
  // move them between even and odd 64-byte host units.
  const auto binding_count = std::min<std::uint64_t>(between(1, 3), slices.size());
  graph_.host_inputs.resize(binding_count);
  for (std::size_t b = 0; b < binding_count; ++b) {
    graph_.host_inputs[b] = zel_package::Binding{fmt::format("input-{}", b), "u8", {}, {}};
  }
  for (auto& slice : slices) {
    auto& binding = graph_.host_inputs[below(binding_count)];
    const std::uint64_t cursor = (binding_extent(binding) + 31) / 32 * 32;
    slice.file_offset = cursor + 32 * below(3);
    binding.slices.push_back(slice);
  }
  std::erase_if(graph_.host_inputs, [](const auto& binding) { return binding.slices.empty(); });
  for (auto& binding : graph_.host_inputs) {
    binding.shape = {static_cast<std::uint32_t>(binding_extent(binding))};
    for (std::uint64_t i = 0; i < binding_extent(binding); ++i) {
      input_.push_back(static_cast<std::uint8_t>(rng_.next_u64()));
    }
  }
}

// Sends of tensors the sources hold before the phase, to one or more tiles,
// some from a tile that receives the tensor earlier in the same phase.
void Generator::add_exchange(std::uint64_t phase) {
  struct Held {
    TensorId tensor;
    std::uint16_t tile;
    std::uint32_t bytes;
  };
  std::vector<Held> held;
  std::set<std::pair<std::uint64_t, std::uint16_t>> seen;
  for (const auto& region : allocations_) {
    if (!seen.insert({region.tensor.value, region.tile}).second) {
      continue;
    }
    const auto source = exchange_source(allocations_, region.tensor, region.tile, phase);
    if (source.held_before && source.region != nullptr) {
      held.push_back({region.tensor, region.tile, source.region->size});
    }
  }
  std::vector<zel_compiler::Transfer> transfers;
  std::vector<Held> received;
  std::set<std::pair<std::uint64_t, std::uint16_t>> receiving;
  const auto sends = between(1, 4);
  for (std::uint64_t s = 0; s < sends && !held.empty(); ++s) {
    Held from = held[below(held.size())];
    if (!received.empty() && chance(3)) {
      // A relay: the receiver passes on what it gets in this phase.
      const Held candidate = received[below(received.size())];
      if (!exchange_source(allocations_, candidate.tensor, candidate.tile, phase).held_before) {
        from = candidate;
      }
    } else if (!transfers.empty() && chance(3)) {
      // Another group of an earlier sender.
      const std::uint16_t tile = transfers[below(transfers.size())].source_tile;
      for (const auto& other : held) {
        if (other.tile == tile) {
          from = other;
          break;
        }
      }
    }
    const std::uint32_t limit = std::min<std::uint32_t>(from.bytes, 512);
    const std::uint32_t bytes = chance(2) ? limit : words(1, limit / 4);
    const auto destinations = chance(3) ? between(2, 4) : 1;
    std::vector<std::uint16_t> replicas;
    for (const auto& other : held) {
      if (other.tensor == from.tensor) {
        replicas.push_back(other.tile);
      }
    }
    for (std::uint64_t d = 0; d < destinations; ++d) {
      // Sometimes a tile that holds its own copy of the tensor.
      const std::uint16_t tile = chance(3) ? replicas[below(replicas.size())] : pick_tile();
      if (tile == from.tile || receiving.contains({from.tensor.value, tile})) {
        continue;
      }
      // Staging regions live one to three phases, so later phases read them
      // again and lifetimes overlap; both search directions give receivers of
      // one multicast different addresses.
      const std::uint64_t until = phase + between(1, 3);
      MemoryConstraint window{window_base, 0x58000, 32,
                              chance(2) ? MemoryPlacement::High : MemoryPlacement::Low};
      const auto address = place(tile, bytes, phase, until, window);
      if (!address) {
        continue;
      }
      allocations_.push_back(Allocation{from.tensor, tile, *address, bytes, phase, until,
                                        AllocationKind::exchange_staging(phase)});
      receiving.insert({from.tensor.value, tile});
      transfers.push_back(zel_compiler::Transfer{from.tile, tile, from.tensor, bytes});
      received.push_back({from.tensor, tile, bytes});
    }
  }
  graph_.schedule.phases.push_back(zel_compiler::Phase::exchange(std::move(transfers)));
  phase_kinds_ += 'X';
}

// add_u32 calls on tiles that can read two tensors, each into a new tensor.
void Generator::add_compute(std::uint64_t phase) {
  std::vector<std::pair<TensorId, std::uint16_t>> readable;
  for (const auto& region : allocations_) {
    const std::pair pair{region.tensor, region.tile};
    if (compute_source(allocations_, region.tensor, region.tile, phase) != nullptr &&
        std::ranges::find(readable, pair) == readable.end()) {
      readable.push_back(pair);
    }
  }
  std::vector<zel_compiler::KernelCommand> commands;
  const auto count = between(1, 3);
  for (std::uint64_t c = 0; c < count && !readable.empty(); ++c) {
    // A second call on the previous call's tile now and then.
    const std::uint16_t tile = !commands.empty() && chance(2)
                                   ? commands.back().tile
                                   : readable[below(readable.size())].second;
    std::vector<TensorId> on_tile;
    for (const auto& [tensor, where] : readable) {
      if (where == tile) {
        on_tile.push_back(tensor);
      }
    }
    // Now and then the call updates a tensor's home region in place, so that
    // copies of one tensor on different tiles, or in home and staging regions
    // of one tile, differ and which copy a sender reads shows in the result.
    std::vector<TensorId> homes;
    for (const auto& region : allocations_) {
      if (region.tile == tile && region.kind.is_home()) {
        homes.push_back(region.tensor);
      }
    }
    TensorId output;
    if (!homes.empty() && chance(3)) {
      output = homes[below(homes.size())];
    } else {
      const std::uint32_t size = words(1, 16);
      const auto address = place(tile, size, 0, whole_run, data_window);
      if (!address) {
        continue;
      }
      output = new_tensor();
      allocations_.push_back(Allocation{output, tile, *address, size, 0, whole_run, {}});
    }
    zel_compiler::KernelCommand command;
    command.tile = tile;
    command.output = output;
    command.inputs = {on_tile[below(on_tile.size())], on_tile[below(on_tile.size())]};
    command.specialization = zel_compiler::SpecializationKey{"add_u32", {1}, 1, "generated", 4};
    commands.push_back(std::move(command));
    if (std::ranges::find(readable, std::pair{output, tile}) == readable.end()) {
      readable.emplace_back(output, tile);
    }
  }
  graph_.schedule.phases.push_back(
      zel_compiler::Phase::compute(zel_compiler::OpId{phase}, std::move(commands)));
  phase_kinds_ += 'C';
}

// Host outputs over ranges of any region: the staging regions the last
// exchange filled and the compute results first, then others.
void Generator::add_host_outputs() {
  if (allocations_.empty()) {
    return;
  }
  std::vector<const Allocation*> regions;
  for (auto it = allocations_.rbegin(); it != allocations_.rend() && regions.size() < 3; ++it) {
    regions.push_back(&*it);
  }
  const auto extra = between(1, 3);
  for (std::uint64_t i = 0; i < extra; ++i) {
    regions.push_back(&allocations_[below(allocations_.size())]);
  }
  const auto binding_count = std::min<std::uint64_t>(between(1, 3), regions.size());
  graph_.host_outputs.resize(binding_count);
  for (std::size_t b = 0; b < binding_count; ++b) {
    graph_.host_outputs[b] = zel_package::Binding{fmt::format("output-{}", b), "u8", {}, {}};
  }
  for (const Allocation* region : regions) {
    std::uint32_t offset = 0;
    std::uint32_t size = region->size;
    if (size > 4 && chance(3)) {
      offset = words(0, size / 4 - 1);
      size = words(1, (region->size - offset) / 4);
    }
    auto& binding = graph_.host_outputs[below(binding_count)];
    std::uint64_t cursor = (binding_extent(binding) + 3) / 4 * 4 + words(0, 8);
    if (!chance(3)) {
      // Long packets; unaligned outputs need many short ones, and the packet
      // area holds only so many headers.
      cursor = (cursor + 63) / 64 * 64;
    }
    binding.slices.push_back({physical(region->tile), region->address + offset, cursor, size});
  }
  for (auto& binding : graph_.host_outputs) {
    binding.shape = {static_cast<std::uint32_t>(binding_extent(binding))};
  }
}

RandomGraph Generator::build() {
  graph_.schedule.tile_count = tile_count;
  add_initial_tensors();
  add_host_inputs();
  const bool compute = chance(2);
  const auto phases = between(1, 5);
  for (std::uint64_t phase = 0; phase < phases; ++phase) {
    if (compute && phase > 0 && chance(2)) {
      add_compute(phase);
    } else {
      add_exchange(phase);
    }
  }
  add_host_outputs();

  std::vector<std::uint32_t> physical_hosts;
  for (const std::uint16_t tile : host_tiles_) {
    physical_hosts.push_back(physical(tile));
  }
  std::size_t transfers = 0;
  for (const auto& phase : graph_.schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      transfers += exchange->transfers.size();
    }
  }
  std::size_t input_slices = 0;
  for (const auto& binding : graph_.host_inputs) {
    input_slices += binding.slices.size();
  }
  std::size_t output_slices = 0;
  for (const auto& binding : graph_.host_outputs) {
    output_slices += binding.slices.size();
  }
  RandomGraph result;
  result.description = fmt::format(
      "phases {} ({} transfers), host tiles (physical) {}, {} input slices ({} staged tensors), "
      "{} output slices, {} initial buffers, {} regions",
      phase_kinds_, transfers, physical_hosts, input_slices, staged_inputs_, output_slices,
      graph_.initial_buffers.size(), allocations_.size());
  result.input = std::move(input_);
  result.graph = std::move(graph_);
  return result;
}

}  // namespace

RandomGraph random_graph(std::uint64_t seed) { return Generator(seed).build(); }

const std::map<std::uint32_t, std::uint16_t>& v217_physical_to_logical() {
  static const std::map<std::uint32_t, std::uint16_t> table = [] {
    std::map<std::uint32_t, std::uint16_t> built;
    const auto& to_physical = v217().logical_to_physical;
    for (std::size_t logical = 0; logical < to_physical.size(); ++logical) {
      built.emplace(to_physical[logical], static_cast<std::uint16_t>(logical));
    }
    return built;
  }();
  return table;
}

}  // namespace zel_runtime::testing
