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

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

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
  do {
    const std::size_t length = std::min<std::size_t>(data.size() - position, 0xFFFF);
    const bool last = position + length == data.size();
    out.push_back(last ? 1 : 0);
    put16(out, static_cast<std::uint16_t>(length));
    put16(out, static_cast<std::uint16_t>(~length));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(position),
               data.begin() + static_cast<std::ptrdiff_t>(position + length));
    position += length;
  } while (position < data.size());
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

std::uint32_t ObjectBuilder::section(std::string name, std::uint32_t type, std::uint64_t flags,
                                     std::uint32_t addralign, std::vector<std::uint8_t> data) {
  sections_.push_back(SectionSpec{std::move(name), type, flags, addralign, std::move(data), 0});
  return static_cast<std::uint32_t>(sections_.size());
}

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

std::uint32_t ObjectBuilder::bss(std::string name, std::uint32_t size, std::uint32_t addralign,
                                 std::uint64_t flags) {
  sections_.push_back(SectionSpec{std::move(name), SHT_NOBITS, flags, addralign, {}, size});
  return static_cast<std::uint32_t>(sections_.size());
}

std::uint32_t ObjectBuilder::compressed(std::string name, std::uint32_t type, std::uint64_t flags,
                                        std::vector<std::uint8_t> contents) {
  std::vector<std::uint8_t> stored;
  put32(stored, ELFCOMPRESS_ZLIB);
  put32(stored, static_cast<std::uint32_t>(contents.size()));
  put32(stored, 1);
  const auto stream = zlib_stored(contents);
  stored.insert(stored.end(), stream.begin(), stream.end());
  return section(std::move(name), type, flags | SHF_COMPRESSED, 4, std::move(stored));
}

std::uint32_t ObjectBuilder::symbol(std::string name, std::uint32_t shndx, std::uint32_t value,
                                    std::uint8_t binding, std::uint8_t type) {
  symbols_.push_back(
      SymbolSpec{std::move(name), static_cast<std::uint16_t>(shndx), value, binding, type, 0});
  return static_cast<std::uint32_t>(symbols_.size());
}

std::uint32_t ObjectBuilder::extended_symbol(std::string name, std::uint32_t section,
                                             std::uint32_t value, std::uint8_t binding,
                                             std::uint8_t type) {
  symbols_.push_back(SymbolSpec{std::move(name), SHN_XINDEX, value, binding, type, section});
  return static_cast<std::uint32_t>(symbols_.size());
}

void ObjectBuilder::rela(std::uint32_t section, std::uint32_t offset, std::uint32_t type,
                         std::uint32_t symbol, std::int32_t addend) {
  auto group = std::ranges::find_if(
      groups_, [&](const RecordGroup& g) { return g.section == section && g.rela; });
  if (group == groups_.end()) {
    groups_.push_back(RecordGroup{section, true, {}});
    group = groups_.end() - 1;
  }
  put32(group->records, offset);
  put32(group->records, (symbol << 8) | (type & 0xFF));
  put32(group->records, static_cast<std::uint32_t>(addend));
}

void ObjectBuilder::rel(std::uint32_t section, std::uint32_t offset, std::uint32_t type,
                        std::uint32_t symbol) {
  auto group = std::ranges::find_if(
      groups_, [&](const RecordGroup& g) { return g.section == section && !g.rela; });
  if (group == groups_.end()) {
    groups_.push_back(RecordGroup{section, false, {}});
    group = groups_.end() - 1;
  }
  put32(group->records, offset);
  put32(group->records, (symbol << 8) | (type & 0xFF));
}

