#pragma once
// The end-to-end program's environment: required variables and the test
// knobs that choose a scenario.
//
// A flag is set when its variable is present, whatever its value (an empty
// value or "0" counts). A value that is not valid UTF-8 counts as absent for
// every variable read as text. Decimal knobs take an unsigned number with one
// optional "+" and nothing else that fits the knob's width.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel_host_e2e {

/// The variable's text; stops the program with "{name} is required" when it is
/// absent or not valid UTF-8.
[[nodiscard]] std::string required_env(const char* name);

/// Parses one decimal knob value; the error is "{name} must be an integer: "
/// followed by the parse failure.
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_u32_knob(std::string_view name,
                                                                       std::string_view text);
[[nodiscard]] std::expected<std::uint16_t, std::string> parse_u16_knob(std::string_view name,
                                                                       std::string_view text);

/// Parses ZEL_HOST_TEST_TILES: split at every ",", no piece trimmed, every
/// piece (empty ones included) a decimal u16.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, std::string> parse_tile_list(
    std::string_view text);

/// The test knobs, in the order they are read.
struct Knobs {
  std::uint32_t transfer_bytes = 64;
  bool exchange = false;
  bool remote_d2h = false;
  std::uint32_t output_count = 1;
  std::optional<std::vector<std::uint16_t>> host_tiles;
  bool d2h_only = false;
  bool initialized_exchange = false;
  bool compute_relay = false;
  std::uint16_t host_tile = 0;

  /// The result line's exchange field passes for the scenarios that move data
  /// between tiles (or ask for it).
  [[nodiscard]] bool exchange_checked() const { return exchange || remote_d2h || compute_relay; }
};

/// Reads every knob in order, then checks that the output count is nonzero and
/// that several outputs are asked only of the direct host test. The error is
/// the text the program stops with.
[[nodiscard]] std::expected<Knobs, std::string> read_knobs();

/// The extra kernel compiler flags of the static runtime: "-D" + the name of
/// each of ZEL_STACK_TRACE_MILESTONES and ZEL_STACK_TRAP_AFTER_RECEIVE present.
[[nodiscard]] std::vector<std::string> static_runtime_flags();

/// Whether the diagnostic bindings are asked for: ZEL_HOST_TEST_EXCHANGE with
/// ZEL_STACK_TRAP_AFTER_RECEIVE or ZEL_STACK_TRACE_MILESTONES.
[[nodiscard]] bool diagnostic_bindings_requested(const Knobs& knobs);

}  // namespace zel_host_e2e
