// Per-tile runtime images: one patched copy of the linked runtime per tile,
// the tile's generated program, its plan region and zero-filled tensor
// segments carrying the graph's initial data.

#include "zel_runtime/tile_image.hpp"

#include <algorithm>
#include <limits>

#include "zel_package/format.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/try.hpp"

namespace zel_runtime {

using zel_platform::checked_add;

namespace {

// setzi holds a 20-bit immediate in the low bits of its word; patching keeps the upper 12 bits.
constexpr std::uint32_t setzi_immediate_mask = 0xFFFFF;

// Reads four bytes at offset in little-endian order; callers have already checked that offset + 4
// fits.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void write_le32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t word) {
  bytes[offset] = static_cast<std::uint8_t>(word);
  bytes[offset + 1] = static_cast<std::uint8_t>(word >> 8);
  bytes[offset + 2] = static_cast<std::uint8_t>(word >> 16);
  bytes[offset + 3] = static_cast<std::uint8_t>(word >> 24);
}

// A 32-bit sum that every accepted input keeps far from the limit.
std::uint32_t internal_add(std::uint32_t a, std::uint32_t b) {
  const auto sum = checked_add(a, b);
  ZEL_ASSERT(sum.has_value(), "address 0x{:x} + 0x{:x} overflows 32 bits", a, b);
  return *sum;
}

}  // namespace

// Rewrites in place the immediate of the setzi word at offset. For example, word 0x123ABCDE
// patched with 0x45 becomes 0x12300045. The patch is refused, with no bytes changed, if the value
// is wider than 20 bits, if the four bytes would run past the end, or if offset + 4 overflows.
std::expected<void, Error> patch_setzi_immediate(std::span<std::uint8_t> code, std::uint64_t offset,
                                                 std::uint32_t value) {
  const auto end = checked_add(offset, std::uint64_t{4});
  if (value > setzi_immediate_mask || !end || *end > code.size()) {
    return fail("setzi patch is outside its encoding range");
  }
  const auto at = static_cast<std::size_t>(offset);
  const std::uint32_t word = (read_le32(code, at) & 0xFFF00000U) | value;
  write_le32(code, at, word);
  return {};
}

// The byte span must be exactly four bytes per word; a mismatch is an assertion, not a returned
// error.
void store_words(std::span<std::uint8_t> bytes, std::span<const std::uint32_t> words) {
  ZEL_ASSERT(bytes.size() == words.size() * 4, "{} words do not fill {} bytes", words.size(),
             bytes.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    write_le32(bytes, i * 4, words[i]);
  }
}

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  store_words(bytes, words);
  return bytes;
}

// Rounds value up to a power-of-two alignment: 0x1001 aligned to 8 gives 0x1008, and an aligned
// 0x1000 stays 0x1000. value + alignment must fit in 32 bits, which also covers the value +
// alignment - 1 computed below.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  ZEL_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0,
             "alignment {} is not a power of two", alignment);
  const auto sum = checked_add(value, alignment);
  ZEL_ASSERT(sum.has_value(), "aligning 0x{:x} to {} overflows 32 bits", value, alignment);
  return (value + alignment - 1) & ~(alignment - 1);
}

