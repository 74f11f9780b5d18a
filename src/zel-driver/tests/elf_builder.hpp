/*
 * Each segment becomes one program header whose file offset points into a data area after all
 * headers, with that segment's bytes packed back to back in segment order. A vector of segments
 * goes in and a complete file image comes out. pattern makes distinct, repeatable filler bytes for
 * segment contents.
 */
#pragma once
// Builds small ELF32 little-endian executables in memory for loader tests.

#include <cstdint>
#include <vector>

namespace zel_driver::testing {

struct TestSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t memory_size = 0;  // 0 means the byte count
};

inline std::vector<std::uint8_t> build_elf(const std::vector<TestSegment>& segments) {
  std::vector<std::uint8_t> out;
  auto u8 = [&](std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); };
  auto u16 = [&](std::uint32_t v) {
    u8(v & 0xFF);
    u8((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const auto count = static_cast<std::uint32_t>(segments.size());
  // The ELF header is 52 bytes and each program header 32, so segment data starts after both; with
  // two segments it starts at 116.
  std::uint32_t data_offset = 52 + 32 * count;
  // Header.
  for (const std::uint32_t b : {0x7FU, 0x45U, 0x4CU, 0x46U, 1U, 1U, 1U, 0U}) {
    u8(b);
  }
  for (int i = 0; i < 8; ++i) {
    u8(0);
  }
  u16(2);     // ET_EXEC
  u16(0xF8);  // machine
  u32(1);     // version
  // Entry point address, written into the field that follows the version.
  u32(0x4C000);
  u32(52);  // phoff
  u32(0);   // shoff
  u32(0);   // flags
  u16(52);
  u16(32);
  u16(count);
  u16(40);
  u16(0);
  u16(0);
  for (const TestSegment& segment : segments) {
    const auto size = static_cast<std::uint32_t>(segment.bytes.size());
    u32(segment.type);
    u32(data_offset);
    u32(segment.address);
    u32(segment.address);
    u32(size);
    // A zero memory size falls back to the file size, so a nonzero value larger than the byte
    // count describes a zero-filled tail.
    u32(segment.memory_size != 0 ? segment.memory_size : size);
    // Flags 5 are read plus execute under the ELF flag bits; alignment below is 4.
    u32(5);
    u32(4);
    data_offset += size;
  }
  for (const TestSegment& segment : segments) {
    out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
  }
  return out;
}

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The sum wraps modulo 256, so seed 1 gives 1, 8, 15, and so on until it wraps past 255.
    out[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return out;
}

}  // namespace zel_driver::testing
