// Per-tile program lowering: exchange steps with composed or idle rows, compute
// steps with resolved addresses, idle compute steps, errors and copies.

#include <vector>

#include <gtest/gtest.h>

#include "test_schedules.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_compiler {
namespace {

using namespace zel_compiler::testing;

const std::vector<std::uint32_t> kIdleRow = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// Builds one add_u32 command on `tile` that writes tensor `output` and reads tensor `input` as
// both operands. Because `role` is carried into the lowered command's specialization, tests can
// use it to tell which source command a lowered step came from.
KernelCommand add(std::uint16_t tile, std::uint64_t output, std::uint64_t input,
                  const char* role = "step") {
  return KernelCommand{
      .tile = tile,
      .output = TensorId{output},
      .inputs = {TensorId{input}, TensorId{input}},
      .arguments = {},
      .specialization =
          {.operation = "add_u32", .shape = {1}, .worker_count = 1, .role = role, .alignment = 4},
      .metadata = {},
  };
}

// Every test in this fixture lowers against the same v217 topology, so tile numbers and rows are
// comparable across tests.
class TileLoweringTest : public ::testing::Test {
 protected:
  const zel_exchange::Topology topology_ = zel_exchange::Topology::v217();
};

// With relay_schedule(4), only tiles 0 and 1 are expected to take part in the single exchange.
// Each of them gets the composed row stored in the epoch's tile_rows, while tiles 2 and 3 get a
// copy of the idle row.
TEST_F(TileLoweringTest, TilesOutsideAnEpochGetTheIdleRow) {
  const Schedule schedule = relay_schedule(4);
  const auto programs = schedule.lower_tile_programs(topology_);
  ASSERT_OK(programs);
  ASSERT_EQ(programs->size(), 4u);
  // The exchanges are lowered a second time on their own so that each tile's step row can be
  // compared with the epoch's stored row; .value() throws if that lowering fails.
  const auto epochs = schedule.lower_exchanges(topology_).value().at(0).epochs;
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const LoweredTileProgram& program = programs->at(tile);
    EXPECT_EQ(program.tile, tile);
    ASSERT_EQ(program.steps.size(), 1u);
    const auto* step = program.steps[0].as_exchange();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->phase, 0u);
    EXPECT_EQ(step->epoch, 0u);
    if (tile < 2) {
      EXPECT_EQ(step->row.front(), 0x41800003u);
      EXPECT_EQ(step->row, epochs.at(0).tile_rows.at(tile));
    } else {
      EXPECT_EQ(step->row, kIdleRow);
    }
  }
}

TEST_F(TileLoweringTest, EveryTileHasOneExchangeStepPerEpoch) {
  Schedule schedule = relay_schedule(3);
  // Phase 1 has no transfers; phase 2 sends tensor 0 from tile 0 to tile 2.
  schedule.allocations.push_back(staging(0, 2, 0x58000 - 64, 64, 2));
  // An exchange phase with no transfers yields no step on any tile. So the three phases give two
  // steps per tile, numbered phase 0 and phase 2, as checked below.
  schedule.phases.push_back(Phase::exchange({}));
  schedule.phases.push_back(Phase::exchange({transfer(0, 2, 0, 64)}));
  const auto programs = schedule.lower_tile_programs(topology_);
  ASSERT_OK(programs);
  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(program.tile);
    ASSERT_EQ(program.steps.size(), 2u);
    const auto* first = program.steps[0].as_exchange();
    const auto* second = program.steps[1].as_exchange();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->phase, 0u);
    EXPECT_EQ(first->epoch, 0u);
    EXPECT_EQ(second->phase, 2u);
    EXPECT_EQ(second->epoch, 0u);
  }
  // Tile 1 takes part in the phase 0 relay but not in phase 2, so its second step is idle. Tile 2
  // is the reverse: idle in phase 0 and composed in phase 2 as the receiver of tensor 0.
  EXPECT_EQ(programs->at(1).steps[1].as_exchange()->row, kIdleRow);
  EXPECT_EQ(programs->at(2).steps[0].as_exchange()->row, kIdleRow);
  EXPECT_EQ(programs->at(2).steps[1].as_exchange()->row.front(), 0x41800003u);
}

