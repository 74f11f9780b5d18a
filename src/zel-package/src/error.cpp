// Display and debug renderings of the package errors.

#include "zel_package/error.hpp"

#include <fmt/format.h>

#include "zel_platform/quote.hpp"

namespace zel_package {

namespace {

// These names appear in the debug form, one for each enumerator.
std::string_view capnp_kind_name(CapnpError::Kind kind) {
  switch (kind) {
    case CapnpError::Kind::Failed:
      return "Failed";
    case CapnpError::Kind::Overloaded:
      return "Overloaded";
    case CapnpError::Kind::Disconnected:
      return "Disconnected";
    case CapnpError::Kind::Unimplemented:
      return "Unimplemented";
  }
  // Reached only with a value outside the four enumerators, for example one cast from an integer;
  // such a value renders as Failed.
  return "Failed";
}

// Merges the lambdas into one callable with every operator() visible, so std::visit picks the one
// matching the active alternative. C++20 aggregate deduction lets Overloaded{...} deduce Fs
// without a guide.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

CapnpError::CapnpError(Kind kind, std::string description)
    : kind_(kind), description_(std::move(description)) {}

std::string CapnpError::display() const { return description_; }

// The doubled braces print as literal braces, and the description goes through debug_quote. For
// example, kind Failed gives Error { kind: Failed, extra: ... }.
std::string CapnpError::debug() const {
  return fmt::format("Error {{ kind: {}, extra: {} }}", capnp_kind_name(kind_),
                     zel_platform::debug_quote(description_));
}

// Implicit, so an OsError can be returned or passed wherever an IoError is expected.
IoError::IoError(zel_platform::OsError os) : repr_(os) {}

IoError IoError::other(std::string message) { return IoError(std::move(message)); }

std::optional<zel_platform::OsError> IoError::os_error() const {
  if (const auto* os = std::get_if<zel_platform::OsError>(&repr_)) {
    return *os;
  }
  return std::nullopt;
}

// An operating-system error reports its own kind; a message-only error is always Other.
std::string_view IoError::kind() const {
  if (const auto* os = std::get_if<zel_platform::OsError>(&repr_)) {
    return os->kind();
  }
  return "Other";
}

std::string IoError::display() const {
  return std::visit(Overloaded{[](const zel_platform::OsError& os) { return os.display(); },
                               [](const std::string& message) { return message; }},
                    repr_);
}

// The message alternative renders as Custom { kind: Other, ... }, which agrees with what kind()
// returns for it.
std::string IoError::debug() const {
  return std::visit(Overloaded{[](const zel_platform::OsError& os) { return os.debug(); },
                               [](const std::string& message) {
                                 return fmt::format("Custom {{ kind: Other, error: {} }}",
                                                    zel_platform::debug_quote(message));
                               }},
                    repr_);
}

Utf8Error::Utf8Error(std::uint64_t valid_up_to, std::optional<std::uint8_t> error_len)
    : valid_up_to_(valid_up_to), error_len_(error_len) {}

// With a length, valid_up_to 3 and error_len 1 print "invalid utf-8 sequence of 1 bytes from index
// 3". Without a length, the input ended inside a sequence.
std::string Utf8Error::display() const {
  if (error_len_) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len_,
                       valid_up_to_);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
}

std::string Utf8Error::debug() const {
  // Rendered as Some(n) or None; for example, error_len 2 gives "error_len: Some(2)".
  const std::string len = error_len_ ? fmt::format("Some({})", *error_len_) : "None";
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to_, len);
}

std::string NotInSchema::display() const { return fmt::format("{}", value_); }

std::string NotInSchema::debug() const { return fmt::format("NotInSchema({})", value_); }

PackageError::PackageError(CapnpError error) : payload_(std::move(error)) {}
PackageError::PackageError(IoError error) : payload_(std::move(error)) {}
PackageError::PackageError(Utf8Error error) : payload_(std::move(error)) {}
// NotInSchema holds only a 16-bit value, so it is taken as is rather than moved.
PackageError::PackageError(NotInSchema error) : payload_(error) {}

PackageError PackageError::invalid(std::string message) {
  return PackageError(Invalid{std::move(message)});
}

// The visitor must cover all five alternatives of payload_, or std::visit does not compile.
PackageError::Kind PackageError::kind() const {
  return std::visit(Overloaded{[](const CapnpError&) { return Kind::Capnp; },
                               [](const IoError&) { return Kind::Io; },
                               [](const Utf8Error&) { return Kind::Utf8; },
                               [](const NotInSchema&) { return Kind::SchemaEnum; },
                               [](const Invalid&) { return Kind::Invalid; }},
                    payload_);
}

// Each accessor returns a pointer into payload_, valid only while this error lives unchanged; any
// other kind gives null.
const CapnpError* PackageError::capnp() const { return std::get_if<CapnpError>(&payload_); }
const IoError* PackageError::io() const { return std::get_if<IoError>(&payload_); }
const Utf8Error* PackageError::utf8() const { return std::get_if<Utf8Error>(&payload_); }
const NotInSchema* PackageError::schema_enum() const { return std::get_if<NotInSchema>(&payload_); }

// The view points into the stored message and must not outlive the error. Other kinds give an
// empty view, which matches an Invalid error with an empty message.
std::string_view PackageError::invalid_message() const {
  if (const auto* invalid = std::get_if<Invalid>(&payload_)) {
    return invalid->message;
  }
  return {};
}

// Prefixes the carried error's own display with a phrase for its kind. An Invalid message is
// inserted unquoted, as in "invalid package: application has no tiles".
std::string PackageError::display() const {
  return std::visit(
      Overloaded{
          [](const CapnpError& e) { return fmt::format("Cap'n Proto error: {}", e.display()); },
          [](const IoError& e) { return fmt::format("I/O error: {}", e.display()); },
          [](const Utf8Error& e) { return fmt::format("invalid UTF-8 text: {}", e.display()); },
          [](const NotInSchema& e) {
            return fmt::format("unknown schema enum value: {}", e.display());
          },
          [](const Invalid& e) { return fmt::format("invalid package: {}", e.message); }},
      payload_);
}

// Wraps each alternative's debug form in its kind's name. Only Invalid quotes a raw string here;
// the others rely on their own debug().
std::string PackageError::debug() const {
  return std::visit(
      Overloaded{[](const CapnpError& e) { return fmt::format("Capnp({})", e.debug()); },
                 [](const IoError& e) { return fmt::format("Io({})", e.debug()); },
                 [](const Utf8Error& e) { return fmt::format("Utf8({})", e.debug()); },
                 [](const NotInSchema& e) { return fmt::format("SchemaEnum({})", e.debug()); },
                 [](const Invalid& e) {
                   return fmt::format("Invalid({})", zel_platform::debug_quote(e.message));
                 }},
      payload_);
}

// The exact-match Invalid overload is preferred over the generic lambda, which takes the other
// four alternatives. Each of those derives from ErrorSource, so the pointer into payload_ converts
// without a cast.
const ErrorSource* PackageError::source() const {
  return std::visit(Overloaded{[](const Invalid&) -> const ErrorSource* { return nullptr; },
                               [](const auto& e) -> const ErrorSource* { return &e; }},
                    payload_);
}

}  // namespace zel_package
