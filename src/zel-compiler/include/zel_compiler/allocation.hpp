#pragma once
// Tensor regions in tile memory and the window the allocator may place them in.
//
// An allocation's lifetime (`live_from`, `live_until`) is a pair of phase
// indices read three ways: the allocator treats it as the half-open range
// [live_from, live_until); the exchange lowering counts an earlier staging
// region as holding its tensor at exchange phase p when live_from <= p <
// live_until; the compute lowering reads a staging region at compute phase p
// when live_from < p <= live_until. A home region holds its tensor at every
// exchange phase.

#include <cstdint>
#include <optional>
#include <string>

#include "zel_compiler/ids.hpp"

namespace zel_compiler {

/// What a region is for: the tensor's own region on the tile, or the region
/// that receives the tensor during one exchange phase.
class AllocationKind {
 public:
  enum class Variant : std::uint8_t { Home, ExchangeStaging };

  /// The default kind is `Home`.
  constexpr AllocationKind() = default;

  static constexpr AllocationKind home() { return AllocationKind(); }
  static constexpr AllocationKind exchange_staging(std::uint64_t phase) {
    AllocationKind kind;
    kind.variant_ = Variant::ExchangeStaging;
    kind.phase_ = phase;
    return kind;
  }

  constexpr Variant variant() const { return variant_; }
  constexpr bool is_home() const { return variant_ == Variant::Home; }
  constexpr bool is_exchange_staging() const { return variant_ == Variant::ExchangeStaging; }
  /// The exchange phase of a staging region; none for a home region.
  constexpr std::optional<std::uint64_t> staging_phase() const {
    if (variant_ == Variant::ExchangeStaging) {
      return phase_;
    }
    return std::nullopt;
  }

  /// `Home` or `ExchangeStaging { phase: 3 }`.
  std::string debug() const;

  /// Same variant and, for staging regions, the same phase.
  friend constexpr bool operator==(const AllocationKind&, const AllocationKind&) = default;

 private:
  Variant variant_ = Variant::Home;
  std::uint64_t phase_ = 0;  // always 0 for Home, so the defaulted comparison is exact
};

/// One tensor region in one tile's memory.
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  AllocationKind kind;

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

/// Search direction of the allocator inside its window.
enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // upwards from the window's base
  High = 1,  // downwards from its limit
};

/// The window the allocator may use.
struct MemoryConstraint {
  std::uint32_t base = 0;       // lowest usable address
  std::uint32_t limit = 0;      // first address past the window
  std::uint32_t alignment = 0;  // address step; a power of two
  MemoryPlacement placement = MemoryPlacement::Low;

  friend bool operator==(const MemoryConstraint&, const MemoryConstraint&) = default;
};

}  // namespace zel_compiler
