#pragma once
// Host packet headers and transfer chunking. A tile asks for host data with a
// host-to-tile packet (the data then lands in its exchange window) and writes
// to the host with a tile-to-host packet followed by its payload. Each packet
// starts with a two-word header carrying the tile's route, the host offset and
// the length. The planners cut one host transfer into packets that never cross
// a 4096-byte host page.
//
// Host offsets are byte offsets into the host exchange pages; tiles are
// physical tiles. Every failure here is ExchangeError::HostPacket.

#include <cstdint>
#include <expected>
#include <vector>

#include "zel_exchange/error.hpp"

namespace zel_exchange {

/// The highest physical tile a host transfer may name.
inline constexpr std::uint16_t max_host_tile = 0xFFF;
/// Host-to-tile and zero-byte read headers hold tiles below this: from 2048 on
/// the route field runs into the header's constant bits.
inline constexpr std::uint16_t host_header_tile_limit = 2048;
/// First byte address past the host-to-tile exchange window (which starts at 0x50000).
inline constexpr std::uint32_t host_window_end = 0x54000;

struct HostHierarchy {
  /// The request tile that serves the target: target AND 0x3D.
  std::uint16_t xreq_physical_tile;
  /// The tile whose memory the transfer reads or writes.
  std::uint16_t target_physical_tile;

  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

enum class HostPacketSize : std::uint8_t {
  Short = 0,  // 4 to 60 bytes, 4-aligned, length in 4-byte units
  Long = 1,   // 64 to 1024 bytes, 64-aligned, length in 64-byte units
};

struct HostPacketHeader {
  std::uint32_t word0;
  std::uint32_t word1;

  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

/// One packet of a host transfer.
struct HostTransferChunk {
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
  HostPacketHeader header;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

/// Success when the tile is at most 0xFFF.
[[nodiscard]] std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile);

[[nodiscard]] std::expected<HostHierarchy, ExchangeError> host_hierarchy(
    std::uint16_t target_physical_tile);

/// The incoming-mux value of the tile's host connection: 0x600 + (tile AND 0x3D).
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(
    std::uint16_t physical_tile);

/// Short for 4..60 bytes at 4-aligned offsets, Long for 64..1024 bytes at
/// 64-aligned offsets.
[[nodiscard]] std::expected<HostPacketSize, ExchangeError> host_packet_size(
    std::uint32_t host_offset, std::uint32_t bytes);

/// Route bits of header word 0: (tile >> 1) << 16 and (tile AND 1) << 15.
constexpr std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  return ((static_cast<std::uint32_t>(physical_tile) >> 1) << 16) |
         ((static_cast<std::uint32_t>(physical_tile) & 1u) << 15);
}

/// Route bit of header word 1: (tile AND 1) << 31.
constexpr std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  return (static_cast<std::uint32_t>(physical_tile) & 1u) << 31;
}

/// Bits 30:0 of header word 1: the host offset in units of the size class in
/// bits 30:4 and the length in units in bits 3:0 (0 for a 1024-byte Long).
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> host_address_length(
    std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size);

/// The header of a host-to-tile packet into the tile's exchange window.
[[nodiscard]] std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

/// The header of a tile-to-host packet.
[[nodiscard]] std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(
    std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes);

/// The zero-byte read packet that closes a tile-to-host transfer.
[[nodiscard]] std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address);

/// The packets of a host-to-tile transfer, in address order (Long packets of
/// up to 1024 bytes).
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

/// The packets of a tile-to-host transfer, in address order (Long packets of
/// up to 256 bytes, the most one send carries).
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

}  // namespace zel_exchange