TEST_F(TileLoweringTest, ComputeStepsResolveAddressesInCommandOrder) {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.allocations = {home(0, 1, 0x53FE0, 32), home(1, 1, 0x60000, 32),
                          home(2, 1, 0x60020, 32)};
  KernelCommand first = add(1, 1, 0, "first");
  first.arguments = {7, 9};
  first.metadata = {{"note", "a"}};
  // Tile 1 gets two commands, first and second, with tile 2's command placed between them. The
  // lowering must keep tile 1's commands in their source order.
  schedule.phases = {Phase::compute(OpId{4}, {first, add(2, 5, 5), add(1, 2, 1, "second")})};
  // Tile 2's command names regions it lacks; tile 2 is part of the schedule,
  // so the error shows that commands are lowered per tile.
  EXPECT_FAILS_WITH(schedule.lower_tile_programs(topology_),
                    "SRAM allocation failed: missing home allocation for tensor 5 on tile 2");

  // Once the command moves to a tile beyond tile_count, lowering succeeds and still returns three
  // programs. The command is dropped without error, and tile 2 then has no commands.
  std::get<Phase::Compute>(schedule.phases[0].value).commands[1].tile = 3;  // beyond tile_count
  const auto programs = schedule.lower_tile_programs(topology_);
  ASSERT_OK(programs);
  ASSERT_EQ(programs->size(), 3u);

  const auto& steps = programs->at(1).steps;
  ASSERT_EQ(steps.size(), 2u);
  const auto* one = steps[0].as_compute();
  const auto* two = steps[1].as_compute();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->command.op, OpId{4});
  EXPECT_EQ(one->command.phase, 0u);
  EXPECT_EQ(one->command.output, TensorId{1});
  // The output, tensor 1 on tile 1, resolves through home(1, 1, 0x60000, 32). The input, tensor 0,
  // resolves through home(0, 1, 0x53FE0, 32) and appears twice because add reads its input for
  // both operands.
  EXPECT_EQ(one->command.output_address, 0x60000u);
  EXPECT_EQ(one->command.input_addresses, (std::vector<std::uint32_t>{0x53FE0, 0x53FE0}));
  EXPECT_EQ(one->command.arguments, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(one->command.specialization.role, "first");
  EXPECT_EQ(one->command.metadata.at("note"), "a");
  EXPECT_EQ(two->command.output_address, 0x60020u);
  // The second command reads tensor 1 at 0x60000, which is the address the first command wrote. It
  // writes tensor 2 at 0x60020.
  EXPECT_EQ(two->command.input_addresses, (std::vector<std::uint32_t>{0x60000, 0x60000}));
  EXPECT_EQ(two->command.specialization.role, "second");

  // A tile with no commands in a compute phase still gets one idle compute step. That step carries
  // the phase's op and index, so all three programs stay aligned phase by phase.
  for (const std::size_t idle_tile : {0u, 2u}) {
    ASSERT_EQ(programs->at(idle_tile).steps.size(), 1u);
    const auto* idle = programs->at(idle_tile).steps[0].as_idle_compute();
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->op, OpId{4});
    EXPECT_EQ(idle->phase, 0u);
  }
}

TEST_F(TileLoweringTest, ComputeReadsTheStagingRegionOnlyRightAfterItsExchange) {
  // The compute relay: add on tile 1471, send to tile 274, add there.
  Schedule schedule;
  schedule.tile_count = kCardTiles;
  // Tile 274 holds tensor 1 in two regions: an exchange-staging region at 0x58000 - 32 and a home
  // region at 0x54000 - 32.
  schedule.allocations = {
      home(0, 1471, 0x54000 - 32, 4), home(1, 1471, 0x60000, 4),
      Allocation{TensorId{1}, 274, 0x58000 - 32, 4, 1, 2, AllocationKind::exchange_staging(1)},
      home(2, 274, 0x60000, 4), home(1, 274, 0x54000 - 32, 4)};
  schedule.phases = {Phase::compute(OpId{0}, {add(1471, 1, 0, "before-exchange")}),
                     Phase::exchange({transfer(1471, 274, 1, 4)}),
                     Phase::compute(OpId{1}, {add(274, 2, 1, "after-exchange")}),
                     Phase::compute(OpId{2}, {add(274, 2, 1, "later")})};
  const auto programs = schedule.lower_tile_programs(topology_);
  ASSERT_OK(programs);
  ASSERT_EQ(programs->size(), kCardTiles);
  const auto& steps = programs->at(274).steps;
  // Tile 274 has one step for each of the four phases. Phase 0 is idle because its command runs
  // only on tile 1471.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_NE(steps[0].as_idle_compute(), nullptr);
  EXPECT_EQ(steps[1].as_exchange()->row.front(), 0x41800003u);
  // The compute phase directly after the exchange reads the staging copy, while the later phase
  // reads the home copy of the same tensor.
  EXPECT_EQ(steps[2].as_compute()->command.input_addresses,
            (std::vector<std::uint32_t>{0x58000 - 32, 0x58000 - 32}));
  EXPECT_EQ(steps[3].as_compute()->command.input_addresses,
            (std::vector<std::uint32_t>{0x54000 - 32, 0x54000 - 32}));
  EXPECT_EQ(programs->at(1471).steps[0].as_compute()->command.input_addresses,
            (std::vector<std::uint32_t>{0x54000 - 32, 0x54000 - 32}));
  // Tile 5 is outside the relay, so its exchange step in phase 1 is the idle row.
  EXPECT_EQ(programs->at(5).steps[1].as_exchange()->row, kIdleRow);
}

