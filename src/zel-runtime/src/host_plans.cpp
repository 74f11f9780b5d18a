// Host phase plans: placement of one tile's host phase programs, packet blocks,
// run descriptor tables and run state, and the writer that fills the tile's
// plan region with them. Placement and writing both derive each phase's words
// from host_phase_instructions, so they agree by construction.

#include "zel_runtime/host_plans.hpp"

#include <algorithm>
#include <map>

#include "zel_exchange/host_packet.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"
#include "zel_runtime/tile_image.hpp"

namespace zel_runtime {

using zel_platform::checked_add;
using zel_platform::checked_mul;

namespace {

// Rounds up to a power of two, for example 0x102 to alignment 4 gives 0x104. Yields nullopt when
// value + alignment − 1 passes 32 bits.
std::optional<std::uint32_t> checked_align(std::uint32_t value, std::uint32_t alignment) {
  const auto sum = checked_add(value, alignment - 1);
  if (!sum) {
    return std::nullopt;
  }
  return *sum & ~(alignment - 1);
}

}  // namespace

// A tile takes part in a transfer's phase when it is the transfer's own tile or that tile's xreq
// tile. If the transfer's tile has no host hierarchy, the transfer is active on no tile instead of
// failing.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  const auto hierarchy = zel_exchange::host_hierarchy(transfer.physical_tile);
  if (!hierarchy) {
    return false;
  }
  return physical_tile == transfer.physical_tile || physical_tile == hierarchy->xreq_physical_tile;
}

// Tile-to-host programs also receive host_close_packet_address. Both kinds are assembled against
// packet_address.
std::expected<zel_exchange::TileToHostProgram, Error> host_target_program(
    const StaticHostTransfer& transfer, std::uint32_t packet_address) {
  if (transfer.direction == HostDirection::ToHost) {
    return ZEL_TRY(zel_exchange::assemble_tile_to_host_target_program(
        transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
        packet_address, host_close_packet_address));
  }
  return ZEL_TRY(zel_exchange::assemble_host_to_tile_target_program(
      transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
      packet_address));
}

// Chooses one of four programs for this tile's part in the transfer. A tile that is both target
// and xreq gets the combined program; an xreq-only tile gets the xreq program; a target-only tile
// gets the target program. A tile that is neither gets the follower, which has no packet words.
std::expected<HostPhaseInstructions, Error> host_phase_instructions(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, std::uint32_t packet_address) {
  // The target's packet starts two words past packet_address, which is where the combined packet
  // places it after its {1, 0} header.
  const auto target_packet_address = checked_add(packet_address, std::uint32_t{8});
  if (!target_packet_address) {
    return fail("static host packet address overflow");
  }
  auto target = ZEL_TRY(host_target_program(transfer, *target_packet_address));
  // Unlike host_phase_is_active, this treats a missing hierarchy as an error.
  const auto hierarchy = ZEL_TRY(zel_exchange::host_hierarchy(transfer.physical_tile));
  const bool is_target = physical_tile == transfer.physical_tile;
  const bool is_request = physical_tile == hierarchy.xreq_physical_tile;

  HostPhaseInstructions phase;
  if (is_target && is_request) {
    phase.instructions = ZEL_TRY(zel_exchange::wrap_combined_host_operation(
        transfer.physical_tile, target.instructions, packet_address));
    std::vector<std::uint32_t> packet{1, 0};
    packet.insert(packet.end(), target.packet_words.begin(), target.packet_words.end());
    phase.packet_words = std::move(packet);
  } else if (is_request) {
    auto xreq =
        ZEL_TRY(zel_exchange::assemble_host_xreq_program(transfer.physical_tile, packet_address));
    phase.instructions =
        ZEL_TRY(zel_exchange::wrap_host_xreq_operation(physical_tile, xreq.instructions));
    phase.packet_words = std::move(xreq.packet_words);
  } else if (is_target) {
    phase.instructions =
        ZEL_TRY(zel_exchange::wrap_host_target_operation(physical_tile, target.instructions));
    phase.packet_words = std::move(target.packet_words);
  } else {
    phase.instructions.assign(follower_program.begin(), follower_program.end());
  }
  return phase;
}

