// File and memory output streams for the package writer.

#include "zel_package/output.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zel_package {

std::expected<std::unique_ptr<FileOutput>, PackageError> FileOutput::create(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(PackageError(IoError(zel_platform::OsError::last())));
  }
  return std::make_unique<FileOutput>(fd);
}

FileOutput::~FileOutput() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<void, IoError> FileOutput::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) {
    return std::unexpected(IoError(zel_platform::OsError{EBADF}));
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError(zel_platform::OsError::last()));
    }
    if (written == 0) {
      return std::unexpected(IoError::other("failed to write whole buffer"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, IoError> FileOutput::close() {
  if (fd_ < 0) {
    return {};
  }
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor that another thread has opened meanwhile.
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(IoError(zel_platform::OsError::last()));
  }
  return {};
}

std::expected<void, IoError> MemoryOutput::write_all(std::span<const std::uint8_t> bytes) {
  if (closed_) {
    return std::unexpected(IoError(zel_platform::OsError{EBADF}));
  }
  target_->insert(target_->end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, IoError> MemoryOutput::close() {
  closed_ = true;
  return {};
}

}  // namespace zel_package
