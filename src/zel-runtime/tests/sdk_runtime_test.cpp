// Packages every scenario graph with the device sources compiled by the SDK
// stand-in, so the real static runtime's symbols and patch labels are used.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zel_elf/toolchain.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_platform/testing.hpp"
#include "zel_runtime/packaging.hpp"
#include "zel_runtime/tile_image.hpp"

namespace zel_runtime {
namespace {

#ifdef ZEL_RUNTIME_TEST_SDK_ROOT

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector rather
// than an error.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SdkRuntimeTest : public ::testing::Test {
 protected:
  // Compiles the static runtime and the add_u32 kernel once for the whole suite into a
  // process-scoped scratch directory, keeping only the object bytes so the directory can be
  // removed straight after.
  static void SetUpTestSuite() {
    const auto scratch =
        std::filesystem::temp_directory_path() / fmt::format("zel-runtime-test-{}", getpid());
    const auto toolchain = zel_elf::Toolchain::from_sdk(ZEL_RUNTIME_TEST_SDK_ROOT);
    const std::filesystem::path device = ZEL_RUNTIME_TEST_DEVICE_DIR;
    const auto runtime = toolchain.compile(device / "static_runtime.S", scratch, "runtime", {});
    const auto kernel = toolchain.compile(device / "add_u32.S", scratch, "kernel", {});
    if (runtime && kernel) {
      objects_ = {read_file(runtime->object), read_file(kernel->object)};
    } else {
      // Only one failure is recorded: the kernel's error when the runtime compiled, otherwise the
      // runtime's.
      failure_ = runtime ? kernel.error().debug() : runtime.error().debug();
    }
    std::filesystem::remove_all(scratch);
  }
  void SetUp() override {
    unsetenv("ZEL_HOST_TEST_ADDRESS");
    // A compile failure in suite setup cannot fail a test on its own, so each test fails here with
    // the recorded text instead of packaging with no objects.
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  static inline std::vector<std::vector<std::uint8_t>> objects_;
  static inline std::string failure_;
};

TEST_F(SdkRuntimeTest, EveryScenarioPackagesWithTheCompiledRuntime) {
  std::vector<std::pair<std::string, zel_runtime::ExecutableGraph>> scenarios;
  // ASSERT_OK inside the lambda returns only from the lambda, so a graph that fails to build is
  // reported and left out while the remaining scenarios still run.
  const auto add = [&](std::string name, auto graph) {
    ASSERT_OK(graph);
    scenarios.emplace_back(std::move(name), std::move(*graph));
  };
  add("direct", zel_host_e2e::host_exchange_graph(64, false, 0, false, 1));
  add("relay", zel_host_e2e::host_exchange_graph(64, true, 0, false, 1));
  add("remote", zel_host_e2e::host_exchange_graph(64, true, 1, true, 1));
  add("d2h only", zel_host_e2e::d2h_only_graph(64, 0, std::vector<std::uint8_t>(64, 1)));
  add("multi-tile", zel_host_e2e::multi_tile_host_graph(64, std::vector<std::uint16_t>{3, 5}));
  add("compute relay", zel_host_e2e::host_compute_relay_graph());

  for (const auto& [name, graph] : scenarios) {
    SCOPED_TRACE(name);
    // The kernel object is only needed (and only linked) by the compute relay.
    const auto app = package_graph(graph, objects_);
    ASSERT_OK(app);
    ASSERT_EQ(app->tiles.size(), 1472U);
    // The completion output is expected last among the outputs, and its first slice locates the
    // tile that reports completion.
    EXPECT_EQ(app->outputs.back().name, "runtime-completion");
    const auto& completion = app->outputs.back().slices.at(0);
    const auto& tile = testing::tile_of(*app, completion.tile);
    EXPECT_EQ(tile.diagnostic_address, completion.tile_address);
    // Every program starts at the same base, right after the runtime image.
    const auto& image = tile.segments.at(0);
    // For example, an image at 0x4C000 with 0x1F5 bytes in memory puts the program at 0x4C1F8, the
    // image end rounded up to a multiple of 8.
    EXPECT_EQ(tile.segments.at(1).address, align_up(image.address + image.memory_size, 8));
    EXPECT_OK(app->validate());
  }
}

#else

TEST(SdkRuntimeTest, EveryScenarioPackagesWithTheCompiledRuntime) {
  // Builds without the SDK root still register the test, so it shows as skipped rather than
  // absent.
  GTEST_SKIP() << "the SDK stand-in is not configured in this build";
}

#endif

}  // namespace
}  // namespace zel_runtime
