/*
 * Drives link() over ELF objects built in memory by ObjectBuilder and checks the tile image it
 * returns. It covers where sections land relative to image_base and their alignment, which section
 * classes are placed, and which sections survive reachability from the entry and retained symbols.
 * It also covers how symbols resolve, including externals, how relocation records patch the bytes,
 * and the exact text of each failure. The helpers align, align_image_offset, placement and
 * reachable_sections and the emitted events are checked directly. Symbol tables compare in name
 * order.
 */
#include "zel_elf/linker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "object_builder.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_elf {
namespace {

using ::testing::ElementsAre;
using testing::ObjectBuilder;
using ::testing::Pair;

// 0x4C010 is 16-aligned but not 32-aligned, so a 32-aligned first section must skip 0x10 bytes to
// reach 0x4C020, while 4- and 16-aligned ones start at the base itself.
constexpr std::uint32_t base = 0x4C010;

// Builds options whose link roots are `entry` plus `retained`; only sections reachable from these
// roots are placed, and a root that is local, absolute or known only through externals fails the
// link.
LinkOptions options(std::string entry = "start", std::vector<std::string> retained = {}) {
  LinkOptions out;
  out.image_base = base;
  out.entry_symbol = std::move(entry);
  out.retained_symbols = std::move(retained);
  return out;
}

// Copies the half-open byte range [from, to) out of an image for comparison.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t from,
                                std::size_t to) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
          bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// One object with a code section of `alignment` holding "start".
std::vector<std::uint8_t> single_code(std::uint32_t alignment) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8, alignment);
  b.symbol("start", text, 0);
  return b.build();
}

// The image begins at the base itself, so padding required by the first section's alignment
// becomes leading zero bytes: with alignment 32 the image is 0x10 zeros plus the 8 code bytes
// (0x18 in all) and the entry moves to 0x4C020; 0xC0 is the first byte ObjectBuilder::code writes.
TEST(Link, FirstSectionStartsAtTheBaseUnlessItsAlignmentForbids) {
  const auto four = link({single_code(4)}, options());
  ASSERT_OK(four);
  EXPECT_EQ(four->entry, 0x4C010U);
  EXPECT_EQ(four->base, base);
  EXPECT_EQ(four->bytes.size(), 8U);
  EXPECT_EQ(four->bytes[0], 0xC0);

  const auto thirty_two = link({single_code(32)}, options());
  ASSERT_OK(thirty_two);
  EXPECT_EQ(thirty_two->entry, 0x4C020U);
  ASSERT_EQ(thirty_two->bytes.size(), 0x18U);
  EXPECT_EQ(slice(thirty_two->bytes, 0, 0x10), std::vector<std::uint8_t>(0x10, 0));
  EXPECT_EQ(thirty_two->bytes[0x10], 0xC0);
}

// Object A: code of 0x22 bytes aligned to 2, data of 4 bytes aligned to 4.
// Object B: code of 0x10 bytes aligned to 32.
std::vector<std::uint8_t> object_a() {
  ObjectBuilder b;
  const auto text = b.code(".text", 0x22, 2);
  const auto data = b.data(".data", {0xD1, 0xD2, 0xD3, 0xD4}, 4);
  b.symbol("a_code", text, 0);
  b.symbol("a_data", data, 0, STB_GLOBAL, STT_OBJECT);
  return b.build();
}

std::vector<std::uint8_t> object_b() {
  ObjectBuilder b;
  const auto text = b.code(".text", 0x10, 32);
  b.symbol("b_code", text, 0);
  return b.build();
}

