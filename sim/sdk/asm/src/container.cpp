// The preprocessor run, the metadata document and the .gp container.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zel_platform/quote.hpp"
#include "zel_sim/assembler.hpp"

extern char** environ;

namespace zel_sim::as {
namespace {

// Copied as the first 8 bytes of every .gp file and compared byte for byte by unpack_gp; the two
// 32-bit lengths follow at offsets 8 and 12.
constexpr std::array<std::uint8_t, 8> gp_magic = {0x5A, 0x45, 0x4C, 0x47, 0x50, 0x00, 0x01, 0x00};

// Both ends of a pipe, closed when they go out of scope.
class Pipe {
 public:
  // Both ends carry O_CLOEXEC, so a spawned child keeps only descriptors that a file action
  // duplicates. If pipe2 fails, both slots stay -1 and ok() is false. The close methods reset a
  // slot to -1, so an early close and the destructor never close the same descriptor twice.
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int read_end() const { return fds_[0]; }
  [[nodiscard]] int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) {
      close(fds_[0]);
      fds_[0] = -1;
    }
  }
  void close_write() {
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Destroys the file-actions list on every return path of preprocess, the early error returns
// included.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Little-endian: 0x12345678 is appended as 78 56 34 12.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Reads four bytes without a bounds check; unpack_gp checks for its 16-byte header before reading
// offsets 8 and 12.
std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

// Runs cpp on the file named by source, with the caller's arguments placed before it, and returns
// cpp's stdout. -undef and -nostdinc leave out the predefined macros and the system include
// directories. stderr is inherited, so cpp's diagnostics reach the terminal while the error string
// only says that it failed.
std::expected<std::string, std::string> preprocess(const std::string& source,
                                                   const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_storage = {"cpp", "-undef", "-nostdinc", "-x",
                                           "assembler-with-cpp"};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  argv_storage.push_back(source);
  // argv points into argv_storage's strings, which must outlive the spawn; the final null entry
  // ends the list.
  std::vector<char*> argv;
  for (std::string& argument : argv_storage) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  Pipe output;
  if (!output.ok()) {
    return std::unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  }
  SpawnActions actions;
  // In the child the write end becomes stdout; the duplicate does not carry O_CLOEXEC, so it
  // survives the exec.
  posix_spawn_file_actions_adddup2(actions.get(), output.write_end(), STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "cpp", actions.get(), nullptr, argv.data(), environ);
  if (spawned != 0) {
    return std::unexpected(
        fmt::format("cannot run the preprocessor cpp: {}", std::strerror(spawned)));
  }
  // The parent must drop its own write end, or read would never see end of file after cpp exits.
  output.close_write();
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    // EINTR is retried; end of file or any other read error stops reading, and the exit status
    // then decides the result.
    const ssize_t n = read(output.read_end(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(
          fmt::format("cannot wait for the preprocessor: {}", std::strerror(errno)));
    }
  }
  // Death by a signal or a nonzero exit fails the run, and any output already read is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::string("the preprocessor failed"));
  }
  return text;
}

// Every string goes through json_quote. Sections keep object order, and local symbols are left
// out. A symbol's section is shown by name, as "*ABS*" for an absolute symbol without a section,
// or as null otherwise.
std::string metadata_json(const Object& object, std::string_view target,
                          const std::vector<std::string>& defines) {
  std::string out = "{\n  \"format\": \"zel-gp\",\n  \"version\": 1,\n  \"target\": ";
  out += zel_platform::json_quote(target);
  out += ",\n  \"source\": ";
  out += zel_platform::json_quote(object.source);
  out += ",\n  \"defines\": [";
  for (std::size_t i = 0; i < defines.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += zel_platform::json_quote(defines[i]);
  }
  out += "],\n  \"sections\": [";
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    const Section& s = object.sections[i];
    out += i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ";
    out += zel_platform::json_quote(s.name);
    out += fmt::format(", \"size\": {}, \"align\": {}}}", s.size, s.alignment);
  }
  out += "\n  ],\n  \"symbols\": [";
  // Skipped locals mean the loop index cannot choose the separator, so a separate flag does.
  bool first = true;
  for (const Symbol& s : object.symbols) {
    if (s.binding == Binding::local) {
      continue;
    }
    out += first ? "\n    {\"name\": " : ",\n    {\"name\": ";
    first = false;
    out += zel_platform::json_quote(s.name);
    out += ", \"section\": ";
    if (s.section) {
      out += zel_platform::json_quote(object.sections[*s.section].name);
    } else {
      out += s.absolute ? "\"*ABS*\"" : "null";
    }
    out += fmt::format(", \"value\": {}, \"binding\": \"{}\", \"type\": \"{}\"}}", s.value,
                       s.binding == Binding::weak ? "weak" : "global",
                       s.type == SymbolType::function ? "function"
                       : s.type == SymbolType::object ? "object"
                                                      : "notype");
  }
  out += "\n  ]\n}\n";
  return out;
}

// Layout: magic, object length, metadata length, object bytes, metadata bytes. A 100-byte object
// with 20 bytes of metadata gives 16 + 100 + 20 = 136 bytes.
std::expected<std::vector<std::uint8_t>, std::string> pack_gp(
    const std::vector<std::uint8_t>& object, std::string_view metadata) {
  constexpr std::uint64_t limit = 0xFFFFFFFFU;
  if (object.size() > limit || metadata.size() > limit) {
    return std::unexpected(std::string("object or metadata too large for a .gp file"));
  }
  std::vector<std::uint8_t> out(gp_magic.begin(), gp_magic.end());
  put_u32(out, static_cast<std::uint32_t>(object.size()));
  put_u32(out, static_cast<std::uint32_t>(metadata.size()));
  out.insert(out.end(), object.begin(), object.end());
  out.insert(out.end(), metadata.begin(), metadata.end());
  return out;
}

std::expected<GpContents, std::string> unpack_gp(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 16 || !std::equal(gp_magic.begin(), gp_magic.end(), bytes.begin())) {
    return std::unexpected(std::string("not a zel21 .gp file"));
  }
  const std::uint64_t object_size = get_u32(bytes, 8);
  const std::uint64_t metadata_size = get_u32(bytes, 12);
  // The 64-bit sizes keep the sum from wrapping. Exact equality rejects both short files and files
  // with trailing bytes.
  if (16 + object_size + metadata_size != bytes.size()) {
    return std::unexpected(std::string("truncated or oversized .gp file"));
  }
  GpContents contents;
  const auto object_begin = bytes.begin() + 16;
  const auto object_end = object_begin + static_cast<std::ptrdiff_t>(object_size);
  contents.object.assign(object_begin, object_end);
  contents.metadata.assign(object_end, bytes.end());
  return contents;
}

}  // namespace zel_sim::as
