// Relocation encoding for the tile architecture (ELF machine 0xF8).
//
// One switch decides, per relocation type, which tests the value must pass and
// which field receives it. Every test runs before the image is touched; plain
// stores then go through `write`, bit-field merges read the 32-bit word already
// at the location, replace the field's bits and write the word back. Resolving
// symbols and computing the value belong to the linker.

#include "zel_elf/relocation.hpp"

#include <array>
#include <cstring>

#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"

namespace zel_elf {
namespace {

ElfError outside_section() { return ElfError::link("relocation outside section"); }

// `shown` is the value that failed the test. Depending on the case it is the input, a difference
// or the scaled result.
ElfError unrepresentable(std::uint32_t relocation, std::uint64_t shown) {
  return ElfError::link("unrepresentable relocation type {} value 0x{:x}", relocation, shown);
}

// Whether [offset, offset + length) lies inside an image of `size` bytes.
bool inside(std::size_t size, std::uint64_t offset, std::uint64_t length) {
  // `checked_add` catches wraparound. For example, an offset of 2^64 - 2 with length 4 would wrap
  // to 2 and pass a plain comparison.
  const auto end = zel_platform::checked_add(offset, length);
  return end.has_value() && *end <= size;
}

template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  // Byte `i` takes bits 8i to 8i+7, so 0x1234 with N = 2 gives {0x34, 0x12}. Higher bits are
  // dropped, which is why every caller range-checks first.
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

template <std::size_t N>
[[nodiscard]] std::expected<void, ElfError> store(std::span<std::uint8_t> image,
                                                  std::uint64_t offset, std::uint64_t value) {
  const auto bytes = little_endian<N>(value);
  return write(image, offset, bytes);
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
[[nodiscard]] std::expected<void, ElfError> merge(std::span<std::uint8_t> image,
                                                  std::uint64_t offset, std::uint32_t mask,
                                                  std::uint32_t field) {
  // `read_u32` bounds-checks the word first. For example, word 0xABCDE123 with mask 0xFFFFF and
  // field 0x456 becomes 0xABC00456.
  const std::uint32_t word = ZEL_TRY(read_u32(image, offset));
  return store<4>(image, offset, (word & ~mask) | (field & mask));
}

// The scaled value for the aligned 16-bit types (14, 15, 16).
[[nodiscard]] std::expected<std::uint64_t, ElfError> scaled(std::uint32_t relocation,
                                                            std::uint64_t value,
                                                            std::uint64_t scale) {
  // The value must be an exact multiple of `scale`. For example, 0x40 with scale 16 gives 4, while
  // 0x44 is rejected. The quotient must also fit in 16 bits.
  if (value % scale != 0) {
    return std::unexpected(unrepresentable(relocation, value));
  }
  const std::uint64_t v = value / scale;
  if (v > 0xFFFF) {
    return std::unexpected(unrepresentable(relocation, v));
  }
  return v;
}

}  // namespace

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) {
  // The whole range is checked before copying, so a failing write changes nothing.
  if (!inside(image.size(), offset, bytes.size())) {
    return std::unexpected(outside_section());
  }
  // Skipping `memcpy` for empty input avoids passing it a possibly null pointer.
  if (!bytes.empty()) {
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  }
  return {};
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                std::uint64_t offset) {
  if (!inside(image.size(), offset, 4)) {
    return std::unexpected(outside_section());
  }
  std::uint32_t word = 0;
  // Little-endian assembly: the byte at `offset` is the low byte.
  for (std::size_t i = 0; i < 4; ++i) {
    word |= static_cast<std::uint32_t>(image[offset + i]) << (8 * i);
  }
  return word;
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  // The base is widened to 64 bits so the comparisons and subtraction below happen on `uint64_t`
  // values.
  const std::uint64_t base = image_base;
  switch (relocation) {
    case 0:
      return {};
    case 1:
      if (value > 0xFF) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      return store<1>(image, offset, value);
    case 2:
      if (value > 0xFFFF) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      return store<2>(image, offset, value);
    case 3:
      if (value >= (1U << 20)) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      // The 20-bit field occupies the word's low bits, and the top 12 bits are kept. 0xFFFFF is
      // accepted; 0x100000 is rejected.
      return merge(image, offset, (1U << 20) - 1, static_cast<std::uint32_t>(value));
    case 4:
      if (value > 0xFFFFFFFF) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      return store<4>(image, offset, value);
    case 5:
      // Any 64-bit value fits, so no range test is needed.
      return store<8>(image, offset, value);
    case 6: {
      // Stores the distance from `image_base` in 4-byte units. For example, base 0x1000 and value
      // 0x1010 store 4; the largest accepted difference is 0x3FFFC.
      if (value < base) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      const std::uint64_t difference = value - base;
      if (difference % 4 != 0) {
        return std::unexpected(unrepresentable(relocation, difference));
      }
      const std::uint64_t v = difference / 4;
      if (v > 0xFFFF) {
        return std::unexpected(unrepresentable(relocation, v));
      }
      return store<2>(image, offset, v);
    }
    case 7:
    case 8: {
      // Type 7 stores `value / 4` in the low 18 bits and type 8 in the low 19. For type 7, 0xFFFFC
      // gives 0x3FFFF and is accepted.
      const std::uint32_t bits = relocation == 7 ? 18 : 19;
      if (value % 4 != 0) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      const std::uint64_t v = value / 4;
      if (v >= (std::uint64_t{1} << bits)) {
        return std::unexpected(unrepresentable(relocation, v));
      }
      return merge(image, offset, (1U << bits) - 1, static_cast<std::uint32_t>(v));
    }
    case 9: {
      if (value % 4 != 0 || value < base) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      const std::uint64_t d = (value - base) / 4;
      if (d > 0xFFFF) {
        return std::unexpected(unrepresentable(relocation, d));
      }
      // The 16-bit word distance is split. Its top 4 bits go to bits 16 to 19 and its low 12 bits
      // to bits 0 to 11, while the mask keeps bits 12 to 15. For example, d = 0x1234 gives field
      // 0x10234.
      const auto field = static_cast<std::uint32_t>(((d & 0xF000) << 4) | (d & 0xFFF));
      return merge(image, offset, 0xF0FFF, field);
    }
    case 14: {
      const std::uint64_t v = ZEL_TRY(scaled(relocation, value, 8));
      return store<2>(image, offset, v);
    }
    case 15: {
      const std::uint64_t v = ZEL_TRY(scaled(relocation, value, 16));
      return store<2>(image, offset, v);
    }
    case 16: {
      const std::uint64_t v = ZEL_TRY(scaled(relocation, value, 32));
      return store<2>(image, offset, v);
    }
    case 17:
      if (value >= (1U << 21)) {
        return std::unexpected(unrepresentable(relocation, value));
      }
      // A 21-bit field in the low bits of the word; the top 11 bits are kept.
      return merge(image, offset, (1U << 21) - 1, static_cast<std::uint32_t>(value));
    default:
      // Any type not listed, including 10 to 13, is rejected before the image is touched.
      return std::unexpected(ElfError::link("unknown Quorvane relocation {}", relocation));
  }
}

}  // namespace zel_elf
