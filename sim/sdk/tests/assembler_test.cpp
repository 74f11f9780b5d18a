/*
 * Exercises the assembler from source text through the object, the container and a linked
 * executable. Each case assembles a string and then checks one of these: the raw words of the
 * first section, the relocatable ELF parsed back by read_elf, the error text with its file and
 * line, the .gp container round trip, or the linked image and its single load segment. Encodings
 * are compared with hand-built words and, through isa::disassemble, with the assembler's own
 * output.
 */
#include "zel_sim/assembler.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_view.hpp"
#include "zel_sim/isa.hpp"

namespace {

using zel_sim::as::assemble;
using zel_sim::test::ElfView;
using zel_sim::test::read_elf;

// Runs assemble, write_elf and read_elf in turn. A failing step records a non-fatal failure and
// yields a default ElfView, so the calling case reaches its own assertions instead of
// dereferencing a missing value.
ElfView object_of(const std::string& text) {
  auto object = assemble(text, "test.S");
  EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().display());
  if (!object) {
    return {};
  }
  auto bytes = zel_sim::as::write_elf(*object);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  if (!bytes) {
    return {};
  }
  auto view = read_elf(*bytes);
  EXPECT_TRUE(view.has_value());
  return view.value_or(ElfView{});
}

// Reads only the first section, joining each group of four bytes little-endian (03 00 80 41 gives
// 0x41800003) and dropping a trailing partial word; a failed assembly yields no words.
std::vector<std::uint32_t> words_of(const std::string& text) {
  auto object = assemble(text, "words.S");
  EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().display());
  std::vector<std::uint32_t> words;
  if (!object || object->sections.empty()) {
    return words;
  }
  const auto& bytes = object->sections.front().bytes;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(static_cast<std::uint32_t>(bytes[i]) |
                    (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                    (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
                    (static_cast<std::uint32_t>(bytes[i + 3]) << 24));
  }
  return words;
}

// Every assembler spelling gives the word the host's encoders give, and the
// disassembly of each word assembles back to the same word.
TEST(Assembler, InstructionsEncodeAndDisassemblyReassembles) {
  // Decimal operands land in the same fields as hex (put 166 puts 0xA6 in the low byte), call
  // stores its target as the word index 0x13004, and mov m12, m14 gives the addi word with a zero
  // immediate.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"sync 3", 0x41800003},
      {"sans 1", 0x40C00001},
      {"delay 0x7FFFF", 0x40A7FFFF},
      {"br m10", 0x43A00000},
      {"setzi m8, 0x640", 0x19800640},
      {"put 0xA0, m8", 0x438080A0},
      {"put 166, m8", 0x438080A6},
      {"call m7, 0x4C010", 0x18700000 | (0x4C010 >> 2)},
      {"send 1, 3, 0x16004", 0x78000000 | (1U << 21) | (0x16004U << 3) | 3},
      {"sendoff 1, 3, 0", 0x70000000 | (1U << 21) | 3},
      {"delaypic 51, 0, 0x14010", 0x60000000 | (51U << 19) | 0x14010},
      {"delayxpic 112, 0, 0x640", 0x64000000 | (112U << 14) | 0x640},
      {"get m0, 1", 0x41000001},
      {"get m1, 0x70", 0x41010070},
      {"ld32 m0, m1, 0", 0x01F01000},
      {"put 0x70, m0", 0x43008070},
      {"st32 m5, m2, 8", 0x02F52002},
      {"add m5, m5, m6", 0x04556000},
      {"shr m1, m2, m3", 0x04123006},
      {"subi m2, m2, 1", 0x05221001},
      {"mov m12, m14", 0x05CE0000},
      {"callr m10, m1", 0x0FA10000},
      {"msync 0", 0x20000000},
      {"acksync", 0x21000000},
      {"trap 1", 0x22000001},
  };
  for (const auto& [text, word] : cases) {
    SCOPED_TRACE(text);
    const auto words = words_of(text);
    ASSERT_EQ(words.size(), 1U);
    EXPECT_EQ(words[0], word);
    // None of the cases is a relative branch, so the address passed here does not change the text.
    // mov comes back as addi m12, m14, 0 and must still reassemble to the same word.
    const auto again = words_of(zel_sim::isa::disassemble(word, 0x4C010));
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0], word);
  }
}

