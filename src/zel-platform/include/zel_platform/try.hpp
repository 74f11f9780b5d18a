#pragma once
// Error propagation for std::expected results.
//
// ZEL_TRY(expr) evaluates `expr` (a std::expected), returns its error from the
// enclosing function when it failed, and otherwise yields its value (nothing for
// std::expected<void, E>). The error converts implicitly into the enclosing
// function's error type, which is how lower-level errors are wrapped.
//
//   auto plan = ZEL_TRY(topology.point_to_point(from, to, words));
//   ZEL_TRY(device.write_config(offset, value));

#include <expected>
#include <utility>

#define ZEL_TRY(...)                                                  \
  __extension__({                                                     \
    auto&& zel_try_result_ = (__VA_ARGS__);                           \
    if (!zel_try_result_.has_value()) {                               \
      return ::std::unexpected(::std::move(zel_try_result_).error()); \
    }                                                                 \
    ::std::move(zel_try_result_).value();                             \
  })
