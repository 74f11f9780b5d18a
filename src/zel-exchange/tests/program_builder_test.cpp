/*
 * Tests PlanProgramBuilder, which joins scheduled exchange rows into one tile program whose events
 * keep their absolute cycle times. It starts with a sync(3) word and a cycle count of zero. Each
 * appended row drops its sync and return and shortens its first delay by the cycles already used,
 * and any failure leaves the builder unchanged. finish(horizon) pads with delay words up to the
 * horizon and appends the return. It is refused when the events already run past the horizon.
 */
#include "zel_exchange/program_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "test_rows.hpp"
#include "zel_exchange/row_edit.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

using test::ret;
using test::row_of;
using test::sample_row;
using test::send;

// Shifts the sample row's events later by the given number of cycles with offset_plan; a failure
// is reported but the row is still returned.
ExchangeRow offset_row(std::uint32_t cycles) {
  ExchangeRow row = sample_row();
  EXPECT_OK(offset_plan(row, cycles));
  return row;
}

// The 341-cycle builder: the sample row, then the sample row 200 cycles later.
PlanProgramBuilder two_row_builder() {
  PlanProgramBuilder builder;
  EXPECT_OK(builder.append_scheduled_row(sample_row()));
  EXPECT_OK(builder.append_scheduled_row(offset_row(200)));
  return builder;
}

TEST(PlanProgramBuilderTest, DefaultHoldsOnlyTheSync) {
  const PlanProgramBuilder builder;
  EXPECT_EQ(builder.words, std::vector<std::uint32_t>{0x41800003});
  EXPECT_EQ(builder.event_cycles, 0u);
}

TEST(PlanProgramBuilderTest, AppendedRowsKeepTheirAbsoluteTiming) {
  PlanProgramBuilder builder;
  ASSERT_OK(builder.append_scheduled_row(sample_row()));
  // The sample row takes delay(139) for 140 cycles plus a one-word send for 1, so 141 cycles.
  EXPECT_EQ(builder.words, (std::vector<std::uint32_t>{sync(3), delay(139), send(0, 1, 0)}));
  EXPECT_EQ(builder.event_cycles, 141u);

  // The row offset by 200 begins 59 cycles after the first row ends (200 - 141), so its leading
  // delay becomes delay(58): 141 + 59 + 140 + 1 = 341.
  ASSERT_OK(builder.append_scheduled_row(offset_row(200)));
  EXPECT_EQ(builder.words, (std::vector<std::uint32_t>{sync(3), delay(139), send(0, 1, 0),
                                                       delay(58), delay(139), send(0, 1, 0)}));
  EXPECT_EQ(builder.event_cycles, 341u);
  EXPECT_EQ(*plan_event_cycles(builder.words), 341u);
}

TEST(PlanProgramBuilderTest, RowAppendedToAnEmptyProgramGoesInUnchanged) {
  PlanProgramBuilder builder;
  // In an empty program nothing needs shortening, so the row's words go in as they are; the return
  // and the zero words after it are dropped. Its cycles are 1 for the send plus 5 for delay(4),
  // giving 6.
  const ExchangeRow row = row_of({sync(3), send(0, 2, 0), delay(4), ret, 0, 0, 0, 0, 0});
  ASSERT_OK(builder.append_scheduled_row(row));
  EXPECT_EQ(builder.words, (std::vector<std::uint32_t>{sync(3), send(0, 2, 0), delay(4)}));
  EXPECT_EQ(builder.event_cycles, 6u);
}

TEST(PlanProgramBuilderTest, UntimedWordsBeforeTheFirstEventStay) {
  PlanProgramBuilder builder;
  ASSERT_OK(builder.append_scheduled_row(sample_row()));
  // An untimed word ahead of the delay; the delay (advance 300) is the one
  // that gets shortened.
  ASSERT_OK(builder.append_scheduled_row(row_of({sync(3), sans(0), delay(299), ret})));
  EXPECT_EQ(builder.words,
            (std::vector<std::uint32_t>{sync(3), delay(139), send(0, 1, 0), sans(0), delay(158)}));
  EXPECT_EQ(builder.event_cycles, 300u);
}

TEST(PlanProgramBuilderTest, FailuresInOrderLeaveTheBuilderUnchanged) {
  struct Case {
    const char* name;
    ExchangeRow row;
    const char* reason;
  };
  // Checks run in order: entry sync, return, a timed event, then overlap with the existing 141
  // cycles. delay(140) and delay(10) advance 141 and 11, which leaves no room. A 64-cycle send
  // starting at cycle 0 overlaps. send_off(299) would fit at 300 cycles but is not a delay, so it
  // cannot be shortened.
  const std::vector<Case> cases = {
      {"no sync", row_of({sync(1), delay(300), ret}), "exchange row entry"},
      {"no sync nor return", row_of({sans(0), delay(300)}), "exchange row entry"},
      {"no return", row_of({sync(3), delay(300)}), "exchange row return"},
      {"no timed event", row_of({sync(3), sans(0), ret}), "exchange row has no timed event"},
      {"empty body", row_of({sync(3), ret}), "exchange row has no timed event"},
      {"starts at the end of the program", row_of({sync(3), delay(140), ret}),
       "overlapping tile exchange roles"},
      {"starts inside the program", row_of({sync(3), delay(10), ret}),
       "overlapping tile exchange roles"},
      {"starts with a send", row_of({sync(3), send(63, 3, 0), send(63, 3, 0), send(63, 3, 0), ret}),
       "overlapping tile exchange roles"},
      {"starts with a long send", row_of({sync(3), send_off(299, 3, 0), ret}),
       "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanProgramBuilder builder;
    ASSERT_OK(builder.append_scheduled_row(sample_row()));
    const PlanProgramBuilder before = builder;
    const auto result = builder.append_scheduled_row(c.row);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason(), c.reason);
    // The builder compares equal to its copy from before the failed append.
    EXPECT_EQ(builder, before);
  }
}

