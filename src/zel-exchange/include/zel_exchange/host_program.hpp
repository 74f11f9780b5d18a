#pragma once
// Host-transfer tile programs: the straight-line programs with which a target
// tile sends its packet headers (and, towards the host, its payload) and its
// request tile sends the request bitmap, and the wrappers that point the
// tile's incoming mux at the host and restore it afterwards.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel_exchange/error.hpp"
#include "zel_exchange/host_packet.hpp"

namespace zel_exchange {

/// The request bitmap holds two positions per tile row, for rows below this.
inline constexpr std::uint32_t request_bitmap_rows = 28;

struct TileToHostProgram {
  /// The program's words, ending with the return word.
  std::vector<std::uint32_t> instructions;
  /// The words the program sends from its packet address on: packet headers,
  /// or the request bitmap.
  std::vector<std::uint32_t> packet_words;

  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

/// The request tile's program: sends the two-word request bitmap with the
/// target's position set. Targets in rows 28 and above have no position and
/// fail with HostPacket.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address);

/// The target tile's program of a host-to-tile transfer: sends one header per
/// chunk, back to back.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address);

/// The target tile's program of a tile-to-host transfer: sends each chunk's
/// header and payload, then the zero-byte read packet for `command_address`.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address);

/// The instructions of a tile-to-host target program for these chunks, their
/// headers stored from `packet_address` and the closing packet at
/// `close_address`.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                 std::uint32_t packet_address, std::uint32_t close_address);

/// Wraps an operation (ending with the return word): sets the tile's incoming
/// mux to its host connection, waits at `entry_sync`, runs the operation, then
/// the local host completion (sync 7, mux back to 0x640, return).
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync);

/// wrap_host_operation with entry sync 15.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

/// wrap_host_operation with entry sync 7.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

/// For a target tile that is its own request tile: wraps a target operation
/// and sends the request bitmap stored at `xreq_packet_address` right after the
/// operation's two-word special-register set-up.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address);

}  // namespace zel_exchange
