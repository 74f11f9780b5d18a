// Seeded random graphs packaged with the real pipeline and the compiled device
// runtime, run on the simulated card, and checked byte for byte against the
// data-flow model of each graph. ZEL_GENERATED_GRAPH_SEEDS=FIRST-LAST sweeps
// another inclusive seed range by hand.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dataflow_model.hpp"
#include "random_graph.hpp"
#include "sim_card_inputs.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_runtime/packaging.hpp"
#include "zel_runtime/run.hpp"
#include "zel_sim_card/port.hpp"

namespace zel_runtime {
namespace {

using testing::expected_output;
using testing::random_graph;
using testing::sim_card_inputs;
using testing::v217_physical_to_logical;

// The seed range swept when ZEL_GENERATED_GRAPH_SEEDS is unset. Both ends are inclusive, so 150
// seeds run.
constexpr std::uint64_t ci_first_seed = 1;
constexpr std::uint64_t ci_last_seed = 150;

// An inclusive seed range. A default-constructed one is the CI range, which is what seed_range
// returns on every fallback.
struct SeedRange {
  std::uint64_t first = ci_first_seed;
  std::uint64_t last = ci_last_seed;
};

// Reads the seed range from ZEL_GENERATED_GRAPH_SEEDS: unset gives the CI range, "7" gives 7-7,
// and "3-9" gives 3-9. Text that is not all digits on each side, an empty side, or a first seed
// above the last records a test failure and falls back to the CI range, so the sweep still runs.
SeedRange seed_range() {
  const char* raw = std::getenv("ZEL_GENERATED_GRAPH_SEEDS");
  if (raw == nullptr) {
    return {};
  }
  const std::string_view text(raw);
  const auto dash = text.find('-');
  SeedRange range;
  // Accepts only when from_chars consumes every character, so "12x" or an empty string is refused
  // rather than read as a prefix.
  const auto parse = [](std::string_view digits, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc{} && end == digits.data() + digits.size();
  };
  // Without a dash the one number fills both ends. With a dash the text is split at the first one,
  // so "1-2-3" fails because "2-3" does not parse fully.
  const bool parsed =
      dash == std::string_view::npos
          ? parse(text, range.first) && parse(text, range.last)
          : parse(text.substr(0, dash), range.first) && parse(text.substr(dash + 1), range.last);
  if (!parsed || range.first > range.last) {
    ADD_FAILURE() << "ZEL_GENERATED_GRAPH_SEEDS must be FIRST-LAST or one seed, not " << text;
    return {};
  }
  return range;
}

// Refusals documented for graphs the card cannot take as they are: slot
// orders the lowering cannot find, encoder limits, and layouts that do not fit
// the tile memory map. Anything else (a missing region, say) means the
// generator or the pipeline is wrong.
std::optional<std::string_view> documented_refusal(const Error& error) {
  // Matches by substring of the displayed error and returns the matched pattern. Every refusal of
  // one kind is then counted under one key, whatever text surrounds the pattern.
  const std::string text = error.display();
  for (const std::string_view known :
       {"invalid graph: exchange staging dependencies contain a cycle",
        "exchange lowering failed: ", "no exchange-window range is available for host runtime data",
        "exceeds the executable span", "static runtime 0x", "exceeds the packet area"}) {
    if (text.find(known) != std::string::npos) {
      return known;
    }
  }
  return std::nullopt;
}

// Describes the first mismatch for the failure message. A size mismatch is reported before any
// byte; otherwise it gives the index and both hex values of the lowest differing byte, e.g. "byte
// 3: 0x05 returned, 0x44 expected".
std::string first_difference(const std::vector<std::uint8_t>& actual,
                             const std::vector<std::uint8_t>& expected) {
  if (actual.size() != expected.size()) {
    return fmt::format("{} bytes returned, {} expected", actual.size(), expected.size());
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      return fmt::format("byte {}: 0x{:02x} returned, 0x{:02x} expected", i, actual[i],
                         expected[i]);
    }
  }
  return "no difference";
}

// What a graph reaches of what the sweep must cover, read from the graph.
class Reach {
 public:
  // Adds one passed graph's coverage. reached_ and host_rows_ only grow, so missing() reports what
  // no graph added so far has reached.
  void add(const ExecutableGraph& graph) {
    host_layout(graph);
    schedule(graph);
  }

