// The packaging pipeline. Its steps run in a fixed order and the first failure
// ends packaging with that error; nothing partial is returned.

#include "zel_runtime/packaging.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zel_elf/linker.hpp"
#include "zel_exchange/host_packet.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/try.hpp"
#include "zel_runtime/host_layout.hpp"
#include "zel_runtime/host_plans.hpp"
#include "zel_runtime/tile_image.hpp"

namespace zel_runtime {

using zel_platform::checked_add;
using zel_platform::checked_mul;

namespace {

// Log target for this file's debug and info events.
constexpr std::string_view target = "zel_runtime";

// A 32-bit sum that every plan end inside tile memory keeps far from the limit.
std::uint32_t internal_add(std::uint32_t a, std::uint32_t b) {
  // An overflow here breaks an internal assumption, so it trips ZEL_ASSERT instead of returning an
  // Error.
  const auto sum = checked_add(a, b);
  ZEL_ASSERT(sum.has_value(), "address 0x{:x} + 0x{:x} overflows 32 bits", a, b);
  return *sum;
}

// Overlap of half-open ranges with 64-bit ends (a slice may end past 32 bits).
bool ranges_overlap_64(std::uint64_t left_start, std::uint64_t left_end, std::uint64_t right_start,
                       std::uint64_t right_end) {
  // Ranges that only touch, such as [0, 8) and [8, 16), do not overlap.
  return left_start < right_end && right_start < left_end;
}

// The direction is shown in its debug form (ToTile), not as a quoted string.
zel_platform::DisplayValue direction_field(HostDirection direction) {
  return zel_platform::display_field(std::string(debug_text(direction)));
}

// Returns a linked symbol's offset from the image base. A missing symbol, or one below the base,
// fails.
std::expected<std::uint64_t, Error> symbol_offset(const zel_elf::LinkedImage& image,
                                                  std::string_view name) {
  const auto found = image.symbols.find(std::string(name));
  if (found == image.symbols.end()) {
    return fail("static runtime has no {} symbol", name);
  }
  if (found->second < image.base) {
    return fail("{} precedes the linked image", name);
  }
  return std::uint64_t{found->second} - image.base;
}

// Program index of every physical tile that has a lowered program.
class PhysicalIndex {
 public:
  // Builds a dense table indexed by physical tile number, sized to the largest tile plus one. A
  // tile listed twice keeps its first program index. Tiles 3 and 1 give [absent, 1, absent, 0].
  explicit PhysicalIndex(std::span<const std::uint16_t> physical_tiles) {
    for (std::size_t i = 0; i < physical_tiles.size(); ++i) {
      const std::size_t tile = physical_tiles[i];
      if (tile >= index_.size()) {
        index_.resize(tile + 1, absent);
      }
      if (index_[tile] == absent) {
        index_[tile] = i;
      }
    }
  }
  // Tiles beyond the table, or never listed, yield nullopt.
  std::optional<std::size_t> find(std::uint64_t physical) const {
    if (physical >= index_.size() || index_[physical] == absent) {
      return std::nullopt;
    }
    return index_[physical];
  }

