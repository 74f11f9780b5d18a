// A small libelf reader for the SDK stand-in's tests: what the assembler and the
// bootloader tool wrote, as plain values.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel_sim::test {

// Copy of one section header plus its contents. bytes stays empty for SHT_NOBITS sections and when
// libelf returns no data, while size still holds the header's sh_size.
struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t alignment = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::vector<std::uint8_t> bytes;
};

// One symbol-table entry. section is the raw st_shndx, so special indices such as SHN_UNDEF (0) or
// SHN_ABS appear unchanged. binding and type are the two halves of st_info, split by GELF_ST_BIND
// and GELF_ST_TYPE.
struct ElfSymbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint16_t section = 0;
  unsigned binding = 0;
  unsigned type = 0;
};

// One entry of an SHT_RELA section, with r_info split into its relocation type and its index into
// the linked symbol table.
struct ElfRela {
  std::uint32_t section = 0;  // the section the record patches
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;
};

struct ElfSegment {
  std::uint32_t type = 0;
  std::uint64_t address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t offset = 0;
};

// The header fields are copied straight from the ELF header; elf_class and data are the EI_CLASS
// and EI_DATA identification bytes.
struct ElfView {
  std::uint16_t machine = 0;
  std::uint16_t elf_type = 0;
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint64_t entry = 0;
  std::vector<ElfSection> sections;  // index 0 is the null section
  std::vector<ElfSymbol> symbols;    // index 0 is the null symbol
  // Entries of every SHT_RELA section, appended in section order.
  std::vector<ElfRela> relocations;
  std::vector<ElfSegment> segments;

  // Linear search that returns the first symbol with exactly that name. With duplicate names the
  // earliest entry wins, and "" matches the null symbol.
  [[nodiscard]] std::optional<ElfSymbol> symbol(const std::string& name) const {
    for (const auto& s : symbols) {
      if (s.name == name) {
        return s;
      }
    }
    return std::nullopt;
  }

  // First-match search over sections. The result is an ELF section index that word() accepts
  // directly, because slot 0 holds the null section.
  [[nodiscard]] std::optional<std::size_t> section_index(const std::string& name) const {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].name == name) {
        return i;
      }
    }
    return std::nullopt;
  }

  // Reads a little-endian 32-bit value; for example, bytes 03 00 80 41 at offset give 0x41800003.
  // at() throws std::out_of_range when the section index or any of the four bytes is past the end.
  [[nodiscard]] std::uint32_t word(std::size_t section, std::uint64_t offset) const {
    const auto& b = sections.at(section).bytes;
    return static_cast<std::uint32_t>(b.at(offset)) |
           (static_cast<std::uint32_t>(b.at(offset + 1)) << 8) |
           (static_cast<std::uint32_t>(b.at(offset + 2)) << 16) |
           (static_cast<std::uint32_t>(b.at(offset + 3)) << 24);
  }
};

// Takes the image by value. elf_memory reads from this vector's buffer, and each section's bytes
// are copied out before elf_end, so the returned view does not depend on it. Returns nullopt when
// libelf can't be initialised, when the image is not an ELF file, or when the header can't be
// read.
inline std::optional<ElfView> read_elf(std::vector<std::uint8_t> bytes) {
  // libelf requires elf_version to be called before any other libelf function.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return std::nullopt;
  }
  Elf* elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    if (elf != nullptr) {
      elf_end(elf);
    }
    return std::nullopt;
  }
  ElfView view;
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) {
    elf_end(elf);
    return std::nullopt;
  }
  view.machine = ehdr.e_machine;
  view.elf_type = ehdr.e_type;
  view.elf_class = ehdr.e_ident[EI_CLASS];
  view.data = ehdr.e_ident[EI_DATA];
  view.entry = ehdr.e_entry;
  std::size_t shstrndx = 0;
  elf_getshdrstrndx(elf, &shstrndx);
  // elf_nextscn starts at section 1, so this empty entry keeps vector positions equal to ELF
  // section indices. ElfSymbol::section, ElfRela::section and link all rely on that.
  view.sections.emplace_back();
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    ElfSection section;
    // Section names come from the section-header string table located by elf_getshdrstrndx; a name
    // that can't be found becomes "".
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    section.name = name == nullptr ? "" : name;
    section.type = shdr.sh_type;
    section.flags = shdr.sh_flags;
    section.alignment = shdr.sh_addralign;
    section.address = shdr.sh_addr;
    section.size = shdr.sh_size;
    section.link = shdr.sh_link;
    section.info = shdr.sh_info;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data != nullptr && data->d_buf != nullptr && shdr.sh_type != SHT_NOBITS) {
      const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
      section.bytes.assign(p, p + data->d_size);
    }
    // Symbols of every SHT_SYMTAB section are appended in order. Their names are looked up in the
    // string table that the section's sh_link names.
    if (shdr.sh_type == SHT_SYMTAB && data != nullptr) {
      const std::size_t count = shdr.sh_size / shdr.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        gelf_getsym(data, static_cast<int>(i), &sym);
        ElfSymbol s;
        const char* sname = elf_strptr(elf, shdr.sh_link, sym.st_name);
        s.name = sname == nullptr ? "" : sname;
        s.value = sym.st_value;
        s.size = sym.st_size;
        s.section = sym.st_shndx;
        s.binding = GELF_ST_BIND(sym.st_info);
        s.type = GELF_ST_TYPE(sym.st_info);
        view.symbols.push_back(s);
      }
    }
    if (shdr.sh_type == SHT_RELA && data != nullptr) {
      const std::size_t count = shdr.sh_size / shdr.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Rela rela;
        gelf_getrela(data, static_cast<int>(i), &rela);
        // For a relocation section, sh_info names the section its records patch.
        view.relocations.push_back(ElfRela{
            shdr.sh_info, rela.r_offset, static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info)),
            static_cast<std::uint32_t>(GELF_R_SYM(rela.r_info)), rela.r_addend});
      }
    }
    view.sections.push_back(std::move(section));
  }
  std::size_t phnum = 0;
  elf_getphdrnum(elf, &phnum);
  // phnum stays 0 when the file has no program headers, which leaves segments empty.
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr phdr;
    gelf_getphdr(elf, static_cast<int>(i), &phdr);
    view.segments.push_back(
        ElfSegment{phdr.p_type, phdr.p_vaddr, phdr.p_filesz, phdr.p_memsz, phdr.p_offset});
  }
  elf_end(elf);
  return view;
}

}  // namespace zel_sim::test
