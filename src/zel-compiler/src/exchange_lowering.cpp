// Exchange lowering: turns every exchange phase of a schedule into one epoch of
// cycle-timed rows that the tiles run without further coordination.
//
// Per phase: check the transfers, merge transfers with the same source, tensor
// and byte count into multicast groups, colour the groups' conflict graph in
// DSatur order (each colour is a slot whose groups run at the same time), order
// the slots so every group's source holds the tensor when its slot starts, then
// encode each group through the exchange encoder at its slot's start cycle and
// merge all rows of a tile into that tile's program, padded to the horizon.
//
// Whole-card schedules have thousands of groups, so every step is kept close to
// linear in its input: the conflict graph is built from per-tile incidence
// lists, the colouring keeps its candidates in a heap, and the staging order
// counts each slot's unmet sources instead of rescanning. Hash containers
// are only looked up, never iterated, so no result depends on hash order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zel_compiler/allocator.hpp"
#include "zel_compiler/exchange_lowering.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/program_builder.hpp"
#include "zel_exchange/row.hpp"
#include "zel_exchange/row_edit.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"

namespace zel_compiler {
namespace {

constexpr const char* kTarget = "zel_compiler";

// One multicast group before lowering.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;  // ascending and distinct once grouping ends
};

// "This tile holds this tensor."
struct Holding {
  TensorId tensor;
  std::uint16_t tile = 0;
  friend bool operator==(const Holding&, const Holding&) = default;
};

struct HoldingHash {
  std::size_t operator()(const Holding& key) const noexcept {
    return tensor_tile_hash(key.tensor, key.tile);
  }
};

using HoldingSet = std::unordered_set<Holding, HoldingHash>;

// A staging region of an earlier exchange phase that still holds its tensor at
// exchange phase `phase`.
bool is_earlier_staging(const Allocation& allocation, std::uint64_t phase) {
  const auto staging = allocation.kind.staging_phase();
  return staging.has_value() && *staging < phase && allocation.live_from <= phase &&
         phase < allocation.live_until;
}

bool is_staging_of(const Allocation& allocation, std::uint64_t phase) {
  return allocation.kind.staging_phase() == std::optional<std::uint64_t>(phase);
}

// Transfers with equal (source, tensor, bytes) form one group.
struct GroupKey {
  std::uint16_t source;
  TensorId tensor;
  std::uint32_t bytes;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    std::uint64_t mixed = key.tensor.value * 0x9E3779B97F4A7C15ULL;
    mixed ^= (static_cast<std::uint64_t>(key.bytes) << 16) | key.source;
    return std::hash<std::uint64_t>{}(mixed);
  }
};

// Merges transfers into groups, in first-appearance order.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> by_key;
  by_key.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    const GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
    const auto [entry, inserted] = by_key.try_emplace(key, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
    }
    groups[entry->second].destinations.push_back(transfer.destination_tile);
  }
  for (PendingGroup& group : groups) {
    std::sort(group.destinations.begin(), group.destinations.end());
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

// The conflict graph. Two groups conflict exactly when some tile takes
// part in both, so the neighbours of a group are the other groups found in the
// incidence lists of its tiles. Cost: the sum over tiles of (groups at the tile)
// squared, at most quadratic in the number of groups times the group size.
std::vector<std::vector<std::uint32_t>> conflict_graph(const std::vector<PendingGroup>& groups) {
  std::uint32_t max_tile = 0;
  for (const PendingGroup& group : groups) {
    max_tile = std::max<std::uint32_t>(max_tile, group.source);
    if (!group.destinations.empty()) {
      max_tile = std::max<std::uint32_t>(max_tile, group.destinations.back());
    }
  }
  std::vector<std::vector<std::uint32_t>> incidence(groups.empty() ? 0 : max_tile + 1);
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const auto group_index = static_cast<std::uint32_t>(index);
    incidence[groups[index].source].push_back(group_index);
    for (const std::uint16_t destination : groups[index].destinations) {
      incidence[destination].push_back(group_index);
    }
  }

  constexpr std::uint32_t unmarked = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> mark(groups.size(), unmarked);
  std::vector<std::vector<std::uint32_t>> adjacency(groups.size());
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const auto group_index = static_cast<std::uint32_t>(index);
    mark[index] = group_index;  // never its own neighbour
    auto visit = [&](std::uint16_t tile) {
      for (const std::uint32_t other : incidence[tile]) {
        if (mark[other] != group_index) {
          mark[other] = group_index;
          adjacency[index].push_back(other);
        }
      }
    };
    visit(groups[index].source);
    for (const std::uint16_t destination : groups[index].destinations) {
      visit(destination);
    }
    std::sort(adjacency[index].begin(), adjacency[index].end());
  }
  return adjacency;
}

