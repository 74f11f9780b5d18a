#pragma once
// The one error type of the kernel toolchain, object inspection, linker and
// relocation encoder. Reader failures and operating-system failures convert into
// it implicitly; every other failure carries a message composed where it arose.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zel_platform/display.hpp"
#include "zel_platform/os_error.hpp"

namespace zel_elf {

/// A failure of the ELF object reader: malformed headers, tables or data.
struct ObjectReadError {
  std::string message;

  std::string display() const { return message; }
  /// `Error("...")`, the message quoted.
  std::string debug() const;

  friend bool operator==(const ObjectReadError&, const ObjectReadError&) = default;
};

/// A failure of a JSON reader. Part of the error type, produced by no operation.
struct JsonError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

/// The wrapped lower-level failure of an `ElfError`, where it has one.
using ElfErrorSource = std::variant<zel_platform::OsError, ObjectReadError, JsonError>;

class ElfError {
 public:
  enum class Kind { Io, Object, Json, Tool, Link };

  // Operating-system and reader errors convert implicitly wherever they are
  // propagated; nothing else does.
  ElfError(zel_platform::OsError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Io), payload_(error) {}
  ElfError(ObjectReadError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Object), payload_(std::move(error)) {}

  static ElfError io(zel_platform::OsError error) { return ElfError(error); }
  static ElfError object(ObjectReadError error) { return ElfError(std::move(error)); }
  static ElfError json(JsonError error) { return ElfError(Kind::Json, std::move(error)); }
  static ElfError tool(std::string message) { return ElfError(Kind::Tool, std::move(message)); }
  static ElfError link(std::string message) { return ElfError(Kind::Link, std::move(message)); }

  /// A `Link` error with a formatted message.
  template <typename... Args>
  static ElfError link(fmt::format_string<Args...> format, Args&&... args) {
    return link(fmt::format(format, std::forward<Args>(args)...));
  }

  Kind kind() const { return kind_; }

  /// The message of a `Tool` or `Link` error; empty for the wrapping variants.
  const std::string& message() const;

  /// "I/O error: {}", "object error: {}", "JSON error: {}", "tool failed: {}"
  /// or "link error: {}".
  std::string display() const;
  /// The variant name with its payload in parentheses: `Link("...")`,
  /// `Io(Os { code: 2, ... })`.
  std::string debug() const;
  /// The wrapped I/O, reader or JSON error; none for `Tool` and `Link`.
  std::optional<ElfErrorSource> source() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;

 private:
  using Payload = std::variant<zel_platform::OsError, ObjectReadError, JsonError, std::string>;

  ElfError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace zel_elf
