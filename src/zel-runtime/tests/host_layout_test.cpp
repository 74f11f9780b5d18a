/*
 * Checks how build_static_host_layout turns a graph's host bindings into host transfers and a host
 * exchange protocol, and checks the helpers behind it. Bindings get host offsets from a cursor
 * that starts at 64 and rounds each binding up to a 64-byte boundary, inputs before outputs, while
 * their bytes pack back to back in the caller's byte image. Slices are cut at 4096-byte host
 * pages, and the command page is the first page starting at or after the cursor. Inputs whose tile
 * range ends beyond 0x54000 are moved to a low runtime range, with their real address kept as the
 * copy destination. Overflow, integer conversion and encoder failures must surface as errors.
 */
#include "zel_runtime/host_layout.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zel_platform/testing.hpp"

namespace zel_runtime {
namespace {

using testing::home_region;
using testing::one_slice;
using zel_package::HostSlice;

// Builds the layout and expects success. On failure the test is marked failed and an empty layout
// is returned, so the caller's checks fail rather than dereference an error.
StaticHostLayout layout_of(const ExecutableGraph& graph) {
  auto layout = build_static_host_layout(graph);
  EXPECT_OK(layout);
  return layout ? std::move(*layout) : StaticHostLayout{};
}

TEST(HostLayoutTest, NoBindingsGiveNoProtocol) {
  const auto layout = layout_of(testing::card_graph());
  EXPECT_TRUE(layout.inputs.empty());
  EXPECT_TRUE(layout.outputs.empty());
  // With no host bindings the protocol compares equal to a default HostExchange.
  EXPECT_EQ(layout.protocol, zel_package::HostExchange{});
}

// A binding with no slices yields no transfers, but the protocol still gets one graph call with
// zero phases.
TEST(HostLayoutTest, BindingsWithoutSlicesStillGetTheGraphCall) {
  auto graph = testing::card_graph();
  graph.host_inputs = {zel_package::Binding{"input", "u8", {0}, {}}};
  const auto layout = layout_of(graph);
  EXPECT_TRUE(layout.inputs.empty());
  const auto& protocol = layout.protocol;
  EXPECT_EQ(protocol.startup_mark, 23U);
  EXPECT_EQ(protocol.command_page, 1U);
  // The command page is listed first in the attach order, then page 0.
  EXPECT_EQ(protocol.attach_order, (std::vector<std::uint32_t>{1, 0}));
  ASSERT_EQ(protocol.calls.size(), 1U);
  EXPECT_EQ(protocol.calls[0].name, "graph");
  EXPECT_EQ(protocol.calls[0].phases, 0U);
  EXPECT_TRUE(protocol.calls[0].inputs.empty());
}

TEST(HostLayoutTest, InputAndOutputOfOneSliceEach) {
  auto graph = testing::card_graph();
  graph.host_inputs = {one_slice("input", 0, 0x53FC0, 64)};
  graph.host_outputs = {one_slice("output", 0, 0x53FC0, 64)};
  const auto layout = layout_of(graph);
  ASSERT_EQ(layout.inputs.size(), 1U);
  ASSERT_EQ(layout.outputs.size(), 1U);
  // The input sits at host offset 64. The output's base is the cursor 64 + 64 = 128, already
  // aligned.
  EXPECT_EQ(layout.inputs[0],
            (StaticHostTransfer{HostDirection::ToTile, 0, 0x53FC0, 64, 64, std::nullopt}));
  EXPECT_EQ(layout.outputs[0],
            (StaticHostTransfer{HostDirection::ToHost, 0, 0x53FC0, 128, 64, std::nullopt}));
  const auto& protocol = layout.protocol;
  EXPECT_EQ(protocol.startup_mark, 23U);
  EXPECT_EQ(protocol.command_page, 1U);
  EXPECT_EQ(protocol.command_offset, 0U);
  // The cursor ends at 192, inside page 0, so the command goes on page 1 and two pages are
  // attached.
  EXPECT_EQ(protocol.pages, (std::vector<zel_package::HostPage>{{0, 4096}, {1, 4096}}));
  EXPECT_EQ(protocol.attach_order, (std::vector<std::uint32_t>{1, 0}));
  ASSERT_EQ(protocol.calls.size(), 1U);
  const auto& call = protocol.calls[0];
  EXPECT_EQ(call.name, "graph");
  EXPECT_EQ(call.command, 0U);
  // Two transfers give three phases. The counts here and in SizesAndCountsAreChecked fit twice the
  // transfers less one.
  EXPECT_EQ(call.phases, 3U);
  // HostSlice fields read as page, offset in the page, offset in the byte image, and size.
  EXPECT_EQ(call.inputs, (std::vector<HostSlice>{{0, 64, 0, 64}}));
  EXPECT_EQ(call.outputs, (std::vector<HostSlice>{{0, 128, 0, 64}}));
  EXPECT_EQ(debug_text(layout.inputs[0].direction), "ToTile");
  EXPECT_EQ(debug_text(layout.outputs[0].direction), "ToHost");
}

TEST(HostLayoutTest, SlicesAreCutAtHostPages) {
  auto graph = testing::card_graph();
  graph.host_inputs = {one_slice("input", 0, 0x52000, 5000)};
  const auto layout = layout_of(graph);
  // 5000 bytes from host offset 64: page 0 holds 4096 - 64 = 4032 bytes and page 1 the other 968
  // at offset 0. The second transfer's tile address moves on by 4032.
  ASSERT_EQ(layout.inputs.size(), 2U);
  EXPECT_EQ(layout.inputs[0],
            (StaticHostTransfer{HostDirection::ToTile, 0, 0x52000, 64, 4032, std::nullopt}));
  EXPECT_EQ(layout.inputs[1], (StaticHostTransfer{HostDirection::ToTile, 0, 0x52000 + 4032, 4096,
                                                  968, std::nullopt}));
  EXPECT_EQ(layout.protocol.calls[0].inputs,
            (std::vector<HostSlice>{{0, 64, 0, 4032}, {1, 0, 4032, 968}}));
  EXPECT_EQ(layout.protocol.calls[0].phases, 3U);
  // The cursor ends at 64 + 5000 = 5064, inside page 1, so the command page is 2.
  EXPECT_EQ(layout.protocol.command_page, 2U);
}

TEST(HostLayoutTest, BindingsAlignInHostSpaceAndPackInTheByteImage) {
  auto graph = testing::card_graph();
  graph.host_inputs = {one_slice("a", 0, 0x53000, 100), one_slice("b", 0, 0x53100, 100)};
  const auto layout = layout_of(graph);
  ASSERT_EQ(layout.inputs.size(), 2U);
  // Binding a ends at 164, so b starts at 192. In the byte image b follows a directly, at 100.
  EXPECT_EQ(layout.inputs[0].host_offset, 64U);
  EXPECT_EQ(layout.inputs[1].host_offset, 192U);
  EXPECT_EQ(layout.protocol.calls[0].inputs,
            (std::vector<HostSlice>{{0, 64, 0, 100}, {0, 192, 100, 100}}));
}

TEST(HostLayoutTest, CommandPageFollowsTheHostCursor) {
  const auto pages_for = [](std::uint64_t extent) {
    auto graph = testing::card_graph();
    // A zero-sized slice stretches the binding's extent without a transfer.
    graph.host_inputs = {
        zel_package::Binding{"input", "u8", {}, {{0, 0x53000, 0, 4}, {0, 0x53000, extent, 0}}}};
    return layout_of(graph).protocol;
  };
  // Extent 4032 puts the cursor at exactly 4096, so page 1 is free for the command. One byte more
  // pushes the command to page 2 and attaches three pages, command page first.
  const auto at_4096 = pages_for(4096 - 64);
  EXPECT_EQ(at_4096.command_page, 1U);
  const auto at_4097 = pages_for(4097 - 64);
  EXPECT_EQ(at_4097.command_page, 2U);
  EXPECT_EQ(at_4097.pages.size(), 3U);
  EXPECT_EQ(at_4097.attach_order, (std::vector<std::uint32_t>{2, 0, 1}));
}

TEST(HostLayoutTest, InputsBeyondTheWindowAreStaged) {
  auto graph = testing::card_graph();
  graph.host_inputs = {one_slice("edge", 0, 0x54000 - 64, 64), one_slice("far", 0, 0x60000, 256),
                       one_slice("other", 2, 0x60000, 128)};
  const auto layout = layout_of(graph);
  ASSERT_EQ(layout.inputs.size(), 3U);
  // edge ends exactly at 0x54000 and stays in place. far and other end beyond it, so both move to
  // 0x50180 with their real address kept as copy_destination; tiles 0 and 2 get the same low
  // address.
  EXPECT_EQ(layout.inputs[0].tile_address, 0x54000U - 64);
  EXPECT_FALSE(layout.inputs[0].copy_destination);
  EXPECT_EQ(layout.inputs[1].tile_address, 0x50180U);
  EXPECT_EQ(layout.inputs[1].copy_destination, 0x60000U);
  EXPECT_EQ(layout.inputs[2].tile_address, 0x50180U);
  EXPECT_EQ(layout.inputs[2].copy_destination, 0x60000U);
}

TEST(HostLayoutTest, StagingAvoidsHomeRegionsOnStagedTilesOnly) {
  const auto staging_with = [](zel_compiler::Allocation allocation) {
    auto graph = testing::card_graph();
    // 64 bytes from 0x53FC4 end at 0x54004, just past the window, so the input is staged.
    graph.host_inputs = {one_slice("far", 0, 0x54004 - 64, 64)};
    graph.schedule.allocations = {allocation};
    const auto layout = layout_of(graph);
    return layout.inputs.at(0).tile_address;
  };
  // A home region at 0x50180-0x501A0 on the staged tile pushes staging to its end. One on another
  // tile, or an exchange-staging region on the staged tile, leaves staging at 0x50180.
  EXPECT_EQ(staging_with(home_region(0, 0, 0x50180, 0x20)), 0x501A0U);
  EXPECT_EQ(staging_with(home_region(0, 1, 0x50180, 0x20)), 0x50180U);  // physical 2
  auto staging = home_region(0, 0, 0x50180, 0x20);
  staging.kind = zel_compiler::AllocationKind::exchange_staging(0);
  EXPECT_EQ(staging_with(staging), 0x50180U);
}

TEST(HostLayoutTest, AllocateLowRuntimeRangeFailures) {
  zel_compiler::Schedule schedule;
  // With nothing in the way the range starts at 0x50180. A reserved span [0x50100, 0x501C0)
  // overlapping it moves the start to the span's end.
  EXPECT_EQ(*allocate_low_runtime_range(schedule, 64, {0}, {}), 0x50180U);
  const std::pair<std::uint32_t, std::uint32_t> reserved[] = {{0x50100, 0x501C0}};
  EXPECT_EQ(*allocate_low_runtime_range(schedule, 64, {0}, reserved), 0x501C0U);
  // 0x4000 bytes do not fit. 0xFFFFFFF0 bytes from 0x50180 cannot be represented in 32 bits and
  // fail as overflow.
  EXPECT_FAILS_WITH(allocate_low_runtime_range(schedule, 0x4000, {0}, {}),
                    "no exchange-window range is available for host runtime data");
  EXPECT_FAILS_WITH(allocate_low_runtime_range(schedule, 0xFFFFFFF0, {0}, {}),
                    "low runtime allocation overflow");
  schedule.allocations = {home_region(0, 5000, 0x60000, 4)};  // no physical tile
  EXPECT_FAILS_WITH(allocate_low_runtime_range(schedule, 64, {0}, {}),
                    "no exchange-window range is available for host runtime data");
}

TEST(HostLayoutTest, SizesAndCountsAreChecked) {
  EXPECT_EQ(*binding_size(zel_package::Binding{}), 0U);
  // The size is the furthest slice end, not the sum of sizes: ends 16 + 4 = 20 and 0 + 8 = 8 give
  // 20.
  EXPECT_EQ(*binding_size(zel_package::Binding{"b", "u8", {}, {{0, 0, 16, 4}, {0, 0, 0, 8}}}), 20U);
  EXPECT_FAILS_WITH(binding_size(zel_package::Binding{"b", "u8", {}, {{0, 0, UINT64_MAX, 1}}}),
                    "host binding size overflow");
  // Zero transfers give zero phases. The expected counts fit 2n - 1 for n above zero, and
  // 0x80000000 is refused as overflow.
  EXPECT_EQ(*host_transfer_phase_count(0), 0U);
  EXPECT_EQ(*host_transfer_phase_count(3), 5U);
  EXPECT_EQ(*host_transfer_phase_count(0x7FFFFFFF), 0xFFFFFFFDU);
  EXPECT_FAILS_WITH(host_transfer_phase_count(0x80000000), "host phase count overflow");

  std::vector<HostSlice> slices;
  // 200 bytes from host offset 4000 and image offset 10: 96 bytes fill page 0, and the other 104
  // start page 1 at image offset 106.
  ASSERT_OK(append_host_slices(slices, 4000, 10, 200));
  EXPECT_EQ(slices, (std::vector<HostSlice>{{0, 4000, 10, 96}, {1, 0, 106, 104}}));
  // 0xFFFFFFF0 plus 0x10 no longer fits in 32 bits.
  EXPECT_FAILS_WITH(append_host_slices(slices, 0xFFFFFFF0, 0, 0x10), "host page offset overflow");
}

TEST(HostLayoutTest, BindingFailures) {
  const auto layout_fails = [](zel_package::Binding input) {
    auto graph = testing::card_graph();
    graph.host_inputs = {std::move(input)};
    return build_static_host_layout(graph);
  };
  // Values too wide for their field fail with the platform's integer conversion error: a 33-bit
  // fifth argument, a 33-bit size, or a tile beyond 16 bits.
  const std::string conversion = zel_platform::IntConversionError{}.display();
  EXPECT_FAILS_WITH(layout_fails(one_slice("i", 0, 0x53000, 4, 0x100000000)), conversion);
  EXPECT_FAILS_WITH(layout_fails(one_slice("i", 0, 0x53000, 0x100000000)), conversion);
  EXPECT_FAILS_WITH(layout_fails(one_slice("i", 0x10000, 0x53000, 4)), conversion);
  // An offset of 0xFFFFFFF0 fits its field, but the laid-out offset overflows.
  EXPECT_FAILS_WITH(layout_fails(one_slice("i", 0, 0x53000, 4, 0xFFFFFFF0)),
                    "host binding offset overflow");
  // 0xFFFFFFF0 + 0x10 overflows the tile address range.
  EXPECT_FAILS_WITH(layout_fails(one_slice("i", 0, 0xFFFFFFF0, 0x10)),
                    "host transfer tile range overflow");
  // A packet the exchange encoder cannot express passes its error on.
  EXPECT_FAILS_WITH(layout_fails(one_slice("i", 0, 0x53001, 4)),
                    "host exchange address or length is not encodable");
}

TEST(CallInputTest, CutsTheCallersBytesToTheCallsExtent) {
  zel_package::HostCall call;
  // The two inputs cover image bytes 0-4 and 4-8, so the call's extent is 8.
  call.inputs = {{0, 64, 0, 4}, {0, 128, 4, 4}};
  const std::vector<std::uint8_t> input = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A longer input is cut to the extent as a view of the caller's bytes. The same data pointer
  // comes back, with no copy.
  const auto longer = call_input(call, input);
  ASSERT_OK(longer);
  EXPECT_EQ(longer->size(), 8U);
  EXPECT_EQ(longer->data(), input.data());
  EXPECT_OK(call_input(call, std::span(input).first(8)));
  EXPECT_FAILS_WITH(call_input(call, std::span(input).first(7)),
                    "host input is shorter than generated call range");
  // An image offset of UINT64_MAX plus one byte overflows the extent.
  call.inputs.push_back({0, 0, UINT64_MAX, 1});
  EXPECT_FAILS_WITH(call_input(call, input), "host call input range overflow");
}

}  // namespace
}  // namespace zel_runtime
