/*
 * Turns the knobs into a Scenario and checks scenarios against the package. build_scenario takes
 * the first matching scenario and builds or refuses its graph before it calls the payload source,
 * then pairs the host input with the bytes the run must return. Helpers map logical tiles to
 * physical ones through the v217 topology, move the payload from host input into an initial
 * buffer, and compute the relay's result. add_diagnostic_bindings extends a built graph with two
 * more outputs. packaged_payload_mismatch follows the first host output slice to its tile image,
 * segment and blob.
 */
#include "zel_host_e2e/scenario.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zel_exchange/topology.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_host_e2e/transfer_check.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/quote.hpp"
#include "zel_platform/try.hpp"

namespace zel_host_e2e {
namespace {

using zel_runtime::ExecutableGraph;

/// The tile-list knob is not combined with the single-region scenarios.
void assert_no_tile_list(const Knobs& knobs) {
  if (knobs.host_tiles) {
    zel_platform::fatal(
        "assertion failed: knobs.host_tiles.is_none() (ZEL_HOST_TEST_TILES is only used by the "
        "multi-tile scenario)");
  }
}

std::uint16_t physical(std::uint16_t logical) {
  const auto tile = zel_exchange::Topology::v217().physical(logical);
  if (!tile) {
    zel_platform::fatal("logical tile {} has no physical tile: {}", logical, tile.error().debug());
  }
  return *tile;
}

/// The initialized exchange: the host input is dropped and the payload is
/// preloaded where the input would have landed on logical tile 0.
void preload_source(ExecutableGraph& graph, std::span<const std::uint8_t> payload) {
  // Both levels are checked because the preload needs the first slice's tile address.
  if (graph.host_inputs.empty() || graph.host_inputs.front().slices.empty()) {
    zel_platform::fatal("the exchange graph has no host input slice to preload");
  }
  // The slice is copied out before clear(), which destroys the vector that holds it.
  const zel_package::RegionSlice slice = graph.host_inputs.front().slices.front();
  graph.host_inputs.clear();
  graph.initial_buffers.push_back(
      zel_runtime::InitialBuffer{0, slice.tile_address, little_endian_words(payload)});
}

}  // namespace

std::uint32_t payload_length(const Knobs& knobs) {
  // A tile list replaces the output count rather than multiplying with it. With 64 bytes and tiles
  // [3,5,7] the result is 192; with no list and 2 outputs it is 128; 2147483648 bytes × 2 stops
  // the program.
  std::uint32_t pieces = knobs.output_count;
  if (knobs.host_tiles) {
    const auto count = zel_platform::narrow<std::uint32_t>(knobs.host_tiles->size());
    if (!count) {
      zel_platform::fatal("attempt to convert a tile count of {} to 32 bits with overflow",
                          knobs.host_tiles->size());
    }
    pieces = *count;
  }
  const auto length = zel_platform::checked_mul(knobs.transfer_bytes, pieces);
  if (!length) {
    zel_platform::fatal("attempt to multiply with overflow: {} bytes x {} payload pieces",
                        knobs.transfer_bytes, pieces);
  }
  return *length;
}

std::vector<std::uint8_t> compute_relay_expected(std::span<const std::uint8_t> payload) {
  const auto words = little_endian_words(payload);
  // For bytes 01 00 00 00 ff, the words are [1] (the tail byte is dropped), the value is 4 and the
  // result is 04 00 00 00. A payload under 4 bytes has no word and stops here.
  if (words.empty()) {
    zel_platform::fatal("compute relay payload of {} bytes holds no u32", payload.size());
  }
  // Two add_u32 kernels each double the word; the product wraps like the device's.
  const std::uint32_t value = words.front() * 4U;
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8U),
          static_cast<std::uint8_t>(value >> 16U), static_cast<std::uint8_t>(value >> 24U)};
}

std::expected<Scenario, zel_compiler::CompileError> build_scenario(
    const Knobs& knobs, const PayloadSource& make_payload) {
  // Every graph is built, or refused, before its payload: a transfer size
  // that cannot fit must not cost an allocation of that size first.
  if (knobs.compute_relay) {
    // The relay is checked first, so it wins over every other scenario flag, and its size must be
    // exactly 4 before the tile list is looked at.
    if (knobs.transfer_bytes != 4) {
      zel_platform::fatal("compute relay operates on one u32\n  left: {}\n right: 4",
                          knobs.transfer_bytes);
    }
    assert_no_tile_list(knobs);
    auto graph = ZEL_TRY(host_compute_relay_graph());
    std::vector<std::uint8_t> payload = make_payload();
    auto expected = compute_relay_expected(payload);
    return Scenario{std::move(graph), std::move(payload), std::move(expected)};
  }
  if (knobs.d2h_only) {
    assert_no_tile_list(knobs);
    // The region check runs before make_payload, so a transfer size that does not fit is refused
    // before any payload bytes are allocated.
    ZEL_TRY(fixed_region_fits(knobs.host_tile, d2h_only_address, knobs.transfer_bytes));
    std::vector<std::uint8_t> payload = make_payload();
    auto graph = ZEL_TRY(d2h_only_graph(knobs.transfer_bytes, knobs.host_tile, payload));
    // The host sends no input: the payload travels inside the package, and the run must read it
    // back unchanged.
    return Scenario{std::move(graph), {}, std::move(payload), true};
  }
  if (knobs.initialized_exchange) {
    if (!knobs.exchange) {
      zel_platform::fatal(
          "assertion failed: knobs.exchange (the initialized exchange needs "
          "ZEL_HOST_TEST_EXCHANGE)");
    }
    assert_no_tile_list(knobs);
    // The exchange argument is passed as true outright, since the exchange knob was required
    // above.
    auto graph = ZEL_TRY(host_exchange_graph(knobs.transfer_bytes, true, knobs.host_tile,
                                             knobs.remote_d2h, knobs.output_count));
    std::vector<std::uint8_t> payload = make_payload();
    preload_source(graph, payload);
    // The input is empty because preload_source removed the host input, and the preloaded bytes
    // are what must come back.
    return Scenario{std::move(graph), {}, std::move(payload)};
  }
  ExecutableGraph graph;
  if (knobs.host_tiles) {
    graph = ZEL_TRY(multi_tile_host_graph(knobs.transfer_bytes, *knobs.host_tiles));
  } else {
    // remote_d2h on its own still asks for the exchange, matching exchange_checked.
    graph = ZEL_TRY(host_exchange_graph(knobs.transfer_bytes, knobs.exchange || knobs.remote_d2h,
                                        knobs.host_tile, knobs.remote_d2h, knobs.output_count));
  }
  std::vector<std::uint8_t> payload = make_payload();
  // The payload is copied into the input and then into expected, so the run must return exactly
  // the bytes it sent.
  return Scenario{std::move(graph), payload, payload};
}

