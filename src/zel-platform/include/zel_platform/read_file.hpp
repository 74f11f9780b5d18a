#pragma once
// Whole-file reads with a bound, so that a wrong path (a device that never
// ends, a huge file) costs an error rather than all of memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zel_platform/os_error.hpp"

namespace zel_platform {

/// The most the system reads of any input file: far above any configuration
/// image, bootloader or object file.
inline constexpr std::uint64_t input_file_limit = std::uint64_t{64} * 1024 * 1024;

/// A whole-file read that failed: the operating system's error, or none when
/// the file holds more than `limit` bytes.
struct ReadError {
  std::optional<OsError> os;
  std::uint64_t limit = 0;

  /// The operating-system error's debug rendering, or "larger than {limit} bytes".
  [[nodiscard]] std::string debug() const;
};

/// The whole file, when it holds at most `limit` bytes; past that nothing more
/// is read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ReadError> read_whole_file(
    const std::filesystem::path& path, std::uint64_t limit = input_file_limit);

}  // namespace zel_platform
