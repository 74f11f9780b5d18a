#pragma once
// Running the SDK's tools as child processes: a prepared command line whose
// standard output may go into a file, started with the calling process's
// environment and working directory and waited for.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_elf/error.hpp"

namespace zel_elf {

/// A file created (or truncated) for writing; closed when destroyed.
class OutputFile {
 public:
  [[nodiscard]] static std::expected<OutputFile, ElfError> create(
      const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int descriptor() const { return fd_; }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// A child process to start: program, arguments and, optionally, a file that
/// receives its standard output. Standard input and error are inherited.
class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& arg(std::string argument) {
    arguments_.push_back(std::move(argument));
    return *this;
  }
  Command& standard_output(OutputFile file) {
    standard_output_.emplace(std::move(file));
    return *this;
  }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::optional<OutputFile>& standard_output() const { return standard_output_; }

 private:
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
  std::optional<OutputFile> standard_output_;
};

/// Runs the child and waits for it. Fails with `Io` when it cannot be started or
/// waited for, and with `Tool` "{name} exited with {status}" when it ends with
/// anything but exit code 0.
[[nodiscard]] std::expected<void, ElfError> run(const Command& command, std::string_view name);

/// The text for a wait status: "exit status: 1", or "signal: 9 (SIGKILL)" for a
/// child killed by a signal (with " (core dumped)" when it dumped core).
std::string exit_status_text(int wait_status);

}  // namespace zel_elf