// Worked layout for A then B: A's code sits at base for 0x22 bytes; A's data needs 0x4C032 rounded
// up to 4, which is 0x4C034 = base+0x24, leaving two zeros. B's code needs 0x4C038 rounded up to
// 32, which is 0x4C040 = base+0x30, leaving eight zeros. The image ends at base+0x40, so alignment
// applies to absolute addresses, not image offsets.
TEST(Link, PlacesSectionsInInputAndHeaderOrderAlignedAsAddresses) {
  const auto ab = link({object_a(), object_b()}, options("a_code", {"a_data", "b_code"}));
  ASSERT_OK(ab);
  EXPECT_THAT(ab->symbols, ElementsAre(Pair("a_code", base), Pair("a_data", base + 0x24),
                                       Pair("b_code", base + 0x30)));
  ASSERT_EQ(ab->bytes.size(), 0x40U);
  EXPECT_EQ(slice(ab->bytes, 0x22, 0x24), std::vector<std::uint8_t>(2, 0));
  EXPECT_EQ(slice(ab->bytes, 0x24, 0x28), (std::vector<std::uint8_t>{0xD1, 0xD2, 0xD3, 0xD4}));
  EXPECT_EQ(slice(ab->bytes, 0x28, 0x30), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(ab->bytes[0x30], 0xC0);

  // Reversed input order: B's 32-aligned code now comes first at base+0x10 after 0x10 zeros, A's
  // code follows at base+0x20, and A's data rounds 0x4C052 up to 0x4C054 = base+0x44, giving 0x48
  // bytes.
  const auto ba = link({object_b(), object_a()}, options("a_code", {"a_data", "b_code"}));
  ASSERT_OK(ba);
  EXPECT_THAT(ba->symbols, ElementsAre(Pair("a_code", base + 0x20), Pair("a_data", base + 0x44),
                                       Pair("b_code", base + 0x10)));
  EXPECT_EQ(ba->bytes.size(), 0x48U);
  EXPECT_EQ(slice(ba->bytes, 0, 0x10), std::vector<std::uint8_t>(0x10, 0));
  EXPECT_EQ(ba->entry, base + 0x20);
}

// A zero-size section gets no address: the retained `marker` in it is simply absent from the table
// rather than an error, but once a relocation needs its address the same input fails.
TEST(Link, ZeroSizeSectionsTakeNoPlace) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  const auto empty = b.data(".data.empty", {});
  b.symbol("start", text, 0);
  const auto marker = b.symbol("marker", empty, 0, STB_GLOBAL, STT_OBJECT);
  const auto linked = link({b.build()}, options("start", {"marker"}));
  ASSERT_OK(linked);
  EXPECT_THAT(linked->symbols, ElementsAre(Pair("start", base)));

  b.rela(text, 0, 4, marker);
  EXPECT_FAILS_WITH(link({b.build()}, options("start", {"marker"})),
                    "link error: symbol refers to discarded section");
}

// An addralign of 0 is taken as 1, so `.text.odd` packs right after the 3-byte `.text` at base+3;
// an alignment of 6 is refused.
TEST(Link, AlignmentZeroMeansOneAndNonPowersOfTwoFail) {
  ObjectBuilder b;
  const auto text = b.code(".text", 3, 1);
  const auto odd = b.code(".text.odd", 4, 0);
  b.symbol("start", text, 0);
  b.symbol("odd", odd, 0);
  const auto linked = link({b.build()}, options("start", {"odd"}));
  ASSERT_OK(linked);
  EXPECT_EQ(linked->symbols.at("odd"), base + 3);

  ObjectBuilder six;
  const auto bad = six.code(".text", 4, 6);
  six.symbol("start", bad, 0);
  EXPECT_FAILS_WITH(link({six.build()}, options()),
                    "link error: non-power-of-two section alignment");
}

