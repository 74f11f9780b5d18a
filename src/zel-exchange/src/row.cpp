// Timed rows of one transfer. All tiles of an exchange start at a common
// sync 3; the sender sends from a fixed cycle on and each receiver switches its
// incoming mux to the sender (an XPIC delay naming it) so that the switch ends
// time_to_mux + 1 cycles after the sender's first send begins, then opens its
// receive window (a PIC delay) and finally returns its mux to 0x640. Rows are
// built with empty addresses; row_edit.hpp fills them in.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zel_exchange/instruction.hpp"
#include "zel_exchange/row.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"

namespace zel_exchange {

namespace {

// Physical tiles below this are exchange tiles; from here on the numbers
// belong to the host muxes. Keeping rows to exchange tiles also keeps every
// receiver phase and sender number inside the fields of the delay words.
constexpr std::uint16_t exchange_tile_limit = 0x600;

// The receive bits that a patched PIC delay address carries.
constexpr std::uint32_t receive_address_bits = 0x14000;

// Beyond 52 words the receiver's second XPIC delay carries count - 53.
constexpr std::uint32_t long_receive_count = 53;

// Twice the receiver's tile row: moves its PIC delay two cycles per row.
std::uint32_t receiver_phase(std::uint16_t receiver_physical) {
  return static_cast<std::uint32_t>(receiver_physical >> 6) * 2;
}

// Fills rows from word 0 and leaves zeros after the last word.
class RowWriter {
 public:
  void push(std::uint32_t word) { row_[next_++] = word; }
  const ExchangeRow& row() const { return row_; }

 private:
  ExchangeRow row_{};
  std::size_t next_ = 0;
};

// The sender's row: sync 3, an optional leading delay, the sends, an optional
// trailing delay that makes the timed words last at least 6 cycles, return.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> sender_row(
    std::int64_t sender_delay, std::uint32_t count, std::uint32_t first_direction,
    std::uint32_t continuation_direction) {
  RowWriter writer;
  writer.push(exchange_sync_word);
  if (sender_delay >= 0) {
    writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  }
  writer.push(ZEL_TRY(encode_send(std::min<std::uint32_t>(count, 64) - 1, first_direction, 0)));
  if (count > 64) {
    writer.push(send_off(count - 65, continuation_direction, 0));
  }
  const std::int64_t trailing_delay = 4 - sender_delay - static_cast<std::int64_t>(count);
  if (trailing_delay >= 0) {
    writer.push(delay(static_cast<std::uint32_t>(trailing_delay)));
  }
  writer.push(return_word);
  return writer.row();
}

// The receiver's words after its mux switch, for counts of 2 and more (and 1
// in point-to-point rows): mux back, receive window, the tail delay.
void push_receive_words(RowWriter& writer, std::uint32_t count, std::uint32_t phase,
                        std::uint32_t address_bits) {
  if (count < 52) {
    writer.push(delay_xpic(count - 1, 0, idle_mux));
    writer.push(delay_pic(51 - count + phase, 0, 0) | address_bits);
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(phase + 50, 0, 0) | address_bits);
    writer.push(delay_xpic(0, 0, idle_mux));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(phase + 51, 0, 0) | address_bits);
    writer.push(delay_xpic(count - long_receive_count, 0, idle_mux));
    writer.push(delay(56));
  }
}

[[nodiscard]] std::expected<std::uint16_t, ExchangeError> exchange_tile(const Topology& topology,
                                                                        std::uint16_t logical) {
  const std::uint16_t physical = ZEL_TRY(topology.physical(logical));
  if (physical >= exchange_tile_limit) {
    return std::unexpected(ExchangeError::Tile(logical));
  }
  return physical;
}

}  // namespace

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > max_exchange_count) {
    return std::unexpected(ExchangeError::Count(count));
  }
  return {};
}