void add_diagnostic_bindings(ExecutableGraph& graph, std::uint32_t transfer_bytes) {
  const auto& allocations = graph.schedule.allocations;
  // The first matching allocation in schedule order is taken, both here and for the relay.
  const auto source = std::ranges::find_if(allocations, [](const zel_compiler::Allocation& a) {
    return a.tile == 0 && a.kind.is_home();
  });
  if (source == allocations.end()) {
    zel_platform::fatal("diagnostic bindings: no home allocation on logical tile 0");
  }
  const auto relay = std::ranges::find_if(allocations, [](const zel_compiler::Allocation& a) {
    return a.tile == 1 && a.kind == zel_compiler::AllocationKind::exchange_staging(0);
  });
  if (relay == allocations.end()) {
    zel_platform::fatal(
        "diagnostic bindings: no phase-0 exchange staging allocation on logical tile 1");
  }
  const std::uint32_t source_address = source->address;
  const std::uint32_t relay_address = relay->address;
  // The allocations name logical tiles 0 and 1, while the bindings are made on their physical
  // tiles.
  graph.outputs.push_back(
      binding("diagnostic-source", physical(0), source_address, transfer_bytes));
  graph.outputs.push_back(binding("diagnostic-relay", physical(1), relay_address, transfer_bytes));
}

std::optional<std::string> packaged_payload_mismatch(const zel_package::Application& app,
                                                     const ExecutableGraph& graph,
                                                     std::span<const std::uint8_t> expected) {
  // Only the first output's first slice is checked, which holds the whole device-to-host payload.
  if (graph.host_outputs.empty() || graph.host_outputs.front().slices.empty()) {
    return std::string("device-to-host check: the graph has no host output slice");
  }
  const zel_package::RegionSlice& slice = graph.host_outputs.front().slices.front();
  const auto image = std::ranges::find_if(app.tiles, [&](const zel_package::TileImage& candidate) {
    return candidate.physical_tile == slice.tile;
  });
  if (image == app.tiles.end()) {
    return fmt::format("device-to-host check: no tile image for physical tile {}", slice.tile);
  }
  const auto segment =
      std::ranges::find_if(image->segments, [&](const zel_package::Segment& candidate) {
        return candidate.address == slice.tile_address;
      });
  if (segment == image->segments.end()) {
    return fmt::format("device-to-host check: no segment of tile {} at {}", slice.tile,
                       zel_platform::hex(slice.tile_address));
  }
  // The blob index comes from the segment, so it is range-checked before it indexes app.blobs.
  if (segment->blob >= app.blobs.size()) {
    return fmt::format("device-to-host check: segment blob {} is not among the {} blobs",
                       segment->blob, app.blobs.size());
  }
  const std::vector<std::uint8_t>& blob = app.blobs[segment->blob].bytes;
  // The sum is taken in 64 bits and checked, so an offset near the top of the range cannot wrap
  // past the size test below.
  const auto end = zel_platform::checked_add<std::uint64_t>(segment->blob_offset, expected.size());
  if (!end) {
    return fmt::format("device-to-host check: blob offset {} + {} bytes overflows",
                       segment->blob_offset, expected.size());
  }
  if (*end > blob.size()) {
    return fmt::format("device-to-host check: blob {} holds {} bytes, the payload needs {}",
                       segment->blob, blob.size(), *end);
  }
  // The cast cannot truncate because the end offset was shown to be no more than blob.size().
  const auto packaged = std::span<const std::uint8_t>(blob).subspan(
      static_cast<std::size_t>(segment->blob_offset), expected.size());
  if (std::ranges::equal(packaged, expected)) {
    return std::nullopt;
  }
  // Both byte strings are printed as decimal lists, packaged first, then expected.
  return fmt::format(
      "device-to-host check: the packaged data does not hold the payload\n  left: {}\n right: {}",
      zel_platform::decimal_list(packaged), zel_platform::decimal_list(expected));
}

}  // namespace zel_host_e2e
