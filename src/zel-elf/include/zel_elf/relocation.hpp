#pragma once
// Encoding of resolved relocations into a flat tile image. Each relocation type
// of the tile architecture names a field (a byte, a 16-, 32- or 64-bit word, or a
// bit range of a 32-bit word); its value is tested for range and alignment before
// the image is touched, so a failed relocation leaves the image unchanged.

#include <cstdint>
#include <expected>
#include <span>

#include "zel_elf/error.hpp"

namespace zel_elf {

/// Writes `value` into the field of relocation type `relocation` at `offset`.
/// `image_base` is the tile address of the image's first byte; only the
/// base-relative types (6 and 9) read it.
[[nodiscard]] std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                             std::uint64_t offset,
                                                             std::uint32_t relocation,
                                                             std::uint64_t value,
                                                             std::uint32_t image_base);

/// Copies `bytes` into `image` at `offset`; fails with "relocation outside
/// section" unless the whole range lies inside the image.
[[nodiscard]] std::expected<void, ElfError> write(std::span<std::uint8_t> image,
                                                  std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes);

/// The little-endian 32-bit word at `offset`; fails with "relocation outside
/// section" unless its four bytes lie inside the image.
[[nodiscard]] std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                              std::uint64_t offset);

}  // namespace zel_elf