std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                  std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= 8 || source_physical > 0x1FFF) {
    return std::unexpected(ExchangeError::Schedule("point receiver patch index"));
  }
  ExchangeRow result{};
  std::copy(row.begin() + 1, row.end(), result.begin());
  result[patch_index] = (result[patch_index] & ~0x1FFFu) | source_physical;
  return result;
}

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  ZEL_TRY(validate_count(count));
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::DuplicateTile());
  }
  const std::uint16_t sender = ZEL_TRY(exchange_tile(*this, sender_logical));
  const std::uint16_t receiver = ZEL_TRY(exchange_tile(*this, receiver_logical));

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux_time = time_to_mux(sender, receiver);
  const std::uint32_t phase = receiver_phase(receiver);

  const std::int64_t sender_delay = 111 - static_cast<std::int64_t>(mux_time);
  if (sender_delay < -1 || sender_delay > 0x7FFFF) {
    return std::unexpected(ExchangeError::Schedule("sender delay"));
  }

  Plan plan{};
  plan.sender = ZEL_TRY(sender_row(sender_delay, count, send_direction, send_direction));

  // Patch form: word 0 names the word whose mux field takes the sender.
  RowWriter writer;
  writer.push(1);
  writer.push(exchange_sync_word);
  writer.push(delay_xpic(112, 0, 0));
  push_receive_words(writer, count, phase, 0);
  writer.push(return_word);
  plan.receiver = writer.row();

  ZEL_DEBUG("zel_exchange", "assembled point-to-point exchange", {"sender_logical", sender_logical},
            {"receiver_logical", receiver_logical}, {"count", count});
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  ZEL_TRY(validate_count(count));
  const std::uint16_t source_physical = ZEL_TRY(exchange_tile(*this, sender_logical));

  if (receiver_logical.empty()) {
    return std::unexpected(ExchangeError::ReceiverSet());
  }
  // The receivers must be distinct from each other and from the sender, and
  // each must be an exchange tile.
  std::vector<std::uint16_t> used(receiver_logical.begin(), receiver_logical.end());
  used.push_back(sender_logical);
  std::sort(used.begin(), used.end());
  if (std::adjacent_find(used.begin(), used.end()) != used.end()) {
    return std::unexpected(ExchangeError::ReceiverSet());
  }
  std::vector<std::uint16_t> receivers_physical;
  receivers_physical.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const auto physical = exchange_tile(*this, receiver);
    if (!physical) {
      return std::unexpected(ExchangeError::ReceiverSet());
    }
    receivers_physical.push_back(*physical);
  }

  std::vector<std::int32_t> mux_times;
  mux_times.reserve(receivers_physical.size());
  for (const std::uint16_t receiver : receivers_physical) {
    mux_times.push_back(time_to_mux(source_physical, receiver));
  }
  const std::int32_t minimum_mux = *std::min_element(mux_times.begin(), mux_times.end());

  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const auto start_cycle = zel_platform::checked_add(natural_start, schedule_offset);
  if (!start_cycle || *start_cycle > 4095) {
    return std::unexpected(ExchangeError::Schedule("multicast start cycle"));
  }

  const std::int64_t sender_delay = static_cast<std::int64_t>(*start_cycle) - 1;
  const std::uint32_t send_direction =
      receivers_physical.size() == 1 ? direction(source_physical, receivers_physical[0]) : 3u;

  MulticastPlan plan{};
  // The continuation send always goes in direction 3.
  plan.sender = ZEL_TRY(sender_row(sender_delay, count, send_direction, 3));

  plan.receivers.reserve(receivers_physical.size());
  for (std::size_t i = 0; i < receivers_physical.size(); ++i) {
    const std::int64_t receive_cycle = static_cast<std::int64_t>(mux_times[i]) + *start_cycle;
    if (receive_cycle < 0 || receive_cycle > 4095) {
      return std::unexpected(ExchangeError::Schedule("multicast receive cycle"));
    }
    const std::uint32_t phase = receiver_phase(receivers_physical[i]);
    RowWriter writer;
    writer.push(exchange_sync_word);
    writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
    if (count == 1) {
      // A one-word row leaves its mux on the sender.
      writer.push(delay_pic(phase + 51, 0, 0) | receive_address_bits);
      writer.push(delay(5));
    } else {
      push_receive_words(writer, count, phase, receive_address_bits);
    }
    writer.push(return_word);
    plan.receivers.push_back(writer.row());
  }

  ZEL_DEBUG("zel_exchange", "assembled multicast exchange", {"sender_logical", sender_logical},
            {"receiver_logical", zel_platform::list_field(receiver_logical)}, {"count", count},
            {"schedule_offset", schedule_offset});
  return plan;
}

}  // namespace zel_exchange
