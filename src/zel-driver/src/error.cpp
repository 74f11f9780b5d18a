/*
 * DriverError keeps one of several payloads in a variant: an I/O failure with its operation name
 * and OS error, invalid-device-data text, timeout text, a package error or an ELF reader error.
 * kind() is simply the variant's index cast to Kind, and every switch below dispatches on it. The
 * accessors return an empty view or null when the payload is of another kind. display() builds a
 * user-facing message, debug() a quoted structural form, and source() the message of the wrapped
 * underlying error, if there is one. io_error captures the last OS error at the moment it is
 * called.
 */
#include "zel_driver/error.hpp"

#include <fmt/format.h>

#include "zel_platform/quote.hpp"

namespace zel_driver {

DriverError DriverError::io(std::string_view operation, zel_platform::OsError source) {
  return DriverError(Io{std::string(operation), source});
}

DriverError DriverError::invalid(std::string text) { return DriverError(Invalid{std::move(text)}); }

DriverError DriverError::timeout(std::string text) { return DriverError(Timeout{std::move(text)}); }

DriverError::DriverError(zel_package::PackageError error) : payload_(std::move(error)) {}

DriverError::DriverError(ElfReaderError error) : payload_(std::move(error)) {}

// Kind's enumerators must be listed in the same order as the payload variant's alternatives, or
// every switch below picks the wrong branch.
DriverError::Kind DriverError::kind() const { return static_cast<Kind>(payload_.index()); }

std::string_view DriverError::operation() const {
  if (const auto* io = std::get_if<Io>(&payload_)) {
    return io->operation;
  }
  return {};
}

// Only Invalid and Timeout carry text; Io, Package and Elf payloads give an empty view.
std::string_view DriverError::text() const {
  if (const auto* invalid = std::get_if<Invalid>(&payload_)) {
    return invalid->text;
  }
  if (const auto* timeout = std::get_if<Timeout>(&payload_)) {
    return timeout->text;
  }
  return {};
}

// The pointer refers into this error's payload, so it is valid only while this DriverError is
// alive and unchanged.
const zel_platform::OsError* DriverError::os_error() const {
  const auto* io = std::get_if<Io>(&payload_);
  return io != nullptr ? &io->source : nullptr;
}

const zel_package::PackageError* DriverError::package_error() const {
  return std::get_if<zel_package::PackageError>(&payload_);
}

const ElfReaderError* DriverError::elf_error() const {
  return std::get_if<ElfReaderError>(&payload_);
}

std::string DriverError::display() const {
  switch (kind()) {
    case Kind::Io: {
      const auto& io = std::get<Io>(payload_);
      return fmt::format("{}: {}", io.operation, io.source.display());
    }
    case Kind::Invalid:
      return fmt::format("invalid device data: {}", std::get<Invalid>(payload_).text);
    case Kind::Timeout:
      return fmt::format("device timeout: {}", std::get<Timeout>(payload_).text);
    case Kind::Package:
      return fmt::format("package error: {}",
                         std::get<zel_package::PackageError>(payload_).display());
    case Kind::Elf:
      return fmt::format("ELF error: {}", std::get<ElfReaderError>(payload_).display());
  }
  // Reached only when kind() matches none of the listed enumerators; the result is then an empty
  // string.
  return {};
}

std::string DriverError::debug() const {
  switch (kind()) {
    case Kind::Io: {
      const auto& io = std::get<Io>(payload_);
      return fmt::format("Io {{ operation: {}, source: {} }}",
                         zel_platform::debug_quote(io.operation), io.source.debug());
    }
    case Kind::Invalid:
      return fmt::format("Invalid({})",
                         zel_platform::debug_quote(std::get<Invalid>(payload_).text));
    case Kind::Timeout:
      return fmt::format("Timeout({})",
                         zel_platform::debug_quote(std::get<Timeout>(payload_).text));
    case Kind::Package:
      return fmt::format("Package({})", std::get<zel_package::PackageError>(payload_).debug());
    case Kind::Elf:
      return fmt::format("Elf({})", std::get<ElfReaderError>(payload_).debug());
  }
  return {};
}

// Invalid and Timeout wrap no underlying error, so they give nullopt.
std::optional<std::string> DriverError::source() const {
  switch (kind()) {
    case Kind::Io:
      return std::get<Io>(payload_).source.display();
    case Kind::Package:
      return std::get<zel_package::PackageError>(payload_).display();
    case Kind::Elf:
      return std::get<ElfReaderError>(payload_).display();
    case Kind::Invalid:
    case Kind::Timeout:
      break;
  }
  return std::nullopt;
}

// Must be called right after the failing OS call, before anything else can overwrite the last OS
// error.
DriverError io_error(std::string_view operation) {
  return DriverError::io(operation, zel_platform::OsError::last());
}

}  // namespace zel_driver
