#pragma once
// The fatal stop: for bugs in our own code and for the conditions the system
// treats as unrecoverable. Writes a report to standard error and exits with
// status 101.

#include <string_view>

#include <fmt/format.h>

namespace zel_platform {

inline constexpr int fatal_exit_status = 101;

[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  fatal(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace zel_platform

/// Stops with an internal-error report when `condition` does not hold.
#define ZEL_ASSERT(condition, ...)                                                        \
  do {                                                                                    \
    if (!(condition)) [[unlikely]] {                                                      \
      ::zel_platform::fatal("internal error at {}:{}: assertion failed: {} {}", __FILE__, \
                            __LINE__, #condition, ::fmt::format("" __VA_ARGS__));         \
    }                                                                                     \
  } while (0)
