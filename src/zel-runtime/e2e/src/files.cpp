#include "zel_host_e2e/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "zel_platform/env.hpp"

namespace zel_host_e2e {

std::string read_failure_report(std::string_view what, const std::filesystem::path& path,
                                const ReadError& error) {
  if (error.os) {
    return fmt::format("read {} {}: {}", what, path.string(), error.os->debug());
  }
  return fmt::format("{} {} is larger than {} bytes", what, path.string(), error.limit);
}

std::filesystem::path temporary_directory() {
  const auto tmpdir = zel_platform::env_raw("TMPDIR");
  if (tmpdir && !tmpdir->empty()) {
    return *tmpdir;
  }
  return "/tmp";
}

std::filesystem::path scratch_directory() {
  return temporary_directory() / fmt::format("zel-stack-host-e2e-{}", ::getpid());
}

std::expected<void, std::string> prepare_scratch_directory(const std::filesystem::path& path) {
  // mkdir never follows a link at the last component: a planted one makes it fail.
  const auto make = [&] { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; };
  int failure = make();
  if (failure == ENOENT) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    failure = error ? error.value() : make();
  }
  if (failure != 0 && failure != EEXIST) {
    return std::unexpected(fmt::format("create scratch directory {}: {}", path.string(),
                                       zel_platform::OsError{failure}.debug()));
  }
  // Whatever mkdir did, the path must now be our own directory; lstat looks
  // at a link itself, never at what it points to.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("scratch directory {} is not a directory owned by this user", path.string()));
  }
  return {};
}

}  // namespace zel_host_e2e
