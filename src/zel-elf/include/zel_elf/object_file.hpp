#pragma once
// The ELF object reader (backed by libelf): section headers, the symbol table
// with extended section indices, the REL and RELA records that apply to each
// section, and section contents with compressed sections returned decompressed.
// It also fixes the module's reading rules: what counts as a definition, a
// global, weak, absolute or file symbol, and which section a symbol lies in.
//
// Every read is bounded by the object's own bytes; malformed headers, tables or
// offsets end in an `Object` error.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_elf/error.hpp"

namespace zel_elf {

/// The ELF machine number of the tile architecture.
inline constexpr std::uint16_t elf_machine_quorvane = 0xF8;

/// Decompressed sections larger than this are refused rather than allocated.
inline constexpr std::uint64_t max_decompressed_section_size = 64ULL << 20;

/// One section header (the null section at index 0 is never listed).
struct Section {
  std::uint32_t index = 0;
  /// The name from the section-name table; none when it cannot be read.
  std::optional<std::string> name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t addralign = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
};

/// One symbol-table entry (the null symbol at index 0 is never listed).
struct Symbol {
  std::uint32_t index = 0;
  /// The string-table entry, or the reader error met when reading it (a bad
  /// offset, or text that is not valid UTF-8).
  std::expected<std::string, ObjectReadError> name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t type = 0;     // STT_*
  std::uint8_t binding = 0;  // STB_*
  /// The raw `st_shndx`.
  std::uint16_t shndx = 0;
  /// The section the symbol lies in: `st_shndx` below 0xFF00 (and not 0), or
  /// the extended index for SHN_XINDEX.
  std::optional<std::uint32_t> section;

  /// `st_shndx` is SHN_UNDEF.
  bool is_undefined() const;
  /// A definition: not undefined, not in a reserved index other than SHN_XINDEX,
  /// and an object, a function, a non-local untyped symbol or a local untyped
  /// label whose name does not begin with "$".
  bool is_definition() const;
  /// The binding is not STB_LOCAL.
  bool is_global() const;
  bool is_weak() const;
  /// SHN_ABS and not a file symbol.
  bool is_absolute() const;
  bool is_file() const;
  /// The name, or the empty string when it cannot be read.
  std::string name_or_empty() const;
};

/// What a relocation record points at.
struct RelocationTarget {
  enum class Kind { Absolute, Symbol, Section };
  Kind kind = Kind::Absolute;
  std::uint32_t index = 0;

  /// `Absolute`, `Symbol(SymbolIndex(3))` or `Section(SectionIndex(2))`.
  std::string debug() const;
  friend bool operator==(const RelocationTarget&, const RelocationTarget&) = default;
};

/// One REL or RELA record.
struct Relocation {
  /// `r_offset`, relative to the section the record applies to.
  std::uint64_t offset = 0;
  /// `r_type`, the raw number.
  std::uint32_t type = 0;
  /// The symbol `r_sym` names, or `Absolute` when `r_sym` is 0.
  RelocationTarget target;
  /// `r_addend` for RELA records, 0 for REL records.
  std::int64_t addend = 0;
};

/// A parsed relocatable object. Owns a private copy of the bytes it was parsed
/// from; move-only.
class ObjectFile {
 public:
  /// Parses the object's headers, section headers and symbol table.
  [[nodiscard]] static std::expected<ObjectFile, ElfError> parse(
      std::span<const std::uint8_t> bytes);

  ObjectFile(ObjectFile&&) noexcept;
  ObjectFile& operator=(ObjectFile&&) noexcept;
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;
  ~ObjectFile();

  /// The sections in header order, starting at index 1.
  const std::vector<Section>& sections() const;
  /// The section with this header index; a reader error when there is none.
  [[nodiscard]] std::expected<const Section*, ElfError> section(std::uint32_t index) const;

  /// The symbols of the symbol table in table order, starting at index 1;
  /// empty when the object has no symbol table.
  const std::vector<Symbol>& symbols() const;
  /// The symbol with this table index; a reader error when there is none.
  [[nodiscard]] std::expected<const Symbol*, ElfError> symbol(std::uint32_t index) const;

  /// The records of every REL and RELA section linked to the symbol table that
  /// applies to `section_index`, in header order and each in record order.
  [[nodiscard]] std::expected<std::vector<Relocation>, ElfError> relocations(
      std::uint32_t section_index) const;

  /// The contents of a section, decompressed when it is compressed. A
  /// zero-initialised section has no contents (an empty result).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> section_data(
      std::uint32_t index) const;

 private:
  struct Impl;
  explicit ObjectFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel_elf
