// Host packet headers and the planners that cut a host transfer into packets.
// Every check here fails with ExchangeError::HostPacket.

#include "zel_exchange/host_packet.hpp"

#include <algorithm>

#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"

namespace zel_exchange {

namespace {

// Byte address where the host exchange window starts; exchange_address measures its 32-byte units
// from here.
constexpr std::uint32_t host_window_base = 0x50000;
// plan_host_transfer cuts chunks so that no chunk's host range crosses a multiple of this size.
constexpr std::uint32_t host_page_bytes = 4096;

std::unexpected<ExchangeError> host_packet_error() {
  return std::unexpected(ExchangeError::HostPacket());
}

// Headers whose constant has bit 26 set (host-to-tile and zero-byte read)
// could not tell tile t from t - 2048, so they take tiles below 2048 only.
[[nodiscard]] std::expected<void, ExchangeError> validate_header_tile(std::uint16_t physical_tile) {
  ZEL_TRY(validate_host_tile(physical_tile));
  if (physical_tile >= host_header_tile_limit) {
    return host_packet_error();
  }
  return {};
}

// The exchange address of a host-to-tile packet: 32-byte units from 0x50000.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> exchange_address(
    std::uint32_t tile_address) {
  // Fails below the window, off 32-byte alignment, or at or past host_window_end; e.g. 0x50040
  // gives 0x40 >> 5 = 2.
  if (tile_address < host_window_base || tile_address % 32 != 0 ||
      tile_address >= host_window_end) {
    return host_packet_error();
  }
  return (tile_address - host_window_base) >> 5;
}

enum class Direction { HostToTile, TileToHost };

[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    Direction direction, std::uint16_t physical_tile, std::uint32_t tile_address,
    std::uint32_t host_offset, std::uint32_t bytes) {
  // Long chunks may reach 1024 bytes towards a tile but only 256 towards the host; both are
  // rounded down to a multiple of 64 below.
  const std::uint32_t long_max_bytes = direction == Direction::HostToTile ? 1024 : 256;
  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = bytes;
  // Each count is at least 1 and at most remaining, so the loop ends with remaining exactly 0 and
  // every byte in exactly one chunk.
  while (remaining > 0) {
    // No chunk crosses a host page.
    const std::uint32_t page_bytes = host_page_bytes - (host_offset & (host_page_bytes - 1));
    const std::uint32_t available = std::min(remaining, page_bytes);
    std::uint32_t count = 0;
    // Worked example towards the host, offset 0, 600 bytes: 256, 256, then 88 available gives 88 &
    // ~63 = 64, then the last 24 bytes go as one short packet because fewer than 64 remain.
    if (host_offset % 64 == 0 && available >= 64) {
      count = std::min(available, long_max_bytes) & ~63u;
    } else {
      // An unaligned host offset stays unaligned: 32-byte packets until at
      // most 60 bytes remain.
      count = available > 60 ? 32 : available;
    }
    // The header is built before the chunk is recorded, so any unencodable chunk fails the whole
    // plan and no partial chunk list is returned.
    const HostPacketHeader header =
        direction == Direction::HostToTile
            ? ZEL_TRY(host_to_tile_packet(physical_tile, tile_address, host_offset, count))
            : ZEL_TRY(tile_to_host_packet(physical_tile, host_offset, count));
    // The chunk records the addresses it starts at, before they advance.
    chunks.push_back(HostTransferChunk{tile_address, host_offset, count, header});
    // Both addresses advance by the chunk size; wrapping past 32 bits fails with HostPacket
    // instead of producing a wrong address.
    const auto next_tile_address = zel_platform::checked_add(tile_address, count);
    const auto next_host_offset = zel_platform::checked_add(host_offset, count);
    if (!next_tile_address || !next_host_offset) {
      return host_packet_error();
    }
    tile_address = *next_tile_address;
    host_offset = *next_host_offset;
    remaining -= count;
  }
  return chunks;
}

}  // namespace

// max_host_tile itself is accepted.
std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > max_host_tile) {
    return host_packet_error();
  }
  return {};
}

// The first member keeps only the tile's bits under mask 0x3D (bit 1 is dropped); e.g. tile 0x43
// gives 0x01, while the second member is the tile unchanged.
std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile) {
  ZEL_TRY(validate_host_tile(target_physical_tile));
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & 0x3Du),
                       target_physical_tile};
}

