/*
 * Checks object reading end to end on objects made by ObjectBuilder. inspect_object turns bytes
 * into a summary of section names, sorted defined and undefined symbol names, and relocation
 * types. ObjectFile::parse exposes symbols, per-section relocation records and section contents.
 * Most tests build a valid object, then patch header fields by offset so that each test reaches
 * one rule. Errors are checked by exact text, or only by kind where corrupted input may fail in
 * several places, so changes to message wording or to which layer reports a fault show up here.
 */
#include "zel_elf/object.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "object_builder.hpp"
#include "zel_elf/object_file.hpp"
#include "zel_platform/testing.hpp"

namespace zel_elf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ObjectBuilder;

// Every header-level rejection in RejectsAnythingButLittleEndianElf32 reports this same text,
// whatever the exact fault.
constexpr const char* not_elf32 = "link error: kernel object is not little-endian ELF32";

// A typical kernel object: code, data, bss, global/weak/local symbols, an
// undefined reference and relocations of three types.
std::vector<std::uint8_t> kernel_object() {
  // Section indices follow call order, so .text, .data and .bss are 1, 2 and 3; this matches the
  // section list and the loop symbol's section checked later.
  ObjectBuilder b;
  const auto text = b.code(".text", 16);
  const auto data = b.data(".data", {1, 2, 3, 4});
  const auto bss = b.bss(".bss", 32);
  b.symbol("kernel.S", SHN_ABS, 0, STB_LOCAL, STT_FILE);
  // A section symbol with an empty name; neither it nor the file symbol above may reach the
  // summary lists.
  b.symbol("", text, 0, STB_LOCAL, STT_SECTION);
  b.symbol("loop", text, 4, STB_LOCAL, STT_NOTYPE);
  b.symbol("$d", data, 0, STB_LOCAL, STT_NOTYPE);
  b.symbol("zel_kernel", text, 0, STB_GLOBAL, STT_FUNC);
  b.symbol("counter", bss, 0, STB_WEAK, STT_OBJECT);
  b.symbol("Zeta", data, 0, STB_GLOBAL, STT_OBJECT);
  const auto helper = b.symbol("helper", SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE);
  b.symbol("LIMIT", SHN_ABS, 64, STB_GLOBAL, STT_NOTYPE);
  b.symbol("shared", SHN_COMMON, 4, STB_GLOBAL, STT_OBJECT);
  b.symbol("tls_var", data, 0, STB_GLOBAL, STT_TLS);
  const auto any = b.symbol("another_undefined", SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE);
  b.rela(text, 0, 7, helper);
  b.rela(text, 8, 7, any);
  // Refers to raw symbol index 5 instead of a returned index. The summary's type list stays {4, 7}
  // because the types 7, 7, 4 and 4 repeat.
  b.rela(text, 12, 4, 5);
  b.rel(data, 0, 4, helper);
  return b.build();
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  const auto summary = inspect_object(kernel_object());
  ASSERT_OK(summary);
  // The architecture string comes from the default machine number the builder writes.
  EXPECT_EQ(summary->architecture, "Quorvane");
  // The builder adds .symtab and .strtab after the user sections, then one relocation section per
  // target and kind, and .shstrtab last.
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".data", ".bss", ".symtab", ".strtab",
                                             ".rela.text", ".rel.data", ".shstrtab"));
  // Byte order: upper case before lower case. Local labels are definitions,
  // "$" names, sections, files, absolute, common and TLS symbols are not.
  EXPECT_THAT(summary->defined_symbols, ElementsAre("Zeta", "counter", "loop", "zel_kernel"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("another_undefined", "helper"));
  // Types are collected from both REL and RELA sections, then deduplicated and sorted ascending.
  EXPECT_THAT(summary->relocation_types, ElementsAre(4, 7));
}

// Names are listed once per symbol. Two local labels in different sections and two undefined
// references with the same name all appear.
TEST(InspectObject, KeepsDuplicateNames) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  const auto other = b.code(".text.other", 8);
  b.symbol("loop", text, 0, STB_LOCAL, STT_NOTYPE);
  b.symbol("loop", other, 0, STB_LOCAL, STT_NOTYPE);
  b.symbol("ext", SHN_UNDEF, 0);
  b.symbol("ext", SHN_UNDEF, 0);
  const auto summary = inspect_object(b.build());
  ASSERT_OK(summary);
  EXPECT_THAT(summary->defined_symbols, ElementsAre("loop", "loop"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("ext", "ext"));
}

