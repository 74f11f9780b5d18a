#pragma once
// Choosing the run's scenario from the knobs: its executable graph, the host
// input it is given and the bytes it must return.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_compiler/error.hpp"
#include "zel_host_e2e/knobs.hpp"
#include "zel_package/application.hpp"
#include "zel_runtime/graph.hpp"

namespace zel_host_e2e {

struct Scenario {
  zel_runtime::ExecutableGraph graph;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> expected;
  /// The device-to-host-only scenario was chosen: its payload must already
  /// sit in the package before the device is touched. A compute relay that
  /// wins over the device-to-host-only flag has no such check.
  bool device_to_host_only = false;
};

/// transfer_bytes × (tile count, or output count) in 32 bits; an overflow
/// stops the program.
[[nodiscard]] std::uint32_t payload_length(const Knobs& knobs);

/// Makes the run's test payload; called at most once.
using PayloadSource = std::function<std::vector<std::uint8_t>()>;

/// The first matching scenario: compute relay, device-to-host only,
/// initialized exchange, multi-tile, then the host transfer. Scenario checks
/// that fail stop the program; a builder's error is returned. The payload is
/// made only once the scenario's regions are known to fit, so a refused size
/// never allocates its payload.
[[nodiscard]] std::expected<Scenario, zel_compiler::CompileError> build_scenario(
    const Knobs& knobs, const PayloadSource& make_payload);

/// The compute relay's expected bytes: 4 × the first payload word, wrapping.
[[nodiscard]] std::vector<std::uint8_t> compute_relay_expected(
    std::span<const std::uint8_t> payload);

/// Appends the device outputs "diagnostic-source" (first home region of
/// logical tile 0) and "diagnostic-relay" (first phase-0 staging region of
/// logical tile 1); stops the program when either region is missing.
void add_diagnostic_bindings(zel_runtime::ExecutableGraph& graph, std::uint32_t transfer_bytes);

/// Whether the packaged data holds `expected` where the graph's first host
/// output slice reads it; the report when it does not.
[[nodiscard]] std::optional<std::string> packaged_payload_mismatch(
    const zel_package::Application& app, const zel_runtime::ExecutableGraph& graph,
    std::span<const std::uint8_t> expected);

}  // namespace zel_host_e2e
