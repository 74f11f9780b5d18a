#pragma once
// PlanProgramBuilder: merges the rows of one tile in one exchange epoch into a
// single straight-line exchange program that keeps each row's timing from the
// common sync, and pads it so that it ends at the epoch's horizon.

#include <cstdint>
#include <expected>
#include <vector>

#include "zel_exchange/error.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_exchange/row.hpp"

namespace zel_exchange {

struct PlanProgramBuilder {
  /// The program so far: sync 3, then the bodies of the rows appended so far.
  std::vector<std::uint32_t> words{exchange_sync_word};
  /// The event cycles of `words`.
  std::uint32_t event_cycles = 0;

  /// Appends the body of a row (without its sync and return word), shortening
  /// its first timed word so the row keeps its absolute timing. Rows are
  /// appended in time order; a row whose first event would start before the
  /// program's earlier events end is refused. The builder is left unchanged on
  /// every failure.
  [[nodiscard]] std::expected<void, ExchangeError> append_scheduled_row(const ExchangeRow& row);

  /// Pads the program with delays up to `horizon` cycles and appends the
  /// return word. Paddings above one delay word's reach take several delay
  /// words, so the program always ends exactly at the horizon.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish(
      std::uint32_t horizon) &&;

  friend bool operator==(const PlanProgramBuilder&, const PlanProgramBuilder&) = default;
};

}  // namespace zel_exchange