// DSatur colouring. The next group is the uncoloured one with the
// largest (saturation, degree, reversed source, reversed tensor), the later
// group winning a full tie; it takes the smallest colour none of its coloured
// neighbours has. Cost: O((groups + edges) log groups).
[[nodiscard]] std::expected<std::vector<std::uint64_t>, CompileError> colour_groups(
    const std::vector<PendingGroup>& groups,
    const std::vector<std::vector<std::uint32_t>>& adjacency) {
  const std::size_t count = groups.size();
  std::vector<std::size_t> saturation(count, 0);
  // Distinct colours among each group's coloured neighbours, kept sorted.
  std::vector<std::vector<std::uint64_t>> neighbour_colours(count);
  std::vector<std::optional<std::uint64_t>> colours(count);

  // Everything in a group's key except its saturation is fixed, so the groups
  // are ranked once by (degree, reversed source, reversed tensor, index); a
  // higher rank is better, and a full tie goes to the later group.
  std::vector<std::size_t> by_rank(count);
  std::iota(by_rank.begin(), by_rank.end(), std::size_t{0});
  std::sort(by_rank.begin(), by_rank.end(), [&](std::size_t left, std::size_t right) {
    if (adjacency[left].size() != adjacency[right].size()) {
      return adjacency[left].size() < adjacency[right].size();
    }
    if (groups[left].source != groups[right].source) {
      return groups[left].source > groups[right].source;
    }
    if (groups[left].tensor != groups[right].tensor) {
      return groups[left].tensor > groups[right].tensor;
    }
    return left < right;
  });
  std::vector<std::size_t> rank(count);
  for (std::size_t position = 0; position < count; ++position) {
    rank[by_rank[position]] = position;
  }

  // The candidates wait in a max-heap of (saturation, rank) snapshots. A
  // group's key only changes when its saturation grows; it is then pushed
  // again and the older snapshot is dropped when it surfaces (lazy deletion),
  // so every update is a cheap heap push.
  using Candidate = std::pair<std::size_t, std::size_t>;  // (saturation, rank)
  std::priority_queue<Candidate> heap;
  for (std::size_t index = 0; index < count; ++index) {
    heap.emplace(0, rank[index]);
  }

  std::vector<bool> taken;
  for (std::size_t step = 0; step < count; ++step) {
    std::optional<std::size_t> next;
    while (!heap.empty() && !next.has_value()) {
      const auto [group_saturation, group_rank] = heap.top();
      heap.pop();
      const std::size_t index = by_rank[group_rank];
      if (!colours[index].has_value() && group_saturation == saturation[index]) {
        next = index;
      }
    }
    if (!next.has_value()) {
      return std::unexpected(CompileError::graph("exchange coloring failed"));
    }
    const std::size_t chosen = *next;

    // With d neighbours, one of the colours 0..=d is free.
    const std::size_t degree = adjacency[chosen].size();
    taken.assign(degree + 1, false);
    for (const std::uint32_t neighbour : adjacency[chosen]) {
      if (colours[neighbour].has_value() && *colours[neighbour] <= degree) {
        taken[static_cast<std::size_t>(*colours[neighbour])] = true;
      }
    }
    const auto free = std::find(taken.begin(), taken.end(), false);
    if (free == taken.end()) {
      return std::unexpected(CompileError::graph("exchange color overflow"));
    }
    const auto colour = static_cast<std::uint64_t>(free - taken.begin());
    colours[chosen] = colour;

    for (const std::uint32_t neighbour : adjacency[chosen]) {
      if (colours[neighbour].has_value()) {
        continue;
      }
      auto& seen = neighbour_colours[neighbour];
      const auto position = std::lower_bound(seen.begin(), seen.end(), colour);
      if (position != seen.end() && *position == colour) {
        continue;
      }
      seen.insert(position, colour);
      saturation[neighbour] = seen.size();
      heap.emplace(saturation[neighbour], rank[neighbour]);
    }
  }

  std::vector<std::uint64_t> result;
  result.reserve(count);
  for (const auto& colour : colours) {
    if (!colour.has_value()) {
      return std::unexpected(CompileError::graph("uncolored exchange group"));
    }
    result.push_back(*colour);
  }
  return result;
}

