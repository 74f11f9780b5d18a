// Exchange lowering: the relay example word for word, grouping, colouring and
// staging order, the failure messages in their order, and the events.

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_schedules.hpp"
#include "zel_compiler/exchange_lowering.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_exchange/row_edit.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/wyrand.hpp"

namespace zel_compiler {
namespace {

using namespace zel_compiler::testing;
using zel_exchange::delay;
using zel_exchange::delay_pic;
using zel_exchange::delay_xpic;
using zel_exchange::sync;

// Every test lowers against the one topology built by Topology::v217().
class ExchangeLoweringTest : public ::testing::Test {
 protected:
  const zel_exchange::Topology topology_ = zel_exchange::Topology::v217();
};

// tile_rows holds plain word vectors, so the expected composed rows are built as one.
std::vector<std::uint32_t> words(std::initializer_list<std::uint32_t> list) { return list; }

// The byte address the row's first send reads from.
std::uint32_t first_send_address(const ExchangeRow& row) {
  for (const std::uint32_t word : row) {
    // A send word is recognised by its top five bits. Bits 3..20 hold a word address, and shifting
    // it left by 2 gives bytes, matching send(..., address >> 2) in the expected rows.
    if ((word & 0xF8000000u) == 0x78000000u) {
      return ((word >> 3) & 0x3FFFFu) << 2;
    }
  }
  // This is a non-fatal failure, so the caller's comparison also runs and reports against 0.
  ADD_FAILURE() << "row without a send word";
  return 0;
}

TEST_F(ExchangeLoweringTest, ExchangeRelayLowersWordForWord) {
  // H is the 64-byte home region at the top of tile 0's host window. S is the 64-byte staging
  // region on tile 1 that receives it. The receive word encodes S as a word offset from 0x50000.
  constexpr std::uint32_t H = 0x54000 - 64;
  constexpr std::uint32_t S = 0x58000 - 64;
  constexpr std::uint32_t receive = delay_pic(35, 0, (S - 0x50000) >> 2) | 0x14000;

  // Events emitted by the lowering below are read back from this capture at the end of the test.
  zel_platform::EventCapture capture;
  const auto lowered = relay_schedule().lower_exchanges(topology_);
  ASSERT_OK(lowered);
  ASSERT_EQ(lowered->size(), 1u);
  const LoweredExchangePhase& phase = lowered->front();
  EXPECT_EQ(phase.phase, 0u);
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs.front();

  // G0 (0 -> 1) is coloured first and runs point to point at offset 0; G1
  // (1 -> 0) runs 187 cycles later on the multicast path, sending the copy G0
  // delivered.
  ASSERT_EQ(epoch.groups.size(), 2u);
  const LoweredExchangeGroup& g0 = epoch.groups[0];
  EXPECT_EQ(g0.source_tile, 0);
  EXPECT_EQ(g0.destination_tiles, std::vector<std::uint16_t>{1});
  EXPECT_EQ(g0.tensor, TensorId{0});
  EXPECT_EQ(g0.bytes, 64u);
  EXPECT_EQ(g0.addressing, ExchangeAddressing::Absolute);
  // G0's sender ends at cycle 156. Its receiver on tile 1 ends at 186, the point from which G1's
  // own rows start their work through delay(186).
  EXPECT_EQ(g0.sender, row({sync(3), delay(139), send(15, 1, H >> 2), kRet}));
  ASSERT_EQ(g0.receivers.size(), 1u);
  EXPECT_EQ(g0.receivers[0], row({sync(3), delay_xpic(112, 0, 0), delay_xpic(15, 0, 0x640), receive,
                                  delay(20), kRet}));
  EXPECT_EQ(zel_exchange::plan_event_cycles(g0.sender).value(), 156u);
  EXPECT_EQ(zel_exchange::plan_event_cycles(g0.receivers[0]).value(), 186u);

  const LoweredExchangeGroup& g1 = epoch.groups[1];
  EXPECT_EQ(g1.source_tile, 1);
  EXPECT_EQ(g1.destination_tiles, std::vector<std::uint16_t>{0});
  EXPECT_EQ(g1.sender, row({sync(3), delay(186), delay(28), send(15, 1, S >> 2), kRet}));
  ASSERT_EQ(g1.receivers.size(), 1u);
  EXPECT_EQ(g1.receivers[0], row({sync(3), delay(186), delay_xpic(0, 0, 2),
                                  delay_xpic(15, 0, 0x640), receive, delay(20), kRet}));
  EXPECT_EQ(zel_exchange::plan_event_cycles(g1.sender).value(), 232u);
  EXPECT_EQ(zel_exchange::plan_event_cycles(g1.receivers[0]).value(), 261u);

  ASSERT_EQ(epoch.tile_rows.size(), 2u);
  // Tile 0 runs G0's sender, then G1's receive part. delay(30) bridges the send's end at 156 to
  // 186, so 156 + 30 = 186.
  EXPECT_EQ(epoch.tile_rows.at(0),
            words({sync(3), delay(139), send(15, 1, H >> 2), delay(30), delay_xpic(0, 0, 2),
                   delay_xpic(15, 0, 0x640), receive, delay(20), kRet}));
  // Tile 1 is the reverse: G0's receive part first, then G1's send, then padding to the horizon.
  EXPECT_EQ(epoch.tile_rows.at(1),
            words({sync(3), delay_xpic(112, 0, 0), delay_xpic(15, 0, 0x640), receive, delay(20),
                   delay(0), delay(28), send(15, 1, S >> 2), delay(28), kRet}));
  // Every composed row is padded to the same 261-cycle horizon, which is the end of G1's receiver
  // and the latest event in the epoch.
  for (const auto& [tile, program] : epoch.tile_rows) {
    EXPECT_EQ(zel_exchange::plan_event_cycles(program).value(), 261u) << "tile " << tile;
  }

  // Each 64-byte group carries 16 words, and 2 x 16 = 32. The single epoch's cost is also the
  // whole phase's cost.
  const ExchangeCost expected_cost{.launches = 1, .estimated_cycles = 261, .payload_words = 32};
  EXPECT_EQ(epoch.cost, expected_cost);
  EXPECT_EQ(phase.cost, expected_cost);

  const auto group_events = capture.with_message("lowered multicast rows");
  ASSERT_EQ(group_events.size(), 2u);
  EXPECT_EQ(group_events[0].level, zel_platform::Level::Debug);
  EXPECT_EQ(group_events[0].target, "zel_compiler");
  EXPECT_EQ(group_events[0].field("source"), "0");
  EXPECT_EQ(group_events[0].field("destinations"), "[1]");
  // Addresses in events are rendered in decimal inside brackets, one per destination.
  EXPECT_EQ(group_events[0].field("destination_addresses"), std::to_string(S).insert(0, "[") + "]");
  EXPECT_TRUE(group_events[0].field("sender").has_value());
  EXPECT_TRUE(group_events[0].field("receivers").has_value());
  EXPECT_EQ(group_events[1].field("source"), "1");

  const auto composed = capture.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].level, zel_platform::Level::Debug);
  EXPECT_EQ(composed[0].field("horizon"), "261");
  // Rows in the composed event are written as decimal word lists keyed by tile.
  EXPECT_TRUE(composed[0].field("tile_rows").value().starts_with("{0: [1098907651, "));

