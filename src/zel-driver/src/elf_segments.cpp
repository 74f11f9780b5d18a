// Program-header reading through libelf. The input is copied into a buffer that
// libelf may use as it likes, so callers' bytes are never touched.

#include "zel_driver/elf_segments.hpp"

#include <gelf.h>
#include <libelf.h>

#include <memory>

#include "zel_platform/quote.hpp"

namespace zel_driver {
namespace {

// Deleter that makes the unique_ptr below call elf_end on every return path, including the early
// error returns after elf_memory succeeds.
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// Reads libelf's current error number and falls back to a fixed text when elf_errmsg gives no
// message.
ElfReaderError last_libelf_error() {
  const char* message = elf_errmsg(elf_errno());
  return ElfReaderError{message != nullptr ? message : "unknown ELF reader error"};
}

}  // namespace

std::string ElfReaderError::debug() const {
  return "ElfReaderError(" + zel_platform::debug_quote(message) + ")";
}

std::expected<std::vector<ProgramSegment>, ElfReaderError> loadable_segments(
    std::span<const std::uint8_t> elf_bytes) {
  // elf_version must run before any other libelf call here; EV_NONE means the library cannot work
  // with the requested version.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return std::unexpected(last_libelf_error());
  }
  // The copy is declared before the unique_ptr, so elf_end runs before the vector frees the bytes
  // libelf is reading, because locals are destroyed in reverse order.
  std::vector<char> copy(elf_bytes.begin(), elf_bytes.end());
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(copy.data(), copy.size()));
  if (elf == nullptr) {
    return std::unexpected(last_libelf_error());
  }
  if (elf_kind(elf.get()) != ELF_K_ELF) {
    return std::unexpected(ElfReaderError{"not an ELF file"});
  }
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) {
    return std::unexpected(last_libelf_error());
  }
  std::vector<ProgramSegment> segments;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header{};
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &header) == nullptr) {
      return std::unexpected(last_libelf_error());
    }
    // Only PT_LOAD entries are kept, in program-header order; a file with none gives an empty
    // vector, not an error.
    if (header.p_type != PT_LOAD) {
      continue;
    }
    segments.push_back(
        ProgramSegment{header.p_vaddr, header.p_memsz, header.p_offset, header.p_filesz});
  }
  return segments;
}

std::expected<std::vector<std::uint8_t>, ElfReaderError> segment_file_bytes(
    std::span<const std::uint8_t> elf, const ProgramSegment& segment) {
  // Checking offset <= size first lets size - offset stand in for offset + file_size without
  // wrapping or overflow; e.g. offset 100 and file_size 20 in a 110-byte file fail, since 20 > 10.
  if (segment.file_offset > elf.size() || segment.file_size > elf.size() - segment.file_offset) {
    return std::unexpected(ElfReaderError{"segment file bytes lie outside the file"});
  }
  const auto first = elf.begin() + static_cast<std::ptrdiff_t>(segment.file_offset);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(segment.file_size));
}

}  // namespace zel_driver