// An object whose only symbols are a file and a section symbol gives three empty lists rather than
// an error.
TEST(InspectObject, FileAndSectionSymbolsOnlyGiveEmptyLists) {
  ObjectBuilder b;
  const auto text = b.code(".text", 4);
  b.symbol("only.S", SHN_ABS, 0, STB_LOCAL, STT_FILE);
  b.symbol("", text, 0, STB_LOCAL, STT_SECTION);
  const auto summary = inspect_object(b.build());
  ASSERT_OK(summary);
  EXPECT_THAT(summary->defined_symbols, IsEmpty());
  EXPECT_THAT(summary->undefined_symbols, IsEmpty());
  EXPECT_THAT(summary->relocation_types, IsEmpty());
}

TEST(InspectObject, RejectsAnythingButLittleEndianElf32) {
  const auto object = kernel_object();
  // 19 bytes end inside e_machine, so the fixed header cannot be read. Byte 5 is EI_DATA, byte 4
  // is EI_CLASS and byte 1 is part of the magic.
  std::vector<std::uint8_t> short_input(object.begin(), object.begin() + 19);
  std::vector<std::uint8_t> big_endian = object;
  big_endian[5] = ELFDATA2MSB;
  std::vector<std::uint8_t> elf64 = object;
  elf64[4] = ELFCLASS64;
  std::vector<std::uint8_t> bad_magic = object;
  bad_magic[1] = 'X';
  for (const auto& input :
       {short_input, big_endian, elf64, bad_magic, std::vector<std::uint8_t>()}) {
    EXPECT_FAILS_WITH(inspect_object(input), not_elf32);
  }
}

// The machine number is printed in lower-case hex without padding. 0x1F8 shares its low byte with
// the builder's default 0xF8, so this case fails unless all 16 bits of e_machine are compared. The
// second object has no sections, so the machine is checked before any section is read.
TEST(InspectObject, NamesAForeignMachineInHex) {
  ObjectBuilder arm;
  arm.code(".text", 4);
  arm.machine(0x28);
  EXPECT_FAILS_WITH(inspect_object(arm.build()), "link error: ELF machine 0x28 is not Quorvane");
  ObjectBuilder other;
  other.machine(0x1F8);
  EXPECT_FAILS_WITH(inspect_object(other.build()), "link error: ELF machine 0x1f8 is not Quorvane");
}

TEST(InspectObject, LeavesOutUnreadableSectionNames) {
  ObjectBuilder b;
  b.code(".text", 4);
  auto object = b.build();
  // Offset 0 of a section header is sh_name. 0xFFFFFF points past the end of .shstrtab, and only
  // that section drops out of the list rather than the whole summary failing.
  testing::patch_u32(object, testing::section_header(object, 1), 0xFFFFFF);
  const auto summary = inspect_object(object);
  ASSERT_OK(summary);
  EXPECT_THAT(summary->sections, ElementsAre(".symtab", ".strtab", ".shstrtab"));
}

TEST(ObjectFile, ReadsSymbolRules) {
  const auto parsed = ObjectFile::parse(kernel_object());
  ASSERT_OK(parsed);
  const auto& symbols = parsed->symbols();
  // The count is 12, one per builder call, so the null entry at index 0 is not listed. The last
  // check shows that the first listed symbol keeps table index 1.
  ASSERT_EQ(symbols.size(), 12U);
  const auto by_name = [&](std::string_view name) -> const Symbol& {
    for (const Symbol& symbol : symbols) {
      if (symbol.name.has_value() && *symbol.name == name) {
        return symbol;
      }
    }
    ADD_FAILURE() << name;
    return symbols.front();
  };
  EXPECT_TRUE(by_name("kernel.S").is_file());
  // A file symbol stored with SHN_ABS is not treated as absolute; its type decides.
  EXPECT_FALSE(by_name("kernel.S").is_absolute());
  EXPECT_TRUE(by_name("LIMIT").is_absolute());
  EXPECT_FALSE(by_name("LIMIT").section.has_value());
  // Special st_shndx values such as SHN_ABS and SHN_COMMON give no section index.
  EXPECT_FALSE(by_name("shared").section.has_value());
  EXPECT_TRUE(by_name("counter").is_weak());
  // A weak symbol also counts as global.
  EXPECT_TRUE(by_name("counter").is_global());
  EXPECT_FALSE(by_name("loop").is_global());
  EXPECT_EQ(by_name("loop").section, 1U);
  EXPECT_TRUE(by_name("helper").is_undefined());
  // A name starting with "$" is not a definition, even though it lies in .data.
  EXPECT_FALSE(by_name("$d").is_definition());
  EXPECT_EQ(symbols[0].index, 1U);
}