// A row has seven words: plan address; staged-copy destination, source and word count; then
// packet-copy destination, source and word count. The staged-copy words stay zero on other tiles
// and for transfers that are not staged.
DescriptorRow descriptor_row(std::uint16_t physical_tile, const StaticHostTransfer& transfer,
                             std::uint32_t plan_address, const HostPacketCopy& packet_copy) {
  DescriptorRow row{plan_address,     0, 0, 0, packet_copy.destination, packet_copy.source,
                    packet_copy.words};
  // The staged copy is the target tile's job alone.
  if (physical_tile == transfer.physical_tile && transfer.copy_destination) {
    row[1] = *transfer.copy_destination;
    row[2] = transfer.tile_address;
    row[3] = transfer.bytes >> 2;
  }
  return row;
}

// The sum is taken in 64 bits so it cannot wrap. A block that ends exactly at the close packet is
// allowed.
std::expected<void, Error> check_host_packet_block(std::size_t transfer_index,
                                                   std::uint32_t destination, std::uint32_t bytes) {
  // The copied packet words must stay below the close packet, which the
  // tile-to-host programs keep at 0x50160.
  if (std::uint64_t{destination} + bytes > host_close_packet_address) {
    return fail("host phase {} packet block of {} bytes exceeds the packet area", transfer_index,
                bytes);
  }
  return {};
}

