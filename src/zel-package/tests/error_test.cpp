/*
 * Checks each PackageError variant against a table: its kind, its display text (also through fmt
 * formatting), its debug text, and the display of the error it carries as source. Variants are
 * Invalid, Cap'n Proto, I/O (custom or OS), UTF-8 and unknown schema enum. A second test covers
 * the payload accessors and equality.
 */
#include "zel_package/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "zel_platform/display.hpp"

namespace zel_package {
namespace {

// One expected rendering per variant. name only labels the SCOPED_TRACE output.
struct ErrorCase {
  const char* name;
  PackageError error;
  PackageError::Kind kind;
  std::string display;
  std::string debug;
  // Display text of the carried error, empty when there is none.
  std::string source;
};

TEST(PackageError, RendersEveryVariant) {
  // Display adds a prefix per kind to the wrapped text. Debug escapes quotes and newlines, as the
  // quoted row shows, while display keeps them raw. Invalid carries no source; the other kinds
  // expose the wrapped error, whose display is the text after the prefix.
  const std::vector<ErrorCase> cases = {
      {"invalid", PackageError::invalid("application has no tiles"), PackageError::Kind::Invalid,
       "invalid package: application has no tiles", "Invalid(\"application has no tiles\")", ""},
      {"invalid with quotes", PackageError::invalid("binding \"a\"\n"), PackageError::Kind::Invalid,
       "invalid package: binding \"a\"\n", "Invalid(\"binding \\\"a\\\"\\n\")", ""},
      {"capnp", CapnpError(CapnpError::Kind::Failed, "No space left on device (os error 28)"),
       PackageError::Kind::Capnp, "Cap'n Proto error: No space left on device (os error 28)",
       "Capnp(Error { kind: Failed, extra: \"No space left on device (os error 28)\" })",
       "No space left on device (os error 28)"},
      {"io other", IoError::other("Allocation error : not enough memory"), PackageError::Kind::Io,
       "I/O error: Allocation error : not enough memory",
       "Io(Custom { kind: Other, error: \"Allocation error : not enough memory\" })",
       "Allocation error : not enough memory"},
      {"io os", IoError(zel_platform::OsError{ENOENT}), PackageError::Kind::Io,
       "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })",
       "No such file or directory (os error 2)"},
      {"utf8", Utf8Error(3, 1), PackageError::Kind::Utf8,
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })",
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"utf8 incomplete", Utf8Error(7, std::nullopt), PackageError::Kind::Utf8,
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 7",
       "Utf8(Utf8Error { valid_up_to: 7, error_len: None })",
       "incomplete utf-8 byte sequence from index 7"},
      {"schema enum", NotInSchema(9), PackageError::Kind::SchemaEnum,
       "unknown schema enum value: 9", "SchemaEnum(NotInSchema(9))", "9"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Formatting through fmt must give exactly the display text.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    // An empty expected source means the variant must report no source at all.
    if (c.source.empty()) {
      EXPECT_EQ(c.error.source(), nullptr);
    } else {
      ASSERT_NE(c.error.source(), nullptr);
      EXPECT_EQ(c.error.source()->display(), c.source);
    }
  }
}

TEST(PackageError, ExposesItsPayload) {
  const PackageError invalid = PackageError::invalid("tile has no loadable segments");
  // invalid_message returns the text only for Invalid; io() is null for any other kind.
  EXPECT_EQ(invalid.invalid_message(), "tile has no loadable segments");
  EXPECT_EQ(invalid.io(), nullptr);

  const PackageError io = IoError(zel_platform::OsError{ENOSPC});
  ASSERT_NE(io.io(), nullptr);
  EXPECT_EQ(io.io()->os_error(), zel_platform::OsError{ENOSPC});
  // On a non-Invalid error, invalid_message gives an empty string rather than failing.
  EXPECT_EQ(io.invalid_message(), "");
  EXPECT_EQ(IoError::other("x").kind(), "Other");
  // A custom I/O error has kind "Other" and carries no OS error code.
  EXPECT_EQ(IoError::other("x").os_error(), std::nullopt);

  // Errors compare by kind and payload.
  EXPECT_TRUE(invalid == PackageError::invalid("tile has no loadable segments"));
  EXPECT_FALSE(invalid == PackageError::invalid("unknown tile 3"));
  // An Other error is unequal to an OS error even with similar text, because comparison goes by
  // kind and payload, not display.
  EXPECT_FALSE(io == PackageError(IoError::other("No space left on device (os error 28)")));
  EXPECT_TRUE(io == PackageError(IoError(zel_platform::OsError{ENOSPC})));
}

}  // namespace
}  // namespace zel_package
