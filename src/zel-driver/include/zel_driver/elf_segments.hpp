#pragma once
// The loadable program segments of an ELF executable, read with libelf. The
// loader takes the secondary bootloader from them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zel_driver {

/// A failure of the ELF reader: the file is not an ELF file, or a header or a
/// segment's bytes cannot be read.
struct ElfReaderError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
  friend bool operator==(const ElfReaderError&, const ElfReaderError&) = default;
};

/// One PT_LOAD program header.
struct ProgramSegment {
  std::uint64_t address = 0;  // virtual address
  std::uint64_t memory_size = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t file_size = 0;
};

/// The loadable segments of `elf`, in program-header order.
[[nodiscard]] std::expected<std::vector<ProgramSegment>, ElfReaderError> loadable_segments(
    std::span<const std::uint8_t> elf);

/// A copy of the file bytes of `segment` in `elf`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfReaderError> segment_file_bytes(
    std::span<const std::uint8_t> elf, const ProgramSegment& segment);

}  // namespace zel_driver
