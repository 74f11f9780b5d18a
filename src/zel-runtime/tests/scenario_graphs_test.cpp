/*
 * Tests the scenario graph builders for host end-to-end runs: direct host transfers, exchange
 * relays, remote reads, device-to-host preloads, multi-tile graphs and a compute relay. Tests
 * compare allocations, phases, host bindings and initial buffers with exact expected values. For
 * inputs the builders refuse, they check that the process exits with code 101 and a message.
 * ZEL_HOST_TEST_ADDRESS is cleared around every test because host_test_address reads it and the
 * direct builder uses it. The last tests relocate a direct graph and package every scenario with
 * the runtime object into a whole-card application, checking its host page protocol.
 */
#include "zel_host_e2e/scenario_graphs.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zel_platform/testing.hpp"
#include "zel_runtime/packaging.hpp"

namespace zel_host_e2e {
namespace {

using zel_compiler::Allocation;
using zel_compiler::AllocationKind;
using zel_compiler::TensorId;
using zel_package::RegionSlice;
using zel_runtime::ExecutableGraph;
using zel_runtime::testing::physical;

// Allocation end used by regions that live for the whole run, unlike relay staging, which lives
// only over a phase range.
constexpr std::uint64_t whole_run = UINT64_MAX;

class ScenarioGraphsTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("ZEL_HOST_TEST_ADDRESS"); }
  void TearDown() override { unsetenv("ZEL_HOST_TEST_ADDRESS"); }

  // On failure this records the error and returns an empty graph. Later checks then fail on the
  // empty graph instead of dereferencing an error.
  static ExecutableGraph built(std::expected<ExecutableGraph, zel_compiler::CompileError> graph) {
    EXPECT_OK(graph);
    return graph ? std::move(*graph) : ExecutableGraph{};
  }
};

// One 64-byte tensor sits on tile 0 ending at 0x54000 for the whole run. The input and output
// bindings both cover that region, so data goes from host to tile and back with no phases. The
// schedule spans all 1472 tiles.
TEST_F(ScenarioGraphsTest, DirectHostTransfer) {
  const auto graph = built(host_exchange_graph(64, false, 0, false, 1));
  EXPECT_TRUE(graph.schedule.phases.empty());
  EXPECT_EQ(graph.schedule.tile_count, 1472);
  EXPECT_EQ(graph.schedule.allocations,
            (std::vector<Allocation>{
                {TensorId{0}, 0, 0x54000 - 64, 64, 0, whole_run, AllocationKind::home()}}));
  EXPECT_EQ(graph.host_inputs,
            (std::vector<zel_package::Binding>{{"input", "u8", {64}, {{0, 0x54000 - 64, 0, 64}}}}));
  EXPECT_EQ(
      graph.host_outputs,
      (std::vector<zel_package::Binding>{{"output", "u8", {64}, {{0, 0x54000 - 64, 0, 64}}}}));
  EXPECT_TRUE(graph.outputs.empty());
  EXPECT_TRUE(graph.initial_buffers.empty());
}

// Three outputs of 16 bytes need one 48-byte region. The input fills all 48 bytes. The output
// splits into three 16-byte slices whose tile address and file offset both step by 16.
TEST_F(ScenarioGraphsTest, DirectHostTransferWithSeveralOutputs) {
  const auto graph = built(host_exchange_graph(16, false, 0, false, 3));
  ASSERT_EQ(graph.schedule.allocations.size(), 1U);
  const std::uint32_t address = graph.schedule.allocations[0].address;
  EXPECT_EQ(graph.schedule.allocations[0].size, 48U);
  EXPECT_EQ(graph.host_inputs[0].slices, (std::vector<RegionSlice>{{0, address, 0, 48}}));
  EXPECT_EQ(graph.host_outputs[0].shape, (std::vector<std::uint32_t>{48}));
  EXPECT_EQ(graph.host_outputs[0].slices,
            (std::vector<RegionSlice>{
                {0, address, 0, 16}, {0, address + 16, 16, 16}, {0, address + 32, 32, 16}}));
}