  const auto summary = capture.with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].level, zel_platform::Level::Info);
  EXPECT_EQ(summary[0].target, "zel_compiler");
  EXPECT_EQ(summary[0].field("phases"), "1");
  EXPECT_EQ(summary[0].field("launches"), "1");
}

// The names are collected in the captured order, so the test also checks the order in which fields
// were emitted.
std::vector<std::string> field_names(const zel_platform::CapturedEvent& event) {
  std::vector<std::string> names;
  for (const auto& [name, value] : event.fields) {
    names.push_back(name);
  }
  return names;
}

// This renders words as "[a, b, ...]" in decimal, the same format the events use for rows.
std::string decimal_words(std::span<const std::uint32_t> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::to_string(words[i]);
  }
  return out + "]";
}

TEST_F(ExchangeLoweringTest, EventsCarryTheirFieldsInOrderWithDecimalRows) {
  zel_platform::EventCapture capture;
  const auto lowered = relay_schedule().lower_exchanges(topology_);
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);

  const auto groups = capture.with_message("lowered multicast rows");
  ASSERT_EQ(groups.size(), 2u);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(field_names(groups[i]),
              (std::vector<std::string>{"source", "destinations", "destination_addresses", "sender",
                                        "receivers"}));
    EXPECT_EQ(groups[i].field("sender"), decimal_words(epoch.groups[i].sender));
    // receivers is a list of rows, and here it holds one row for the single destination.
    EXPECT_EQ(groups[i].field("receivers"),
              "[" + decimal_words(epoch.groups[i].receivers.at(0)) + "]");
  }

  const auto composed = capture.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(field_names(composed[0]), (std::vector<std::string>{"horizon", "tile_rows"}));
  // tile_rows renders as a map in ascending tile order.
  EXPECT_EQ(composed[0].field("tile_rows"), "{0: " + decimal_words(epoch.tile_rows.at(0)) +
                                                ", 1: " + decimal_words(epoch.tile_rows.at(1)) +
                                                "}");

  const auto summary = capture.with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(field_names(summary[0]), (std::vector<std::string>{"phases", "launches"}));
}

