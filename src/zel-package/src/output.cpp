// File and memory output streams for the package writer.

#include "zel_package/output.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace zel_package {

namespace {

// A name beside the target that no other writer picks: hidden, with a random
// part, created exclusively so an existing file or link is never reused.
std::filesystem::path temporary_beside(const std::filesystem::path& target,
                                       std::random_device& random) {
  const std::uint64_t tag = (std::uint64_t{random()} << 32U) | random();
  auto name = fmt::format(".{}.{:016x}.tmp", target.filename().string(), tag);
  return target.parent_path() / name;
}

// The path a write through `path` would reach: symbolic links are followed so
// that the file they name is replaced and the links stay in place. A chain too
// long or unreadable stops where it is, and the open that follows reports it.
std::filesystem::path follow_links(std::filesystem::path path) {
  constexpr int max_links = 40;
  std::error_code error;
  for (int hop = 0; hop < max_links && std::filesystem::is_symlink(path, error); ++hop) {
    std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) {
      break;
    }
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

std::expected<std::unique_ptr<FileOutput>, PackageError> FileOutput::create(
    const std::filesystem::path& link_or_path) {
  const std::filesystem::path path = follow_links(link_or_path);
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(PackageError(IoError(zel_platform::OsError::last())));
    }
    return std::unique_ptr<FileOutput>(new FileOutput(fd, {}, path));
  }
  std::random_device random;
  constexpr int attempts = 64;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::filesystem::path temporary = temporary_beside(path, random);
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return std::unexpected(PackageError(IoError(zel_platform::OsError::last())));
    }
    auto output = std::unique_ptr<FileOutput>(new FileOutput(fd, std::move(temporary), path));
    // The replacement keeps the permissions of the file it replaces.
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
      return std::unexpected(PackageError(IoError(zel_platform::OsError::last())));
    }
    return output;
  }
  return std::unexpected(PackageError(IoError(zel_platform::OsError{EEXIST})));
}

FileOutput::~FileOutput() { discard(); }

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
  if (!temporary_.empty() && ::fsync(fd_) != 0) {
    const auto error = zel_platform::OsError::last();
    discard();
    return std::unexpected(IoError(error));
  }
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor that another thread has opened meanwhile.
  if (::close(fd) != 0 && errno != EINTR) {
    const auto error = zel_platform::OsError::last();
    discard();
    return std::unexpected(IoError(error));
  }
  if (!temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      const auto error = zel_platform::OsError::last();
      discard();
      return std::unexpected(IoError(error));
    }
    temporary_.clear();
  }
  return {};
}

void FileOutput::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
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
