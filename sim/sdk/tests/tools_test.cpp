// The built SDK root: kovc, kov-objdump and the bootloader, run as the host's
// toolchain runs them, and the device sources compiled through them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_view.hpp"
#include "zel_sim/isa.hpp"

// Passed to posix_spawn in run() so each tool inherits the test process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zel_sim::test::ElfView;
using zel_sim::test::read_elf;

// Both roots are build-time definitions; every tool run() spawns is taken from this bin directory,
// and device sources are read from device_dir.
const fs::path sdk_bin = fs::path(ZEL_SDK_ROOT) / "bin";
const fs::path device_dir = ZEL_DEVICE_DIR;

// Reads the whole file as raw bytes; a file that cannot be opened leaves the stream failed and
// yields an empty vector, which the tests then see as empty output.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& path) {
  const auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

// status stays -1 when posix_spawn fails or the child ends without a normal exit, such as by a
// signal; otherwise it holds the exit code.
struct Outcome {
  int status = -1;
  std::vector<std::uint8_t> out;
  std::string err;
};

class Tools : public ::testing::Test {
 protected:
  // Each test works in its own directory named after the test; removing it first drops files left
  // by an earlier run that stopped before TearDown.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(ZEL_SDK_TEST_DIR) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Spawns the tool by full path with stdout and stderr sent to two files in dir_, waits for it,
  // then reads both files back; stdout stays as bytes because kov-objdump extract writes a binary
  // ELF object.
  Outcome run(const std::string& tool, const std::vector<std::string>& args) {
    const fs::path out = dir_ / "stdout";
    const fs::path err = dir_ / "stderr";
    // storage owns the strings so the char pointers in argv stay valid until posix_spawn returns;
    // argv[0] must be a full path because posix_spawn, unlike posix_spawnp, does no PATH search.
    std::vector<std::string> storage = {(sdk_bin / tool).string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) {
      argv.push_back(a.data());
    }
    // posix_spawn needs a null-terminated argument vector.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens descriptors 1 and 2 with O_TRUNC, so each run overwrites the previous run's
    // output in the same test directory.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome outcome;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // WEXITSTATUS is meaningful only when WIFEXITED holds, hence the -1 fallback.
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = read_file(out);
    outcome.err = read_text(err);
    return outcome;
  }

