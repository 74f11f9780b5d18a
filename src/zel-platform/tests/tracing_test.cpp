/*
 * Tests LevelFilter parsing, matching and environment fallback, the exact text and JSON lines for
 * a fixed event and timestamp, and the shape of utc_timestamp_now.
 */
#include "zel_platform/tracing.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zel_platform {
namespace {

TEST(LevelFilter, ParsesLevelsAndTargetDirectives) {
  // A per-target directive raises only that target; other targets follow the bare info default.
  const auto filter = LevelFilter::parse("zel_driver=trace,info");
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->enabled(Level::Trace, "zel_driver"));
  EXPECT_TRUE(filter->enabled(Level::Info, "zel_runtime"));
  EXPECT_FALSE(filter->enabled(Level::Debug, "zel_runtime"));

  const auto debug = LevelFilter::parse("DEBUG");
  ASSERT_TRUE(debug.has_value());
  EXPECT_TRUE(debug->enabled(Level::Debug, "zel_package"));
  EXPECT_FALSE(debug->enabled(Level::Trace, "zel_package"));

  const auto off = LevelFilter::parse("warn");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled(Level::Info, "zel_package"));

  // The longer zel_elf prefix wins for zel_elf, while zel_exchange falls back to zel's info and
  // rejects Debug.
  const auto most_specific = LevelFilter::parse("zel=info,zel_elf=trace");
  ASSERT_TRUE(most_specific.has_value());
  EXPECT_TRUE(most_specific->enabled(Level::Trace, "zel_elf"));
  EXPECT_FALSE(most_specific->enabled(Level::Debug, "zel_exchange"));
}

TEST(LevelFilter, RefusesUnparsableDirectives) {
  // Empty text, an unknown level, an empty target, a space or brackets in a target each make parse
  // fail.
  for (const char* text : {"", "zel_driver=loud", "=info", "a b=info", "zel[span]=info"}) {
    EXPECT_FALSE(LevelFilter::parse(text).has_value()) << text;
  }
}

// An unparsable value and a non-UTF-8 value both fall back to Info, as does an unset variable.
TEST(LevelFilter, FallsBackToInfoFromTheEnvironment) {
  ::setenv("SPDLOG_LEVEL", "not a level!", 1);
  const LevelFilter bad = LevelFilter::from_environment();
  EXPECT_TRUE(bad.enabled(Level::Info, "zel_runtime"));
  EXPECT_FALSE(bad.enabled(Level::Debug, "zel_runtime"));
  ::setenv("SPDLOG_LEVEL", "\xff\xfe", 1);
  EXPECT_FALSE(LevelFilter::from_environment().enabled(Level::Debug, "zel_runtime"));
  ::setenv("SPDLOG_LEVEL", "trace", 1);
  EXPECT_TRUE(LevelFilter::from_environment().enabled(Level::Trace, "zel_runtime"));
  ::unsetenv("SPDLOG_LEVEL");
  EXPECT_TRUE(LevelFilter::from_environment().enabled(Level::Info, "zel_runtime"));
  EXPECT_FALSE(LevelFilter::from_environment().enabled(Level::Debug, "zel_runtime"));
}

class LineFormatTest : public ::testing::Test {
 protected:
  // The name holds a quote so the expected output shows its escaping in both formats.
  const std::vector<Field> fields{{"tile", 3}, {"name", "a\"b"}, {"address", hex_field(0x58000)}};
  Event event() const { return Event{Level::Debug, "zel_runtime", "placed plans", fields}; }
};

TEST_F(LineFormatTest, TextLinesWithoutColour) {
  EXPECT_EQ(
      format_event_line(event(), LineStyle{LineFormat::Text, false}, "2026-01-02T03:04:05.000006Z"),
      "2026-01-02T03:04:05.000006Z DEBUG placed plans tile=3 name=\"a\\\"b\" address=0x58000");
  const Event info{Level::Info, "zel_runtime", "done", {}};
  // INFO is padded to five characters, hence two spaces after T; with no fields nothing follows
  // the message.
  EXPECT_EQ(format_event_line(info, LineStyle{LineFormat::Text, false}, "T"), "T  INFO done");
}

TEST_F(LineFormatTest, TextLinesWithColourCarryAnsiCodes) {
  const std::string line =
      format_event_line(event(), LineStyle{LineFormat::Text, true}, "2026-01-02T03:04:05.000006Z");
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  EXPECT_NE(line.find("placed plans"), std::string::npos);
}

// Numbers stay bare in JSON, while strings, including the hex address, are quoted.
TEST_F(LineFormatTest, JsonLines) {
  EXPECT_EQ(format_event_line(event(), LineStyle{LineFormat::Json, true}, "TS"),
            R"({"timestamp":"TS","level":"DEBUG","fields":{"message":"placed plans","tile":3,)"
            R"("name":"a\"b","address":"0x58000"}})");
}

TEST(Timestamp, IsUtcRfc3339WithMicroseconds) {
  const std::string now = utc_timestamp_now();
  // 27 = 19 for date and time, 1 for the dot, 6 microsecond digits and the Z.
  ASSERT_EQ(now.size(), 27U) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace zel_platform
