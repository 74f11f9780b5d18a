#pragma once
// Host phase plans.
//
// Every host transfer is one host phase in which every tile takes part: the
// transfer's target tile and its request tile run host-exchange programs from
// the exchange encoder, every other tile runs the three-word follower. For one
// tile this places the phase programs, the packet words they need, the
// descriptor tables of the runs of phases the tile is active in and an 8-byte
// run-state area in the plan region after the exchange plans, and writes them.
//
// Plan region of one tile, ascending: exchange plans (0x58000 up to plan_end),
// the follower (8-aligned, same address on every tile, present whenever the
// graph has host transfers), phase programs (8-aligned) and packet blocks
// (4-aligned) in transfer order with identical contents shared, descriptor
// tables (inputs' runs, then outputs' runs), the run state, then `end`.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_exchange/host_program.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_runtime/error.hpp"
#include "zel_runtime/host_layout.hpp"

namespace zel_runtime {

/// Packet base: the request bitmap, and the packet area of a combined tile.
inline constexpr std::uint32_t host_packet_base = 0x50000;
/// Packet address of the target-side program (packet base + 8).
inline constexpr std::uint32_t host_target_packet_address = 0x50008;
/// Command address handed to tile-to-host target programs (the close packet).
inline constexpr std::uint32_t host_close_packet_address = 0x50160;
/// End of the area the host phases use at the bottom of the exchange window.
inline constexpr std::uint32_t host_packet_area_end = 0x50180;

/// sans 1, sync 1, return: what a tile runs in a phase it takes no part in.
inline constexpr std::array<std::uint32_t, 3> follower_program = {0x40C00001, 0x41800001,
                                                                  0x43A00000};

/// The packet words one active phase needs in the exchange window.
struct HostPacketCopy {
  std::uint32_t source = 0;       ///< plan-region address of the packet words
  std::uint32_t destination = 0;  ///< 0x50000 or 0x50008
  std::uint32_t words = 0;

  friend bool operator==(const HostPacketCopy&, const HostPacketCopy&) = default;
};

/// One tile's host plans; the lists have one entry per host transfer.
struct TileHostPlans {
  /// Plan address of the program the tile runs in each phase.
  std::vector<std::uint32_t> addresses;
  /// The phase's packet copy; none where the tile is inactive.
  std::vector<std::optional<HostPacketCopy>> packet_copies;
  /// Descriptor table address at the first transfer of each active run.
  std::vector<std::optional<std::uint32_t>> run_tables;
  /// Address of the tile's 8-byte run-state area.
  std::uint32_t run_state = 0;
  /// First address after the run state; the plan region is [0x58000, end).
  std::uint32_t end = 0;
};

/// The read-only view handed to write_static_host_plans.
struct StaticHostPacketLayout {
  std::span<const StaticHostTransfer> transfers;  ///< inputs then outputs
  std::span<const std::uint32_t> plan_addresses;
  std::span<const std::optional<HostPacketCopy>> packet_copies;
  std::span<const std::optional<std::uint32_t>> run_tables;
};

/// What one tile runs in one phase.
struct HostPhaseInstructions {
  std::vector<std::uint32_t> instructions;
  /// None for the follower.
  std::optional<std::vector<std::uint32_t>> packet_words;
};

/// One row of a run descriptor table: plan address, copy destination, staging
/// address, staged word count, packet destination, packet source, packet words.
using DescriptorRow = std::array<std::uint32_t, 7>;
inline constexpr std::uint32_t descriptor_row_bytes = 28;

/// Whether the tile is the transfer's target tile or its request tile.
[[nodiscard]] bool host_phase_is_active(std::uint16_t physical_tile,
                                        const StaticHostTransfer& transfer);

/// The target-side program of a transfer.
[[nodiscard]] std::expected<zel_exchange::TileToHostProgram, Error> host_target_program(
    const StaticHostTransfer& transfer, std::uint32_t packet_address);

/// The program and packet words one tile runs in one transfer's phase.
[[nodiscard]] std::expected<HostPhaseInstructions, Error> host_phase_instructions(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, std::uint32_t packet_address);

/// The descriptor row of one active phase on one tile.
[[nodiscard]] DescriptorRow descriptor_row(std::uint16_t physical_tile,
                                           const StaticHostTransfer& transfer,
                                           std::uint32_t plan_address,
                                           const HostPacketCopy& packet_copy);

/// Checks that a phase's packet words, copied to `destination`, stay below the
/// close packet at 0x50160: "host phase {} packet block of {} bytes exceeds the
/// packet area" with the transfer index and the block's bytes.
[[nodiscard]] std::expected<void, Error> check_host_packet_block(std::size_t transfer_index,
                                                                 std::uint32_t destination,
                                                                 std::uint32_t bytes);

/// Places the host plans of the program's tile after the exchange plans.
/// `transfers` is the host transfer list (inputs then outputs), `inputs` the
/// input transfers alone. Also checks that every active phase's packet block
/// stays inside the packet area below the close packet.
[[nodiscard]] std::expected<TileHostPlans, Error> place_tile_host_plans(
    const zel_compiler::LoweredTileProgram& program, const zel_exchange::Topology& topology,
    std::uint32_t plan_end, std::span<const StaticHostTransfer> transfers,
    std::span<const StaticHostTransfer> inputs);

/// Writes the tile's phase programs, packet words and descriptor tables into
/// its plan region (the region's first byte is tile address 0x58000).
/// `transfers_verified` says the caller has checked every transfer with
/// verify_host_transfers; the follower is then written without assembling
/// the phase's target program again just to learn that it assembles.
[[nodiscard]] std::expected<void, Error> write_static_host_plans(
    std::uint16_t physical_tile, const StaticHostPacketLayout& layout,
    std::span<std::uint8_t> plan_region, bool transfers_verified = false);

/// Checks, once for all tiles, what every tile's follower write would check:
/// that each transfer's target program assembles and its request tile exists.
[[nodiscard]] std::expected<void, Error> verify_host_transfers(
    std::span<const StaticHostTransfer> transfers);

/// Copies bytes into the plan region at a tile address.
[[nodiscard]] std::expected<void, Error> write_plan_bytes(std::span<std::uint8_t> plan_region,
                                                          std::uint32_t address,
                                                          std::span<const std::uint8_t> bytes);

/// Writes words little-endian into the plan region at a tile address, as
/// write_plan_bytes of their bytes would.
[[nodiscard]] std::expected<void, Error> write_plan_words(std::span<std::uint8_t> plan_region,
                                                          std::uint32_t address,
                                                          std::span<const std::uint32_t> words);

}  // namespace zel_runtime
