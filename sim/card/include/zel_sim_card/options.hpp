#pragma once
// What a `sim:` device path selects: the card model and the faults to inject.
//
//   sim:v217                                  a healthy V217 card
//   sim:v217?fault=mark-stuck,tdi-busy        the same card with two faults
//   sim:v217?fault=stop-tile:66:13            tile 66 stops with exception 13
//   sim:v217?budget=1000000&fault=tdi-busy    options joined with '&'
//   sim:v217?seed=7                           another host-link latency sequence
//
// docs/sim-card.md describes every option and fault. An option or a fault given
// twice is refused: a path never means less than it says.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zel_sim_card {

/// The prefix of every device path that opens a simulated card.
inline constexpr std::string_view device_prefix = "sim:";

/// A tile stopped on purpose: its supervisor stops with `exception` when it
/// reaches its first acknowledgement sync.
struct StoppedTile {
  std::uint16_t tile = 0;
  std::uint32_t exception = 13;

  friend bool operator==(const StoppedTile&, const StoppedTile&) = default;
};

/// The faults a card can be asked to show.
struct Faults {
  /// The HSP mark register 0x302C is never cleared: no batch, sentinel, execute
  /// or synchronisation mark is ever taken.
  bool mark_stuck = false;
  /// The HSP handshake register 0x3030 is never cleared: acknowledgement syncs
  /// never release.
  bool ack_stuck = false;
  /// The autoloader's busy bit (0x100 of 0x2068) never clears.
  bool autoloader_busy = false;
  /// The ICU mailbox answers the reset request with a reply of another kind.
  bool icu_reply = false;
  /// Every "attach host buffer" request fails with ENOMEM.
  bool attach_fails = false;
  /// Every tile debug interface command stays busy (bit 3 of register 8).
  bool tdi_busy = false;
  /// One supervisor stops with an exception.
  std::optional<StoppedTile> stop_tile;
  /// The first data word the host link moves (either way) is inverted.
  bool corrupt_host_word = false;

  friend bool operator==(const Faults&, const Faults&) = default;
};

/// The seed of every card whose path names none, so that runs repeat.
inline constexpr std::uint64_t default_seed = 0x5A454C5F56323137;  // "ZEL_V217"

struct CardOptions {
  Faults faults;
  /// Instructions one register access may run before the card hands control
  /// back to the host (the rest runs at the next access), so that a device
  /// program that never stops cannot hang the host. Path option "budget=N".
  std::uint64_t advance_budget = 400'000'000;
  /// Seed of the generator that draws the host link's delivery latencies. Path
  /// option "seed=N".
  std::uint64_t seed = default_seed;

  friend bool operator==(const CardOptions&, const CardOptions&) = default;
};

/// Parses a full device path ("sim:v217?fault=..."). The error text names the
/// refused part (the model or the option) and why it was refused.
[[nodiscard]] std::expected<CardOptions, std::string> parse_device_path(std::string_view path);

}  // namespace zel_sim_card
