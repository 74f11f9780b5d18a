#pragma once
// The test program treats every failure of another component as fatal: it
// stops with the error in its debug rendering.

#include <expected>
#include <string_view>
#include <utility>

#include "zel_platform/fatal.hpp"

namespace zel_host_e2e {

/// The value of `result`, or a fatal stop naming `what` and the error.
template <typename T, typename E>
T value_or_stop(std::expected<T, E> result, std::string_view what) {
  if (!result) {
    zel_platform::fatal("{}: {}", what, result.error().debug());
  }
  return std::move(*result);
}

/// A fatal stop naming `what` and the error when `result` failed.
template <typename E>
void value_or_stop(std::expected<void, E> result, std::string_view what) {
  if (!result) {
    zel_platform::fatal("{}: {}", what, result.error().debug());
  }
}

}  // namespace zel_host_e2e