TEST(Assembler, BranchesResolveToWordOffsetsWithinTheSection) {
  const auto words = words_of(
      ".Ltop: addi m1, m1, 1\n"
      "       bne m1, m2, .Ltop\n"
      "       bz m3, .Lend\n"
      "       j .Ltop\n"
      ".Lend: br m9\n");
  // Offsets are measured from the branch's own address: bne at 4 back to 0 gives -4, bz at 8
  // forward to .Lend at 16 gives 8, and j at 12 back to 0 gives -12.
  ASSERT_EQ(words.size(), 5U);
  EXPECT_EQ(zel_sim::isa::decode(words[1])->offset, -4);
  EXPECT_EQ(zel_sim::isa::decode(words[2])->offset, 8);
  EXPECT_EQ(zel_sim::isa::decode(words[3])->offset, -12);
  // ';' separates statements, '//' starts a comment.
  EXPECT_EQ(words_of("setzi m1, 1 ; setzi m2, 2 // ; setzi m3, 3").size(), 2U);
}

TEST(Assembler, ObjectCarriesSectionsSymbolsAndRelocations) {
  // The source covers every section kind, each symbol binding and type, assembler-local labels, an
  // absolute constant, and references from both instructions and data.
  const ElfView view = object_of(
      "        .text\n"
      "        .globl entry\n"
      "        .type entry, @function\n"
      "entry:  setzi m1, table + 8\n"
      "        call m10, helper\n"
      "        call m10, external_routine\n"
      "        br m9\n"
      "        .size entry, . - entry\n"
      "helper: br m10\n"
      ".Lhidden: br m10\n"
      "        .weak fallback\n"
      "fallback: br m10\n"
      "        .data\n"
      "        .globl table\n"
      "        .type table, @object\n"
      "table:  .word 1, 2, entry, .Lhidden\n"
      "        .half 0xBEEF\n"
      "        .byte 7\n"
      "        .rodata\n"
      "text:   .asciz \"ok\"\n"
      "        .bss\n"
      "        .p2align 5\n"
      "buffer: .space 64\n"
      "        .equ LIMIT, 0x40\n"
      "        .globl LIMIT\n");
  EXPECT_EQ(view.machine, 0xF8);
  EXPECT_EQ(view.elf_class, ELFCLASS32);
  EXPECT_EQ(view.data, ELFDATA2LSB);
  EXPECT_EQ(view.elf_type, ET_REL);

  const auto text = view.section_index(".text");
  const auto data = view.section_index(".data");
  const auto rodata = view.section_index(".rodata");
  const auto bss = view.section_index(".bss");
  ASSERT_TRUE(text && data && rodata && bss);
  EXPECT_EQ(view.sections[*text].flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(view.sections[*text].alignment, 4U);
  EXPECT_EQ(view.sections[*data].flags, SHF_ALLOC | SHF_WRITE);
  EXPECT_EQ(view.sections[*rodata].flags, static_cast<std::uint64_t>(SHF_ALLOC));
  EXPECT_EQ(view.sections[*bss].type, static_cast<std::uint32_t>(SHT_NOBITS));
  EXPECT_EQ(view.sections[*bss].alignment, 32U);
  EXPECT_EQ(view.sections[*bss].size, 64U);
  // Four words, a half and a byte make 16 + 2 + 1 = 19 bytes, with no padding.
  EXPECT_EQ(view.sections[*data].size, 19U);
  EXPECT_EQ(view.word(*data, 0), 1U);

  const auto entry = view.symbol("entry");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->binding, static_cast<unsigned>(STB_GLOBAL));
  EXPECT_EQ(entry->type, static_cast<unsigned>(STT_FUNC));
  // The expression . - entry spans the four instructions before the .size directive, 16 bytes.
  EXPECT_EQ(entry->size, 16U);
  EXPECT_EQ(view.symbol("table")->type, static_cast<unsigned>(STT_OBJECT));
  EXPECT_EQ(view.symbol("fallback")->binding, static_cast<unsigned>(STB_WEAK));
  EXPECT_EQ(view.symbol("helper")->binding, static_cast<unsigned>(STB_LOCAL));
  EXPECT_EQ(view.symbol("helper")->type, static_cast<unsigned>(STT_NOTYPE));
  EXPECT_EQ(view.symbol("buffer")->section, *bss);
  EXPECT_EQ(view.symbol("external_routine")->section, SHN_UNDEF);
  EXPECT_EQ(view.symbol("external_routine")->binding, static_cast<unsigned>(STB_GLOBAL));
  EXPECT_EQ(view.symbol("LIMIT")->section, SHN_ABS);
  EXPECT_EQ(view.symbol("LIMIT")->value, 0x40U);
  // Labels starting with .L are not emitted as symbols; references to them go through the section
  // symbol instead.
  EXPECT_FALSE(view.symbol(".Lhidden").has_value());
  // Locals come first: the symbol table's info names the first global.
  const auto symtab = view.section_index(".symtab");
  ASSERT_TRUE(symtab);
  // Index 0 is the null symbol, so the loop starts at 1. Every symbol below info must be local and
  // every one from info on must not be.
  for (std::size_t i = 1; i < view.symbols.size(); ++i) {
    EXPECT_EQ(view.symbols[i].binding == STB_LOCAL, i < view.sections[*symtab].info) << i;
  }

  struct Expected {
    std::size_t section;
    std::uint64_t offset;
    std::uint32_t type;
    std::string symbol;
    std::int64_t addend;
  };
  // Section-symbol addends are the label's offset within its section: helper sits at 16 and
  // .Lhidden at 20 in .text, and the setzi addend 8 comes from table + 8.
  const std::vector<Expected> expected = {
      {*text, 0, 3, "table", 8},             // setzi immediate
      {*text, 4, 8, ".text", 16},            // call of a local label: section symbol
      {*text, 8, 8, "external_routine", 0},  // call of an undefined routine
      {*data, 8, 4, "entry", 0},             // data word of a global
      {*data, 12, 4, ".text", 20},           // data word of an assembler-local label
  };
  ASSERT_EQ(view.relocations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = view.relocations[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.section, expected[i].section);
    EXPECT_EQ(r.offset, expected[i].offset);
    EXPECT_EQ(r.type, expected[i].type);
    const auto& symbol = view.symbols.at(r.symbol);
    const std::string name =
        symbol.type == STT_SECTION ? view.sections.at(symbol.section).name : symbol.name;
    EXPECT_EQ(name, expected[i].symbol);
    EXPECT_EQ(r.addend, expected[i].addend);
  }
}

