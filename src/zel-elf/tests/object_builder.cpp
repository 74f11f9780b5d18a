// Writes the objects described by ObjectBuilder. Layout: ELF header, then the
// contents of every section in header order (each aligned to 4 in the file),
// then the section header table. Header order: null, the added sections,
// .symtab, .strtab, the relocation sections, .symtab_shndx when needed,
// .shstrtab.

#include "object_builder.hpp"

#include <algorithm>
#include <cstring>

namespace zel_elf::testing {
namespace {

// Appends a 16-bit value in little-endian byte order, matching the ELFDATA2LSB objects built here.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Appends `text` plus a NUL to a string table and returns its starting offset; each table starts
// with one 0 byte, so offset 0 reads as the empty name.
std::uint32_t add_string(std::vector<std::uint8_t>& table, const std::string& text) {
  const auto offset = static_cast<std::uint32_t>(table.size());
  table.insert(table.end(), text.begin(), text.end());
  table.push_back(0);
  return offset;
}

// A zlib stream holding `data` in stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out{0x78, 0x01};
  std::size_t position = 0;
  // A do-while, so empty data still yields one final stored block of length 0; each block holds at
  // most 0xFFFF bytes because its length field is 16 bits.
  do {
    const std::size_t length = std::min<std::size_t>(data.size() - position, 0xFFFF);
    const bool last = position + length == data.size();
    // The block header byte sets only the final-block bit, on the last block, selecting a stored
    // block; LEN is followed by its one's complement NLEN.
    out.push_back(last ? 1 : 0);
    put16(out, static_cast<std::uint16_t>(length));
    put16(out, static_cast<std::uint16_t>(~length));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(position),
               data.begin() + static_cast<std::ptrdiff_t>(position + length));
    position += length;
  } while (position < data.size());
  // Adler-32 of the uncompressed data, modulo 65521, appended big-endian as the zlib trailer.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  for (int i = 3; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(adler >> (8 * i)));
  }
  return out;
}

}  // namespace

// Returns the section's header index: the null header sits at 0, so the n-th added section is
// index n.
std::uint32_t ObjectBuilder::section(std::string name, std::uint32_t type, std::uint64_t flags,
                                     std::uint32_t addralign, std::vector<std::uint8_t> data) {
  sections_.push_back(SectionSpec{std::move(name), type, flags, addralign, std::move(data), 0});
  return static_cast<std::uint32_t>(sections_.size());
}

