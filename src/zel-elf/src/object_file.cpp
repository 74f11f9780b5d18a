// The ELF object reader on top of libelf.
//
// Parsing copies the object's bytes into memory owned by the reader (libelf may
// read them in place or convert them there), reads every section header, the
// symbol table with its extended section indices, and notes which REL and RELA
// sections belong to the symbol table. Section contents and relocation records
// are read on demand. libelf bounds every table and data read by the object's
// size; decompression is bounded here before libelf allocates for it.

#include "zel_elf/object_file.hpp"

#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "zel_platform/try.hpp"

namespace zel_elf {
namespace {

// Deleter for the `unique_ptr` in `Impl`. It runs `elf_end` when the `ObjectFile` is destroyed and
// also on every early return from `parse`, so a rejected object never leaks its libelf descriptor.
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// `elf_errno` returns the pending libelf error and clears it, so each message carries only the
// failure of the call just made. For example, "invalid symbol" becomes "invalid symbol: <libelf
// text>". With no pending error, only `what` is used.
ObjectReadError reader_error(std::string_view what) {
  const int code = elf_errno();
  if (code != 0) {
    return ObjectReadError{fmt::format("{}: {}", what, elf_errmsg(code))};
  }
  return ObjectReadError{std::string(what)};
}

// Shorthand so reader functions returning `std::expected<..., ElfError>` can `return fail(...)`
// straight after a failed libelf call.
std::unexpected<ElfError> fail(std::string_view what) {
  return std::unexpected(ElfError(reader_error(what)));
}

// libelf requires `elf_version` before any other call. `call_once` runs it exactly once, even when
// several threads parse objects at the same time. `parse` calls this first.
void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// Checks strict UTF-8 by decoding each sequence from its lead byte. `110xxxxx` starts 2 bytes,
// `1110xxxx` starts 3 and `11110xxx` starts 4. A stray continuation byte or a lead of 0xF8 or
// above is rejected.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // A multi-byte sequence cut off by the end of the string is invalid.
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six payload bits. For example, C3 A9 gives (0x03 << 6) | 0x29
      // = 0xE9.
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms encode a code point in more bytes than it needs. For example, C0 80 decodes
    // to 0 with length 2, which is below 0x80, so it is rejected.
    const bool overlong = (length == 2 && point < 0x80) || (length == 3 && point < 0x800) ||
                          (length == 4 && point < 0x10000);
    // Also rejects values past U+10FFFF (F4 90 80 80 gives 0x110000) and UTF-16 surrogates (ED A0
    // 80 gives 0xD800).
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// A string-table entry, or the reader error for a bad offset or non-UTF-8 text.
[[nodiscard]] std::expected<std::string, ObjectReadError> read_string(Elf* elf, std::size_t table,
                                                                      std::size_t offset) {
  // `elf_strptr` returns null when the table index or the offset is invalid. Otherwise the text up
  // to its terminating NUL is copied into `out`.
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr) {
    return std::unexpected(reader_error("invalid string table offset"));
  }
  std::string out(text);
  if (!valid_utf8(out)) {
    return std::unexpected(ObjectReadError{"non UTF-8 string table entry"});
  }
  return out;
}

// The one data block of a section as libelf converted it.
[[nodiscard]] std::expected<Elf_Data*, ElfError> section_block(Elf_Scn* scn) {
  // A null previous-block argument asks for the section's first data block. Only that block is
  // used by the callers.
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) {
    return fail("invalid section data");
  }
  return data;
}

// Reads eight bytes most significant first. For example, 00 00 00 00 00 00 01 00 gives 256. It is
// used for the size field after "ZLIB" in `.zdebug` sections.
std::uint64_t read_be64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

}  // namespace

bool Symbol::is_undefined() const { return shndx == SHN_UNDEF; }

// `SHN_UNDEF` and the reserved indices (`SHN_ABS`, `SHN_COMMON` and so on) are not definitions.
// The one exception is `SHN_XINDEX`, whose real section index sits in the extended table. Objects
// and functions always count. Untyped symbols count when global or weak. Local untyped symbols
// count unless their name begins with '$', and a nameless one counts. All other types never count.
bool Symbol::is_definition() const {
  if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx != SHN_XINDEX)) {
    return false;
  }
  switch (type) {
    case STT_OBJECT:
    case STT_FUNC:
      return true;
    case STT_NOTYPE:
      if (binding != STB_LOCAL) {
        return true;
      }
      return !name.has_value() || !name->starts_with('$');
    default:
      return false;
  }
}

bool Symbol::is_global() const { return binding != STB_LOCAL; }