TEST(Link, PlacesOnlyTheSectionClassesThatBelongInTheImage) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint64_t flags;
    bool placed;
  };
  // Placed: allocated PROGBITS (code, data, read-only data, strings) and NOBITS even without
  // SHF_ALLOC. Left out: anything with SHF_TLS, unallocated PROGBITS, notes and init arrays.
  const std::vector<Case> cases = {
      {"code", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, true},
      {"data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, true},
      {"writable strings are data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_STRINGS, true},
      {"read-only data", SHT_PROGBITS, SHF_ALLOC, true},
      {"read-only strings", SHT_PROGBITS, SHF_ALLOC | SHF_MERGE | SHF_STRINGS, true},
      {"zero-initialised without alloc", SHT_NOBITS, 0, true},
      {"thread-local data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, false},
      {"thread-local zero-initialised", SHT_NOBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, false},
      {"not allocated", SHT_PROGBITS, SHF_WRITE, false},
      {"note", SHT_NOTE, SHF_ALLOC, false},
      {"init array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectBuilder b;
    const auto text = b.code(".text", 8);
    // NOBITS probes are built with bss so their contents must read back as zeros; the others carry
    // the recognisable bytes A1 to A4.
    const auto probe = c.type == SHT_NOBITS
                           ? b.bss(".probe", 4, 4, c.flags)
                           : b.section(".probe", c.type, c.flags, 4, {0xA1, 0xA2, 0xA3, 0xA4});
    b.symbol("start", text, 0);
    b.symbol("probe", probe, 0, STB_GLOBAL, STT_OBJECT);
    // `probe` is retained in every case, yet an unplaced probe does not fail the link, it just has
    // no table entry; when placed, the 4-aligned probe follows the 8-byte code at base+8
    // (0x4C018), making 12 bytes.
    const auto linked = link({b.build()}, options("start", {"probe"}));
    ASSERT_OK(linked);
    if (c.placed) {
      EXPECT_THAT(linked->symbols, ElementsAre(Pair("probe", base + 8), Pair("start", base)));
      ASSERT_EQ(linked->bytes.size(), 12U);
      const std::vector<std::uint8_t> contents =
          c.type == SHT_NOBITS ? std::vector<std::uint8_t>(4, 0)
                               : std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3, 0xA4};
      EXPECT_EQ(slice(linked->bytes, 8, 12), contents);
    } else {
      EXPECT_THAT(linked->symbols, ElementsAre(Pair("start", base)));
      EXPECT_EQ(linked->bytes.size(), 8U);
    }
  }
}

// The undefined `helper` in the first object binds by name to a local definition in the second:
// the second object's code sits at base+8, so helper at offset 4 is base+12, and the type 4 record
// writes that value as a little-endian word at offset 0.
TEST(Link, UndefinedReferencesBindToAnotherObjectsLocalDefinition) {
  ObjectBuilder first;
  const auto text = first.code(".text", 8);
  first.symbol("start", text, 0);
  first.rela(text, 0, 4, first.symbol("helper", SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE));
  ObjectBuilder second;
  const auto other = second.code(".text", 8);
  second.symbol("helper", other, 4, STB_LOCAL, STT_NOTYPE);
  second.symbol("second", other, 0);
  const auto linked = link({first.build(), second.build()}, options("start", {"second"}));
  ASSERT_OK(linked);
  EXPECT_EQ(linked->symbols.at("helper"), base + 12);
  EXPECT_EQ(testing::read_u32_at(linked->bytes, 0), base + 12);
}

// The 0x100-byte NOBITS section becomes 0x100 zero bytes at base+8, already 8-aligned; local
// symbols in placed sections also enter the table, so buffer_tail is base+8+0xF0 = base+0xF8.
TEST(Link, ZeroInitialisedSectionsBecomeZeroBytes) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  const auto bss = b.bss(".bss", 0x100, 8);
  const auto start = b.symbol("start", text, 0);
  b.symbol("buffer", bss, 0, STB_GLOBAL, STT_OBJECT);
  b.symbol("buffer_tail", bss, 0xF0, STB_LOCAL, STT_OBJECT);
  b.rela(text, 4, 4, start);  // keeps nothing extra; the bss is retained below
  const auto linked = link({b.build()}, options("start", {"buffer"}));
  ASSERT_OK(linked);
  ASSERT_EQ(linked->bytes.size(), 0x108U);
  EXPECT_EQ(slice(linked->bytes, 8, 0x108), std::vector<std::uint8_t>(0x100, 0));
  EXPECT_EQ(linked->symbols.at("buffer"), base + 8);
  EXPECT_EQ(linked->symbols.at("buffer_tail"), base + 0xF8);
}

TEST(Link, KeepsOnlyWhatTheRootsReach) {
  // start -> (local label) helper section -> (section symbol) table section
  // -> (undefined name) object 2's routine. "unused" is global but unreachable.
  ObjectBuilder first;
  const auto text = first.code(".text", 8);
  const auto helper = first.code(".text.helper", 8);
  const auto table = first.data(".rodata", {1, 2, 3, 4});
  const auto unused = first.code(".text.unused", 8);
  first.symbol("start", text, 0);
  const auto label = first.symbol("helper_label", helper, 4, STB_LOCAL, STT_NOTYPE);
  const auto table_section = first.symbol("", table, 0, STB_LOCAL, STT_SECTION);
  const auto remote = first.symbol("remote", SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE);
  first.symbol("unused", unused, 0);
  first.rela(text, 0, 4, label);
  first.rela(helper, 0, 4, table_section, 2);
  first.rela(table, 0, 4, remote);

  ObjectBuilder second;
  const auto routine = second.code(".text", 4);
  const auto dead = second.code(".text.dead", 4);
  second.symbol("remote", routine, 0);
  second.symbol("dead", dead, 0);

  // Layout of the survivors: text at base, helper at base+8 (label at base+12), .rodata at base+16
  // and the second object's routine at base+20, 24 bytes in all, with `unused` and `dead` dropped.
  const auto linked = link({first.build(), second.build()}, options());
  ASSERT_OK(linked);
  EXPECT_THAT(linked->symbols, ElementsAre(Pair("helper_label", base + 12),
                                           Pair("remote", base + 20), Pair("start", base)));
  ASSERT_EQ(linked->bytes.size(), 24U);
  // The relocations were applied: text -> label, helper -> table + 2, table -> remote.
  const auto word = [&](std::size_t at) { return testing::read_u32_at(linked->bytes, at); };
  EXPECT_EQ(word(0), base + 12);
  // The section-symbol record carries addend 2, so it writes the address of .rodata, base+16, plus
  // 2.
  EXPECT_EQ(word(8), base + 16 + 2);
  EXPECT_EQ(word(16), base + 20);

  // reachable_sections works on parsed objects and identifies each kept section by input index and
  // section header index.
  std::vector<ObjectFile> parsed;
  parsed.push_back(*ObjectFile::parse(first.build()));
  parsed.push_back(*ObjectFile::parse(second.build()));
  const std::vector<std::string> roots{"start"};
  const auto kept = reachable_sections(parsed, roots);
  ASSERT_OK(kept);
  EXPECT_THAT(*kept, ElementsAre(SectionKey{0, text}, SectionKey{0, helper}, SectionKey{0, table},
                                 SectionKey{1, routine}));
}

TEST(Link, DuplicateLocalLabelsFailOnlyWhenBothArePlaced) {
  // Returns the builder by value together with its .text index; when `placed` is false the local
  // `loop` goes into .text.other, which nothing reaches.
  const auto with_loop = [](bool placed) {
    ObjectBuilder b;
    const auto text = b.code(".text", 8);
    const auto other = b.code(".text.other", 8);
    b.symbol("loop", placed ? text : other, 0, STB_LOCAL, STT_NOTYPE);
    return std::pair{b, text};
  };
  auto [first, first_text] = with_loop(true);
  first.symbol("start", first_text, 0);
  auto [second, second_text] = with_loop(true);
  second.symbol("second", second_text, 0);
  // Both objects define a local `loop` in reached code, so two placed definitions of one name
  // clash even though each is local.
  EXPECT_FAILS_WITH(link({first.build(), second.build()}, options("start", {"second"})),
                    "link error: duplicate symbol loop");

  auto [unplaced, unplaced_text] = with_loop(false);
  unplaced.symbol("second", unplaced_text, 0);
  // Only the first object's `loop` is placed, so the name resolves to the first .text at base.
  const auto linked = link({first.build(), unplaced.build()}, options("start", {"second"}));
  ASSERT_OK(linked);
  EXPECT_EQ(linked->symbols.at("loop"), base);
}

TEST(Link, GlobalDefinedTwiceFailsDuringReachability) {
  // The second object's section has an invalid alignment, which placement
  // would report; the duplicate is found first.
  ObjectBuilder first;
  first.symbol("start", first.code(".text", 4), 0);
  ObjectBuilder second;
  // Binding the second `start` weak does not avoid the clash.
  second.symbol("start", second.code(".text", 4, 6), 0, STB_WEAK);
  EXPECT_FAILS_WITH(link({first.build(), second.build()}, options()),
                    "link error: duplicate symbol start");
}

// An externals entry both supplies the undefined host_buffer and overrides the reported address of
// the locally defined `patched`; the relocations show which value each reference actually
// receives.
TEST(Link, ExternalsOverrideObjectSymbolsAndResolveReferences) {
  ObjectBuilder b;
  const auto text = b.code(".text", 12);
  b.symbol("start", text, 0);
  const auto patched = b.symbol("patched", text, 8, STB_LOCAL, STT_NOTYPE);
  const auto host = b.symbol("host_buffer", SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE);
  b.rela(text, 0, 4, host);
  b.rela(text, 4, 4, patched);
  LinkOptions opts = options();
  opts.externals = {{"host_buffer", 0x90000}, {"patched", 0x12345}};
  const auto linked = link({b.build()}, opts);
  ASSERT_OK(linked);
  EXPECT_EQ(linked->symbols.at("host_buffer"), 0x90000U);
  EXPECT_EQ(linked->symbols.at("patched"), 0x12345U);
  EXPECT_EQ(testing::read_u32_at(linked->bytes, 0), 0x90000U);
  // A defined symbol resolves through its own section, not the table.
  EXPECT_EQ(testing::read_u32_at(linked->bytes, 4), base + 8);
}

// Roots are looked up among global definitions only: a name found only in externals, a local
// function and a global absolute symbol all count as missing, and the entry is reported with the
// same retained-symbol message.
TEST(Link, RootsMustBeGlobalDefinitions) {
  ObjectBuilder b;
  const auto text = b.code(".text", 4);
  b.symbol("start", text, 0);
  b.symbol("local_routine", text, 0, STB_LOCAL, STT_FUNC);
  b.symbol("ABSOLUTE", SHN_ABS, 0x100, STB_GLOBAL, STT_NOTYPE);
  LinkOptions external_entry = options("host_entry");
  external_entry.externals = {{"host_entry", 0x4C000}};
  EXPECT_FAILS_WITH(link({b.build()}, external_entry),
                    "link error: missing retained symbol host_entry");
  EXPECT_FAILS_WITH(link({b.build()}, options("start", {"local_routine"})),
                    "link error: missing retained symbol local_routine");
  EXPECT_FAILS_WITH(link({b.build()}, options("start", {"ABSOLUTE"})),
                    "link error: missing retained symbol ABSOLUTE");
}

// A global absolute symbol enters the table at its own value, not offset by the base, and the
// local one does not appear; the record adds addend 4 to 0x1000 and writes 0x1004.
TEST(Link, AbsoluteSymbolsEnterTheTableOnlyWhenGlobal) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  b.symbol("start", text, 0);
  const auto global_abs = b.symbol("PAGE", SHN_ABS, 0x1000, STB_GLOBAL, STT_NOTYPE);
  b.symbol("LOCAL_ABS", SHN_ABS, 0x2000, STB_LOCAL, STT_NOTYPE);
  b.rela(text, 0, 4, global_abs, 4);
  const auto linked = link({b.build()}, options());
  ASSERT_OK(linked);
  EXPECT_THAT(linked->symbols, ElementsAre(Pair("PAGE", 0x1000), Pair("start", base)));
  EXPECT_EQ(testing::read_u32_at(linked->bytes, 0), 0x1004U);
}

