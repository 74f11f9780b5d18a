// Merging one tile's rows into its exchange program. Each row is timed from
// the common sync; appending it after earlier rows shortens its first timed
// word by the cycles the program already takes, so its events keep their
// absolute cycles.

#include "zel_exchange/program_builder.hpp"

#include <algorithm>

#include "zel_exchange/row_edit.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"

namespace zel_exchange {

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(
    const ExchangeRow& row) {
  if (row[0] != exchange_sync_word) {
    return std::unexpected(ExchangeError::Schedule("exchange row entry"));
  }
  const auto end = std::find(row.begin(), row.end(), return_word);
  if (end == row.end()) {
    return std::unexpected(ExchangeError::Schedule("exchange row return"));
  }
  // Everything is computed on a copy of the body and committed at the end, so
  // a failure leaves the builder as it was.
  std::vector<std::uint32_t> body(row.begin() + 1, end);

  if (event_cycles > 0) {
    const auto first_timed = std::find_if(body.begin(), body.end(), [](std::uint32_t word) {
      return instruction_advance(word) != 0;
    });
    if (first_timed == body.end()) {
      return std::unexpected(ExchangeError::Schedule("exchange row has no timed event"));
    }
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    if (first_advance <= event_cycles) {
      return std::unexpected(ExchangeError::Schedule("overlapping tile exchange roles"));
    }
    ZEL_TRY(set_instruction_advance(*first_timed, first_advance - event_cycles));
  }

  const std::uint32_t program_cycles = ZEL_TRY(plan_event_cycles(words));
  const std::uint32_t body_cycles = ZEL_TRY(plan_event_cycles(body));
  const auto total = zel_platform::checked_add(program_cycles, body_cycles);
  if (!total) {
    return std::unexpected(ExchangeError::Schedule("plan event horizon overflow"));
  }

  words.insert(words.end(), body.begin(), body.end());
  event_cycles = *total;
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(
    std::uint32_t horizon) && {
  if (horizon < event_cycles) {
    return std::unexpected(ExchangeError::Schedule("plan horizon precedes tile events"));
  }
  // One delay word reaches max_delay_advance cycles; longer paddings take
  // several, each as long as it can be, the last with the rest.
  std::uint32_t padding = horizon - event_cycles;
  while (padding > 0) {
    const std::uint32_t advance = std::min(padding, max_delay_advance);
    words.push_back(delay(advance - 1));
    padding -= advance;
  }
  words.push_back(return_word);
  return std::move(words);
}

}  // namespace zel_exchange