TEST_F(ExchangeLoweringTest, RelayWithoutAnyHomeRegionIsAStagingCycle) {
  Schedule schedule = relay_schedule();
  // Without it, tile 0 can only send the copy G1 delivers, while G1's source, tile 1, only gets
  // its copy from G0. Neither slot can run first.
  schedule.allocations.erase(schedule.allocations.begin());  // the home region on tile 0
  EXPECT_FAILS_WITH(schedule.lower_exchanges(topology_),
                    "invalid graph: exchange staging dependencies contain a cycle");
}

TEST_F(ExchangeLoweringTest, FailureMessagesInTheirOrder) {
  struct Case {
    const char* what;
    Schedule schedule;
    const char* message;
  };
  // Each case copies the relay schedule and applies one change. exchange_of gives the transfers of
  // phase 0 by reference so the lambdas can edit them.
  auto with = [](auto change) {
    Schedule schedule = relay_schedule();
    change(schedule);
    return schedule;
  };
  auto exchange_of = [](Schedule& schedule) -> std::vector<Transfer>& {
    return std::get<Phase::Exchange>(schedule.phases[0].value).transfers;
  };
  const std::vector<Case> cases = {
      {"topology too small, checked before everything", with([&](Schedule& s) {
         // A tile count beyond the topology's is reported first, ahead of the zero-byte transfer
         // that is planted alongside it.
         s.tile_count = 1473;
         exchange_of(s)[0].bytes = 0;
       }),
       "invalid graph: exchange topology has too few tiles"},
      {"topology too small without exchange phases",
       [] {
         Schedule s;
         s.tile_count = 1473;
         return s;
       }(),
       "invalid graph: exchange topology has too few tiles"},
      {"a tile sending to itself",
       with([&](Schedule& s) { exchange_of(s)[1].destination_tile = 1; }),
       "invalid graph: invalid exchange transfer"},
      {"zero bytes", with([&](Schedule& s) { exchange_of(s)[1].bytes = 0; }),
       "invalid graph: invalid exchange transfer"},
      {"one tensor region targeted twice",
       with([&](Schedule& s) { exchange_of(s).push_back(transfer(2, 1, 0, 64)); }),
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"transfer checks come before the staging order", with([&](Schedule& s) {
         // Removing the home region alone yields the staging cycle. The self transfer added next
         // is reported instead, because transfer checks run first.
         s.allocations.erase(s.allocations.begin());
         exchange_of(s).push_back(transfer(0, 0, 0, 64));
       }),
       "invalid graph: invalid exchange transfer"},
      {"staging order comes before word sizes", with([&](Schedule& s) {
         s.allocations.erase(s.allocations.begin());
         exchange_of(s)[0].bytes = 6;
       }),
       "invalid graph: exchange staging dependencies contain a cycle"},
      {"6 bytes pass validation, then are not whole words", with([&](Schedule& s) {
         // validate_transfers accepts 6 bytes (see ValidateTransfersTest). Only the later
         // word-size check rejects them, and it names the tensor.
         exchange_of(s)[0].bytes = 6;
         exchange_of(s)[1].bytes = 6;
       }),
       "invalid graph: tensor 0 exchange size is not whole words"},
      {"destination with a home region and a staging region of another phase only",
       with([&](Schedule& s) {
         // Tile 1 keeps a home region and a staging region, but the staging one belongs to phase
         // 1. A destination of phase 0 needs a staging region of phase 0, so this fails.
         s.allocations[1] = staging(0, 1, 0x58000 - 64, 64, 1);
         s.allocations.push_back(home(0, 1, 0x54000 - 64, 64));
       }),
       "SRAM allocation failed: missing staging allocation for tensor 0 on tile 1"},
      {"source region smaller than the transfer",
       with([&](Schedule& s) { s.allocations[0].size = 32; }),
       "SRAM allocation failed: tensor 0 exchange of 64 bytes exceeds its 32-byte region on tile "
       "0"},
      {"staging region smaller than the transfer",
       with([&](Schedule& s) { s.allocations[1].size = 60; }),
       "SRAM allocation failed: tensor 0 exchange of 64 bytes exceeds its 60-byte region on tile "
       "1"},
      {"the return transfer's source region is the received copy",
       with([&](Schedule& s) { s.allocations[2].size = 16; }),
       "SRAM allocation failed: tensor 0 exchange of 64 bytes exceeds its 16-byte region on tile "
       "0"},
      {"word count beyond the encoder's range", with([&](Schedule& s) {
         // Every region is made large enough and placed at one address, so no size check stops the
         // lowering. 4 x 4149 bytes is 4149 words, one past the encoder's 4148.
         for (Allocation& a : s.allocations) {
           a.address = 0x50000;
           a.size = 4 * 4149;
         }
         exchange_of(s)[0].bytes = 4 * 4149;
         exchange_of(s)[1].bytes = 4 * 4149;
       }),
       "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
      {"a source tile the topology lacks",
       [] {
         Schedule s;
         // validate_transfers does not compare tiles with tile_count. Tile 1500 is rejected only
         // when it is mapped through the topology.
         s.tile_count = 2;
         s.allocations = {home(0, 1500, 0x54000 - 64, 64), staging(0, 1, 0x58000 - 64, 64, 0)};
         s.phases = {Phase::exchange({transfer(1500, 1, 0, 64)})};
         return s;
       }(),
       "exchange lowering failed: logical tile 1500 is out of range"},
      {"a staging region outside the receive window",
       with([&](Schedule& s) { s.allocations[1].address = 0x4F000; }),
       "exchange lowering failed: tile address 0x4f000 is not encodable"},
  };
  // This also covers the staging region at 0x4F000, below the 0x50000 base that receive addresses
  // are encoded from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FAILS_WITH(c.schedule.lower_exchanges(topology_), c.message);
  }
}

