/*
 * Tests parse_unsigned's accepted inputs and failure messages, UTF-8 validation, and the env
 * helpers that tell an absent variable from a raw or non-UTF-8 one.
 */
#include "zel_platform/parse.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "zel_platform/env.hpp"
#include "zel_platform/testing.hpp"

namespace zel_platform {
namespace {

TEST(ParseUnsigned, AcceptsDigitsWithOneOptionalPlus) {
  // One leading + is allowed, the largest value of each width parses exactly, and radix 16 accepts
  // either letter case.
  EXPECT_EQ(parse_unsigned<std::uint64_t>("42").value(), 42U);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("+42").value(), 42U);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("fF", 16).value(), 255U);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65535").value(), 65535U);
}

TEST(ParseUnsigned, NamesEachFailure) {
  struct Case {
    std::string_view text;
    unsigned radix;
    std::string_view reason;
  };
  // Anything but digits after at most one +, including a lone +, a leading space, a minus sign or
  // a 0x prefix, is an invalid digit; empty text has its own message.
  const Case cases[] = {
      {"", 10, "cannot parse integer from empty string"},
      {"+", 10, "invalid digit found in string"},
      {" 42", 10, "invalid digit found in string"},
      {"-1", 10, "invalid digit found in string"},
      {"++1", 10, "invalid digit found in string"},
      {"0x40", 10, "invalid digit found in string"},
      {"12g", 16, "invalid digit found in string"},
      {"18446744073709551616", 10, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    EXPECT_FAILS_WITH(parse_unsigned<std::uint64_t>(c.text, c.radix), c.reason) << c.text;
  }
  // Overflow is judged against the target width: 65536 fits u64 but not u16.
  EXPECT_FAILS_WITH(parse_unsigned<std::uint16_t>("65536"),
                    "number too large to fit in target type");
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("gr\xc3\xbc\xc3\x9f"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

// An empty value still counts as present; a non-UTF-8 value can be read by env_raw but not by
// env_text.
TEST(Env, DistinguishesAbsentRawAndText) {
  ::setenv("ZEL_PLATFORM_TEST_VALUE", "", 1);
  EXPECT_TRUE(env_present("ZEL_PLATFORM_TEST_VALUE"));
  EXPECT_EQ(env_text("ZEL_PLATFORM_TEST_VALUE"), "");
  ::setenv("ZEL_PLATFORM_TEST_VALUE", "\xff", 1);
  EXPECT_EQ(env_raw("ZEL_PLATFORM_TEST_VALUE"), "\xff");
  EXPECT_EQ(env_text("ZEL_PLATFORM_TEST_VALUE"), std::nullopt);
  ::unsetenv("ZEL_PLATFORM_TEST_VALUE");
  EXPECT_FALSE(env_present("ZEL_PLATFORM_TEST_VALUE"));
  EXPECT_EQ(env_raw("ZEL_PLATFORM_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace zel_platform
