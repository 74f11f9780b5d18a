// The tile debug interface on running, stopped, halted and inactive contexts.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zel_sim_card::testing {
namespace {

constexpr std::uint32_t marker = 0x4C700;

/// 64 tiles waiting at an acknowledgement sync (0x4C014), then a trap.
std::unique_ptr<CardHarness> waiting_card(const std::string& path = "sim:v217") {
  auto card = std::make_unique<CardHarness>(path);
  TileImage image;
  image.put(code_base, {msync_word(0), acksync_word(), trap_word(7)});
  image.put(marker, {0x600DF00D});
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    card->images[tile] = image;
  }
  EXPECT_TRUE(card->boot(64));
  return card;
}

std::optional<std::uint32_t> program_counter(CardHarness& card, std::uint32_t tile,
                                             std::uint32_t context) {
  if (card.execute(tile, context, 0x41000000) != 0 ||
      card.execute(tile, context, 0x43008070) != 0) {
    return std::nullopt;
  }
  return card.tdi(tile, 7);
}

TEST(Debug, RunningContextIsStoppedReadAndResumed) {
  auto card = waiting_card();
  EXPECT_EQ(card->context_state(3, 0), 1u);
  // A running context refuses commands until it is stopped.
  EXPECT_NE(card->execute(3, 0, 0x41000000) & 7, 0u);
  EXPECT_EQ(card->tdi(3, 1), 0u);
  card->set_tdi(3, 1, 1);
  EXPECT_EQ(card->context_state(3, 0), 2u);
  EXPECT_EQ(program_counter(*card, 3, 0), code_base + 4);
  EXPECT_EQ(card->status_of(3, 0), 1u);  // waiting at a sync
  EXPECT_EQ(card->read_word_in_context(3, 0, marker), 0x600DF00Du);
  card->set_tdi(3, 1, 0);
  card->set_tdi(3, 6, 1);
  EXPECT_EQ(card->context_state(3, 0), 1u);
  // The tile goes on once the acknowledgement comes.
  card->write(0x3030, 1);
  EXPECT_EQ(card->read(0x3030), 0u);
  EXPECT_EQ(card->context_state(3, 0), 3u);
}

TEST(Debug, StoppedContextMissesTheBarrierUntilResumed) {
  auto card = waiting_card();
  card->set_tdi(3, 1, 1);
  card->write(0x3030, 1);
  // Tile 3 had arrived, so the acknowledgement is taken, but it stays stopped.
  EXPECT_EQ(card->read(0x3030), 0u);
  EXPECT_EQ(card->context_state(3, 0), 2u);
  EXPECT_EQ(card->context_state(4, 0), 3u);
  // Resume is refused while the run-break bit is still set.
  card->set_tdi(3, 6, 1);
  EXPECT_EQ(card->context_state(3, 0), 2u);
  card->set_tdi(3, 1, 0);
  card->set_tdi(3, 6, 1);
  EXPECT_EQ(card->context_state(3, 0), 3u);
}

TEST(Debug, HaltedAndInactiveContextsAreReadWithoutStopping) {
  auto card = waiting_card();
  card->write(0x3030, 1);
  EXPECT_EQ(card->tdi(9, 0), 3u);  // supervisor halted, workers inactive
  EXPECT_EQ(program_counter(*card, 9, 0), code_base + 8);
  const auto status = card->status_of(9, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 7u << 16);  // trap code, no exception
  EXPECT_EQ(card->read_word_in_context(9, 0, marker), 0x600DF00Du);
  EXPECT_EQ(card->context_state(9, 1), 0u);
  EXPECT_EQ(card->read_word_in_context(9, 1, marker), 0x600DF00Du);
  EXPECT_EQ(card->read_word_in_context(9, 1, 0xE8000 - 4), 0u);
  // Tiles that were never loaded read as inactive.
  EXPECT_EQ(card->tdi(200, 0), 0u);
  EXPECT_EQ(card->read_word_in_context(200, 0, marker), 0u);
}

TEST(Debug, BadCommandsEndWithAnErrorCode) {
  auto card = waiting_card();
  card->write(0x3030, 1);
  const struct {
    const char* name;
    std::uint32_t context;
    std::uint32_t word;
    std::uint32_t address;
  } cases[] = {
      {"context above 15", 16, 0x41000000, 0},
      {"context the tile does not have", 7, 0x41000000, 0},
      {"word outside the debug set", 0, 0x41000002, 0},
      {"extension word", 0, trap_word(1), 0},
      {"address below tile memory", 0, 0x01F01000, 0x4C000 - 4},
      {"address past tile memory", 0, 0x01F01000, 0xE8000},
      {"misaligned address", 0, 0x01F01000, 0x4C002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    card->set_tdi(9, 7, c.address);
    ASSERT_EQ(card->execute(9, 0, 0x41010070), 0u);
    const std::uint32_t status = card->execute(9, c.context, c.word);
    EXPECT_EQ(status & 8, 0u);
    EXPECT_NE(status & 7, 0u);
  }
  card->set_tdi(9, 9, 5);
  card->set_tdi(9, 3, 0x41000000);
  EXPECT_NE(card->tdi(9, 8) & 7, 0u);
}

TEST(Debug, RefusedSpecialRegisterReadLeavesItsDestination) {
  // Tile 6 reads special register 0x55, which does not exist, into m0.
  auto card = std::make_unique<CardHarness>();
  TileImage image;
  image.put(code_base, {msync_word(0), trap_word(0)});
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    card->images[tile] = image;
  }
  card->images[6].put(code_base + 4,
                      {setzi_word(0, 0x1234), encode({.op = zel_sim::isa::Op::get, .imm = 0x55})});
  ASSERT_TRUE(card->boot(64));
  EXPECT_EQ(card->context_state(6, 0), 3u);
  ASSERT_EQ(card->execute(6, 0, 0x43008070), 0u);  // debug data = m0
  EXPECT_EQ(card->tdi(6, 7), 0x1234u);
  const auto status = card->status_of(6, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 9u << 4);  // invalid operand
}

TEST(Debug, ProgramThatNeverStopsLeavesTheHostInControl) {
  // Tile 4 spins forever; each register access runs at most 100000 instructions.
  auto card = std::make_unique<CardHarness>("sim:v217?budget=100000");
  TileImage image;
  image.put(code_base, {msync_word(0), trap_word(0)});
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    card->images[tile] = image;
  }
  card->images[4].put(code_base + 4, {encode({.op = zel_sim::isa::Op::j, .offset = 0})});
  ASSERT_TRUE(card->boot(64));
  EXPECT_EQ(card->context_state(3, 0), 3u);
  EXPECT_EQ(card->context_state(4, 0), 1u);
  const std::uint64_t before = card->card().stats().instructions;
  (void)card->read(0x3030);
  EXPECT_EQ(card->card().stats().instructions - before, 100000u);
  // The debug interface still stops it.
  card->set_tdi(4, 1, 1);
  EXPECT_EQ(card->context_state(4, 0), 2u);
  EXPECT_EQ(program_counter(*card, 4, 0), code_base + 4);
}

TEST(Debug, BusyFaultNeverFinishesACommand) {
  auto card = waiting_card("sim:v217?fault=tdi-busy");
  card->write(0x3030, 1);
  EXPECT_EQ(card->execute(9, 0, 0x41000000) & 8, 8u);
}

}  // namespace
}  // namespace zel_sim_card::testing
