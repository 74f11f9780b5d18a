// Display and debug renderings of ExchangeError.

#include "zel_exchange/error.hpp"

#include <fmt/format.h>

#include "zel_platform/quote.hpp"

namespace zel_exchange {

// Builds the user-facing message: Count shows value_ against max_exchange_count, Schedule adds
// reason_ after a fixed prefix, and Address prints value_ in hexadecimal.
std::string ExchangeError::display() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value_, max_exchange_count);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", reason_);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Reached only when kind_ holds a value outside the listed enumerators, since each listed case
  // returns.
  return "unknown exchange error";
}

// Builds the variant-style form: kinds with a payload print it in parentheses, and Schedule quotes
// its reason through debug_quote so the text stays unambiguous.
std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return fmt::format("Schedule({})", zel_platform::debug_quote(reason_));
    case Kind::Address:
      return fmt::format("Address({})", value_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return "Unknown";
}

}  // namespace zel_exchange
