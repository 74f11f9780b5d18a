#include "zel_host_e2e/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "zel_platform/env.hpp"

namespace zel_host_e2e {

std::expected<std::vector<std::uint8_t>, zel_platform::OsError> read_whole_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(zel_platform::OsError::last());
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const auto error = zel_platform::OsError::last();
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) {
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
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

}  // namespace zel_host_e2e