// The home region ends at 0x54000 on tile 0. Staging regions ending at 0x58000 sit on tiles 1 and
// 0, all alive from phase 0 to 1. The single exchange sends the tensor 0→1 and back 1→0. The host
// reads the returned copy from tile 0's staging region, not from home.
TEST_F(ScenarioGraphsTest, ExchangeRelay) {
  const auto graph = built(host_exchange_graph(64, true, 0, false, 1));
  EXPECT_EQ(graph.schedule.allocations,
            (std::vector<Allocation>{
                {TensorId{0}, 0, 0x54000 - 64, 64, 0, 1, AllocationKind::home()},
                {TensorId{0}, 1, 0x58000 - 64, 64, 0, 1, AllocationKind::exchange_staging(0)},
                {TensorId{0}, 0, 0x58000 - 64, 64, 0, 1, AllocationKind::exchange_staging(0)}}));
  ASSERT_EQ(graph.schedule.phases.size(), 1U);
  const auto* exchange = graph.schedule.phases[0].as_exchange();
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->transfers, (std::vector<zel_compiler::Transfer>{{0, 1, TensorId{0}, 64},
                                                                      {1, 0, TensorId{0}, 64}}));
  EXPECT_EQ(graph.host_inputs[0].slices, (std::vector<RegionSlice>{{0, 0x54000 - 64, 0, 64}}));
  EXPECT_EQ(graph.host_outputs[0].slices, (std::vector<RegionSlice>{{0, 0x58000 - 64, 0, 64}}));
}

// With the remote tile 1 and a remote read, the graph has two allocations and one transfer, and
// the host output reads tile 1's staging address. Bindings name physical tiles, hence physical(1),
// while allocations keep logical tile numbers.
TEST_F(ScenarioGraphsTest, RemoteDeviceToHostReadsTheRelay) {
  const auto graph = built(host_exchange_graph(64, true, 1, true, 1));
  ASSERT_EQ(graph.schedule.allocations.size(), 2U);
  const auto* exchange = graph.schedule.phases.at(0).as_exchange();
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->transfers.size(), 1U);
  EXPECT_EQ(
      graph.host_outputs[0].slices,
      (std::vector<RegionSlice>{{physical(1), graph.schedule.allocations[1].address, 0, 64}}));
}

// "0x0x53000" is accepted and gives 0x53000, which the builder then uses for the region and both
// bindings. Relocating to the address the region already has leaves schedule and bindings
// unchanged. With the address fixed, a zero-byte graph also builds.
TEST_F(ScenarioGraphsTest, FixedAddressPlacesTheDirectRegion) {
  setenv("ZEL_HOST_TEST_ADDRESS", "0x0x53000", 1);
  ASSERT_EQ(host_test_address(), 0x53000U);
  auto graph = built(host_exchange_graph(64, false, 0, false, 1));
  EXPECT_EQ(graph.schedule.allocations[0].address, 0x53000U);
  EXPECT_EQ(graph.host_inputs[0].slices[0].tile_address, 0x53000U);
  const auto before = graph;
  relocate_direct_host_graph(graph, 0x53000);
  EXPECT_EQ(graph.schedule, before.schedule);
  EXPECT_EQ(graph.host_inputs, before.host_inputs);
  EXPECT_EQ(graph.host_outputs, before.host_outputs);

  // No allocator call: a zero-byte transfer is built as it is.
  EXPECT_OK(host_exchange_graph(0, false, 0, false, 1));
}

// Unset gives nullopt. Hex digits without a prefix, a leading plus and the full 32-bit value
// FFFFFFFF are accepted. Text that is not UTF-8 counts as absent rather than failing.
TEST_F(ScenarioGraphsTest, HostTestAddressParsing) {
  EXPECT_EQ(host_test_address(), std::nullopt);
  setenv("ZEL_HOST_TEST_ADDRESS", "+1f", 1);
  EXPECT_EQ(host_test_address(), 0x1FU);
  setenv("ZEL_HOST_TEST_ADDRESS", "FFFFFFFF", 1);
  EXPECT_EQ(host_test_address(), 0xFFFFFFFFU);
  setenv("ZEL_HOST_TEST_ADDRESS", "\xff", 1);  // not UTF-8: counts as absent
  EXPECT_EQ(host_test_address(), std::nullopt);
}

// An uppercase 0X, a bare prefix and a value above 32 bits do not return an error: each ends the
// process with code 101 and the parser's message.
TEST_F(ScenarioGraphsTest, BadHostTestAddressStopsTheProgram) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0X53000", "ZEL_HOST_TEST_ADDRESS must be hexadecimal: invalid digit found in string"},
      {"0x", "ZEL_HOST_TEST_ADDRESS must be hexadecimal: cannot parse integer from empty string"},
      {"100000000",
       "ZEL_HOST_TEST_ADDRESS must be hexadecimal: number too large to fit in target type"}};
  for (const auto& [value, message] : cases) {
    setenv("ZEL_HOST_TEST_ADDRESS", value.c_str(), 1);
    EXPECT_EXIT((void)host_test_address(), ::testing::ExitedWithCode(101), message);
  }
}

