#pragma once
// Every error type offers display() (its user-facing text) and debug() (variant
// name and payload). This formatter lets any such type stand in fmt::format
// arguments directly, so errors compose into larger messages.

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zel_platform {

template <typename T>
concept Displayable = requires(const T& value) {
  { value.display() } -> std::convertible_to<std::string>;
  { value.debug() } -> std::convertible_to<std::string>;
};

}  // namespace zel_platform

template <zel_platform::Displayable T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    const std::string text = value.display();
    return fmt::formatter<std::string_view, char>::format(text, ctx);
  }
};