// Both phases are invalid: six bytes is not a whole number of words, and tensor 9 has no
// allocation on tile 0. Only the exchange error is reported, which shows that exchanges are
// lowered before compute commands.
TEST_F(TileLoweringTest, ExchangeErrorsComeBeforeComputeErrors) {
  Schedule schedule = relay_schedule(2);
  std::get<Phase::Exchange>(schedule.phases[0].value).transfers[0].bytes = 6;
  schedule.phases.push_back(Phase::compute(OpId{0}, {add(0, 9, 9)}));
  EXPECT_FAILS_WITH(schedule.lower_tile_programs(topology_),
                    "invalid graph: tensor 0 exchange size is not whole words");
}

// With zero tiles the exchanges are still lowered and logged once. The per-tile info event is then
// logged with tiles set to "0".
TEST_F(TileLoweringTest, NoTilesGiveAnEmptyListAfterLoweringTheExchanges) {
  Schedule schedule = relay_schedule(0);
  {
    zel_platform::EventCapture capture;
    const auto programs = schedule.lower_tile_programs(topology_);
    ASSERT_OK(programs);
    EXPECT_TRUE(programs->empty());
    const auto info = capture.with_message("lowered per-tile programs");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, zel_platform::Level::Info);
    EXPECT_EQ(info[0].target, "zel_compiler");
    EXPECT_EQ(info[0].field("tiles"), "0");
    EXPECT_EQ(capture.with_message("lowered exchange schedule").size(), 1u);
  }
  // A zero-byte transfer makes exchange lowering fail, so the "lowered per-tile programs" event is
  // never logged. The second capture starts only after the first one's scope has ended.
  std::get<Phase::Exchange>(schedule.phases[0].value).transfers[0].bytes = 0;
  zel_platform::EventCapture capture;
  EXPECT_FAILS_WITH(schedule.lower_tile_programs(topology_),
                    "invalid graph: invalid exchange transfer");
  EXPECT_TRUE(capture.with_message("lowered per-tile programs").empty());
}

// row_for and the lowered programs must hand out copies. Editing one tile's row, even an idle row,
// must leave the epoch's stored rows and every other tile's program unchanged.
TEST_F(TileLoweringTest, RowsAreIndependentCopies) {
  const Schedule schedule = relay_schedule(4);
  const auto lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  const auto original = epoch.tile_rows;

  std::vector<std::uint32_t> composed = epoch.row_for(0);
  composed[0] = 0;
  std::vector<std::uint32_t> idle = epoch.row_for(3);
  EXPECT_EQ(idle, kIdleRow);
  idle[0] = 0;
  EXPECT_EQ(epoch.tile_rows, original);
  EXPECT_EQ(epoch.row_for(3), kIdleRow);

  auto programs = schedule.lower_tile_programs(topology_).value();
  const auto untouched = programs;
  programs[0].steps[0].as_exchange()->row[1] = 0;
  programs[2].steps[0].as_exchange()->row[0] = 0;
  EXPECT_EQ(programs[1], untouched[1]);
  EXPECT_EQ(programs[3], untouched[3]);
  EXPECT_EQ(programs[3].steps[0].as_exchange()->row, kIdleRow);
}

// A default epoch has no composed rows, so row_for returns the idle row for any tile, including
// tile 0.
TEST(IdleRowTest, IsTheSansSyncReturnRow) {
  EXPECT_EQ(std::vector<std::uint32_t>(idle_exchange_row.begin(), idle_exchange_row.end()),
            kIdleRow);
  EXPECT_EQ(LoweredExchangeEpoch{}.row_for(0), kIdleRow);
}

}  // namespace
}  // namespace zel_compiler
