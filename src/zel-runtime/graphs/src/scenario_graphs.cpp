// Scenario graph builders of the end-to-end host test.

#include "zel_host_e2e/scenario_graphs.hpp"

#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "zel_compiler/allocator.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_package/format.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/try.hpp"

namespace zel_host_e2e {

namespace {

using zel_compiler::Allocation;
using zel_compiler::AllocationKind;
using zel_compiler::CompileError;
using zel_compiler::TensorId;
using zel_runtime::ExecutableGraph;

// Used as the end of a lifetime so that a region stays live through every phase of the schedule.
constexpr std::uint64_t whole_run = std::numeric_limits<std::uint64_t>::max();

// Turns an empty checked-arithmetic result into a program stop, with a message such as "attempt to
// multiply with overflow".
template <typename T>
T checked_or_stop(std::optional<T> value, std::string_view what) {
  if (!value) {
    zel_platform::fatal("attempt to {} with overflow", what);
  }
  return *value;
}

std::uint32_t mul32(std::uint32_t a, std::uint32_t b) {
  return checked_or_stop(zel_platform::checked_mul(a, b), "multiply");
}

// The function-local static builds the topology once, on first use, and every builder then shares
// it.
const zel_exchange::Topology& v217() {
  static const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  return topology;
}

// Maps a logical tile to its physical tile and hands the topology's error back unchanged, for
// callers that propagate it instead of stopping.
std::expected<std::uint32_t, zel_exchange::ExchangeError> physical(std::uint16_t logical) {
  return v217().physical(logical);
}

// The physical tile, stopping the program when the logical tile has none.
std::uint32_t physical_or_stop(std::uint16_t logical) {
  const auto tile = physical(logical);
  if (!tile) {
    zel_platform::fatal("{}", tile.error().debug());
  }
  return *tile;
}

// Only the schedule is filled in, with the tile count fixed at 1472; callers add the bindings and
// initial buffers.
ExecutableGraph frame(std::vector<zel_compiler::Phase> phases,
                      std::vector<Allocation> allocations) {
  ExecutableGraph graph;
  graph.schedule.phases = std::move(phases);
  graph.schedule.allocations = std::move(allocations);
  graph.schedule.tile_count = v217_tile_count;
  return graph;
}

// Decodes 4 bytes at a time, least significant first, so the bytes 01 02 03 04 become 0x04030201.
// A tail shorter than 4 bytes is dropped.
std::vector<std::uint32_t> little_endian_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words;
  words.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(static_cast<std::uint32_t>(bytes[i]) |
                    (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                    (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
                    (static_cast<std::uint32_t>(bytes[i + 3]) << 24));
  }
  return words;
}

// Checks one encoded sequence at a time: the lead byte fixes the length and the payload bits, and
// each continuation byte must match 10xxxxxx. The decoded value must be at least the length's
// minimum (which rejects overlong forms), at most 0x10FFFF, and outside the surrogate range.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, code = lead & 0x1FU;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, code = lead & 0x0FU;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, code = lead & 0x07U;
    } else {
      return false;
    }
    // A multi-byte sequence that is cut off at the end of the text is invalid.
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3FU);
    }
    // For example, C0 80 decodes to 0, which is below 0x80 and so overlong, and ED A0 80 decodes
    // to 0xD800, a surrogate; both return false.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