// Orders the slots by staging dependencies. Repeatedly takes the first
// remaining slot (in colour order) all of whose groups' sources hold their
// tensor, then marks its destinations as holding it. A slot's count of waiting
// groups only falls, so the ready slots wait in a min-heap.
[[nodiscard]] std::expected<std::vector<std::size_t>, CompileError> staging_order(
    const std::vector<PendingGroup>& groups, const std::vector<std::vector<std::size_t>>& slots,
    HoldingSet& available) {
  std::vector<std::size_t> waiting_groups(slots.size(), 0);
  std::unordered_map<Holding, std::vector<std::size_t>, HoldingHash> waiting_on;
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    for (const std::size_t group : slots[slot]) {
      const Holding needed{groups[group].tensor, groups[group].source};
      if (!available.contains(needed)) {
        ++waiting_groups[slot];
        waiting_on[needed].push_back(slot);
      }
    }
    if (waiting_groups[slot] == 0) {
      ready.push(slot);
    }
  }

  std::vector<std::size_t> order;
  order.reserve(slots.size());
  while (order.size() < slots.size()) {
    if (ready.empty()) {
      return std::unexpected(CompileError::graph("exchange staging dependencies contain a cycle"));
    }
    const std::size_t slot = ready.top();
    ready.pop();
    order.push_back(slot);
    for (const std::size_t group : slots[slot]) {
      for (const std::uint16_t destination : groups[group].destinations) {
        const Holding delivered{groups[group].tensor, destination};
        if (!available.insert(delivered).second) {
          continue;
        }
        const auto waiters = waiting_on.find(delivered);
        if (waiters == waiting_on.end()) {
          continue;
        }
        for (const std::size_t waiter : waiters->second) {
          if (--waiting_groups[waiter] == 0) {
            ready.push(waiter);
          }
        }
        waiting_on.erase(waiters);
      }
    }
  }
  return order;
}

std::string render_rows(const std::vector<ExchangeRow>& rows) {
  std::string out = "[";
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (index > 0) {
      out += ", ";
    }
    out += zel_platform::decimal_list(std::span<const std::uint32_t>(rows[index]));
  }
  out += "]";
  return out;
}

std::string render_tile_rows(const std::map<std::uint16_t, std::vector<std::uint32_t>>& rows) {
  std::string out = "{";
  bool first = true;
  for (const auto& [tile, words] : rows) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += fmt::format("{}: {}", tile, zel_platform::decimal_list(words));
  }
  out += "}";
  return out;
}

CompileError region_too_small(TensorId tensor, std::uint32_t bytes, const Allocation& region,
                              std::uint16_t tile) {
  return CompileError::memory(
      fmt::format("tensor {} exchange of {} bytes exceeds its {}-byte region on tile {}",
                  tensor.value, bytes, region.size, tile));
}

// The region a group's source sends from. A tile that held the
// tensor before the phase sends that copy; a tile that received it earlier in
// this phase sends the copy it received.
const Allocation* source_region(std::span<const Allocation* const> regions, std::uint64_t phase,
                                bool held_before_phase) {
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  const Allocation* this_phase = nullptr;
  for (const Allocation* region : regions) {
    if (earlier == nullptr && is_earlier_staging(*region, phase)) {
      earlier = region;
    }
    if (home == nullptr && region->kind.is_home()) {
      home = region;
    }
    if (this_phase == nullptr && is_staging_of(*region, phase)) {
      this_phase = region;
    }
  }
  if (held_before_phase) {
    return earlier != nullptr ? earlier : home != nullptr ? home : this_phase;
  }
  return this_phase != nullptr ? this_phase : earlier != nullptr ? earlier : home;
}

// The region a destination receives the tensor into during exchange phase
// `phase`: its staging region of that phase.
const Allocation* staging_region(std::span<const Allocation* const> regions, std::uint64_t phase) {
  const auto found = std::find_if(regions.begin(), regions.end(), [&](const Allocation* region) {
    return is_staging_of(*region, phase);
  });
  return found == regions.end() ? nullptr : *found;
}