// Size 8 with a 9-byte payload preloads only the first 8 bytes. They are packed little-endian into
// two words, 0x04030201 and 0x08070605, at the fixed address 0x53000 on tile 0, and there is no
// host input. Out-of-range tile 1472 comes back as an error here, not as an exit.
TEST_F(ScenarioGraphsTest, DeviceToHostOnlyPreloadsThePayload) {
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto graph = built(d2h_only_graph(8, 0, payload));
  EXPECT_EQ(graph.schedule.allocations,
            (std::vector<Allocation>{
                {TensorId{0}, 0, 0x53000, 8, 0, whole_run, AllocationKind::home()}}));
  ASSERT_EQ(graph.initial_buffers.size(), 1U);
  EXPECT_EQ(graph.initial_buffers[0].tile, 0);
  EXPECT_EQ(graph.initial_buffers[0].address, 0x53000U);
  EXPECT_EQ(graph.initial_buffers[0].words, (std::vector<std::uint32_t>{0x04030201, 0x08070605}));
  EXPECT_TRUE(graph.host_inputs.empty());
  EXPECT_EQ(graph.host_outputs[0].slices, (std::vector<RegionSlice>{{0, 0x53000, 0, 8}}));
  EXPECT_OK(d2h_only_graph(0, 0, {}));
  EXPECT_FAILS_WITH(d2h_only_graph(8, 1472, payload),
                    "exchange lowering failed: logical tile 1472 is out of range");
}

// Each listed tile gets its own 16-byte tensor at the same address. The bindings concatenate them:
// tile 3 at file offset 0 and tile 5 at offset 16, 32 bytes in all. Input and output differ only
// in name.
TEST_F(ScenarioGraphsTest, MultiTile) {
  const std::vector<std::uint16_t> tiles = {3, 5};
  const auto graph = built(multi_tile_host_graph(16, tiles));
  EXPECT_EQ(graph.schedule.allocations,
            (std::vector<Allocation>{
                {TensorId{0}, 3, 0x54000 - 32, 16, 0, whole_run, AllocationKind::home()},
                {TensorId{1}, 5, 0x54000 - 32, 16, 0, whole_run, AllocationKind::home()}}));
  const zel_package::Binding expected{
      "input",
      "u8",
      {32},
      {{physical(3), 0x54000 - 32, 0, 16}, {physical(5), 0x54000 - 32, 16, 16}}};
  EXPECT_EQ(graph.host_inputs, std::vector<zel_package::Binding>{expected});
  auto output = expected;
  output.name = "output";
  EXPECT_EQ(graph.host_outputs, std::vector<zel_package::Binding>{output});
}

// Tile 1471 adds tensor 0 to itself into tensor 1. The exchange stages tensor 1 on tile 274 for
// phases 1 to 2, and a second compute phase runs op 1. The host reads back 4 bytes at 0x60000 on
// tile 274, where tensor 2 lives.
TEST_F(ScenarioGraphsTest, ComputeRelay) {
  const auto graph = built(host_compute_relay_graph());
  EXPECT_EQ(graph.schedule.allocations,
            (std::vector<Allocation>{
                {TensorId{0}, 1471, 0x54000 - 32, 4, 0, whole_run, AllocationKind::home()},
                {TensorId{1}, 1471, 0x60000, 4, 0, whole_run, AllocationKind::home()},
                {TensorId{1}, 274, 0x58000 - 32, 4, 1, 2, AllocationKind::exchange_staging(1)},
                {TensorId{2}, 274, 0x60000, 4, 0, whole_run, AllocationKind::home()}}));
  ASSERT_EQ(graph.schedule.phases.size(), 3U);
  const auto* first = graph.schedule.phases[0].as_compute();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->commands, std::vector<zel_compiler::KernelCommand>{
                                 add_u32(1471, TensorId{1}, TensorId{0}, "before-exchange")});
  EXPECT_EQ(first->commands[0].inputs, (std::vector<TensorId>{TensorId{0}, TensorId{0}}));
  EXPECT_EQ(first->commands[0].specialization,
            (zel_compiler::SpecializationKey{"add_u32", {1}, 1, "before-exchange", 4}));
  EXPECT_NE(graph.schedule.phases[1].as_exchange(), nullptr);
  EXPECT_EQ(graph.schedule.phases[2].as_compute()->op, zel_compiler::OpId{1});
  EXPECT_EQ(graph.host_inputs[0].slices,
            (std::vector<RegionSlice>{{physical(1471), 0x54000 - 32, 0, 4}}));
  EXPECT_EQ(graph.host_outputs[0].slices,
            (std::vector<RegionSlice>{{physical(274), 0x60000, 0, 4}}));
}

