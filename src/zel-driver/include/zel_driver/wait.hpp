#pragma once
// Shared pieces of the register waits: the poll interval and a deadline on the
// monotonic clock that saturates instead of overflowing.

#include <chrono>

namespace zel_driver {

/// Every sleeping wait polls at this interval.
inline constexpr std::chrono::microseconds poll_interval{100};

/// now + timeout on the monotonic clock, or the clock's end when that overflows.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout.count() <= 0) {
    return now;
  }
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  if (timeout >= room) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

}  // namespace zel_driver
