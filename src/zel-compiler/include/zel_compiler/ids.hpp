#pragma once
// Identifiers of tensors and compute operations. Both are plain numbers; a
// tensor prints as its bare decimal number in messages.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "zel_platform/display.hpp"

namespace zel_compiler {

/// Names a tensor. Equal exactly when the numbers are equal; hashes as its number.
struct TensorId {
  std::uint64_t value = 0;

  /// The bare decimal number.
  std::string display() const { return fmt::to_string(value); }
  /// `TensorId(5)`.
  std::string debug() const { return fmt::format("TensorId({})", value); }

  friend constexpr auto operator<=>(const TensorId&, const TensorId&) = default;
};

/// Names the operation of a compute phase.
struct OpId {
  std::uint64_t value = 0;

  std::string display() const { return fmt::to_string(value); }
  std::string debug() const { return fmt::format("OpId({})", value); }

  friend constexpr auto operator<=>(const OpId&, const OpId&) = default;
};

/// The hash of a tensor's place on a tile, for hash containers keyed by both.
/// The multiplication spreads neighbouring tensor numbers over the whole word
/// before the tile (16 bits) is mixed in.
inline std::size_t tensor_tile_hash(TensorId tensor, std::uint16_t tile) noexcept {
  return std::hash<std::uint64_t>{}((tensor.value * 0x9E3779B97F4A7C15ULL) ^ tile);
}

}  // namespace zel_compiler

template <>
struct std::hash<zel_compiler::TensorId> {
  std::size_t operator()(const zel_compiler::TensorId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

template <>
struct std::hash<zel_compiler::OpId> {
  std::size_t operator()(const zel_compiler::OpId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
