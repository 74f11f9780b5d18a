#pragma once
// Exchange rows: one tile's timed words for one transfer, as a fixed array of
// nine words. Word 0 is sync 3, then the timed words in time order, then the
// return word, then zeros. The row builders live on Topology (topology.hpp);
// the row editors in row_edit.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "zel_exchange/error.hpp"

namespace zel_exchange {

inline constexpr std::size_t exchange_row_words = 9;

using ExchangeRow = std::array<std::uint32_t, exchange_row_words>;

/// A point-to-point transfer: the sender's row and the receiver's row in patch
/// form (word 0 is the patch index of the word that takes the sender's mux;
/// finalize_point_receiver turns it into a normal row).
struct Plan {
  ExchangeRow sender;
  ExchangeRow receiver;

  friend bool operator==(const Plan&, const Plan&) = default;
};

/// A multicast transfer: the sender's row and one complete row per receiver,
/// in the order of the receiver list.
struct MulticastPlan {
  ExchangeRow sender;
  std::vector<ExchangeRow> receivers;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

/// Success when `count` lies in 1..=4148, else ExchangeError::Count(count).
[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count);

/// Turns a receiver row in patch form into a normal row: drops the patch index
/// (word 0), shifts the rest down with a zero after it, and writes
/// `source_physical` into the mux field (low 13 bits) of the word the index
/// names. Fails with Schedule("point receiver patch index") when the index is
/// 8 or more or the source does not fit 13 bits.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(
    const ExchangeRow& row, std::uint16_t source_physical);

}  // namespace zel_exchange