// Adds one data segment for each merged run of this tile's non-empty allocations. Each segment
// starts as zeros and takes every initial buffer that lies wholly inside it. Initializers may
// overlap only where their bytes agree.
std::expected<void, Error> append_initial_segments(zel_package::Application& app,
                                                   std::vector<zel_package::Segment>& segments,
                                                   const ExecutableGraph& graph,
                                                   const InitialData& initial,
                                                   std::uint16_t logical) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto& allocation : graph.schedule.allocations) {
    if (allocation.tile != logical || allocation.size == 0) {
      continue;
    }
    const auto end = checked_add(allocation.address, allocation.size);
    if (!end) {
      return fail("allocation range overflow");
    }
    ranges.emplace_back(allocation.address, *end);
  }
  // Sorting by start lets a single pass merge: 0x100..0x200, 0x200..0x280 and 0x300..0x310 give
  // 0x100..0x280 and 0x300..0x310.
  std::sort(ranges.begin(), ranges.end());

  // Overlapping and touching ranges merge into one segment.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }

  // Each merged range becomes one zero-filled byte string. A range placed
  // outside tile memory is left to validation, which names the tile; only one
  // longer than the whole window is refused here, before it is allocated,
  // since it can never load and could demand gigabytes.
  for (const auto& [start, end] : merged) {
    if (end - start > zel_package::tile_memory_size) {
      return fail("allocation range 0x{:x}..0x{:x} on tile {} lies outside tile memory", start, end,
                  logical);
    }
  }

  // initial is keyed by tile then address, so these two bounds select exactly this tile's entries,
  // including one at the largest address.
  const auto tile_begin = initial.lower_bound({logical, 0});
  const auto tile_end = initial.upper_bound({logical, std::numeric_limits<std::uint32_t>::max()});
  for (const auto& [start, end] : merged) {
    const std::uint32_t size = end - start;
    std::vector<std::uint8_t> bytes(size, 0);
    // written marks bytes already set by some initializer, so an overlap with equal bytes passes
    // and an overlap with different bytes fails.
    std::vector<bool> written(size, false);
    for (auto entry = tile_begin; entry != tile_end; ++entry) {
      const std::uint32_t address = entry->first.second;
      const auto& data = entry->second;
      if (data.empty()) {
        continue;
      }
      const auto length = ZEL_TRY(narrow<std::uint32_t>(data.size()));
      const auto data_end = checked_add(address, length);
      if (!data_end) {
        return fail("initializer range overflow");
      }
      // A buffer is used only when it lies wholly inside one merged range.
      if (address < start || *data_end > end) {
        continue;
      }
      const std::size_t base = address - start;
      for (std::size_t j = 0; j < data.size(); ++j) {
        const std::size_t p = base + j;
        if (written[p] && bytes[p] != data[j]) {
          return fail("conflicting initializers on tile {}", logical);
        }
        bytes[p] = data[j];
        written[p] = true;
      }
    }
    // Every merged range yields a segment, even one no initializer touched; its bytes are then all
    // zero.
    const auto blob = app.add_blob(std::move(bytes));
    segments.push_back(zel_package::Segment{start, size, blob, 0, size, data_segment_flags});
  }
  return {};
}