// A missing variable and text that is not UTF-8 both give no address. Any other text must parse,
// or the program stops.
std::optional<std::uint32_t> host_test_address() {
  const char* raw = std::getenv("ZEL_HOST_TEST_ADDRESS");
  if (raw == nullptr || !valid_utf8(raw)) {
    return std::nullopt;
  }
  std::string_view text(raw);
  // Every repeated lowercase "0x" is removed, so "0x0x53000" parses as 0x53000. Uppercase "0X" is
  // not removed, and its X then fails as an invalid digit.
  while (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  // The lambda's uint32_t return type lets each failure site be written as a return statement.
  const auto stop = [](std::string_view reason) -> std::uint32_t {
    zel_platform::fatal("ZEL_HOST_TEST_ADDRESS must be hexadecimal: {}", reason);
  };
  std::string_view digits = text;
  // One leading '+' is allowed. A lone "+" leaves no digits, and because the text is not empty it
  // reports an invalid digit.
  if (digits.starts_with("+")) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return stop(text.empty() ? "cannot parse integer from empty string"
                             : "invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return stop("invalid digit found in string");
    }
    // The check runs after every digit, so value stays at or below 0xFFFFFFFF before the next
    // multiply and value*16+15 cannot wrap 64 bits. "100000000" fails on its ninth digit.
    value = value * 16 + digit;
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return stop("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

// Live from phase 0 through whole_run, so no other allocation can reuse its range.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{tensor, tile, address, size, 0, whole_run, AllocationKind::home()};
}

zel_compiler::KernelCommand add_u32(std::uint16_t tile, TensorId output, TensorId input,
                                    std::string role) {
  zel_compiler::KernelCommand command;
  command.tile = tile;
  command.output = output;
  command.inputs = {input, input};
  // The input is listed twice, so the kernel adds the input to itself.
  command.specialization = zel_compiler::SpecializationKey{"add_u32", {1}, 1, std::move(role), 4};
  return command;
}

zel_package::Binding binding(std::string name, std::uint32_t physical_tile, std::uint32_t address,
                             std::uint32_t transfer_bytes) {
  // The shape is the byte count, and the single slice maps file bytes 0 to transfer_bytes onto the
  // tile range starting at address.
  return zel_package::Binding{
      std::move(name),
      "u8",
      {transfer_bytes},
      {zel_package::RegionSlice{physical_tile, address, 0, transfer_bytes}}};
}

zel_package::Binding repeated_binding(std::string name, std::uint32_t physical_tile,
                                      std::uint32_t address, std::uint32_t transfer_bytes,
                                      std::uint32_t count) {
  // The shape is the total of all slices; a product that overflows 32 bits stops the program.
  zel_package::Binding result{std::move(name), "u8", {mul32(transfer_bytes, count)}, {}};
  result.slices.reserve(count);
  // Slice i sits at address + i×transfer_bytes on the tile and at the same offset in the file. For
  // example, 3 slices of 64 bytes at 0x50000 go to 0x50000/0, 0x50040/64 and 0x50080/128. A count
  // of 0 gives shape {0} and no slices.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = mul32(i, transfer_bytes);
    const std::uint32_t slice_address =
        checked_or_stop(zel_platform::checked_add(address, offset), "add");
    result.slices.push_back(
        zel_package::RegionSlice{physical_tile, slice_address, offset, transfer_bytes});
  }
  return result;
}

std::expected<void, CompileError> fixed_region_fits(std::uint16_t tile, std::uint32_t address,
                                                    std::uint32_t size) {
  // Only the size is checked here, against the whole tile memory; the address is left to package
  // validation.
  if (size > zel_package::tile_memory_size) {
    return std::unexpected(CompileError::memory(
        fmt::format("no {}-byte region for tile {} at 0x{:x}: tile memory holds 0x{:x} bytes", size,
                    tile, address, zel_package::tile_memory_size)));
  }
  return {};
}

// Without an exchange, one home region on host_tile is both written and read back by the host.
// With an exchange, the source sits on tile 0 and is staged onto a relay tile in one exchange
// phase. Output is then read either on that relay or after a second transfer back to a staging
// region on tile 0.
std::expected<ExecutableGraph, CompileError> host_exchange_graph(std::uint32_t transfer_bytes,
                                                                 bool exchange,
                                                                 std::uint16_t host_tile,
                                                                 bool remote_d2h,
                                                                 std::uint32_t output_count) {
  // With remote_d2h the relay is the host tile itself; otherwise it is logical tile 1.
  const std::uint16_t relay_tile = remote_d2h ? host_tile : 1;
  const std::uint16_t source_tile = exchange ? 0 : host_tile;
  // An exchanged source only has to live until the end of phase 0, which is the exchange phase; a
  // direct source lives for the whole run.
  const std::uint64_t source_live_until = exchange ? 1 : whole_run;
  // The input holds output_count copies of a transfer, for example 256 × 4 = 1024 bytes; the
  // product must fit 32 bits.
  const std::uint32_t input_bytes = mul32(transfer_bytes, output_count);

  std::uint32_t source_address = 0;
  std::optional<std::uint32_t> fixed;
  // ZEL_HOST_TEST_ADDRESS is read only for the direct graph; exchange graphs always place the
  // source with the allocator.
  if (!exchange) {
    fixed = host_test_address();
  }
  if (fixed) {
    ZEL_TRY(fixed_region_fits(source_tile, *fixed, input_bytes));
    source_address = *fixed;
  } else {
    // The list of existing allocations is empty because the source is the first region placed.
    source_address = ZEL_TRY(zel_compiler::find_free_region({}, source_tile, input_bytes, 0,
                                                            source_live_until, host_constraint));
  }
  std::vector<Allocation> allocations = {Allocation{TensorId{0}, source_tile, source_address,
                                                    input_bytes, 0, source_live_until,
                                                    AllocationKind::home()}};
  std::uint32_t output_address = source_address;

  std::vector<zel_compiler::Phase> phases;
  if (exchange) {
    const auto relay_address = ZEL_TRY(zel_compiler::find_free_region(
        allocations, relay_tile, transfer_bytes, 0, 1, exchange_constraint));
    allocations.push_back(Allocation{TensorId{0}, relay_tile, relay_address, transfer_bytes, 0, 1,
                                     AllocationKind::exchange_staging(0)});
    std::vector<zel_compiler::Transfer> transfers = {
        zel_compiler::Transfer{0, relay_tile, TensorId{0}, transfer_bytes}};
    if (remote_d2h) {
      output_address = relay_address;
    } else {
      // The return staging region is placed on tile 0 against the allocations made so far,
      // including the source there, so the two cannot overlap while both are live.
      const auto return_address = ZEL_TRY(zel_compiler::find_free_region(
          allocations, 0, transfer_bytes, 0, 1, exchange_constraint));
      output_address = return_address;
      allocations.push_back(Allocation{TensorId{0}, 0, return_address, transfer_bytes, 0, 1,
                                       AllocationKind::exchange_staging(0)});
      transfers.push_back(zel_compiler::Transfer{relay_tile, 0, TensorId{0}, transfer_bytes});
    }
    phases.push_back(zel_compiler::Phase::exchange(std::move(transfers)));
  }

  // Output is read where the data last landed: the relay for remote_d2h, tile 0 after a return
  // transfer, or the source tile when there is no exchange.
  const std::uint16_t output_tile = remote_d2h ? relay_tile : (exchange ? 0 : source_tile);
  auto graph = frame(std::move(phases), std::move(allocations));
  // Bindings name physical tiles, so each logical tile is translated, and the program stops if a
  // tile has no physical counterpart.
  graph.host_inputs = {
      binding("input", physical_or_stop(source_tile), source_address, input_bytes)};
  graph.host_outputs = {repeated_binding("output", physical_or_stop(output_tile), output_address,
                                         transfer_bytes, output_count)};
  return graph;
}

std::expected<ExecutableGraph, CompileError> d2h_only_graph(std::uint32_t transfer_bytes,
                                                            std::uint16_t tile,
                                                            std::span<const std::uint8_t> payload) {
  // The region is always at 0x53000, so only its size is checked before it is placed there.
  ZEL_TRY(fixed_region_fits(tile, d2h_only_address, transfer_bytes));
  auto graph = frame({}, {home(TensorId{0}, tile, d2h_only_address, transfer_bytes)});
  // The payload is preloaded as little-endian words, so only whole words are loaded: a tail
  // shorter than 4 bytes is not preloaded, even though the binding reads transfer_bytes.
  graph.initial_buffers = {
      zel_runtime::InitialBuffer{tile, d2h_only_address, little_endian_words(payload)}};
  const auto physical_tile = ZEL_TRY(physical(tile));
  graph.host_outputs = {binding("output", physical_tile, d2h_only_address, transfer_bytes)};
  return graph;
}

std::expected<ExecutableGraph, CompileError> multi_tile_host_graph(
    std::uint32_t transfer_bytes, std::span<const std::uint16_t> tiles) {
  ZEL_ASSERT(!tiles.empty());
  // Duplicates are found by comparing the set size with the list size; for example, {5,5,7}
  // reports left 2 and right 3.
  const std::set<std::uint16_t> distinct(tiles.begin(), tiles.end());
  if (distinct.size() != tiles.size()) {
    zel_platform::fatal("ZEL_HOST_TEST_TILES must not contain duplicates (left: {}, right: {})",
                        distinct.size(), tiles.size());
  }

  std::vector<Allocation> allocations;
  std::vector<zel_package::RegionSlice> slices;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::uint16_t tile = tiles[i];
    // Tensor i lives on tiles[i], and each region is placed against all the regions placed so far.
    const auto address = ZEL_TRY(zel_compiler::find_free_region(allocations, tile, transfer_bytes,
                                                                0, whole_run, host_constraint));
    allocations.push_back(home(TensorId{i}, tile, address, transfer_bytes));
    // The slices lie end to end in the host image, so tile i's bytes start at offset
    // i×transfer_bytes, computed in 64 bits.
    const std::uint64_t file_offset = checked_or_stop(
        zel_platform::checked_mul(std::uint64_t{i}, std::uint64_t{transfer_bytes}), "multiply");
    slices.push_back(
        zel_package::RegionSlice{physical_or_stop(tile), address, file_offset, transfer_bytes});
  }
  // A tile count that does not fit 32 bits is reported as a multiply overflow, the same stop as
  // for an oversized shape.
  const auto tile_count = zel_platform::narrow<std::uint32_t>(tiles.size());
  if (!tile_count) {
    zel_platform::fatal("attempt to multiply with overflow");
  }
  zel_package::Binding input_binding{
      "input", "u8", {mul32(transfer_bytes, *tile_count)}, std::move(slices)};

  auto graph = frame({}, std::move(allocations));
  // The output binding copies the input's slices, so the readback reads exactly the regions the
  // host wrote.
  auto output_binding = input_binding;
  output_binding.name = "output";
  graph.host_inputs = {std::move(input_binding)};
  graph.host_outputs = {std::move(output_binding)};
  return graph;
}

