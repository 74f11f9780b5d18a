#pragma once
// The simulated V217 card: its 512 KiB register window, the kernel driver's
// ioctls, pinned host buffers read and written in place, and 1472 tiles that
// execute the simulated instruction set with cycle-timed exchange and a host
// link. docs/sim-card.md is the card's manual.
//
// The card advances only inside its own calls: every register access first runs
// every tile until nothing can move, so a run is a pure function of the accesses
// the host makes.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "zel_platform/os_error.hpp"
#include "zel_sim_card/options.hpp"

namespace zel_sim_card {

/// What the card has run since it was made.
struct CardStats {
  /// Instructions executed by tile contexts (debug-interface words excluded).
  std::uint64_t instructions = 0;
  /// Cycles of all resolved exchange epochs (each epoch counts its longest tile).
  std::uint64_t exchange_cycles = 0;
  /// Exchange epochs that moved at least one word.
  std::uint64_t exchange_epochs = 0;
  /// Words delivered by the exchange.
  std::uint64_t exchange_words = 0;
  /// Bytes the host link copied from host memory into tiles.
  std::uint64_t host_to_tile_bytes = 0;
  /// Bytes the host link copied from tiles into host memory.
  std::uint64_t tile_to_host_bytes = 0;

  friend bool operator==(const CardStats&, const CardStats&) = default;
};

class CardState;

class Card {
 public:
  explicit Card(CardOptions options = {});
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  Card(Card&&) noexcept;
  Card& operator=(Card&&) noexcept;

  /// One 32-bit register read at a 4-aligned window offset below 0x80000.
  std::uint32_t read_register(std::uint32_t offset);

  /// One 32-bit register write at a 4-aligned window offset below 0x80000.
  void write_register(std::uint32_t offset, std::uint32_t value);

  /// One driver ioctl (zel_driver/ioctl.hpp): a plain value or the address of a
  /// record in this process.
  [[nodiscard]] std::expected<void, zel_platform::OsError> ioctl(std::uint64_t request,
                                                                 std::uint64_t argument);

  CardStats stats() const;

  /// A word of tile memory as the card holds it (0 where nothing was written),
  /// for tests and tools; does not advance the card.
  std::uint32_t peek_word(std::uint16_t tile, std::uint32_t address) const;

  /// The host-buffer indices attached now, in ascending order, for tests that
  /// check the host released everything; does not advance the card.
  std::vector<std::uint32_t> attached_buffers() const;

 private:
  std::unique_ptr<CardState> state_;
};

}  // namespace zel_sim_card
