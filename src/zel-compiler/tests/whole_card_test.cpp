// Whole-card properties of the lowering on generated schedules (ring shift,
// broadcast, random permutations): every taking-part tile's program starts
// with sync 3, ends with the return word and lasts exactly the horizon; every
// other tile gets the idle row; every receiver's mux switch lands where the
// timing model puts it relative to its sender; results do not depend on hash
// order.

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_schedules.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_exchange/row_edit.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/testing.hpp"

namespace zel_compiler {
namespace {

using namespace zel_compiler::testing;

struct Generated {
  std::string name;
  Schedule schedule;
};

std::vector<Generated> generated_schedules() {
  return {
      {"ring", ring_schedule()},
      {"broadcast from tile 0", broadcast_schedule(0)},
      {"broadcast from tile 800, 4148 words", broadcast_schedule(800, 4 * 4148)},
      {"permutation, one tensor per tile", permutation_schedule(1, 1)},
      {"permutation, three tensors per tile", permutation_schedule(7, 3)},
      {"permutation, five tensors per tile, 300 bytes", permutation_schedule(42, 5, 300)},
  };
}

// Cycles from the row's sync to the start of its first send word.
std::uint32_t first_send_start(const ExchangeRow& row) {
  std::uint32_t cycles = 0;
  for (std::size_t index = 1; index < row.size(); ++index) {
    if ((row[index] & 0xF8000000u) == 0x78000000u) {
      return cycles;
    }
    cycles += zel_exchange::instruction_advance(row[index]);
  }
  ADD_FAILURE() << "sender row without a send word";
  return 0;
}

// Cycles from the row's sync to the end of its first XPIC delay (the mux switch).
std::uint32_t mux_switch_end(const ExchangeRow& row) {
  std::uint32_t cycles = 0;
  for (std::size_t index = 1; index < row.size(); ++index) {
    cycles += zel_exchange::instruction_advance(row[index]);
    if ((row[index] & 0xFC000000u) == 0x64000000u) {
      return cycles;
    }
  }
  ADD_FAILURE() << "receiver row without an XPIC delay";
  return 0;
}

TEST(WholeCardTest, ComposedProgramsFillTheHorizonAndOthersIdle) {
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  for (const Generated& generated : generated_schedules()) {
    SCOPED_TRACE(generated.name);
    const Schedule& schedule = generated.schedule;
    const auto& transfers = schedule.phases.at(0).as_exchange()->transfers;
    std::set<std::uint16_t> taking_part;
    // A multicast group's words count once, however many tiles receive them.
    std::set<std::tuple<std::uint16_t, std::uint64_t, std::uint32_t>> sends;
    std::uint64_t words = 0;
    for (const Transfer& t : transfers) {
      taking_part.insert(t.source_tile);
      taking_part.insert(t.destination_tile);
      if (sends.emplace(t.source_tile, t.tensor.value, t.bytes).second) {
        words += t.bytes / 4;
      }
    }

    const auto lowered = schedule.lower_exchanges(topology);
    ASSERT_OK(lowered);
    const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
    const std::uint64_t horizon = epoch.cost.estimated_cycles;
    EXPECT_EQ(epoch.cost.launches, 1u);
    EXPECT_EQ(epoch.cost.payload_words, words);
    EXPECT_GT(horizon, 0u);

    // Cross-tile timing of every group: each receiver's mux switch ends
    // time_to_mux + 1 cycles after its sender's first send begins.
    std::size_t receiver_rows = 0;
    for (const LoweredExchangeGroup& group : epoch.groups) {
      const std::uint32_t send_start = first_send_start(group.sender);
      const std::uint16_t source = topology.physical(group.source_tile).value();
      ASSERT_EQ(group.receivers.size(), group.destination_tiles.size());
      for (std::size_t i = 0; i < group.receivers.size(); ++i) {
        const std::uint16_t destination = topology.physical(group.destination_tiles[i]).value();
        const std::int64_t expected =
            std::int64_t{send_start} + zel_exchange::time_to_mux(source, destination) + 1;
        ASSERT_EQ(std::int64_t{mux_switch_end(group.receivers[i])}, expected)
            << "group from " << group.source_tile << " to " << group.destination_tiles[i];
      }
      receiver_rows += group.receivers.size();
    }
    EXPECT_EQ(receiver_rows, transfers.size());

    const auto programs = schedule.lower_tile_programs(topology);
    ASSERT_OK(programs);
    ASSERT_EQ(programs->size(), kCardTiles);
    std::size_t composed = 0;
    for (const LoweredTileProgram& program : *programs) {
      ASSERT_EQ(program.steps.size(), 1u);
      const auto& row = program.steps[0].as_exchange()->row;
      if (!taking_part.contains(program.tile)) {
        ASSERT_EQ(row,
                  std::vector<std::uint32_t>(idle_exchange_row.begin(), idle_exchange_row.end()))
            << "tile " << program.tile;
        continue;
      }
      ++composed;
      ASSERT_EQ(row.front(), zel_exchange::exchange_sync_word) << "tile " << program.tile;
      ASSERT_EQ(row.back(), zel_exchange::return_word) << "tile " << program.tile;
      ASSERT_EQ(std::count(row.begin(), row.end(), zel_exchange::return_word), 1)
          << "tile " << program.tile;
      ASSERT_EQ(zel_exchange::plan_event_cycles(row).value(), horizon) << "tile " << program.tile;
    }
    EXPECT_EQ(composed, taking_part.size());
    EXPECT_EQ(epoch.tile_rows.size(), taking_part.size());
  }
}

TEST(WholeCardTest, RingShiftNeedsTwoSlots) {
  const auto lowered = ring_schedule().lower_exchanges(zel_exchange::Topology::v217());
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), kCardTiles);
  // The even cycle colours with two colours: the first slot runs point to
  // point (no offset delay before the sender's send), the second after it.
  std::size_t point_to_point = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    point_to_point += first_send_start(group.sender) < 200 ? 1 : 0;
  }
  EXPECT_EQ(point_to_point, kCardTiles / 2);
}

TEST(WholeCardTest, ResultsDoNotDependOnHashOrder) {
  // Unrelated regions change the sizes (and so the iteration order) of every
  // hash table the lowering builds; the lowered result must stay the same.
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  const Schedule schedule = permutation_schedule(99, 4);
  Schedule padded = schedule;
  for (std::uint64_t extra = 0; extra < 3000; ++extra) {
    padded.allocations.insert(padded.allocations.begin(),
                              home(1'000'000'007ULL * (extra + 1),
                                   static_cast<std::uint16_t>(extra % kCardTiles), 0x60000, 4));
  }
  const auto left = schedule.lower_tile_programs(topology);
  const auto right = padded.lower_tile_programs(topology);
  ASSERT_OK(left);
  ASSERT_OK(right);
  EXPECT_TRUE(*left == *right);
  const auto again = schedule.lower_tile_programs(topology);
  ASSERT_OK(again);
  EXPECT_TRUE(*left == *again);
}

}  // namespace
}  // namespace zel_compiler
