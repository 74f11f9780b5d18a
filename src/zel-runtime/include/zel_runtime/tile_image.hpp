#pragma once
// Per-tile runtime images and data segments.
//
// Tile memory map of the static runtime (tile byte addresses):
//   0x4C010 ..            the linked runtime image, patched per tile
//   program base ..       the generated program (base = image end rounded up
//                         to 8), ending at or below 0x50000
//   0x50000 .. 0x54000    exchange window: host packets, staging, tensors
//   0x58000 .. plan end   exchange plans, same addresses on every tile
//   plan end .. host end  this tile's host plans and run state
//   worker sync           host end rounded up to 8, 0xE0 bytes
//   worker base           worker sync + 0xE0, 7 × 256 bytes
//   completion word       (worker base + 0x700) rounded up to 64, 4 bytes
// Only the runtime image, the program and the plan region are loaded from
// segments; tensor memory gets zero-filled segments carrying initial data.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_package/application.hpp"
#include "zel_package/blob_cache.hpp"
#include "zel_runtime/error.hpp"
#include "zel_runtime/graph.hpp"
#include "zel_runtime/host_layout.hpp"
#include "zel_runtime/host_plans.hpp"

namespace zel_runtime {

inline constexpr std::uint32_t image_base = 0x4C010;
inline constexpr std::uint32_t executable_span_end = 0x50000;
inline constexpr std::uint32_t plan_region_base = 0x58000;
inline constexpr std::uint32_t worker_sync_bytes = 0xE0;
inline constexpr std::uint32_t worker_area_bytes = 7 * 256;
inline constexpr std::uint32_t completion_alignment = 64;
inline constexpr std::uint32_t code_segment_flags = 5;
inline constexpr std::uint32_t data_segment_flags = 3;

/// Initial data by (logical tile, address).
using InitialData = std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

/// Replaces the 20-bit immediate of the setzi word at `offset`.
[[nodiscard]] std::expected<void, Error> patch_setzi_immediate(std::span<std::uint8_t> code,
                                                               std::uint64_t offset,
                                                               std::uint32_t value);

/// Appends one zero-filled data segment per merged allocation range of the
/// logical tile, carrying the initial data that lies wholly inside it.
[[nodiscard]] std::expected<void, Error> append_initial_segments(
    zel_package::Application& app, std::vector<zel_package::Segment>& segments,
    const ExecutableGraph& graph, const InitialData& initial, std::uint16_t logical);

/// Each word as 4 little-endian bytes, into `bytes`, which holds exactly
/// that many.
void store_words(std::span<std::uint8_t> bytes, std::span<const std::uint32_t> words);

/// Each word as 4 little-endian bytes.
[[nodiscard]] std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

/// `value` rounded up to a power-of-two alignment. A zero alignment or a sum
/// beyond 32 bits is an internal error and stops the program.
[[nodiscard]] std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

/// Whether two half-open ranges overlap.
[[nodiscard]] constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end,
                                            std::uint32_t right_start, std::uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}

/// Byte offsets of the patch labels in the linked image.
struct SymbolOffsets {
  std::uint64_t program_address = 0;
  std::uint64_t worker_sync_context_base = 0;
  std::uint64_t worker_base = 0;
  std::uint64_t prng_seed_base = 0;
  /// Present only when profile code is given.
  std::optional<std::uint64_t> sample_worker_base;
  std::optional<std::uint64_t> sample_next_worker_base;
  std::uint64_t completion_address = 0;
};

/// What the per-tile build needs from the pipeline.
struct TileImageInputs {
  const zel_compiler::LoweredTileProgram& program;
  std::span<const std::uint8_t> image_bytes;  ///< the linked image, unpatched
  std::vector<std::uint8_t> code;             ///< the tile's generated program, taken over
  std::uint32_t program_base = 0;
  std::span<const std::uint32_t> plan_addresses;
  const SymbolOffsets& offsets;
  std::uint32_t worker_sync_address = 0;
  std::uint32_t completion_address = 0;
  const TileHostPlans& host_plans;
  std::span<const StaticHostTransfer> host_transfers;
  const InitialData& initial;
  const ExecutableGraph& graph;
  std::uint16_t physical_tile = 0;
  /// The host transfers have passed verify_host_transfers.
  bool host_transfers_verified = false;
  /// Where the program and plan region are added, when given: a cache in
  /// front of the application's blobs, since most tiles share both.
  /// Otherwise they go to add_blob directly.
  zel_package::BlobCache* blob_cache = nullptr;
  /// With a blob cache, the buffer the plan region is built in, reused from
  /// tile to tile: a region the cache already holds then costs no allocation.
  std::vector<std::uint8_t>* region_scratch = nullptr;
};

/// Builds one tile's image (patched runtime, program, plan region and data
/// segments) and appends it to the application's tiles.
[[nodiscard]] std::expected<void, Error> build_tile_image(zel_package::Application& app,
                                                          TileImageInputs inputs);

}  // namespace zel_runtime
