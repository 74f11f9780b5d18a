// Exchange rows made by the host's exchange encoder run on the card and move
// their bytes: point-to-point transfers over every row shape, the transfer with
// the largest mux time, and multicasts.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zel_exchange/row.hpp"
#include "zel_exchange/row_edit.hpp"
#include "zel_exchange/topology.hpp"

namespace zel_sim_card::testing {
namespace {

// The sender reads from this address and the receiver writes at the next one; both are patched
// into the rows.
constexpr std::uint32_t source = 0x50000;
constexpr std::uint32_t destination = 0x53000;

// XORs the tile number, shifted into the high bits, with k times a fixed odd constant, so words
// differ by tile and by index.
std::uint32_t value(std::uint32_t tile, std::uint32_t k) {
  return (tile << 20) ^ (k * 2654435761u);
}

void put_source(CardHarness& card, std::uint32_t tile, std::uint32_t count) {
  std::vector<std::uint32_t> words(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    words[k] = value(tile, k);
  }
  card.images[tile].put(source, words);
}

// The exception field is status bits 4 to 7. 0xFF is returned when no status can be read, so it
// never matches the expected 0.
std::uint32_t exception_of(CardHarness& card, std::uint32_t tile) {
  const auto status = card.status_of(tile, 0);
  return status ? (*status >> 4) & 0xF : 0xFF;
}

// Builds a plan between two logical tiles and finalises the receiver row with the sender's
// physical number. It patches both addresses, boots the given number of tiles and checks that
// every word arrived.
void run_point_to_point(std::uint16_t from, std::uint16_t to, std::uint32_t count,
                        std::uint32_t tiles) {
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  auto plan = topology.point_to_point(from, to, count);
  ASSERT_TRUE(plan.has_value());
  const std::uint16_t sender = *topology.physical(from);
  const std::uint16_t receiver = *topology.physical(to);
  auto receiver_row = zel_exchange::finalize_point_receiver(plan->receiver, sender);
  ASSERT_TRUE(receiver_row.has_value());
  ASSERT_TRUE(zel_exchange::patch_sender_address(plan->sender, source).has_value());
  ASSERT_TRUE(zel_exchange::patch_receiver_address(*receiver_row, destination).has_value());

  CardHarness card;
  card.images[sender] = exchange_program(plan->sender);
  put_source(card, sender, count);
  card.images[receiver] = exchange_program(*receiver_row);
  ASSERT_TRUE(card.boot(tiles));
  for (std::uint32_t k = 0; k < count; ++k) {
    ASSERT_EQ(card.card().peek_word(receiver, destination + 4 * k), value(sender, k)) << k;
  }
  // The word just past the transfer stays zero, so the receiver wrote no more than count words.
  EXPECT_EQ(card.card().peek_word(receiver, destination + 4 * count), 0u);
  EXPECT_EQ(exception_of(card, sender), 0u);
  EXPECT_EQ(exception_of(card, receiver), 0u);
  // Each transferred word is counted exactly once.
  EXPECT_EQ(card.card().stats().exchange_words, count);
}

TEST(EncoderRows, PointToPointOverEveryRowShape) {
  // Counts run from one word to 4148 and include the neighbours 51, 52, 53 and 64, 65.
  for (const std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 300u, 4148u}) {
    SCOPED_TRACE(count);
    run_point_to_point(0, 1, count, 64);
  }
}

TEST(EncoderRows, PointToPointAcrossRowsAndBackwards) {
  run_point_to_point(0, 2, 100, 128);    // physical 0 to 64: the next row
  run_point_to_point(1, 0, 52, 64);      // physical 2 to 0
  run_point_to_point(781, 0, 16, 1472);  // physical 1442 to 0: mux time 112, no sender delay
}

TEST(EncoderRows, Multicasts) {
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  for (const std::uint32_t count : {1u, 100u}) {
    SCOPED_TRACE(count);
    const std::vector<std::uint16_t> receivers =
        count == 1 ? std::vector<std::uint16_t>{1} : std::vector<std::uint16_t>{1, 2, 3};
    // A single word goes to one receiver; 100 words go to three receivers.
    auto plan = topology.multicast(0, receivers, count, 5);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(zel_exchange::patch_sender_address(plan->sender, source).has_value());
    CardHarness card;
    card.images[0] = exchange_program(plan->sender);
    put_source(card, 0, count);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      ASSERT_TRUE(
          zel_exchange::patch_receiver_address(plan->receivers[i], destination).has_value());
      card.images[*topology.physical(receivers[i])] = exchange_program(plan->receivers[i]);
    }
    // 128 tiles are booted because logical tile 2 maps to physical tile 64.
    ASSERT_TRUE(card.boot(128));
    for (const std::uint16_t logical : receivers) {
      const std::uint16_t tile = *topology.physical(logical);
      for (std::uint32_t k = 0; k < count; ++k) {
        ASSERT_EQ(card.card().peek_word(tile, destination + 4 * k), value(0, k)) << tile;
      }
      EXPECT_EQ(exception_of(card, tile), 0u);
    }
    EXPECT_EQ(exception_of(card, 0), 0u);
  }
}

}  // namespace
}  // namespace zel_sim_card::testing
