#pragma once
// Checked integer arithmetic: sums, differences and products that report an
// overflow instead of wrapping, and the one checked narrowing conversion.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace zel_platform {

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) {
    return std::nullopt;
  }
  return out;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) {
    return std::nullopt;
  }
  return out;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) {
    return std::nullopt;
  }
  return out;
}

/// The failure of a narrowing integer conversion: the value does not fit.
struct IntConversionError {
  std::string display() const { return "out of range integral type conversion attempted"; }
  std::string debug() const { return "TryFromIntError(())"; }
  friend bool operator==(const IntConversionError&, const IntConversionError&) = default;
};

/// Converts `value` to `To` when it fits, else IntConversionError.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::expected<To, IntConversionError> narrow(From value) {
  if (!std::in_range<To>(value)) {
    return std::unexpected(IntConversionError{});
  }
  return static_cast<To>(value);
}

}  // namespace zel_platform
