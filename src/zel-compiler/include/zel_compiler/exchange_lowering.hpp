#pragma once
// Building blocks of the exchange lowering that are useful on their own: the
// checks of one exchange phase's transfers and the slot-conflict rule between
// two multicast groups. The lowering itself is Schedule::lower_exchanges.

#include <cstdint>
#include <expected>
#include <span>

#include "zel_compiler/error.hpp"
#include "zel_compiler/schedule.hpp"

namespace zel_compiler {

/// Checks one exchange phase's transfers in order: each must have distinct
/// endpoints and a non-zero byte count ("invalid exchange transfer"), and no
/// tile may receive the same tensor twice ("multiple sends target one tensor
/// region in an epoch").
[[nodiscard]] std::expected<void, CompileError> validate_transfers(
    std::span<const Transfer> transfers);

/// True when the two groups cannot share a slot: some tile takes part in both,
/// as sender or as receiver.
bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations);

}  // namespace zel_compiler
