#pragma once
// PackageError: the one error type of the application package, with the
// lower-level failures it can carry (Cap'n Proto, I/O, UTF-8, schema enum).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zel_platform/display.hpp"
#include "zel_platform/os_error.hpp"

namespace zel_package {

/// An error that another error carries as its cause.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  [[nodiscard]] virtual std::string display() const = 0;
  [[nodiscard]] virtual std::string debug() const = 0;

 protected:
  ErrorSource() = default;
  ErrorSource(const ErrorSource&) = default;
  ErrorSource& operator=(const ErrorSource&) = default;
  ErrorSource(ErrorSource&&) = default;
  ErrorSource& operator=(ErrorSource&&) = default;
};

/// A failure reported by the Cap'n Proto library (for example an output stream
/// that refused the message).
class CapnpError final : public ErrorSource {
 public:
  enum class Kind : std::uint8_t { Failed, Overloaded, Disconnected, Unimplemented };

  CapnpError(Kind kind, std::string description);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& description() const { return description_; }

  /// The description.
  [[nodiscard]] std::string display() const override;
  /// `Error { kind: Failed, extra: "..." }`.
  [[nodiscard]] std::string debug() const override;

  friend bool operator==(const CapnpError& a, const CapnpError& b) {
    return a.kind_ == b.kind_ && a.description_ == b.description_;
  }

 private:
  Kind kind_;
  std::string description_;
};

/// An I/O failure: either an operating-system error or an error of the kind
/// "other" with a text of its own (a compressor's error name, for example).
class IoError final : public ErrorSource {
 public:
  IoError(zel_platform::OsError os);  // NOLINT(google-explicit-constructor)
  static IoError other(std::string message);

  /// The operating-system error, when this is one.
  [[nodiscard]] std::optional<zel_platform::OsError> os_error() const;
  /// "NotFound", "Other", ...
  [[nodiscard]] std::string_view kind() const;

  /// The operating system's text, or the message of an "other" error.
  [[nodiscard]] std::string display() const override;
  /// `Os { code: .., kind: .., message: ".." }` or `Custom { kind: Other, error: ".." }`.
  [[nodiscard]] std::string debug() const override;

  friend bool operator==(const IoError& a, const IoError& b) { return a.repr_ == b.repr_; }

 private:
  explicit IoError(std::string message) : repr_(std::move(message)) {}
  std::variant<zel_platform::OsError, std::string> repr_;
};

/// Bytes that are not valid UTF-8.
class Utf8Error final : public ErrorSource {
 public:
  /// `valid_up_to` bytes were valid; `error_len` is the length of the invalid
  /// sequence, none when the input ended inside a sequence.
  Utf8Error(std::uint64_t valid_up_to, std::optional<std::uint8_t> error_len);

  [[nodiscard]] std::uint64_t valid_up_to() const { return valid_up_to_; }
  [[nodiscard]] std::optional<std::uint8_t> error_len() const { return error_len_; }

  [[nodiscard]] std::string display() const override;
  /// `Utf8Error { valid_up_to: 3, error_len: Some(1) }`.
  [[nodiscard]] std::string debug() const override;

  friend bool operator==(const Utf8Error& a, const Utf8Error& b) {
    return a.valid_up_to_ == b.valid_up_to_ && a.error_len_ == b.error_len_;
  }

 private:
  std::uint64_t valid_up_to_;
  std::optional<std::uint8_t> error_len_;
};

/// A 16-bit enumeration value that the schema does not define.
class NotInSchema final : public ErrorSource {
 public:
  explicit NotInSchema(std::uint16_t value) : value_(value) {}

  [[nodiscard]] std::uint16_t value() const { return value_; }

  /// The value in decimal.
  [[nodiscard]] std::string display() const override;
  /// `NotInSchema(7)`.
  [[nodiscard]] std::string debug() const override;

  friend bool operator==(const NotInSchema& a, const NotInSchema& b) {
    return a.value_ == b.value_;
  }

 private:
  std::uint16_t value_;
};

/// The error of every fallible operation of the application package.
class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  PackageError(CapnpError error);   // NOLINT(google-explicit-constructor)
  PackageError(IoError error);      // NOLINT(google-explicit-constructor)
  PackageError(Utf8Error error);    // NOLINT(google-explicit-constructor)
  PackageError(NotInSchema error);  // NOLINT(google-explicit-constructor)
  /// A broken package rule, with its message.
  static PackageError invalid(std::string message);

  [[nodiscard]] Kind kind() const;

  /// The carried error of that kind, or null.
  [[nodiscard]] const CapnpError* capnp() const;
  [[nodiscard]] const IoError* io() const;
  [[nodiscard]] const Utf8Error* utf8() const;
  [[nodiscard]] const NotInSchema* schema_enum() const;
  /// The message of an Invalid error; empty for the other kinds.
  [[nodiscard]] std::string_view invalid_message() const;

  /// "invalid package: application has no tiles", "I/O error: ...", ...
  [[nodiscard]] std::string display() const;
  /// `Invalid("application has no tiles")`, `Io(Custom { kind: Other, error: ".." })`, ...
  [[nodiscard]] std::string debug() const;
  /// The carried error; null for Invalid.
  [[nodiscard]] const ErrorSource* source() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  explicit PackageError(Invalid invalid) : payload_(std::move(invalid)) {}

  std::variant<CapnpError, IoError, Utf8Error, NotInSchema, Invalid> payload_;
};

}  // namespace zel_package
