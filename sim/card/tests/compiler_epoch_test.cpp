// Exchange epochs lowered by the compiler back end run on the card and move
// their bytes: three transfers between distant tiles in one epoch, then a relay
// back in a second epoch from the staging region of the first.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_sim_card::testing {
namespace {

using zel_compiler::Allocation;
using zel_compiler::AllocationKind;
using zel_compiler::Phase;
using zel_compiler::TensorId;
using zel_compiler::Transfer;

// An all-ones 64-bit value, larger than any phase number in these schedules.
constexpr std::uint64_t forever = ~std::uint64_t{0};

// Puts the tensor id in the top byte and adds k * 0x10203. For tensor 1, word 2 is 0x01000000 +
// 0x20406 = 0x01020406. From k = 255 on, the step carries into the top byte as well.
std::uint32_t value(std::uint64_t tensor, std::uint32_t k) {
  return static_cast<std::uint32_t>(tensor << 24) + k * 0x10203u;
}

/// Lowers `schedule`, boots the whole card with every tile's rows and the home
/// regions filled, and returns the card after it ran.
std::unique_ptr<CardHarness> run_schedule(const zel_compiler::Schedule& schedule) {
  // If lowering fails, the failure is reported and an unbooted card is returned, so the caller's
  // checks fail rather than crash.
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  const auto programs = schedule.lower_tile_programs(topology);
  EXPECT_TRUE(programs.has_value());
  auto card = std::make_unique<CardHarness>();
  if (!programs) {
    return card;
  }
  // Builds one row per exchange step for each tile and skips steps that are not exchanges.
  for (const zel_compiler::LoweredTileProgram& program : *programs) {
    std::vector<std::vector<std::uint32_t>> rows;
    bool active = false;
    for (const zel_compiler::LoweredTileStep& step : program.steps) {
      const auto* exchange = step.as_exchange();
      if (exchange == nullptr) {
        continue;
      }
      // A row that is empty or starts with sans_word(0) is loaded as an empty row. It still keeps
      // its place, so epoch positions line up across tiles.
      const bool idle = exchange->row.empty() || exchange->row[0] == sans_word(0);
      active = active || !idle;
      rows.push_back(idle ? std::vector<std::uint32_t>{} : exchange->row);
    }
    // Images are indexed by physical tile, so the logical tile is mapped through the topology.
    const std::uint16_t physical = *topology.physical(program.tile);
    card->images[physical] = exchange_program(rows);
  }
  // Only home regions are prefilled with value(). Staging regions start at zero, so matching words
  // there can only have come through the exchange.
  for (const Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_home()) {
      continue;
    }
    std::vector<std::uint32_t> words(allocation.size / 4);
    for (std::uint32_t k = 0; k < words.size(); ++k) {
      words[k] = value(allocation.tensor.value, k);
    }
    card->images[*topology.physical(allocation.tile)].put(allocation.address, words);
  }
  // All 1472 tiles are booted, since the transfers reach logical tile 1471.
  EXPECT_TRUE(card->boot(1472));
  return card;
}

// Checks bytes / 4 words in a logical tile's region, then that context 0 has status 0 and the
// completion word is 1.
void expect_region(CardHarness& card, std::uint16_t logical, std::uint32_t address,
                   std::uint64_t tensor, std::uint32_t bytes) {
  const std::uint16_t tile = *zel_exchange::Topology::v217().physical(logical);
  for (std::uint32_t k = 0; k < bytes / 4; ++k) {
    ASSERT_EQ(card.card().peek_word(tile, address + 4 * k), value(tensor, k))
        << "logical tile " << logical << " word " << k;
  }
  const auto status = card.status_of(tile, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0u) << "logical tile " << logical;
  EXPECT_EQ(card.card().peek_word(tile, completion_word), 1u);
}

TEST(CompilerEpoch, ThreeTransfersInOneEpoch) {
  zel_compiler::Schedule schedule;
  schedule.tile_count = 1472;
  schedule.phases.push_back(Phase::exchange({
      Transfer{0, 1, TensorId{1}, 256},
      Transfer{5, 700, TensorId{2}, 64},
      Transfer{1471, 3, TensorId{3}, 4148 * 4},
  }));
  schedule.allocations = {
      Allocation{TensorId{1}, 0, 0x50000, 256, 0, forever, AllocationKind::home()},
      Allocation{TensorId{1}, 1, 0x51000, 256, 0, forever, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{2}, 5, 0x50000, 64, 0, forever, AllocationKind::home()},
      Allocation{TensorId{2}, 700, 0x51000, 64, 0, forever, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{3}, 1471, 0x50000, 4148 * 4, 0, forever, AllocationKind::home()},
      Allocation{TensorId{3}, 3, 0x53000, 4148 * 4, 0, forever,
                 AllocationKind::exchange_staging(0)},
  };
  auto card = run_schedule(schedule);
  expect_region(*card, 1, 0x51000, 1, 256);
  expect_region(*card, 700, 0x51000, 2, 64);
  expect_region(*card, 3, 0x53000, 3, 4148 * 4);
  const CardStats stats = card->card().stats();
  // 256, 64 and 4148 * 4 bytes are 64, 16 and 4148 words.
  EXPECT_EQ(stats.exchange_words, 64u + 16u + 4148u);
  EXPECT_EQ(stats.exchange_epochs, 1u);
}

// Tensor 1 goes from tile 0 to tile 1's staging region in phase 0. In phase 1 it goes from there
// back to tile 0's second staging region at 0x52000.
TEST(CompilerEpoch, RelayBackFromTheStagingRegion) {
  zel_compiler::Schedule schedule;
  schedule.tile_count = 1472;
  schedule.phases.push_back(Phase::exchange({Transfer{0, 1, TensorId{1}, 64}}));
  schedule.phases.push_back(Phase::exchange({Transfer{1, 0, TensorId{1}, 64}}));
  schedule.allocations = {
      Allocation{TensorId{1}, 0, 0x50000, 64, 0, forever, AllocationKind::home()},
      Allocation{TensorId{1}, 1, 0x51000, 64, 0, 2, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{1}, 0, 0x52000, 64, 1, forever, AllocationKind::exchange_staging(1)},
  };
  auto card = run_schedule(schedule);
  expect_region(*card, 1, 0x51000, 1, 64);
  expect_region(*card, 0, 0x52000, 1, 64);
  // The two exchange phases make two epochs.
  EXPECT_EQ(card->card().stats().exchange_epochs, 2u);
}

}  // namespace
}  // namespace zel_sim_card::testing
