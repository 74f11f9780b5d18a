#pragma once
// ExchangeError: the one error type of the exchange encoder. Every failure of
// the instruction encoders, the topology and timing model, the row builders
// and editors, and the host packet and host program assemblers is one of
// these values. It is a plain value and carries no source error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zel_platform/display.hpp"

namespace zel_exchange {

/// The largest number of words one exchange transfer can move.
inline constexpr std::uint32_t max_exchange_count = 4148;

class ExchangeError {
 public:
  /// The variants, in declaration order.
  enum class Kind : std::uint8_t {
    Tile,           // payload: the logical tile
    DuplicateTile,  // no payload
    Count,          // payload: the count
    ReceiverSet,    // no payload
    Schedule,       // payload: a static reason text
    Address,        // payload: the byte address
    HostPacket,     // no payload
  };

  /// "logical tile {} is out of range"
  static constexpr ExchangeError Tile(std::uint16_t logical) {
    return ExchangeError(Kind::Tile, logical, {});
  }
  /// "exchange endpoints must be distinct"
  static constexpr ExchangeError DuplicateTile() {
    return ExchangeError(Kind::DuplicateTile, 0, {});
  }
  /// "exchange count {} is outside 1..=4148"
  static constexpr ExchangeError Count(std::uint32_t count) {
    return ExchangeError(Kind::Count, count, {});
  }
  /// "invalid multicast receiver set"
  static constexpr ExchangeError ReceiverSet() { return ExchangeError(Kind::ReceiverSet, 0, {}); }
  /// "exchange schedule is not encodable: {reason}". The reason is always a
  /// string literal, so the error can hold a view of it.
  template <std::size_t N>
  static constexpr ExchangeError Schedule(const char (&reason)[N]) {
    return ExchangeError(Kind::Schedule, 0, std::string_view(reason, N - 1));
  }
  /// "tile address 0x{:x} is not encodable"
  static constexpr ExchangeError Address(std::uint32_t byte_address) {
    return ExchangeError(Kind::Address, byte_address, {});
  }
  /// "host exchange address or length is not encodable"
  static constexpr ExchangeError HostPacket() { return ExchangeError(Kind::HostPacket, 0, {}); }

  constexpr Kind kind() const { return kind_; }
  /// The numeric payload: the logical tile of Tile, the count of Count, the
  /// byte address of Address; 0 for the other variants.
  constexpr std::uint32_t value() const { return value_; }
  /// The reason of Schedule; empty for the other variants.
  constexpr std::string_view reason() const { return reason_; }

  /// The display text, for example "logical tile 1472 is out of range".
  std::string display() const;
  /// The debug rendering: the variant name with its payload, for example
  /// `Tile(1472)` or `Schedule("sender delay")`.
  std::string debug() const;

  friend constexpr bool operator==(const ExchangeError& a, const ExchangeError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.reason_ == b.reason_;
  }

 private:
  constexpr ExchangeError(Kind kind, std::uint32_t value, std::string_view reason)
      : kind_(kind), value_(value), reason_(reason) {}

  Kind kind_;
  std::uint32_t value_;
  std::string_view reason_;
};

}  // namespace zel_exchange