// One parameterised failure: the record kind handed to failing_record and the exact error text it
// must produce.
struct RelocationFailure {
  const char* name;
  std::string text;
};

// One object with "start" in .text and one failing record built by `add`.
std::vector<std::uint8_t> failing_record(const std::string& which) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  b.symbol("start", text, 0);
  if (which == "undefined") {
    b.rela(text, 0, 4, b.symbol("nowhere", SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE));
  } else if (which == "common") {
    b.rela(text, 0, 4, b.symbol("shared", SHN_COMMON, 4, STB_GLOBAL, STT_OBJECT));
  } else if (which == "absolute_target") {
    b.rela(text, 0, 4, 0);
  } else if (which == "negative") {
    // The addend is -base-1, so start's address plus it comes to -1.
    b.rela(text, 0, 4, 1, -static_cast<std::int32_t>(base) - 1);
  } else if (which == "outside") {
    // A 4-byte write at offset 6 ends at 10, past the 8-byte image.
    b.rela(text, 6, 4, 1);
  } else if (which == "unknown_type") {
    b.rela(text, 0, 12, 1);
  } else if (which == "unrepresentable") {
    // Type 1 cannot hold start's address 0x4c010, as the expected message shows.
    b.rela(text, 0, 1, 1);
  } else if (which == "bad_symbol_index") {
    // Index 77 lies past the symbol table, which the object reader rejects, so this failure
    // carries the object prefix.
    b.rela(text, 0, 4, 77);
  }
  return b.build();
}

