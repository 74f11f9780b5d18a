#pragma once
// CompileError, the one error type of the back end: a graph error, a memory
// (placement) error, or an exchange-encoder error carried unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zel_exchange/error.hpp"
#include "zel_platform/display.hpp"

namespace zel_compiler {

class CompileError {
 public:
  enum class Kind : std::uint8_t { Graph, Memory, Exchange };

  /// "invalid graph: {message}".
  static CompileError graph(std::string message) {
    return CompileError(Kind::Graph, std::move(message));
  }
  /// "SRAM allocation failed: {message}".
  static CompileError memory(std::string message) {
    return CompileError(Kind::Memory, std::move(message));
  }
  /// Wraps an exchange-encoder error unchanged: "exchange lowering failed: {error}".
  CompileError(zel_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Exchange), exchange_(std::move(error)) {}

  Kind kind() const { return kind_; }
  /// The text of a Graph or Memory error; empty for Exchange.
  const std::string& message() const { return message_; }
  /// The wrapped exchange error; none for Graph and Memory.
  const std::optional<zel_exchange::ExchangeError>& exchange_error() const { return exchange_; }

  std::string display() const;
  /// `Graph("...")`, `Memory("...")` or `Exchange(<the exchange error's debug form>)`.
  std::string debug() const;
  /// The wrapped exchange error for Exchange; null for Graph and Memory.
  const zel_exchange::ExchangeError* source() const {
    return exchange_.has_value() ? &*exchange_ : nullptr;
  }

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<zel_exchange::ExchangeError> exchange_;
};

}  // namespace zel_compiler
