/*
 * Tests Toolchain::compile against shell scripts installed in a temporary SDK root. kovc writes
 * the .gp, then kov-objdump "extract" and "metadata" write the .o and .json through standard
 * output, and the extracted object is checked. The scripts log their arguments to files in the
 * root. They also obey control files (object.bin, kovc.signal, <step>.status), so each test can
 * choose the object, kill the compiler or make one step fail, and then look at what was left on
 * disk. Further tests cover run's exit and signal wording, OutputFile redirection and
 * exit_status_text on raw wait statuses.
 */
#include "zel_elf/toolchain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "object_builder.hpp"
#include "zel_elf/command.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/read_file.hpp"
#include "zel_platform/testing.hpp"

namespace zel_elf {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A file that cannot be opened reads as an empty string. The tests rely on this only where the
// file is known to exist.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Splits on '\n' without yielding a trailing empty piece. For example, "a\nb\n" and "a\nb" both
// give {"a", "b"}, and "" gives {}. On the last piece, find returns npos, and substr clamps the
// count to the rest of the text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// A minimal object whose only symbol is zel_kernel, at offset 0 of 8 bytes of .text. The first
// compile test expects inspect to report exactly this symbol.
std::vector<std::uint8_t> good_object() {
  testing::ObjectBuilder b;
  b.symbol("zel_kernel", b.code(".text", 8), 0);
  return b.build();
}

// A temporary SDK root with shell-script stand-ins for the two tools. The
// compiler logs its arguments one per line and copies `object.bin` to its
// output; the dumper prints the object ("extract") or a JSON line
// ("metadata"). Each tool exits with the status in `<tool>.status` when present.
class FakeSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zel-elf-sdk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    // The compiler script rewrites kovc.args on every run. It then dies by SIGKILL if kovc.signal
    // exists, or exits with the status in kovc.status. Otherwise it shifts down to its last
    // argument and copies object.bin there, so the -o path must be the final argument.
    install("kovc", R"SH(#!/bin/sh
root="$(dirname "$0")/.."
: > "$root/kovc.args"
for arg in "$@"; do printf '%s\n' "$arg" >> "$root/kovc.args"; done
[ -f "$root/kovc.signal" ] && kill -9 $$
[ -f "$root/kovc.status" ] && exit "$(cat "$root/kovc.status")"
while [ "$#" -gt 1 ]; do shift; done
cp "$root/object.bin" "$1"
)SH");
    install("kov-objdump", R"SH(#!/bin/sh
root="$(dirname "$0")/.."
printf '%s %s %s\n' "$1" "$2" "$3" >> "$root/objdump.log"
[ -f "$root/$1.status" ] && { printf 'partial'; exit "$(cat "$root/$1.status")"; }
case "$1" in
  extract) cat "$3" ;;
  metadata) printf '{"target":"%s"}\n' "$2" ;;
esac
)SH");
    set_object(good_object());
    write_text(root_ / "kernel.S", "// device source\n");
  }

  void TearDown() override { fs::remove_all(root_); }

  void install(const std::string& name, std::string_view script) {
    write_text(root_ / "bin" / name, script);
    // owner_all includes the execute bit, without which starting the script fails, as the
    // unrunnable-tool test shows.
    fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
  }

  void set_object(const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(root_ / "object.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::expected<KernelArtifact, ElfError> compile(const std::vector<std::string>& flags = {}) {
    // out_dir() is two levels below the root and does not exist at first, so compile must create
    // it before running kovc.
    return Toolchain::from_sdk(root_).compile(root_ / "kernel.S", out_dir(), "host-e2e", flags);
  }

  fs::path out_dir() const { return root_ / "scratch" / "nested"; }

  fs::path root_;
};

TEST(Toolchain, FromSdkNamesTheTools) {
  // from_sdk appends bin/<tool> to the root and sets the target to "zel21".
  const Toolchain toolchain = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(toolchain.kovc, fs::path("/opt/sdk/bin/kovc"));
  EXPECT_EQ(toolchain.kov_objdump, fs::path("/opt/sdk/bin/kov-objdump"));
  EXPECT_EQ(toolchain.target, "zel21");
}