// Lets gtest print a parameter by its case name.
void PrintTo(const RelocationFailure& c, std::ostream* os) { *os << c.name; }

class RelocationFailureTest : public ::testing::TestWithParam<RelocationFailure> {};

TEST_P(RelocationFailureTest, EndsTheLink) {
  EXPECT_FAILS_WITH(link({failing_record(GetParam().name)}, options()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RelocationFailureTest,
    ::testing::Values(
        RelocationFailure{"undefined", "link error: undefined symbol nowhere"},
        RelocationFailure{"common", "link error: relocation symbol has no section"},
        RelocationFailure{"absolute_target", "link error: unsupported relocation target Absolute"},
        RelocationFailure{"negative", "link error: negative relocation value"},
        RelocationFailure{"outside", "link error: relocation outside section"},
        RelocationFailure{"unknown_type", "link error: unknown Quorvane relocation 12"},
        RelocationFailure{"unrepresentable",
                          "link error: unrepresentable relocation type 1 value 0x4c010"},
        RelocationFailure{"bad_symbol_index", "object error: invalid symbol index"}),
    [](const ::testing::TestParamInfo<RelocationFailure>& param_info) {
      return std::string(param_info.param.name);
    });

// Failures that only 64-bit fields can reach: the linker reads ELF64 objects
// as well, so their values are checked rather than truncated.
TEST(Link, WideFieldsAreCheckedNotTruncated) {
  // Each variant changes one field of an otherwise valid ELF64 object; `none` links cleanly, so
  // every failure below comes from the changed field.
  const auto wide = [](const std::string& which) {
    ObjectBuilder b;
    b.elf64();
    const auto text = b.code(".text", 8);
    const auto next = b.code(".text.next", 8);
    const auto start = b.symbol("start", text, 0);
    b.symbol("next", next, 0);
    if (which == "absolute") {
      // 0x100000000 needs 33 bits: valid as an ELF64 value, but not as a 32-bit address.
      b.symbol("HUGE", SHN_ABS, 0x100000000, STB_GLOBAL, STT_NOTYPE);
    } else if (which == "symbol") {
      // A section symbol whose 64-bit value, added to its section address, leaves the
      // representable range.
      b.rela(text, 0, 5, b.symbol("", text, 0x7FFFFFFFFFFFFFF0, STB_LOCAL, STT_SECTION));
    } else if (which == "absolute_target") {
      // Unlike symbol index 0, a named local absolute symbol is accepted as a target, so the
      // failure comes from its value 0x8000000000000000 itself.
      b.rela(text, 0, 5, b.symbol("$far", SHN_ABS, 0x8000000000000000, STB_LOCAL, STT_NOTYPE));
    } else if (which == "addend") {
      b.rela(text, 0, 5, start, std::numeric_limits<std::int64_t>::max());
    } else if (which == "offset") {
      // An offset of all ones cannot have the write width added to it without wrapping.
      b.rela(next, 0xFFFFFFFFFFFFFFFF, 4, start);
    } else if (which == "type") {
      // ELF32 records keep only 8 type bits, so a type of 0x100 can only be expressed in ELF64.
      b.rela(text, 0, 0x100, start);
    }
    return b.build();
  };
  const auto opts = options("start", {"next"});
  ASSERT_OK(link({wide("none")}, opts));
  EXPECT_FAILS_WITH(link({wide("absolute")}, opts), "link error: absolute symbol value overflow");
  EXPECT_FAILS_WITH(link({wide("symbol")}, opts), "link error: relocation value overflow");
  EXPECT_FAILS_WITH(link({wide("absolute_target")}, opts), "link error: relocation value overflow");
  EXPECT_FAILS_WITH(link({wide("addend")}, opts), "link error: relocation value overflow");
  EXPECT_FAILS_WITH(link({wide("offset")}, opts), "link error: relocation offset overflow");
  EXPECT_FAILS_WITH(link({wide("type")}, opts), "link error: unknown Quorvane relocation 256");

  // A zero-initialised section whose 64-bit size runs the image end past the
  // size type.
  ObjectBuilder huge;
  huge.elf64();
  huge.symbol("start", huge.code(".text", 8), 0);
  const auto bss = huge.bss(".bss", 8);
  huge.symbol("next", bss, 0, STB_GLOBAL, STT_OBJECT);
  auto object = huge.build();
  // Patches the built object by reading e_shoff at 0x28 and overwriting the .bss header's sh_size,
  // offset 32 in a 64-byte ELF64 section header; builder section indices equal header indices.
  std::uint64_t section_headers = 0;
  std::memcpy(&section_headers, object.data() + 0x28, sizeof(section_headers));
  // A size that cannot be passed through the builder's 32-bit bss size; added to the 8 bytes of
  // code it overflows the image size.
  const std::uint64_t bss_size = 0xFFFFFFFFFFFFFFFC;
  std::memcpy(object.data() + section_headers + bss * 64 + 32, &bss_size, sizeof(bss_size));
  EXPECT_FAILS_WITH(link({object}, opts), "link error: image size overflow");
}

// The 4-byte .text ends at offset 4, so a record at offset 4 writes into the following .data; only
// running off the image end fails.
TEST(Link, RelocationsMayReachBeyondTheirSectionButNotTheImage) {
  ObjectBuilder b;
  const auto text = b.code(".text", 4);
  const auto data = b.data(".data", {0, 0, 0, 0});
  const auto start = b.symbol("start", text, 0);
  b.symbol("value", data, 0, STB_GLOBAL, STT_OBJECT);
  b.rela(text, 4, 4, start);  // lands in .data, which follows
  const auto linked = link({b.build()}, options("start", {"value"}));
  ASSERT_OK(linked);
  EXPECT_EQ(testing::read_u32_at(linked->bytes, 4), base);
}

TEST(Link, UnplacedSectionsAreNeverPatchedNorTargeted) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  const auto tls =
      b.section(".tdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, 4, {0, 0, 0, 0});
  const auto notes = b.section(".comment", SHT_PROGBITS, 0, 1, {0, 0, 0, 0});
  b.symbol("start", text, 0);
  const auto tls_sym = b.symbol("tls_var", tls, 0, STB_GLOBAL, STT_OBJECT);
  b.symbol("note", notes, 0, STB_GLOBAL, STT_OBJECT);
  // Records inside unplaced sections would fail if they were applied.
  b.rela(tls, 100, 99, 0);
  b.rela(notes, 100, 99, 0);
  // Both retained symbols sit in unplaced sections, yet the link succeeds with only `start` in the
  // table.
  const auto linked = link({b.build()}, options("start", {"tls_var", "note"}));
  ASSERT_OK(linked);
  EXPECT_THAT(linked->symbols, ElementsAre(Pair("start", base)));

  // Once placed code refers to tls_var, the link fails because that symbol's section was
  // discarded.
  b.rela(text, 0, 4, tls_sym);
  EXPECT_FAILS_WITH(link({b.build()}, options("start", {"tls_var", "note"})),
                    "link error: symbol refers to discarded section");
}

// `start` is defined, but its section has zero size and is not placed, so the entry counts as
// missing.
TEST(Link, EntryOutsideThePlacedSectionsIsMissing) {
  ObjectBuilder b;
  const auto empty = b.code(".text", 0);
  b.symbol("start", empty, 0);
  EXPECT_FAILS_WITH(link({b.build()}, options()), "link error: missing entry symbol start");
}

// With base 0xFFFFFFF0 the first 0x10-byte section ends exactly at 0x100000000, so the second
// cannot be given a 32-bit address.
TEST(Link, AddressesBeyondThirtyTwoBitsFail) {
  ObjectBuilder two;
  const auto first = two.code(".text", 0x10, 1);
  const auto second = two.code(".text.next", 0x10, 1);
  two.symbol("start", first, 0);
  two.symbol("next", second, 0);
  LinkOptions high = options("start", {"next"});
  high.image_base = 0xFFFFFFF0;
  EXPECT_FAILS_WITH(link({two.build()}, high), "link error: image address overflow");

  ObjectBuilder far;
  const auto text = far.code(".text", 8, 1);
  // Here the section fits, but `start` at offset 0x20 gives 0xFFFFFFF0 + 0x20 = 0x100000010.
  far.symbol("start", text, 0x20);
  LinkOptions top = options();
  top.image_base = 0xFFFFFFF0;
  EXPECT_FAILS_WITH(link({far.build()}, top), "link error: symbol address overflow");
}

TEST(Link, RefusesImagesBeyondTheSizeLimit) {
  ObjectBuilder b;
  const auto text = b.code(".text", 8);
  const auto bss = b.bss(".bss", 0xFFFFFF00);
  b.symbol("start", text, 0);
  b.symbol("huge", bss, 0, STB_GLOBAL, STT_OBJECT);
  // 8 bytes of code plus the 0xFFFFFF00-byte bss give 0xffffff08, above the limit named in the
  // message.
  EXPECT_FAILS_WITH(link({b.build()}, options("start", {"huge"})),
                    "link error: image size 0xffffff08 exceeds the limit of 0x1000000 bytes");
}

TEST(Link, CompressedAllocatedSectionsAreReaderErrors) {
  // Allocated sections cannot be compressed; the reader refuses to expand one
  // rather than letting its stored size and its contents disagree.
  ObjectBuilder b;
  const auto text = b.compressed(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR,
                                 std::vector<std::uint8_t>(64, 0x11));
  b.symbol("start", text, 0);
  const auto linked = link({b.build()}, options());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind(), ElfError::Kind::Object);
}

TEST(Link, ReaderFailuresAreObjectErrors) {
  const std::vector<std::uint8_t> garbage{1, 2, 3};
  // A reader failure in any input ends the link, here the second one, even though the first input
  // is valid.
  const auto linked = link({single_code(4), garbage}, options());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind(), ElfError::Kind::Object);
}