// Each failure names the file and line of the offending statement, following the
// preprocessor's line markers.
TEST(Assembler, ErrorsNameFileAndLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nop\n", "test.S:1: unknown instruction nop"},
      {"\n\nsetzi m16, 1\n", "test.S:3: register m16 does not exist"},
      {"setzi m1, 0x100000\n", "test.S:1: setzi immediate 0x100000 does not fit (largest 0xfffff)"},
      {"# 40 \"runtime.S\"\nbr m1\nsync 2\n",
       "runtime.S:41: sync selector 2 is not one of 0, 1, 3, 7, 15"},
      {"# 7 \"a.S\" 1\n# 1 \"inc.h\" 1\n.word x y\n",
       "inc.h:1: unexpected text in expression: x y"},
      {"a: br m1\na: br m1\n", "test.S:2: symbol a is already defined"},
      {"bz m1, .Lnowhere\n", "test.S:1: undefined local label .Lnowhere"},
      {"j far\n.data\nfar: .word 0\n",
       "test.S:1: branch target must be a label in the same section"},
      {".data\nbr m10\n", "test.S:2: instruction br outside a code section"},
      {".bss\n.word 1\n", "test.S:2: initialised data in a zero-initialised section"},
      {".section .notes\n", "test.S:1: unknown section kind of .notes"},
      {".text\n.byte 1\nbr m10\n", "test.S:3: instruction is not on a multiple of 4"},
      {".p2align 3\n.align 6\n", "test.S:2: alignment 6 is not a power of two"},
      {"send 64, 1, 0\n", "test.S:1: send count minus one 0x40 does not fit (largest 0x3f)"},
      {"ld32 m1, m2, 6\n", "test.S:1: memory offset 0x6 is not a multiple of 4 up to 0x3ffc"},
      {".frobnicate\n", "test.S:1: unknown directive .frobnicate"},
      {"trap later\n.equ later, 1\n", "test.S:1: later has no value here"},
      {"add m1, m2\n", "test.S:1: add takes 3 operands"},
      {".byte 256\n", "test.S:1: value 256 does not fit in 8 bits"},
      // An unclosed string is reported even when it ends in a lone backslash.
      {".text\n.word 1 ; .ascii \"abc\\", "test.S:2: expected a string literal"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto object = assemble(text, "test.S");
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().display(), message);
  }
}

