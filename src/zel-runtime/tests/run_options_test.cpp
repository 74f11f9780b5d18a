/*
 * Tests how host run options and numeric environment variables are read. Each test sets variables
 * with setenv, calls HostRunOptions::from_environment or optional_environment_number, and checks
 * the parsed value or the exact error text. The fixture unsets every variable it touches before
 * and after each test. The process environment is shared by all tests, so this keeps a value set
 * in one test from reaching the next.
 */
#include "zel_runtime/run_options.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "zel_platform/testing.hpp"

namespace zel_runtime {
namespace {

class RunOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // unsetenv on a name that is not set succeeds, so clear works the same whichever of the three
  // variables a test actually set.
  static void clear() {
    ::unsetenv("ZEL_HOST_WRITE_JITTER_MAX_US");
    ::unsetenv("ZEL_HOST_WRITE_JITTER_SEED");
    ::unsetenv("ZEL_TEST_NUMBER");
  }
};

// The seed holds text that would not parse, yet the call succeeds. That shows the seed is read
// only once a maximum is present.
TEST_F(RunOptionsTest, NoMaximumMeansNoJitterAndTheSeedIsNotRead) {
  ::setenv("ZEL_HOST_WRITE_JITTER_SEED", "garbage", 1);
  const auto options = HostRunOptions::from_environment();
  ASSERT_OK(options);
  EXPECT_FALSE(options->write_jitter.has_value());
}

// The maximum is in microseconds and accepts a 0x prefix, so "0x100" gives 256. A maximum of 0
// still enables jitter, with a zero delay: the presence of the variable, not its value, turns
// jitter on. The first read sets no seed and still succeeds.
TEST_F(RunOptionsTest, MaximumEnablesJitterWithGivenOrRandomSeed) {
  ::setenv("ZEL_HOST_WRITE_JITTER_MAX_US", "250", 1);
  auto options = HostRunOptions::from_environment();
  ASSERT_OK(options);
  ASSERT_TRUE(options->write_jitter.has_value());
  EXPECT_EQ(options->write_jitter->max_delay, std::chrono::microseconds(250));

  ::setenv("ZEL_HOST_WRITE_JITTER_MAX_US", "0x100", 1);
  ::setenv("ZEL_HOST_WRITE_JITTER_SEED", "7", 1);
  options = HostRunOptions::from_environment();
  ASSERT_OK(options);
  EXPECT_EQ(options->write_jitter->max_delay, std::chrono::microseconds(256));
  EXPECT_EQ(options->write_jitter->seed, 7U);

  ::setenv("ZEL_HOST_WRITE_JITTER_MAX_US", "0", 1);
  options = HostRunOptions::from_environment();
  ASSERT_OK(options);
  ASSERT_TRUE(options->write_jitter.has_value());
  EXPECT_EQ(options->write_jitter->max_delay, std::chrono::microseconds(0));
}

// A negative seed fails with the parser's message after the raw value in quotes. The error
// surfaces only because the maximum is set.
TEST_F(RunOptionsTest, BadSeedIsReportedWhenTheMaximumIsSet) {
  ::setenv("ZEL_HOST_WRITE_JITTER_MAX_US", "10", 1);
  ::setenv("ZEL_HOST_WRITE_JITTER_SEED", "-3", 1);
  EXPECT_FAILS_WITH(
      HostRunOptions::from_environment(),
      "invalid ZEL_HOST_WRITE_JITTER_SEED value \"-3\": invalid digit found in string");
}

// The cases trace the rules. One leading plus is allowed. A lowercase 0x prefix selects hex with
// digits of either case. UINT64_MAX parses, and one more overflows. Whitespace, a minus sign, an
// uppercase 0X and a bare sign all fail. "0x" and "" share the empty-string message, so the prefix
// is removed before digits are parsed. A quote inside the value is escaped in the message.
TEST_F(RunOptionsTest, NumbersFollowTheStrictRules) {
  struct Case {
    const char* value = nullptr;
    std::optional<std::uint64_t> expected;
    const char* failure = nullptr;
  };
  const Case cases[] = {
      {"+42", 42, nullptr},
      {"0xfF", 255, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"0x", std::nullopt,
       "invalid ZEL_TEST_NUMBER value \"0x\": cannot parse integer from empty string"},
      {"", std::nullopt,
       "invalid ZEL_TEST_NUMBER value \"\": cannot parse integer from empty string"},
      {" 42", std::nullopt, "invalid ZEL_TEST_NUMBER value \" 42\": invalid digit found in string"},
      {"-1", std::nullopt, "invalid ZEL_TEST_NUMBER value \"-1\": invalid digit found in string"},
      {"+", std::nullopt, "invalid ZEL_TEST_NUMBER value \"+\": invalid digit found in string"},
      {"0X10", std::nullopt,
       "invalid ZEL_TEST_NUMBER value \"0X10\": invalid digit found in string"},
      {"18446744073709551616", std::nullopt,
       "invalid ZEL_TEST_NUMBER value \"18446744073709551616\": number too large to fit in "
       "target type"},
      {"a\"b", std::nullopt,
       "invalid ZEL_TEST_NUMBER value \"a\\\"b\": invalid digit found in string"},
  };
  for (const auto& c : cases) {
    ::setenv("ZEL_TEST_NUMBER", c.value, 1);
    const auto value = optional_environment_number("ZEL_TEST_NUMBER");
    if (c.failure == nullptr) {
      ASSERT_OK(value);
      EXPECT_EQ(*value, c.expected) << c.value;
    } else {
      EXPECT_FAILS_WITH(value, c.failure);
    }
  }
  ::setenv("ZEL_TEST_NUMBER", "\xff", 1);
  // A byte that is not valid UTF-8 fails with its own message before any digit is examined.
  EXPECT_FAILS_WITH(optional_environment_number("ZEL_TEST_NUMBER"),
                    "ZEL_TEST_NUMBER is not valid UTF-8");
  ::unsetenv("ZEL_TEST_NUMBER");
  // An unset variable is not an error: the result is ok and holds an empty optional.
  const auto unset = optional_environment_number("ZEL_TEST_NUMBER");
  ASSERT_OK(unset);
  EXPECT_FALSE(unset->has_value());
}

}  // namespace
}  // namespace zel_runtime