TEST_F(ExchangeLoweringTest, LaterSlotOffsetBeyondTheDelayRangeFails) {
  // One source sends many 4148-word tensors to one tile: every group conflicts,
  // so each gets its own slot and the offsets climb past 0x80000 cycles.
  Schedule schedule;
  // Every group shares source tile 0, so all 130 conflict and take one slot each. Their payloads
  // total 130 x 4148 = 539240 words, against 0x80000 = 524288.
  schedule.tile_count = 2;
  std::vector<Transfer> transfers;
  for (std::uint64_t tensor = 0; tensor < 130; ++tensor) {
    // The addresses repeat across tensors; this case depends only on the slot offsets.
    schedule.allocations.push_back(home(tensor, 0, 0x60000, 4 * 4148));
    schedule.allocations.push_back(staging(tensor, 1, 0x50000, 4 * 4148, 0));
    transfers.push_back(transfer(0, 1, tensor, 4 * 4148));
  }
  schedule.phases = {Phase::exchange(std::move(transfers))};
  EXPECT_FAILS_WITH(schedule.lower_exchanges(topology_),
                    "exchange lowering failed: exchange schedule is not encodable: plan offset "
                    "range");
}

TEST_F(ExchangeLoweringTest, SourceWithoutTheTensorIsACycleNotAMissingSource) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Tile 2 holds no copy of tensor 0, and nothing in the epoch delivers one. The staging order
  // finds no ready slot and reports a cycle.
  schedule.allocations = {staging(0, 3, 0x58000 - 64, 64, 0)};
  schedule.phases = {Phase::exchange({transfer(2, 3, 0, 64)})};
  EXPECT_FAILS_WITH(schedule.lower_exchanges(topology_),
                    "invalid graph: exchange staging dependencies contain a cycle");

  // Two tiles each waiting for the other's delivery.
  schedule.allocations = {staging(0, 3, 0x58000 - 64, 64, 0), staging(1, 2, 0x58000 - 64, 64, 0),
                          staging(0, 2, 0x58000 - 128, 64, 0), staging(1, 3, 0x58000 - 128, 64, 0)};
  // Each group's source only has a staging region, waiting for a delivery no ready slot makes. The
  // two conflicting slots can never start.
  schedule.phases = {Phase::exchange({transfer(2, 3, 0, 64), transfer(3, 2, 1, 64)})};
  EXPECT_FAILS_WITH(schedule.lower_exchanges(topology_),
                    "invalid graph: exchange staging dependencies contain a cycle");
}

TEST_F(ExchangeLoweringTest, OneSourceTensorAndSizeBecomeOneMulticastGroup) {
  Schedule schedule;
  schedule.tile_count = 8;
  schedule.allocations = {home(0, 0, 0x54000 - 64, 64), staging(0, 5, 0x58000 - 64, 64, 0),
                          staging(0, 3, 0x58000 - 128, 64, 0)};
  schedule.phases = {Phase::exchange({transfer(0, 5, 0, 64), transfer(0, 3, 0, 64)})};
  const auto lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups[0];
  // Destinations are kept sorted, so receivers[0] belongs to tile 3 and receivers[1] to tile 5.
  EXPECT_EQ(group.destination_tiles, (std::vector<std::uint16_t>{3, 5}));
  ASSERT_EQ(group.receivers.size(), 2u);

  // The multicast rows, patched with each destination's own region.
  const std::vector<std::uint16_t> destinations = {3, 5};
  // The multicast plan carries 64 / 4 = 16 words. Each receiver is patched with its own
  // destination's staging address.
  auto plan = topology_.multicast(0, destinations, 16, 0).value();
  ASSERT_OK(zel_exchange::patch_sender_address(plan.sender, 0x54000 - 64));
  ASSERT_OK(zel_exchange::patch_receiver_address(plan.receivers[0], 0x58000 - 128));
  ASSERT_OK(zel_exchange::patch_receiver_address(plan.receivers[1], 0x58000 - 64));
  EXPECT_EQ(group.sender, plan.sender);
  EXPECT_EQ(group.receivers, plan.receivers);
  // The source and both destinations each get a composed row. The payload is counted once per
  // group, so it is 16 words, not 32.
  EXPECT_EQ(epoch.tile_rows.size(), 3u);
  EXPECT_EQ(epoch.cost.payload_words, 16u);
}

