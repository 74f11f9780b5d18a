#pragma once
// A small writer of relocatable ELF32 objects (little-endian, tile machine by
// default) for tests: sections, a symbol table, REL/RELA records grouped per
// target section, optional extended section indices and compressed sections.
// The output is a plain byte string that tests may corrupt further with the
// patch helpers below.

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel_elf::testing {

class ObjectBuilder {
 public:
  /// Adds a section; returns its header index.
  std::uint32_t section(std::string name, std::uint32_t type, std::uint64_t flags,
                        std::uint32_t addralign, std::vector<std::uint8_t> data);
  /// An allocated executable PROGBITS section of `size` bytes (filled 0xC0+i).
  std::uint32_t code(std::string name, std::uint32_t size, std::uint32_t addralign = 4);
  /// A writable data section with these contents.
  std::uint32_t data(std::string name, std::vector<std::uint8_t> contents,
                     std::uint32_t addralign = 4);
  /// A zero-initialised (NOBITS) section.
  std::uint32_t bss(std::string name, std::uint32_t size, std::uint32_t addralign = 4,
                    std::uint64_t flags = SHF_ALLOC | SHF_WRITE);
  /// A section stored with an ELF compression header and a zlib stream.
  std::uint32_t compressed(std::string name, std::uint32_t type, std::uint64_t flags,
                           const std::vector<std::uint8_t>& contents);

  /// Adds a symbol; returns its table index. `shndx` is the raw st_shndx.
  std::uint32_t symbol(std::string name, std::uint32_t shndx, std::uint64_t value,
                       std::uint8_t binding = STB_GLOBAL, std::uint8_t type = STT_FUNC);
  /// A symbol stored with SHN_XINDEX and `section` in the extended index table.
  std::uint32_t extended_symbol(std::string name, std::uint32_t section, std::uint32_t value,
                                std::uint8_t binding = STB_GLOBAL, std::uint8_t type = STT_FUNC);

  /// A RELA record applying to `section`.
  void rela(std::uint32_t section, std::uint64_t offset, std::uint32_t type, std::uint32_t symbol,
            std::int64_t addend = 0);
  /// A REL record applying to `section`.
  void rel(std::uint32_t section, std::uint64_t offset, std::uint32_t type, std::uint32_t symbol);

  void machine(std::uint16_t value) { machine_ = value; }
  /// Writes an ELF64 object instead (the linker reads either class); the
  /// header patch helpers below apply to ELF32 objects only.
  void elf64() { elf64_ = true; }

  std::vector<std::uint8_t> build() const;

 private:
  struct SectionSpec {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint32_t addralign = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t nobits_size = 0;
  };
  struct SymbolSpec {
    std::string name;
    std::uint16_t shndx = 0;
    std::uint64_t value = 0;
    std::uint8_t binding = 0;
    std::uint8_t type = 0;
    std::uint32_t extended = 0;
  };
  struct Record {
    std::uint64_t offset = 0;
    std::uint32_t type = 0;
    std::uint32_t symbol = 0;
    std::int64_t addend = 0;
  };
  struct RecordGroup {
    std::uint32_t section = 0;
    bool rela = true;
    std::vector<Record> records;
  };
  RecordGroup& group(std::uint32_t section, bool rela);

  std::vector<SectionSpec> sections_;
  std::vector<SymbolSpec> symbols_;
  std::vector<RecordGroup> groups_;
  std::uint16_t machine_ = 0xF8;
  bool elf64_ = false;
};

// Header offsets in a built ELF32 object.
std::uint32_t read_u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset);
void patch_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
void patch_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
/// File offset of section header `index` (from e_shoff).
std::size_t section_header(const std::vector<std::uint8_t>& bytes, std::uint32_t index);
/// Index of the first section header with this type, or 0.
std::uint32_t find_section(const std::vector<std::uint8_t>& bytes, std::uint32_t type);

// Field offsets inside an ELF32 section header.
inline constexpr std::size_t sh_type_field = 4;
inline constexpr std::size_t sh_flags_field = 8;
inline constexpr std::size_t sh_offset_field = 16;
inline constexpr std::size_t sh_size_field = 20;
inline constexpr std::size_t sh_link_field = 24;
inline constexpr std::size_t sh_info_field = 28;
inline constexpr std::size_t sh_addralign_field = 32;

}  // namespace zel_elf::testing