  /// Features no graph reached, and the rows of host target tiles.
  [[nodiscard]] std::vector<std::string> missing() const {
    // Lists absent features in the order of the features array, then each of the 23 rows (tile /
    // 64) that held no host target. An empty result means full coverage.
    std::vector<std::string> absent;
    for (const std::string_view feature : features) {
      if (!reached_.contains(std::string(feature))) {
        absent.emplace_back(feature);
      }
    }
    for (std::uint32_t row = 0; row < v217_rows; ++row) {
      if (!host_rows_.contains(row)) {
        absent.push_back(fmt::format("host target in row {}", row));
      }
    }
    return absent;
  }

  // Names of every feature the sweep must reach. Each string must match a note() call exactly,
  // since missing() compares by text and a name that is never noted always shows as absent.
  static constexpr std::array features = {
      std::string_view("host target in rows 12 to 15"),
      std::string_view("last tile"),
      std::string_view("several host tiles"),
      std::string_view("staged input"),
      std::string_view("input across a host page"),
      std::string_view("output across a host page"),
      std::string_view("host target that is its own request tile"),
      std::string_view("host targets sharing a request tile"),
      std::string_view("even 64-byte host unit"),
      std::string_view("odd 64-byte host unit"),
      std::string_view("1024-byte host packet"),
      std::string_view("several inputs and outputs"),
      std::string_view("several groups in a phase"),
      std::string_view("groups sharing a source"),
      std::string_view("multicast to different addresses"),
      std::string_view("staging read again"),
      std::string_view("overlapping staging lifetimes"),
      std::string_view("compute"),
      std::string_view("no compute"),
      std::string_view("initial buffer as source")};

 private:
  // Rows checked by missing(). host_layout puts a tile in row tile / 64, so rows 0 to 22 are tiles
  // 0 to 1471.
  static constexpr std::uint32_t v217_rows = 23;

  // Records a feature only when it is reached. A false never removes a feature that an earlier
  // graph reached.
  void note(std::string_view feature, bool reached) {
    if (reached) {
      reached_.emplace(feature);
    }
  }