TEST_F(ExchangeLoweringTest, DifferentSizesFormConflictingGroupsAndTheLaterRunsFirst) {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.allocations = {home(0, 0, 0x54000 - 64, 64), staging(0, 1, 0x58000 - 64, 64, 0),
                          staging(0, 2, 0x58000 - 64, 64, 0)};
  schedule.phases = {Phase::exchange({transfer(0, 1, 0, 64), transfer(0, 2, 0, 32)})};
  const auto lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  // The two groups share a source and so conflict. Every colouring key ties, and the later group
  // (32 bytes) wins the tie, taking colour 0. The payload is 64 / 4 + 32 / 4 = 16 + 8 = 24 words.
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].bytes, 32u);
  EXPECT_EQ(epoch.groups[0].destination_tiles, std::vector<std::uint16_t>{2});
  EXPECT_EQ(epoch.groups[1].bytes, 64u);
  EXPECT_EQ(epoch.cost.payload_words, 24u);
}

TEST_F(ExchangeLoweringTest, DisjointGroupsShareTheFirstSlot) {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.allocations = {home(7, 0, 0x54000 - 64, 64), staging(7, 1, 0x58000 - 64, 64, 0),
                          home(9, 2, 0x54000 - 128, 128), staging(9, 3, 0x58000 - 128, 128, 0)};
  schedule.phases = {Phase::exchange({transfer(0, 1, 7, 64), transfer(2, 3, 9, 128)})};
  const auto lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);

  // Both point to point at offset 0: exactly the encoder's finalised rows.
  std::uint32_t horizon = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    const std::uint16_t destination = group.destination_tiles.at(0);
    // The byte count is divided by 4 because the encoder takes whole words.
    auto plan = topology_.point_to_point(group.source_tile, destination, group.bytes / 4).value();
    // A point-to-point receiver row is finalised against the source's physical tile before its
    // address is patched.
    auto receiver = zel_exchange::finalize_point_receiver(
                        plan.receiver, topology_.physical(group.source_tile).value())
                        .value();
    ASSERT_OK(zel_exchange::patch_sender_address(plan.sender, 0x54000 - group.bytes));
    ASSERT_OK(zel_exchange::patch_receiver_address(receiver, 0x58000 - group.bytes));
    EXPECT_EQ(group.sender, plan.sender);
    EXPECT_EQ(group.receivers.at(0), receiver);
    horizon = std::max(horizon, zel_exchange::plan_event_cycles(receiver).value());
  }
  EXPECT_EQ(epoch.groups[0].source_tile, 0);
  EXPECT_EQ(epoch.groups[1].source_tile, 2);
  // With both groups in one slot at offset 0, the epoch's estimate is the latest receiver's end.
  EXPECT_EQ(epoch.cost.estimated_cycles, horizon);
}

TEST_F(ExchangeLoweringTest, ColourTiesGoToTheSmallerSource) {
  // Three groups all receiving on tile 9: they conflict pairwise.
  Schedule schedule;
  schedule.tile_count = 10;
  schedule.allocations = {home(0, 4, 0x54000 - 64, 64),        home(1, 2, 0x54000 - 64, 64),
                          home(2, 7, 0x54000 - 64, 64),        staging(0, 9, 0x58000 - 64, 64, 0),
                          staging(1, 9, 0x58000 - 128, 64, 0), staging(2, 9, 0x58000 - 192, 64, 0)};
  schedule.phases = {
      Phase::exchange({transfer(4, 9, 0, 64), transfer(2, 9, 1, 64), transfer(7, 9, 2, 64)})};
  const auto lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  // In the first step all three groups have no coloured neighbours and degree 2, so the negated
  // source decides and tile 2 takes colour 0. Then 4 and 7 each see one colour, and 4 wins with
  // colour 1, leaving colour 2 for 7.
  ASSERT_EQ(epoch.groups.size(), 3u);
  EXPECT_EQ(epoch.groups[0].source_tile, 2);
  EXPECT_EQ(epoch.groups[1].source_tile, 4);
  EXPECT_EQ(epoch.groups[2].source_tile, 7);
  // Slots run one after another on tile 9, so its program covers all three.
  EXPECT_EQ(zel_exchange::plan_event_cycles(epoch.tile_rows.at(9)).value(),
            epoch.cost.estimated_cycles);
}

