// The toolchain and linker against the SDK stand-in built in this tree: the
// device sources compile into objects that pass the check, and the runtime
// links into an image carrying every symbol the packaging relies on. Skipped
// when the build has no SDK stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "zel_elf/linker.hpp"
#include "zel_elf/toolchain.hpp"
#include "zel_platform/testing.hpp"

namespace zel_elf {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// Reads the whole file as raw bytes through stream iterators. A file that cannot be opened yields
// an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The routines passed to the linker as retained_symbols. The contract check below also requires
// each of them to resolve to an address inside the linked image.
const std::vector<std::string> runtime_routines{
    "zel_stack_static_worker_barrier", "zel_stack_static_complete",
    "zel_stack_static_host_run",       "zel_stack_static_repeat_call",
    "zel_stack_static_sample_cycle",   "zel_stack_static_sample_cycle_next",
};

// These labels are never passed as retained symbols, yet the contract check still demands each one
// in the linked symbol table within the image bounds. They must therefore come through the link on
// the strength of the entry and the retained routines.
const std::vector<std::string> runtime_patch_labels{
    "zel_stack_static_program_address",    "zel_stack_static_worker_sync_context_base",
    "zel_stack_static_worker_base",        "zel_stack_static_prng_seed_base",
    "zel_stack_static_sample_worker_base", "zel_stack_static_sample_next_worker_base",
    "zel_stack_static_completion_address",
};

// The fixture takes the SDK root and device source directory from compile definitions. Each test
// gets a fresh scratch directory under /tmp, which TearDown removes.
class SdkStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(ZEL_SDK_ROOT) && defined(ZEL_DEVICE_DIR)
    sdk_ = ZEL_SDK_ROOT;
    device_ = ZEL_DEVICE_DIR;
#endif
    // Without both definitions sdk_ stays empty and the test is skipped. The two tool checks also
    // skip a partly built SDK rather than letting compile fail.
    if (sdk_.empty() || !fs::exists(sdk_ / "bin" / "kovc") ||
        !fs::exists(sdk_ / "bin" / "kov-objdump")) {
      GTEST_SKIP() << "the SDK stand-in is not built in this tree (configure the sim-sdk "
                      "component to run these tests)";
    }
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a writable array;
    // afterwards it holds the created directory's path.
    char pattern[] = "/tmp/zel-elf-sdk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }

  void TearDown() override {
    // scratch_ is still empty when SetUp skipped before creating it, so there is nothing to
    // remove.
    if (!scratch_.empty()) {
      fs::remove_all(scratch_);
    }
  }

  // Rebuilt from sdk_ on each call, so tests share no toolchain state.
  Toolchain toolchain() const { return Toolchain::from_sdk(sdk_); }

  fs::path sdk_;
  fs::path device_;
  fs::path scratch_;
};

TEST_F(SdkStandIn, CompilesBothDeviceSources) {
  // The runtime and the kernel compile into one scratch directory under different names,
  // "host-e2e" and "host-compute-relay", so their .gp, .o and .json outputs do not overwrite each
  // other.
  const auto runtime = toolchain().compile(device_ / "static_runtime.S", scratch_, "host-e2e", {});
  ASSERT_OK(runtime);
  EXPECT_EQ(runtime->gp, scratch_ / "host-e2e.gp");
  // All three outputs must exist and be non-empty. This catches a tool that exits 0 without
  // writing its file.
  for (const fs::path& file : {runtime->gp, runtime->object, runtime->metadata}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_GT(fs::file_size(file), 0U) << file;
  }
  const auto runtime_summary = runtime->inspect();
  ASSERT_OK(runtime_summary);
  EXPECT_EQ(runtime_summary->architecture, "Quorvane");
  EXPECT_THAT(runtime_summary->defined_symbols, Contains("zel_stack_static_start"));

  const auto kernel =
      toolchain().compile(device_ / "add_u32.S", scratch_, "host-compute-relay", {});
  ASSERT_OK(kernel);
  const auto kernel_summary = kernel->inspect();
  ASSERT_OK(kernel_summary);
  EXPECT_THAT(kernel_summary->defined_symbols, Contains("zel_stack_add_u32"));
}

