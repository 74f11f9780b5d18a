// Display, debug rendering and source of the module's error type.

#include "zel_elf/error.hpp"

#include <fmt/format.h>

#include "zel_platform/quote.hpp"

namespace zel_elf {

std::string ObjectReadError::debug() const {
  return fmt::format("Error({})", zel_platform::debug_quote(message));
}

std::string JsonError::debug() const {
  return fmt::format("Error({})", zel_platform::debug_quote(message));
}

const std::string& ElfError::message() const {
  // A function-local static gives the non-string kinds a reference that stays valid for the
  // program's lifetime.
  static const std::string empty;
  // Only the Tool and Link kinds store a std::string payload, so this branch serves exactly those.
  if (const auto* text = std::get_if<std::string>(&payload_)) {
    return *text;
  }
  return empty;
}

std::string ElfError::display() const {
  // Each case reads the payload alternative that the constructors pair with that kind; std::get
  // would throw bad_variant_access if kind and payload disagreed.
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", std::get<zel_platform::OsError>(payload_).display());
    case Kind::Object:
      return fmt::format("object error: {}", std::get<ObjectReadError>(payload_).display());
    case Kind::Json:
      return fmt::format("JSON error: {}", std::get<JsonError>(payload_).display());
    case Kind::Tool:
      return fmt::format("tool failed: {}", std::get<std::string>(payload_));
    case Kind::Link:
      return fmt::format("link error: {}", std::get<std::string>(payload_));
  }
  // Reached only for a Kind value outside the enumerators, where the result is empty.
  return {};
}

std::string ElfError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", std::get<zel_platform::OsError>(payload_).debug());
    case Kind::Object:
      return fmt::format("Object({})", std::get<ObjectReadError>(payload_).debug());
    case Kind::Json:
      return fmt::format("Json({})", std::get<JsonError>(payload_).debug());
    case Kind::Tool:
      // Tool and Link messages go through debug_quote, so they render in the same quoted form as
      // the reader errors' Error(...).
      return fmt::format("Tool({})", zel_platform::debug_quote(std::get<std::string>(payload_)));
    case Kind::Link:
      return fmt::format("Link({})", zel_platform::debug_quote(std::get<std::string>(payload_)));
  }
  return {};
}

// Returns a copy of the wrapped error, so the result does not depend on this ElfError's lifetime.
std::optional<ElfErrorSource> ElfError::source() const {
  switch (kind_) {
    case Kind::Io:
      return ElfErrorSource(std::get<zel_platform::OsError>(payload_));
    case Kind::Object:
      return ElfErrorSource(std::get<ObjectReadError>(payload_));
    case Kind::Json:
      return ElfErrorSource(std::get<JsonError>(payload_));
    case Kind::Tool:
    case Kind::Link:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zel_elf
