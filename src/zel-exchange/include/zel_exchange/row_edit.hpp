#pragma once
// Editing exchange rows before they run: shifting a row by a slot's start
// cycle, writing the sender's source address and the receiver's buffer
// address, and counting the cycles a word sequence takes. The editors leave
// the row unchanged when they fail.

#include <cstdint>
#include <expected>
#include <span>

#include "zel_exchange/error.hpp"
#include "zel_exchange/row.hpp"

namespace zel_exchange {

/// First byte address of the receive window.
inline constexpr std::uint32_t receive_window_base = 0x50000;
/// First byte address past the receive window.
inline constexpr std::uint32_t receive_window_end = 0x58000;

/// Delays every event of the row by `cycles` by inserting a delay after the
/// sync. 0 cycles leaves any row as it is.
[[nodiscard]] std::expected<void, ExchangeError> offset_plan(ExchangeRow& row,
                                                             std::uint32_t cycles);

/// Writes the word address of `byte_address` into the base field of the
/// row's first send word.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                                      std::uint32_t byte_address);

/// Writes the receive-window offset of `byte_address` (and the bits 0x14000)
/// into the row's first PIC delay.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                                        std::uint32_t byte_address);

/// The sum of the advances of the words; Schedule("plan event horizon
/// overflow") when it does not fit 32 bits.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> row);

}  // namespace zel_exchange
