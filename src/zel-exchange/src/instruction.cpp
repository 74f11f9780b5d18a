// The checked instruction encoders and the rewriting of a delay word's advance.

#include "zel_exchange/instruction.hpp"

namespace zel_exchange {

// Accepts only registers 0 to 15 and otherwise leaves the word to br_m; any higher register fails
// as a Schedule error.
std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t register_number) {
  if (register_number >= 16) {
    return std::unexpected(ExchangeError::Schedule("branch register"));
  }
  return br_m(register_number);
}

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t register_number,
                                                           std::uint32_t immediate) {
  // The immediate must fit in 20 bits, so 0xFFFFF is the largest value accepted and 0x100000 is
  // refused.
  if (register_number >= 16 || immediate >= 0x100000) {
    return std::unexpected(ExchangeError::Schedule("setzi operand"));
  }
  return setzi_m(register_number, immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                 std::uint8_t register_number) {
  if (register_number >= 16) {
    return std::unexpected(ExchangeError::Schedule("put source register"));
  }
  // The register goes in bits 20 to 23, which are clear in the constant. The special number sits
  // in the low eight bits, which the constant also leaves clear, so it is ORed in without a check.
  return 0x43008000u | (static_cast<std::uint32_t>(register_number) << 20) | special;
}

std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address) {
  // Only word-aligned targets below 0x200000 fit: the word index, up to 0x7FFFF, fills the low
  // bits. For example, 0x1000 encodes as 0x400.
  if (return_register >= 16 || target_address % 4 != 0 || target_address >= 0x200000) {
    return std::unexpected(ExchangeError::Schedule("call operand"));
  }
  return 0x18000000u | (static_cast<std::uint32_t>(return_register) << 20) | (target_address >> 2);
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                        std::uint32_t direction,
                                                        std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return std::unexpected(ExchangeError::Schedule("send instruction operand"));
  }
  // The count goes in bits 21 to 26, the base word in bits 3 to 20 and the direction in bits 0 to
  // 2. A 64-word send passes 63.
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance) {
  if (advance == 0) {
    return std::unexpected(ExchangeError::Schedule("zero event advance"));
  }
  // The field holds the advance minus one, so an advance of 1 becomes 0. Zero is refused above
  // because the subtraction would wrap.
  const std::uint32_t immediate = advance - 1;
  // Plain delay: the low 19 bits take the immediate, so advances of up to 0x80000 fit.
  if ((instruction & 0xFFF80000u) == 0x40A00000u) {
    if (immediate > 0x7FFFF) {
      return std::unexpected(ExchangeError::Schedule("delay advance overflow"));
    }
    instruction = (instruction & ~0x7FFFFu) | immediate;
    return {};
  }
  // PIC delay: bits 19 to 25 take the immediate, so advances of up to 128 fit, and every other bit
  // is kept.
  if ((instruction & 0xFC000000u) == 0x60000000u) {
    if (immediate > 0x7F) {
      return std::unexpected(ExchangeError::Schedule("PIC delay advance overflow"));
    }
    instruction = (instruction & 0xFC07FFFFu) | (immediate << 19);
    return {};
  }
  // XPIC delay: bits 14 to 25 take the immediate, so advances of up to 4096 fit.
  if ((instruction & 0xFC000000u) == 0x64000000u) {
    if (immediate > 0xFFF) {
      return std::unexpected(ExchangeError::Schedule("XPIC delay advance overflow"));
    }
    instruction = (instruction & 0xFC003FFFu) | (immediate << 14);
    return {};
  }
  // Any other word is left unchanged and refused.
  return std::unexpected(ExchangeError::Schedule("first scheduled event is not a delay"));
}

}  // namespace zel_exchange