TEST(Link, EmitsItsEvents) {
  zel_platform::EventCapture capture;
  ASSERT_OK(link({object_a(), object_b()}, options("a_code", {"a_data", "b_code"})));
  // EventCapture records the events emitted while it exists; each message checked here must appear
  // exactly once.
  const auto start = capture.with_message("linking tile image");
  ASSERT_EQ(start.size(), 1U);
  EXPECT_EQ(start[0].target, "zel_elf");
  EXPECT_EQ(start[0].field("objects"), "2");
  EXPECT_EQ(start[0].field("base"), "0x4c010");
  EXPECT_EQ(start[0].field("entry"), "a_code");
  const auto reachable = capture.with_message("retained reachable sections");
  ASSERT_EQ(reachable.size(), 1U);
  EXPECT_EQ(reachable[0].field("sections"), "3");
  const auto resolved = capture.with_message("resolved linked symbols");
  ASSERT_EQ(resolved.size(), 1U);
  // Worked numbers: base 0x4C010 is 311312, a_data at base+0x24 is 311348 and b_code at base+0x30
  // is 311360; the bytes field of 64 is the 0x40-byte image.
  EXPECT_EQ(resolved[0].field("symbols"),
            R"({"a_code": 311312, "a_data": 311348, "b_code": 311360})");
  const auto done = capture.with_message("tile image linked");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].field("bytes"), "64");
  EXPECT_EQ(done[0].field("symbols"), "3");
  EXPECT_EQ(done[0].field("entry"), "0x4c010");

  // Checks order and level: two Info events frame two Debug events, all under the zel_elf target.
  std::vector<std::pair<zel_platform::Level, std::string>> sequence;
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.target, "zel_elf");
    sequence.emplace_back(event.level, event.message);
  }
  EXPECT_THAT(sequence, ElementsAre(Pair(zel_platform::Level::Info, "linking tile image"),
                                    Pair(zel_platform::Level::Debug, "retained reachable sections"),
                                    Pair(zel_platform::Level::Debug, "resolved linked symbols"),
                                    Pair(zel_platform::Level::Info, "tile image linked")));
}

