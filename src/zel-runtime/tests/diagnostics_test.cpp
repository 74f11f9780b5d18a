/*
 * Tests that host_source_summary and supervisor_state_summary read the fake card's tile states,
 * program counters and memory and render them as one line each. Each test plants values on card
 * tiles, builds an Application with bindings or tile images, and compares the exact text. Failed
 * reads, shown with the unreachable tile 6000 or a busy debug interface, appear as error text in
 * place of the value. Tests also check that a tile stopped only for a read is left running.
 */
#include "zel_runtime/diagnostics.hpp"

#include <gtest/gtest.h>

#include "fake_run_card.hpp"

namespace zel_runtime {
namespace {

using testing::FakeRunCardTest;

// A tile beyond the register window: every debug access to it fails.
constexpr std::uint32_t unreachable_tile = 6000;
// Every failed read of tile 6000 renders as this text, wrapped the same way in both summaries.
constexpr std::string_view unreachable_text =
    "error(invalid device data: configuration offset 0x8dc00)";

// The first two values of each slice are the tile and address that label the slice in the summary,
// as in "input@0:0x50000".
zel_package::Binding binding(std::string name, std::vector<zel_package::RegionSlice> slices) {
  return zel_package::Binding{std::move(name), "u8", {}, std::move(slices)};
}

// Every image shares diagnostic address 0x58400, so the milestone words these tests plant sit four
// bytes past it, at 0x58404.
zel_package::TileImage tile_image(std::uint32_t physical_tile) {
  zel_package::TileImage image;
  image.physical_tile = physical_tile;
  image.diagnostic_address = 0x58400;
  return image;
}

class HostSourceSummaryTest : public FakeRunCardTest {};

// The runtime-completion output is left out, so an application with only that binding yields an
// empty string.
TEST_F(HostSourceSummaryTest, CompletionBindingAloneGivesAnEmptySummary) {
  zel_package::Application app;
  app.outputs.push_back(binding("runtime-completion", {{7, 0x58400, 0, 4}}));
  const auto device = open_device();
  EXPECT_EQ(host_source_summary(device, app), "");
}

// Slices appear in binding order, inputs before outputs, and each shows only its first 32-bit
// word: the 64-byte output slice on tile 3 shows just 0x00000100.
TEST_F(HostSourceSummaryTest, ShowsTheFirstWordOfEverySliceInOrder) {
  card->tiles[0].states[0] = 3;  // stopped at its trap: read directly
  card->tiles[0].memory[0x50000] = 0x2A;
  card->tiles[1].states[0] = 1;  // running: stopped for the read, then resumed
  card->tiles[1].memory[0x50004] = 0xDEADBEEF;
  card->tiles[2].states[0] = 0;  // never started: read through worker context 1
  card->tiles[2].memory[0x50008] = 7;
  card->tiles[3].memory[0x51000] = 0x100;

  zel_package::Application app;
  app.inputs.push_back(
      binding("input", {{0, 0x50000, 0, 4}, {1, 0x50004, 4, 4}, {2, 0x50008, 8, 4}}));
  app.outputs.push_back(binding("runtime-completion", {{3, 0x58400, 0, 4}}));
  app.outputs.push_back(
      binding("output", {{3, 0x51000, 0, 64}, {unreachable_tile, 0x50000, 64, 4}}));
  const auto device = open_device();

  EXPECT_EQ(host_source_summary(device, app),
            "input@0:0x50000=0x0000002a, input@1:0x50004=0xdeadbeef, "
            "input@2:0x50008=0x00000007, output@3:0x51000=0x00000100, output@6000:0x50000=" +
                std::string(unreachable_text));

  // The running tile was resumed, and the idle one read through context 1.
  EXPECT_EQ(card->tiles[1].states[0], 1U);
  // The first executed entry records the context used for the read: 0 for the supervisor stopped
  // and resumed, 1 for the idle tile.
  EXPECT_EQ(card->tiles[1].executed.front().first, 0U);
  ASSERT_FALSE(card->tiles[2].executed.empty());
  EXPECT_EQ(card->tiles[2].executed.front().first, 1U);
  // A zero run-break mask shows the read left no context held stopped.
  EXPECT_EQ(card->tiles[2].run_break, 0U);
}

class SupervisorStateSummaryTest : public FakeRunCardTest {};

// Ten tiles sit at state 3, but the list, like the pc and milestone lists, stops at eight tile
// numbers; tile 6000 adds the single error.
TEST_F(SupervisorStateSummaryTest, CountsSamplesAndShowsActiveWorkers) {
  zel_package::Application app;
  for (std::uint32_t tile = 0; tile <= 10; ++tile) {
    app.tiles.push_back(tile_image(tile));
    card->tiles[static_cast<std::uint16_t>(tile)].states[0] = 3;
    card->tiles[static_cast<std::uint16_t>(tile)].program_counters[0] = 0x4C100 + tile;
    card->tiles[static_cast<std::uint16_t>(tile)].memory[0x58404] = tile * 16;
  }
  app.tiles.push_back(tile_image(unreachable_tile));
  // Tile 4 still runs, with workers 2 and 5 stopped by exceptions.
  testing::FakeTile& running = card->tiles[4];
  running.states = {1, 0, 3, 0, 0, 3, 0};
  // The exception code sits from bit 4 upward; 13 renders as TEXCPT_EXERR and 8 as
  // TEXCPT_INVALID_ADDR.
  running.statuses[2] = 13U << 4U;  // exchange error
  running.program_counters[2] = 0x4C200;
  running.statuses[5] = 8U << 4U;  // invalid memory address
  running.program_counters[5] = 0x4C300;
  const auto device = open_device();

  EXPECT_EQ(supervisor_state_summary(device, app),
            "0=0 [], 1=1 [4], 2=0 [], 3=10 [0, 1, 2, 3, 5, 6, 7, 8], errors=1, "
            R"~(active_contexts=["4:[1, 0, 3, 0, 0, 3, 0]/[\"c2:TEXCPT_EXERR@0x4c200\", )~"
            R"~(\"c5:TEXCPT_INVALID_ADDR@0x4c300\"]"], )~"
            R"~(pc=["0:0x4c100", "1:0x4c101", "2:0x4c102", "3:0x4c103", "4:0x4c104", )~"
            R"~("5:0x4c105", "6:0x4c106", "7:0x4c107"], )~"
            R"~(milestones=["0:0x0", "1:0x10", "2:0x20", "3:0x30", "4:0x40", "5:0x50", )~"
            R"~("6:0x60", "7:0x70"])~");
  // Reading tile 4's program counter and milestone left it running.
  EXPECT_EQ(card->tiles[4].states[0], 1U);
}

// Tile 9's state still reads as 1, while every debug command on it times out, so its worker entry
// and its pc and milestone all show timeout errors.
TEST_F(SupervisorStateSummaryTest, FailedReadsAreRenderedInPlace) {
  zel_package::Application app;
  app.tiles.push_back(tile_image(unreachable_tile));
  app.tiles.push_back(tile_image(9));
  // Tile 9 is active with worker 3 stopped, but its debug commands never finish.
  card->tiles[9].states = {1, 0, 0, 3, 0, 0, 0};
  card->tiles[9].busy = true;
  const auto device = open_device();

  // The error sits inside quoted worker entries that are themselves inside a quoted context entry,
  // so its quotes appear escaped twice.
  const std::string timeout = R"~(Err(Timeout(\\\"TDI instruction\\\")))~";
  EXPECT_EQ(supervisor_state_summary(device, app),
            "0=0 [], 1=1 [9], 2=0 [], 3=0 [], errors=1, "
            R"~(active_contexts=["9:[1, 0, 0, 3, 0, 0, 0]/[\"c3:status=)~" +
                timeout + ",pc=" + timeout +
                R"~(\"]"], )~"
                R"~(pc=["6000:error(invalid device data: configuration offset 0x8dc04)", )~"
                R"~("9:error(device timeout: TDI instruction)"], )~"
                R"~(milestones=["6000:error(invalid device data: configuration offset 0x8dc00)", )~"
                R"~("9:error(device timeout: TDI instruction)"])~");
}

// With every supervisor at its trap no context is listed as active, and tile 5, with nothing
// planted at 0x58404, shows milestone 0x0.
TEST_F(SupervisorStateSummaryTest, AllTilesAtTheirTrap) {
  zel_package::Application app;
  for (std::uint32_t tile : {5U, 9U}) {
    app.tiles.push_back(tile_image(tile));
    card->tiles[static_cast<std::uint16_t>(tile)].states[0] = 3;
    card->tiles[static_cast<std::uint16_t>(tile)].program_counters[0] = 0x4C010;
  }
  card->tiles[9].memory[0x58404] = 0xABC;
  const auto device = open_device();
  EXPECT_EQ(supervisor_state_summary(device, app),
            R"~(0=0 [], 1=0 [], 2=0 [], 3=2 [5, 9], errors=0, active_contexts=[], )~"
            R"~(pc=["5:0x4c010", "9:0x4c010"], milestones=["5:0x0", "9:0xabc"])~");
}

}  // namespace
}  // namespace zel_runtime