// Records come back for the target section in the order of the relocation section headers, and in
// call order within each. Symbol 0 becomes an Absolute target, and the first real symbol is
// SymbolIndex(1).
TEST(ObjectFile, ReadsRelAndRelaRecordsInHeaderOrder) {
  ObjectBuilder b;
  const auto text = b.code(".text", 16);
  const auto sym = b.symbol("target", text, 0);
  b.rela(text, 4, 7, sym, -8);
  b.rela(text, 0, 0, 0, 12);
  b.rel(text, 8, 4, sym);
  const auto parsed = ObjectFile::parse(b.build());
  ASSERT_OK(parsed);
  const auto records = parsed->relocations(text);
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 3U);
  EXPECT_EQ((*records)[0].offset, 4U);
  EXPECT_EQ((*records)[0].type, 7U);
  EXPECT_EQ((*records)[0].addend, -8);
  EXPECT_EQ((*records)[0].target.debug(), "Symbol(SymbolIndex(1))");
  EXPECT_EQ((*records)[1].target.debug(), "Absolute");
  EXPECT_EQ((*records)[1].addend, 12);
  // A REL record's addend is 0; the bytes at the location are never read.
  EXPECT_EQ((*records)[2].offset, 8U);
  EXPECT_EQ((*records)[2].addend, 0);
}

TEST(ObjectFile, IgnoresRelocationSectionsNotLinkedToTheSymbolTable) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  const auto sym = b.symbol("target", text, 0);
  b.rela(text, 0, 4, sym);
  auto object = b.build();
  const auto rela = testing::find_section(object, SHT_RELA);
  // Clearing sh_link detaches the RELA section from .symtab. Its records are then skipped quietly
  // rather than reported as an error.
  testing::patch_u32(object, testing::section_header(object, rela) + testing::sh_link_field, 0);
  const auto parsed = ObjectFile::parse(object);
  ASSERT_OK(parsed);
  const auto records = parsed->relocations(text);
  ASSERT_OK(records);
  EXPECT_THAT(*records, IsEmpty());
}

TEST(ObjectFile, WithoutASymbolTableNoRelocationSectionApplies) {
  // A relocation section whose link is 0 names no symbol table when the object
  // has none; its records belong to nothing.
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  b.rela(text, 0, 4, 0);
  auto object = b.build();
  const auto symtab = testing::find_section(object, SHT_SYMTAB);
  // Retyping .symtab as PROGBITS leaves the object with no symbol table, so an sh_link of 0 cannot
  // match one.
  testing::patch_u32(object, testing::section_header(object, symtab) + testing::sh_type_field,
                     SHT_PROGBITS);
  const auto rela = testing::find_section(object, SHT_RELA);
  testing::patch_u32(object, testing::section_header(object, rela) + testing::sh_link_field, 0);
  const auto parsed = ObjectFile::parse(object);
  ASSERT_OK(parsed);
  EXPECT_THAT(parsed->symbols(), IsEmpty());
  const auto records = parsed->relocations(text);
  ASSERT_OK(records);
  EXPECT_THAT(*records, IsEmpty());
  const auto summary = inspect_object(object);
  ASSERT_OK(summary);
  EXPECT_THAT(summary->relocation_types, IsEmpty());
}

