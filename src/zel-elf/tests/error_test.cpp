/*
 * Checks how ElfError renders and what it exposes. Display gives a kind prefix followed by the
 * inner text, and debug nests the wrapped value with its text quoted. fmt formatting matches
 * display, and each kind has its own source, kind and message.
 */
#include "zel_elf/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

namespace zel_elf {
namespace {

TEST(ElfError, DisplaysPrefixAndInnerText) {
  struct Case {
    ElfError error;
    std::string display;
    std::string debug;
  };
  // The last case puts a quote, a backslash and a newline into link's formatted text: display
  // keeps them as they are, while debug writes each one as a backslash escape.
  const Case cases[] = {
      {ElfError(zel_platform::OsError{ENOENT}), "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {ElfError(ObjectReadError{"invalid section header"}), "object error: invalid section header",
       "Object(Error(\"invalid section header\"))"},
      {ElfError::json(JsonError{"expected value"}), "JSON error: expected value",
       "Json(Error(\"expected value\"))"},
      {ElfError::tool("kovc exited with exit status: 1"),
       "tool failed: kovc exited with exit status: 1", "Tool(\"kovc exited with exit status: 1\")"},
      {ElfError::link("section data size mismatch"), "link error: section data size mismatch",
       "Link(\"section data size mismatch\")"},
      {ElfError::link("duplicate symbol {}", "a\"b\\c\n"), "link error: duplicate symbol a\"b\\c\n",
       "Link(\"duplicate symbol a\\\"b\\\\c\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// Io, Object and Json errors expose the value they wrap through source(); Tool and Link errors,
// built only from text, have none.
TEST(ElfError, WrappedErrorsAreTheSource) {
  const auto io = ElfError(zel_platform::OsError{EACCES}).source();
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(std::get<zel_platform::OsError>(*io), zel_platform::OsError{EACCES});
  const auto object = ElfError(ObjectReadError{"bad"}).source();
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(std::get<ObjectReadError>(*object).message, "bad");
  EXPECT_TRUE(ElfError::json(JsonError{"x"}).source().has_value());
  EXPECT_FALSE(ElfError::tool("t").source().has_value());
  EXPECT_FALSE(ElfError::link("l").source().has_value());
}

TEST(ElfError, KindsAndMessages) {
  EXPECT_EQ(ElfError::link("x").kind(), ElfError::Kind::Link);
  EXPECT_EQ(ElfError::link("x").message(), "x");
  EXPECT_EQ(ElfError(zel_platform::OsError{EIO}).kind(), ElfError::Kind::Io);
  // An Io error has no message of its own; its displayed text comes from the wrapped OS error.
  EXPECT_EQ(ElfError(zel_platform::OsError{EIO}).message(), "");
}

}  // namespace
}  // namespace zel_elf
