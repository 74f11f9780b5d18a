#pragma once
// The check every kernel object passes: a little-endian ELF32 file for the tile
// architecture, and a summary of its sections, symbols and relocation types.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zel_elf/error.hpp"

namespace zel_elf {

struct ObjectSummary {
  /// Always "Quorvane".
  std::string architecture;
  /// Readable section names in header order.
  std::vector<std::string> sections;
  /// Named definitions, sorted by byte value, duplicates kept.
  std::vector<std::string> defined_symbols;
  /// Named undefined symbols, sorted the same way.
  std::vector<std::string> undefined_symbols;
  /// The distinct relocation types of all records, ascending.
  std::vector<std::uint32_t> relocation_types;

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

/// Checks and summarises one object held in memory.
[[nodiscard]] std::expected<ObjectSummary, ElfError> inspect_object(
    std::span<const std::uint8_t> bytes);

}  // namespace zel_elf