// `.reloc` writes a record of any type, so that objects for every encoding the
// linker knows can be assembled.
TEST(Assembler, RelocDirectiveEmitsAnyType) {
  // slot is a local label, so its relocation refers to the section symbol, while the undefined
  // target is named directly with addend 4.
  const ElfView view = object_of(
      ".data\n"
      "slot: .space 16\n"
      ".reloc 0, 9, target + 4\n"
      ".reloc 8, 16, slot\n");
  ASSERT_EQ(view.relocations.size(), 2U);
  EXPECT_EQ(view.relocations[0].type, 9U);
  EXPECT_EQ(view.relocations[0].offset, 0U);
  EXPECT_EQ(view.symbols.at(view.relocations[0].symbol).name, "target");
  EXPECT_EQ(view.relocations[0].addend, 4);
  EXPECT_EQ(view.relocations[1].type, 16U);
  EXPECT_EQ(view.relocations[1].offset, 8U);
  EXPECT_EQ(view.symbols.at(view.relocations[1].symbol).type, static_cast<unsigned>(STT_SECTION));

  // A relocation whose expression contains no symbol is rejected at the .reloc line.
  const auto constant = assemble(".data\n.word 0\n.reloc 0, 4, 12\n", "test.S");
  ASSERT_FALSE(constant.has_value());
  EXPECT_EQ(constant.error().display(), "test.S:3: a relocation needs a symbol");
}

TEST(Assembler, ContainerRoundTripsAndRefusesDamage) {
  // Seven bytes beginning with the ELF magic, which unpack_gp must hand back unchanged.
  const std::vector<std::uint8_t> object = {0x7F, 'E', 'L', 'F', 1, 2, 3};
  const auto packed = zel_sim::as::pack_gp(object, "{}");
  ASSERT_TRUE(packed.has_value());
  const auto& gp = *packed;
  // The container is a 16-byte header followed by the object and the metadata text: 16 + 7 + 2 =
  // 25 bytes.
  ASSERT_EQ(gp.size(), 16U + 7U + 2U);
  const auto contents = zel_sim::as::unpack_gp(gp);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->object, object);
  EXPECT_EQ(contents->metadata, "{}");

  // A one-byte truncation and a changed first byte are each refused with their own message, and
  // empty input is refused as well.
  auto truncated = gp;
  truncated.pop_back();
  EXPECT_EQ(zel_sim::as::unpack_gp(truncated).error(), "truncated or oversized .gp file");
  auto bad_magic = gp;
  bad_magic[0] = 'X';
  EXPECT_EQ(zel_sim::as::unpack_gp(bad_magic).error(), "not a zel21 .gp file");
  EXPECT_FALSE(zel_sim::as::unpack_gp({}).has_value());
}

TEST(Assembler, ExecutableHasOneLoadSegmentWithResolvedReferences) {
  // Gives four words: three instructions in .text, then the .data word at offset 12, which the
  // link places directly after .text.
  auto object = assemble(
      ".text\nstart: setzi m1, data_word\ncall m10, start\nbr m10\n"
      ".data\ndata_word: .word start\n",
      "boot.S");
  ASSERT_TRUE(object.has_value());
  // Links at base 0x4C000 with start as the entry, so start resolves to 0x4C000 and data_word to
  // 0x4C00C.
  const auto program = zel_sim::as::link_executable(*object, 0x4C000, "start");
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(program->entry, 0x4C000U);
  ASSERT_EQ(program->bytes.size(), 16U);
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(program->bytes[at]) |
           (static_cast<std::uint32_t>(program->bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(program->bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(program->bytes[at + 3]) << 24);
  };
  // setzi places m1 in bits 20 to 23 with data_word's absolute address, and call stores start's
  // word index 0x13000.
  EXPECT_EQ(word(0), 0x19100000U | 0x4C00CU);
  EXPECT_EQ(word(4), 0x18A00000U | (0x4C000U >> 2));
  EXPECT_EQ(word(12), 0x4C000U);
  const auto elf = zel_sim::as::write_executable(*program);
  ASSERT_TRUE(elf.has_value()) << elf.error();
  const auto view = read_elf(*elf);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->elf_type, ET_EXEC);
  EXPECT_EQ(view->machine, 0xF8);
  ASSERT_EQ(view->segments.size(), 1U);
  EXPECT_EQ(view->segments[0].type, static_cast<std::uint32_t>(PT_LOAD));
  EXPECT_EQ(view->segments[0].address, 0x4C000U);
  EXPECT_EQ(view->segments[0].file_size, 16U);
  // The bytes at the segment's file offset must equal the linked image.
  const std::vector<std::uint8_t> loaded(
      elf->begin() + static_cast<std::ptrdiff_t>(view->segments[0].offset),
      elf->begin() + static_cast<std::ptrdiff_t>(view->segments[0].offset + 16));
  EXPECT_EQ(loaded, program->bytes);

  // Assembly succeeds despite the undefined symbol; only the link reports it.
  auto missing = assemble("call m10, nowhere\n", "boot.S");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(zel_sim::as::link_executable(*missing, 0x4C000, "start").error(),
            "undefined symbol nowhere");
}

}  // namespace
