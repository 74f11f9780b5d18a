#pragma once
// DriverError: the one error type of device access. Io carries the name of the
// failed step and the operating-system error it left; Invalid and Timeout carry a
// text; Package and Elf wrap the package model's and the ELF reader's errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zel_driver/elf_segments.hpp"
#include "zel_package/error.hpp"
#include "zel_platform/display.hpp"
#include "zel_platform/os_error.hpp"

namespace zel_driver {

class DriverError {
 public:
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf };

  /// Io: `operation` names the failed step ("open ZEL device").
  static DriverError io(std::string_view operation, zel_platform::OsError source);
  /// Invalid: displayed "invalid device data: {text}".
  static DriverError invalid(std::string text);
  /// Timeout: displayed "device timeout: {text}".
  static DriverError timeout(std::string text);

  DriverError(zel_package::PackageError error);  // NOLINT(google-explicit-constructor)
  DriverError(ElfReaderError error);             // NOLINT(google-explicit-constructor)

  [[nodiscard]] Kind kind() const;

  /// The failed step of an Io error; empty for the other kinds.
  [[nodiscard]] std::string_view operation() const;
  /// The text of an Invalid or Timeout error; empty for the other kinds.
  [[nodiscard]] std::string_view text() const;
  /// The carried error of that kind, or null.
  [[nodiscard]] const zel_platform::OsError* os_error() const;
  [[nodiscard]] const zel_package::PackageError* package_error() const;
  [[nodiscard]] const ElfReaderError* elf_error() const;

  /// "open ZEL device: No such file or directory (os error 2)",
  /// "invalid device data: ...", "device timeout: ...", "package error: ...",
  /// "ELF error: ...".
  [[nodiscard]] std::string display() const;
  /// `Io { operation: "open ZEL device", source: Os { code: 2, ... } }`,
  /// `Invalid("...")`, `Timeout("...")`, `Package(...)`, `Elf(...)`.
  [[nodiscard]] std::string debug() const;
  /// The display text of the cause (operating-system, package or ELF reader
  /// error); none for Invalid and Timeout.
  [[nodiscard]] std::optional<std::string> source() const;

  friend bool operator==(const DriverError&, const DriverError&) = default;

 private:
  struct Io {
    std::string operation;
    zel_platform::OsError source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Timeout {
    std::string text;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  using Payload = std::variant<Io, Invalid, Timeout, zel_package::PackageError, ElfReaderError>;

  explicit DriverError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

/// Io for `operation` with the calling thread's current operating-system error
/// (errno). Build it right after the failed call.
[[nodiscard]] DriverError io_error(std::string_view operation);

}  // namespace zel_driver
