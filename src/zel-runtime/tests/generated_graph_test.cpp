// Seeded random graphs packaged with the real pipeline and the compiled device
// runtime, run on the simulated card, and checked byte for byte against the
// data-flow model of each graph. ZEL_GENERATED_GRAPH_SEEDS=FIRST-LAST sweeps
// another inclusive seed range by hand.

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string_view>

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

constexpr std::uint64_t ci_first_seed = 1;
constexpr std::uint64_t ci_last_seed = 24;

struct SeedRange {
  std::uint64_t first = ci_first_seed;
  std::uint64_t last = ci_last_seed;
};

SeedRange seed_range() {
  const char* raw = std::getenv("ZEL_GENERATED_GRAPH_SEEDS");
  if (raw == nullptr) {
    return {};
  }
  const std::string_view text(raw);
  const auto dash = text.find('-');
  SeedRange range;
  const auto parse = [](std::string_view digits, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc{} && end == digits.data() + digits.size();
  };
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

// Refusals packaging documents for graphs it cannot lay out on the card.
bool documented_refusal(const Error& error) {
  if (error.get<zel_compiler::CompileError>() != nullptr) {
    return true;
  }
  const std::string text = error.display();
  for (const std::string_view known :
       {"no exchange-window range is available for host runtime data",
        "exceeds the executable span", "static runtime 0x"}) {
    if (text.find(known) != std::string::npos) {
      return true;
    }
  }
  return false;
}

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

class GeneratedGraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zel_sim_card::register_sim_port(); }

  static std::vector<std::vector<std::uint8_t>> objects() {
    return {sim_card_inputs().runtime_object, sim_card_inputs().add_u32_object};
  }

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
  ASSERT_FALSE(output.has_value());
  EXPECT_NE(output.error().find("never reaches tile"), std::string::npos) << output.error();
}

TEST_F(GeneratedGraphTest, RandomGraphsReturnWhatTheModelPredicts) {
  const SeedRange range = seed_range();
  const auto physical_to_logical = v217_physical_to_logical();
  const auto device_objects = objects();
  std::uint64_t seeds = 0;
  std::uint64_t ran = 0;
  std::uint64_t passed = 0;
  std::map<std::string, std::uint64_t> refused;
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
      if (documented_refusal(app.error())) {
        ++refused[app.error().display()];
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
  };
  // The last seed may be the largest 64-bit number.
  for (std::uint64_t seed = range.first;; ++seed) {
    check(seed);
    if (seed == range.last) {
      break;
    }
  }
  std::uint64_t refusals = 0;
  std::string reasons;
  for (const auto& [reason, count] : refused) {
    refusals += count;
    reasons += fmt::format("; {} x \"{}\"", count, reason);
  }
  std::cout << fmt::format(
                   "generated graphs: seeds {}-{}: {} seeds, {} ran, {} passed, {} refused{}",
                   range.first, range.last, seeds, ran, passed, refusals, reasons)
            << std::endl;
  // Most seeds must reach the card, or the sweep checks little.
  EXPECT_GE(ran * 4, seeds * 3) << ran << " of " << seeds << " seeds ran";
}

}  // namespace
}  // namespace zel_runtime