TEST_F(ExchangeLoweringTest, StagingOrderRunsADeliveringSlotFirst) {
  // Tile 0 forwards tensor 5 to tile 3 after receiving it from tile 2. The
  // colouring puts the forward first (smaller source), but the staging order
  // has to run the delivery 2 -> 0 before it.
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.allocations = {home(5, 2, 0x54000 - 64, 64), staging(5, 0, 0x58000 - 64, 64, 0),
                          staging(5, 3, 0x58000 - 128, 64, 0)};
  schedule.phases = {Phase::exchange({transfer(0, 3, 5, 64), transfer(2, 0, 5, 64)})};
  const auto lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);
  // Colouring gives the forward (source 0) colour 0. That slot is not ready because tile 0 has no
  // home copy. Slot 1 from tile 2 runs first and makes tile 0 a holder.
  EXPECT_EQ(epoch.groups[0].source_tile, 2);
  EXPECT_EQ(epoch.groups[1].source_tile, 0);
  // Tile 0 forwards the copy it received, from its staging region.
  EXPECT_EQ(first_send_address(epoch.groups[1].sender), 0x58000u - 64);
}

TEST_F(ExchangeLoweringTest, EarlierStagingRegionIsTheSourceWhileItLives) {
  // Tensor 0 reached tile 1 in phase 0 (staging living 0..2) and tile 1 also
  // has a home region: at phase 1 the earlier staging copy is sent.
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.allocations = {
      home(0, 0, 0x54000 - 64, 64), home(0, 1, 0x54000 - 128, 64),
      Allocation{TensorId{0}, 1, 0x58000 - 64, 64, 0, 2, AllocationKind::exchange_staging(0)},
      staging(0, 2, 0x58000 - 64, 64, 1)};
  schedule.phases = {Phase::exchange({transfer(0, 1, 0, 64)}),
                     Phase::exchange({transfer(1, 2, 0, 64)})};
  auto lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  ASSERT_EQ(lowered->size(), 2u);
  // At phase 1, tile 1's phase-0 staging region is still live, so the send reads 0x58000 - 64
  // rather than the home region at 0x54000 - 128.
  EXPECT_EQ(first_send_address(lowered->at(1).epochs.at(0).groups.at(0).sender), 0x58000u - 64);

  // Once that staging region's lifetime has ended, the home region is sent.
  schedule.allocations[2].live_until = 1;
  lowered = schedule.lower_exchanges(topology_);
  ASSERT_OK(lowered);
  EXPECT_EQ(first_send_address(lowered->at(1).epochs.at(0).groups.at(0).sender), 0x54000u - 128);
}

TEST_F(ExchangeLoweringTest, EmptyAndMissingExchangePhases) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::compute(OpId{0}, {}), Phase::exchange({})};
  {
    zel_platform::EventCapture capture;
    const auto lowered = schedule.lower_exchanges(topology_);
    ASSERT_OK(lowered);
    ASSERT_EQ(lowered->size(), 1u);
    // Compute phases produce no entries. The exchange keeps its schedule position 1 and lowers to
    // no epochs and a zero cost.
    EXPECT_EQ(lowered->at(0).phase, 1u);
    EXPECT_TRUE(lowered->at(0).epochs.empty());
    EXPECT_EQ(lowered->at(0).cost, ExchangeCost{});
    const auto composed = capture.with_message("composed exchange programs");
    ASSERT_EQ(composed.size(), 1u);
    EXPECT_EQ(composed[0].field("horizon"), "0");
    EXPECT_EQ(composed[0].field("tile_rows"), "{}");
    const auto summary = capture.with_message("lowered exchange schedule");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("phases"), "1");
    EXPECT_EQ(summary[0].field("launches"), "0");
  }
  {
    // With no exchange phases at all, the result is empty and the summary still reports zero
    // counts.
    schedule.phases = {Phase::compute(OpId{0}, {})};
    zel_platform::EventCapture capture;
    const auto lowered = schedule.lower_exchanges(topology_);
    ASSERT_OK(lowered);
    EXPECT_TRUE(lowered->empty());
    const auto summary = capture.with_message("lowered exchange schedule");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("phases"), "0");
    EXPECT_EQ(summary[0].field("launches"), "0");
  }
}

TEST_F(ExchangeLoweringTest, LayoutsAndPeakUsageDoNotChangeTheResult) {
  Schedule bare = relay_schedule(4);
  Schedule full = bare;
  // Layouts and peak SRAM figures are set on one copy only. Equal results show lowering ignores
  // them.
  full.layouts = {Layout{TensorId{0}, {0, 1}, Sharding::Rows, 32}};
  full.peak_sram = {{0, 128}, {1, 64}};
  const auto left = bare.lower_exchanges(topology_);
  const auto right = full.lower_exchanges(topology_);
  ASSERT_OK(left);
  ASSERT_OK(right);
  EXPECT_EQ(*left, *right);
}

// A literal, quadratic rendering of the grouping, colouring and staging-order
// rules, used as an oracle for the lowering's faster version on small random
// phases. Returns the groups in the order the epoch must list them, or nothing
// when the staging order has no ready slot.
struct ReferenceGroup {
  // The grouping key is source, tensor and byte size. Two transfers differing in size alone form
  // separate groups.
  std::uint16_t source = 0;
  std::uint64_t tensor = 0;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;
};

