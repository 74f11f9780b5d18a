#pragma once
// Files of one run: whole-file reads and the per-run scratch directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zel_platform/os_error.hpp"

namespace zel_host_e2e {

/// The whole file, or the operating-system error of opening or reading it.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, zel_platform::OsError> read_whole_file(
    const std::filesystem::path& path);

/// The system temporary directory: TMPDIR when it is set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temporary_directory();

/// "<temporary directory>/zel-stack-host-e2e-<process id>"; nothing is created.
[[nodiscard]] std::filesystem::path scratch_directory();

}  // namespace zel_host_e2e