TEST_F(SdkStandIn, LinkedRuntimeCarriesTheSymbolContract) {
  const auto runtime = toolchain().compile(device_ / "static_runtime.S", scratch_, "host-e2e", {});
  ASSERT_OK(runtime);
  const auto kernel =
      toolchain().compile(device_ / "add_u32.S", scratch_, "host-compute-relay", {});
  ASSERT_OK(kernel);

  LinkOptions options;
  options.image_base = 0x4C010;
  options.entry_symbol = "zel_stack_static_start";
  options.retained_symbols = runtime_routines;
  // The first link uses the runtime object alone. The asserted entry equals the base, so
  // zel_stack_static_start must sit at the very start of the image.
  const auto linked = link({read_bytes(runtime->object)}, options);
  ASSERT_OK(linked);
  EXPECT_EQ(linked->base, 0x4C010U);
  EXPECT_EQ(linked->entry, 0x4C010U);
  EXPECT_FALSE(linked->bytes.empty());
  // The contract has 6 routines, the entry symbol and 7 patch labels, 14 names in all. Each must
  // lie in the half-open range from the base to the base plus the image size.
  std::vector<std::string> contract = runtime_routines;
  contract.push_back("zel_stack_static_start");
  contract.insert(contract.end(), runtime_patch_labels.begin(), runtime_patch_labels.end());
  for (const std::string& name : contract) {
    const auto found = linked->symbols.find(name);
    ASSERT_NE(found, linked->symbols.end()) << name;
    EXPECT_GE(found->second, 0x4C010U) << name;
    EXPECT_LT(found->second, 0x4C010U + linked->bytes.size()) << name;
  }

  // With the kernel after the runtime, its routine is placed after the runtime.
  options.retained_symbols.push_back("zel_stack_add_u32");
  // Same options with the kernel routine also retained. Objects are given runtime first, so the
  // kernel routine must start at or past 0x4C010 plus the size of the runtime-only image. The
  // entry stays at the base.
  const auto both = link({read_bytes(runtime->object), read_bytes(kernel->object)}, options);
  ASSERT_OK(both);
  ASSERT_TRUE(both->symbols.contains("zel_stack_add_u32"));
  EXPECT_GE(both->symbols.at("zel_stack_add_u32"), 0x4C010U + linked->bytes.size());
  EXPECT_EQ(both->symbols.at("zel_stack_static_start"), 0x4C010U);
}

TEST_F(SdkStandIn, FlagsReachThePreprocessor) {
  const fs::path source = scratch_ / "probe.S";
  // The second label exists only under the #ifdef. The symbol list therefore shows whether a -D
  // flag reached preprocessing.
  std::ofstream(source) << R"(        .text
        .globl zel_flag_probe
        .type zel_flag_probe, @function
zel_flag_probe:
#ifdef ZEL_ELF_PROBE_FLAG
        .globl zel_flag_seen
zel_flag_seen:
#endif
        br m10
)";
  const auto plain = toolchain().compile(source, scratch_, "probe", {});
  ASSERT_OK(plain);
  const auto plain_summary = plain->inspect();
  ASSERT_OK(plain_summary);
  // ElementsAre demands exactly this one symbol, so the conditional label must be absent when no
  // flag is given.
  EXPECT_THAT(plain_summary->defined_symbols, ::testing::ElementsAre("zel_flag_probe"));

  // Same name and directory as the plain compile, so this overwrites its outputs. plain_summary
  // was already read, so the overwrite does not affect it.
  const auto flagged = toolchain().compile(source, scratch_, "probe", {"-DZEL_ELF_PROBE_FLAG"});
  ASSERT_OK(flagged);
  const auto flagged_summary = flagged->inspect();
  ASSERT_OK(flagged_summary);
  EXPECT_THAT(flagged_summary->defined_symbols,
              ::testing::ElementsAre("zel_flag_probe", "zel_flag_seen"));
}

TEST_F(SdkStandIn, CompilerErrorsAreToolFailures) {
  const fs::path source = scratch_ / "broken.S";
  // An unknown mnemonic makes kovc exit with status 1. The error carries the tool name and status
  // in the same wording that run produces.
  std::ofstream(source) << "        .text\n        no_such_instruction m1\n";
  EXPECT_FAILS_WITH(toolchain().compile(source, scratch_, "broken", {}),
                    "tool failed: kovc exited with exit status: 1");
}

}  // namespace
}  // namespace zel_elf
