#pragma once
// Strict unsigned integer parsing, shared by every reader of numeric
// environment variables: an optional single "+", then digits of the radix and
// nothing else, fitting the target type.

#include <concepts>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace zel_platform {

struct ParseIntError {
  enum class Kind { Empty, InvalidDigit, PosOverflow };
  Kind kind;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

/// Parses `text` as an unsigned number in `radix` (10 or 16).
template <std::unsigned_integral T>
[[nodiscard]] std::expected<T, ParseIntError> parse_unsigned(std::string_view text,
                                                             unsigned radix = 10) {
  if (text.empty()) {
    return std::unexpected(ParseIntError{ParseIntError::Kind::Empty});
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) {
      return std::unexpected(ParseIntError{ParseIntError::Kind::InvalidDigit});
    }
  }
  T value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::unexpected(ParseIntError{ParseIntError::Kind::InvalidDigit});
    }
    if (digit >= radix) {
      return std::unexpected(ParseIntError{ParseIntError::Kind::InvalidDigit});
    }
    T next = 0;
    if (__builtin_mul_overflow(value, static_cast<T>(radix), &next) ||
        __builtin_add_overflow(next, static_cast<T>(digit), &next)) {
      return std::unexpected(ParseIntError{ParseIntError::Kind::PosOverflow});
    }
    value = next;
  }
  return value;
}

}  // namespace zel_platform
