/*
 * Checks host packet headers against hand-built word pairs for host-to-tile writes, tile-to-host
 * reads and zero-byte reads, and checks that every unencodable input yields the HostPacket error.
 * It also covers tile-number limits, the host hierarchy and mux, the Short and Long size choice,
 * the address-length word, and the two planners that split a transfer into chunks. The ChunkShape
 * helpers reduce chunks to address, offset and length so whole chunk layouts compare and print
 * readably.
 */
#include "zel_exchange/host_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

// Builds the expected header from its two raw words so each case reads as a word pair.
HostPacketHeader header(std::uint32_t word0, std::uint32_t word1) {
  return HostPacketHeader{word0, word1};
}

TEST(HostPacketTest, HostToTileHeaders) {
  struct Case {
    const char* name;
    std::uint16_t tile;
    std::uint32_t tile_address;
    std::uint32_t host_offset;
    std::uint32_t bytes;
    HostPacketHeader expected;
  };
  // The expected words show tile >> 1 at bit 16, with odd tiles also setting bit 15 of word 0 and
  // bit 31 of word 1. The low field of word 0 counts 32-byte units from 0x50000: 0x50100 gives 8
  // and 0x54000 - 32 gives 0x1FF. For Long headers, word 1 holds host_offset / 64 from bit 4, so
  // 0x1000 gives 64, followed by a low length field where 64 bytes gives 1 and 1024 bytes gives 0.
  // Short headers hold host_offset / 4 with the word count, so 60 bytes gives 15.
  const std::vector<Case> cases = {
      {"long", 2, 0x50100, 0x1000, 64, header(0xEC000200 | (1u << 16) | 8, (64u << 4) | 1)},
      {"long, odd tile", 3, 0x50100, 0x1000, 64,
       header(0xEC000200 | (1u << 16) | (1u << 15) | 8, (1u << 31) | (64u << 4) | 1)},
      {"1024 bytes at the window end", 1471, 0x54000 - 32, 0x2040, 1024,
       header(0xEC000200 | (735u << 16) | (1u << 15) | 0x1FF, (1u << 31) | (129u << 4))},
      // An even unit offset leaves bit 4 clear: a length of 16 would set it.
      {"1024 bytes at an even 64-byte unit", 2, 0x50000, 0x2000, 1024,
       header(0xEC000200 | (1u << 16), 128u << 4)},
      {"short", 2, 0x50000, 4, 60, header(0xCC000200 | (1u << 16), (1u << 4) | 15)},
      {"short at the largest offset", 2, 0x50000, 0x20000000 - 4, 4,
       header(0xCC000200 | (1u << 16), (((0x20000000u - 4) >> 2) << 4) | 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = host_to_tile_packet(c.tile, c.tile_address, c.host_offset, c.bytes);
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(HostPacketTest, TileToHostAndZeroByteReadHeaders) {
  // Word 0 starts at 0xA0000000 for this 64-byte read and at 0x80000000 for the 8-byte read. In
  // the second word, 0x24 / 4 = 9 and 8 bytes make 2 words.
  EXPECT_EQ(*tile_to_host_packet(2, 0x1000, 64), header(0xA0000000 | (1u << 16), (64u << 4) | 1));
  EXPECT_EQ(*tile_to_host_packet(63, 0x24, 8),
            header(0x80000000 | (31u << 16) | (1u << 15), (1u << 31) | (9u << 4) | 2));
  // 0x160 / 32 = 11 fills the unit field; word 1 is empty except for the odd-tile bit.
  EXPECT_EQ(*zero_byte_read_packet(2, 0x50160), header(0xCC000200 | (1u << 16) | 11, 0));
  EXPECT_EQ(*zero_byte_read_packet(3, 0x50160),
            header(0xCC000200 | (1u << 16) | (1u << 15) | 11, 1u << 31));
}

TEST(HostPacketTest, RefusedHeaders) {
  // In order, the refused cases are: the window end, below the window, an address not on a 32-byte
  // unit, tile 0x1000, a 62-byte length, a Short offset too large, a 64-byte read at an offset not
  // on 64 bytes, an empty read, tile 0x1000, a zero-byte read at the window end, and 0x50164,
  // which is not on a 32-byte unit.
  const std::vector<std::expected<HostPacketHeader, ExchangeError>> cases = {
      host_to_tile_packet(2, 0x54000, 0, 64),
      host_to_tile_packet(2, 0x50000 - 32, 0, 64),
      host_to_tile_packet(2, 0x50000 + 16, 0, 64),
      host_to_tile_packet(0x1000, 0x50000, 0, 64),
      host_to_tile_packet(2, 0x50000, 0, 62),
      host_to_tile_packet(2, 0x50000, 0x20000000, 4),
      tile_to_host_packet(2, 0x20, 64),
      tile_to_host_packet(2, 0, 0),
      tile_to_host_packet(0x1000, 0, 4),
      zero_byte_read_packet(2, 0x54000),
      zero_byte_read_packet(2, 0x50164),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(cases[i].has_value());
    EXPECT_EQ(cases[i].error(), ExchangeError::HostPacket());
  }
  // Also checks the display text that callers see for a refused header.
  EXPECT_FAILS_WITH(host_to_tile_packet(2, 0x54000, 0, 64),
                    "host exchange address or length is not encodable");
}

TEST(HostPacketTest, HeadersWithBitTwentySixInTheirConstantTakeTilesBelow2048) {
  // From 2048 on, the route field would reach bit 26 of the constant, and
  // tile t would look like tile t - 2048.
  EXPECT_OK(host_to_tile_packet(2047, 0x50000, 0, 64));
  EXPECT_OK(zero_byte_read_packet(2047, 0x50160));
  EXPECT_EQ(host_to_tile_packet(2048, 0x50000, 0, 64).error(), ExchangeError::HostPacket());
  EXPECT_EQ(host_to_tile_packet(0xFFF, 0x50000, 0, 64).error(), ExchangeError::HostPacket());
  EXPECT_EQ(zero_byte_read_packet(2048, 0x50160).error(), ExchangeError::HostPacket());
  // Tile-to-host headers have no such overlap and take every host tile.
  const auto high = tile_to_host_packet(0xFFF, 0, 64);
  ASSERT_OK(high);
  // Tile 0xFFF gives 0x7FF at bit 16 together with the odd-tile bit 15.
  EXPECT_EQ(high->word0, 0xA0000000 | (0x7FFu << 16) | (1u << 15));
  // The hierarchy and mux take every host tile too.
  EXPECT_OK(host_hierarchy(2048));
  EXPECT_OK(host_mux_for_tile(0xFFF));
}

TEST(HostPacketTest, HierarchyAndMux) {
  // The first hierarchy field is what the mux adds to 0x600: 1471 gives 61, and 66 gives 0.
  EXPECT_EQ(*host_hierarchy(1471), (HostHierarchy{61, 1471}));
  EXPECT_EQ(*host_mux_for_tile(1471), 0x600u + 61);
  EXPECT_EQ(*host_mux_for_tile(66), 0x600u);
  EXPECT_OK(validate_host_tile(0xFFF));
  // 0xFFF is the highest host tile that validate_host_tile, host_hierarchy and host_mux_for_tile
  // accept; 0x1000 is refused by each of them.
  EXPECT_EQ(validate_host_tile(0x1000).error(), ExchangeError::HostPacket());
  EXPECT_EQ(host_hierarchy(0x1000).error(), ExchangeError::HostPacket());
  EXPECT_EQ(host_mux_for_tile(0x1000).error(), ExchangeError::HostPacket());
}

TEST(HostPacketTest, PacketSizes) {
  struct Case {
    std::uint32_t host_offset;
    std::uint32_t bytes;
    std::optional<HostPacketSize> size;
  };
  // The accepted cases are Short for 4 to 60 bytes at a 4-byte-aligned offset and Long for
  // multiples of 64 bytes up to 1024 at a 64-byte-aligned offset. The refused cases are zero
  // bytes, 61 to 63 bytes, offset 2, a 64-byte packet at offset 0x20, 96 bytes and 1088 bytes.
  const std::vector<Case> cases = {
      {0, 4, HostPacketSize::Short}, {4, 60, HostPacketSize::Short},
      {0, 64, HostPacketSize::Long}, {64, 1024, HostPacketSize::Long},
      {0, 0, std::nullopt},          {0, 61, std::nullopt},
      {0, 62, std::nullopt},         {0, 63, std::nullopt},
      {2, 8, std::nullopt},          {0x20, 64, std::nullopt},
      {0, 96, std::nullopt},         {0, 1088, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host_offset << ", " << c.bytes);
    const auto size = host_packet_size(c.host_offset, c.bytes);
    if (c.size) {
      ASSERT_OK(size);
      EXPECT_EQ(*size, *c.size);
    } else {
      EXPECT_EQ(size.error(), ExchangeError::HostPacket());
    }
  }
}

TEST(HostPacketTest, AddressLength) {
  EXPECT_EQ(*host_address_length(0x1000, 64, HostPacketSize::Long), (64u << 4) | 1);
  EXPECT_EQ(*host_address_length(0x2040, 1024, HostPacketSize::Long), 129u << 4);
  EXPECT_EQ(*host_address_length(0x2000, 1024, HostPacketSize::Long), 128u << 4);
  // The largest 64-aligned offset still encodes: 0xFFFFFFC0 >> 6 shifted left by 4 stays below bit
  // 31.
  EXPECT_EQ(*host_address_length(0xFFFFFFC0, 64, HostPacketSize::Long),
            ((0xFFFFFFC0u >> 6) << 4) | 1);
  EXPECT_EQ(*host_address_length(0x20000000 - 4, 60, HostPacketSize::Short),
            (((0x20000000u - 4) >> 2) << 4) | 15);
  // 0x20000000 / 4, shifted left by 4, is 0x80000000 and reaches bit 31, the bit odd tiles set in
  // word 1. The largest Short offset accepted is therefore 0x20000000 - 4.
  EXPECT_EQ(host_address_length(0x20000000, 4, HostPacketSize::Short).error(),
            ExchangeError::HostPacket());
}

// Leaves out the header so that chunk layouts can be compared on their own.
struct ChunkShape {
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
};

std::vector<ChunkShape> shapes(const std::vector<HostTransferChunk>& chunks) {
  std::vector<ChunkShape> out;
  for (const HostTransferChunk& chunk : chunks) {
    out.push_back({chunk.tile_address, chunk.host_offset, chunk.bytes});
  }
  return out;
}

bool operator==(const ChunkShape& a, const ChunkShape& b) {
  return a.tile_address == b.tile_address && a.host_offset == b.host_offset && a.bytes == b.bytes;
}

// Prints the address and offset in hex and the byte count in decimal, so failed layout comparisons
// read like the expected tables.
void PrintTo(const ChunkShape& shape, std::ostream* out) {
  *out << "{0x" << std::hex << shape.tile_address << ", 0x" << shape.host_offset << std::dec << ", "
       << shape.bytes << "}";
}

TEST(HostTransferPlanTest, HostToTileChunks) {
  const auto small = plan_host_to_tile(2, 0x50000, 0, 100);
  ASSERT_OK(small);
  ASSERT_EQ(small->size(), 2u);
  // A 100-byte transfer becomes a 64-byte Long chunk and then a 36-byte chunk. The second chunk
  // starts 64 bytes further on in both the tile address and the host offset, and each header
  // matches host_to_tile_packet.
  EXPECT_EQ((*small)[0],
            (HostTransferChunk{0x50000, 0, 64, *host_to_tile_packet(2, 0x50000, 0, 64)}));
  EXPECT_EQ((*small)[1],
            (HostTransferChunk{0x50040, 64, 36, *host_to_tile_packet(2, 0x50040, 64, 36)}));
  // Masking with 0xEC000000 gives 0xCC000000 only for Short headers, because Long headers also set
  // bit 29.
  EXPECT_EQ((*small)[1].header.word0 & 0xEC000000u, 0xCC000000u);  // a Short packet

  const auto page = plan_host_to_tile(2, 0x50000, 0, 4096);
  ASSERT_OK(page);
  // 4096 bytes become four chunks of 1024 bytes, the largest Long length accepted by
  // host_packet_size.
  EXPECT_EQ(shapes(*page), (std::vector<ChunkShape>{{0x50000, 0, 1024},
                                                    {0x50400, 1024, 1024},
                                                    {0x50800, 2048, 1024},
                                                    {0x50C00, 3072, 1024}}));
  // The second chunk at 0x50400 carries 0x400 / 32 = 0x20 in its unit field.
  EXPECT_EQ((*page)[1].header.word0 & 0x1FFu, 0x20u);
}

TEST(HostTransferPlanTest, TileToHostChunks) {
  struct Case {
    const char* name;
    std::uint32_t host_offset;
    std::uint32_t bytes;
    std::vector<ChunkShape> expected;
  };
  // 1000 bytes become three 256-byte chunks, then 192 bytes and then 40 bytes. At offset 0x10 the
  // chunks are 32 bytes each, with the last 300 - 256 = 44 bytes in one chunk. At offset 4056, the
  // first 40 bytes reach 4096 and the remaining 60 bytes start a new chunk.
  const std::vector<Case> cases = {
      {"long packets of at most 256 bytes",
       0,
       1000,
       {{0x53000, 0, 256},
        {0x53100, 256, 256},
        {0x53200, 512, 256},
        {0x53300, 768, 192},
        {0x533C0, 960, 40}}},
      {"unaligned offset stays on 32-byte packets",
       0x10,
       300,
       {{0x53000, 0x10, 32},
        {0x53020, 0x30, 32},
        {0x53040, 0x50, 32},
        {0x53060, 0x70, 32},
        {0x53080, 0x90, 32},
        {0x530A0, 0xB0, 32},
        {0x530C0, 0xD0, 32},
        {0x530E0, 0xF0, 32},
        {0x53100, 0x110, 44}}},
      {"no chunk crosses a host page", 4056, 100, {{0x53000, 4056, 40}, {0x53028, 4096, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = plan_tile_to_host(2, 0x53000, c.host_offset, c.bytes);
    ASSERT_OK(chunks);
    EXPECT_EQ(shapes(*chunks), c.expected);
    for (const HostTransferChunk& chunk : *chunks) {
      // The header depends only on the tile, host offset and length, so each chunk must match a
      // header built directly from those values.
      EXPECT_EQ(chunk.header, *tile_to_host_packet(2, chunk.host_offset, chunk.bytes));
    }
  }
}

TEST(HostTransferPlanTest, RefusedPlans) {
  using Planner = std::expected<std::vector<HostTransferChunk>, ExchangeError> (*)(
      std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t);
  struct Case {
    const char* name;
    Planner planner;
    std::uint16_t tile;
    std::uint32_t tile_address;
    std::uint32_t host_offset;
    std::uint32_t bytes;
  };
  // Notable cases: the page crossing at 4056 + 40 would put the next chunk at tile address
  // 0x50028, which is not on a 32-byte unit. 0x53C00 + 2048 passes 0x54000. The last two cases
  // overflow 32 bits when address plus length is computed.
  const std::vector<Case> cases = {
      {"host-to-tile, no bytes", plan_host_to_tile, 2, 0x50000, 0, 0},
      {"tile-to-host, no bytes", plan_tile_to_host, 2, 0x53000, 0, 0},
      {"host-to-tile, odd bytes", plan_host_to_tile, 2, 0x50000, 0, 6},
      {"host-to-tile, odd offset", plan_host_to_tile, 2, 0x50000, 2, 8},
      {"host-to-tile, unaligned tile address", plan_host_to_tile, 2, 0x50010, 0, 64},
      {"host-to-tile, crossing a page to an unaligned tile address", plan_host_to_tile, 2, 0x50000,
       4056, 100},
      {"host-to-tile, past the window", plan_host_to_tile, 2, 0x53C00, 0, 2048},
      {"host-to-tile, tile too high", plan_host_to_tile, 0x1000, 0x50000, 0, 64},
      {"tile-to-host, odd bytes", plan_tile_to_host, 2, 0x53000, 0, 6},
      {"tile-to-host, odd tile address", plan_tile_to_host, 2, 0x53002, 0, 8},
      {"tile-to-host, odd offset", plan_tile_to_host, 2, 0x53000, 2, 8},
      {"tile-to-host, tile address wraps", plan_tile_to_host, 2, 0xFFFFFFC0, 0, 128},
      {"tile-to-host, host offset wraps", plan_tile_to_host, 2, 0x53000, 0xFFFFFF00, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.planner(c.tile, c.tile_address, c.host_offset, c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::HostPacket());
  }
}

}  // namespace
}  // namespace zel_exchange