// Phase 0 doubles the 4-byte input on tile 1471 into a home result, phase 1 sends that result to a
// staging region on tile 274, and phase 2 doubles it again into the final result. An input word x
// therefore comes back as 4x modulo 2^32.
std::expected<ExecutableGraph, CompileError> host_compute_relay_graph() {
  constexpr std::uint16_t first_tile = 1471;
  constexpr std::uint16_t second_tile = 274;
  const TensorId input{0};
  const TensorId first_result{1};
  const TensorId final_result{2};

  std::vector<Allocation> allocations;
  const auto input_address = ZEL_TRY(
      zel_compiler::find_free_region(allocations, first_tile, 4, 0, whole_run, host_constraint));
  allocations.push_back(home(input, first_tile, input_address, 4));
  // Intermediate and final results are placed under data_constraint, a separate range from the
  // host window, so host traffic does not touch them.
  const auto first_address = ZEL_TRY(
      zel_compiler::find_free_region(allocations, first_tile, 4, 0, whole_run, data_constraint));
  allocations.push_back(home(first_result, first_tile, first_address, 4));
  // The staging region lives from phase 1 to 2, which covers the exchange phase at index 1 and the
  // compute phase that reads it.
  const auto staging_address = ZEL_TRY(
      zel_compiler::find_free_region(allocations, second_tile, 4, 1, 2, exchange_constraint));
  allocations.push_back(Allocation{first_result, second_tile, staging_address, 4, 1, 2,
                                   AllocationKind::exchange_staging(1)});
  const auto final_address = ZEL_TRY(
      zel_compiler::find_free_region(allocations, second_tile, 4, 0, whole_run, data_constraint));
  allocations.push_back(home(final_result, second_tile, final_address, 4));

  std::vector<zel_compiler::Phase> phases;
  phases.push_back(zel_compiler::Phase::compute(
      zel_compiler::OpId{0}, {add_u32(first_tile, first_result, input, "before-exchange")}));
  phases.push_back(zel_compiler::Phase::exchange(
      {zel_compiler::Transfer{first_tile, second_tile, first_result, 4}}));
  phases.push_back(zel_compiler::Phase::compute(
      zel_compiler::OpId{1}, {add_u32(second_tile, final_result, first_result, "after-exchange")}));

  const auto input_tile = ZEL_TRY(physical(first_tile));
  const auto output_tile = ZEL_TRY(physical(second_tile));
  auto graph = frame(std::move(phases), std::move(allocations));
  graph.host_inputs = {binding("input", input_tile, input_address, 4)};
  graph.host_outputs = {binding("output", output_tile, final_address, 4)};
  return graph;
}