  // kovc, then kov-objdump extract, as the host's toolchain runs them.
  ElfView compile(const fs::path& source, const std::vector<std::string>& flags,
                  std::string* metadata = nullptr) {
    // The caller's flags go after the fixed target and optimisation options and before the source,
    // matching kovc's usage line.
    std::vector<std::string> args = {"--target", "zel21", "-O2"};
    args.insert(args.end(), flags.begin(), flags.end());
    // The container is named after the source stem, for example static_runtime.S becomes
    // static_runtime.gp in dir_.
    const fs::path gp = dir_ / (source.stem().string() + ".gp");
    args.insert(args.end(), {source.string(), "-o", gp.string()});
    const Outcome compiled = run("kovc", args);
    // EXPECT rather than ASSERT, so a failed compile still runs the extract step and its error is
    // reported as well.
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    const Outcome extracted = run("kov-objdump", {"extract", "zel21", gp.string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    if (metadata != nullptr) {
      const Outcome meta = run("kov-objdump", {"metadata", "zel21", gp.string()});
      EXPECT_EQ(meta.status, 0) << meta.err;
      *metadata = std::string(meta.out.begin(), meta.out.end());
    }
    // The extracted ELF arrives on stdout; if it does not parse, the caller gets an empty default
    // ElfView after the failed expectation.
    auto view = read_elf(extracted.out);
    EXPECT_TRUE(view.has_value());
    return view.value_or(ElfView{});
  }

  fs::path write_source(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
};

// Routines that must be global functions in .text of the runtime under every flag set.
const std::vector<std::string> contract_routines = {
    "zel_stack_static_start",
    "zel_stack_static_worker_barrier",
    "zel_stack_static_complete",
    "zel_stack_static_host_run",
    "zel_stack_static_repeat_call",
    "zel_stack_static_sample_cycle",
    "zel_stack_static_sample_cycle_next",
};

// Labels that must be global and each sit on a setzi word whose immediate is 0, checked below.
const std::vector<std::string> patch_labels = {
    "zel_stack_static_program_address",    "zel_stack_static_worker_sync_context_base",
    "zel_stack_static_worker_base",        "zel_stack_static_prng_seed_base",
    "zel_stack_static_sample_worker_base", "zel_stack_static_sample_next_worker_base",
    "zel_stack_static_completion_address",
};

// Compiles the runtime under each of the four combinations of the two defines, so no flag can drop
// or move a contract symbol.
TEST_F(Tools, RuntimeCarriesTheSymbolContractUnderEveryFlagSet) {
  const std::vector<std::vector<std::string>> flag_sets = {
      {},
      {"-DZEL_STACK_TRACE_MILESTONES"},
      {"-DZEL_STACK_TRAP_AFTER_RECEIVE"},
      {"-DZEL_STACK_TRACE_MILESTONES", "-DZEL_STACK_TRAP_AFTER_RECEIVE"},
  };
  for (const auto& flags : flag_sets) {
    SCOPED_TRACE(testing::PrintToString(flags));
    const ElfView view = compile(device_dir / "static_runtime.S", flags);
    const auto text = view.section_index(".text");
    ASSERT_TRUE(text.has_value());
    for (const auto& name : contract_routines) {
      const auto symbol = view.symbol(name);
      ASSERT_TRUE(symbol.has_value()) << name;
      EXPECT_EQ(symbol->binding, static_cast<unsigned>(STB_GLOBAL)) << name;
      EXPECT_EQ(symbol->type, static_cast<unsigned>(STT_FUNC)) << name;
      EXPECT_EQ(symbol->section, *text) << name;
    }
    // The card starts every tile at the image base, where the linker puts the
    // start of the first code section.
    EXPECT_EQ(view.symbol("zel_stack_static_start")->value, 0U);
    for (const auto& name : patch_labels) {
      const auto symbol = view.symbol(name);
      ASSERT_TRUE(symbol.has_value()) << name;
      EXPECT_EQ(symbol->binding, static_cast<unsigned>(STB_GLOBAL)) << name;
      // The symbol's value is used as a byte offset into .text to fetch the labelled word.
      const auto word = zel_sim::isa::decode(view.word(*text, symbol->value));
      ASSERT_TRUE(word.has_value()) << name;
      EXPECT_EQ(word->op, zel_sim::isa::Op::setzi) << name;
      EXPECT_EQ(word->imm, 0U) << name;
    }
    // Relocation types are the linker's: setzi immediates (3) and call targets (8).
    std::set<std::uint32_t> types;
    // A set keeps each relocation type once, so every distinct type is checked a single time.
    for (const auto& r : view.relocations) {
      types.insert(r.type);
    }
    for (std::uint32_t type : types) {
      EXPECT_TRUE(type == 3 || type == 8) << type;
    }
    // Every word of the code decodes.
    for (std::size_t at = 0; at < view.sections[*text].bytes.size(); at += 4) {
      EXPECT_TRUE(zel_sim::isa::decode(view.word(*text, at)).has_value()) << at;
    }
  }
}

TEST_F(Tools, KernelDefinesAddU32ReturningThroughM10) {
  const ElfView view = compile(device_dir / "add_u32.S", {});
  const auto symbol = view.symbol("zel_stack_add_u32");
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(symbol->binding, static_cast<unsigned>(STB_GLOBAL));
  EXPECT_EQ(symbol->type, static_cast<unsigned>(STT_FUNC));
  const auto text = *view.section_index(".text");
  // A function's last word starts 4 bytes before its end: a symbol at 0x10 of size 8 gives 0x14.
  const std::uint64_t last = symbol->value + symbol->size - 4;
  EXPECT_EQ(view.word(text, last), zel_sim::isa::return_word);
}

// Checks both define forms: an attached name and a separate "-D" followed by NAME=VALUE, and that
// metadata records both in command-line order.
TEST_F(Tools, DefineFlagsReachThePreprocessor) {
  const auto source = write_source("flag.S",
                                   ".data\n"
                                   "#ifdef ZEL_TEST_FLAG\n"
                                   "value: .word ZEL_TEST_VALUE\n"
                                   "#else\n"
                                   "value: .word 2\n"
                                   "#endif\n");
  std::string metadata;
  const ElfView with = compile(source, {"-DZEL_TEST_FLAG", "-D", "ZEL_TEST_VALUE=0x51"}, &metadata);
  EXPECT_EQ(with.word(*with.section_index(".data"), 0), 0x51U);
  EXPECT_NE(metadata.find("\"defines\": [\"ZEL_TEST_FLAG\", \"ZEL_TEST_VALUE=0x51\"]"),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"target\": \"zel21\""), std::string::npos);
  // With no flags the #else branch is assembled, so the word is 2.
  const ElfView without = compile(source, {});
  EXPECT_EQ(without.word(*without.section_index(".data"), 0), 2U);
}

// Every failure case must exit with 1 and print exactly the expected line on stderr.
TEST_F(Tools, CompilerErrorsNameFileAndLineAndExitWithOne) {
  const auto source = write_source("broken.S",
                                   "        .text\n"
                                   "#include \"" +
                                       (dir_ / "part.h").string() +
                                       "\"\n"
                                       "        br m10\n"
                                       "        setzi m1, 0x100000\n");
  write_source("part.h", "        sync 3\n        sync 4\n");
  const fs::path gp = dir_ / "broken.gp";
  const Outcome outcome =
      run("kovc", {"--target", "zel21", "-O2", source.string(), "-o", gp.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            (dir_ / "part.h").string() + ":2: sync selector 4 is not one of 0, 1, 3, 7, 15\n");
  // kovc opens its output only after all steps succeed, so a failed compile leaves no container.
  EXPECT_FALSE(fs::exists(gp));

  const auto later = write_source("later.S", "br m10\n\n\nsetzi m1, 0x100000\n");
  const Outcome second =
      run("kovc", {"--target", "zel21", "-O2", later.string(), "-o", gp.string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            later.string() + ":4: setzi immediate 0x100000 does not fit (largest 0xfffff)\n");

  const Outcome wrong_target =
      run("kovc", {"--target", "zel99", "-O2", later.string(), "-o", gp.string()});
  EXPECT_EQ(wrong_target.status, 1);
  EXPECT_EQ(wrong_target.err, "kovc: unsupported target zel99\n");

  const Outcome missing =
      run("kovc", {"--target", "zel21", "-O2", (dir_ / "absent.S").string(), "-o", gp.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            (dir_ / "absent.S").string() + ":1: cannot read source: No such file or directory\n");

  const auto bad_directive = write_source("directive.S", "#error stop here\n");
  const Outcome preprocessor =
      run("kovc", {"--target", "zel21", "-O2", bad_directive.string(), "-o", gp.string()});
  EXPECT_EQ(preprocessor.status, 1);
  // Only the #error text is required, since the rest of the message comes from the preprocessor.
  EXPECT_NE(preprocessor.err.find("stop here"), std::string::npos) << preprocessor.err;
}

// Covers a file that is not a container, a missing file, a wrong target, an unknown command and a
// missing file argument; each must exit 1, write nothing to stdout and prefix stderr.
TEST_F(Tools, DumperRefusesBadInput) {
  const auto garbage = write_source("garbage.gp", "not a container");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"extract", "zel21", garbage.string()},
                                             {"metadata", "zel21", (dir_ / "absent.gp").string()},
                                             {"extract", "zel99", garbage.string()},
                                             {"list", "zel21", garbage.string()},
                                             {"extract", "zel21"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = run("kov-objdump", args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(outcome.err.starts_with("kov-objdump: ")) << outcome.err;
  }
}

// The address and size bounds match load_address and segment_limit in zel-sim-mkboot.
TEST_F(Tools, BootloaderIsOneSegmentAtTheLoaderAddress) {
  const auto bytes = read_file(sdk_bin / "zel" / "tile_bootloader_zel2.elf");
  const auto view = read_elf(bytes);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->elf_class, ELFCLASS32);
  EXPECT_EQ(view->data, ELFDATA2LSB);
  EXPECT_EQ(view->machine, 0xF8);
  EXPECT_EQ(view->elf_type, ET_EXEC);
  std::vector<zel_sim::test::ElfSegment> loads;
  for (const auto& segment : view->segments) {
    if (segment.type == PT_LOAD) {
      loads.push_back(segment);
    }
  }
  ASSERT_EQ(loads.size(), 1U);
  EXPECT_EQ(loads[0].address, 0x4C000U);
  EXPECT_GT(loads[0].file_size, 0U);
  EXPECT_LE(loads[0].file_size, 4096U);
  EXPECT_EQ(loads[0].file_size % 4, 0U);
  // Confirms the segment lies inside the file before the lambda below indexes bytes.
  ASSERT_LE(loads[0].offset + loads[0].file_size, bytes.size());
  // Reads a little-endian 32-bit word at a byte offset within the loadable segment.
  const auto word = [&](std::uint64_t at) {
    const std::size_t o = static_cast<std::size_t>(loads[0].offset + at);
    return static_cast<std::uint32_t>(bytes[o]) | (static_cast<std::uint32_t>(bytes[o + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[o + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[o + 3]) << 24);
  };
  EXPECT_EQ(word(0), 0x324C425AU);
  // The word at offset 8 equals the load address plus 0x10.
  EXPECT_EQ(word(8), 0x4C010U);
}

}  // namespace
