/*
 * Builds the inputs and readers that the runtime tests share. runtime_object emits a relocatable
 * ELF whose .text holds one 4-byte word for each RuntimeLayout offset, and each name from
 * runtime_symbols points at its offset. runtime_address maps those offsets to the addresses the
 * linked copy occupies. card_graph, home_region and one_slice build schedule and package inputs,
 * while tile_of, segment_bytes, word_at and words_of read words back out of a built Application.
 * Words are written and read least significant byte first, so bytes produced by runtime_object and
 * read by word_at agree.
 */
#pragma once
// Shared fixtures of the host runtime tests: a synthetic static-runtime object
// that satisfies the runtime symbol contract, small schedules and graphs, and
// accessors for packaged applications.

#include <elf.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "object_builder.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_package/application.hpp"
#include "zel_runtime/graph.hpp"

namespace zel_runtime::testing {

// Tile count that card_graph uses for a whole-card schedule.
inline constexpr std::uint16_t card_tiles = 1472;

/// Byte offsets of the synthetic runtime's symbols inside its .text section,
/// which links first, so each lands at 0x4C010 + offset.
struct RuntimeLayout {
  static constexpr std::uint32_t start = 0;
  static constexpr std::uint32_t worker_barrier = 4;
  static constexpr std::uint32_t complete = 8;
  static constexpr std::uint32_t host_run = 12;
  static constexpr std::uint32_t repeat_call = 16;
  static constexpr std::uint32_t sample_cycle = 20;
  static constexpr std::uint32_t sample_cycle_next = 24;
  // Offsets 28 through 52 are the seven patch labels; runtime_object makes each a setzi word with
  // register (offset - 28) / 4, so program_address is register 0 and completion_address register
  // 6.
  static constexpr std::uint32_t program_address = 28;
  static constexpr std::uint32_t worker_sync_context_base = 32;
  static constexpr std::uint32_t worker_base = 36;
  static constexpr std::uint32_t prng_seed_base = 40;
  static constexpr std::uint32_t sample_worker_base = 44;
  static constexpr std::uint32_t sample_next_worker_base = 48;
  static constexpr std::uint32_t completion_address = 52;
  static constexpr std::uint32_t add_u32 = 56;
  // Total .text length of 15 words; it names no symbol and only sizes the buffer that
  // runtime_object fills.
  static constexpr std::uint32_t size = 60;
};

// Pairs each exported name with its RuntimeLayout offset; the function-local static is built once,
// and runtime_object adds symbols in this order.
inline const std::vector<std::pair<std::string, std::uint32_t>>& runtime_symbols() {
  static const std::vector<std::pair<std::string, std::uint32_t>> symbols = {
      {"zel_stack_static_start", RuntimeLayout::start},
      {"zel_stack_static_worker_barrier", RuntimeLayout::worker_barrier},
      {"zel_stack_static_complete", RuntimeLayout::complete},
      {"zel_stack_static_host_run", RuntimeLayout::host_run},
      {"zel_stack_static_repeat_call", RuntimeLayout::repeat_call},
      {"zel_stack_static_sample_cycle", RuntimeLayout::sample_cycle},
      {"zel_stack_static_sample_cycle_next", RuntimeLayout::sample_cycle_next},
      {"zel_stack_static_program_address", RuntimeLayout::program_address},
      {"zel_stack_static_worker_sync_context_base", RuntimeLayout::worker_sync_context_base},
      {"zel_stack_static_worker_base", RuntimeLayout::worker_base},
      {"zel_stack_static_prng_seed_base", RuntimeLayout::prng_seed_base},
      {"zel_stack_static_sample_worker_base", RuntimeLayout::sample_worker_base},
      {"zel_stack_static_sample_next_worker_base", RuntimeLayout::sample_next_worker_base},
      {"zel_stack_static_completion_address", RuntimeLayout::completion_address},
      {"zel_stack_add_u32", RuntimeLayout::add_u32},
  };
  return symbols;
}

/// The synthetic runtime object: every routine is a return word, every patch
/// label a setzi word with immediate 0 (register = label number). Symbols named
/// in `omit` are left out; `absolute` adds global absolute symbols.
inline std::vector<std::uint8_t> runtime_object(
    const std::set<std::string>& omit = {},
    const std::map<std::string, std::uint32_t>& absolute = {}) {
  // Zero-initialised buffer of RuntimeLayout::size bytes; the two loops below overwrite every
  // word.
  std::vector<std::uint8_t> text(RuntimeLayout::size, 0);
  const auto put = [&](std::uint32_t offset, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
      // Stores the word least significant byte first, so 0x43A00000 becomes the bytes 00 00 A0 43,
      // matching how word_at reads it back.
      text[offset + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(word >> (8 * i));
    }
  };
  for (std::uint32_t offset = 0; offset < RuntimeLayout::size; offset += 4) {
    // Every slot first gets the return word, so the routines that the next loop does not relabel
    // (offsets 0 to 24 and 56) keep it.
    put(offset, 0x43A00000);
  }
  for (std::uint32_t offset = RuntimeLayout::program_address;
       offset <= RuntimeLayout::completion_address; offset += 4) {
    // Overwrites only the label slots: worker_base at 36 becomes setzi_m(2, 0), leaving a zero
    // immediate for patch_setzi_immediate to replace.
    put(offset, zel_exchange::setzi_m(static_cast<std::uint8_t>((offset - 28) / 4), 0));
  }
  zel_elf::testing::ObjectBuilder builder;
  // .text is the only section added, and its index anchors every function symbol below.
  const auto text_index =
      builder.section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, text);
  for (const auto& [name, offset] : runtime_symbols()) {
    // An omitted name keeps its word in .text; only the symbol entry is dropped.
    if (!omit.contains(name)) {
      builder.symbol(name, static_cast<std::uint16_t>(text_index), offset, STB_GLOBAL, STT_FUNC);
    }
  }
  for (const auto& [name, value] : absolute) {
    // SHN_ABS symbols carry their value as given, tied to no section.
    builder.symbol(name, SHN_ABS, value, STB_GLOBAL, STT_NOTYPE);
  }
  return builder.build();
}