// align rounds up to a multiple of a power-of-two alignment; unlike a section's addralign in link,
// 0 is refused here, and rounding that would wrap a 64-bit value fails.
TEST(Align, RoundsUpToPowersOfTwo) {
  EXPECT_EQ(align(0x4C010, 32), 0x4C020U);
  EXPECT_EQ(align(0x4C020, 32), 0x4C020U);
  EXPECT_EQ(align(7, 1), 7U);
  EXPECT_FAILS_WITH(align(8, 0), "link error: non-power-of-two section alignment");
  EXPECT_FAILS_WITH(align(8, 12), "link error: non-power-of-two section alignment");
  EXPECT_FAILS_WITH(align(0xFFFFFFFFFFFFFFFF, 2), "link error: alignment overflow");
  EXPECT_EQ(align(0xFFFFFFFFFFFFFFFF, 1), 0xFFFFFFFFFFFFFFFFU);
}

TEST(Align, ImageOffsetsAlignAbsoluteAddresses) {
  // align_image_offset aligns the absolute address base+offset and returns it as an offset:
  // 0x4C010 rounded to 32 is 0x4C020, giving 0x10; with 16 nothing moves; 0x4C032 rounded to 4 is
  // 0x4C034, giving 0x24.
  EXPECT_EQ(align_image_offset(base, 0, 32), 0x10U);
  EXPECT_EQ(align_image_offset(base, 0, 16), 0U);
  EXPECT_EQ(align_image_offset(base, 0x22, 4), 0x24U);
  // base + 0xFFFFFFFFFFFFFFFF cannot be formed as an address.
  EXPECT_FAILS_WITH(align_image_offset(base, 0xFFFFFFFFFFFFFFFF, 1),
                    "link error: image address overflow");
}

TEST(Placement, FindsTheMatchingSection) {
  // placement looks a section up by input index and section index; a pair with no placement yields
  // the discarded-section error that relocations report.
  const std::vector<PlacedSection> placements{{0, 1, base, 0, 8}, {1, 1, base + 8, 8, 4}};
  const auto found = placement(placements, 1, 1);
  ASSERT_OK(found);
  EXPECT_EQ(found->address, base + 8);
  EXPECT_FAILS_WITH(placement(placements, 0, 2), "link error: symbol refers to discarded section");
}

}  // namespace
}  // namespace zel_elf
