/*
 * Checks the rows that Topology builds for point-to-point and multicast exchanges on the V217
 * table, plus validate_count and finalize_point_receiver. A point-to-point Plan holds a sender row
 * and a receiver row in patch form: its leading word is a patch index, and finalize_point_receiver
 * drops that word and writes the source mux into the named word. A MulticastPlan holds one sender
 * row and one finished receiver row per receiver, in the order given. Timing is verified by
 * summing instruction advances, where a delay(n) word takes n + 1 cycles, and by comparing each
 * receiver's mux switch against time_to_mux. Emitted debug events are checked through
 * EventCapture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "test_rows.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_exchange/row.hpp"
#include "zel_exchange/row_edit.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

using test::ret;
using test::row_of;
using test::send;

// Fixture over the V217 topology. The helpers record a failure through EXPECT_OK and fall back to
// an empty default plan, so one bad plan does not abort the whole test.
class RowTest : public ::testing::Test {
 protected:
  const Topology topology = Topology::v217();

  Plan p2p(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) const {
    auto plan = topology.point_to_point(sender, receiver, count);
    EXPECT_OK(plan);
    return plan.value_or(Plan{});
  }

  MulticastPlan mc(std::uint16_t sender, std::vector<std::uint16_t> receivers, std::uint32_t count,
                   std::uint32_t offset) const {
    auto plan = topology.multicast(sender, receivers, count, offset);
    EXPECT_OK(plan);
    return plan.value_or(MulticastPlan{});
  }
};

// Counts are accepted from 1 to 4148 inclusive; both 0 and 4149 come back as Count errors carrying
// the rejected value.
TEST(ValidateCountTest, AcceptsOneTo4148) {
  EXPECT_OK(validate_count(1));
  EXPECT_OK(validate_count(4148));
  EXPECT_EQ(validate_count(0).error(), ExchangeError::Count(0));
  EXPECT_EQ(validate_count(4149).error(), ExchangeError::Count(4149));
  EXPECT_FAILS_WITH(validate_count(0), "exchange count 0 is outside 1..=4148");
}

TEST_F(RowTest, PointToPointOneWord) {
  const Plan plan = p2p(0, 1, 1);
  // One word takes a single send(0, ...), i.e. a count of 0 + 1. The sender waits delay(139),
  // which is 140 cycles, before sending.
  EXPECT_EQ(plan.sender, row_of({sync(3), delay(139), send(0, 1, 0), ret}));
  EXPECT_EQ(plan.receiver, row_of({1, sync(3), delay_xpic(112, 0, 0), delay_xpic(0, 0, 0x640),
                                   delay_pic(50, 0, 0), delay(5), ret}));
  const auto finalised = finalize_point_receiver(plan.receiver, 0);
  ASSERT_OK(finalised);
  EXPECT_EQ(*finalised, row_of({sync(3), delay_xpic(112, 0, 0), delay_xpic(0, 0, 0x640),
                                delay_pic(50, 0, 0), delay(5), ret}));
}

TEST_F(RowTest, PointToPointHundredWords) {
  const Plan plan = p2p(0, 1, 100);
  // 100 words are split into a 64-word send (63 + 1) and a 36-word send_off (35 + 1).
  EXPECT_EQ(plan.sender, row_of({sync(3), delay(139), send(63, 1, 0), send_off(35, 1, 0), ret}));
  EXPECT_EQ(plan.receiver, row_of({1, sync(3), delay_xpic(112, 0, 0), delay_pic(51, 0, 0),
                                   delay_xpic(47, 0, 0x640), delay(56), ret}));
}

TEST_F(RowTest, PointToPointFiftyTwoWordsFinalised) {
  const Plan plan = p2p(1, 0, 52);
  // With source 2, finalisation writes 2 into the mux field of word 1 of the shifted row, the
  // first XPIC delay.
  const auto finalised = finalize_point_receiver(plan.receiver, 2);
  ASSERT_OK(finalised);
  EXPECT_EQ(*finalised, row_of({sync(3), delay_xpic(112, 0, 2), delay_pic(50, 0, 0),
                                delay_xpic(0, 0, 0x640), delay(56), ret}));
}

TEST_F(RowTest, PointToPointLargestCountToRowOne) {
  const Plan plan = p2p(0, 2, 4148);
  // At the largest count the final XPIC delay holds 4095, i.e. 4096 cycles.
  EXPECT_EQ(plan.receiver[3], delay_pic(53, 0, 0));
  EXPECT_EQ(plan.receiver[4], delay_xpic(4095, 0, 0x640));
}

TEST_F(RowTest, PointToPointWithoutLeadingDelay) {
  // Physical 1442 to 0: mux_time 112, so the sender starts sending at once.
  const Plan plan = p2p(781, 0, 1);
  EXPECT_EQ(plan.sender, row_of({sync(3), send(0, 2, 0), delay(4), ret}));
}

TEST_F(RowTest, PointToPointReceiverTimingAddsUp) {
  // Whatever the count, the receiver's timed words take 170 + phase + count
  // cycles, and the sender's at least 6.
  for (const std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 100u, 4148u}) {
    // Pairs include 781 -> 0, whose sender row has no leading delay, and 5 -> 900, a receiver on a
    // non-zero phase row.
    for (const auto& [sender, receiver] :
         std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 1}, {0, 2}, {781, 0}, {5, 900}}) {
      SCOPED_TRACE(testing::Message() << sender << " -> " << receiver << " x " << count);
      const Plan plan = p2p(sender, receiver, count);
      const std::uint16_t physical = *topology.physical(receiver);
      const auto cycles = plan_event_cycles(plan.receiver);
      ASSERT_OK(cycles);
      // The phase is twice physical >> 6. Example: receiver 1 is physical 2, so its phase is 0,
      // and one word gives 113 + 1 + 51 + 6 = 171 = 170 + 0 + 1. The leading patch-index word and
      // the sync and return words add nothing to that total.
      EXPECT_EQ(*cycles, 170 + (physical >> 6) * 2u + count);
      EXPECT_GE(*plan_event_cycles(plan.sender), 6u);
    }
  }
}

// Cycles from the sync to the start of the row's first send word.
std::uint32_t first_send_start(const ExchangeRow& row) {
  // A word counts as a send when its top five bits are 01111. Advances are summed only for the
  // words before it, so the result is the cycle at which the send begins.
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : row) {
    if ((word & 0xF8000000u) == 0x78000000u) {
      return cycles;
    }
    cycles += instruction_advance(word);
  }
  ADD_FAILURE() << "row without send";
  return 0;
}

// Cycles from the sync to the end of the row's first XPIC delay (the mux
// switch), and the mux it names.
std::pair<std::uint32_t, std::uint32_t> mux_switch(const ExchangeRow& row) {
  // Unlike first_send_start, the matching word's own advance is added before returning, so the
  // result is the cycle at which the switch ends. The mux comes from its low 13 bits.
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : row) {
    cycles += instruction_advance(word);
    if ((word & 0xFC000000u) == 0x64000000u) {
      return {cycles, word & 0x1FFFu};
    }
  }
  ADD_FAILURE() << "row without mux switch";
  return {0, 0};
}

// Stepping senders by 37 and receivers by 41 covers many rows and phases without running every
// pair.
TEST_F(RowTest, ReceiversSwitchTheirMuxExactlyOnTime) {
  // Over a spread of V217 pairs: each receiver's switch to the sender ends
  // time_to_mux + 1 cycles after the sender's first send begins.
  for (std::uint16_t sender = 0; sender < 1472; sender += 37) {
    // The same receivers, minus the sender itself, are reused afterwards for one multicast from
    // this sender.
    std::vector<std::uint16_t> receivers;
    for (std::uint16_t receiver = 5; receiver < 1472; receiver += 41) {
      if (receiver == sender) {
        continue;
      }
      receivers.push_back(receiver);
      const Plan plan = p2p(sender, receiver, 60);
      const std::uint16_t from = *topology.physical(sender);
      const std::uint16_t to = *topology.physical(receiver);
      // A point-to-point receiver only names the sender's mux after finalisation with the sender's
      // physical number.
      const auto finalised = finalize_point_receiver(plan.receiver, from);
      ASSERT_OK(finalised);
      const auto [switch_end, mux] = mux_switch(*finalised);
      EXPECT_EQ(mux, from);
      // time_to_mux can be negative (down to -78), so the difference is taken in signed 64-bit to
      // avoid unsigned wraparound.
      EXPECT_EQ(static_cast<std::int64_t>(switch_end) - first_send_start(plan.sender),
                time_to_mux(from, to) + 1)
          << sender << " -> " << receiver;
    }
    // The multicast receiver rows are already final, so their mux is read directly, with no
    // finalisation step.
    const MulticastPlan plan = mc(sender, receivers, 60, 3);
    ASSERT_EQ(plan.receivers.size(), receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t from = *topology.physical(sender);
      const std::uint16_t to = *topology.physical(receivers[i]);
      const auto [switch_end, mux] = mux_switch(plan.receivers[i]);
      EXPECT_EQ(mux, from);
      EXPECT_EQ(static_cast<std::int64_t>(switch_end) - first_send_start(plan.sender),
                time_to_mux(from, to) + 1)
          << sender << " => " << receivers[i];
    }
  }
}

TEST_F(RowTest, PointToPointChecksInOrder) {
  // count first, then equal endpoints (before any lookup), then the lookups.
  EXPECT_EQ(topology.point_to_point(0, 1, 0).error(), ExchangeError::Count(0));
  EXPECT_EQ(topology.point_to_point(0, 1, 4149).error(), ExchangeError::Count(4149));
  // Even with tile numbers that do not exist, a zero count is reported first.
  EXPECT_EQ(topology.point_to_point(3000, 3000, 0).error(), ExchangeError::Count(0));
  EXPECT_EQ(topology.point_to_point(3, 3, 1).error(), ExchangeError::DuplicateTile());
  EXPECT_EQ(topology.point_to_point(3000, 3000, 1).error(), ExchangeError::DuplicateTile());
  // The sender is looked up before the receiver: with both out of range, 1500 is the one reported.
  EXPECT_EQ(topology.point_to_point(0, 1472, 1).error(), ExchangeError::Tile(1472));
  EXPECT_EQ(topology.point_to_point(1500, 1472, 1).error(), ExchangeError::Tile(1500));
}

TEST_F(RowTest, PointToPointRefusesASenderDelayOutOfRange) {
  // Rows 0 and 23 of a custom table: the receiver's switch lies so far ahead
  // that the sender would have to start before the sync.
  const Topology custom{{0, static_cast<std::uint16_t>(23 * 64 + 32)}};
  const std::int32_t mux = time_to_mux(23 * 64 + 32, 0);
  ASSERT_GT(mux, 112);
  EXPECT_EQ(custom.point_to_point(1, 0, 1).error(), ExchangeError::Schedule("sender delay"));
}

TEST_F(RowTest, RowsRefuseTilesOutsideTheExchange) {
  // Physical numbers from 0x600 on belong to the host muxes; they would not
  // fit the mux and phase fields of the rows.
  const Topology custom{{0, 1, 0x600}};
  // Logical 2 maps to physical 0x600, so it is refused whether it sends or receives.
  EXPECT_EQ(custom.point_to_point(0, 2, 1).error(), ExchangeError::Tile(2));
  EXPECT_EQ(custom.point_to_point(2, 0, 1).error(), ExchangeError::Tile(2));
  const std::vector<std::uint16_t> receivers{2};
  // As a multicast receiver, the same tile is reported as a bad receiver set rather than as
  // Tile(2).
  EXPECT_EQ(custom.multicast(0, receivers, 1, 0).error(), ExchangeError::ReceiverSet());
  const std::vector<std::uint16_t> receiver_zero{0};
  EXPECT_EQ(custom.multicast(2, receiver_zero, 1, 0).error(), ExchangeError::Tile(2));
}

TEST_F(RowTest, PointToPointEmitsItsEvent) {
  // The capture records events emitted while it is alive; field values are compared as their text.
  zel_platform::EventCapture capture;
  (void)p2p(0, 1, 100);
  const auto events = capture.with_message("assembled point-to-point exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zel_platform::Level::Debug);
  EXPECT_EQ(events[0].target, "zel_exchange");
  EXPECT_EQ(events[0].field("sender_logical"), "0");
  EXPECT_EQ(events[0].field("receiver_logical"), "1");
  EXPECT_EQ(events[0].field("count"), "100");

  // After clear(), a call rejected for duplicate endpoints must leave the capture empty, so events
  // are emitted only on success.
  capture.clear();
  EXPECT_FALSE(topology.point_to_point(3, 3, 1).has_value());
  EXPECT_TRUE(capture.events().empty());
}

// Field names are collected in the order the capture stores them, so the comparisons below also
// check field order.
std::vector<std::string> field_names(const zel_platform::CapturedEvent& event) {
  std::vector<std::string> names;
  for (const auto& [name, value] : event.fields) {
    names.push_back(name);
  }
  return names;
}

TEST_F(RowTest, RowEventsCarryTheirFieldsInOrder) {
  zel_platform::EventCapture capture;
  (void)p2p(0, 1, 100);
  (void)mc(0, {2, 1}, 100, 7);
  const auto point = capture.with_message("assembled point-to-point exchange");
  ASSERT_EQ(point.size(), 1u);
  EXPECT_EQ(field_names(point[0]),
            (std::vector<std::string>{"sender_logical", "receiver_logical", "count"}));
  const auto multicast = capture.with_message("assembled multicast exchange");
  ASSERT_EQ(multicast.size(), 1u);
  EXPECT_EQ(
      field_names(multicast[0]),
      (std::vector<std::string>{"sender_logical", "receiver_logical", "count", "schedule_offset"}));
  // The receiver list as given, not sorted.
  EXPECT_EQ(multicast[0].field("receiver_logical"), "[2, 1]");
}

TEST(FinalizePointReceiverTest, PatchesTheNamedWordOfTheShiftedRow) {
  // Index 3 names word 3 of the result, which was word 4 of the patch form.
  const ExchangeRow row = row_of({3, 10, 11, 12, delay_xpic(5, 1, 0x1ABC), 14, 15, 16, 17});
  const auto result = finalize_point_receiver(row, 0x1FFF);
  ASSERT_OK(result);
  EXPECT_EQ(*result, row_of({10, 11, 12, delay_xpic(5, 1, 0x1FFF), 14, 15, 16, 17, 0}));
  const auto cleared = finalize_point_receiver(row, 0);
  ASSERT_OK(cleared);
  EXPECT_EQ((*cleared)[3], delay_xpic(5, 1, 0));
}

TEST(FinalizePointReceiverTest, RefusesIndexAndSourceOutOfRange) {
  // A patch index of 8 is refused. Once it is set to 1, a source of 0x2000 (one past the 13-bit
  // mux mask 0x1FFF) is refused with the same reason, and 0x1FFF passes.
  ExchangeRow row = row_of({8, sync(3), ret});
  EXPECT_FAILS_WITH(finalize_point_receiver(row, 0),
                    "exchange schedule is not encodable: point receiver patch index");
  row[0] = 1;
  EXPECT_EQ(finalize_point_receiver(row, 0x2000).error(),
            ExchangeError::Schedule("point receiver patch index"));
  EXPECT_OK(finalize_point_receiver(row, 0x1FFF));
}

TEST_F(RowTest, MulticastToTwoReceivers) {
  const MulticastPlan plan = mc(0, {1, 2}, 100, 0);
  // With two receivers, both sends go in direction 3. The sender's delay is 30 instead of the 139
  // used for point-to-point.
  EXPECT_EQ(plan.sender, row_of({sync(3), delay(30), send(63, 3, 0), send_off(35, 3, 0), ret}));
  ASSERT_EQ(plan.receivers.size(), 2u);
  // Unlike point-to-point rows, multicast receivers carry no patch index, and their PIC delay has
  // 0x14000 set.
  EXPECT_EQ(plan.receivers[0], row_of({sync(3), delay_xpic(3, 0, 0), delay_pic(51, 0, 0) | 0x14000,
                                       delay_xpic(47, 0, 0x640), delay(56), ret}));
  EXPECT_EQ(plan.receivers[1], row_of({sync(3), delay_xpic(0, 0, 0), delay_pic(53, 0, 0) | 0x14000,
                                       delay_xpic(47, 0, 0x640), delay(56), ret}));
}

TEST_F(RowTest, MulticastOneReceiverOneWord) {
  const MulticastPlan plan = mc(0, {1}, 1, 0);
  EXPECT_EQ(plan.sender, row_of({sync(3), delay(27), send(0, 1, 0), ret}));
  ASSERT_EQ(plan.receivers.size(), 1u);
  EXPECT_EQ(plan.receivers[0],
            row_of({sync(3), delay_xpic(0, 0, 0), delay_pic(51, 0, 0) | 0x14000, delay(5), ret}));
}

TEST_F(RowTest, MulticastWithoutLeadingDelay) {
  // Sender 736 starts at once, with no delay. The receiver's first XPIC delay takes 68 cycles and
  // names mux 32.
  const MulticastPlan plan = mc(736, {0}, 1, 0);
  EXPECT_EQ(plan.sender, row_of({sync(3), send(0, 2, 0), delay(4), ret}));
  EXPECT_EQ(plan.receivers[0],
            row_of({sync(3), delay_xpic(68, 0, 32), delay_pic(51, 0, 0) | 0x14000, delay(5), ret}));
}

TEST_F(RowTest, MulticastContinuationSendAlwaysGoesInDirectionThree) {
  const MulticastPlan plan = mc(0, {1}, 100, 0);
  // With one receiver in direction 1, only the first send uses that direction, while the send_off
  // uses 3.
  EXPECT_EQ(plan.sender, row_of({sync(3), delay(27), send(63, 1, 0), send_off(35, 3, 0), ret}));
}

TEST_F(RowTest, MulticastReceiverRowsByCount) {
  // Receiver physical 2 (phase 0), sender physical 0: mux_time -28, start 28.
  struct Case {
    std::uint32_t count;
    ExchangeRow receiver;
  };
  // Up to 51 words the XPIC delay comes before the PIC delay. From 52 on the order flips, and the
  // split between the last two delays shifts with the count.
  const std::vector<Case> cases = {
      {2, row_of({sync(3), delay_xpic(0, 0, 0), delay_xpic(1, 0, 0x640),
                  delay_pic(49, 0, 0) | 0x14000, delay(6), ret})},
      {51, row_of({sync(3), delay_xpic(0, 0, 0), delay_xpic(50, 0, 0x640),
                   delay_pic(0, 0, 0) | 0x14000, delay(55), ret})},
      {52, row_of({sync(3), delay_xpic(0, 0, 0), delay_pic(50, 0, 0) | 0x14000,
                   delay_xpic(0, 0, 0x640), delay(56), ret})},
      {53, row_of({sync(3), delay_xpic(0, 0, 0), delay_pic(51, 0, 0) | 0x14000,
                   delay_xpic(0, 0, 0x640), delay(56), ret})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const MulticastPlan plan = mc(0, {1}, c.count, 0);
    EXPECT_EQ(plan.receivers[0], c.receiver);
    // receive_cycle + 58 + phase + count
    EXPECT_EQ(*plan_event_cycles(plan.receivers[0]), 0 + 58 + 0 + c.count);
  }
}

TEST_F(RowTest, MulticastScheduleOffsetLimits) {
  // The offset is added to both rows: the receiver's first delay becomes 4000, and the sender's
  // becomes 4000 + 27.
  const MulticastPlan plan = mc(0, {1}, 10, 4000);
  EXPECT_EQ(plan.receivers[0][1], delay_xpic(4000, 0, 0));
  EXPECT_EQ(plan.sender[1], delay(4027));

  const std::vector<std::uint16_t> one{1};
  EXPECT_OK(topology.multicast(0, one, 10, 4067));  // start cycle 4095 still fits
  // 4068 + 28 = 4096 no longer fits in the delay field. 0xFFFFFFFF is refused the same way instead
  // of wrapping around.
  EXPECT_EQ(topology.multicast(0, one, 10, 4068).error(),
            ExchangeError::Schedule("multicast start cycle"));
  EXPECT_EQ(topology.multicast(0, one, 10, 0xFFFFFFFF).error(),
            ExchangeError::Schedule("multicast start cycle"));

  const std::vector<std::uint16_t> zero{0};
  // Sender 781 has mux_time 112, so with offset 4000 it is the receive cycle, not the start cycle,
  // that goes out of range.
  EXPECT_EQ(topology.multicast(781, zero, 1, 4000).error(),
            ExchangeError::Schedule("multicast receive cycle"));
}

TEST_F(RowTest, MulticastChecksInOrder) {
  const std::vector<std::uint16_t> none;
  const std::vector<std::uint16_t> sender_again{0};
  const std::vector<std::uint16_t> repeated{1, 1};
  const std::vector<std::uint16_t> outside{1472};
  const std::vector<std::uint16_t> valid{1};
  // An empty set, the sender listed as a receiver, a repeated receiver and an out-of-range
  // receiver each report ReceiverSet.
  EXPECT_EQ(topology.multicast(0, none, 1, 0).error(), ExchangeError::ReceiverSet());
  EXPECT_EQ(topology.multicast(0, sender_again, 1, 0).error(), ExchangeError::ReceiverSet());
  EXPECT_EQ(topology.multicast(0, repeated, 1, 0).error(), ExchangeError::ReceiverSet());
  EXPECT_EQ(topology.multicast(0, outside, 1, 0).error(), ExchangeError::ReceiverSet());
  // The count comes first, then the sender, then the receivers.
  EXPECT_EQ(topology.multicast(1472, none, 0, 0).error(), ExchangeError::Count(0));
  EXPECT_EQ(topology.multicast(1472, none, 1, 0).error(), ExchangeError::Tile(1472));
  // Receivers are checked before the schedule offset, so an impossible offset with an empty set
  // still reports ReceiverSet.
  EXPECT_EQ(topology.multicast(0, none, 1, 0xFFFFFFFF).error(), ExchangeError::ReceiverSet());
  // Even with a valid receiver set, a count of 4149 is reported as a count error.
  EXPECT_EQ(topology.multicast(0, valid, 4149, 0).error(), ExchangeError::Count(4149));
}

TEST_F(RowTest, MulticastEmitsItsEventOnlyOnSuccess) {
  zel_platform::EventCapture capture;
  (void)mc(0, {1, 2}, 100, 7);
  const auto events = capture.with_message("assembled multicast exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zel_platform::Level::Debug);
  EXPECT_EQ(events[0].target, "zel_exchange");
  EXPECT_EQ(events[0].field("sender_logical"), "0");
  EXPECT_EQ(events[0].field("receiver_logical"), "[1, 2]");
  EXPECT_EQ(events[0].field("count"), "100");
  EXPECT_EQ(events[0].field("schedule_offset"), "7");

  capture.clear();
  const std::vector<std::uint16_t> zero{0};
  // This call passes every check except the receive-cycle limit, showing that no event is emitted
  // before that last check.
  EXPECT_FALSE(topology.multicast(781, zero, 1, 4000).has_value());
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace zel_exchange
