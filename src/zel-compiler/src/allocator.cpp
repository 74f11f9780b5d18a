// The first-fit allocator and the allocation index.
//
// The allocator walks candidate addresses one alignment step apart from one
// end of the window and returns the first that clears every region of the same
// tile whose lifetime overlaps; it keeps no free list, so a call costs
// O(candidates x regions), which is fine for the hand-made schedules it serves.

#include "zel_compiler/allocator.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"

namespace zel_compiler {
namespace {

CompileError invalid_constraint() { return CompileError::memory("invalid allocation constraint"); }

// Whether [address, address + size) on `tile` over [live_from, live_until)
// clears every existing region. The caller guarantees address + size fits.
bool region_fits(std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t address,
                 std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until) {
  const std::uint32_t end = address + size;
  for (const Allocation& other : allocations) {
    if (other.tile != tile || live_from >= other.live_until || other.live_from >= live_until) {
      continue;
    }
    // A region whose end would pass the 32-bit range is taken to end at its top.
    const std::uint32_t other_end = zel_platform::checked_add(other.address, other.size)
                                        .value_or(std::numeric_limits<std::uint32_t>::max());
    if (other.address >= end || address >= other_end) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::expected<std::uint32_t, CompileError> align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) {
    return std::unexpected(invalid_constraint());
  }
  const std::uint64_t rounded =
      (static_cast<std::uint64_t>(value) + alignment - 1) / alignment * alignment;
  if (rounded > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CompileError::memory("allocation address overflow"));
  }
  return static_cast<std::uint32_t>(rounded);
}

std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            std::uint64_t live_from,
                                                            std::uint64_t live_until,
                                                            const MemoryConstraint& constraint) {
  if (size == 0 || live_from >= live_until || !std::has_single_bit(constraint.alignment) ||
      constraint.base >= constraint.limit || size > constraint.limit - constraint.base) {
    return std::unexpected(invalid_constraint());
  }
  const std::uint32_t alignment = constraint.alignment;
  // The highest start that still ends inside the window; no underflow after the checks above.
  const std::uint32_t last_start = constraint.limit - size;

  if (constraint.placement == MemoryPlacement::High) {
    std::uint32_t candidate = last_start & ~(alignment - 1);
    while (candidate >= constraint.base) {
      if (region_fits(allocations, tile, candidate, size, live_from, live_until)) {
        return candidate;
      }
      if (candidate < alignment) {
        break;
      }
      candidate -= alignment;
    }
  } else {
    std::uint32_t candidate = ZEL_TRY(align_u32(constraint.base, alignment));
    while (candidate <= last_start) {
      if (region_fits(allocations, tile, candidate, size, live_from, live_until)) {
        return candidate;
      }
      const auto next = zel_platform::checked_add(candidate, alignment);
      if (!next.has_value()) {
        return std::unexpected(CompileError::memory("allocation address overflow"));
      }
      candidate = *next;
    }
  }
  return std::unexpected(
      CompileError::memory(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}", size,
                                       tile, constraint.base, constraint.limit)));
}

std::size_t AllocationIndex::KeyHash::operator()(const Key& key) const noexcept {
  return tensor_tile_hash(key.tensor, key.tile);
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
  by_location_.reserve(allocations.size());
  for (const Allocation& allocation : allocations) {
    by_location_[Key{allocation.tensor, allocation.tile}].push_back(&allocation);
  }
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const auto found = by_location_.find(Key{tensor, tile});
  if (found == by_location_.end()) {
    return {};
  }
  return found->second;
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor,
                                                                         std::uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_home()) {
      return allocation->address;
    }
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, std::uint64_t compute_phase) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_exchange_staging() && allocation->live_from < compute_phase &&
        compute_phase <= allocation->live_until) {
      return allocation->address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace zel_compiler