TEST_F(FakeSdk, CompilesExtractsAndChecksTheObject) {
  zel_platform::EventCapture capture;
  const auto artifact = compile();
  ASSERT_OK(artifact);
  const fs::path gp = out_dir() / "host-e2e.gp";
  EXPECT_EQ(artifact->gp, gp);
  EXPECT_EQ(artifact->object, out_dir() / "host-e2e.o");
  EXPECT_EQ(artifact->metadata, out_dir() / "host-e2e.json");
  EXPECT_THAT(
      lines(read_text(root_ / "kovc.args")),
      ElementsAre("--target", "zel21", "-O2", (root_ / "kernel.S").string(), "-o", gp.string()));
  // The log shows extract runs before metadata, and both get the target and the .gp path.
  EXPECT_THAT(lines(read_text(root_ / "objdump.log")),
              ElementsAre("extract zel21 " + gp.string(), "metadata zel21 " + gp.string()));
  EXPECT_EQ(read_text(artifact->object), read_text(root_ / "object.bin"));
  EXPECT_EQ(read_text(artifact->metadata), "{\"target\":\"zel21\"}\n");
  const auto summary = artifact->inspect();
  ASSERT_OK(summary);
  EXPECT_THAT(summary->defined_symbols, ElementsAre("zel_kernel"));

  // compile emits exactly one Info event when it starts and one when it finishes, both with target
  // "zel_elf".
  const auto started = capture.with_message("compiling kernel");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(started[0].field("source"), (root_ / "kernel.S").string());
  EXPECT_EQ(started[0].field("name"), "host-e2e");
  EXPECT_EQ(started[0].field("target"), "zel21");
  const auto created = capture.with_message("kernel artifact created");
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].field("object"), artifact->object.string());
  EXPECT_EQ(created[0].field("metadata"), artifact->metadata.string());
  for (const auto& event : {started[0], created[0]}) {
    EXPECT_EQ(event.level, zel_platform::Level::Info);
    EXPECT_EQ(event.target, "zel_elf");
  }
}

TEST_F(FakeSdk, PassesFlagsInOrderBetweenOptimisationAndSource) {
  // Each flag stays one argv entry in its given order. "-I include" is passed whole and not split
  // at the space.
  ASSERT_OK(compile({"-DZEL_STACK_TRACE_MILESTONES", "-DTRAP=1", "-I include"}));
  EXPECT_THAT(lines(read_text(root_ / "kovc.args")),
              ElementsAre("--target", "zel21", "-O2", "-DZEL_STACK_TRACE_MILESTONES", "-DTRAP=1",
                          "-I include", (root_ / "kernel.S").string(), "-o",
                          (out_dir() / "host-e2e.gp").string()));
}

TEST_F(FakeSdk, CompilerFailureStopsBeforeTheObjectFiles) {
  write_text(root_ / "kovc.status", "3");
  EXPECT_FAILS_WITH(compile(), "tool failed: kovc exited with exit status: 3");
  // The output directory is created before kovc runs and is kept after it fails. The dumper never
  // runs, so no .o or .json appears.
  EXPECT_TRUE(fs::is_directory(out_dir()));
  EXPECT_FALSE(fs::exists(out_dir() / "host-e2e.o"));
  EXPECT_FALSE(fs::exists(out_dir() / "host-e2e.json"));
}

TEST_F(FakeSdk, CompilerKilledBySignal) {
  // The script runs kill -9 on its own shell. The error gives the signal number and name, and its
  // debug form is a Tool variant holding the same text.
  write_text(root_ / "kovc.signal", "");
  const auto result = compile();
  EXPECT_FAILS_WITH(result, "tool failed: kovc exited with signal: 9 (SIGKILL)");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().debug(), "Tool(\"kovc exited with signal: 9 (SIGKILL)\")");
}

TEST_F(FakeSdk, DumperFailuresKeepTheFilesWritten) {
  // When extract fails, the .o already holds the script's "partial" output and is not deleted, and
  // metadata never runs. In the second round extract succeeds and metadata fails, leaving a full
  // .o and a partial .json.
  write_text(root_ / "extract.status", "1");
  EXPECT_FAILS_WITH(compile(), "tool failed: kov-objdump extract exited with exit status: 1");
  EXPECT_EQ(read_text(out_dir() / "host-e2e.o"), "partial");
  EXPECT_FALSE(fs::exists(out_dir() / "host-e2e.json"));

  fs::remove(root_ / "extract.status");
  write_text(root_ / "metadata.status", "2");
  EXPECT_FAILS_WITH(compile(), "tool failed: kov-objdump metadata exited with exit status: 2");
  EXPECT_EQ(read_text(out_dir() / "host-e2e.o"), read_text(root_ / "object.bin"));
  EXPECT_EQ(read_text(out_dir() / "host-e2e.json"), "partial");
}

TEST_F(FakeSdk, CompilingAgainTruncatesAndRewrites) {
  ASSERT_OK(compile());
  const std::string first = read_text(out_dir() / "host-e2e.o");
  testing::ObjectBuilder smaller;
  // This object has 4 bytes of .text and no symbol, so its file is smaller than the first. An
  // equal .o therefore proves the old file was truncated, not overwritten in place.
  smaller.code(".text", 4);
  set_object(smaller.build());
  ASSERT_OK(compile());
  const std::string second = read_text(out_dir() / "host-e2e.o");
  EXPECT_EQ(second, read_text(root_ / "object.bin"));
  EXPECT_LT(second.size(), first.size());
  EXPECT_EQ(lines(read_text(root_ / "kovc.args")).back(), (out_dir() / "host-e2e.gp").string());
}