TEST(ObjectFile, ResolvesExtendedSectionIndices) {
  ObjectBuilder b;
  b.code(".text", 8);
  const auto data = b.data(".data", {1, 2, 3, 4});
  // Stores SHN_XINDEX in st_shndx and the real index 2 in the extended index table. The parser
  // keeps the raw shndx but resolves section to .data.
  b.extended_symbol("far", data, 2, STB_GLOBAL, STT_OBJECT);
  const auto parsed = ObjectFile::parse(b.build());
  ASSERT_OK(parsed);
  const Symbol& far = parsed->symbols().at(0);
  EXPECT_EQ(far.shndx, SHN_XINDEX);
  EXPECT_EQ(far.section, data);
  EXPECT_TRUE(far.is_definition());
  const auto summary = inspect_object(b.build());
  ASSERT_OK(summary);
  EXPECT_THAT(summary->defined_symbols, ElementsAre("far"));
}

TEST(ObjectFile, ReturnsCompressedSectionsDecompressed) {
  ObjectBuilder b;
  std::vector<std::uint8_t> contents(300);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // i * 7 wraps at 256, so the 300 bytes are not one repeated byte, and a wrong decompressed
    // length or offset would show.
    contents[i] = static_cast<std::uint8_t>(i * 7);
  }
  const auto index = b.compressed(".debug_info", SHT_PROGBITS, 0, contents);
  const auto parsed = ObjectFile::parse(b.build());
  ASSERT_OK(parsed);
  const auto data = parsed->section_data(index);
  ASSERT_OK(data);
  EXPECT_EQ(*data, contents);
  // Reading again gives the same contents.
  const auto again = parsed->section_data(index);
  ASSERT_OK(again);
  EXPECT_EQ(*again, contents);
}

TEST(ObjectFile, RefusesAbsurdDecompressedSizes) {
  ObjectBuilder b;
  const auto index = b.compressed(".debug_info", SHT_PROGBITS, 0, {1, 2, 3});
  auto object = b.build();
  // The section's data begins with its compression header, where ch_size sits at byte 4 after
  // ch_type. parse still succeeds with the patched size; the size limit is checked only when
  // section_data decompresses.
  const auto offset = testing::read_u32_at(
      object, testing::section_header(object, index) + testing::sh_offset_field);
  testing::patch_u32(object, offset + 4, 0xFFFFFFF0);  // ch_size
  const auto parsed = ObjectFile::parse(object);
  ASSERT_OK(parsed);
  EXPECT_FAILS_WITH(parsed->section_data(index), "object error: compressed section is too large");
}

TEST(ObjectFile, NonUtf8NamesAreReaderErrorsAndCountAsEmpty) {
  ObjectBuilder b;
  const auto text = b.code(".text", 4);
  // The byte \xff never occurs in UTF-8, so the symbol keeps no name and drops out of the defined
  // list.
  b.symbol("bad\xff", text, 0, STB_GLOBAL, STT_FUNC);
  const auto parsed = ObjectFile::parse(b.build());
  ASSERT_OK(parsed);
  const Symbol& bad = parsed->symbols().at(0);
  EXPECT_FALSE(bad.name.has_value());
  EXPECT_EQ(bad.name_or_empty(), "");
  const auto summary = inspect_object(b.build());
  ASSERT_OK(summary);
  EXPECT_THAT(summary->defined_symbols, IsEmpty());
}

// Malformed objects: every corruption ends in an error (or a clean result), never
// a crash or an unbounded allocation.
struct Corruption {
  // Used as the test name and printed by PrintTo.
  const char* name;
  // Mutates a freshly built object in place.
  void (*apply)(std::vector<std::uint8_t>&);
};