std::optional<std::vector<ReferenceGroup>> reference_epoch_order(
    const std::vector<Transfer>& transfers,
    std::set<std::pair<std::uint64_t, std::uint16_t>> available) {
  std::vector<ReferenceGroup> groups;
  // Groups appear in the order their first transfer is listed, which the colouring tie-break below
  // depends on.
  for (const Transfer& t : transfers) {
    auto found = std::find_if(groups.begin(), groups.end(), [&](const ReferenceGroup& g) {
      return g.source == t.source_tile && g.tensor == t.tensor.value && g.bytes == t.bytes;
    });
    if (found == groups.end()) {
      groups.push_back({t.source_tile, t.tensor.value, t.bytes, {}});
      found = groups.end() - 1;
    }
    found->destinations.push_back(t.destination_tile);
  }
  for (ReferenceGroup& g : groups) {
    std::sort(g.destinations.begin(), g.destinations.end());
    g.destinations.erase(std::unique(g.destinations.begin(), g.destinations.end()),
                         g.destinations.end());
  }
  const std::size_t n = groups.size();
  std::vector<std::vector<std::size_t>> neighbours(n);
  // This builds the conflict graph by testing every ordered pair.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                             groups[j].source, groups[j].destinations)) {
        neighbours[i].push_back(j);
      }
    }
  }
  std::vector<std::optional<std::uint64_t>> colours(n);
  for (std::size_t step = 0; step < n; ++step) {
    std::optional<std::size_t> best;
    std::tuple<std::size_t, std::size_t, std::int64_t, std::int64_t> best_key;
    for (std::size_t i = 0; i < n; ++i) {
      if (colours[i].has_value()) {
        continue;
      }
      std::set<std::uint64_t> seen;
      for (const std::size_t j : neighbours[i]) {
        if (colours[j].has_value()) {
          seen.insert(*colours[j]);
        }
      }
      // The key orders by distinct neighbour colours, then degree, then smaller source, then
      // smaller tensor. Because ">=" is used, a full tie goes to the later group index.
      const auto key = std::make_tuple(seen.size(), neighbours[i].size(),
                                       -static_cast<std::int64_t>(groups[i].source),
                                       -static_cast<std::int64_t>(groups[i].tensor));
      if (!best.has_value() || key >= best_key) {
        best = i;
        best_key = key;
      }
    }
    std::set<std::uint64_t> used;
    for (const std::size_t j : neighbours[*best]) {
      if (colours[j].has_value()) {
        used.insert(*colours[j]);
      }
    }
    // Each group takes the lowest colour none of its coloured neighbours use.
    std::uint64_t colour = 0;
    while (used.contains(colour)) {
      ++colour;
    }
    colours[*best] = colour;
  }
  std::vector<std::vector<std::size_t>> slots;
  for (std::size_t i = 0; i < n; ++i) {
    // Colours become slots. Within a slot, groups keep their index order.
    slots.resize(std::max<std::size_t>(slots.size(), *colours[i] + 1));
    slots[*colours[i]].push_back(i);
  }
  std::vector<ReferenceGroup> order;
  std::vector<bool> done(slots.size(), false);
  for (std::size_t taken = 0; taken < slots.size(); ++taken) {
    std::optional<std::size_t> ready;
    // The next slot is the lowest-numbered unfinished one whose every source already holds its
    // tensor.
    for (std::size_t k = 0; k < slots.size() && !ready.has_value(); ++k) {
      const bool all = std::all_of(slots[k].begin(), slots[k].end(), [&](std::size_t g) {
        return available.contains({groups[g].tensor, groups[g].source});
      });
      if (!done[k] && all) {
        ready = k;
      }
    }
    // If no slot can run, the epoch's staging dependencies form a cycle.
    if (!ready.has_value()) {
      return std::nullopt;
    }
    done[*ready] = true;
    for (const std::size_t g : slots[*ready]) {
      order.push_back(groups[g]);
      // Once a slot runs, every destination holds the tensor, which can make later slots ready.
      for (const std::uint16_t d : groups[g].destinations) {
        available.insert({groups[g].tensor, d});
      }
    }
  }
  return order;
}

