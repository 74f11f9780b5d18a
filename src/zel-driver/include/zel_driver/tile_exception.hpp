#pragma once
// The exception field of a tile context's status word.

#include <cstdint>
#include <string>
#include <string_view>

namespace zel_driver {

class TileException {
 public:
  enum Value : std::uint8_t {
    None = 0,
    RetirementBreak = 1,
    PatchedBreak0 = 2,
    PatchedBreak1 = 3,
    BreakOnSync = 4,
    FloatingPoint = 5,
    MemoryConflict = 6,
    InvalidExchangeConfiguration = 7,
    InvalidMemoryAddress = 8,
    InvalidOperand = 9,
    InvalidProgramCounter = 10,
    DataBreak = 11,
    InvalidInstruction = 12,
    ExchangeError = 13,
    MemoryError = 14,
    InstructionBreak = 15,
  };

  constexpr TileException(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  /// The exception in bits 7 to 4 of a status word; other bits are ignored.
  static constexpr TileException from_status(std::uint32_t status) {
    return TileException(static_cast<Value>((status & 0xFFU) >> 4U));
  }

  constexpr Value value() const { return value_; }

  /// The architecture name, "TEXCPT_EXERR" and the like.
  std::string_view architecture_name() const;
  /// The architecture name.
  std::string display() const { return std::string(architecture_name()); }
  /// The variant name, "ExchangeError" and the like.
  std::string debug() const;

  friend constexpr bool operator==(TileException, TileException) = default;

 private:
  Value value_;
};

}  // namespace zel_driver