  // Host offsets as the layout hands them out: each binding at the next
  // 64-byte boundary after the previous one, inputs first.
  void host_layout(const ExecutableGraph& graph) {
    // The first binding starts at host offset 64, and inputs come before outputs on one running
    // cursor. E.g. an input of extent 100 at 64 leaves the cursor at 164, so the next binding's
    // base rounds up to 192.
    std::uint64_t cursor = 64;
    std::set<std::uint32_t> tiles;
    // Maps each request tile (tile & 0x3D) to the first input target seen for it. A later,
    // different target with the same request tile marks sharing.
    std::map<std::uint32_t, std::uint32_t> requesters;
    for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
      const bool inputs = bindings == &graph.host_inputs;
      for (const auto& binding : *bindings) {
        // Rounds the cursor up to a multiple of 64; an already aligned cursor stays put.
        const std::uint64_t base = (cursor + 63) / 64 * 64;
        for (const auto& slice : binding.slices) {
          const std::uint64_t offset = base + slice.file_offset;
          // Bytes from this offset to the end of its 4096-byte host page. Offset 4000 leaves 96,
          // so any slice longer than that crosses a page.
          const std::uint64_t page_left = 4096 - offset % 4096;
          tiles.insert(slice.tile);
          host_rows_.insert(slice.tile / 64);
          note("host target in rows 12 to 15", slice.tile / 64 >= 12 && slice.tile / 64 <= 15);
          // Outputs count only toward page crossing, tile and row coverage. The request-tile,
          // staging and packet-size features are measured on inputs alone.
          if (!inputs) {
            note("output across a host page", slice.size > page_left);
            continue;
          }
          note("input across a host page", slice.size > page_left);
          // A target in row 0 with bit 1 clear requests its own packets.
          note("host target that is its own request tile", (slice.tile & 0x3D) == slice.tile);
          // emplace keeps the existing entry on a repeated key, so first points at the first
          // target recorded for this request tile.
          const auto requester = requesters.emplace(slice.tile & 0x3D, slice.tile).first;
          note("host targets sharing a request tile", requester->second != slice.tile);
          // An input whose tile range ends past 0x54000 counts as staged; one ending exactly at
          // 0x54000 does not.
          note("staged input", slice.tile_address + slice.size > 0x54000);
          // The offset is a 64-aligned base plus file_offset. Even and odd classify the index of
          // its 64-byte unit: offset 128 is even, 192 is odd, and an offset that is not a multiple
          // of 64 counts as neither.
          note("even 64-byte host unit", offset % 128 == 0);
          note("odd 64-byte host unit", offset % 128 == 64);
          // A full 1024-byte packet needs an aligned offset and at least 1024 bytes before both
          // the slice end and the page end.
          note("1024-byte host packet",
               offset % 64 == 0 && std::min(slice.size, page_left) >= 1024);
        }
        // The cursor advances by the binding's extent from its base, not by the sum of its slice
        // sizes.
        cursor = base + testing::binding_extent(binding);
      }
    }
    note("several host tiles", tiles.size() > 1);
    note("last tile", tiles.contains(zel_exchange::v217_tile_count - 1));
    note("several inputs and outputs",
         graph.host_inputs.size() > 1 && graph.host_outputs.size() > 1);
  }

  // Walks every phase. Compute phases feed the per-input source features, and exchange phases feed
  // the grouping and multicast features; each lookup is given the phase index along with the tile.
  void schedule(const ExecutableGraph& graph) {
    const auto& allocations = graph.schedule.allocations;
    // True when a region exists and has the same tile and address as some initial buffer. A null
    // region, which compute_source can return, never counts.
    const auto initial = [&](const zel_compiler::Allocation* region) {
      return region != nullptr &&
             std::ranges::any_of(graph.initial_buffers, [&](const auto& buffer) {
               return buffer.tile == region->tile && buffer.address == region->address;
             });
    };
    bool computes = false;
    for (std::uint64_t phase = 0; phase < graph.schedule.phases.size(); ++phase) {
      const auto& step = graph.schedule.phases[phase];
      if (const auto* compute = step.as_compute()) {
        for (const auto& command : compute->commands) {
          computes = true;
          for (const auto input : command.inputs) {
            const auto* region = testing::compute_source(allocations, input, command.tile, phase);
            note("staging read again", region != nullptr && region->kind.is_exchange_staging());
            note("initial buffer as source", initial(region));
          }
        }
        continue;
      }
      // Groups as the transfers form them: one per source, tensor and size.
      std::map<std::tuple<std::uint16_t, std::uint64_t, std::uint32_t>, std::set<std::uint32_t>>
          groups;
      // A transfer joins the group of its source tile, tensor and byte count. The set collects
      // distinct destination addresses, so two destinations at one address count once.
      for (const auto& transfer : step.as_exchange()->transfers) {
        const auto source =
            testing::exchange_source(allocations, transfer.tensor, transfer.source_tile, phase);
        note("staging read again", source.held_before && source.region->kind.is_exchange_staging());
        note("initial buffer as source", initial(source.region));
        const auto* destination = testing::exchange_destination(allocations, transfer.tensor,
                                                                transfer.destination_tile, phase);
        groups[{transfer.source_tile, transfer.tensor.value, transfer.bytes}].insert(
            destination->address);
      }
      // More than one key means the phase sends more than one group.
      note("several groups in a phase", groups.size() > 1);
      std::set<std::uint16_t> sources;
      for (const auto& [key, addresses] : groups) {
        // insert returns false for a source already seen, so the second group keyed on one source
        // tile marks sharing. Map order visits all groups of a source together.
        note("groups sharing a source", !sources.insert(std::get<0>(key)).second);
        note("multicast to different addresses", addresses.size() > 1);
      }
    }
    note("compute", computes);
    note("no compute", !computes);
    // Compares every ordered pair of allocations. Two staging regions on one tile overlap when
    // their [live_from, live_until) ranges intersect, so ranges 2-5 and 5-8 do not.
    for (const auto& a : allocations) {
      for (const auto& b : allocations) {
        note("overlapping staging lifetimes",
             &a != &b && a.tile == b.tile && a.kind.is_exchange_staging() &&
                 b.kind.is_exchange_staging() && a.live_from < b.live_until &&
                 b.live_from < a.live_until);
      }
    }
  }

