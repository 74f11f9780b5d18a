#pragma once
// Tile instruction words: the encoders of every word the system places in
// exchange programs, host-transfer programs and the generated control program,
// the advance (cycles in a timed sequence) of a word, and the rewriting of a
// delay word's advance.
//
// The plain encoders never fail: delay, send_off, delay_pic and delay_xpic mask
// each argument to its field; br_m, setzi_m and put_special_from_m8 do not mask
// at all, so their callers keep the operands inside the fields. The encode_
// encoders check their operands and fail with ExchangeError::Schedule.

#include <cstdint>
#include <expected>

#include "zel_exchange/error.hpp"

namespace zel_exchange {

/// br_m(10): ends every exchange row, merged exchange program and host-transfer
/// program.
inline constexpr std::uint32_t return_word = 0x43A00000;
/// sync(3): the first word of every exchange row and merged exchange program.
inline constexpr std::uint32_t exchange_sync_word = 0x41800003;
/// The incoming-mux value of a tile that listens to no sender.
inline constexpr std::uint32_t idle_mux = 0x640;
/// The largest advance a single delay word can hold (its 19-bit field + 1).
inline constexpr std::uint32_t max_delay_advance = 0x80000;

constexpr std::uint32_t sync(std::uint8_t selector) { return 0x41800000u | selector; }

constexpr std::uint32_t sans(std::uint8_t selector) { return 0x40C00000u | selector; }

/// A delay of `cycles` + 1 cycles; `cycles` is masked to 19 bits.
constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | (cycles & 0x7FFFFu); }

/// Branch to register; the register is not masked.
constexpr std::uint32_t br_m(std::uint8_t register_number) {
  return 0x43000000u | (static_cast<std::uint32_t>(register_number) << 20);
}

/// Set zero-extended immediate; neither operand is masked.
constexpr std::uint32_t setzi_m(std::uint8_t register_number, std::uint32_t immediate) {
  return 0x19000000u | (static_cast<std::uint32_t>(register_number) << 20) | immediate;
}

/// Put special register `special` from m8.
constexpr std::uint32_t put_special_from_m8(std::uint8_t special) { return 0x43808000u | special; }

/// Continuation send: a 12-bit count (low 6 bits in 26:21, high 6 bits in
/// 19:14), an 11-bit base word and a 3-bit direction, each masked.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) {
  const std::uint32_t count = count_minus_one & 0xFFFu;
  return 0x70000000u | ((count & 0x3Fu) << 21) | ((count >> 6) << 14) |
         ((base_word & 0x7FFu) << 3) | (direction & 7u);
}

/// PIC delay of `a` + 1 cycles; field c holds the receive address.
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a & 0x7Fu) << 19) | ((b & 1u) << 18) | (c & 0x3FFFFu);
}

/// XPIC delay of `a` + 1 cycles; field c holds the incoming mux.
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a & 0xFFFu) << 14) | ((b & 1u) << 13) | (c & 0x1FFFu);
}

/// Branch to register; the register must be below 16 ("branch register").
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t register_number);

/// Set zero-extended immediate; register below 16 and immediate below 0x100000
/// ("setzi operand").
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_setzi_m(
    std::uint8_t register_number, std::uint32_t immediate);

/// Put special register from a register below 16 ("put source register").
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_put_special_m(
    std::uint8_t special, std::uint8_t register_number);

/// Call a target address (a multiple of 4 below 0x200000) with the return
/// address in a register below 16 ("call operand").
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(
    std::uint8_t return_register, std::uint32_t target_address);

/// Send count_minus_one + 1 words (at most 64) from a word address (at most
/// 0x3FFFF) in a direction (at most 7) ("send instruction operand").
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                      std::uint32_t direction,
                                                                      std::uint32_t base_word);

/// The number of cycles the word occupies in a timed sequence: the delay
/// words' field + 1, the number of words a send sends, 0 for untimed words.
constexpr std::uint32_t instruction_advance(std::uint32_t instruction) {
  if ((instruction & 0xFFF80000u) == 0x40A00000u) {
    return (instruction & 0x7FFFFu) + 1;
  }
  if ((instruction & 0xFC000000u) == 0x60000000u) {
    return ((instruction >> 19) & 0x7Fu) + 1;
  }
  if ((instruction & 0xFC000000u) == 0x64000000u) {
    return ((instruction >> 14) & 0xFFFu) + 1;
  }
  if ((instruction & 0xF8000000u) == 0x70000000u) {
    return (((instruction >> 21) & 0x3Fu) | (((instruction >> 14) & 0x3Fu) << 6)) + 1;
  }
  if ((instruction & 0xF8000000u) == 0x78000000u) {
    return ((instruction >> 21) & 0x3Fu) + 1;
  }
  return 0;
}

/// Rewrites the advance of a delay, PIC delay or XPIC delay word, keeping its
/// other fields. On failure the word is left unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                         std::uint32_t advance);

}  // namespace zel_exchange
