/*
 * Checks the simulated instruction set's codec. Known host and debug-interface words must decode
 * to the expected operation, re-encode bit for bit, report their advance and disassemble to fixed
 * text. Every extension operation must round-trip through encode and decode. Malformed words must
 * fail to decode, and out-of-range operands must fail to encode with exact messages. A final sweep
 * decodes about a million pseudo-random words and requires each one that decodes to encode back to
 * itself. Disassembly is given 0x4C010 or 0x4C020 as the word's address, which is how call and
 * branch targets are printed.
 */
#include "zel_sim/isa.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zel_sim::isa::decode;
using zel_sim::isa::encode;
using zel_sim::isa::Instruction;
using zel_sim::isa::Op;

// One expected row: the word, the op it must decode to, the advance isa::advance must report, and
// its disassembly at address 0x4C010.
struct WordCase {
  std::uint32_t word;
  Op op;
  std::uint32_t advance;
  const char* text;
};

// Words the host emits and the debug-interface words decode to the operation the
// host means, re-encode to the same word and have the host's advance.
TEST(Isa, HostAndDebugWordsDecodeAndReencode) {
  // Call rows store the target as a word index: 0x4C010 >> 2 = 0x13004 gives 0x18713004, which
  // prints back as 0x4c010. Timed advances are the count plus one, e.g. delay 0x7FFFF advances
  // 0x80000 and a send count field of 63 advances 64.
  const std::vector<WordCase> cases = {
      {0x41800003, Op::sync, 0, "sync 3"},
      {0x41800000, Op::sync, 0, "sync 0"},
      {0x4180000F, Op::sync, 0, "sync 15"},
      {0x40C00000, Op::sans, 0, "sans 0"},
      {0x40C00001, Op::sans, 0, "sans 1"},
      {0x40A00000, Op::delay, 1, "delay 0"},
      {0x40A7FFFF, Op::delay, 0x80000, "delay 524287"},
      {0x43A00000, Op::br, 0, "br m10"},
      {0x43000000, Op::br, 0, "br m0"},
      {0x19F00000 | 0xFFFFF, Op::setzi, 0, "setzi m15, 0xfffff"},
      {0x43808000 | 0xA0, Op::put, 0, "put 0xa0, m8"},
      {0x43F08000 | 0xA7, Op::put, 0, "put 0xa7, m15"},
      {0x18700000 | (0x4C010 >> 2), Op::call, 0, "call m7, 0x4c010"},
      {0x18F00000 | (0x1FFFFC >> 2), Op::call, 0, "call m15, 0x1ffffc"},
      {0x78000001, Op::send, 1, "send 0, 1, 0x0"},
      {0x78000000 | (63U << 21) | (0x3FFFFU << 3) | 3, Op::send, 64, "send 63, 3, 0x3ffff"},
      // send_off(4083, 2, 0): low six bits of 4083 in 26..21, high six in 19..14.
      {0x70000000 | ((4083U & 0x3F) << 21) | ((4083U >> 6) << 14) | 2, Op::send_off, 4084,
       "sendoff 4083, 2, 0x0"},
      {0x60000000 | (51U << 19) | 0x14000, Op::delay_pic, 52, "delaypic 51, 0, 0x14000"},
      {0x64000000 | (112U << 14), Op::delay_xpic, 113, "delayxpic 112, 0, 0x0"},
      {0x64000000 | 0x640, Op::delay_xpic, 1, "delayxpic 0, 0, 0x640"},
      {0x41000000, Op::get, 0, "get m0, 0x0"},
      {0x41000001, Op::get, 0, "get m0, 0x1"},
      {0x41010070, Op::get, 0, "get m1, 0x70"},
      {0x01F01000, Op::ld32, 0, "ld32 m0, m1, 0"},
      {0x43008070, Op::put, 0, "put 0x70, m0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto in = decode(c.word);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->op, c.op);
    const auto back = encode(*in);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.word);
    EXPECT_EQ(zel_sim::isa::advance(c.word), c.advance);
    EXPECT_EQ(zel_sim::isa::disassemble(c.word, 0x4C010), c.text);
  }
}