// Code bytes count up from 0xC0, wrapping after 64 bytes, so tests can tell placed code from
// padding zeros.
std::uint32_t ObjectBuilder::code(std::string name, std::uint32_t size, std::uint32_t addralign) {
  std::vector<std::uint8_t> contents(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    contents[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  return section(std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, addralign,
                 std::move(contents));
}

std::uint32_t ObjectBuilder::data(std::string name, std::vector<std::uint8_t> contents,
                                  std::uint32_t addralign) {
  return section(std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, addralign,
                 std::move(contents));
}

// NOBITS sections carry no bytes; their size lives in nobits_size and appears only in the header.
std::uint32_t ObjectBuilder::bss(std::string name, std::uint32_t size, std::uint32_t addralign,
                                 std::uint64_t flags) {
  sections_.push_back(SectionSpec{std::move(name), SHT_NOBITS, flags, addralign, {}, size});
  return static_cast<std::uint32_t>(sections_.size());
}

// The stored contents are three 32-bit words (type, uncompressed size, alignment 1) followed by
// the zlib stream; the section gains SHF_COMPRESSED and alignment 4.
std::uint32_t ObjectBuilder::compressed(std::string name, std::uint32_t type, std::uint64_t flags,
                                        const std::vector<std::uint8_t>& contents) {
  std::vector<std::uint8_t> stored;
  put32(stored, ELFCOMPRESS_ZLIB);
  put32(stored, static_cast<std::uint32_t>(contents.size()));
  put32(stored, 1);
  const auto stream = zlib_stored(contents);
  stored.insert(stored.end(), stream.begin(), stream.end());
  return section(std::move(name), type, flags | SHF_COMPRESSED, 4, std::move(stored));
}

// Returns the symbol-table index, counting the null symbol at 0; shndx is cut to 16 bits, so
// larger section indices go through extended_symbol.
std::uint32_t ObjectBuilder::symbol(std::string name, std::uint32_t shndx, std::uint64_t value,
                                    std::uint8_t binding, std::uint8_t type) {
  symbols_.push_back(
      SymbolSpec{std::move(name), static_cast<std::uint16_t>(shndx), value, binding, type, 0});
  return static_cast<std::uint32_t>(symbols_.size());
}

// Marks the symbol SHN_XINDEX and keeps the real section index for the .symtab_shndx table that
// build writes.
std::uint32_t ObjectBuilder::extended_symbol(std::string name, std::uint32_t section,
                                             std::uint32_t value, std::uint8_t binding,
                                             std::uint8_t type) {
  symbols_.push_back(SymbolSpec{std::move(name), SHN_XINDEX, value, binding, type, section});
  return static_cast<std::uint32_t>(symbols_.size());
}

// Finds or creates the single record group for a (section, rela) pair, so all records of one kind
// for a section share one relocation section; the reference points into groups_ and lasts only
// until another group is added.
ObjectBuilder::RecordGroup& ObjectBuilder::group(std::uint32_t section, bool rela) {
  auto found = std::ranges::find_if(
      groups_, [&](const RecordGroup& g) { return g.section == section && g.rela == rela; });
  if (found != groups_.end()) {
    return *found;
  }
  groups_.push_back(RecordGroup{section, rela, {}});
  return groups_.back();
}

void ObjectBuilder::rela(std::uint32_t section, std::uint64_t offset, std::uint32_t type,
                         std::uint32_t symbol, std::int64_t addend) {
  group(section, true).records.push_back(Record{offset, type, symbol, addend});
}

void ObjectBuilder::rel(std::uint32_t section, std::uint64_t offset, std::uint32_t type,
                        std::uint32_t symbol) {
  group(section, false).records.push_back(Record{offset, type, symbol, 0});
}

// Header entries point at section data instead of copying it, and the bytes are copied only when
// the output is assembled, so the pointed-to vectors must stay in place until then.
std::vector<std::uint8_t> ObjectBuilder::build() const {
  const bool wide = elf64_;
  // An address-sized field: 4 bytes in ELF32, 8 in ELF64.
  const auto put_addr = [wide](std::vector<std::uint8_t>& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    if (wide) {
      put32(out, static_cast<std::uint32_t>(value >> 32));
    }
  };
  struct Header {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t addralign = 0;
    std::uint64_t entsize = 0;
    const std::vector<std::uint8_t>* data = nullptr;
  };
  // names and headers begin with the empty name and the null header that ELF reserves at index 0.
  std::vector<std::uint8_t> names{0};
  std::vector<Header> headers(1);

  for (const SectionSpec& spec : sections_) {
    Header header;
    header.name = add_string(names, spec.name);
    header.type = spec.type;
    header.flags = spec.flags;
    header.addralign = spec.addralign;
    header.data = &spec.data;
    header.size = spec.type == SHT_NOBITS ? spec.nobits_size : spec.data.size();
    headers.push_back(header);
  }

  // The .symtab and .strtab indices are fixed before the relocation groups, so relocation headers
  // can link to the symbol table.
  const auto symtab_index = static_cast<std::uint32_t>(headers.size());
  const std::uint32_t strtab_index = symtab_index + 1;
  const std::uint64_t symbol_size = wide ? 24 : 16;
  std::vector<std::uint8_t> strings{0};
  // The symbol table and the shndx table each start with a zeroed entry for the null symbol, so
  // both stay indexed alike.
  std::vector<std::uint8_t> symtab(symbol_size, 0);
  std::vector<std::uint8_t> extended(4, 0);
  bool any_extended = false;
  std::uint32_t first_global = 0;
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    const SymbolSpec& spec = symbols_[i];
    // Unnamed symbols, such as section symbols, share offset 0 instead of adding a string.
    const std::uint32_t name = spec.name.empty() ? 0 : add_string(strings, spec.name);
    const auto info = static_cast<std::uint8_t>((spec.binding << 4) | (spec.type & 0xF));
    put32(symtab, name);
    // Field order differs by class: ELF64 is name, info, other, shndx, value, size; ELF32 is name,
    // value, size, info, other, shndx; sizes are written as 0 in both.
    if (wide) {
      symtab.push_back(info);
      symtab.push_back(0);
      put16(symtab, spec.shndx);
      put_addr(symtab, spec.value);
      put_addr(symtab, 0);
    } else {
      put32(symtab, static_cast<std::uint32_t>(spec.value));
      put32(symtab, 0);
      symtab.push_back(info);
      symtab.push_back(0);
      put16(symtab, spec.shndx);
    }
    put32(extended, spec.extended);
    any_extended = any_extended || spec.shndx == SHN_XINDEX;
    // The 1-based index of the first non-local symbol becomes .symtab's sh_info; with no such
    // symbol it is one past the last.
    if (first_global == 0 && spec.binding != STB_LOCAL) {
      first_global = static_cast<std::uint32_t>(i + 1);
    }
  }
  if (first_global == 0) {
    first_global = static_cast<std::uint32_t>(symbols_.size() + 1);
  }
  // The tables must outlive the header list that points at them.
  std::vector<std::vector<std::uint8_t>> owned;
  // Reserving room for every table (the relocation groups plus symtab, strtab, shndx and shstrtab)
  // keeps push_back from reallocating, which would leave earlier &owned.back() pointers dangling.
  owned.reserve(groups_.size() + 4);
  owned.push_back(symtab);
  headers.push_back(Header{add_string(names, ".symtab"), SHT_SYMTAB, 0, symtab.size(), strtab_index,
                           first_global, wide ? 8U : 4U, symbol_size, &owned.back()});
  owned.push_back(strings);
  headers.push_back(Header{add_string(names, ".strtab"), SHT_STRTAB, 0, strings.size(), 0, 0, 1, 0,
                           &owned.back()});
  for (const RecordGroup& g : groups_) {
    // Relocation sections are named after their target, e.g. .rela.text; a target index outside
    // the added sections gives .unknown.
    const std::string target = g.section >= 1 && g.section <= sections_.size()
                                   ? sections_[g.section - 1].name
                                   : std::string(".unknown");
    std::vector<std::uint8_t> records;
    for (const Record& record : g.records) {
      put_addr(records, record.offset);
      if (wide) {
        // ELF64 r_info puts the symbol in the high 32 bits and the type in the low 32; ELF32 keeps
        // the symbol above 8 type bits, so types over 0xFF lose their high bits there.
        put_addr(records, (std::uint64_t{record.symbol} << 32) | record.type);
      } else {
        put32(records, (record.symbol << 8) | (record.type & 0xFF));
      }
      if (g.rela) {
        put_addr(records, static_cast<std::uint64_t>(record.addend));
      }
    }
    // Records are two address-sized words, three with an addend: 8 or 12 bytes in ELF32, 16 or 24
    // in ELF64.
    const std::uint64_t entry = (wide ? 8U : 4U) * (g.rela ? 3U : 2U);
    owned.push_back(std::move(records));
    // sh_link names the symbol table and sh_info the target section, with SHF_INFO_LINK flagging
    // that use of sh_info.
    headers.push_back(Header{add_string(names, (g.rela ? ".rela" : ".rel") + target),
                             g.rela ? std::uint32_t{SHT_RELA} : std::uint32_t{SHT_REL},
                             SHF_INFO_LINK, owned.back().size(), symtab_index, g.section,
                             wide ? 8U : 4U, entry, &owned.back()});
  }
  // .symtab_shndx is emitted only when some symbol uses SHN_XINDEX, and it links to .symtab.
  if (any_extended) {
    owned.push_back(extended);
    headers.push_back(Header{add_string(names, ".symtab_shndx"), SHT_SYMTAB_SHNDX, 0,
                             extended.size(), symtab_index, 0, 4, 4, &owned.back()});
  }
  const auto shstrtab_index = static_cast<std::uint32_t>(headers.size());
  // .shstrtab's own name is added before names is copied, so the table contains it.
  const std::uint32_t shstrtab_name = add_string(names, ".shstrtab");
  owned.push_back(names);
  headers.push_back(Header{shstrtab_name, SHT_STRTAB, 0, names.size(), 0, 0, 1, 0, &owned.back()});

  const std::size_t header_size = wide ? 64 : 52;
  const std::size_t file_alignment = wide ? 8 : 4;
  // The header space stays zeroed and is patched at the end, once the section offsets and the
  // header-table offset are known.
  std::vector<std::uint8_t> out(header_size, 0);
  std::vector<std::uint64_t> offsets(headers.size(), 0);
  // The null header keeps offset 0; each other section starts at the next file_alignment boundary,
  // and NOBITS sections get an offset but no bytes.
  for (std::size_t i = 1; i < headers.size(); ++i) {
    while (out.size() % file_alignment != 0) {
      out.push_back(0);
    }
    offsets[i] = out.size();
    if (headers[i].type != SHT_NOBITS && headers[i].data != nullptr) {
      out.insert(out.end(), headers[i].data->begin(), headers[i].data->end());
    }
  }
  while (out.size() % file_alignment != 0) {
    out.push_back(0);
  }
  const std::uint64_t shoff = out.size();
  // Each header is name, type, flags, address (always 0), offset, size, link, info, addralign and
  // entsize: 40 bytes in ELF32, 64 in ELF64.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Header& header = headers[i];
    put32(out, header.name);
    put32(out, header.type);
    put_addr(out, header.flags);
    put_addr(out, 0);
    put_addr(out, offsets[i]);
    put_addr(out, header.size);
    put32(out, header.link);
    put32(out, header.info);
    put_addr(out, header.addralign);
    put_addr(out, header.entsize);
  }

  // Magic, class, little-endian data and version; the rest of e_ident stays zero.
  const std::uint8_t ident[16] = {
      0x7F,        'E',       'L', 'F', wide ? std::uint8_t{ELFCLASS64} : std::uint8_t{ELFCLASS32},
      ELFDATA2LSB, EV_CURRENT};
  std::memcpy(out.data(), ident, sizeof ident);
  patch_u16(out, 16, ET_REL);
  patch_u16(out, 18, machine_);
  patch_u32(out, 20, EV_CURRENT);
  // ELF64 offsets: e_shoff at 40 with only its low 32 bits written (the high half stays zero),
  // then e_ehsize at 52, e_shentsize at 58, e_shnum at 60 and e_shstrndx at 62.
  if (wide) {
    patch_u32(out, 40, static_cast<std::uint32_t>(shoff));
    patch_u16(out, 52, 64);
    patch_u16(out, 58, 64);
    patch_u16(out, 60, static_cast<std::uint16_t>(headers.size()));
    patch_u16(out, 62, static_cast<std::uint16_t>(shstrtab_index));
  } else {
    // ELF32 offsets: e_shoff at 32, e_ehsize at 40, e_shentsize at 46, e_shnum at 48 and
    // e_shstrndx at 50.
    patch_u32(out, 32, static_cast<std::uint32_t>(shoff));
    patch_u16(out, 40, 52);
    patch_u16(out, 46, 40);
    patch_u16(out, 48, static_cast<std::uint16_t>(headers.size()));
    patch_u16(out, 50, static_cast<std::uint16_t>(shstrtab_index));
  }
  return out;
}

// Reads a little-endian 32-bit word; at() throws std::out_of_range if the word runs past the end.
std::uint32_t read_u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
  }
  return value;
}

// Overwrites bytes in place, little-endian; at() throws instead of growing the buffer when the
// offset is past the end.
void patch_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void patch_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Offset of a section header in an ELF32 object: e_shoff read at 32, plus 40 bytes per header.
std::size_t section_header(const std::vector<std::uint8_t>& bytes, std::uint32_t index) {
  return read_u32_at(bytes, 32) + std::size_t{40} * index;
}

// Returns the first header index of the given type, reading e_shnum at 48 in the ELF32 layout; 0,
// the null header, means none was found.
std::uint32_t find_section(const std::vector<std::uint8_t>& bytes, std::uint32_t type) {
  const std::uint32_t count = bytes.at(48) | (bytes.at(49) << 8);
  for (std::uint32_t i = 1; i < count; ++i) {
    if (read_u32_at(bytes, section_header(bytes, i) + sh_type_field) == type) {
      return i;
    }
  }
  return 0;
}

}  // namespace zel_elf::testing