// Only a graph with no phases and exactly one allocation is accepted; anything else stops the
// program with a message naming the variable.
void relocate_direct_host_graph(ExecutableGraph& graph, std::uint32_t address) {
  auto& schedule = graph.schedule;
  if (!schedule.phases.empty()) {
    zel_platform::fatal("ZEL_HOST_TEST_ADDRESS requires a direct host graph");
  }
  if (schedule.allocations.size() != 1) {
    zel_platform::fatal("ZEL_HOST_TEST_ADDRESS requires one allocation (left: {}, right: 1)",
                        schedule.allocations.size());
  }
  auto& region = schedule.allocations.front();
  const std::uint32_t old_address = region.address;
  // Keeps an address's offset into the region. For example, with the old region at 0x50000 and a
  // new address of 0x53000, a slice at 0x50040 moves to 0x53040. An address below the old base
  // stops with a subtract overflow.
  const auto moved = [&](std::uint32_t at) {
    const std::uint32_t offset =
        checked_or_stop(zel_platform::checked_sub(at, old_address), "subtract");
    return checked_or_stop(zel_platform::checked_add(offset, address), "add");
  };

  // Initial data preloaded inside the region moves with it, so the payload
  // still reaches the device at the new address.
  const std::uint64_t region_end = std::uint64_t{old_address} + region.size;
  // A buffer moves only if it is non-empty, on the region's tile and wholly inside the old region;
  // the end is computed in 64 bits so that it cannot wrap. Other buffers keep their address.
  for (auto& buffer : graph.initial_buffers) {
    const std::uint64_t buffer_end = buffer.address + std::uint64_t{buffer.words.size()} * 4;
    if (buffer.tile == region.tile && !buffer.words.empty() && buffer.address >= old_address &&
        buffer_end <= region_end) {
      buffer.address = moved(buffer.address);
    }
  }
  region.address = address;
  // Every slice of both binding lists is shifted, whatever tile it names, because the single
  // region holds all of them.
  for (auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
    for (auto& bound : *bindings) {
      for (auto& slice : bound.slices) {
        slice.tile_address = moved(slice.tile_address);
      }
    }
  }
}

}  // namespace zel_host_e2e
