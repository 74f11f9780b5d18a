#pragma once
// The V217 tile topology and the exchange cycle model: the table from logical
// tiles (the compiler's dense numbering) to physical tiles (the hardware's),
// the signed route displacement between two physical tiles, the send
// direction derived from it, and the cycle offset from a sender's first send
// to the receiver's mux switch. Topology also builds the timed rows of one
// transfer (point_to_point, multicast).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel_exchange/error.hpp"
#include "zel_exchange/row.hpp"

namespace zel_exchange {

/// The number of tiles of the V217 card.
inline constexpr std::uint16_t v217_tile_count = 1472;

struct Topology {
  /// Entry i is the physical tile of logical tile i.
  std::vector<std::uint16_t> logical_to_physical;

  /// The V217 topology: entry i = v217_logical_to_physical(i), i = 0..1471.
  static Topology v217();

  /// The physical tile of `logical`, or ExchangeError::Tile(logical).
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  /// The number of logical tiles.
  std::uint64_t tile_count() const { return logical_to_physical.size(); }

  /// The sender's and the receiver's rows (the receiver in patch form) of a
  /// transfer of `count` words between two distinct logical tiles. Emits the
  /// DEBUG event "assembled point-to-point exchange" on success.
  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                  std::uint16_t receiver_logical,
                                                                  std::uint32_t count) const;

  /// The sender's row and one row per receiver of a transfer of `count` words
  /// whose first send starts `schedule_offset` cycles after its natural start.
  /// Emits the DEBUG event "assembled multicast exchange" on success.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;
};

/// The physical tile of a V217 logical tile (logical tiles taken in pairs, one
/// pair per column position, 23 pairs per block running down and up the rows).
std::uint16_t v217_logical_to_physical(std::uint16_t logical);

/// The signed route displacement between two physical tiles: a multiple of 6
/// plus 1, 2, 4 or 5, never 0.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

/// The send direction from source to destination: 1 when the route
/// displacement is positive, else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

/// The signed cycle offset of the receiver's mux switch relative to the
/// sender's first send word.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace zel_exchange
