// ELF output of the SDK stand-in, written through libelf into an anonymous
// in-memory file and read back as bytes.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "zel_platform/try.hpp"
#include "zel_sim/assembler.hpp"

namespace zel_sim::as {
namespace {

// new_header writes this to e_machine for every object and executable this writer produces.
constexpr Elf32_Half machine = 0xF8;

// An anonymous file that exists only while the writer runs.
class MemoryFile {
 public:
  // memfd_create gives a descriptor with no path. On failure fd_ is -1, and begin_writing reports
  // errno, so errno must not change between construction and that check.
  MemoryFile() : fd_(memfd_create("zel-sim-elf", MFD_CLOEXEC)) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] int fd() const { return fd_; }

  // Sizes the file by seeking to its end, then reads it with pread at explicit offsets, which
  // ignore the file position lseek just moved. A short read continues from where it stopped; a
  // result of zero or less is an error.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> contents() const {
    const off_t size = lseek(fd_, 0, SEEK_END);
    if (size < 0) {
      return std::unexpected(fmt::format("cannot size the ELF image: {}", std::strerror(errno)));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) {
        return std::unexpected(fmt::format("cannot read the ELF image: {}", std::strerror(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  int fd_;
};

// Ends the libelf descriptor on scope exit. Both writers declare it after their MemoryFile, so
// elf_end runs before the descriptor it writes to is closed.
class ElfHandle {
 public:
  explicit ElfHandle(Elf* elf) : elf_(elf) {}
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  ~ElfHandle() {
    if (elf_ != nullptr) {
      elf_end(elf_);
    }
  }
  [[nodiscard]] Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

// elf_errmsg(-1) gives the most recent libelf error, so call this straight after the failing call.
std::string libelf_error(std::string_view what) {
  return fmt::format("{}: {}", what, elf_errmsg(-1));
}

// A string table under construction.
class StringTable {
 public:
  // Offset 0 is the leading NUL, the empty name that a name field of 0 refers to. add appends the
  // text and a NUL and returns the start offset, and duplicates are not shared: ".text" returns 1,
  // then ".data" returns 7.
  StringTable() { bytes_.push_back('\0'); }
  Elf32_Word add(std::string_view text) {
    if (text.empty()) {
      return 0;
    }
    const auto offset = static_cast<Elf32_Word>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back('\0');
    return offset;
  }
  [[nodiscard]] const std::vector<char>& bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// The section handle and its header, kept so that callers can set sh_link, sh_info, sh_entsize or
// sh_addr after creation.
struct Scn {
  Elf_Scn* scn;
  Elf32_Shdr* shdr;
};

// Creates the next section, numbered in creation order from 1, with one data block pointing at
// buffer. libelf keeps the pointer rather than the bytes, so buffer must stay alive and unchanged
// until elf_update.
[[nodiscard]] std::expected<Scn, std::string> new_section(Elf* elf, Elf32_Word name,
                                                          Elf32_Word type, Elf32_Word flags,
                                                          Elf32_Word alignment, void* buffer,
                                                          std::size_t size, Elf_Type data_type) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) {
    return std::unexpected(libelf_error("cannot add a section"));
  }
  Elf32_Shdr* shdr = elf32_getshdr(scn);
  if (shdr == nullptr) {
    return std::unexpected(libelf_error("cannot read a section header"));
  }
  shdr->sh_name = name;
  shdr->sh_type = type;
  shdr->sh_flags = flags;
  shdr->sh_addralign = alignment;
  Elf_Data* data = elf_newdata(scn);
  if (data == nullptr) {
    return std::unexpected(libelf_error("cannot add section data"));
  }
  data->d_buf = buffer;
  data->d_size = size;
  data->d_type = data_type;
  data->d_align = alignment;
  data->d_version = EV_CURRENT;
  return Scn{scn, shdr};
}

// Binding goes in the high nibble and type in the low one. A binding other than global or weak
// becomes STB_LOCAL; a type other than function or object becomes STT_NOTYPE.
unsigned char symbol_info(Binding binding, SymbolType type) {
  const unsigned bind = binding == Binding::global ? STB_GLOBAL
                        : binding == Binding::weak ? STB_WEAK
                                                   : STB_LOCAL;
  const unsigned kind = type == SymbolType::function ? STT_FUNC
                        : type == SymbolType::object ? STT_OBJECT
                                                     : STT_NOTYPE;
  return static_cast<unsigned char>(ELF32_ST_INFO(bind, kind));
}

// Adds the section-name table as the last section and names it in the header.
// `bytes` holds the table's final contents and must outlive the file's update.
[[nodiscard]] std::expected<void, std::string> add_section_name_table(Elf* elf, Elf32_Ehdr* ehdr,
                                                                      Elf32_Word name,
                                                                      std::vector<char>& bytes) {
  auto table = new_section(elf, name, SHT_STRTAB, 0, 1, bytes.data(), bytes.size(), ELF_T_BYTE);
  if (!table) {
    return std::unexpected(table.error());
  }
  ehdr->e_shstrndx = static_cast<Elf32_Half>(elf_ndxscn(table->scn));
  return {};
}

// The descriptor is checked first, so errno still holds memfd_create's error. elf_version must
// precede elf_begin, and ELF_C_WRITE starts an empty image.
[[nodiscard]] std::expected<Elf*, std::string> begin_writing(const MemoryFile& file) {
  if (file.fd() < 0) {
    return std::unexpected(
        fmt::format("cannot create an in-memory file: {}", std::strerror(errno)));
  }
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return std::unexpected(libelf_error("libelf is unusable"));
  }
  Elf* elf = elf_begin(file.fd(), ELF_C_WRITE, nullptr);
  if (elf == nullptr) {
    return std::unexpected(libelf_error("cannot start an ELF file"));
  }
  return elf;
}

// elf32_newehdr gives a 32-bit header; both output kinds then get little-endian data, no OS ABI
// and the machine constant.
[[nodiscard]] std::expected<Elf32_Ehdr*, std::string> new_header(Elf* elf, Elf32_Half type) {
  Elf32_Ehdr* ehdr = elf32_newehdr(elf);
  if (ehdr == nullptr) {
    return std::unexpected(libelf_error("cannot create the ELF header"));
  }
  ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr->e_ident[EI_OSABI] = ELFOSABI_NONE;
  ehdr->e_machine = machine;
  ehdr->e_type = type;
  ehdr->e_version = EV_CURRENT;
  return ehdr;
}

// bss becomes NOBITS: it takes memory but has no bytes in the file.
Elf32_Word section_type(SectionKind kind) {
  return kind == SectionKind::bss ? SHT_NOBITS : SHT_PROGBITS;
}

Elf32_Word section_flags(SectionKind kind) {
  switch (kind) {
    case SectionKind::code:
      return SHF_ALLOC | SHF_EXECINSTR;
    case SectionKind::data:
    case SectionKind::bss:
      return SHF_ALLOC | SHF_WRITE;
    case SectionKind::rodata:
      return SHF_ALLOC;
  }
  return SHF_ALLOC;
}

}  // namespace

// Builds a relocatable object whose section indices follow creation order: 0 null, 1..n content,
// one .rela section for each content section with relocations, then .symtab and .strtab, and
// .shstrtab last. With 3 content sections and 1 relocation section, .symtab is 5, .strtab 6 and
// .shstrtab 7.
std::expected<std::vector<std::uint8_t>, std::string> write_elf(const Object& object) {
  MemoryFile file;
  auto begun = begin_writing(file);
  if (!begun) {
    return std::unexpected(begun.error());
  }
  ElfHandle elf(*begun);
  auto ehdr = new_header(elf.get(), ET_REL);
  if (!ehdr) {
    return std::unexpected(ehdr.error());
  }

  StringTable shstrtab;
  StringTable strtab;
  const std::size_t section_count = object.sections.size();

  // Symbol table: null, file, one section symbol per section, locals, globals.
  std::vector<Elf32_Sym> symbols(1);
  {
    Elf32_Sym file_symbol{};
    file_symbol.st_name = strtab.add(object.source);
    file_symbol.st_info = static_cast<unsigned char>(ELF32_ST_INFO(STB_LOCAL, STT_FILE));
    file_symbol.st_shndx = SHN_ABS;
    symbols.push_back(file_symbol);
  }
  // Section symbols start at index 2: section i's symbol is 2 + i and points at ELF section i + 1,
  // past the null section.
  const std::size_t first_section_symbol = symbols.size();
  for (std::size_t i = 0; i < section_count; ++i) {
    Elf32_Sym s{};
    s.st_info = static_cast<unsigned char>(ELF32_ST_INFO(STB_LOCAL, STT_SECTION));
    s.st_shndx = static_cast<Elf32_Half>(i + 1);
    symbols.push_back(s);
  }
  std::vector<std::pair<std::string, std::size_t>> symbol_index;
  std::size_t first_global = 0;
  for (const Symbol& symbol : object.symbols) {
    // sh_info of .symtab is the index of the first non-local symbol, and ELF expects every local
    // symbol before it. Symbols keep object.symbols order, so this records where the first
    // non-local symbol lands.
    if (symbol.binding != Binding::local && first_global == 0) {
      first_global = symbols.size();
    }
    Elf32_Sym s{};
    s.st_name = strtab.add(symbol.name);
    s.st_value = symbol.value;
    s.st_size = symbol.size;
    s.st_info = symbol_info(symbol.binding, symbol.type);
    // Absolute takes precedence over a section. Object section k is ELF section k + 1, and a
    // symbol with neither is undefined.
    if (symbol.absolute) {
      s.st_shndx = SHN_ABS;
    } else if (symbol.section) {
      s.st_shndx = static_cast<Elf32_Half>(*symbol.section + 1);
    } else {
      s.st_shndx = SHN_UNDEF;
    }
    symbol_index.emplace_back(symbol.name, symbols.size());
    symbols.push_back(s);
  }
  if (first_global == 0) {
    first_global = symbols.size();
  }
  // Linear search; when names repeat, the first entry wins.
  auto find_symbol = [&](const std::string& name) -> std::optional<std::size_t> {
    for (const auto& [symbol_name, index] : symbol_index) {
      if (symbol_name == name) {
        return index;
      }
    }
    return std::nullopt;
  };

  // Content sections, indices 1..n.
  std::vector<Elf32_Word> names;
  for (const Section& section : object.sections) {
    names.push_back(shstrtab.add(section.name));
  }
  // bss sections pass no buffer and take their size from section.size; the others pass their
  // bytes. d_buf is a non-const pointer, hence the const_cast.
  for (std::size_t i = 0; i < section_count; ++i) {
    const Section& section = object.sections[i];
    auto scn = new_section(
        elf.get(), names[i], section_type(section.kind), section_flags(section.kind),
        section.alignment,
        section.kind == SectionKind::bss ? nullptr
                                         : const_cast<std::uint8_t*>(section.bytes.data()),
        section.kind == SectionKind::bss ? section.size : section.bytes.size(), ELF_T_BYTE);
    if (!scn) {
      return std::unexpected(scn.error());
    }
  }

  // Relocation sections.
  std::vector<std::vector<Elf32_Rela>> relocation_tables;
  std::vector<std::pair<std::size_t, Elf32_Word>> relocation_sections;  // target, name
  for (std::size_t i = 0; i < section_count; ++i) {
    const Section& section = object.sections[i];
    if (section.relocations.empty()) {
      continue;
    }
    std::vector<Elf32_Rela> table;
    for (const Relocation& r : section.relocations) {
      // A relocation with neither a symbol nor a target section refers to symbol 0, the null
      // symbol.
      std::size_t index = 0;
      if (r.symbol) {
        const auto found = find_symbol(*r.symbol);
        if (!found) {
          return std::unexpected(fmt::format("relocation names unknown symbol {}", *r.symbol));
        }
        index = *found;
      } else if (r.target_section) {
        index = first_section_symbol + *r.target_section;
      }
      // Elf32_Rela holds the addend as a signed 32-bit value, so wider addends are refused.
      if (r.addend < std::numeric_limits<Elf32_Sword>::min() ||
          r.addend > std::numeric_limits<Elf32_Sword>::max()) {
        return std::unexpected(std::string("relocation addend does not fit in 32 bits"));
      }
      Elf32_Rela rela{};
      rela.r_offset = r.offset;
      // ELF32_R_INFO puts the symbol index above an 8-bit type: index 5 with type 8 gives 0x508.
      rela.r_info = ELF32_R_INFO(static_cast<Elf32_Word>(index), r.type);
      rela.r_addend = static_cast<Elf32_Sword>(r.addend);
      table.push_back(rela);
    }
    relocation_tables.push_back(std::move(table));
    // Named after its target, for example .rela.text for .text, and kept in the same order as
    // relocation_tables.
    relocation_sections.emplace_back(i, shstrtab.add(".rela" + section.name));
  }
  const Elf32_Word symtab_name = shstrtab.add(".symtab");
  const Elf32_Word strtab_name = shstrtab.add(".strtab");
  const Elf32_Word shstrtab_name = shstrtab.add(".shstrtab");
  // The null section plus n content and r relocation sections put .symtab at n + r + 1. The index
  // is needed before the .rela sections that link to it exist.
  const auto symtab_index = static_cast<Elf32_Word>(section_count + relocation_tables.size() + 1);

  for (std::size_t k = 0; k < relocation_tables.size(); ++k) {
    auto scn = new_section(elf.get(), relocation_sections[k].second, SHT_RELA, SHF_INFO_LINK, 4,
                           relocation_tables[k].data(),
                           relocation_tables[k].size() * sizeof(Elf32_Rela), ELF_T_RELA);
    if (!scn) {
      return std::unexpected(scn.error());
    }
    // sh_link names the symbol table and sh_info the patched section; SHF_INFO_LINK marks sh_info
    // as a section index.
    scn->shdr->sh_link = symtab_index;
    scn->shdr->sh_info = static_cast<Elf32_Word>(relocation_sections[k].first + 1);
    scn->shdr->sh_entsize = sizeof(Elf32_Rela);
  }
  auto symtab = new_section(elf.get(), symtab_name, SHT_SYMTAB, 0, 4, symbols.data(),
                            symbols.size() * sizeof(Elf32_Sym), ELF_T_SYM);
  if (!symtab) {
    return std::unexpected(symtab.error());
  }
  // .strtab is created right after .symtab, so its index is one higher.
  symtab->shdr->sh_link = symtab_index + 1;
  symtab->shdr->sh_info = static_cast<Elf32_Word>(first_global);
  symtab->shdr->sh_entsize = sizeof(Elf32_Sym);
  auto strings =
      new_section(elf.get(), strtab_name, SHT_STRTAB, 0, 1,
                  const_cast<char*>(strtab.bytes().data()), strtab.bytes().size(), ELF_T_BYTE);
  if (!strings) {
    return std::unexpected(strings.error());
  }
  // The section-name table must hold every name before its data is handed over.
  std::vector<char> shstr_bytes = shstrtab.bytes();
  // shstr_bytes is a local kept until return, so the buffer handed to libelf outlives elf_update
  // below.
  ZEL_TRY(add_section_name_table(elf.get(), *ehdr, shstrtab_name, shstr_bytes));

  // Lays the file out and writes the whole image to the in-memory file, which contents() then
  // reads back.
  if (elf_update(elf.get(), ELF_C_WRITE) < 0) {
    return std::unexpected(libelf_error("cannot write the ELF object"));
  }
  return file.contents();
}

// Places the sections one after another from base, each rounded up to its alignment (0 counts as
// 1), then zero-fills the image and copies in each section's bytes, so bss stays zero. Relocations
// are patched in place, defined symbols get addresses, and the entry symbol is resolved. Example:
// base 0x1000 with a 6-byte section puts an alignment-4 section at (0x1006 + 3) / 4 * 4 = 0x1008.
std::expected<LinkedProgram, std::string> link_executable(const Object& object, std::uint32_t base,
                                                          std::string_view entry_symbol) {
  LinkedProgram program;
  program.base = base;
  std::vector<std::uint32_t> addresses;
  std::uint64_t cursor = base;
  for (const Section& section : object.sections) {
    const std::uint64_t alignment = section.alignment == 0 ? 1 : section.alignment;
    cursor = (cursor + alignment - 1) / alignment * alignment;
    addresses.push_back(static_cast<std::uint32_t>(cursor));
    cursor += section.size;
    // The end is checked after each section in 64 bits, so an image reaching past 32-bit addresses
    // is refused before anything is allocated.
    if (cursor > 0xFFFFFFFFULL) {
      return std::unexpected(std::string("program does not fit in 32-bit addresses"));
    }
  }
  program.bytes.assign(static_cast<std::size_t>(cursor - base), 0);
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    const Section& section = object.sections[i];
    std::copy(section.bytes.begin(), section.bytes.end(),
              program.bytes.begin() + (addresses[i] - base));
  }
  // Returns the first symbol of that name that is defined in a section or absolute: an absolute
  // value as it stands, otherwise the section's placed address plus the value. Undefined entries
  // are passed over.
  auto address_of = [&](const std::string& name) -> std::optional<std::uint32_t> {
    for (const Symbol& symbol : object.symbols) {
      if (symbol.name == name && (symbol.section || symbol.absolute)) {
        return symbol.absolute ? symbol.value : addresses[*symbol.section] + symbol.value;
      }
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    for (const Relocation& r : object.sections[i].relocations) {
      // Addend plus the symbol's or target section's address, or the addend alone when there is
      // neither; the result must lie in 0..0xFFFFFFFF.
      std::int64_t value = r.addend;
      if (r.symbol) {
        const auto address = address_of(*r.symbol);
        if (!address) {
          return std::unexpected(fmt::format("undefined symbol {}", *r.symbol));
        }
        value += *address;
      } else if (r.target_section) {
        value += addresses[*r.target_section];
      }
      if (value < 0 || value > 0xFFFFFFFFLL) {
        return std::unexpected(std::string("relocation value out of range"));
      }
      const auto v = static_cast<std::uint32_t>(value);
      // The section's offset in the image plus the relocation offset.
      const std::size_t at = addresses[i] - base + r.offset;
      auto word = [&]() {
        return static_cast<std::uint32_t>(program.bytes[at]) |
               (static_cast<std::uint32_t>(program.bytes[at + 1]) << 8) |
               (static_cast<std::uint32_t>(program.bytes[at + 2]) << 16) |
               (static_cast<std::uint32_t>(program.bytes[at + 3]) << 24);
      };
      std::uint32_t stored = 0;
      unsigned width = 4;
      // Types 1 and 2 write the low 1 or 2 bytes of v, and type 4 the whole word. Type 3 needs v
      // below 2^20 and replaces the low 20 bits. Type 8 needs a multiple of 4 below 2^21 and
      // stores v / 4 in the low 19 bits, so v = 0x1000 stores 0x400. Types 3 and 8 keep the
      // existing word's other bits.
      switch (r.type) {
        case 1:
          width = 1;
          stored = v;
          break;
        case 2:
          width = 2;
          stored = v;
          break;
        case 3:
          if (v >= (1U << 20)) {
            return std::unexpected(std::string("setzi value out of range"));
          }
          stored = (word() & ~0xFFFFFU) | v;
          break;
        case 4:
          stored = v;
          break;
        case 8:
          if (v % 4 != 0 || v / 4 >= (1U << 19)) {
            return std::unexpected(std::string("call target out of range"));
          }
          stored = (word() & ~0x7FFFFU) | (v / 4);
          break;
        default:
          return std::unexpected(fmt::format("unsupported relocation type {}", r.type));
      }
      for (unsigned b = 0; b < width; ++b) {
        program.bytes[at + b] = static_cast<std::uint8_t>(stored >> (8 * b));
      }
    }
  }
  for (const Symbol& symbol : object.symbols) {
    if (const auto address = address_of(symbol.name)) {
      program.symbols.emplace(symbol.name, *address);
    }
  }
  // The entry must be a defined symbol, or linking fails.
  const auto entry = address_of(std::string(entry_symbol));
  if (!entry) {
    return std::unexpected(fmt::format("missing entry symbol {}", entry_symbol));
  }
  program.entry = *entry;
  return program;
}

// Wraps the linked image as one .text section at base, with a single PT_LOAD program header over
// it and e_entry set to program.entry. Layout runs twice: ELF_C_NULL places the section, then
// ELF_C_WRITE writes the file once the program header carries the placed offset.
std::expected<std::vector<std::uint8_t>, std::string> write_executable(
    const LinkedProgram& program) {
  MemoryFile file;
  auto begun = begin_writing(file);
  if (!begun) {
    return std::unexpected(begun.error());
  }
  ElfHandle elf(*begun);
  auto ehdr = new_header(elf.get(), ET_EXEC);
  if (!ehdr) {
    return std::unexpected(ehdr.error());
  }
  (*ehdr)->e_entry = program.entry;
  Elf32_Phdr* phdr = elf32_newphdr(elf.get(), 1);
  if (phdr == nullptr) {
    return std::unexpected(libelf_error("cannot create the program header"));
  }
  StringTable shstrtab;
  const Elf32_Word text_name = shstrtab.add(".text");
  const Elf32_Word shstrtab_name = shstrtab.add(".shstrtab");
  // The copy gives libelf a non-const buffer that lives until the final elf_update.
  std::vector<std::uint8_t> bytes = program.bytes;
  auto text = new_section(elf.get(), text_name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4,
                          bytes.data(), bytes.size(), ELF_T_BYTE);
  if (!text) {
    return std::unexpected(text.error());
  }
  text->shdr->sh_addr = program.base;
  std::vector<char> shstr_bytes = shstrtab.bytes();
  ZEL_TRY(add_section_name_table(elf.get(), *ehdr, shstrtab_name, shstr_bytes));
  // ELF_C_NULL computes the layout without writing, which gives the text section its sh_offset.
  if (elf_update(elf.get(), ELF_C_NULL) < 0) {
    return std::unexpected(libelf_error("cannot lay the executable out"));
  }
  // The layout pass moved the headers; fetch the placed text section again.
  Elf32_Shdr* placed = elf32_getshdr(text->scn);
  phdr = elf32_getphdr(elf.get());
  if (placed == nullptr || phdr == nullptr) {
    return std::unexpected(libelf_error("cannot read the laid-out headers"));
  }
  phdr->p_type = PT_LOAD;
  // The segment maps the text bytes at their file offset to base, with the same size in the file
  // and in memory, readable and executable.
  phdr->p_offset = placed->sh_offset;
  phdr->p_vaddr = program.base;
  phdr->p_paddr = program.base;
  phdr->p_filesz = static_cast<Elf32_Word>(bytes.size());
  phdr->p_memsz = static_cast<Elf32_Word>(bytes.size());
  phdr->p_flags = PF_R | PF_X;
  phdr->p_align = 4;
  // Marks the edited program header dirty so that the final update writes it.
  elf_flagphdr(elf.get(), ELF_C_SET, ELF_F_DIRTY);
  if (elf_update(elf.get(), ELF_C_WRITE) < 0) {
    return std::unexpected(libelf_error("cannot write the executable"));
  }
  return file.contents();
}

}  // namespace zel_sim::as