// Without a fixed address, a zero size reaches the allocator, which refuses it. The device-to-host
// builder skips the allocator and gives a zero-size binding at 0x53000 with an empty preload.
TEST_F(ScenarioGraphsTest, ZeroBytesFailInTheAllocator) {
  EXPECT_FAILS_WITH(host_exchange_graph(0, false, 0, false, 1),
                    "SRAM allocation failed: invalid allocation constraint");
  const std::vector<std::uint16_t> tiles = {3};
  EXPECT_FAILS_WITH(multi_tile_host_graph(0, tiles),
                    "SRAM allocation failed: invalid allocation constraint");
  // The device-to-host-only graph calls no allocator: a 0-byte binding.
  const auto d2h = d2h_only_graph(0, 0, {});
  ASSERT_OK(d2h);
  EXPECT_EQ(d2h->host_outputs,
            (std::vector<zel_package::Binding>{{"output", "u8", {0}, {{0, 0x53000, 0, 0}}}}));
  EXPECT_TRUE(d2h->initial_buffers.at(0).words.empty());
}

// Logical tile 1472 has no physical tile. These builders exit with code 101 and the exchange
// error, while d2h_only_graph returns it.
TEST_F(ScenarioGraphsTest, LogicalTilesWithoutAPhysicalTileStopTheHostBuilders) {
  // The direct and multi-tile builders stop with the exchange error itself.
  EXPECT_EXIT((void)host_exchange_graph(64, false, 1472, false, 1), ::testing::ExitedWithCode(101),
              "1472");
  const std::vector<std::uint16_t> tiles = {3, 1472};
  EXPECT_EXIT((void)multi_tile_host_graph(16, tiles), ::testing::ExitedWithCode(101), "1472");
}

// Each refused input ends the process: duplicate tiles, an empty tile list, 0x10000 outputs of
// 0x10000 bytes, and a binding whose slices starting at 0xFFFFFFF0 pass 2^32. Relocation refuses a
// graph with two allocations. The relay, although it also has several allocations, fails the
// direct-graph check first. Moving 48 bytes to 0xFFFFFFF0 overflows.
TEST_F(ScenarioGraphsTest, ProgramStops) {
  const std::vector<std::uint16_t> duplicates = {3, 3};
  EXPECT_EXIT((void)multi_tile_host_graph(16, duplicates), ::testing::ExitedWithCode(101),
              "ZEL_HOST_TEST_TILES must not contain duplicates");
  EXPECT_EXIT((void)multi_tile_host_graph(16, {}), ::testing::ExitedWithCode(101),
              "assertion failed: !tiles.empty");
  EXPECT_EXIT((void)host_exchange_graph(0x10000, false, 0, false, 0x10000),
              ::testing::ExitedWithCode(101), "overflow");
  EXPECT_EXIT((void)repeated_binding("output", 0, 0xFFFFFFF0, 16, 2),
              ::testing::ExitedWithCode(101), "overflow");

  auto two = built(multi_tile_host_graph(16, std::vector<std::uint16_t>{3, 5}));
  EXPECT_EXIT(relocate_direct_host_graph(two, 0x53000), ::testing::ExitedWithCode(101),
              "ZEL_HOST_TEST_ADDRESS requires one allocation");
  auto relay = built(host_exchange_graph(64, true, 0, false, 1));
  EXPECT_EXIT(relocate_direct_host_graph(relay, 0x53000), ::testing::ExitedWithCode(101),
              "ZEL_HOST_TEST_ADDRESS requires a direct host graph");
  auto direct = built(host_exchange_graph(16, false, 0, false, 3));
  EXPECT_EXIT(relocate_direct_host_graph(direct, 0xFFFFFFF0), ::testing::ExitedWithCode(101),
              "overflow");
}

