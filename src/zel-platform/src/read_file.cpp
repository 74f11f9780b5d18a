// Bounded whole-file reads.

#include "zel_platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zel_platform {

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

std::unexpected<ReadError> os_failure() { return std::unexpected(ReadError{OsError::last(), 0}); }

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

}  // namespace zel_platform
