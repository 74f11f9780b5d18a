/*
 * Exercises the row edits offset_plan, patch_sender_address and patch_receiver_address, and the
 * cycle sum plan_event_cycles, on rows built with the test_rows helpers. Each edit works in place
 * on an ExchangeRow. Every failure case checks both the reported error and that the row is
 * unchanged. plan_event_cycles is also the yardstick for offset_plan: a delay(n) word advances n +
 * 1 cycles, so inserting delay(cycles - 1) adds exactly `cycles` to the row's total.
 */
#include "zel_exchange/row_edit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_rows.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

using test::ret;
using test::row_of;
using test::sample_row;
using test::send;

// Offsetting by 200 inserts delay(199) at index 1, right after the sync, and moves every later
// word one place down.
TEST(OffsetPlanTest, InsertsADelayAfterTheSync) {
  ExchangeRow row = sample_row();
  ASSERT_OK(offset_plan(row, 200));
  EXPECT_EQ(row, row_of({sync(3), delay(199), delay(139), send(0, 1, 0), ret}));

  ExchangeRow largest = sample_row();
  // 0x80000 is the largest offset accepted. It becomes delay(0x7FFFF), and the total grows from
  // 141 to 0x80000 + 141.
  ASSERT_OK(offset_plan(largest, 0x80000));
  EXPECT_EQ(largest[1], delay(0x7FFFF));
  EXPECT_EQ(*plan_event_cycles(largest), 0x80000u + 141u);
}

// With zero cycles the row is not inspected at all, so even a row with no sync or return word
// comes back untouched and without error.
TEST(OffsetPlanTest, ZeroCyclesLeaveAnyRow) {
  ExchangeRow garbage = row_of({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const ExchangeRow before = garbage;
  ASSERT_OK(offset_plan(garbage, 0));
  EXPECT_EQ(garbage, before);
}

// A return word at index 7 is still accepted; after the insertion it sits at index 8.
TEST(OffsetPlanTest, ReturnWordAtIndexSevenMovesToEight) {
  ExchangeRow row =
      row_of({sync(3), delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), ret});
  ASSERT_OK(offset_plan(row, 10));
  EXPECT_EQ(row, row_of({sync(3), delay(9), delay(1), delay(2), delay(3), delay(4), delay(5),
                         delay(6), ret}));
}

// The entry check (a sync(3) first) runs before the return check, and that runs before the range
// check. Cases that break several rules therefore report the earliest one.
TEST(OffsetPlanTest, FailuresInOrderLeaveTheRow) {
  struct Case {
    const char* name;
    ExchangeRow row;
    std::uint32_t cycles;
    const char* reason;
  };
  // "no sync" fails because its first word is sync(1), not sync(3). A return at index 8 and an
  // offset of 0x80001 (one past the largest delay) both fail the range check.
  const std::vector<Case> cases = {
      {"no sync", row_of({sync(1), delay(1), ret}), 5, "plan offset entry"},
      {"no sync nor return", row_of({sans(0), delay(1)}), 0x80001, "plan offset entry"},
      {"no return", row_of({sync(3), delay(1)}), 5, "plan offset return"},
      {"no return, too long", row_of({sync(3), delay(1)}), 0x80001, "plan offset return"},
      {"return at 8",
       row_of({sync(3), delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), delay(7), ret}),
       5, "plan offset range"},
      {"too many cycles", sample_row(), 0x80001, "plan offset range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeRow row = c.row;
    const auto result = offset_plan(row, c.cycles);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason(), c.reason);
    EXPECT_EQ(row, c.row);
  }
}

// The address is stored as a word index in the first send's base field. For example, 0x50000 >> 2
// gives 0x14000, and any later send is left alone.
TEST(PatchSenderAddressTest, WritesTheFirstSendsBaseWord) {
  ExchangeRow row = sample_row();
  ASSERT_OK(patch_sender_address(row, 0x50000));
  EXPECT_EQ(row, row_of({sync(3), delay(139), send(0, 1, 0x50000 >> 2), ret}));

  ExchangeRow multicast = row_of({sync(3), delay(30), send(63, 3, 0), send_off(35, 3, 0), ret});
  ASSERT_OK(patch_sender_address(multicast, 0x53000));
  EXPECT_EQ(multicast,
            row_of({sync(3), delay(30), send(63, 3, 0x53000 >> 2), send_off(35, 3, 0), ret}));

  // The largest encodable address, written over an earlier one.
  ASSERT_OK(patch_sender_address(multicast, 0xFFFFC));
  // 0xFFFFC >> 2 = 0x3FFFF replaces the 0x14C00 written just before.
  EXPECT_EQ(multicast[2], send(63, 3, 0x3FFFF));
}

