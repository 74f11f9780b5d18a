/*
 * Checks apply_relocation, which stores a relocated value into an image at an offset for a given
 * relocation type and base, along with the bounded read_u32 and write helpers. Table-driven cases
 * fix each type's exact output bytes and each failure's exact text, and require that a failed call
 * leaves the image untouched. Other tests fix the order of checks: the type is tested before the
 * location, type 0 never touches the image, and every field must fit wholly inside it.
 */
#include "zel_elf/relocation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_elf {
namespace {

// Passed as the base to every call. It is a multiple of 16 but not of 32, which the type 14 to 16
// cases depend on.
constexpr std::uint32_t base = 0x4C010;

// Little-endian bytes of word, the form in which stored fields are compared.
std::vector<std::uint8_t> word_image(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

struct Encoding {
  std::uint32_t type;
  std::uint64_t value;
  std::uint32_t before;  // the 32-bit word at offset 0 before the relocation
  // The bytes expected from offset 0. Their count is the field width, and every later byte must
  // stay as it was.
  std::vector<std::uint8_t> after;
};

void PrintTo(const Encoding& c, std::ostream* os) {
  *os << "type " << c.type << " value 0x" << std::hex << c.value << " over word 0x" << c.before;
}

class EncodingTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(EncodingTest, StoresTheFieldAndKeepsTheRest) {
  const Encoding& c = GetParam();
  std::vector<std::uint8_t> image = word_image(c.before);
  // Pads to 8 bytes with 0xEE, so a store wider than the field would show up in the tail.
  image.resize(8, 0xEE);
  ASSERT_OK(apply_relocation(image, 0, c.type, c.value, base));
  std::vector<std::uint8_t> expected = c.after;
  const std::vector<std::uint8_t> rest = std::vector<std::uint8_t>(
      image.begin() + static_cast<std::ptrdiff_t>(expected.size()), image.end());
  // Rebuilds the same starting image to get the tail that must survive.
  const std::vector<std::uint8_t> untouched = [&] {
    std::vector<std::uint8_t> original = word_image(c.before);
    original.resize(8, 0xEE);
    return std::vector<std::uint8_t>(
        original.begin() + static_cast<std::ptrdiff_t>(expected.size()), original.end());
  }();
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(),
                                      image.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_EQ(rest, untouched);
}

// Traced widths: types 1, 2, 4 and 5 store 8, 16, 32 and 64 bits. Types 3 and 17 replace the low
// 20 and 21 bits. Types 7 and 8 store value / 4 in the low 18 and 19 bits. Type 6 stores (value -
// base) / 4 in 16 bits, so 0x4C014 gives 1. Types 14, 15 and 16 store value / 8, / 16 and / 32 in
// 16 bits, so 0x4C010 / 8 = 0x9802.
INSTANTIATE_TEST_SUITE_P(
    EveryType, EncodingTest,
    ::testing::Values(
        Encoding{1, 0x7F, 0xAABBCCDD, {0x7F}}, Encoding{1, 0xFF, 0, {0xFF}},
        Encoding{2, 0xFFFF, 0xAABBCCDD, {0xFF, 0xFF}}, Encoding{2, 0x1234, 0, {0x34, 0x12}},
        // 20-bit merge: bits 20..31 kept, the field replaced (not added to).
        Encoding{3, 0xFFFFF, 0xABC00001, word_image(0xABCFFFFF)},
        Encoding{3, 0x12345, 0xFFFFFFFF, word_image(0xFFF12345)},
        Encoding{4, 0xFFFFFFFF, 0, word_image(0xFFFFFFFF)},
        Encoding{4, 0x4C010, 0xFFFFFFFF, word_image(0x4C010)},
        Encoding{5, 0x1122334455667788, 0, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        Encoding{6, 0x4C010, 0xFFFFFFFF, {0x00, 0x00}}, Encoding{6, 0x4C014, 0, {0x01, 0x00}},
        Encoding{6, 0x4C010 + 4 * 0xFFFF, 0, {0xFF, 0xFF}},
        Encoding{7, 0xFFFFC, 0xFFFFFFFF, word_image(0xFFFFFFFF)},
        Encoding{7, 0xFFFFC, 0, word_image(0x3FFFF)},
        Encoding{7, 0x8, 0xFFFC0000, word_image(0xFFFC0002)},
        Encoding{8, 0x1FFFFC, 0, word_image(0x7FFFF)},
        Encoding{8, 0x4, 0xFFFFFFFF, word_image(0xFFF80001)},
        // Type 9: d = 0x1234; bits 0..11 of d to 0..11, bits 12..15 to 16..19.
        Encoding{9, 0x4C010 + 4 * 0x1234, 0xAAAAAAAA, word_image(0xAAA1A234)},
        Encoding{9, 0x4C010, 0xFFFFFFFF, word_image(0xFFF0F000)},
        Encoding{14, 0x4C010, 0, {0x02, 0x98}}, Encoding{15, 0x4C010, 0, {0x01, 0x4C}},
        Encoding{16, 0x4C020, 0, {0x01, 0x26}},
        Encoding{17, 0x1FFFFF, 0xFFFFFFFF, word_image(0xFFFFFFFF)},
        Encoding{17, 0x1FFFFF, 0, word_image(0x1FFFFF)},
        Encoding{17, 0x1, 0xFFE00000, word_image(0xFFE00001)}));

struct Failure {
  std::uint32_t type;
  std::uint64_t value;
  std::string text;
};

void PrintTo(const Failure& c, std::ostream* os) {
  *os << "type " << c.type << " value 0x" << std::hex << c.value;
}

class FailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(FailureTest, FailsWithTheTextAndLeavesTheImageUnchanged) {
  const Failure& c = GetParam();
  // The 0x5A fill makes any partial store visible in the equality check.
  std::vector<std::uint8_t> image(8, 0x5A);
  const std::vector<std::uint8_t> original = image;
  EXPECT_FAILS_WITH(apply_relocation(image, 0, c.type, c.value, base), c.text);
  EXPECT_EQ(image, original);
}

// Values that are too far show the scaled word: type 7 with 0x100000 gives 0x40000, and type 6
// with 0x8C010 gives (0x8C010 - base) / 4 = 0x10000. Types 10 to 13 and every type from 18 up are
// unknown.
INSTANTIATE_TEST_SUITE_P(
    EveryTest, FailureTest,
    ::testing::Values(
        Failure{1, 0x100, "link error: unrepresentable relocation type 1 value 0x100"},
        Failure{2, 0x10000, "link error: unrepresentable relocation type 2 value 0x10000"},
        Failure{3, 0x100000, "link error: unrepresentable relocation type 3 value 0x100000"},
        Failure{4, 0x100000000, "link error: unrepresentable relocation type 4 value 0x100000000"},
        // Type 6: below the base shows the value, misaligned shows value - base,
        // too far shows the scaled word.
        Failure{6, 0x4C00C, "link error: unrepresentable relocation type 6 value 0x4c00c"},
        Failure{6, 0x4C012, "link error: unrepresentable relocation type 6 value 0x2"},
        Failure{6, 0x8C010, "link error: unrepresentable relocation type 6 value 0x10000"},
        Failure{7, 0x6, "link error: unrepresentable relocation type 7 value 0x6"},
        Failure{7, 0x100000, "link error: unrepresentable relocation type 7 value 0x40000"},
        Failure{8, 0x2, "link error: unrepresentable relocation type 8 value 0x2"},
        Failure{8, 0x200000, "link error: unrepresentable relocation type 8 value 0x80000"},
        // Type 9 tests the absolute value's alignment first.
        Failure{9, 0x4C012, "link error: unrepresentable relocation type 9 value 0x4c012"},
        Failure{9, 0x4C00C, "link error: unrepresentable relocation type 9 value 0x4c00c"},
        Failure{9, 0x8C010, "link error: unrepresentable relocation type 9 value 0x10000"},
        Failure{14, 0x4C014, "link error: unrepresentable relocation type 14 value 0x4c014"},
        Failure{14, 0x80000, "link error: unrepresentable relocation type 14 value 0x10000"},
        Failure{15, 0x4C018, "link error: unrepresentable relocation type 15 value 0x4c018"},
        Failure{15, 0x100000, "link error: unrepresentable relocation type 15 value 0x10000"},
        Failure{16, 0x4C010, "link error: unrepresentable relocation type 16 value 0x4c010"},
        Failure{16, 0x200000, "link error: unrepresentable relocation type 16 value 0x10000"},
        Failure{17, 0x200000, "link error: unrepresentable relocation type 17 value 0x200000"},
        Failure{10, 0, "link error: unknown Quorvane relocation 10"},
        Failure{11, 0, "link error: unknown Quorvane relocation 11"},
        Failure{12, 0, "link error: unknown Quorvane relocation 12"},
        Failure{13, 0, "link error: unknown Quorvane relocation 13"},
        Failure{18, 0, "link error: unknown Quorvane relocation 18"},
        Failure{255, 0, "link error: unknown Quorvane relocation 255"},
        Failure{0xFFFFFFFF, 0, "link error: unknown Quorvane relocation 4294967295"}));

// Offset 100 is past a 2-byte image, yet the unknown-type error is reported, so the type is
// checked first.
TEST(Relocation, UnknownTypesFailBeforeTheLocationIsTested) {
  std::vector<std::uint8_t> image(2);
  EXPECT_FAILS_WITH(apply_relocation(image, 100, 13, 0, base),
                    "link error: unknown Quorvane relocation 13");
}

// Type 0 succeeds with any offset and value and writes nothing.
TEST(Relocation, TypeZeroTouchesNothingEvenPastTheEnd) {
  std::vector<std::uint8_t> image(4, 0x11);
  EXPECT_OK(apply_relocation(image, 1000, 0, 0xFFFFFFFFFFFFFFFF, base));
  EXPECT_EQ(image, std::vector<std::uint8_t>(4, 0x11));
}

// last_fitting_offset is 8 minus the bytes each type touches: 1 for type 1, 2 for types 2, 6, 14,
// 15 and 16, 8 for type 5, and 4 for the rest. Type 3 counts as 4 because its 20-bit merge reads
// and writes a whole word. One byte further must fail and change nothing.
TEST(Relocation, FieldsMustLieInsideTheImage) {
  struct Case {
    std::uint32_t type;
    std::uint64_t value;
    std::uint64_t last_fitting_offset;
  };
  // Each value is valid for its type, such as base for types 6 and 9 and a multiple of 8, 16 or 32
  // for types 14 to 16, so only the offset decides the outcome.
  const Case cases[] = {{1, 0x7F, 7}, {2, 1, 6},   {3, 1, 4}, {4, 1, 4},    {5, 1, 0},
                        {6, base, 6}, {7, 4, 4},   {8, 4, 4}, {9, base, 4}, {14, 8, 6},
                        {15, 16, 6},  {16, 32, 6}, {17, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::uint8_t> image(8, 0);
    EXPECT_OK(apply_relocation(image, c.last_fitting_offset, c.type, c.value, base));
    const std::vector<std::uint8_t> before = image;
    EXPECT_FAILS_WITH(apply_relocation(image, c.last_fitting_offset + 1, c.type, c.value, base),
                      "link error: relocation outside section");
    EXPECT_EQ(image, before);
  }
}

// Type 3 needs four bytes even though its field is 20 bits, so offset 4 of a 6-byte image fails.
TEST(Relocation, MergeTwoBytesBeforeTheEndLeavesTheImageUnchanged) {
  std::vector<std::uint8_t> image{1, 2, 3, 4, 5, 6};
  EXPECT_FAILS_WITH(apply_relocation(image, 4, 3, 1, base),
                    "link error: relocation outside section");
  EXPECT_EQ(image, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

// Offset plus access size wraps past zero at these offsets, and each access is still reported as
// outside.
TEST(Relocation, OffsetsNearTheTopOfTheSizeTypeAreOutside) {
  std::vector<std::uint8_t> image(8);
  EXPECT_FAILS_WITH(apply_relocation(image, 0xFFFFFFFFFFFFFFFE, 4, 1, base),
                    "link error: relocation outside section");
  EXPECT_FAILS_WITH(read_u32(image, 0xFFFFFFFFFFFFFFFD), "link error: relocation outside section");
  const std::vector<std::uint8_t> two{1, 2};
  EXPECT_FAILS_WITH(write(image, 0xFFFFFFFFFFFFFFFF, two),
                    "link error: relocation outside section");
}

TEST(Relocation, WriteAndReadAreBoundedLittleEndianAccesses) {
  std::vector<std::uint8_t> image(6, 0);
  const std::vector<std::uint8_t> bytes{0x78, 0x56, 0x34, 0x12};
  ASSERT_OK(write(image, 2, bytes));
  EXPECT_EQ(image, (std::vector<std::uint8_t>{0, 0, 0x78, 0x56, 0x34, 0x12}));
  const auto word = read_u32(image, 2);
  ASSERT_OK(word);
  EXPECT_EQ(*word, 0x12345678U);
  // A 4-byte access at offset 3 of 6 bytes needs bytes 3 to 6, one past the end.
  EXPECT_FAILS_WITH(read_u32(image, 3), "link error: relocation outside section");
  EXPECT_FAILS_WITH(write(image, 3, bytes), "link error: relocation outside section");
  // An empty store at the very end is inside.
  EXPECT_OK(write(image, 6, std::span<const std::uint8_t>()));
}

// base is a multiple of 4, so testing the raw value's alignment, as type 9 does first, agrees with
// testing value - base. Both fields are also wide enough for every value in this range.
TEST(Relocation, BaseRelativeTypesAgreeOnAlignedBases) {
  for (std::uint64_t value = base - 8; value < base + 24; ++value) {
    std::vector<std::uint8_t> image(4);
    const bool six = apply_relocation(image, 0, 6, value, base).has_value();
    const bool nine = apply_relocation(image, 0, 9, value, base).has_value();
    EXPECT_EQ(six, nine) << value;
  }
}

}  // namespace
}  // namespace zel_elf