// Lays out, after plan_end: the follower (8-aligned), each distinct phase program (8-aligned),
// each distinct packet block (4-aligned), the run descriptor tables (4-aligned) and 8 bytes of run
// state. end is the first byte after all of these. Each output vector holds one entry per
// transfer.
std::expected<TileHostPlans, Error> place_tile_host_plans(
    const zel_compiler::LoweredTileProgram& program, const zel_exchange::Topology& topology,
    std::uint32_t plan_end, std::span<const StaticHostTransfer> transfers,
    std::span<const StaticHostTransfer> inputs) {
  const auto physical = ZEL_TRY(topology.physical(program.tile));
  // The follower is placed only when there are host phases to follow.
  std::uint32_t follower_address = plan_end;
  std::uint32_t cursor = plan_end;
  // With no transfers, nothing is reserved for the follower and follower_address stays plan_end,
  // unaligned.
  if (!transfers.empty()) {
    const auto follower = checked_align(plan_end, 8);
    const auto after_follower =
        follower ? checked_add(*follower, static_cast<std::uint32_t>(follower_program.size() * 4))
                 : std::nullopt;
    if (!after_follower) {
      return fail("static host plan address overflow");
    }
    follower_address = *follower;
    cursor = *after_follower;
  }

  TileHostPlans plans;
  plans.addresses.reserve(transfers.size());
  plans.packet_copies.reserve(transfers.size());
  std::map<std::vector<std::uint32_t>, std::uint32_t> instruction_addresses;
  std::map<std::vector<std::uint32_t>, std::uint32_t> packet_addresses;

  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const auto& transfer = transfers[index];
    // Inactive transfers run the shared follower and copy no packet.
    if (!host_phase_is_active(physical, transfer)) {
      plans.addresses.push_back(follower_address);
      plans.packet_copies.emplace_back(std::nullopt);
      continue;
    }
    // Programs are assembled for a packet at host_packet_base.
    auto phase = ZEL_TRY(host_phase_instructions(physical, transfer, host_packet_base));
    // Active tiles always receive packet words from host_phase_instructions, so this fails only if
    // the two activity tests stop agreeing.
    if (!phase.packet_words) {
      return fail("active host phase has no packet");
    }

    std::uint32_t program_address = 0;
    // Identical instruction words share one address. A later transfer whose program matches an
    // earlier one reuses that address and takes no extra space.
    if (const auto found = instruction_addresses.find(phase.instructions);
        found != instruction_addresses.end()) {
      program_address = found->second;
    } else {
      const auto aligned = checked_align(cursor, 8);
      const auto byte_count =
          checked_mul(ZEL_TRY(narrow<std::uint32_t>(phase.instructions.size())), std::uint32_t{4});
      if (!byte_count) {
        return fail("static host plan address overflow");
      }
      const auto next = aligned ? checked_add(*aligned, *byte_count) : std::nullopt;
      if (!next) {
        return fail("static host plan address overflow");
      }
      program_address = *aligned;
      cursor = *next;
      // The words are moved into the map key; phase.instructions is not read again.
      instruction_addresses.emplace(std::move(phase.instructions), program_address);
    }
    plans.addresses.push_back(program_address);

    const auto words = ZEL_TRY(narrow<std::uint32_t>(phase.packet_words->size()));
    const auto packet_bytes = checked_mul(words, std::uint32_t{4});
    if (!packet_bytes) {
      return fail("host packet size overflow");
    }
    std::uint32_t source = 0;
    // Packet blocks are shared the same way, keyed by their words.
    if (const auto found = packet_addresses.find(*phase.packet_words);
        found != packet_addresses.end()) {
      source = found->second;
    } else {
      const auto aligned = checked_align(cursor, 4);
      const auto next = aligned ? checked_add(*aligned, *packet_bytes) : std::nullopt;
      if (!next) {
        return fail("static host packet address overflow");
      }
      source = *aligned;
      cursor = *next;
      packet_addresses.emplace(std::move(*phase.packet_words), source);
    }

    const auto target_hierarchy = ZEL_TRY(zel_exchange::host_hierarchy(transfer.physical_tile));
    // A target tile whose xreq is a different tile copies its packet to
    // host_target_packet_address. Combined tiles and xreq-only tiles use host_packet_base.
    const bool separate_target = physical == transfer.physical_tile &&
                                 transfer.physical_tile != target_hierarchy.xreq_physical_tile;
    const std::uint32_t destination =
        separate_target ? host_target_packet_address : host_packet_base;

    ZEL_TRY(check_host_packet_block(index, destination, *packet_bytes));
    plans.packet_copies.emplace_back(HostPacketCopy{source, destination, words});
  }

  // A run is a maximal stretch of consecutive active transfers. Runs are found separately among
  // the inputs and among the outputs, so no run spans both. Each run's table sits at its first
  // index with one row per transfer, and the other indices stay nullopt. Example: active inputs 0
  // and 1, inactive input 2 and active output 3 give a two-row table at 0 and a one-row table at
  // 3.
  plans.run_tables.assign(transfers.size(), std::nullopt);
  // transfers is taken to begin with the inputs; min keeps the split point inside it.
  const std::size_t input_count = std::min(inputs.size(), transfers.size());
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, input_count},
                                                        {input_count, transfers.size()}};
  for (const auto& [range_start, range_end] : ranges) {
    std::size_t index = range_start;
    while (index < range_end) {
      if (plans.packet_copies[index] == std::nullopt) {
        ++index;
        continue;
      }
      const std::size_t start = index;
      while (index < range_end && plans.packet_copies[index].has_value()) {
        ++index;
      }
      const auto run_length = ZEL_TRY(narrow<std::uint32_t>(index - start));
      const auto table_bytes = checked_mul(run_length, descriptor_row_bytes);
      if (!table_bytes) {
        return fail("static host run descriptor size overflow");
      }
      const auto aligned = checked_align(cursor, 4);
      const auto next = aligned ? checked_add(*aligned, *table_bytes) : std::nullopt;
      if (!next) {
        return fail("static host run descriptor address overflow");
      }
      plans.run_tables[start] = *aligned;
      cursor = *next;
    }
  }

  // Eight bytes of run state, 4-aligned, close the layout.
  const auto run_state = checked_align(cursor, 4);
  const auto end = run_state ? checked_add(*run_state, std::uint32_t{8}) : std::nullopt;
  if (!end) {
    return fail("static host run state address overflow");
  }
  plans.run_state = *run_state;
  plans.end = *end;
  return plans;
}

// Only the errors matter here. Each target program is built at host_target_packet_address and then
// dropped, and each transfer's tile must have a hierarchy.
std::expected<void, Error> verify_host_transfers(std::span<const StaticHostTransfer> transfers) {
  for (const auto& transfer : transfers) {
    const auto packet_address = host_target_packet_address;
    ZEL_TRY(host_target_program(transfer, packet_address));
    ZEL_TRY(zel_exchange::host_hierarchy(transfer.physical_tile));
  }
  return {};
}