TEST(PatchSenderAddressTest, RefusesUnencodableAddressesAndRowsWithoutSend) {
  const ExchangeRow sender = sample_row();
  const ExchangeRow no_send = row_of({sync(3), delay(5), send_off(3, 3, 0), ret});
  const std::vector<std::pair<ExchangeRow, std::uint32_t>> cases = {
      {sender, 0x50002}, {sender, 0x100000}, {no_send, 0x50000}};
  for (const auto& [original, address] : cases) {
    ExchangeRow row = original;
    const auto result = patch_sender_address(row, address);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::Address(address));
    EXPECT_EQ(row, original);
  }
  ExchangeRow row = sender;
  EXPECT_FAILS_WITH(patch_sender_address(row, 0x50002), "tile address 0x50002 is not encodable");
}

// The address is turned into an offset within a window starting at 0x50000, counted in words and
// written into the first PIC delay. XPIC delays before it are skipped.
TEST(PatchReceiverAddressTest, WritesTheFirstPicDelaysWindowOffset) {
  ExchangeRow row = row_of({sync(3), delay_xpic(112, 0, 0), delay_xpic(0, 0, 0x640),
                            delay_pic(50, 0, 0), delay(5), ret});
  ASSERT_OK(patch_receiver_address(row, 0x50100));
  // (0x50100 - 0x50000) >> 2 = 0x40. The patched word also carries 0x14000, and its advance stays
  // 51, so the timing does not change.
  EXPECT_EQ(row[3], delay_pic(50, 0, 0x40) | 0x14000);
  EXPECT_EQ(instruction_advance(row[3]), 51u);

  ExchangeRow multicast = row_of({sync(3), delay_xpic(3, 0, 0), delay_pic(51, 0, 0) | 0x14000,
                                  delay_xpic(47, 0, 0x640), delay(56), ret});
  ASSERT_OK(patch_receiver_address(multicast, 0x58000 - 4));
  // 0x58000 - 4 is the last word of the window, giving offset 0x7FFC >> 2 = 0x1FFF. Bits 0x14000
  // already set in the word stay set.
  EXPECT_EQ(multicast[2], delay_pic(51, 0, 0x1FFF) | 0x14000);
  // A second patch replaces the offset.
  ASSERT_OK(patch_receiver_address(multicast, 0x50000));
  EXPECT_EQ(multicast[2], delay_pic(51, 0, 0) | 0x14000);
}

TEST(PatchReceiverAddressTest, RefusesAddressesOutsideTheWindow) {
  const ExchangeRow receiver = row_of({sync(3), delay_xpic(0, 0, 0), delay_pic(51, 0, 0), ret});
  const ExchangeRow no_pic = row_of({sync(3), delay_xpic(0, 0, 0), delay(5), ret});
  // The window is [0x50000, 0x58000). The cases are just below it, at its end, misaligned inside
  // it, far beyond it, and a row with no PIC delay.
  const std::vector<std::pair<ExchangeRow, std::uint32_t>> cases = {{receiver, 0x50000 - 4},
                                                                    {receiver, 0x58000},
                                                                    {receiver, 0x50002},
                                                                    {receiver, 0xFFFFFFFC},
                                                                    {no_pic, 0x50000}};
  for (const auto& [original, address] : cases) {
    ExchangeRow row = original;
    const auto result = patch_receiver_address(row, address);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::Address(address));
    EXPECT_EQ(row, original);
  }
}

// plan_event_cycles is a plain sum of instruction_advance over every word, so an empty row gives
// 0. A sum past 32 bits is an error rather than a wrapped value.
TEST(PlanEventCyclesTest, SumsAdvancesAndRefusesOverflow) {
  EXPECT_EQ(*plan_event_cycles(sample_row()), 141u);
  const std::vector<std::uint32_t> empty;
  EXPECT_EQ(*plan_event_cycles(empty), 0u);

  // 8192 delays of 0x80000 cycles make exactly 2^32.
  std::vector<std::uint32_t> words(8191, delay(0x7FFFF));
  // 8191 × 0x80000 + 0x7FFFF = 0xFFFFFFFF, the largest total that still fits.
  words.push_back(delay(0x7FFFE));
  ASSERT_OK(plan_event_cycles(words));
  EXPECT_EQ(*plan_event_cycles(words), 0xFFFFFFFFu);
  // delay(0) adds one more cycle, taking the sum to 2^32, which is refused.
  words.push_back(delay(0));
  EXPECT_FAILS_WITH(plan_event_cycles(words),
                    "exchange schedule is not encodable: plan event horizon overflow");
}

}  // namespace
}  // namespace zel_exchange
