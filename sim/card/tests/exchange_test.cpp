// Cycle-timed exchange epochs: a relay between physical tiles 0 and 2 and a
// multicast to tiles 2 and 64, then the same epochs with one word wrong.

#include <functional>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zel_platform/capture.hpp"

namespace zel_sim_card::testing {
namespace {

// Tile 0 sends from source_buffer and takes the return in return_buffer, while tile 2 receives
// into relay_buffer and resends from it. At 16 words each, the three ranges do not overlap.
constexpr std::uint32_t source_buffer = 0x50100;
constexpr std::uint32_t relay_buffer = 0x50000;
constexpr std::uint32_t return_buffer = 0x50200;
constexpr std::uint32_t words = 16;

// This is never zero for the indices used (k = 3 gives 0xA5030303), so a buffer that still reads 0
// shows that nothing landed there.
std::uint32_t payload(std::uint32_t k) { return 0xA5000000u + k * 0x01010101u; }

/// The relay's two exchange programs (16 words from tile 0 to tile 2 from cycle
/// 140, and back from cycle 216; horizon 261). Tests change single words.
struct Relay {
  // Tests replace words by position: tile0[1] is the delay, tile0[2] the send, tile2[1] the
  // receive mux and tile2[3] the pointer. Reordering these words changes what those cases break.
  std::vector<std::uint32_t> tile0 = {
      sync_word(3),
      delay_word(139),                             // ends 140
      send_word(words, 1, source_buffer),          // 140..155
      xpic_word(31, 2),                            // mux on tile 2 from 188
      xpic_word(15, 0x640),                        // closes at 204
      pic_word(35, receive_field(return_buffer)),  // pointer at 240
      delay_word(20),                              // horizon 261
      ret_word,
  };
  // The 50-cycle delay starts the resend at 216, after tile 0's send (140..155) has ended, and
  // both rows pad to the same horizon 261.
  std::vector<std::uint32_t> tile2 = {
      sync_word(3),
      xpic_word(112, 0),                          // mux on tile 0 from 113
      xpic_word(15, 0x640),                       // closes at 129
      pic_word(35, receive_field(relay_buffer)),  // pointer at 165
      delay_word(50),                             // ends 216
      send_word(words, 1, relay_buffer),          // 216..231
      delay_word(28),                             // horizon 261
      ret_word,
  };
};

// Every other tile gets fill_batch's idle program. A failed boot is only recorded, so the card
// still comes back and later checks can inspect it.
std::unique_ptr<CardHarness> run_relay(const Relay& relay, std::uint32_t tiles = 64) {
  auto card = std::make_unique<CardHarness>();
  card->images[0] = exchange_program(relay.tile0);
  for (std::uint32_t k = 0; k < words; ++k) {
    card->images[0].put(source_buffer + 4 * k, {payload(k)});
  }
  card->images[2] = exchange_program(relay.tile2);
  EXPECT_TRUE(card->boot(tiles));
  return card;
}

// Returns bits 4..7 of context 0's status, so 0xD0 gives 13. A failed debug read yields 0xFF,
// which no 4-bit code can equal.
std::uint32_t exception_of(CardHarness& card, std::uint32_t tile) {
  const auto status = card.status_of(tile, 0);
  return status ? (*status >> 4) & 0xF : 0xFF;
}

TEST(Exchange, RelayMovesTheWordsThereAndBack) {
  // The capture is created before the run so that it records the epoch event emitted during boot.
  zel_platform::EventCapture capture;
  auto card = run_relay(Relay{});
  for (std::uint32_t k = 0; k < words; ++k) {
    EXPECT_EQ(card->card().peek_word(2, relay_buffer + 4 * k), payload(k)) << k;
    EXPECT_EQ(card->card().peek_word(0, return_buffer + 4 * k), payload(k)) << k;
  }
  // Tile 5 takes no part in the exchange; it shows that a bystander on the idle row also
  // completes.
  for (std::uint32_t tile : {0u, 2u, 5u}) {
    EXPECT_EQ(card->context_state(tile, 0), 3u);
    EXPECT_EQ(exception_of(*card, tile), 0u);
    EXPECT_EQ(card->card().peek_word(static_cast<std::uint16_t>(tile), completion_word), 1u);
  }
  const CardStats stats = card->card().stats();
  // 261 is the horizon both rows pad to, and the 32 words are 16 each way within the one epoch.
  EXPECT_EQ(stats.exchange_cycles, 261u);
  EXPECT_EQ(stats.exchange_words, 2 * words);
  EXPECT_EQ(stats.exchange_epochs, 1u);
  const auto resolved = capture.with_message("exchange epoch resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].field("cycles"), "261");
  EXPECT_EQ(resolved[0].field("delivered_words"), "32");
}

TEST(Exchange, RunsAreDeterministic) {
  auto first = run_relay(Relay{});
  auto second = run_relay(Relay{});
  EXPECT_EQ(first->card().stats(), second->card().stats());
  // This check keeps two runs that executed nothing from passing as equal.
  EXPECT_GT(first->card().stats().instructions, 0u);
}

// Direction 3 reaches both tile 2 and tile 64. Tile 64 is in the second batch of 64, which is why
// the boot below covers 128 tiles.
TEST(Exchange, MulticastLandsOnBothReceivers) {
  CardHarness card;
  card.images[0] = exchange_program(std::vector<std::uint32_t>{
      sync_word(3), delay_word(30), send_word(words, 3, source_buffer), ret_word});
  for (std::uint32_t k = 0; k < words; ++k) {
    card.images[0].put(source_buffer + 4 * k, {payload(k)});
  }
  // Tile 2 (row 0): mux from 4, pointer at 56; tile 64 (row 1): mux from 1,
  // pointer at 55.
  card.images[2] = exchange_program(std::vector<std::uint32_t>{
      sync_word(3), xpic_word(3, 0), xpic_word(15, 0x640),
      pic_word(35, receive_field(relay_buffer)), delay_word(20), ret_word});
  card.images[64] = exchange_program(std::vector<std::uint32_t>{
      sync_word(3), xpic_word(0, 0), xpic_word(15, 0x640),
      pic_word(37, receive_field(return_buffer)), delay_word(20), ret_word});
  ASSERT_TRUE(card.boot(128));
  for (std::uint32_t k = 0; k < words; ++k) {
    EXPECT_EQ(card.card().peek_word(2, relay_buffer + 4 * k), payload(k));
    EXPECT_EQ(card.card().peek_word(64, return_buffer + 4 * k), payload(k));
  }
  EXPECT_EQ(exception_of(card, 0), 0u);
}

TEST(Exchange, OneWordMulticastWindowTakesOnlyItsFirstCycle) {
  // The receive window takes only its first cycle. Delay 27 lands the word, while delay 28 misses
  // by one cycle, which leaves relay_buffer at 0 and gives the sender, tile 0, exception 13.
  for (const std::uint32_t delay : {27u, 28u}) {
    SCOPED_TRACE(delay);
    CardHarness card;
    card.images[0] = exchange_program(std::vector<std::uint32_t>{
        sync_word(3), delay_word(delay), send_word(1, 1, source_buffer), ret_word});
    card.images[0].put(source_buffer, {payload(3)});
    card.images[2] = exchange_program(std::vector<std::uint32_t>{
        sync_word(3), xpic_word(0, 0), pic_word(51, receive_field(relay_buffer)), delay_word(5),
        ret_word});
    ASSERT_TRUE(card.boot(64));
    const bool on_time = delay == 27;
    EXPECT_EQ(card.card().peek_word(2, relay_buffer), on_time ? payload(3) : 0u);
    EXPECT_EQ(exception_of(card, 0), on_time ? 0u : 13u);
  }
}

TEST(Exchange, FaultyRowsAreCaught) {
  // Each case edits one word of a fresh Relay and names the tile to check. Timing, mux and
  // direction faults give 13 on tile 0, and pointer faults show on tile 2. The code is 7 when
  // either bit 0x4000 or bit 0x10000 from receive_field is missing.
  const struct {
    const char* name;
    std::function<void(Relay&)> change;
    std::uint32_t tile;
    std::uint32_t exception;
  } cases[] = {
      {"receiver mux one cycle late", [](Relay& r) { r.tile2[1] = xpic_word(113, 0); }, 0, 13},
      {"receiver mux one cycle early", [](Relay& r) { r.tile2[1] = xpic_word(111, 0); }, 0, 13},
      {"sender one cycle late", [](Relay& r) { r.tile0[1] = delay_word(140); }, 0, 13},
      {"wrong mux", [](Relay& r) { r.tile2[1] = xpic_word(112, 4); }, 0, 13},
      {"wrong direction", [](Relay& r) { r.tile0[2] = send_word(words, 2, source_buffer); }, 0, 13},
      {"pointer set one cycle late",
       [](Relay& r) { r.tile2[3] = pic_word(36, receive_field(relay_buffer)); }, 2, 13},
      {"receive address without its configuration bits",
       [](Relay& r) { r.tile2[3] = pic_word(35, (relay_buffer - 0x50000) >> 2); }, 2, 7},
      {"receive address with only the upper configuration bit",
       [](Relay& r) { r.tile2[3] = pic_word(35, receive_field(relay_buffer) & ~0x4000u); }, 2, 7},
      {"receive address with only the lower configuration bit",
       [](Relay& r) { r.tile2[3] = pic_word(35, receive_field(relay_buffer) & ~0x10000u); }, 2, 7},
      {"pointer leaves the receive window",
       [](Relay& r) { r.tile2[3] = pic_word(35, receive_field(0x57FF0)); }, 2, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    c.change(relay);
    auto card = run_relay(relay);
    EXPECT_EQ(card->context_state(c.tile, 0), 3u);
    EXPECT_EQ(exception_of(*card, c.tile), c.exception);
    // Because the relay broke, the first return word never holds payload(0).
    EXPECT_NE(card->card().peek_word(0, return_buffer), payload(0));
  }
}

TEST(Exchange, WrongReceiveAddressGivesWrongBytes) {
  Relay relay;
  // The words land 0x40 bytes higher on tile 2 without any exception. Tile 2 then resends from
  // relay_buffer, which never received them.
  relay.tile2[3] = pic_word(35, receive_field(relay_buffer + 0x40));
  auto card = run_relay(relay);
  EXPECT_EQ(card->card().peek_word(2, relay_buffer + 0x40), payload(0));
  EXPECT_EQ(exception_of(*card, 0), 0u);
  EXPECT_EQ(exception_of(*card, 2), 0u);
  EXPECT_NE(card->card().peek_word(0, return_buffer), payload(0));
}

TEST(Exchange, HaltedTileKeepsTheNextBarrierClosed) {
  // Tile 0 stops in the epoch; the others then wait at a second barrier that
  // can never open.
  Relay relay;
  // This is the wrong-mux case from FaultyRowsAreCaught, which stops tile 0 with exception 13.
  relay.tile2[1] = xpic_word(112, 4);
  CardHarness card;
  TileImage image;
  // Unlike exchange_program, this code has a second sync 3 after the row and no completion store.
  image.put(code_base, {msync_word(0), call_word(10, row_base), sync_word(3), trap_word(0)});
  image.put(row_base, idle_row());
  // Every tile needs this image, because fill_batch's default program would skip the second
  // barrier.
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    card.images[tile] = image;
  }
  // Each relay row is longer than the idle row, so put overwrites all three idle words.
  card.images[0].put(row_base, relay.tile0);
  card.images[2].put(row_base, relay.tile2);
  ASSERT_TRUE(card.boot(64));
  EXPECT_EQ(card.context_state(0, 0), 3u);
  // Tile 2 and bystander 9 stay in state 1 at the second barrier, which tile 0 never reaches.
  EXPECT_EQ(card.context_state(2, 0), 1u);
  EXPECT_EQ(card.context_state(9, 0), 1u);
}

}  // namespace
}  // namespace zel_sim_card::testing
