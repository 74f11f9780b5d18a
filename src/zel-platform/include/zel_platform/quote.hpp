#pragma once
// Renderings shared by every component's debug output and log fields.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zel_platform {

/// A string in double quotes with `"`, `\`, tab, newline and carriage return
/// escaped, the way debug renderings show texts.
std::string debug_quote(std::string_view text);

/// A JSON string literal with the required escapes.
std::string json_quote(std::string_view text);

/// One address or register value: `0x` followed by lowercase hexadecimal.
std::string hex(std::uint64_t value);

/// A list of numbers in decimal: `[1, 2, 3]`.
template <typename T>
std::string decimal_list(std::span<const T> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

template <typename T>
std::string decimal_list(const std::vector<T>& values) {
  return decimal_list(std::span<const T>(values));
}

/// A map rendered in decimal, with string keys quoted: `{"a": 1, "b": 2}`.
template <typename V>
std::string decimal_map(const std::map<std::string, V>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += debug_quote(key);
    out += ": ";
    out += fmt::to_string(value);
  }
  out += "}";
  return out;
}

}  // namespace zel_platform