// Fills the plan region from a layout that place_tile_host_plans made for the same tile. All
// inactive transfers point at the follower, so it is written once. When transfers_verified is
// false, the first inactive transfer goes through host_phase_instructions: its follower output is
// written and its assembly checks still run.
std::expected<void, Error> write_static_host_plans(std::uint16_t physical_tile,
                                                   const StaticHostPacketLayout& layout,
                                                   std::span<std::uint8_t> plan_region,
                                                   bool transfers_verified) {
  const auto& transfers = layout.transfers;
  // Each of the three per-transfer vectors must have one entry per transfer.
  if (layout.plan_addresses.size() != transfers.size() ||
      layout.packet_copies.size() != transfers.size() ||
      layout.run_tables.size() != transfers.size()) {
    return fail("host plan layout does not match the host transfers");
  }

  bool follower_written = false;
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const auto& transfer = transfers[index];
    const bool active = host_phase_is_active(physical_tile, transfer);
    if (!active && follower_written) {
      continue;
    }
    if (!active && transfers_verified) {
      ZEL_TRY(write_plan_words(plan_region, layout.plan_addresses[index], follower_program));
      follower_written = true;
      continue;
    }
    const auto phase = ZEL_TRY(host_phase_instructions(physical_tile, transfer, host_packet_base));
    ZEL_TRY(write_plan_words(plan_region, layout.plan_addresses[index], phase.instructions));
    // Only the follower lacks packet words. Every inactive transfer shares its address, so later
    // inactive transfers are skipped.
    if (!phase.packet_words) {
      follower_written = true;
      continue;
    }
    const auto& copy = layout.packet_copies[index];
    if (!copy) {
      return fail("active host phase has no packet copy");
    }
    // The word count must match what placement reserved, or the words would spill into the next
    // block.
    if (phase.packet_words->size() != copy->words) {
      return fail("host packet copy size changed after layout");
    }
    ZEL_TRY(write_plan_words(plan_region, copy->source, *phase.packet_words));
  }

  // Rows are gathered from a table's first transfer onward, as long as the following transfers
  // stay active and start no table of their own. This rebuilds the runs that placement found,
  // including its split between inputs and outputs.
  for (std::size_t first = 0; first < transfers.size(); ++first) {
    const auto& table = layout.run_tables[first];
    if (!table) {
      continue;
    }
    std::vector<std::uint32_t> words;
    for (std::size_t k = first;
         k < transfers.size() && (k == first || !layout.run_tables[k].has_value()) &&
         host_phase_is_active(physical_tile, transfers[k]);
         ++k) {
      const auto& copy = layout.packet_copies[k];
      if (!copy) {
        return fail("active host run has no packet copy");
      }
      const auto row = descriptor_row(physical_tile, transfers[k], layout.plan_addresses[k], *copy);
      words.insert(words.end(), row.begin(), row.end());
    }
    ZEL_TRY(write_plan_words(plan_region, *table, words));
  }
  return {};
}

namespace {

// The part of the plan region that `size` bytes at tile `address` occupy.
std::expected<std::span<std::uint8_t>, Error> plan_range(std::span<std::uint8_t> plan_region,
                                                         std::uint32_t address,
                                                         std::uint64_t size) {
  // Maps a tile address to an offset in plan_region, which begins at plan_region_base. For
  // example, address plan_region_base + 0x20 with size 16 covers bytes 0x20 to 0x2F. Ranges that
  // start before the base or run past the region's end fail.
  if (address < plan_region_base) {
    return fail("static plan address precedes plan region");
  }
  const auto start = ZEL_TRY(narrow<std::size_t>(address - plan_region_base));
  const auto end = checked_add(std::uint64_t{start}, size);
  if (!end) {
    return fail("static plan range overflow");
  }
  if (*end > plan_region.size()) {
    return fail("static plan exceeds reserved plan region");
  }
  return plan_region.subspan(start, static_cast<std::size_t>(size));
}

}  // namespace

// Fails without writing anything when the range lies outside the plan region.
std::expected<void, Error> write_plan_bytes(std::span<std::uint8_t> plan_region,
                                            std::uint32_t address,
                                            std::span<const std::uint8_t> bytes) {
  const auto target = ZEL_TRY(plan_range(plan_region, address, bytes.size()));
  std::copy(bytes.begin(), bytes.end(), target.begin());
  return {};
}

std::expected<void, Error> write_plan_words(std::span<std::uint8_t> plan_region,
                                            std::uint32_t address,
                                            std::span<const std::uint32_t> words) {
  // Four bytes per word, sized in 64 bits before the range check.
  const auto size = checked_mul(std::uint64_t{words.size()}, std::uint64_t{4});
  if (!size) {
    return fail("static plan range overflow");
  }
  const auto target = ZEL_TRY(plan_range(plan_region, address, *size));
  store_words(target, words);
  return {};
}

}  // namespace zel_runtime