// Builds one tile's entry in app from four parts: the patched runtime image at image_base, the
// generated program at program_base, the plan region when it is non-empty, and the initial data
// segments. The tile is then recorded with its completion address, but only after every step has
// succeeded. Blobs added before a failure stay in app.
std::expected<void, Error> build_tile_image(zel_package::Application& app, TileImageInputs inputs) {
  const std::uint16_t logical = inputs.program.tile;
  const std::uint32_t physical = inputs.physical_tile;
  // Worker state begins directly after the worker sync area.
  const std::uint32_t worker_base = internal_add(inputs.worker_sync_address, worker_sync_bytes);
  // Program and region bytes go through the blob cache when one is given, and otherwise straight
  // to app.
  const auto add_blob = [&](std::vector<std::uint8_t> bytes) {
    return inputs.blob_cache != nullptr ? inputs.blob_cache->add(std::move(bytes))
                                        : app.add_blob(std::move(bytes));
  };

  // Patch the tile's own copy of the runtime image.
  std::vector<std::uint8_t> image(inputs.image_bytes.begin(), inputs.image_bytes.end());
  const auto& offsets = inputs.offsets;
  ZEL_TRY(patch_setzi_immediate(image, offsets.program_address, inputs.program_base));
  // The patched values depend on the tile. Logical tile 3 gives a sync context base of 24.
  // Physical tile 3 gives a seed base of (3 + 1) * 8 = 32. Any of these values beyond 20 bits
  // makes the patch fail.
  ZEL_TRY(
      patch_setzi_immediate(image, offsets.worker_sync_context_base, std::uint32_t{logical} * 8));
  ZEL_TRY(patch_setzi_immediate(image, offsets.worker_base, worker_base));
  ZEL_TRY(patch_setzi_immediate(image, offsets.prng_seed_base, (physical + 1) * 8));
  if (offsets.sample_worker_base) {
    ZEL_TRY(patch_setzi_immediate(image, *offsets.sample_worker_base, worker_base));
  }
  if (offsets.sample_next_worker_base) {
    ZEL_TRY(patch_setzi_immediate(image, *offsets.sample_next_worker_base, worker_base));
  }
  ZEL_TRY(patch_setzi_immediate(image, offsets.completion_address, inputs.completion_address));

  // Runtime image, program, plan region and usually a data segment or two.
  std::vector<zel_package::Segment> segments;
  segments.reserve(5);
  const auto image_length = ZEL_TRY(narrow<std::uint32_t>(image.size()));
  // Each tile's patched copy carries the tile's own numbers, so no cache
  // would find it: it goes to the application directly.
  const auto image_blob = app.add_blob(std::move(image));
  segments.push_back(zel_package::Segment{image_base, image_length, image_blob, 0, image_length,
                                          code_segment_flags});

  const auto program_length = ZEL_TRY(narrow<std::uint32_t>(inputs.code.size()));
  const auto program_blob = add_blob(std::move(inputs.code));
  segments.push_back(zel_package::Segment{inputs.program_base, program_length, program_blob, 0,
                                          program_length, code_segment_flags});

  // Plan region: this tile's exchange rows at the shared plan addresses, then
  // its host plans; everything else stays zero.
  if (inputs.host_plans.end < plan_region_base) {
    return fail("static plan address precedes plan region");
  }
  // The region spans plan_region_base up to host_plans.end. An end equal to the base gives an
  // empty region and no segment.
  const std::uint64_t region_size = inputs.host_plans.end - plan_region_base;
  // The scratch buffer is reused only together with a cache, because the cache then receives a
  // copy through add_copy and the buffer stays usable. Otherwise a fresh vector is filled and
  // moved into its blob.
  const bool reuse_region = inputs.blob_cache != nullptr && inputs.region_scratch != nullptr;
  std::vector<std::uint8_t> own_region;
  auto& region = reuse_region ? *inputs.region_scratch : own_region;
  // assign refills the whole buffer with zeros, so nothing from an earlier tile's use of the
  // scratch remains.
  region.assign(ZEL_TRY(narrow<std::size_t>(region_size)), 0);
  std::size_t exchange_index = 0;
  for (const auto& step : inputs.program.steps) {
    const auto* exchange = step.as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    // Plan addresses pair with this tile's exchange steps in order; surplus addresses are not
    // checked here.
    if (exchange_index >= inputs.plan_addresses.size()) {
      return fail("missing exchange plan address");
    }
    ZEL_TRY(write_plan_words(region, inputs.plan_addresses[exchange_index], exchange->row));
    ++exchange_index;
  }
  // Host plans are written for the physical tile number, which must fit in 16 bits.
  const auto tile16 = ZEL_TRY(narrow<std::uint16_t>(physical));
  const StaticHostPacketLayout layout{inputs.host_transfers, inputs.host_plans.addresses,
                                      inputs.host_plans.packet_copies,
                                      inputs.host_plans.run_tables};
  ZEL_TRY(write_static_host_plans(tile16, layout, region, inputs.host_transfers_verified));
  if (!region.empty()) {
    const auto region_length = ZEL_TRY(narrow<std::uint32_t>(region.size()));
    const auto region_blob =
        reuse_region ? inputs.blob_cache->add_copy(region) : add_blob(std::move(region));
    segments.push_back(zel_package::Segment{plan_region_base, region_length, region_blob, 0,
                                            region_length, code_segment_flags});
  }

  ZEL_TRY(append_initial_segments(app, segments, inputs.graph, inputs.initial, logical));

  app.tiles.push_back(zel_package::TileImage{physical, image_base, 0, inputs.completion_address,
                                             std::move(segments)});
  return {};
}

}  // namespace zel_runtime