TEST_F(ExchangeLoweringTest, GroupOrderMatchesALiteralColouringAndStagingOrder) {
  // A fixed seed gives the same 400 random phases on every run.
  zel_platform::WyRand rng(0x5EED);
  std::size_t lowered_phases = 0;
  std::size_t cycles = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    constexpr std::uint16_t tiles = 8;
    constexpr std::uint64_t tensors = 4;
    Schedule schedule;
    schedule.tile_count = tiles;
    std::set<std::pair<std::uint64_t, std::uint16_t>> holders;
    for (std::uint64_t tensor = 0; tensor < tensors; ++tensor) {
      const auto offset = static_cast<std::uint32_t>(8 * (tensor + 1));
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        // About three tiles in four get a home region for each tensor. Every tile gets a staging
        // region for each tensor, 8 bytes apart per tensor so no two overlap.
        if (rng.below(4) != 0) {
          holders.insert({tensor, tile});
          schedule.allocations.push_back(home(tensor, tile, 0x54000 - offset, 8));
        }
        schedule.allocations.push_back(staging(tensor, tile, 0x58000 - offset, 8, 0));
      }
    }
    std::vector<Transfer> transfers;
    std::set<std::pair<std::uint64_t, std::uint16_t>> targeted;
    const std::uint64_t wanted = rng.between_inclusive(1, 12);
    while (transfers.size() < wanted) {
      const auto source = static_cast<std::uint16_t>(rng.below(tiles));
      const auto destination = static_cast<std::uint16_t>(rng.below(tiles));
      const std::uint64_t tensor = rng.below(tensors);
      // Self transfers and a second send of a tensor to the same tile are skipped, because
      // validate_transfers would reject them.
      if (source == destination || !targeted.insert({tensor, destination}).second) {
        continue;
      }
      // Transfers of 4 or 8 bytes fit the 8-byte regions. Mixing the two sizes makes same-source
      // groups split.
      transfers.push_back(transfer(source, destination, tensor, rng.below(2) == 0 ? 4u : 8u));
    }
    schedule.phases = {Phase::exchange(transfers)};

    const auto expected = reference_epoch_order(transfers, holders);
    const auto lowered = schedule.lower_exchanges(topology_);
    if (!expected.has_value()) {
      ++cycles;
      EXPECT_FAILS_WITH(lowered, "invalid graph: exchange staging dependencies contain a cycle");
      continue;
    }
    ASSERT_OK(lowered);
    ++lowered_phases;
    const auto& groups = lowered->at(0).epochs.at(0).groups;
    ASSERT_EQ(groups.size(), expected->size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(groups[i].source_tile, (*expected)[i].source) << i;
      EXPECT_EQ(groups[i].tensor.value, (*expected)[i].tensor) << i;
      EXPECT_EQ(groups[i].bytes, (*expected)[i].bytes) << i;
      EXPECT_EQ(groups[i].destination_tiles, (*expected)[i].destinations) << i;
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(lowered_phases, 100u);
  EXPECT_GT(cycles, 20u);
}

TEST(ValidateTransfersTest, Cases) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    const char* message;  // null: accepted
  };
  // A tensor may go to many tiles, and a tile may receive many tensors. A second send of one
  // tensor to the same tile is rejected, whatever its source.
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"same tensor to different tiles", {transfer(0, 1, 0, 4), transfer(0, 2, 0, 4)}, nullptr},
      {"different tensors to one tile", {transfer(0, 1, 0, 4), transfer(2, 1, 1, 4)}, nullptr},
      {"6 bytes are accepted here", {transfer(0, 1, 0, 6)}, nullptr},
      {"self transfer", {transfer(3, 3, 0, 4)}, "invalid graph: invalid exchange transfer"},
      {"zero bytes", {transfer(0, 1, 0, 0)}, "invalid graph: invalid exchange transfer"},
      {"same tensor to one tile from two sources",
       {transfer(0, 1, 0, 4), transfer(2, 1, 0, 4)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"the first failing transfer decides",
       {transfer(0, 1, 0, 4), transfer(2, 1, 0, 4), transfer(5, 5, 0, 4)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = validate_transfers(c.transfers);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      EXPECT_FAILS_WITH(result, c.message);
    }
  }
}

TEST(ExchangeGroupsConflictTest, Cases) {
  using Tiles = std::vector<std::uint16_t>;
  struct Case {
    std::uint16_t left_source;
    Tiles left;
    std::uint16_t right_source;
    Tiles right;
    bool conflict;
  };
  // This makes twenty destinations, 100 through 119.
  Tiles many(20);
  std::iota(many.begin(), many.end(), std::uint16_t{100});
  // Groups conflict when they share a source, when either source is among the other's
  // destinations, or when they share a destination. Empty destination lists conflict only by
  // source.
  const Case cases[] = {
      {0, {1}, 0, {2}, true},         // same source
      {0, {1}, 1, {2}, true},         // right source receives on the left
      {0, {5}, 2, {0}, true},         // left source receives on the right
      {0, {3, 4}, 1, {4, 6}, true},   // shared destination
      {0, {1}, 2, {3}, false},        // disjoint
      {0, {}, 2, {}, false},          // no destinations
      {0, many, 1, {119}, true},      // shared destination in a long list
      {0, many, 1, {120, 99}, false}  // long list, disjoint
  };
  for (const Case& c : cases) {
    // Each case is checked in both argument orders, since the relation must be symmetric.
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict);
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

}  // namespace
}  // namespace zel_compiler
