#pragma once
// Run options read from the environment, and the process-wide logging set-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zel_runtime/error.hpp"

namespace zel_runtime {

/// The requested acknowledgement jitter: the seed of the session's delay
/// generator and the largest delay before one acknowledgement write.
struct HostWriteJitter {
  std::uint64_t seed = 0;
  std::chrono::microseconds max_delay{0};
};

struct HostRunOptions {
  std::optional<HostWriteJitter> write_jitter;

  /// Jitter is enabled by ZEL_HOST_WRITE_JITTER_MAX_US (microseconds); its seed
  /// comes from ZEL_HOST_WRITE_JITTER_SEED, or from the process-wide generator
  /// when that is unset. The seed variable is read only when the maximum is set.
  [[nodiscard]] static std::expected<HostRunOptions, Error> from_environment();
};

/// The variable's value as an unsigned 64-bit number ("0x" prefix for
/// hexadecimal, else decimal, one optional "+"), or none when it is unset.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> optional_environment_number(
    const char* name);

/// Installs the logging set-up for the whole process; a second call changes
/// nothing. Never fails.
void init_tracing();

}  // namespace zel_runtime
