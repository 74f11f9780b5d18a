// Row editing: slot offsets, address patching and event-cycle counting. Each
// editor checks everything before it writes, so a failure leaves the row as it
// was.

#include "zel_exchange/row_edit.hpp"

#include <algorithm>

#include "zel_exchange/instruction.hpp"
#include "zel_platform/checked.hpp"

namespace zel_exchange {

namespace {

bool is_send(std::uint32_t word) { return (word & 0xF8000000u) == 0x78000000u; }
bool is_pic_delay(std::uint32_t word) { return (word & 0xFC000000u) == 0x60000000u; }

}  // namespace

std::expected<void, ExchangeError> offset_plan(ExchangeRow& row, std::uint32_t cycles) {
  if (cycles == 0) {
    return {};
  }
  if (row[0] != exchange_sync_word) {
    return std::unexpected(ExchangeError::Schedule("plan offset entry"));
  }
  const auto end = std::find(row.begin(), row.end(), return_word);
  if (end == row.end()) {
    return std::unexpected(ExchangeError::Schedule("plan offset return"));
  }
  const auto end_index = static_cast<std::size_t>(end - row.begin());
  if (end_index + 1 > 8 || cycles > max_delay_advance) {
    return std::unexpected(ExchangeError::Schedule("plan offset range"));
  }
  // Words 1..=end move one place up; the new word 1 takes the offset.
  std::copy_backward(row.begin() + 1, end + 1, end + 2);
  row[1] = delay(cycles - 1);
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                        std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address >> 2;
  if (byte_address % 4 != 0 || word_address > 0x3FFFF) {
    return std::unexpected(ExchangeError::Address(byte_address));
  }
  const auto send = std::find_if(row.begin(), row.end(), is_send);
  if (send == row.end()) {
    return std::unexpected(ExchangeError::Address(byte_address));
  }
  // The base word field (bits 20:3); count and direction stay. Continuation
  // sends carry on from the previous send and are left as built.
  *send = (*send & 0xFFE00007u) | (word_address << 3);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                          std::uint32_t byte_address) {
  if (byte_address < receive_window_base || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::Address(byte_address));
  }
  const std::uint32_t window_word = (byte_address - receive_window_base) >> 2;
  if (window_word > 0x1FFF) {
    return std::unexpected(ExchangeError::Address(byte_address));
  }
  const auto pic = std::find_if(row.begin(), row.end(), is_pic_delay);
  if (pic == row.end()) {
    return std::unexpected(ExchangeError::Address(byte_address));
  }
  *pic = (*pic & ~0x15FFFu) | 0x14000u | window_word;
  return {};
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : row) {
    const auto sum = zel_platform::checked_add(total, instruction_advance(word));
    if (!sum) {
      return std::unexpected(ExchangeError::Schedule("plan event horizon overflow"));
    }
    total = *sum;
  }
  return total;
}

}  // namespace zel_exchange
