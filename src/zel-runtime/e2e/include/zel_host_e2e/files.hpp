#pragma once
// Files of one run: bounded whole-file reads and the per-run scratch directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_platform/read_file.hpp"

namespace zel_host_e2e {

using zel_platform::read_whole_file;
using zel_platform::ReadError;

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
