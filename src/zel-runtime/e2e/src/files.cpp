#include "zel_host_e2e/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "zel_platform/env.hpp"

namespace zel_host_e2e {

namespace {

// Closes the descriptor on every path out of a read.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<ReadError> os_failure() {
  return std::unexpected(ReadError{zel_platform::OsError::last(), 0});
}

}  // namespace

std::string ReadError::debug() const {
  return os ? os->debug() : fmt::format("larger than {} bytes", limit);
}

std::expected<std::vector<std::uint8_t>, ReadError> read_whole_file(
    const std::filesystem::path& path, std::uint64_t limit) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return os_failure();
  }
  const ReadError too_large{std::nullopt, limit};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return os_failure();
  }
  std::vector<std::uint8_t> bytes;
  if (S_ISREG(status.st_mode)) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > limit) {
      return std::unexpected(too_large);
    }
    bytes.reserve(static_cast<std::size_t>(size));
  }
  // Devices and pipes have no size to check up front: one byte past the limit
  // is read at most, enough to tell that there is more.
  constexpr std::size_t chunk = 65536;
  while (true) {
    const std::size_t used = bytes.size();
    const std::uint64_t left = limit - used;  // used never exceeds the limit here
    const std::size_t want = left >= chunk ? chunk : static_cast<std::size_t>(left) + 1;
    bytes.resize(used + want);
    const ssize_t got = ::read(fd.get(), bytes.data() + used, want);
    if (got < 0) {
      if (errno == EINTR) {
        bytes.resize(used);
        continue;
      }
      return os_failure();
    }
    bytes.resize(used + static_cast<std::size_t>(got));
    if (bytes.size() > limit) {
      return std::unexpected(too_large);
    }
    if (got == 0) {
      return bytes;
    }
  }
}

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
  // Whatever mkdir did, the path must now be our own directory: opened without
  // following a link, checked through the descriptor.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("scratch directory {} is not a directory owned by this user", path.string()));
  }
  return {};
}

}  // namespace zel_host_e2e