bool Symbol::is_weak() const { return binding == STB_WEAK; }

// `STT_FILE` symbols also carry `SHN_ABS` by ELF convention, so they are excluded here.
bool Symbol::is_absolute() const { return shndx == SHN_ABS && type != STT_FILE; }

bool Symbol::is_file() const { return type == STT_FILE; }

std::string Symbol::name_or_empty() const { return name.value_or(std::string()); }

// Used for display only. The trailing empty return covers a `kind` value outside the three
// enumerators.
std::string RelocationTarget::debug() const {
  switch (kind) {
    case Kind::Absolute:
      return "Absolute";
    case Kind::Symbol:
      return fmt::format("Symbol(SymbolIndex({}))", index);
    case Kind::Section:
      return fmt::format("Section(SectionIndex({}))", index);
  }
  return {};
}

// `bytes` is declared before `elf`, so `elf` is destroyed first and never outlives the image it
// reads. Because `Impl` lives on the heap, moving an `ObjectFile` leaves `sections` in place. That
// keeps the `relocation_sections` pointers valid, since `sections` is not changed after `parse`.
struct ObjectFile::Impl {
  // The object's bytes; libelf reads (and may convert) them in place.
  std::vector<char> bytes;
  std::unique_ptr<Elf, ElfCloser> elf;
  std::vector<Section> sections;
  // 0 means no symbol table, because section index 0 is the null section.
  std::uint32_t symbol_table = 0;
  std::vector<Symbol> symbols;
  // REL and RELA sections linked to the symbol table, in header order.
  std::vector<const Section*> relocation_sections;
  // Sections already decompressed in place.
  std::set<std::uint32_t> decompressed;

  // `elf_getscn` yields null for an index outside the section table. Callers check the result or
  // pass it to `section_block`.
  Elf_Scn* scn(std::uint32_t index) const { return elf_getscn(elf.get(), index); }
};

ObjectFile::ObjectFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined after `Impl` so that `unique_ptr<Impl>` sees the complete type when moving and
// destroying it.
ObjectFile::ObjectFile(ObjectFile&&) noexcept = default;
ObjectFile& ObjectFile::operator=(ObjectFile&&) noexcept = default;
ObjectFile::~ObjectFile() = default;

