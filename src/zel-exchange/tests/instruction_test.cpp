/*
 * Tests the instruction word encoders and the functions that read and rewrite a word's timing.
 * Unchecked encoders are compared with raw words together with the advance that
 * instruction_advance reads back, and untimed words must report zero. The checked encode_*
 * functions return std::expected, and the tests cover both ends of each operand field.
 * set_instruction_advance is shown rewriting only the delay field of delay, PIC and XPIC words,
 * and leaving the word untouched whenever it fails.
 */
#include "zel_exchange/instruction.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

// One encoder case: a label for the trace, the word an encoder built, the raw word it must equal,
// and the cycle advance that word must report.
struct WordCase {
  const char* name;
  std::uint32_t word;
  std::uint32_t expected;
  std::uint32_t advance;
};

TEST(InstructionTest, PlainEncodersAndAdvances) {
  // A delay of n advances n + 1 cycles. A delay operand is kept to 19 bits, so delay(0x80000)
  // encodes as delay(0) with advance 1. PIC and XPIC advance their field plus one, and bits
  // 0x14000 on a PIC word leave the advance at 52. send_off splits its count: 4083 puts its low 6
  // bits at bit 21 and the rest at bit 14, and advances 4084.
  const std::vector<WordCase> cases = {
      {"ret", br_m(10), 0x43A00000, 0},
      {"sync 3", sync(3), 0x41800003, 0},
      {"sync 0", sync(0), 0x41800000, 0},
      {"sync 15", sync(15), 0x4180000F, 0},
      {"sans 0", sans(0), 0x40C00000, 0},
      {"delay 0", delay(0), 0x40A00000, 1},
      {"delay max", delay(0x7FFFF), 0x40A7FFFF, 0x80000},
      {"delay masked", delay(0x80000), 0x40A00000, 1},
      {"setzi", setzi_m(8, 0x640), 0x19800640, 0},
      {"put from m8", put_special_from_m8(0xA0), 0x438080A0, 0},
      {"xpic 112", delay_xpic(112, 0, 0), 0x64000000 | (112u << 14), 113},
      {"xpic mux back", delay_xpic(0, 0, 0x640), 0x64000640, 1},
      {"pic 51", delay_pic(51, 0, 0), 0x60000000 | (51u << 19), 52},
      {"pic 51 with receive bits", delay_pic(51, 0, 0) | 0x14000,
       0x60000000 | (51u << 19) | 0x14000, 52},
      {"send_off 4083", send_off(4083, 2, 0),
       0x70000000 | ((4083u & 0x3F) << 21) | ((4083u >> 6) << 14) | 2, 4084},
      {"send_off 1", send_off(1, 3, 0), 0x70000000 | (1u << 21) | 3, 2},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.word, c.expected);
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
}

TEST(InstructionTest, UntimedWordsHaveNoAdvance) {
  // Syncs, returns, sans, setzi, puts and the zero word carry no timing, so the advance is zero.
  for (const std::uint32_t word : {0x41800003u, 0x43A00000u, 0x40C00000u, setzi_m(8, 25),
                                   setzi_m(15, 0xFFFFF), put_special_from_m8(0xA6), 0u}) {
    EXPECT_EQ(instruction_advance(word), 0u) << std::hex << word;
  }
}

TEST(InstructionTest, PutSpecialFromM8IsPutSpecialFromRegister8) {
  ASSERT_OK(encode_put_special_m(0xA0, 8));
  EXPECT_EQ(*encode_put_special_m(0xA0, 8), put_special_from_m8(0xA0));
  EXPECT_EQ(*encode_put_special_m(0xA6, 8), put_special_from_m8(0xA6));
}

TEST(InstructionTest, CheckedEncodersAcceptTheirWholeRange) {
  EXPECT_EQ(*encode_br_m(10), 0x43A00000u);
  EXPECT_EQ(*encode_br_m(15), br_m(15));
  EXPECT_EQ(*encode_setzi_m(15, 0xFFFFF), setzi_m(15, 0xFFFFF));
  // The call target is a byte address stored as a word address, e.g. 0x4C010 >> 2 = 0x13004, so
  // 0x1FFFFC fills the 19-bit field with 0x7FFFF.
  EXPECT_EQ(*encode_call_m_immediate(7, 0x4C010), 0x18000000u | (7u << 20) | (0x4C010u >> 2));
  EXPECT_EQ(*encode_call_m_immediate(15, 0x1FFFFC), 0x18000000u | (15u << 20) | 0x7FFFFu);

  const auto first = encode_send(0, 1, 0);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 0x78000001u);
  EXPECT_EQ(instruction_advance(*first), 1u);

  // The largest send takes 63 as count_minus_one and 0x3FFFF as base word, and advances 64 cycles,
  // one per word sent.
  const auto largest = encode_send(63, 3, 0x3FFFF);
  ASSERT_OK(largest);
  EXPECT_EQ(*largest, 0x78000000u | (63u << 21) | (0x3FFFFu << 3) | 3u);
  EXPECT_EQ(instruction_advance(*largest), 64u);
}

