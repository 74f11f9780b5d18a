#include "zel_platform/quote.hpp"

#include <gtest/gtest.h>

namespace zel_platform {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.input), c.expected) << c.input;
  }
}

TEST(Hex, IsLowercaseWithPrefix) {
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(0x4C010), "0x4c010");
  EXPECT_EQ(hex(0xFFFFFFFFFFFFFFFFULL), "0xffffffffffffffff");
}

TEST(DecimalList, RendersNumbersInDecimal) {
  EXPECT_EQ(decimal_list(std::vector<std::uint32_t>{}), "[]");
  // 0x40C00000 prints as 1086324736, so elements are rendered in decimal, not hex.
  EXPECT_EQ(decimal_list(std::vector<std::uint32_t>{0x40C00000u, 1u}), "[1086324736, 1]");
  // The map's entries print in key order, so "a" comes first though "b" was listed first.
  EXPECT_EQ(decimal_map(std::map<std::string, std::uint32_t>{{"b", 2}, {"a", 1}}),
            R"({"a": 1, "b": 2})");
}

TEST(JsonQuote, EscapesControlCharacters) {
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
}

}  // namespace
}  // namespace zel_platform
