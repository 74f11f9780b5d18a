#pragma once
// The host runtime's error value.
//
// Packaging and running call into every lower component; their failures pass
// through unchanged. An Error therefore holds one of: a message of the host
// runtime itself, the integer-conversion error, or the error value of a lower
// component (ExchangeError, CompileError, PackageError, ElfError, DriverError,
// ...), carried as it is. display() and debug() are those of the carried value;
// a message displays as its text and renders in debug form as a quoted string.
//
// Any type with display()/debug() converts implicitly, so ZEL_TRY propagates a
// lower component's error into a function returning std::expected<T, Error>.

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "zel_platform/checked.hpp"
#include "zel_platform/display.hpp"

namespace zel_runtime {

class Error {
 public:
  /// A message raised by the host runtime itself.
  [[nodiscard]] static Error message(std::string text);

  /// A lower component's error (or the integer-conversion error), carried unchanged.
  template <zel_platform::Displayable E>
  requires(!std::same_as<std::remove_cvref_t<E>, Error>)
      Error(E error)  // NOLINT(google-explicit-constructor): errors convert while propagating
      : carried_(std::make_unique<Carried<std::remove_cvref_t<E>>>(std::move(error))) {}

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  /// The message text, or the carried error's display text.
  [[nodiscard]] std::string display() const;
  /// The quoted message, or the carried error's debug rendering.
  [[nodiscard]] std::string debug() const;

  /// Whether this is a message of the host runtime (not a carried error).
  [[nodiscard]] bool is_message() const { return carried_ == nullptr; }

  /// The carried error when it is of type E, else nullptr.
  template <typename E>
  [[nodiscard]] const E* get() const {
    if (const auto* carried = dynamic_cast<const Carried<E>*>(carried_.get())) {
      return &carried->value;
    }
    return nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    [[nodiscard]] virtual std::string display() const = 0;
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual std::unique_ptr<Base> clone() const = 0;
  };
  template <typename E>
  struct Carried final : Base {
    explicit Carried(E error) : value(std::move(error)) {}
    std::string display() const override { return value.display(); }
    std::string debug() const override { return value.debug(); }
    std::unique_ptr<Base> clone() const override { return std::make_unique<Carried>(value); }
    E value;
  };

  Error() = default;

  std::string message_;
  std::unique_ptr<Base> carried_;
};

/// A failed result holding a host-runtime message.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::message(fmt::format(format, std::forward<Args>(args)...)));
}

/// The checked narrowing conversion with the host runtime's error type.
template <std::integral To, std::integral From>
[[nodiscard]] std::expected<To, Error> narrow(From value) {
  auto converted = zel_platform::narrow<To>(value);
  if (!converted) {
    return std::unexpected(Error(converted.error()));
  }
  return *converted;
}

}  // namespace zel_runtime
