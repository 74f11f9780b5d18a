#pragma once
// Files of one run: bounded whole-file reads and the per-run scratch directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_platform/os_error.hpp"

namespace zel_host_e2e {

/// The most the program reads of any input file: far above any configuration
/// image, bootloader or object file, and low enough that a wrong path (a
/// device, a huge file) cannot exhaust memory.
inline constexpr std::uint64_t input_file_limit = std::uint64_t{64} * 1024 * 1024;

/// A whole-file read that failed: the operating system's error, or none when
/// the file holds more than `limit` bytes.
struct ReadError {
  std::optional<zel_platform::OsError> os;
  std::uint64_t limit = 0;

  /// The operating-system error's debug rendering, or "larger than {limit} bytes".
  [[nodiscard]] std::string debug() const;
};

/// The whole file, when it holds at most `limit` bytes; past that nothing more
/// is read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ReadError> read_whole_file(
    const std::filesystem::path& path, std::uint64_t limit = input_file_limit);

/// The program's stop report for a failed read of `what` at `path`:
/// "read {what} {path}: {os error}" or "{what} {path} is larger than {limit} bytes".
[[nodiscard]] std::string read_failure_report(std::string_view what,
                                              const std::filesystem::path& path,
                                              const ReadError& error);

/// The system temporary directory: TMPDIR when it is set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temporary_directory();

/// "<temporary directory>/zel-stack-host-e2e-<process id>"; nothing is created.
[[nodiscard]] std::filesystem::path scratch_directory();

/// Creates the scratch directory at `path` (and any missing parents) with mode
/// 0700, never through a link. The name is predictable, so an existing path is
/// used only when it is a real directory owned by this user; otherwise the
/// error is "scratch directory {path} is not a directory owned by this user".
[[nodiscard]] std::expected<void, std::string> prepare_scratch_directory(
    const std::filesystem::path& path);

}  // namespace zel_host_e2e