 private:
  static constexpr std::size_t absent = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> index_;
};

}  // namespace

// Places each size at the cursor aligned up to alignment, then advances past it. end is the cursor
// after the last entry, or base when sizes is empty. A size needing more than 32 bits, or a cursor
// overflow, fails.
std::expected<PackedAddresses, Error> packed_addresses(std::uint32_t base,
                                                       std::span<const std::uint64_t> sizes,
                                                       std::uint32_t alignment) {
  PackedAddresses packed;
  packed.addresses.reserve(sizes.size());
  std::uint32_t cursor = base;
  for (const std::uint64_t size : sizes) {
    cursor = align_up(cursor, alignment);
    packed.addresses.push_back(cursor);
    const auto size32 = ZEL_TRY(narrow<std::uint32_t>(size));
    const auto next = checked_add(cursor, size32);
    if (!next) {
      return fail("packed runtime region overflow");
    }
    cursor = *next;
  }
  packed.end = cursor;
  return packed;
}

// Packages without profile code and lowers the schedule's programs itself.
std::expected<zel_package::Application, Error> package_graph(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects) {
  return package_graph_impl(graph, objects, {}, std::nullopt);
}

// Each step reads what earlier steps produced. Plan addresses feed host plan placement, and host
// plan ends place the worker and completion data. The linked image places the programs, and all of
// these bound the overlap checks before the tile images are built.
std::expected<zel_package::Application, Error> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::span<const zel_compiler::LoweredTileProgram>> lowered_programs) {
  const auto& schedule = graph.schedule;
  // Profiling is on whenever profile code is given, and the code must then hold one entry per
  // program.
  const bool profiling = !profile_code.empty();

  // 1. Topology.
  const auto topology = zel_exchange::Topology::v217();
  // Every tile in the topology must have a schedule.
  if (schedule.tile_count != topology.tile_count()) {
    return fail("the direct V217 runtime requires a schedule for every discovered tile");
  }

  // 2. Lowering.
  std::vector<zel_compiler::LoweredTileProgram> lowered_here;
  std::span<const zel_compiler::LoweredTileProgram> programs;
  // Supplied programs are used as given. Otherwise they are lowered here and kept alive in
  // lowered_here for the lifetime of the span.
  if (lowered_programs) {
    programs = *lowered_programs;
  } else {
    lowered_here = ZEL_TRY(schedule.lower_tile_programs(topology));
    programs = lowered_here;
  }

  // 3. Profile check.
  if (profiling && profile_code.size() != programs.size()) {
    return fail("profile layout tile count differs from schedule");
  }

  // 4. Exchange launch count.
  const auto exchange_rows = [](const zel_compiler::LoweredTileProgram& program) {
    // Collects pointers into the program's exchange rows, in step order.
    std::vector<const std::vector<std::uint32_t>*> rows;
    for (const auto& step : program.steps) {
      if (const auto* exchange = step.as_exchange()) {
        rows.push_back(&exchange->row);
      }
    }
    return rows;
  };
  std::vector<std::uint64_t> longest_rows;
  // Launch i is sized by the longest i-th row over all tiles. Rows of 3 and 5 words on one tile
  // and 4 and 2 on another give 4 and 5.
  if (!programs.empty()) {
    for (const auto* row : exchange_rows(programs.front())) {
      longest_rows.push_back(row->size());
    }
  }
  const std::size_t exchange_count = longest_rows.size();
  // Every program must have the same number of exchange steps.
  for (const auto& program : programs) {
    const auto rows = exchange_rows(program);
    if (rows.size() != exchange_count) {
      return fail("per-tile programs disagree on exchange launch count");
    }
    for (std::size_t i = 0; i < exchange_count; ++i) {
      longest_rows[i] = std::max<std::uint64_t>(longest_rows[i], rows[i]->size());
    }
  }

  // 5. Exchange plan sizes.
  std::vector<std::uint64_t> plan_sizes;
  plan_sizes.reserve(exchange_count);
  for (const std::uint64_t words : longest_rows) {
    const auto bytes = checked_mul(words, std::uint64_t{4});
    if (!bytes) {
      return fail("exchange plan size overflow");
    }
    plan_sizes.push_back(*bytes);
  }

  // 6. Exchange plan addresses: launch i calls the same address on every tile.
  const auto packed = ZEL_TRY(packed_addresses(plan_region_base, plan_sizes, plan_alignment));
  // Each slot is sized for the longest tile's row, so every tile's row fits at that shared
  // address.
  const auto& plan_addresses = packed.addresses;
  // Host plans are placed from plan_end onward, after the exchange plans.
  const std::uint32_t plan_end = packed.end;
  ZEL_DEBUG(target, "packed device exchange plans",
            {"plan_end", zel_platform::hex_field(plan_end)});

  // 7. Host layout.
  auto host = ZEL_TRY(build_static_host_layout(graph));

  // 8. Host transfers: inputs then outputs.
  std::vector<StaticHostTransfer> host_transfers;
  // Inputs come first, because placement and code generation split the list at host.inputs.size().
  host_transfers.reserve(host.inputs.size() + host.outputs.size());
  host_transfers.insert(host_transfers.end(), host.inputs.begin(), host.inputs.end());
  host_transfers.insert(host_transfers.end(), host.outputs.begin(), host.outputs.end());
  for (std::size_t index = 0; index < host_transfers.size(); ++index) {
    const auto& transfer = host_transfers[index];
    // A transfer whose tile has no host hierarchy fails packaging here.
    const auto hierarchy = ZEL_TRY(zel_exchange::host_hierarchy(transfer.physical_tile));
    if (transfer.copy_destination) {
      ZEL_DEBUG(target, "planned static host transfer", {"index", index},
                {"direction", direction_field(transfer.direction)},
                {"physical_tile", transfer.physical_tile},
                {"xreq_physical_tile", hierarchy.xreq_physical_tile},
                {"tile_address", zel_platform::hex_field(transfer.tile_address)},
                {"host_offset", zel_platform::hex_field(transfer.host_offset)},
                {"bytes", transfer.bytes},
                {"copy_destination", zel_platform::hex_field(*transfer.copy_destination)});
    } else {
      ZEL_DEBUG(target, "planned static host transfer", {"index", index},
                {"direction", direction_field(transfer.direction)},
                {"physical_tile", transfer.physical_tile},
                {"xreq_physical_tile", hierarchy.xreq_physical_tile},
                {"tile_address", zel_platform::hex_field(transfer.tile_address)},
                {"host_offset", zel_platform::hex_field(transfer.host_offset)},
                {"bytes", transfer.bytes});
    }
  }

  // 9. Host plans, per tile. A tile active in no host phase places its plans
  // exactly as every other such tile does (all followers, no packets, no
  // tables), so those are placed once and shared; most tiles are such tiles.
  std::vector<bool> host_active(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, false);
  // Any 16-bit physical tile number can index this table. Both the target tile and its xreq tile
  // are marked, matching what host_phase_is_active finds.
  for (const auto& transfer : host_transfers) {
    if (const auto hierarchy = zel_exchange::host_hierarchy(transfer.physical_tile)) {
      host_active[transfer.physical_tile] = true;
      host_active[hierarchy->xreq_physical_tile] = true;
    }
  }
  std::vector<std::uint16_t> physical_tiles;
  std::vector<TileHostPlans> placed_plans;
  std::vector<std::size_t> plans_of_tile;
  physical_tiles.reserve(programs.size());
  plans_of_tile.reserve(programs.size());
  std::optional<std::size_t> idle_plans;
  // The first idle tile's placement is made and its index kept. Later idle tiles reuse it through
  // plans_of_tile, which maps each program index to an entry of placed_plans.
  for (const auto& program : programs) {
    const auto physical = ZEL_TRY(topology.physical(program.tile));
    physical_tiles.push_back(physical);
    if (!host_active[physical] && idle_plans) {
      plans_of_tile.push_back(*idle_plans);
      continue;
    }
    placed_plans.push_back(
        ZEL_TRY(place_tile_host_plans(program, topology, plan_end, host_transfers, host.inputs)));
    plans_of_tile.push_back(placed_plans.size() - 1);
    if (!host_active[physical]) {
      idle_plans = plans_of_tile.back();
    }
  }
  const auto plans_at = [&](std::size_t i) -> const TileHostPlans& {
    return placed_plans[plans_of_tile[i]];
  };
  // The debug event reports the smallest and largest plan end over the placed plans, or plan_end
  // when none were placed.
  const auto by_end = [](const TileHostPlans& a, const TileHostPlans& b) { return a.end < b.end; };
  ZEL_DEBUG(target, "packed host exchange plans",
            {"minimum_end",
             zel_platform::hex_field(
                 placed_plans.empty()
                     ? plan_end
                     : std::min_element(placed_plans.begin(), placed_plans.end(), by_end)->end)},
            {"maximum_end",
             zel_platform::hex_field(
                 placed_plans.empty()
                     ? plan_end
                     : std::max_element(placed_plans.begin(), placed_plans.end(), by_end)->end)});

  // 10. Worker and completion addresses.
  std::vector<std::uint32_t> worker_sync_addresses;
  std::vector<std::uint32_t> completion_addresses;
  worker_sync_addresses.reserve(programs.size());
  completion_addresses.reserve(programs.size());
  // Worker sync starts at the tile's plan end rounded up to 8. Completion follows the worker sync
  // bytes and the worker area, rounded up to completion_alignment. The tile's runtime data ends 4
  // bytes after the completion address.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto& plans = plans_at(i);
    const std::uint32_t worker_sync = align_up(plans.end, 8);
    worker_sync_addresses.push_back(worker_sync);
    completion_addresses.push_back(align_up(
        internal_add(worker_sync, worker_sync_bytes + worker_area_bytes), completion_alignment));
  }

  // 11. Retained symbols.
  std::vector<std::string> retained_symbols = {
      "zel_stack_static_worker_barrier", "zel_stack_static_complete", "zel_stack_static_host_run",
      "zel_stack_static_repeat_call"};
  if (profiling) {
    retained_symbols.emplace_back("zel_stack_static_sample_cycle");
    retained_symbols.emplace_back("zel_stack_static_sample_cycle_next");
  }
  // Every tile runs the same few kernels: each name is built once.
  std::set<std::string_view> operations;
  // The set holds views into the programs' operation names and keeps each name once.
  for (const auto& program : programs) {
    for (const auto& step : program.steps) {
      if (const auto* compute = step.as_compute()) {
        operations.insert(compute->command.specialization.operation);
      }
    }
  }
  // Each compute operation adds zel_stack_ plus its name. The linker is told to keep every name in
  // the list.
  for (const auto operation : operations) {
    retained_symbols.push_back(fmt::format("zel_stack_{}", operation));
  }
  // unique removes only adjacent duplicates, so sorting first lets it remove all of them.
  std::sort(retained_symbols.begin(), retained_symbols.end());
  retained_symbols.erase(std::unique(retained_symbols.begin(), retained_symbols.end()),
                         retained_symbols.end());

  // 12. Link.
  std::vector<std::span<const std::uint8_t>> object_views(objects.begin(), objects.end());
  zel_elf::LinkOptions options;
  options.image_base = image_base;
  options.entry_symbol = std::string(entry_symbol);
  options.retained_symbols = retained_symbols;
  const auto image = ZEL_TRY(zel_elf::link(object_views, options));
  // Code generation asks only for retained symbols, once or more per tile: a
  // table of just those answers the same in far fewer comparisons.
  static_codegen::SymbolTable symbols;
  // Names are moved out of retained_symbols, which is not read again. Retained names that the
  // image lacks are left out of the table.
  for (auto& name : retained_symbols) {
    if (const auto found = image.symbols.find(name); found != image.symbols.end()) {
      symbols.emplace(std::move(name), found->second);
    }
  }

  // 13. Program base.
  const auto image_length = ZEL_TRY(narrow<std::uint32_t>(image.bytes.size()));
  const auto image_end = checked_add(image.base, image_length);
  // image_end_rounded only checks that rounding image_end up to 8 cannot pass 32 bits.
  const auto image_end_rounded =
      image_end ? checked_add(*image_end, std::uint32_t{7}) : std::nullopt;
  if (!image_end || !image_end_rounded) {
    return fail("linked image address overflow");
  }
  // Programs start at the first 8-aligned address after the linked image.
  const std::uint32_t program_base = align_up(*image_end, 8);

  // 14. Code generation, per tile.
  const std::size_t input_count = host.inputs.size();
  std::vector<std::vector<std::uint8_t>> codes;
  codes.reserve(programs.size());
  // One set of host phase calls, refilled only when the tile's plans differ
  // from the previous tile's: idle tiles in a row share theirs.
  static_codegen::HostCode host_code;
  host_code.inputs.reserve(input_count);
  host_code.outputs.reserve(host_transfers.size() - input_count);
  std::optional<std::size_t> host_code_plans;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto& program = programs[i];
    const auto physical = physical_tiles[i];
    // The calls are refilled when a tile's plans index differs from the previous tile's. Each
    // entry holds the phase address, whether this tile is active, and the run table. Entries are
    // split into inputs and outputs at input_count.
    if (host_code_plans != plans_of_tile[i]) {
      const auto& plans = plans_at(i);
      host_code.inputs.clear();
      host_code.outputs.clear();
      host_code.run_state = plans.run_state;
      for (std::size_t k = 0; k < host_transfers.size(); ++k) {
        (k < input_count ? host_code.inputs : host_code.outputs)
            .emplace_back(plans.addresses[k], host_phase_is_active(physical, host_transfers[k]),
                          plans.run_tables[k]);
      }
      host_code_plans = plans_of_tile[i];
    }
    // Without profiling, emit receives no profile code.
    const static_codegen::ProfileCode* profile = profiling ? &profile_code[i] : nullptr;
    codes.push_back(
        ZEL_TRY(static_codegen::emit(program, symbols, plan_addresses, host_code, profile)));
  }

  // 15. Program end: every tile's program starts at program_base.
  std::uint32_t program_end = program_base;
  // program_end is the furthest end over all tiles' code, and it must stay at or below
  // executable_span_end.
  for (const auto& code : codes) {
    const auto length = ZEL_TRY(narrow<std::uint32_t>(code.size()));
    const auto end = checked_add(program_base, length);
    if (!end) {
      return fail("generated tile program address overflow");
    }
    program_end = std::max(program_end, *end);
  }
  if (program_end > executable_span_end) {
    return fail(
        "generated tile program 0x{:x}..0x{:x} exceeds the executable span ending at 0x{:x}",
        program_base, program_end, executable_span_end);
  }

  // 16. Overlap check: tensors must stay clear of the runtime image, the
  // generated programs and the tile's runtime data range. Tiles active in a
  // host phase also keep the packet area free, since the phase programs copy
  // packet words there and hand out its close packet.
  const std::uint32_t image_start = image.base;
  const std::uint32_t image_stop = *image_end;
  // Each allocation's tile is used directly as a program index into the completion addresses and
  // physical tiles. Its tensor must avoid the image, the program span, and the range from
  // plan_region_base to 4 bytes past that tile's completion address.
  for (const auto& allocation : schedule.allocations) {
    const auto end = checked_add(allocation.address, allocation.size);
    if (!end) {
      return fail("allocation address overflow");
    }
    if (allocation.tile >= completion_addresses.size()) {
      return fail("tensor {} on tile {} lies outside the schedule's tiles", allocation.tensor.value,
                  allocation.tile);
    }
    const auto runtime_end = checked_add(completion_addresses[allocation.tile], std::uint32_t{4});
    if (!runtime_end) {
      return fail("static runtime address overflow");
    }
    if (ranges_overlap(allocation.address, *end, image_start, image_stop) ||
        ranges_overlap(allocation.address, *end, program_base, program_end) ||
        ranges_overlap(allocation.address, *end, plan_region_base, *runtime_end)) {
      return fail("static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}",
                  plan_region_base, *runtime_end, allocation.tensor.value, allocation.tile,
                  allocation.address, *end);
    }
    // Zero-size allocations skip the packet area test, which applies only on tiles marked in
    // host_active.
    if (allocation.size != 0 && host_active[physical_tiles[allocation.tile]] &&
        ranges_overlap(allocation.address, *end, host_packet_base, host_packet_area_end)) {
      return fail("host packet area 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}",
                  host_packet_base, host_packet_area_end, allocation.tensor.value, allocation.tile,
                  allocation.address, *end);
    }
  }
  // The host bindings' slices get the same checks. A staged input's copy
  // destination is the slice range itself, so it is covered here too.
  const PhysicalIndex physical_index(physical_tiles);
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        // Empty slices are skipped.
        if (slice.size == 0) {
          continue;
        }
        const std::uint64_t start = slice.tile_address;
        // An end past 64 bits is clamped to the largest value.
        const std::uint64_t end =
            checked_add(start, slice.size).value_or(std::numeric_limits<std::uint64_t>::max());
        // Slices name physical tiles; physical_index maps them back to program indices.
        const auto program_index = physical_index.find(slice.tile);
        // A slice on a tile with no program keeps runtime_end at plan_region_base and skips the
        // runtime data test. It still gets the image and program tests.
        std::uint32_t runtime_end = plan_region_base;
        if (program_index) {
          const auto completion_end =
              checked_add(completion_addresses[*program_index], std::uint32_t{4});
          if (!completion_end) {
            return fail("static runtime address overflow");
          }
          runtime_end = *completion_end;
        }
        const bool runtime_overlap =
            ranges_overlap_64(start, end, image_start, image_stop) ||
            ranges_overlap_64(start, end, program_base, program_end) ||
            (program_index && ranges_overlap_64(start, end, plan_region_base, runtime_end));
        if (runtime_overlap) {
          return fail(
              "static runtime 0x{:x}..0x{:x} overlaps binding {} on tile {} at 0x{:x}..0x{:x}",
              plan_region_base, runtime_end, binding.name, slice.tile, start, end);
        }
        // slice.tile is bounds-checked before it indexes host_active.
        if (slice.tile < host_active.size() && host_active[slice.tile] &&
            ranges_overlap_64(start, end, host_packet_base, host_packet_area_end)) {
          return fail(
              "host packet area 0x{:x}..0x{:x} overlaps binding {} on tile {} at 0x{:x}..0x{:x}",
              host_packet_base, host_packet_area_end, binding.name, slice.tile, start, end);
        }
      }
    }
  }

  // 17. Symbol offsets of the patch labels.
  SymbolOffsets offsets;
  // Offsets are relative to the image base. The two sample labels are required only when
  // profiling.
  offsets.program_address = ZEL_TRY(symbol_offset(image, "zel_stack_static_program_address"));
  offsets.worker_sync_context_base =
      ZEL_TRY(symbol_offset(image, "zel_stack_static_worker_sync_context_base"));
  offsets.worker_base = ZEL_TRY(symbol_offset(image, "zel_stack_static_worker_base"));
  offsets.prng_seed_base = ZEL_TRY(symbol_offset(image, "zel_stack_static_prng_seed_base"));
  if (profiling) {
    offsets.sample_worker_base =
        ZEL_TRY(symbol_offset(image, "zel_stack_static_sample_worker_base"));
    offsets.sample_next_worker_base =
        ZEL_TRY(symbol_offset(image, "zel_stack_static_sample_next_worker_base"));
  }
  offsets.completion_address = ZEL_TRY(symbol_offset(image, "zel_stack_static_completion_address"));

  // 18. Initial data; a later buffer at the same tile and address replaces an earlier one.
  InitialData initial;
  for (const auto& buffer : graph.initial_buffers) {
    initial[{buffer.tile, buffer.address}] = words_to_bytes(buffer.words);
  }

  // 19. Completion tile.
  std::optional<std::uint64_t> completion_physical;
  // The completion tile is the tile of the first slice of the first graph output binding that has
  // slices. If no such binding exists, it is the first program's physical tile.
  for (const auto& binding : graph.outputs) {
    if (!binding.slices.empty()) {
      completion_physical = binding.slices.front().tile;
      break;
    }
  }
  if (!completion_physical && !programs.empty()) {
    if (const auto physical = topology.physical(programs.front().tile)) {
      completion_physical = *physical;
    }
  }
  if (!completion_physical) {
    return fail("static graph has no tile for diagnostic completion");
  }
  // The completion tile must map to a program so that it has a completion address.
  const auto completion_index = physical_index.find(*completion_physical);
  if (!completion_index) {
    return fail("diagnostic completion tile is outside the schedule");
  }

  // 20. Tile images, built in program order, then sorted by physical tile.
  // What each tile's follower write would check is checked once here.
  ZEL_TRY(verify_host_transfers(host_transfers));
  zel_package::Application app;
  app.tiles.reserve(programs.size());
  // Every tile adds at least its own runtime image; the shared blobs are few
  // (a few dozen in the scenario graphs), and growing past the reservation
  // would move every blob and rehash every digest.
  const std::size_t expected_blobs = programs.size() + programs.size() / 16;
  app.blobs.reserve(expected_blobs);
  app.blob_indices.reserve(expected_blobs);
  zel_package::BlobCache blob_cache(app);
  // One scratch buffer is reused across all tiles.
  std::vector<std::uint8_t> region_scratch;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // codes[i] is moved into the image inputs; codes is not read afterwards.
    ZEL_TRY(build_tile_image(app, TileImageInputs{
                                      programs[i],
                                      image.bytes,
                                      std::move(codes[i]),
                                      program_base,
                                      plan_addresses,
                                      offsets,
                                      worker_sync_addresses[i],
                                      completion_addresses[i],
                                      plans_at(i),
                                      host_transfers,
                                      initial,
                                      graph,
                                      physical_tiles[i],
                                      true,
                                      &blob_cache,
                                      &region_scratch,
                                  }));
  }
  // Sorted through an index: moving whole tile images around in a sort costs
  // more than the rest of this step.
  std::vector<std::uint32_t> order(app.tiles.size());
  std::iota(order.begin(), order.end(), 0U);
  // stable_sort keeps program order among tiles with the same physical number.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return app.tiles[a].physical_tile < app.tiles[b].physical_tile;
  });
  std::vector<zel_package::TileImage> sorted_tiles;
  sorted_tiles.reserve(order.size());
  for (const std::uint32_t index : order) {
    sorted_tiles.push_back(std::move(app.tiles[index]));
  }
  app.tiles = std::move(sorted_tiles);

  // 21. Bindings; the completion binding is always last.
  app.inputs = graph.host_inputs;
  app.outputs = graph.outputs;
  app.outputs.insert(app.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
  const auto completion_tile = ZEL_TRY(narrow<std::uint32_t>(*completion_physical));
  app.outputs.push_back(zel_package::Binding{
      std::string(completion_binding_name),
      "u32",
      {1},
      {zel_package::RegionSlice{completion_tile, completion_addresses[*completion_index], 0, 4}}});

  // 22. Entry point and host page protocol.
  app.entry_points.push_back(zel_package::EntryPoint{std::string(entry_point_name), 0, 1});
  // host is not used after its protocol is moved out.
  app.host_exchange = std::move(host.protocol);

  // 23. Validation.
  ZEL_TRY(app.validate());

  // 24.
  ZEL_INFO(target, "packaged static executable graph", {"tiles", app.tiles.size()},
           {"exchange_launches", exchange_count}, {"host_inputs", graph.host_inputs.size()},
           {"host_outputs", graph.host_outputs.size()},
           {"max_program_bytes", program_end - program_base},
           {"program_base", zel_platform::hex_field(program_base)});
  return app;
}

}  // namespace zel_runtime
