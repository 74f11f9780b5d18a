// Child processes for the SDK tools, started with posix_spawn so that a tool
// that cannot be executed is reported as the operating-system error of the
// start, not as an exit status.

#include "zel_elf/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

// The process environment, declared here for posix_spawn, which takes the child's environment as
// an explicit array; passing it gives each tool the caller's environment.
extern char** environ;

namespace zel_elf {
namespace {

using zel_platform::OsError;

// Owns a posix_spawn file-actions object.
class FileActions {
 public:
  // Initialisation and destruction are paired by this wrapper, so every early return in run
  // releases the actions object.
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

std::string signal_suffix(int signal) {
  // sigabbrev_np gives the abbreviation without the "SIG" prefix, such as "KILL" for 9, and null
  // for a number it does not know, in which case no suffix is printed.
  const char* name = sigabbrev_np(signal);
  if (name == nullptr) {
    return {};
  }
  return fmt::format(" (SIG{})", name);
}

}  // namespace

std::expected<OutputFile, ElfError> OutputFile::create(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of children except where run duplicates it onto standard
  // output, since the copy made by dup2 does not carry the flag; 0666 is narrowed by the process
  // umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(ElfError(OsError::last()));
  }
  return OutputFile(fd);
}

// Moving leaves -1 in the source, so only one object ever closes the descriptor.
OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    return fmt::format("signal: {}{}{}", signal, signal_suffix(signal),
                       WCOREDUMP(wait_status) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(wait_status)) {
    const int signal = WSTOPSIG(wait_status);
    return fmt::format("stopped (not terminated) by signal: {}{}", signal, signal_suffix(signal));
  }
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status, wait_status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
  std::vector<std::string> strings;
  strings.reserve(command.arguments().size() + 1);
  strings.push_back(command.program().string());
  strings.insert(strings.end(), command.arguments().begin(), command.arguments().end());
  // argv points into the buffers of strings, so strings must stay alive and unmodified until
  // posix_spawn returns; the array ends with the null pointer that exec requires.
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& text : strings) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  FileActions actions;
  if (command.standard_output().has_value()) {
    const int code = posix_spawn_file_actions_adddup2(
        actions.get(), command.standard_output()->descriptor(), STDOUT_FILENO);
    if (code != 0) {
      return std::unexpected(ElfError(OsError{code}));
    }
  }
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the program path is used as given; it reports failure as
  // a returned error number rather than through errno.
  const int started =
      posix_spawn(&pid, strings.front().c_str(), actions.get(), nullptr, argv.data(), environ);
  if (started != 0) {
    return std::unexpected(ElfError(OsError{started}));
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure is returned as an Io error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(ElfError(OsError::last()));
    }
  }
  // Only a normal exit with code 0 succeeds; with name "kovc", a child killed by signal 9 yields
  // "kovc exited with signal: 9 (SIGKILL)".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  return std::unexpected(
      ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status))));
}

}  // namespace zel_elf