// Lowers one exchange phase into its epoch.
[[nodiscard]] std::expected<LoweredExchangePhase, CompileError> lower_exchange_phase(
    const Schedule& schedule, const AllocationIndex& index, const zel_exchange::Topology& topology,
    std::uint64_t phase, std::span<const Transfer> transfers) {
  ZEL_TRY(validate_transfers(transfers));

  const std::vector<PendingGroup> groups = group_transfers(transfers);
  const auto adjacency = conflict_graph(groups);
  const std::vector<std::uint64_t> colours = ZEL_TRY(colour_groups(groups, adjacency));

  std::vector<std::vector<std::size_t>> slots;
  if (!colours.empty()) {
    slots.resize(static_cast<std::size_t>(*std::max_element(colours.begin(), colours.end())) + 1);
  }
  for (std::size_t group = 0; group < groups.size(); ++group) {
    slots[static_cast<std::size_t>(colours[group])].push_back(group);
  }

  HoldingSet available;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_home() || is_earlier_staging(allocation, phase)) {
      available.insert(Holding{allocation.tensor, allocation.tile});
    }
  }
  const HoldingSet available_before_phase = available;
  const std::vector<std::size_t> order = ZEL_TRY(staging_order(groups, slots, available));

  std::map<std::uint16_t, zel_exchange::PlanProgramBuilder> builders;
  std::vector<LoweredExchangeGroup> lowered_groups;
  ExchangeCost cost;
  cost.launches = order.empty() ? 0 : 1;
  std::uint32_t horizon = 0;

  for (const std::size_t slot : order) {
    // Slots never overlap: a later slot starts one cycle after everything
    // before it has ended. The sum saturates; offsets that large are refused
    // by the row editor anyway.
    const std::uint32_t schedule_offset =
        horizon == 0
            ? 0
            : (horizon == std::numeric_limits<std::uint32_t>::max() ? horizon : horizon + 1);
    std::uint32_t slot_horizon = horizon;

    for (const std::size_t group_index : slots[slot]) {
      const PendingGroup& group = groups[group_index];
      if (group.bytes == 0 || group.bytes % 4 != 0) {
        return std::unexpected(CompileError::graph(
            fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
      }
      const std::uint32_t words = group.bytes / 4;

      const Allocation* source =
          source_region(index.at(group.tensor, group.source), phase,
                        available_before_phase.contains(Holding{group.tensor, group.source}));
      if (source == nullptr) {
        return std::unexpected(
            CompileError::memory(fmt::format("missing source allocation for tensor {} on tile {}",
                                             group.tensor.value, group.source)));
      }
      // A send longer than its region would read past it into neighbouring data.
      if (group.bytes > source->size) {
        return std::unexpected(region_too_small(group.tensor, group.bytes, *source, group.source));
      }

      std::vector<std::uint32_t> destination_addresses;
      destination_addresses.reserve(group.destinations.size());
      for (const std::uint16_t destination : group.destinations) {
        const Allocation* staging = staging_region(index.at(group.tensor, destination), phase);
        if (staging == nullptr) {
          return std::unexpected(CompileError::memory(
              fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor.value,
                          destination)));
        }
        // A receive longer than its region would overwrite neighbouring data.
        if (group.bytes > staging->size) {
          return std::unexpected(
              region_too_small(group.tensor, group.bytes, *staging, destination));
        }
        destination_addresses.push_back(staging->address);
      }

      ExchangeRow sender{};
      std::vector<ExchangeRow> receivers;
      if (group.destinations.size() == 1 && schedule_offset == 0) {
        const zel_exchange::Plan plan =
            ZEL_TRY(topology.point_to_point(group.source, group.destinations.front(), words));
        const std::uint16_t source_physical = ZEL_TRY(topology.physical(group.source));
        sender = plan.sender;
        receivers.push_back(
            ZEL_TRY(zel_exchange::finalize_point_receiver(plan.receiver, source_physical)));
      } else {
        zel_exchange::MulticastPlan plan =
            ZEL_TRY(topology.multicast(group.source, group.destinations, words, 0));
        sender = plan.sender;
        receivers = std::move(plan.receivers);
        ZEL_TRY(zel_exchange::offset_plan(sender, schedule_offset));
        for (ExchangeRow& receiver : receivers) {
          ZEL_TRY(zel_exchange::offset_plan(receiver, schedule_offset));
        }
      }

      ZEL_TRY(zel_exchange::patch_sender_address(sender, source->address));
      for (std::size_t position = 0; position < receivers.size(); ++position) {
        ZEL_TRY(zel_exchange::patch_receiver_address(receivers[position],
                                                     destination_addresses[position]));
      }

      ZEL_DEBUG(kTarget, "lowered multicast rows", {"source", group.source},
                {"destinations", zel_platform::list_field(group.destinations)},
                {"destination_addresses", zel_platform::list_field(destination_addresses)},
                {"sender", zel_platform::display_field(
                               zel_platform::decimal_list(std::span<const std::uint32_t>(sender)))},
                {"receivers", zel_platform::display_field(render_rows(receivers))});

      ZEL_TRY(builders[group.source].append_scheduled_row(sender));
      for (std::size_t position = 0; position < receivers.size(); ++position) {
        ZEL_TRY(builders[group.destinations[position]].append_scheduled_row(receivers[position]));
      }

      std::uint32_t group_cycles = ZEL_TRY(zel_exchange::plan_event_cycles(sender));
      for (const ExchangeRow& receiver : receivers) {
        group_cycles = std::max(group_cycles, ZEL_TRY(zel_exchange::plan_event_cycles(receiver)));
      }
      slot_horizon = std::max(slot_horizon, group_cycles);

      cost.payload_words += words;
      lowered_groups.push_back(LoweredExchangeGroup{
          .source_tile = group.source,
          .destination_tiles = group.destinations,
          .tensor = group.tensor,
          .bytes = group.bytes,
          .addressing = ExchangeAddressing::Absolute,
          .sender = sender,
          .receivers = std::move(receivers),
      });
    }
    horizon = slot_horizon;
  }

  cost.estimated_cycles = horizon;
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  for (auto& [tile, builder] : builders) {
    tile_rows.emplace_hint(tile_rows.end(), tile, ZEL_TRY(std::move(builder).finish(horizon)));
  }
  ZEL_DEBUG(kTarget, "composed exchange programs", {"horizon", horizon},
            {"tile_rows", zel_platform::display_field(render_tile_rows(tile_rows))});

  LoweredExchangePhase lowered{.phase = phase, .epochs = {}, .cost = cost};
  if (!lowered_groups.empty()) {
    lowered.epochs.push_back(LoweredExchangeEpoch{
        .groups = std::move(lowered_groups), .tile_rows = std::move(tile_rows), .cost = cost});
  }
  return lowered;
}

}  // namespace

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  HoldingSet targeted;
  targeted.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!targeted.insert(Holding{transfer.tensor, transfer.destination_tile}).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations) {
  if (left_source == right_source) {
    return true;
  }
  auto contains = [](std::span<const std::uint16_t> tiles, std::uint16_t tile) {
    return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
  };
  if (contains(left_destinations, right_source) || contains(right_destinations, left_source)) {
    return true;
  }
  // The lists need not be sorted here, so the smaller one is looked up in a set
  // of the larger one.
  const bool left_smaller = left_destinations.size() <= right_destinations.size();
  const auto small = left_smaller ? left_destinations : right_destinations;
  const auto large = left_smaller ? right_destinations : left_destinations;
  if (small.size() <= 8) {
    return std::any_of(small.begin(), small.end(),
                       [&](std::uint16_t tile) { return contains(large, tile); });
  }
  const std::unordered_set<std::uint16_t> large_set(large.begin(), large.end());
  return std::any_of(small.begin(), small.end(),
                     [&](std::uint16_t tile) { return large_set.contains(tile); });
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges(
    const zel_exchange::Topology& topology) const {
  if (topology.tile_count() < tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  const AllocationIndex index(allocations);

  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  for (std::size_t position = 0; position < phases.size(); ++position) {
    const Phase::Exchange* exchange = phases[position].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    LoweredExchangePhase result =
        ZEL_TRY(lower_exchange_phase(*this, index, topology, position, exchange->transfers));
    launches += result.cost.launches;
    lowered.push_back(std::move(result));
  }
  ZEL_INFO(kTarget, "lowered exchange schedule", {"phases", lowered.size()},
           {"launches", launches});
  return lowered;
}

}  // namespace zel_compiler
