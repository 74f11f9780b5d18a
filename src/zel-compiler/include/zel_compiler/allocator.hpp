#pragma once
// The first-fit tile-memory allocator, and the index through which the
// lowering finds a tensor's regions on a tile.

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>
#include <vector>

#include "zel_compiler/allocation.hpp"
#include "zel_compiler/error.hpp"
#include "zel_compiler/ids.hpp"

namespace zel_compiler {

/// Chooses an address for a new `size`-byte region on `tile`, live over the
/// half-open phase range [live_from, live_until), inside `constraint`'s window
/// and clear of every region in `allocations` on the same tile whose lifetime
/// overlaps. First fit: the highest (High) or lowest (Low) aligned address.
/// Does not record the region.
[[nodiscard]] std::expected<std::uint32_t, CompileError> find_free_region(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::uint64_t live_from, std::uint64_t live_until, const MemoryConstraint& constraint);

/// The smallest multiple of `alignment` not below `value`. Fails with a memory
/// error for alignment 0 ("invalid allocation constraint") or when the result
/// does not fit in 32 bits ("allocation address overflow").
[[nodiscard]] std::expected<std::uint32_t, CompileError> align_u32(std::uint32_t value,
                                                                   std::uint32_t alignment);

/// The schedule's allocations grouped by (tensor, tile), each list in schedule
/// order. Refers to the caller's records, which must outlive the index. Only
/// looked up, so no result depends on hash order.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  /// The regions of `tensor` on `tile` in schedule order; empty when none.
  std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const;

  /// The address of the first home region of `tensor` on `tile`, or
  /// "missing home allocation for tensor {} on tile {}".
  [[nodiscard]] std::expected<std::uint32_t, CompileError> home_address(TensorId tensor,
                                                                        std::uint16_t tile) const;

  /// Where a kernel call at phase `compute_phase` reads `tensor` on `tile`: the
  /// first staging region (of any phase) with live_from < compute_phase <=
  /// live_until, else the home region.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> compute_input_address(
      TensorId tensor, std::uint16_t tile, std::uint64_t compute_phase) const;

 private:
  struct Key {
    TensorId tensor;
    std::uint16_t tile = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  std::unordered_map<Key, std::vector<const Allocation*>, KeyHash> by_location_;
};

}  // namespace zel_compiler