std::expected<ObjectFile, ElfError> ObjectFile::parse(std::span<const std::uint8_t> bytes) {
  init_libelf();
  auto impl = std::make_unique<Impl>();
  // The bytes are copied, so the caller's span does not have to outlive the returned `ObjectFile`.
  impl->bytes.assign(bytes.begin(), bytes.end());
  // libelf wants a non-null image even for an empty input.
  impl->bytes.push_back(0);
  // The size passed is the input's own length, so the padding byte is never part of the image.
  impl->elf.reset(elf_memory(impl->bytes.data(), bytes.size()));
  Elf* elf = impl->elf.get();
  if (elf == nullptr) {
    return fail("cannot open ELF image");
  }
  // Archives and unrecognised data open successfully but are rejected here.
  if (elf_kind(elf) != ELF_K_ELF) {
    return fail("not an ELF file");
  }
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) {
    return fail("invalid ELF header");
  }
  // `elf_getshdrnum` also handles the extended form, where `e_shnum` is 0 and the real count sits
  // in section 0's header.
  std::size_t count = 0;
  if (elf_getshdrnum(elf, &count) != 0) {
    return fail("invalid section header count");
  }
  // libelf reports no sections at all when the header table lies outside the
  // object; that is a malformed object, not an empty one.
  if (count == 0 && header.e_shnum != 0) {
    return std::unexpected(ElfError(ObjectReadError{"invalid section header table offset"}));
  }
  // `names` stays 0 when there are no sections. Section names are then left empty instead of being
  // read from section 0.
  std::size_t names = 0;
  if (count > 0 && elf_getshdrstrndx(elf, &names) != 0) {
    return fail("invalid section name table index");
  }

  // Section 0 is the null entry and is skipped. So `sections[i - 1]` always has index `i`, which
  // `section()` relies on.
  impl->sections.reserve(count > 0 ? count - 1 : 0);
  for (std::size_t index = 1; index < count; ++index) {
    Elf_Scn* scn = elf_getscn(elf, index);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      return fail("invalid section header");
    }
    Section section;
    section.index = static_cast<std::uint32_t>(index);
    if (names != 0) {
      // An unreadable or non-UTF-8 name is not fatal; that section simply has no name.
      auto name = read_string(elf, names, shdr.sh_name);
      if (name.has_value()) {
        section.name = std::move(*name);
      }
    }
    section.type = shdr.sh_type;
    section.flags = shdr.sh_flags;
    section.size = shdr.sh_size;
    section.addralign = shdr.sh_addralign;
    section.link = shdr.sh_link;
    section.info = shdr.sh_info;
    impl->sections.push_back(std::move(section));
  }

  // Only the first `SHT_SYMTAB` in header order is used.
  const auto symtab = std::ranges::find(impl->sections, std::uint32_t{SHT_SYMTAB}, &Section::type);
  if (symtab != impl->sections.end()) {
    impl->symbol_table = symtab->index;
    Elf_Data* data = ZEL_TRY(section_block(impl->scn(symtab->index)));
    Elf_Data* extended = nullptr;
    for (const Section& section : impl->sections) {
      // An `SHT_SYMTAB_SHNDX` section linked to this table holds the 32-bit section indices of
      // symbols whose `st_shndx` is `SHN_XINDEX`.
      if (section.type == SHT_SYMTAB_SHNDX && section.link == symtab->index) {
        extended = ZEL_TRY(section_block(impl->scn(section.index)));
        break;
      }
    }
    // The on-disk size of one symbol for this object's class, for example 16 bytes for ELF32 and
    // 24 for ELF64.
    const std::size_t entry = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (entry == 0) {
      return fail("invalid symbol entry size");
    }
    // Integer division drops a trailing partial entry. For example, 100 bytes of 16-byte entries
    // gives 6. Entry 0 is the null symbol and is skipped, so `symbols[i - 1]` has index `i`.
    const std::size_t symbols = data->d_size / entry;
    impl->symbols.reserve(symbols > 0 ? symbols - 1 : 0);
    for (std::size_t index = 1; index < symbols; ++index) {
      GElf_Sym sym;
      Elf32_Word extended_index = 0;
      if (gelf_getsymshndx(data, extended, static_cast<int>(index), &sym, &extended_index) ==
          nullptr) {
        return fail("invalid symbol");
      }
      Symbol symbol;
      symbol.index = static_cast<std::uint32_t>(index);
      // The name comes from the string table named by the symtab's `sh_link`. A failed read leaves
      // the optional empty instead of failing the parse.
      symbol.name = read_string(elf, symtab->link, sym.st_name);
      symbol.value = sym.st_value;
      symbol.size = sym.st_size;
      symbol.type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info));
      symbol.binding = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info));
      symbol.shndx = sym.st_shndx;
      // `section` is set only for an ordinary index, or from the extended table for `SHN_XINDEX`.
      // Undefined and other reserved indices leave it at its default.
      if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE) {
        symbol.section = sym.st_shndx;
      } else if (sym.st_shndx == SHN_XINDEX && extended != nullptr && extended_index != 0) {
        symbol.section = extended_index;
      }
      impl->symbols.push_back(std::move(symbol));
    }
  }

  // Without a symbol table no relocation section is linked to one (a link of
  // 0 names the null section, not a table).
  for (const Section& section : impl->sections) {
    if (impl->symbol_table != 0 && (section.type == SHT_REL || section.type == SHT_RELA) &&
        section.link == impl->symbol_table) {
      impl->relocation_sections.push_back(&section);
    }
  }
  return ObjectFile(std::move(impl));
}

const std::vector<Section>& ObjectFile::sections() const { return impl_->sections; }

// Indices are 1-based, matching the header numbering. With 5 stored sections, 1 to 5 are accepted
// and 0 or 6 fail.
std::expected<const Section*, ElfError> ObjectFile::section(std::uint32_t index) const {
  if (index == 0 || index > impl_->sections.size()) {
    return std::unexpected(ElfError(ObjectReadError{"invalid section index"}));
  }
  return &impl_->sections[index - 1];
}

const std::vector<Symbol>& ObjectFile::symbols() const { return impl_->symbols; }

// Same 1-based scheme as `section()`: `symbols[index - 1]` holds symbol `index`.
std::expected<const Symbol*, ElfError> ObjectFile::symbol(std::uint32_t index) const {
  if (index == 0 || index > impl_->symbols.size()) {
    return std::unexpected(ElfError(ObjectReadError{"invalid symbol index"}));
  }
  return &impl_->symbols[index - 1];
}