TEST(PlanProgramBuilderTest, EventCycleOverflowLeavesTheBuilderUnchanged) {
  // A program whose words already take 2^32 - 1 cycles, with its cycle count
  // not yet brought up to date: appending any timed row overflows.
  PlanProgramBuilder builder;
  // 8191 full delays of 0x80000 cycles plus one of 0x7FFFF make 2^32 - 1 cycles, so any further
  // cycle overflows 32 bits.
  builder.words.assign(8191, delay(0x7FFFF));
  builder.words.insert(builder.words.begin(), sync(3));
  builder.words.push_back(delay(0x7FFFE));
  // The stale count of zero means the overflow must come from the builder summing its words, not
  // from event_cycles.
  builder.event_cycles = 0;
  const PlanProgramBuilder before = builder;
  const auto result = builder.append_scheduled_row(sample_row());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExchangeError::Schedule("plan event horizon overflow"));
  EXPECT_EQ(builder, before);
}

TEST(PlanProgramBuilderTest, FinishPadsToTheHorizon) {
  {
    auto program = two_row_builder();
    // 400 - 341 leaves 59 cycles of padding, written as delay(58) before the return.
    const auto words = std::move(program).finish(400);
    ASSERT_OK(words);
    EXPECT_EQ(*words, (std::vector<std::uint32_t>{sync(3), delay(139), send(0, 1, 0), delay(58),
                                                  delay(139), send(0, 1, 0), delay(58), ret}));
    EXPECT_EQ(*plan_event_cycles(*words), 400u);
  }
  {
    auto program = two_row_builder();
    // At exactly 341 no padding is added: the six words plus the return make 7.
    const auto words = std::move(program).finish(341);
    ASSERT_OK(words);
    EXPECT_EQ(words->size(), 7u);
    EXPECT_EQ(words->back(), ret);
    EXPECT_EQ((*words)[5], send(0, 1, 0));
  }
  {
    auto program = two_row_builder();
    EXPECT_FAILS_WITH(std::move(program).finish(340),
                      "exchange schedule is not encodable: plan horizon precedes tile events");
  }
}

TEST(PlanProgramBuilderTest, EmptyBuilderFinishes) {
  // A builder with no rows still finishes: padding of 100 cycles is delay(99), and a horizon of 0
  // adds no delay.
  const auto padded = PlanProgramBuilder{}.finish(100);
  ASSERT_OK(padded);
  EXPECT_EQ(*padded, (std::vector<std::uint32_t>{sync(3), delay(99), ret}));
  const auto bare = PlanProgramBuilder{}.finish(0);
  ASSERT_OK(bare);
  EXPECT_EQ(*bare, (std::vector<std::uint32_t>{sync(3), ret}));
}

TEST(PlanProgramBuilderTest, LongPaddingTakesSeveralDelayWords) {
  struct Case {
    std::uint32_t horizon;
    std::vector<std::uint32_t> expected;
  };
  // Padding is cut into delays of at most 0x80000 cycles. 0x80001 needs a second delay(0) for its
  // last cycle, and 0x123456 is two full delays plus 0x23456, written as delay(0x23455).
  const std::vector<Case> cases = {
      {0x80000, {sync(3), delay(0x7FFFF), ret}},
      {0x80001, {sync(3), delay(0x7FFFF), delay(0), ret}},
      {0x100000, {sync(3), delay(0x7FFFF), delay(0x7FFFF), ret}},
      {0x123456, {sync(3), delay(0x7FFFF), delay(0x7FFFF), delay(0x23455), ret}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.horizon);
    const auto words = PlanProgramBuilder{}.finish(c.horizon);
    ASSERT_OK(words);
    EXPECT_EQ(*words, c.expected);
    EXPECT_EQ(*plan_event_cycles(*words), c.horizon);
  }

  // 0xFFFFFFFF takes 8191 full delays plus one of 0x7FFFF, so 8192 delay words between the sync
  // and the return.
  const auto largest = PlanProgramBuilder{}.finish(0xFFFFFFFF);
  ASSERT_OK(largest);
  EXPECT_EQ(largest->size(), 8192u + 2);
  EXPECT_EQ(*plan_event_cycles(*largest), 0xFFFFFFFFu);

  auto program = two_row_builder();
  // Padding 0x80007 cycles after the rows takes a full delay and then delay(6).
  const auto after_rows = std::move(program).finish(341 + 0x80000 + 7);
  ASSERT_OK(after_rows);
  EXPECT_EQ(*plan_event_cycles(*after_rows), 341u + 0x80000u + 7u);
  EXPECT_EQ(after_rows->back(), ret);
}

}  // namespace
}  // namespace zel_exchange
