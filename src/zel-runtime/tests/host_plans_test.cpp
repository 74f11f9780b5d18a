/*
 * Checks how per-tile host-phase plans are placed and written in the plan region that starts at
 * 0x58000. place runs place_tile_host_plans for one logical tile, passing the whole transfer list
 * plus its first inputs entries as the inputs. write renders the result for one physical tile into
 * a zeroed region that runs from 0x58000 to the plan end. A tile that takes part in a transfer
 * gets its own program, packet words and a 28-byte run-table row, while a tile with no part runs
 * the three-word follower at 0x58000. The 8-byte run state follows the last table, the write
 * helpers refuse any byte outside the region, and encoder errors pass through unchanged.
 */
#include "zel_runtime/host_plans.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zel_platform/testing.hpp"
#include "zel_runtime/tile_image.hpp"

namespace zel_runtime {
namespace {

using testing::word_at;

// Logical 0 is physical 0, its own request tile; logical 1 is physical 2,
// served by request tile 0; physical 4 is its own request tile.
constexpr std::uint16_t combined = 0;
constexpr std::uint16_t target2 = 2;
constexpr std::uint16_t other4 = 4;

// Builds a host-to-tile transfer that defaults to 64 bytes at 0x53FC0, ending at the 0x54000
// window edge, with no staging copy.
StaticHostTransfer input_to(std::uint16_t tile, std::uint32_t host_offset,
                            std::uint32_t address = 0x53FC0, std::uint32_t bytes = 64) {
  return StaticHostTransfer{HostDirection::ToTile, tile, address, host_offset, bytes, std::nullopt};
}

StaticHostTransfer output_from(std::uint16_t tile, std::uint32_t host_offset) {
  return StaticHostTransfer{HostDirection::ToHost, tile, 0x53FC0, host_offset, 64, std::nullopt};
}

// A lowered program for the given logical tile with no instructions.
zel_compiler::LoweredTileProgram program_for(std::uint16_t logical) { return {logical, {}}; }

// The v217 topology, built once and shared by every call.
const zel_exchange::Topology& topology() {
  static const auto v217 = zel_exchange::Topology::v217();
  return v217;
}

// plan_end is where this tile's plans begin: with no transfers, the run state sits exactly there.
TileHostPlans place(std::uint16_t logical, std::span<const StaticHostTransfer> transfers,
                    std::size_t inputs, std::uint32_t plan_end = 0x58000) {
  auto plans = place_tile_host_plans(program_for(logical), topology(), plan_end, transfers,
                                     transfers.first(inputs));
  EXPECT_OK(plans);
  return plans ? std::move(*plans) : TileHostPlans{};
}

std::vector<std::uint8_t> write(std::uint16_t physical,
                                std::span<const StaticHostTransfer> transfers,
                                const TileHostPlans& plans) {
  // The region spans 0x58000 to plans.end and starts zeroed, so any word the writer skips reads as
  // 0.
  std::vector<std::uint8_t> region(plans.end - 0x58000, 0);
  EXPECT_OK(write_static_host_plans(
      physical, {transfers, plans.addresses, plans.packet_copies, plans.run_tables}, region));
  return region;
}

// Reads count little-endian words from a plan address, translated by the 0x58000 base.
std::vector<std::uint32_t> words_at(const std::vector<std::uint8_t>& region, std::uint32_t address,
                                    std::size_t count) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < count; ++i) {
    words.push_back(word_at(region, address - 0x58000 + 4 * i));
  }
  return words;
}

// A phase is active on its target tile and on the tile that requests for it (0 for 2), and nowhere
// else. A target beyond the host tiles is active on no tile, not even itself.
TEST(HostPlansTest, ActivityFollowsTheTargetAndRequestTiles) {
  const auto transfer = input_to(target2, 64);
  EXPECT_TRUE(host_phase_is_active(target2, transfer));
  EXPECT_TRUE(host_phase_is_active(combined, transfer));
  EXPECT_FALSE(host_phase_is_active(other4, transfer));
  const auto unreachable = input_to(0x1000, 64);
  EXPECT_FALSE(host_phase_is_active(0x1000, unreachable));
  EXPECT_FALSE(host_phase_is_active(0, unreachable));
}

TEST(HostPlansTest, WithoutHostTransfersOnlyTheRunStateRemains) {
  // With no transfers only the 8-byte run state is placed, at its start 0x58044. The plans
  // therefore end at 0x5804C, and the written region stays all zero.
  const auto plans = place(0, {}, 0, 0x58044);
  EXPECT_TRUE(plans.addresses.empty());
  EXPECT_EQ(plans.run_state, 0x58044U);
  EXPECT_EQ(plans.end, 0x5804CU);
  const auto region = write(0, {}, plans);
  EXPECT_EQ(region, std::vector<std::uint8_t>(0x4C, 0));
}