TEST(Isa, ExtensionRoundTripsThroughEveryOperation) {
  // Each case puts its operands at field edges: register 15, immediate 0xFFF, shift 31, and branch
  // offsets of 32768 words back and 32767 forward. The encode test below refuses 4 * 32768.
  std::vector<Instruction> cases;
  for (Op op : {Op::add, Op::sub, Op::and_, Op::or_, Op::xor_, Op::shl, Op::shr}) {
    cases.push_back({.op = op, .rd = 15, .ra = 3, .rb = 9});
  }
  for (Op op : {Op::addi, Op::subi, Op::andi, Op::ori, Op::xori}) {
    cases.push_back({.op = op, .rd = 1, .ra = 14, .imm = 0xFFF});
  }
  cases.push_back({.op = Op::shli, .rd = 2, .ra = 2, .imm = 31});
  cases.push_back({.op = Op::shri, .rd = 2, .ra = 2, .imm = 13});
  for (Op op : {Op::beq, Op::bne, Op::bltu, Op::bgeu}) {
    cases.push_back({.op = op, .ra = 4, .rb = 5, .offset = -4 * 32768});
    cases.push_back({.op = op, .ra = 4, .rb = 5, .offset = 4 * 32767});
  }
  cases.push_back({.op = Op::bz, .ra = 7, .offset = -8});
  cases.push_back({.op = Op::bnz, .ra = 7, .offset = 12});
  cases.push_back({.op = Op::j, .offset = -4 * (1 << 23)});
  cases.push_back({.op = Op::callr, .rd = 10, .ra = 3});
  cases.push_back({.op = Op::ld32, .rd = 4, .ra = 5, .imm = 0x3FFC});
  cases.push_back({.op = Op::st32, .rd = 4, .ra = 5, .imm = 8});
  cases.push_back({.op = Op::msync, .imm = 0xFFFF});
  cases.push_back({.op = Op::acksync});
  cases.push_back({.op = Op::trap, .imm = 1});
  for (const auto& in : cases) {
    SCOPED_TRACE(std::string(zel_sim::isa::mnemonic(in.op)));
    const auto word = encode(in);
    ASSERT_TRUE(word.has_value()) << word.error();
    const auto back = decode(*word);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, in);
    // Extension words carry no timed advance and cost one cycle each.
    EXPECT_EQ(zel_sim::isa::advance(*word), 0U);
    EXPECT_EQ(zel_sim::isa::cycles(*back), 1U);
    // No extension word may be read as one of the host's words.
    const std::uint32_t top = *word >> 24;
    // Top bytes 0x18, 0x19, 0x40, 0x41 and 0x43, and everything from 0x60 up, hold the host's
    // words in the first table, so extension encodings must stay in the remaining space.
    EXPECT_TRUE(top != 0x18 && top != 0x19 && top != 0x40 && top != 0x41 && top != 0x43 &&
                top < 0x60);
  }
}

TEST(Isa, MalformedWordsDoNotDecode) {
  // Includes sync selectors 2 and 4, which are outside 0, 1, 3, 7, 15, and sans 2, while sans 0
  // and 1 decode in the first table.
  for (std::uint32_t word : {0x00000000U, 0x41800002U, 0x41800004U,     0x40C00002U, 0x43A00001U,
                             0x43A08100U, 0x18080000U, 0x70100000U,     0x01E01000U, 0x04000010U,
                             0x04000007U, 0x05007000U, 0x0520501FU + 1, 0x0C010000U, 0x0F000001U,
                             0x20010000U, 0x21000001U, 0x22010000U,     0xFFFFFFFFU, 0x41100000U}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(decode(word).has_value());
  }
}