// Same 0x3D mask added to 0x600; e.g. tile 6 gives 0x600 + 4 = 0x604.
std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile) {
  ZEL_TRY(validate_host_tile(physical_tile));
  return 0x600u + (static_cast<std::uint32_t>(physical_tile) & 0x3Du);
}

// Short takes 4..60 bytes in 4-byte steps at a 4-aligned offset, Long takes 64..1024 in 64-byte
// steps at a 64-aligned offset; e.g. 64 bytes at offset 4 fits neither and fails.
std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset,
                                                              std::uint32_t bytes) {
  if (bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && host_offset % 4 == 0) {
    return HostPacketSize::Short;
  }
  if (bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && host_offset % 64 == 0) {
    return HostPacketSize::Long;
  }
  return host_packet_error();
}

std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset,
                                                                std::uint32_t bytes,
                                                                HostPacketSize size) {
  // Long lengths and offsets count 64-byte units, Short ones 4-byte units; a Short packet is at
  // most 15 units, so it always fits the 4-bit length.
  const unsigned shift = size == HostPacketSize::Long ? 6 : 2;
  const std::uint32_t units = bytes >> shift;
  // A 1024-byte Long packet (16 units) writes 0 in the 4-bit length.
  const std::uint32_t length = size == HostPacketSize::Long && bytes == 1024 ? 0 : units;
  // The offset in units sits above the 4-bit length, built in 64 bits so it cannot wrap; e.g. Long
  // offset 0x1000, 256 bytes gives (0x40 << 4) | 4 = 0x404.
  const std::uint64_t value =
      (static_cast<std::uint64_t>(host_offset >> shift) << 4) | static_cast<std::uint64_t>(length);
  // Values needing bit 31 or above are refused.
  if (value > 0x7FFFFFFFu) {
    return host_packet_error();
  }
  return static_cast<std::uint32_t>(value);
}

// Checks run in order tile, window address, then size, and the first failure is returned; word0
// combines the size constant, the route bits and the window unit, and word1 the route bits and the
// offset/length field.
std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes) {
  ZEL_TRY(validate_header_tile(physical_tile));
  const std::uint32_t window = ZEL_TRY(exchange_address(tile_address));
  const HostPacketSize size = ZEL_TRY(host_packet_size(host_offset, bytes));
  // The Long and Short constants differ only in bit 29; both have bit 26 set, which is why
  // validate_header_tile is used here.
  const std::uint32_t constant = size == HostPacketSize::Long ? 0xEC000200u : 0xCC000200u;
  return HostPacketHeader{
      constant | host_route_word0(physical_tile) | window,
      host_route_word1(physical_tile) | ZEL_TRY(host_address_length(host_offset, bytes, size))};
}

// Carries no window address, so only the general host-tile limit applies, not the header-tile
// limit.
std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes) {
  ZEL_TRY(validate_host_tile(physical_tile));
  const HostPacketSize size = ZEL_TRY(host_packet_size(host_offset, bytes));
  // As for host-to-tile, Long and Short differ only in bit 29, and bit 26 stays clear.
  const std::uint32_t constant = size == HostPacketSize::Long ? 0xA0000000u : 0x80000000u;
  return HostPacketHeader{
      constant | host_route_word0(physical_tile),
      host_route_word1(physical_tile) | ZEL_TRY(host_address_length(host_offset, bytes, size))};
}

// Uses the Short host-to-tile constant with the dummy address as the window, while word1 holds
// only route bits, so its offset and length fields are zero.
std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
  ZEL_TRY(validate_header_tile(physical_tile));
  const std::uint32_t window = ZEL_TRY(exchange_address(dummy_tile_address));
  return HostPacketHeader{0xCC000200u | host_route_word0(physical_tile) | window,
                          host_route_word1(physical_tile)};
}

// Rejects empty, unaligned sizes and offsets, and tile addresses off 32-byte alignment before
// planning; the window range itself is checked per chunk when each header is built.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || host_offset % 4 != 0 || tile_address % 32 != 0) {
    return host_packet_error();
  }
  return plan_host_transfer(Direction::HostToTile, physical_tile, tile_address, host_offset, bytes);
}

// Towards the host the tile address only needs 4-byte alignment, since these headers carry no
// window field.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) {
    return host_packet_error();
  }
  return plan_host_transfer(Direction::TileToHost, physical_tile, tile_address, host_offset, bytes);
}

}  // namespace zel_exchange