// Gathers the records of every REL or RELA section whose `sh_info` names `section_index`, in
// header order. Several such sections are concatenated. A section with none gives an empty vector,
// not an error.
std::expected<std::vector<Relocation>, ElfError> ObjectFile::relocations(
    std::uint32_t section_index) const {
  std::vector<Relocation> out;
  Elf* elf = impl_->elf.get();
  for (const Section* section : impl_->relocation_sections) {
    if (section->info != section_index) {
      continue;
    }
    const bool rela = section->type == SHT_RELA;
    Elf_Data* data = ZEL_TRY(section_block(impl_->scn(section->index)));
    const std::size_t entry = gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    if (entry == 0) {
      return fail("invalid relocation entry size");
    }
    // A trailing partial record is dropped, as with symbols.
    const std::size_t records = data->d_size / entry;
    for (std::size_t index = 0; index < records; ++index) {
      Relocation relocation;
      std::uint64_t info = 0;
      if (rela) {
        GElf_Rela record;
        if (gelf_getrela(data, static_cast<int>(index), &record) == nullptr) {
          return fail("invalid relocation");
        }
        relocation.offset = record.r_offset;
        relocation.addend = record.r_addend;
        info = record.r_info;
      } else {
        GElf_Rel record;
        // REL records have no addend field, so `addend` keeps its default.
        if (gelf_getrel(data, static_cast<int>(index), &record) == nullptr) {
          return fail("invalid relocation");
        }
        relocation.offset = record.r_offset;
        info = record.r_info;
      }
      // gelf widens ELF32 `r_info` to the 64-bit layout, so the `GELF_R_*` macros split both
      // classes the same way.
      relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      const auto symbol = static_cast<std::uint32_t>(GELF_R_SYM(info));
      // Symbol 0 means the record names no symbol, and `target` keeps its default.
      if (symbol != 0) {
        relocation.target = RelocationTarget{RelocationTarget::Kind::Symbol, symbol};
      }
      out.push_back(relocation);
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, ElfError> ObjectFile::section_data(
    std::uint32_t index) const {
  const Section* section = ZEL_TRY(this->section(index));
  // `SHT_NOBITS` sections occupy no file bytes, so an empty vector is returned without asking
  // libelf.
  if (section->type == SHT_NOBITS) {
    return std::vector<std::uint8_t>();
  }
  // The header is read again on each call because in-place decompression changes its flags.
  Elf_Scn* scn = impl_->scn(index);
  GElf_Shdr current;
  if (scn == nullptr || gelf_getshdr(scn, &current) == nullptr) {
    return fail("invalid section header");
  }
  // Decompress in place once; libelf then reports the section uncompressed.
  if (impl_->decompressed.contains(index)) {
    // Already done.
  } else if ((current.sh_flags & SHF_COMPRESSED) != 0) {
    // `ch_size` is the uncompressed size. It is checked against the limit before `elf_compress`
    // allocates that much.
    GElf_Chdr chdr;
    if (gelf_getchdr(scn, &chdr) == nullptr) {
      return fail("invalid compression header");
    }
    if (chdr.ch_size > max_decompressed_section_size) {
      return std::unexpected(ElfError(ObjectReadError{"compressed section is too large"}));
    }
    // Type 0 asks libelf to decompress. Afterwards the section reads as uncompressed.
    if (elf_compress(scn, 0, 0) < 0) {
      return fail("cannot decompress section");
    }
    // Recording the index keeps a later call from decompressing the section a second time.
    impl_->decompressed.insert(index);
  } else if (section->name.has_value() && section->name->starts_with(".zdebug") &&
             current.sh_type == SHT_PROGBITS) {
    // GNU-style `.zdebug` data starts with "ZLIB" and an 8-byte big-endian uncompressed size, 12
    // bytes in all.
    Elf_Data* raw = ZEL_TRY(section_block(scn));
    const auto* bytes = static_cast<const unsigned char*>(raw->d_buf);
    // Data shorter than that header, or without the magic, is returned as stored.
    if (raw->d_size >= 12 && bytes != nullptr && std::memcmp(bytes, "ZLIB", 4) == 0) {
      if (read_be64(bytes + 4) > max_decompressed_section_size) {
        return std::unexpected(ElfError(ObjectReadError{"compressed section is too large"}));
      }
      if (elf_compress_gnu(scn, 0, 0) < 0) {
        return fail("cannot decompress section");
      }
      impl_->decompressed.insert(index);
    }
  }
  Elf_Data* data = ZEL_TRY(section_block(scn));
  std::vector<std::uint8_t> out;
  // An empty or bufferless block gives an empty vector.
  if (data->d_buf != nullptr && data->d_size > 0) {
    const auto* begin = static_cast<const std::uint8_t*>(data->d_buf);
    out.assign(begin, begin + data->d_size);
  }
  return out;
}

}  // namespace zel_elf