  // Feature names reached by any graph passed to add.
  std::set<std::string> reached_;
  // Rows (tile / 64) that held any host input or output slice.
  std::set<std::uint32_t> host_rows_;
};

class GeneratedGraphTest : public ::testing::Test {
 protected:
  // Registers the simulated card port once for the suite, before any test runs a graph on
  // "sim:v217".
  static void SetUpTestSuite() { zel_sim_card::register_sim_port(); }

  // Device objects given to package_graph for every generated graph: the runtime object and the
  // add_u32 object from the simulated-card inputs.
  static std::vector<std::vector<std::uint8_t>> objects() {
    return {sim_card_inputs().runtime_object, sim_card_inputs().add_u32_object};
  }

  // Runs a packaged application on the simulated v217 card with the shared bootloader,
  // configuration and default options. Returns the host output bytes or the error.
  static std::expected<std::vector<std::uint8_t>, Error> run(const zel_package::Application& app,
                                                             std::span<const std::uint8_t> input) {
    return run_host_with_options(app, sim_card_inputs().bootloader, sim_card_inputs().configuration,
                                 "sim:v217", input, {});
  }
};

// The model itself, on the hand-made scenario graphs whose results are known
// from what they do: the relay returns the input, the compute relay four
// times its word.
TEST_F(GeneratedGraphTest, ModelFollowsTheScenarioGraphs) {
  const std::vector<std::uint8_t> input = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8};
  const auto relay = zel_host_e2e::host_exchange_graph(8, true, 0, false, 1);
  ASSERT_TRUE(relay.has_value());
  const auto relayed = expected_output(*relay, input, v217_physical_to_logical());
  ASSERT_TRUE(relayed.has_value()) << relayed.error();
  EXPECT_EQ(*relayed, input);

  const auto compute = zel_host_e2e::host_compute_relay_graph();
  ASSERT_TRUE(compute.has_value());
  // The word reads little-endian as 0xC0000001. Times four it wraps in 32 bits to 0x00000004, so
  // the model must wrap as the card does and return 04 00 00 00.
  const std::vector<std::uint8_t> word = {0x01, 0x00, 0x00, 0xC0};
  const auto computed = expected_output(*compute, word, v217_physical_to_logical());
  ASSERT_TRUE(computed.has_value()) << computed.error();
  const std::uint32_t quadrupled = 0xC0000001U * 4U;
  EXPECT_EQ(*computed, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(quadrupled),
                                                  static_cast<std::uint8_t>(quadrupled >> 8),
                                                  static_cast<std::uint8_t>(quadrupled >> 16),
                                                  static_cast<std::uint8_t>(quadrupled >> 24)}));
}