// Maps a RuntimeLayout offset to its linked address; for example, host_run at 12 gives 0x4C01C.
inline std::uint32_t runtime_address(std::uint32_t offset) { return 0x4C010 + offset; }

inline std::uint16_t physical(std::uint16_t logical) {
  // Built on the first call and reused for every later lookup.
  static const auto topology = zel_exchange::Topology::v217();
  // The lookup result is dereferenced without a check, so callers pass only logical tiles that the
  // v217 topology maps.
  return *topology.physical(logical);
}

/// A schedule frame for the whole card.
inline ExecutableGraph card_graph() {
  // Every field except tile_count keeps its default, so each test adds its own allocations.
  ExecutableGraph graph;
  graph.schedule.tile_count = card_tiles;
  return graph;
}

inline zel_compiler::Allocation home_region(std::uint64_t tensor, std::uint16_t tile,
                                            std::uint32_t address, std::uint32_t size) {
  // Home-kind allocation of size bytes at address on the given tile, with tensor as its TensorId.
  return zel_compiler::Allocation{
      zel_compiler::TensorId{tensor},      tile, address, size, 0, UINT64_MAX,
      zel_compiler::AllocationKind::home()};
}

inline zel_package::Binding one_slice(std::string name, std::uint32_t physical_tile,
                                      std::uint32_t address, std::uint64_t size,
                                      std::uint64_t file_offset = 0) {
  // The shape holds size narrowed to 32 bits, while the single slice keeps the full 64-bit size;
  // the binding maps u8 elements onto one physical tile region.
  return zel_package::Binding{
      std::move(name),
      "u8",
      {static_cast<std::uint32_t>(size)},
      {zel_package::RegionSlice{physical_tile, address, file_offset, size}}};
}

inline const zel_package::TileImage& tile_of(const zel_package::Application& app,
                                             std::uint32_t physical_tile) {
  // Returns the first image whose physical_tile matches; a tile absent from app.tiles throws
  // instead.
  for (const auto& tile : app.tiles) {
    if (tile.physical_tile == physical_tile) {
      return tile;
    }
  }
  throw std::runtime_error("no such tile");
}

inline std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // Assembles four bytes least significant first, so {1, 2, 3, 4} gives 0x04030201; at() throws if
  // fewer than four bytes remain after offset.
  return static_cast<std::uint32_t>(bytes.at(offset)) |
         (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8) |
         (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16) |
         (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24);
}

inline std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words;
  // The offset + 4 <= size test stops before a partial word, so 1 to 3 trailing bytes are dropped.
  for (std::size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
    words.push_back(word_at(bytes, offset));
  }
  return words;
}

/// The bytes of the segment of `tile` that starts at `address`.
inline const std::vector<std::uint8_t>& segment_bytes(const zel_package::Application& app,
                                                      const zel_package::TileImage& tile,
                                                      std::uint32_t address) {
  // Matches only a segment that starts exactly at address, not one that merely contains it; the
  // returned reference points into app.blobs.
  for (const auto& segment : tile.segments) {
    if (segment.address == address) {
      return app.blobs.at(segment.blob).bytes;
    }
  }
  throw std::runtime_error("no such segment");
}

}  // namespace zel_runtime::testing
