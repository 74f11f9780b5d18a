#pragma once
// The tile-image linker: lays the sections that the entry and retained symbols
// reach out one after another from a fixed base address, encodes every
// relocation and returns the flat image with a table of symbol addresses. It
// merges no sections, versions no symbols and rewrites no code, and it does not
// check class, byte order or machine (inspect_object does that).

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zel_elf/error.hpp"
#include "zel_elf/object_file.hpp"

namespace zel_elf {

/// Images larger than this are refused before they are allocated, so a crafted
/// object cannot ask for an unbounded allocation. Tile memory is far smaller.
inline constexpr std::uint64_t max_image_size = 16ULL << 20;

struct LinkOptions {
  /// Tile address of the image's first byte; also the base of the
  /// base-relative relocation types.
  std::uint32_t image_base = 0;
  /// The entry routine: the first root of reachability.
  std::string entry_symbol;
  /// Further roots, in the caller's order.
  std::vector<std::string> retained_symbols;
  /// Absolute addresses added to the symbol table last; they override object
  /// symbols of the same name.
  std::unordered_map<std::string, std::uint32_t> externals;
};

struct LinkedImage {
  std::uint32_t base = 0;
  /// The address of the entry symbol.
  std::uint32_t entry = 0;
  /// Byte i belongs at tile address base + i.
  std::vector<std::uint8_t> bytes;
  /// Every linked symbol with its absolute tile address, by name.
  std::map<std::string, std::uint32_t> symbols;

  friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

struct PlacedSection {
  std::uint64_t object_index = 0;
  std::uint32_t section_index = 0;
  /// image_base + offset.
  std::uint32_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const PlacedSection&, const PlacedSection&) = default;
};

/// One section of one input object.
struct SectionKey {
  std::uint64_t object_index = 0;
  std::uint32_t section_index = 0;

  friend auto operator<=>(const SectionKey&, const SectionKey&) = default;
};

/// Links the objects (their order decides placement) into one flat image.
[[nodiscard]] std::expected<LinkedImage, ElfError> link(
    std::span<const std::span<const std::uint8_t>> objects, const LinkOptions& options);
[[nodiscard]] std::expected<LinkedImage, ElfError> link(
    const std::vector<std::vector<std::uint8_t>>& objects, const LinkOptions& options);

/// The sections reachable from the roots' definitions through relocations.
[[nodiscard]] std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    std::span<const ObjectFile> parsed, std::span<const std::string> root_symbols);

/// The offset of `offset` rounded up so that base + offset is a multiple of
/// `alignment`.
[[nodiscard]] std::expected<std::uint64_t, ElfError> align_image_offset(std::uint32_t base,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t alignment);

/// The smallest multiple of `alignment` (a power of two) not below `value`.
[[nodiscard]] std::expected<std::uint64_t, ElfError> align(std::uint64_t value,
                                                           std::uint64_t alignment);

/// The placement of one section; "symbol refers to discarded section" when it
/// has none.
[[nodiscard]] std::expected<PlacedSection, ElfError> placement(
    std::span<const PlacedSection> placements, std::uint64_t object_index,
    std::uint32_t section_index);

}  // namespace zel_elf