TEST_F(FakeSdk, RejectedObjectsLeaveTheFilesOnDisk) {
  testing::ObjectBuilder arm;
  // The files are written before the machine check, so a rejected object leaves both on disk, and
  // the check fails as a link error.
  arm.machine(0x28);
  set_object(arm.build());
  EXPECT_FAILS_WITH(compile(), "link error: ELF machine 0x28 is not Quorvane");
  EXPECT_TRUE(fs::exists(out_dir() / "host-e2e.o"));
  EXPECT_TRUE(fs::exists(out_dir() / "host-e2e.json"));
}

// An object past the bound on input files is refused without reading it all.
TEST_F(FakeSdk, ObjectLargerThanTheInputBoundIsRefused) {
  std::vector<std::uint8_t> object = good_object();
  // The object is padded to one byte past zel_platform::input_file_limit. The error is a Link
  // error naming the .o path and the bound of 67108864 bytes.
  object.resize(zel_platform::input_file_limit + 1);
  set_object(object);
  const auto artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Link);
  EXPECT_EQ(artifact.error().display(),
            fmt::format("link error: kernel object {} is larger than 67108864 bytes",
                        (out_dir() / "host-e2e.o").string()));
}

TEST_F(FakeSdk, MissingOrUnrunnableToolsAreIoErrors) {
  // A missing tool fails at start with ENOENT, reported as an Io error whose debug form carries
  // code 2 and NotFound.
  fs::remove(root_ / "bin" / "kovc");
  const auto missing = compile();
  EXPECT_FAILS_WITH(missing, "I/O error: No such file or directory (os error 2)");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().debug(),
            "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");

  write_text(root_ / "bin" / "kovc", "#!/bin/sh\n");
  fs::permissions(root_ / "bin" / "kovc", fs::perms::owner_read | fs::perms::owner_write);
  // Without any execute bit the start fails, even for the superuser.
  EXPECT_FAILS_WITH(compile(), "I/O error: Permission denied (os error 13)");
}

TEST_F(FakeSdk, OutputDirectoryThatCannotBeCreated) {
  // A regular file named scratch blocks creating scratch/nested. The result is an Io error, and
  // the absent kovc.args shows the compiler never ran.
  write_text(root_ / "scratch", "a file, not a directory");
  const auto result = compile();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
  EXPECT_FALSE(fs::exists(root_ / "kovc.args"));
}

TEST_F(FakeSdk, MissingObjectFileIsAnIoError) {
  // inspect reads the .o path directly. A missing file is an Io error, and no tool is involved.
  const KernelArtifact artifact{root_ / "none.gp", root_ / "none.o", root_ / "none.json"};
  EXPECT_FAILS_WITH(artifact.inspect(), "I/O error: No such file or directory (os error 2)");
}

TEST(Run, ReportsExitStatusesWithTheToolName) {
  Command ok("/bin/sh");
  ok.arg("-c").arg("exit 0");
  EXPECT_OK(run(ok, "shell"));
  Command fails("/bin/sh");
  fails.arg("-c").arg("exit 42");
  EXPECT_FAILS_WITH(run(fails, "shell"), "tool failed: shell exited with exit status: 42");
  Command aborts("/bin/sh");
  // The shell sends SIGTERM to itself, so run reports signal 15 instead of an exit status.
  aborts.arg("-c").arg("kill -TERM $$");
  EXPECT_FAILS_WITH(run(aborts, "shell"), "tool failed: shell exited with signal: 15 (SIGTERM)");
}

TEST(Run, SendsStandardOutputIntoTheFile) {
  char pattern[] = "/tmp/zel-elf-run-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  auto file = OutputFile::create(dir / "out.txt");
  ASSERT_OK(file);
  Command echo("/bin/sh");
  // With sh -c, the argument after the script becomes $0, so "world" fills the %s. The command
  // takes ownership of the output file, and its standard output lands there.
  echo.arg("-c").arg("printf 'hello %s' \"$0\"").arg("world").standard_output(std::move(*file));
  ASSERT_OK(run(echo, "echo"));
  EXPECT_EQ(read_text(dir / "out.txt"), "hello world");
  // create does not make parent directories, so a missing parent fails with ENOENT.
  EXPECT_FAILS_WITH(OutputFile::create(dir / "missing" / "out.txt"),
                    "I/O error: No such file or directory (os error 2)");
  fs::remove_all(dir);
}

// Inputs are raw wait statuses. The exit code sits in bits 15:8, so 1 << 8 reads as status 1. The
// low seven bits hold a terminating signal, and 0x80 is the core-dump flag.
TEST(ExitStatusText, FollowsThePlatformWording) {
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace zel_elf