TEST(Isa, EncodeRefusesOperandsOutsideTheirFields) {
  // The messages are compared verbatim, so any rewording of encode's errors has to be mirrored
  // here.
  const std::vector<std::pair<Instruction, const char*>> cases = {
      {{.op = Op::setzi, .rd = 1, .imm = 0x100000},
       "setzi immediate 0x100000 does not fit (largest 0xfffff)"},
      {{.op = Op::setzi, .rd = 16}, "register m16 does not exist (m0 to m15)"},
      {{.op = Op::call, .rd = 1, .imm = 0x200000},
       "call target 0x200000 is not a multiple of 4 below 0x200000"},
      {{.op = Op::call, .rd = 1, .imm = 0x4C012},
       "call target 0x4c012 is not a multiple of 4 below 0x200000"},
      {{.op = Op::send, .a = 64}, "send count minus one 0x40 does not fit (largest 0x3f)"},
      {{.op = Op::sync, .imm = 2}, "sync selector 2 is not one of 0, 1, 3, 7, 15"},
      {{.op = Op::ld32, .imm = 2}, "memory offset 0x2 is not a multiple of 4 up to 0x3ffc"},
      {{.op = Op::beq, .offset = 4 * 32768}, "branch offset 131072 is out of range"},
      {{.op = Op::shli, .imm = 32}, "shift amount 0x20 does not fit (largest 0x1f)"},
  };
  for (const auto& [in, text] : cases) {
    const auto word = encode(in);
    ASSERT_FALSE(word.has_value());
    EXPECT_EQ(word.error(), text);
  }
}

TEST(Isa, CyclesCountTimedWordsByTheirAdvance) {
  // delay 4 costs 5 cycles and a send count field of 15 costs 16, so a timed word's cycles equal
  // its advance; sync costs a single cycle.
  EXPECT_EQ(zel_sim::isa::cycles(*decode(0x40A00004)), 5U);
  EXPECT_EQ(zel_sim::isa::cycles(*decode(0x78000000 | (15U << 21) | 3)), 16U);
  EXPECT_EQ(zel_sim::isa::cycles(*decode(0x41800003)), 1U);
  EXPECT_TRUE(zel_sim::isa::is_timed(Op::send_off));
  EXPECT_FALSE(zel_sim::isa::is_timed(Op::sync));
  EXPECT_EQ(zel_sim::isa::op_from_mnemonic("and"), Op::and_);
  EXPECT_FALSE(zel_sim::isa::op_from_mnemonic("nop").has_value());
  // The bz offset field 0xFFFF is minus one word, so the printed target is 0x4C020 - 4 = 0x4c01c.
  // A word that does not decode prints as .word.
  EXPECT_EQ(zel_sim::isa::disassemble(0x0C10FFFF, 0x4C020), "bz m1, 0x4c01c");
  EXPECT_EQ(zel_sim::isa::disassemble(0, 0x4C020), ".word 0x00000000");
}

}  // namespace

namespace {

// Decoding is exact: any word that decodes encodes back to itself, so no
// reserved bit is silently ignored and no two words mean the same instruction.
TEST(Isa, EveryDecodedWordReencodesToItself) {
  // xorshift64 with shifts 13, 7 and 17 from a fixed seed, so every run checks the same words.
  // Each draw takes bits 16 to 47 of the state.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  };
  std::size_t decoded = 0;
  // Each of the 256 top bytes gets 4096 words, 1,048,576 in all.
  for (std::uint32_t top = 0; top < 256; ++top) {
    for (int i = 0; i < 4096; ++i) {
      std::uint32_t low = next() & 0x00FFFFFF;
      // Sparse low bits as well, so that exact patterns (0x41800003, ...) are met.
      if (i % 2 == 1) {
        // ANDing four draws leaves each bit set with probability 1/16, so words with few bits set
        // are reached often.
        low &= next() & next() & next();
      }
      const std::uint32_t word = (top << 24) | low;
      const auto in = zel_sim::isa::decode(word);
      if (!in) {
        continue;
      }
      ++decoded;
      const auto back = zel_sim::isa::encode(*in);
      ASSERT_TRUE(back.has_value()) << std::hex << word << " " << back.error();
      ASSERT_EQ(*back, word) << std::hex << word;
    }
  }
  // Guards against a decoder that rejects almost everything, which would let the loop pass without
  // checking anything.
  EXPECT_GT(decoded, 100000U);
}

}  // namespace