TEST(HostPlansTest, CombinedTileInput) {
  const std::vector<StaticHostTransfer> transfers = {input_to(combined, 64)};
  const auto phase = host_phase_instructions(combined, transfers[0], 0x50000);
  ASSERT_OK(phase);
  ASSERT_TRUE(phase->packet_words.has_value());
  EXPECT_EQ(phase->packet_words->at(0), 1U);
  EXPECT_EQ(phase->packet_words->at(1), 0U);
  const auto words = static_cast<std::uint32_t>(phase->packet_words->size());
  const auto program_bytes = static_cast<std::uint32_t>(phase->instructions.size() * 4);

  const auto plans = place(0, transfers, 1);
  // The tile's own program goes at 0x58010, past the follower slot at 0x58000, which stays zero on
  // this tile.
  EXPECT_EQ(plans.addresses, (std::vector<std::uint32_t>{0x58010}));
  // Packet words follow the program at the next 4-byte boundary, then the table's single 28-byte
  // row, then the run state, which ends 8 bytes later.
  const std::uint32_t source = align_up(0x58010 + program_bytes, 4);
  ASSERT_TRUE(plans.packet_copies[0].has_value());
  EXPECT_EQ(*plans.packet_copies[0], (HostPacketCopy{source, 0x50000, words}));
  const std::uint32_t table = source + 4 * words;
  EXPECT_EQ(plans.run_tables[0], table);
  EXPECT_EQ(plans.run_state, table + 28);
  EXPECT_EQ(plans.end, table + 36);

  const auto region = write(combined, transfers, plans);
  EXPECT_EQ(words_at(region, 0x58000, 3), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(words_at(region, 0x58010, phase->instructions.size()), phase->instructions);
  EXPECT_EQ(words_at(region, source, words), *phase->packet_words);
  // The row holds the program address, three zero words for a transfer with no staging copy, the
  // packet destination, the packet-word source and the word count.
  EXPECT_EQ(words_at(region, table, 7),
            (std::vector<std::uint32_t>{0x58010, 0, 0, 0, 0x50000, source, words}));

  // Every other tile runs the follower, written once at the shared address.
  const auto idle = place(1, transfers, 1);
  EXPECT_EQ(idle.addresses, (std::vector<std::uint32_t>{0x58000}));
  EXPECT_FALSE(idle.packet_copies[0]);
  EXPECT_FALSE(idle.run_tables[0]);
  // The follower's three words at 0x58000 end at 0x5800C, where the run state goes.
  EXPECT_EQ(idle.run_state, 0x5800CU);
  const auto idle_region = write(target2, transfers, idle);
  EXPECT_EQ(words_at(idle_region, 0x58000, 3),
            (std::vector<std::uint32_t>(follower_program.begin(), follower_program.end())));

  // With the transfers verified up front the follower is written directly,
  // with the same bytes.
  ASSERT_OK(verify_host_transfers(transfers));
  std::vector<std::uint8_t> verified(idle.end - 0x58000, 0);
  ASSERT_OK(write_static_host_plans(
      target2, {transfers, idle.addresses, idle.packet_copies, idle.run_tables}, verified, true));
  EXPECT_EQ(verified, idle_region);
}

TEST(HostPlansTest, SeparateRequestTileCopiesToThePacketBase) {
  const std::vector<StaticHostTransfer> transfers = {input_to(target2, 64)};
  const auto target = place(1, transfers, 1);
  const auto request = place(0, transfers, 1);
  ASSERT_TRUE(target.packet_copies[0] && request.packet_copies[0]);
  // The target copies its packet to 0x50008 and the request tile to 0x50000. Each runs a table
  // with one row, which puts the run state 28 bytes after the table.
  EXPECT_EQ(target.packet_copies[0]->destination, 0x50008U);
  EXPECT_EQ(request.packet_copies[0]->destination, 0x50000U);
  EXPECT_TRUE(target.run_tables[0] && request.run_tables[0]);
  EXPECT_EQ(target.run_state, *target.run_tables[0] + 28);
  EXPECT_EQ(request.run_state, *request.run_tables[0] + 28);
}

TEST(HostPlansTest, StagedInputRowsCarryTheCopyOnTheTargetOnly) {
  auto staged = input_to(target2, 64, 0x50180, 256);
  staged.copy_destination = 0x60000;
  const std::vector<StaticHostTransfer> transfers = {staged};
  const auto target = place(1, transfers, 1);
  const auto target_region = write(target2, transfers, target);
  // On the target, the row carries the program address, the copy destination 0x60000, the staged
  // tile address 0x50180, the value 64 and the packet destination.
  const auto target_row = words_at(target_region, *target.run_tables[0], 7);
  EXPECT_EQ(std::vector<std::uint32_t>(target_row.begin(), target_row.begin() + 5),
            (std::vector<std::uint32_t>{target.addresses[0], 0x60000, 0x50180, 64, 0x50008}));

  const auto request = place(0, transfers, 1);
  const auto request_region = write(combined, transfers, request);
  const auto request_row = words_at(request_region, *request.run_tables[0], 7);
  // On the request tile the three copy words stay zero.
  EXPECT_EQ(std::vector<std::uint32_t>(request_row.begin() + 1, request_row.begin() + 5),
            (std::vector<std::uint32_t>{0, 0, 0, 0x50000}));
}

TEST(HostPlansTest, RunsNeverSpanInputsAndOutputs) {
  const std::vector<StaticHostTransfer> transfers = {
      input_to(target2, 64), input_to(target2, 128), input_to(other4, 192),
      output_from(target2, 256), output_from(target2, 320)};
  // Logical 1 is physical 2. Inputs 0 and 1 form one run and outputs 3 and 4 another, each with a
  // table at its first transfer; input 2 targets tile 4 and is inactive here.
  const auto plans = place(1, transfers, 3);
  EXPECT_TRUE(plans.run_tables[0]);
  EXPECT_FALSE(plans.run_tables[1]);
  EXPECT_FALSE(plans.run_tables[2]);
  EXPECT_TRUE(plans.run_tables[3]);
  EXPECT_FALSE(plans.run_tables[4]);
  EXPECT_EQ(plans.addresses[2], 0x58000U);
  // Each table has two 28-byte rows, so the output table starts 56 bytes after the input table,
  // and the run state 56 bytes after that.
  EXPECT_EQ(*plans.run_tables[3], *plans.run_tables[0] + 56);
  EXPECT_EQ(plans.run_state, *plans.run_tables[3] + 56);

  const auto region = write(target2, transfers, plans);
  for (const std::size_t k : {0, 1, 3, 4}) {
    const std::uint32_t table = k < 3 ? *plans.run_tables[0] : *plans.run_tables[3];
    // Row k sits at 28 * (k % 3) within its table: rows 0 and 1 hold inputs 0 and 1, and rows 0
    // and 1 of the second table hold outputs 3 and 4.
    const auto row = words_at(region, table + 28 * static_cast<std::uint32_t>(k % 3), 7);
    EXPECT_EQ(row[0], plans.addresses[k]);
    EXPECT_EQ(row[5], plans.packet_copies[k]->source);
  }
  // The inactive input runs the follower, written at its shared address.
  EXPECT_EQ(words_at(region, 0x58000, 3),
            (std::vector<std::uint32_t>(follower_program.begin(), follower_program.end())));
}

TEST(HostPlansTest, SplitRunsGetOneTableEach) {
  const std::vector<StaticHostTransfer> transfers = {input_to(target2, 64), input_to(other4, 128),
                                                     input_to(target2, 192)};
  // The inactive input between them splits tile 2's inputs into two runs. The second table follows
  // the first table's single 28-byte row.
  const auto plans = place(1, transfers, 3);
  ASSERT_TRUE(plans.run_tables[0] && plans.run_tables[2]);
  EXPECT_FALSE(plans.run_tables[1]);
  EXPECT_EQ(*plans.run_tables[2], *plans.run_tables[0] + 28);
}

TEST(HostPlansTest, IdenticalBlocksAreShared) {
  // On the request tile both phases send the same bitmap with the same program.
  const std::vector<StaticHostTransfer> transfers = {input_to(target2, 64), input_to(target2, 128)};
  const auto request = place(0, transfers, 2);
  EXPECT_EQ(request.addresses[0], request.addresses[1]);
  EXPECT_EQ(request.packet_copies[0]->source, request.packet_copies[1]->source);
  // On the target tile the programs match but the headers (packet words) differ.
  const auto target = place(1, transfers, 2);
  EXPECT_EQ(target.addresses[0], target.addresses[1]);
  EXPECT_NE(target.packet_copies[0]->source, target.packet_copies[1]->source);
}

TEST(HostPlansTest, PacketBlocksStayBelowTheClosePacket) {
  // These cases put the limit at a block end of 0x50160. 0x50008 + 0x158 fits, while 0x50008 +
  // 0x15C and 0x50000 + 0x164 both end at 0x50164 and fail, with the size reported in decimal.
  EXPECT_OK(check_host_packet_block(3, 0x50008, 0x158));
  EXPECT_FAILS_WITH(check_host_packet_block(3, 0x50008, 0x15C),
                    "host phase 3 packet block of 348 bytes exceeds the packet area");
  EXPECT_FAILS_WITH(check_host_packet_block(0, 0x50000, 0x164),
                    "host phase 0 packet block of 356 bytes exceeds the packet area");
}

TEST(HostPlansTest, EncoderErrorsPassThrough) {
  // A tile beyond the host tiles has no host programs.
  const std::vector<StaticHostTransfer> transfers = {input_to(0x1000, 64)};
  EXPECT_FAILS_WITH(host_phase_instructions(0, transfers[0], 0x50000),
                    "host exchange address or length is not encodable");
  EXPECT_FAILS_WITH(verify_host_transfers(transfers),
                    "host exchange address or length is not encodable");
  // Writing also fails on the same transfer, even with empty copies and tables.
  std::vector<std::uint8_t> region(16, 0);
  const std::vector<std::uint32_t> addresses = {0x58000};
  const std::vector<std::optional<HostPacketCopy>> copies(1);
  const std::vector<std::optional<std::uint32_t>> tables(1);
  EXPECT_FAILS_WITH(write_static_host_plans(0, {transfers, addresses, copies, tables}, region),
                    "host exchange address or length is not encodable");
}

TEST(HostPlansTest, PlacementSumsAreChecked) {
  const std::vector<StaticHostTransfer> transfers = {input_to(combined, 64)};
  // Placement starting at 0xFFFFFFF8 overflows once a transfer's plan is added. With no transfers,
  // 0xFFFFFFFC leaves no room for the 8-byte run state.
  const auto with_transfer =
      place_tile_host_plans(program_for(0), topology(), 0xFFFFFFF8, transfers, transfers);
  EXPECT_FAILS_WITH(with_transfer, "static host plan address overflow");
  const auto without = place_tile_host_plans(program_for(0), topology(), 0xFFFFFFFC, {}, {});
  EXPECT_FAILS_WITH(without, "static host run state address overflow");
  // Logical tiles run from 0 to 1471, so 1472 is refused.
  EXPECT_FAILS_WITH(place_tile_host_plans(program_for(1472), topology(), 0x58000, {}, {}),
                    "logical tile 1472 is out of range");
}

TEST(WritePlanBytesTest, StaysInsideThePlanRegion) {
  // The region covers 0x58000 to 0x58010. 0x57FFC starts before it, 0x5800D + 4 ends one byte past
  // it, and 0x5800C fills the last word exactly, little-endian.
  std::vector<std::uint8_t> region(16, 0);
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  EXPECT_FAILS_WITH(write_plan_bytes(region, 0x57FFC, bytes),
                    "static plan address precedes plan region");
  EXPECT_FAILS_WITH(write_plan_bytes(region, 0x5800D, bytes),
                    "static plan exceeds reserved plan region");
  ASSERT_OK(write_plan_bytes(region, 0x5800C, bytes));
  EXPECT_EQ(word_at(region, 12), 0x04030201U);
}

TEST(WritePlanWordsTest, WritesWhatTheirBytesWould) {
  const std::vector<std::uint32_t> words = {0x04030201, 0xA0B0C0D0};
  struct Case {
    std::uint32_t address;
    const char* error;  // nullptr: the write succeeds
  };
  // Both regions start as 0xEE, so equality after a refused write shows that both paths leave the
  // same bytes behind. 0x58009 + 8 ends one byte past the region, and 0x58008 + 8 fits exactly.
  for (const auto& [address, error] : {Case{0x57FFC, "static plan address precedes plan region"},
                                       Case{0x58009, "static plan exceeds reserved plan region"},
                                       Case{0x58000, nullptr}, Case{0x58008, nullptr}}) {
    SCOPED_TRACE(address);
    std::vector<std::uint8_t> from_words(16, 0xEE);
    std::vector<std::uint8_t> from_bytes(16, 0xEE);
    const auto written = write_plan_words(from_words, address, words);
    const auto expected = write_plan_bytes(from_bytes, address, words_to_bytes(words));
    if (error != nullptr) {
      EXPECT_FAILS_WITH(written, error);
      EXPECT_FAILS_WITH(expected, error);
    } else {
      ASSERT_OK(written);
      ASSERT_OK(expected);
    }
    EXPECT_EQ(from_words, from_bytes);
  }
}

}  // namespace
}  // namespace zel_runtime