std::vector<std::uint8_t> ObjectBuilder::build() const {
  struct Header {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t addralign = 0;
    std::uint32_t entsize = 0;
    const std::vector<std::uint8_t>* data = nullptr;
  };
  std::vector<std::uint8_t> names{0};
  std::vector<Header> headers(1);

  for (const SectionSpec& spec : sections_) {
    Header header;
    header.name = add_string(names, spec.name);
    header.type = spec.type;
    header.flags = static_cast<std::uint32_t>(spec.flags);
    header.addralign = spec.addralign;
    header.data = &spec.data;
    header.size =
        spec.type == SHT_NOBITS ? spec.nobits_size : static_cast<std::uint32_t>(spec.data.size());
    headers.push_back(header);
  }

  const auto symtab_index = static_cast<std::uint32_t>(headers.size());
  const std::uint32_t strtab_index = symtab_index + 1;
  std::vector<std::uint8_t> strings{0};
  std::vector<std::uint8_t> symtab(16, 0);
  std::vector<std::uint8_t> extended(4, 0);
  bool any_extended = false;
  std::uint32_t first_global = 0;
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    const SymbolSpec& spec = symbols_[i];
    put32(symtab, spec.name.empty() ? 0 : add_string(strings, spec.name));
    put32(symtab, spec.value);
    put32(symtab, 0);
    symtab.push_back(static_cast<std::uint8_t>((spec.binding << 4) | (spec.type & 0xF)));
    symtab.push_back(0);
    put16(symtab, spec.shndx);
    put32(extended, spec.extended);
    any_extended = any_extended || spec.shndx == SHN_XINDEX;
    if (first_global == 0 && spec.binding != STB_LOCAL) {
      first_global = static_cast<std::uint32_t>(i + 1);
    }
  }
  if (first_global == 0) {
    first_global = static_cast<std::uint32_t>(symbols_.size() + 1);
  }
  // The tables must outlive the header list that points at them.
  std::vector<std::vector<std::uint8_t>> owned;
  owned.reserve(groups_.size() + 4);
  owned.push_back(symtab);
  headers.push_back(Header{add_string(names, ".symtab"), SHT_SYMTAB, 0,
                           static_cast<std::uint32_t>(symtab.size()), strtab_index, first_global, 4,
                           16, &owned.back()});
  owned.push_back(strings);
  headers.push_back(Header{add_string(names, ".strtab"), SHT_STRTAB, 0,
                           static_cast<std::uint32_t>(strings.size()), 0, 0, 1, 0, &owned.back()});
  for (const RecordGroup& group : groups_) {
    const std::string target = group.section >= 1 && group.section <= sections_.size()
                                   ? sections_[group.section - 1].name
                                   : std::string(".unknown");
    owned.push_back(group.records);
    headers.push_back(Header{add_string(names, (group.rela ? ".rela" : ".rel") + target),
                             group.rela ? std::uint32_t{SHT_RELA} : std::uint32_t{SHT_REL},
                             SHF_INFO_LINK, static_cast<std::uint32_t>(group.records.size()),
                             symtab_index, group.section, 4, group.rela ? 12U : 8U, &owned.back()});
  }
  if (any_extended) {
    owned.push_back(extended);
    headers.push_back(Header{add_string(names, ".symtab_shndx"), SHT_SYMTAB_SHNDX, 0,
                             static_cast<std::uint32_t>(extended.size()), symtab_index, 0, 4, 4,
                             &owned.back()});
  }
  const auto shstrtab_index = static_cast<std::uint32_t>(headers.size());
  const std::uint32_t shstrtab_name = add_string(names, ".shstrtab");
  owned.push_back(names);
  headers.push_back(Header{shstrtab_name, SHT_STRTAB, 0, static_cast<std::uint32_t>(names.size()),
                           0, 0, 1, 0, &owned.back()});

  std::vector<std::uint8_t> out(52, 0);
  std::vector<std::uint32_t> offsets(headers.size(), 0);
  for (std::size_t i = 1; i < headers.size(); ++i) {
    while (out.size() % 4 != 0) {
      out.push_back(0);
    }
    offsets[i] = static_cast<std::uint32_t>(out.size());
    if (headers[i].type != SHT_NOBITS && headers[i].data != nullptr) {
      out.insert(out.end(), headers[i].data->begin(), headers[i].data->end());
    }
  }
  while (out.size() % 4 != 0) {
    out.push_back(0);
  }
  const auto shoff = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Header& header = headers[i];
    put32(out, header.name);
    put32(out, header.type);
    put32(out, header.flags);
    put32(out, 0);
    put32(out, offsets[i]);
    put32(out, header.size);
    put32(out, header.link);
    put32(out, header.info);
    put32(out, header.addralign);
    put32(out, header.entsize);
  }

  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, EV_CURRENT};
  std::memcpy(out.data(), ident, sizeof ident);
  patch_u16(out, 16, ET_REL);
  patch_u16(out, 18, machine_);
  patch_u32(out, 20, EV_CURRENT);
  patch_u32(out, 32, shoff);
  patch_u16(out, 40, 52);
  patch_u16(out, 46, 40);
  patch_u16(out, 48, static_cast<std::uint16_t>(headers.size()));
  patch_u16(out, 50, static_cast<std::uint16_t>(shstrtab_index));
  return out;
}

std::uint32_t read_u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
  }
  return value;
}

void patch_u16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void patch_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::size_t section_header(const std::vector<std::uint8_t>& bytes, std::uint32_t index) {
  return read_u32_at(bytes, 32) + std::size_t{40} * index;
}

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