// Relocation moves the allocation, the binding slice and a preload inside the region. A preload at
// 0x60000, outside the region, keeps its address. After that extra buffer is dropped, packaging
// writes the payload at 0x52000.
TEST_F(ScenarioGraphsTest, RelocationMovesTheRegionBindingsAndPayload) {
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
  auto graph = built(d2h_only_graph(8, 0, payload));
  graph.initial_buffers.push_back({0, 0x60000, {9}});  // outside the region: stays
  relocate_direct_host_graph(graph, 0x52000);
  EXPECT_EQ(graph.schedule.allocations[0].address, 0x52000U);
  EXPECT_EQ(graph.host_outputs[0].slices[0].tile_address, 0x52000U);
  EXPECT_EQ(graph.initial_buffers[0].address, 0x52000U);
  EXPECT_EQ(graph.initial_buffers[1].address, 0x60000U);

  // The relocated payload is packaged at its new address.
  graph.initial_buffers.pop_back();
  const std::vector<std::vector<std::uint8_t>> objects = {zel_runtime::testing::runtime_object()};
  const auto app = zel_runtime::package_graph(graph, objects);
  ASSERT_OK(app);
  const auto& tile = zel_runtime::testing::tile_of(*app, 0);
  EXPECT_EQ(zel_runtime::testing::segment_bytes(*app, tile, 0x52000), payload);
}

// Every scenario packages into a whole-card application with the host page
// protocol of its bindings.
TEST_F(ScenarioGraphsTest, EveryScenarioPackages) {
  std::vector<std::pair<std::string, ExecutableGraph>> scenarios;
  scenarios.emplace_back("direct", built(host_exchange_graph(64, false, 0, false, 1)));
  scenarios.emplace_back("direct x3", built(host_exchange_graph(64, false, 0, false, 3)));
  scenarios.emplace_back("relay", built(host_exchange_graph(64, true, 0, false, 1)));
  scenarios.emplace_back("remote", built(host_exchange_graph(64, true, 1, true, 1)));
  const std::vector<std::uint8_t> payload(64, 0x5A);
  scenarios.emplace_back("d2h only", built(d2h_only_graph(64, 0, payload)));
  {
    // The initialized exchange: the relay with its input preloaded instead.
    auto graph = built(host_exchange_graph(64, true, 0, false, 1));
    // The relay's input slice gives the address. The host input is dropped and 16 words of 7 (64
    // bytes) are preloaded there, so the exchange starts from preloaded data.
    const auto slice = graph.host_inputs.at(0).slices.at(0);
    graph.host_inputs.clear();
    graph.initial_buffers.push_back({0, slice.tile_address, std::vector<std::uint32_t>(16, 7)});
    scenarios.emplace_back("initialized exchange", std::move(graph));
  }
  scenarios.emplace_back("multi-tile",
                         built(multi_tile_host_graph(64, std::vector<std::uint16_t>{3, 5, 1471})));
  scenarios.emplace_back("compute relay", built(host_compute_relay_graph()));

  const std::vector<std::vector<std::uint8_t>> objects = {zel_runtime::testing::runtime_object()};
  for (const auto& [name, graph] : scenarios) {
    SCOPED_TRACE(name);
    const auto app = zel_runtime::package_graph(graph, objects);
    ASSERT_OK(app);
    // Every application has one image per tile, 1472, indexed by physical tile.
    ASSERT_EQ(app->tiles.size(), 1472U);
    for (std::size_t i = 0; i < app->tiles.size(); ++i) {
      EXPECT_EQ(app->tiles[i].physical_tile, i);
    }
    EXPECT_EQ(app->outputs.back().name, "runtime-completion");
    // Packaging appends runtime-completion after the graph's own outputs.
    EXPECT_EQ(app->outputs.size(), graph.host_outputs.size() + 1);
    EXPECT_EQ(app->entry_points, (std::vector<zel_package::EntryPoint>{{"graph", 0, 1}}));

    // Each slice counts as one host transfer, since no slice in these scenarios crosses a host
    // page.
    std::size_t transfers = 0;
    for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
      for (const auto& binding : *bindings) {
        transfers += binding.slices.size();  // every slice here fits in one page
      }
    }
    const auto& protocol = app->host_exchange;
    EXPECT_EQ(protocol.startup_mark, 23U);
    ASSERT_EQ(protocol.calls.size(), 1U);
    EXPECT_EQ(protocol.calls[0].name, "graph");
    // For example, "direct" has 1 input and 1 output slice, so 2×2−1=3 phases, and "direct x3" has
    // 1+3=4 slices, so 7 phases.
    EXPECT_EQ(protocol.calls[0].phases, 2 * transfers - 1);
    ASSERT_FALSE(protocol.attach_order.empty());
    EXPECT_EQ(protocol.attach_order.front(), protocol.command_page);
    // The command page is attached first and is the last page: pages holds command_page+1 entries.
    EXPECT_EQ(protocol.pages.size(), protocol.command_page + 1);
    EXPECT_OK(app->validate());
  }
}

}  // namespace
}  // namespace zel_host_e2e