TEST_F(GeneratedGraphTest, ModelRefusesATransferWhoseSourceNeverGetsTheTensor) {
  auto graph = zel_host_e2e::host_exchange_graph(8, true, 0, false, 1);
  ASSERT_TRUE(graph.has_value());
  // Tile 0 has no home region any more, so nothing gives it the tensor.
  graph->schedule.allocations.front().kind = zel_compiler::AllocationKind::exchange_staging(5);
  const auto output =
      expected_output(*graph, std::vector<std::uint8_t>(8, 1), v217_physical_to_logical());
  // The model must refuse the graph rather than predict output for it. The sweep depends on that
  // refusal to report a graph the model cannot follow.
  ASSERT_FALSE(output.has_value());
  EXPECT_NE(output.error().find("never reaches tile"), std::string::npos) << output.error();
}

// Sweeps the seed range. For each seed the model's prediction comes first, so a graph the model
// cannot follow fails before any packaging or run.
TEST_F(GeneratedGraphTest, RandomGraphsReturnWhatTheModelPredicts) {
  const SeedRange range = seed_range();
  const auto& physical_to_logical = v217_physical_to_logical();
  const auto device_objects = objects();
  std::uint64_t seeds = 0;
  std::uint64_t ran = 0;
  std::uint64_t passed = 0;
  // Number of documented refusals, keyed by the matched pattern.
  std::map<std::string, std::uint64_t> refused;
  Reach reach;
  const bool verbose = std::getenv("ZEL_GENERATED_GRAPH_VERBOSE") != nullptr;
  // Checks one seed. A packaging failure that matches a documented refusal is counted without
  // failing; model failures, other packaging failures, run failures and byte mismatches all fail
  // with the seed and description as context. Only graphs that match byte for byte feed the
  // coverage check.
  const auto check = [&](std::uint64_t seed) {
    ++seeds;
    const auto generated = random_graph(seed);
    const std::string context = fmt::format("seed {}: {}", seed, generated.description);
    const auto expected = expected_output(generated.graph, generated.input, physical_to_logical);
    if (!expected) {
      ADD_FAILURE() << context << "\nthe model cannot follow the graph: " << expected.error();
      return;
    }
    const auto app = package_graph(generated.graph, device_objects);
    if (!app) {
      if (const auto reason = documented_refusal(app.error())) {
        ++refused[std::string(*reason)];
      } else {
        ADD_FAILURE() << context << "\nundocumented packaging failure: " << app.error().debug();
      }
      return;
    }
    ++ran;
    const auto output = run(*app, generated.input);
    if (!output) {
      ADD_FAILURE() << context << "\nthe run failed: " << output.error().display();
      return;
    }
    if (*output != *expected) {
      ADD_FAILURE() << context << "\n" << first_difference(*output, *expected);
      return;
    }
    ++passed;
    reach.add(generated.graph);
    if (verbose) {
      std::cout << context << '\n' << std::flush;
    }
  };
  // The last seed may be the largest 64-bit number.
  for (std::uint64_t seed = range.first;; ++seed) {
    // seed_range guarantees first <= last, so the loop always runs at least once and ends on the
    // equality check.
    check(seed);
    if (seed == range.last) {
      break;
    }
  }
  // Sums the refusals and lists each reason with its count for the summary line.
  std::uint64_t refusals = 0;
  std::string reasons;
  for (const auto& [reason, count] : refused) {
    refusals += count;
    reasons += fmt::format("; {} x \"{}\"", count, reason);
  }
  std::cout << fmt::format(
                   "generated graphs: seeds {}-{}: {} seeds, {} ran, {} passed, {} refused{}",
                   range.first, range.last, seeds, ran, passed, refusals, reasons)
            << '\n';
  // The graphs that passed must together reach everything the sweep is for.
  EXPECT_EQ(reach.missing(), std::vector<std::string>{});
  // Most seeds must reach the card, or the sweep checks little.
  EXPECT_GE(ran * 4, seeds * 3) << ran << " of " << seeds << " seeds ran";
}

}  // namespace
}  // namespace zel_runtime
