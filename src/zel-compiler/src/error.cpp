// Renderings of CompileError and AllocationKind.

#include "zel_compiler/error.hpp"

#include <fmt/format.h>

#include "zel_compiler/allocation.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/quote.hpp"

namespace zel_compiler {

// Graph and Memory errors show their own message after a prefix; an Exchange error shows the
// wrapped exchange error's display instead of message_.
std::string CompileError::display() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("invalid graph: {}", message_);
    case Kind::Memory:
      return fmt::format("SRAM allocation failed: {}", message_);
    case Kind::Exchange:
      return fmt::format("exchange lowering failed: {}", exchange_->display());
  }
  // The switch has no default, so only a kind_ outside the three enumerators reaches this call.
  zel_platform::fatal("CompileError with an unknown kind {}", static_cast<int>(kind_));
}

std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph:
      // Graph and Memory wrap their message through debug_quote; Exchange nests the exchange
      // error's own debug form.
      return fmt::format("Graph({})", zel_platform::debug_quote(message_));
    case Kind::Memory:
      return fmt::format("Memory({})", zel_platform::debug_quote(message_));
    case Kind::Exchange:
      return fmt::format("Exchange({})", exchange_->debug());
  }
  zel_platform::fatal("CompileError with an unknown kind {}", static_cast<int>(kind_));
}

std::string AllocationKind::debug() const {
  if (variant_ == Variant::Home) {
    return "Home";
  }
  // Doubled braces are fmt escapes for literal braces, so phase 2 renders as "ExchangeStaging {
  // phase: 2 }".
  return fmt::format("ExchangeStaging {{ phase: {} }}", phase_);
}

}  // namespace zel_compiler