TEST(InstructionTest, CheckedEncodersRefuseOperandsOutsideTheirFields) {
  // Each refused operand is one past its field: register 16, setzi value 0x100000, call address
  // 0x200000 or not a multiple of 4, send count 64, direction 8 and base word 0x40000.
  const std::vector<std::pair<std::expected<std::uint32_t, ExchangeError>, const char*>> cases = {
      {encode_br_m(16), "branch register"},
      {encode_setzi_m(16, 0), "setzi operand"},
      {encode_setzi_m(15, 0x100000), "setzi operand"},
      {encode_put_special_m(0, 16), "put source register"},
      {encode_call_m_immediate(16, 0x4C010), "call operand"},
      {encode_call_m_immediate(7, 0x200000), "call operand"},
      {encode_call_m_immediate(7, 0x4C012), "call operand"},
      {encode_send(64, 1, 0), "send instruction operand"},
      {encode_send(0, 8, 0), "send instruction operand"},
      {encode_send(0, 1, 0x40000), "send instruction operand"},
  };
  for (const auto& [result, reason] : cases) {
    SCOPED_TRACE(reason);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ExchangeError::Kind::Schedule);
    EXPECT_EQ(result.error().reason(), reason);
  }
  // The error's text is the reason with the "exchange schedule is not encodable: " prefix.
  EXPECT_FAILS_WITH(encode_send(64, 1, 0),
                    "exchange schedule is not encodable: send instruction operand");
}

TEST(InstructionTest, SetInstructionAdvanceRewritesOnlyTheAdvance) {
  // An advance of 4096 is stored as 4095 in the XPIC field; the other operands (1 and 0x123) are
  // kept.
  std::uint32_t xpic = delay_xpic(112, 1, 0x123);
  ASSERT_OK(set_instruction_advance(xpic, 4096));
  EXPECT_EQ(xpic, delay_xpic(4095, 1, 0x123));
  EXPECT_EQ(instruction_advance(xpic), 4096u);

  // A PIC advance of 128 becomes field value 127, and the receive bits 0x14000 survive the
  // rewrite.
  std::uint32_t pic = delay_pic(51, 0, 0x1FFF) | 0x14000;
  ASSERT_OK(set_instruction_advance(pic, 128));
  EXPECT_EQ(pic, delay_pic(127, 0, 0x1FFF) | 0x14000);
  EXPECT_EQ(instruction_advance(pic), 128u);

  std::uint32_t plain = delay(199);
  // The largest plain delay advance is 0x80000, stored as 0x7FFFF; 59 is stored as 58.
  ASSERT_OK(set_instruction_advance(plain, 0x80000));
  EXPECT_EQ(plain, delay(0x7FFFF));
  ASSERT_OK(set_instruction_advance(plain, 59));
  EXPECT_EQ(plain, delay(58));
}

TEST(InstructionTest, SetInstructionAdvanceFailuresLeaveTheWord) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    const char* reason;
  };
  const std::uint32_t send = 0x78000001u;
  // Limits for the rewrite: a zero advance is refused for every word; delays take at most 0x80000,
  // PIC 128 and XPIC 4096. Sends, send_off and syncs cannot take a new advance at all.
  const std::vector<Case> cases = {
      {delay(3), 0, "zero event advance"},
      {send, 0, "zero event advance"},
      {delay(3), 0x80001, "delay advance overflow"},
      {delay_pic(51, 0, 0), 129, "PIC delay advance overflow"},
      {delay_xpic(112, 0, 0), 4097, "XPIC delay advance overflow"},
      {send, 5, "first scheduled event is not a delay"},
      {send_off(1, 3, 0), 5, "first scheduled event is not a delay"},
      {sync(3), 5, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ExchangeError::Kind::Schedule);
    EXPECT_EQ(result.error().reason(), c.reason);
    // On every failure the word passed by reference is left as it was.
    EXPECT_EQ(word, c.word);
  }
}

}  // namespace
}  // namespace zel_exchange
