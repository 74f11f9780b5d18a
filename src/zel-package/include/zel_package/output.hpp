#pragma once
// Byte streams that a package is written to: a file (owning its descriptor)
// and a growable buffer in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "zel_package/error.hpp"

namespace zel_package {

/// A writable byte stream. The writer that takes one over closes it when it is
/// done, whatever the outcome.
class OutputStream {
 public:
  OutputStream() = default;
  virtual ~OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  /// Writes all of `bytes` or fails.
  [[nodiscard]] virtual std::expected<void, IoError> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  /// Releases the stream; writing afterwards is an error. Closing twice does
  /// nothing the second time.
  [[nodiscard]] virtual std::expected<void, IoError> close() = 0;
};

/// A file opened for writing, closed by close() or at destruction.
class FileOutput final : public OutputStream {
 public:
  /// Creates `path` (truncating an existing file) for writing.
  [[nodiscard]] static std::expected<std::unique_ptr<FileOutput>, PackageError> create(
      const std::filesystem::path& path);
  /// Takes over an open descriptor.
  explicit FileOutput(int fd) : fd_(fd) {}
  ~FileOutput() override;

  [[nodiscard]] std::expected<void, IoError> write_all(
      std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<void, IoError> close() override;

 private:
  int fd_;
};

/// Appends everything written to a byte vector that the caller owns and keeps
/// alive for as long as the stream lives.
class MemoryOutput final : public OutputStream {
 public:
  explicit MemoryOutput(std::vector<std::uint8_t>& target) : target_(&target) {}

  [[nodiscard]] std::expected<void, IoError> write_all(
      std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<void, IoError> close() override;

  [[nodiscard]] bool closed() const { return closed_; }

 private:
  std::vector<std::uint8_t>* target_;
  bool closed_ = false;
};

}  // namespace zel_package
