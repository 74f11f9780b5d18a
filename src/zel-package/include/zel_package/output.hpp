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
  /// Releases the stream after a failed write, dropping what it can take back
  /// of the partial output. Streams that cannot just close.
  virtual void discard() { (void)close(); }
};

/// A file written as a whole: the bytes go to a new temporary file in the
/// target's directory, and close() renames it over the target only once all
/// of them are on disk. Until then, and after discard() or a failed close, the
/// path keeps whatever it held before. A path naming something other than a
/// regular file (a device, a pipe) cannot be replaced and is written directly.
/// A symbolic link stays: the file it names is the one replaced.
class FileOutput final : public OutputStream {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<FileOutput>, PackageError> create(
      const std::filesystem::path& link_or_path);
  /// Discards a file that was never closed.
  ~FileOutput() override;

  [[nodiscard]] std::expected<void, IoError> write_all(
      std::span<const std::uint8_t> bytes) override;
  /// Flushes the temporary file to disk, closes it and renames it over the target.
  [[nodiscard]] std::expected<void, IoError> close() override;
  /// Closes and removes the temporary file.
  void discard() override;

 private:
  FileOutput(int fd, std::filesystem::path temporary, std::filesystem::path target)
      : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)) {}

  int fd_;
  /// Empty when the target is written directly.
  std::filesystem::path temporary_;
  std::filesystem::path target_;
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