// Section header 1 is .text in the object that MalformedTest builds.
void huge_section_size(std::vector<std::uint8_t>& o) {
  testing::patch_u32(o, testing::section_header(o, 1) + testing::sh_size_field, 0xFFFFFFF0);
}
void section_offset_past_end(std::vector<std::uint8_t>& o) {
  testing::patch_u32(o, testing::section_header(o, 1) + testing::sh_offset_field, 0x7FFFFFF0);
}
void symtab_past_end(std::vector<std::uint8_t>& o) {
  const auto symtab = testing::find_section(o, SHT_SYMTAB);
  testing::patch_u32(o, testing::section_header(o, symtab) + testing::sh_size_field, 0x100000);
}
// In an ELF32 header, byte 32 is e_shoff, byte 48 is e_shnum and byte 50 is e_shstrndx.
void section_table_past_end(std::vector<std::uint8_t>& o) { testing::patch_u32(o, 32, 0xFFFFFF00); }
void many_sections(std::vector<std::uint8_t>& o) { testing::patch_u16(o, 48, 0xFFFF); }
void bad_name_table(std::vector<std::uint8_t>& o) { testing::patch_u16(o, 50, 0x7FFF); }
// Cuts the last 30 bytes, whatever headers or data lie there.
void truncated(std::vector<std::uint8_t>& o) { o.resize(o.size() - 30); }
// 40 bytes is shorter than the 52-byte ELF32 header.
void truncated_header(std::vector<std::uint8_t>& o) { o.resize(40); }
void relocations_past_end(std::vector<std::uint8_t>& o) {
  const auto rela = testing::find_section(o, SHT_RELA);
  testing::patch_u32(o, testing::section_header(o, rela) + testing::sh_size_field, 0xFFFFFFF0);
}
void string_table_link_out_of_range(std::vector<std::uint8_t>& o) {
  const auto symtab = testing::find_section(o, SHT_SYMTAB);
  testing::patch_u32(o, testing::section_header(o, symtab) + testing::sh_link_field, 999);
}
void odd_entry_size(std::vector<std::uint8_t>& o) {
  const auto symtab = testing::find_section(o, SHT_SYMTAB);
  // Byte 36 of a section header is sh_entsize, which has no named constant. An entry size of 3
  // cannot describe whole symbol entries.
  testing::patch_u32(o, testing::section_header(o, symtab) + 36, 3);
}

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class MalformedTest : public ::testing::TestWithParam<Corruption> {};

// Any outcome passes except a crash or an error whose kind is neither Object nor Link; a
// corruption may also leave a readable summary.
TEST_P(MalformedTest, EndsInAnErrorOrASummaryNeverACrash) {
  ObjectBuilder b;
  const auto text = b.code(".text", 16);
  const auto sym = b.symbol("entry", text, 0);
  b.rela(text, 0, 4, sym);
  auto object = b.build();
  GetParam().apply(object);
  const auto summary = inspect_object(object);
  if (!summary.has_value()) {
    const auto kind = summary.error().kind();
    EXPECT_TRUE(kind == ElfError::Kind::Object || kind == ElfError::Kind::Link)
        << summary.error().debug();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Corruptions, MalformedTest,
    ::testing::Values(Corruption{"huge_section_size", huge_section_size},
                      Corruption{"section_offset_past_end", section_offset_past_end},
                      Corruption{"symtab_past_end", symtab_past_end},
                      Corruption{"section_table_past_end", section_table_past_end},
                      Corruption{"many_sections", many_sections},
                      Corruption{"bad_name_table", bad_name_table},
                      Corruption{"truncated", truncated},
                      Corruption{"truncated_header", truncated_header},
                      Corruption{"relocations_past_end", relocations_past_end},
                      Corruption{"string_table_link_out_of_range", string_table_link_out_of_range},
                      Corruption{"odd_entry_size", odd_entry_size}),
    [](const ::testing::TestParamInfo<Corruption>& param_info) {
      // Parameter names become test names, so each must be a valid gtest name.
      return std::string(param_info.param.name);
    });

// The two corruptions fail at different layers. A symbol table running past the end fails in
// inspect_object with an Object error, while a section table past the end already fails
// ObjectFile::parse. build is const, so calling it again gives a second, untouched object.
TEST(ObjectFile, TruncatedTablesAreReaderErrors) {
  ObjectBuilder b;
  const auto text = b.code(".text", 16);
  b.symbol("entry", text, 0);
  auto object = b.build();
  symtab_past_end(object);
  const auto summary = inspect_object(object);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object);
  auto cut = b.build();
  section_table_past_end(cut);
  const auto parsed = ObjectFile::parse(cut);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), ElfError::Kind::Object);
}

}  // namespace
}  // namespace zel_elf
