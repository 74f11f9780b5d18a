/*
 * Reads the end-to-end program's environment into a Knobs value. parse_knob turns one decimal text
 * into an unsigned number of the knob's width, with an error that names the knob; read_number adds
 * the rule that an absent or non-text variable takes its default. read_knobs reads every variable
 * in a fixed order and returns the first error it meets, so a bad early knob hides any later one.
 * The tile default is decided only after ZEL_HOST_TEST_REMOTE_D2H has been read.
 */
#include "zel_host_e2e/knobs.hpp"

#include <fmt/format.h>

#include "zel_platform/env.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/parse.hpp"

namespace zel_host_e2e {
namespace {

// The width check comes from parse_unsigned<T>: "70000" parses as a u32 but fails as a u16, and
// the parse error's display text follows the knob name.
template <std::unsigned_integral T>
std::expected<T, std::string> parse_knob(std::string_view name, std::string_view text) {
  const auto value = zel_platform::parse_unsigned<T>(text, 10);
  if (!value) {
    return std::unexpected(fmt::format("{} must be an integer: {}", name, value.error().display()));
  }
  return *value;
}

/// A numeric knob: its default when absent or not valid text.
template <std::unsigned_integral T>
std::expected<T, std::string> read_number(const char* name, T default_value) {
  // A variable that is set but not valid UTF-8 falls back to the default here instead of failing
  // the parse.
  const auto text = zel_platform::env_text(name);
  if (!text) {
    return default_value;
  }
  return parse_knob<T>(name, *text);
}

}  // namespace

std::string required_env(const char* name) {
  auto text = zel_platform::env_text(name);
  if (!text) {
    zel_platform::fatal("{} is required", name);
  }
  return std::move(*text);
}

std::expected<std::uint32_t, std::string> parse_u32_knob(std::string_view name,
                                                         std::string_view text) {
  return parse_knob<std::uint32_t>(name, text);
}

std::expected<std::uint16_t, std::string> parse_u16_knob(std::string_view name,
                                                         std::string_view text) {
  return parse_knob<std::uint16_t>(name, text);
}

std::expected<std::vector<std::uint16_t>, std::string> parse_tile_list(std::string_view text) {
  std::vector<std::uint16_t> tiles;
  std::size_t start = 0;
  while (true) {
    // Every comma starts a new piece. For "1,2", the comma at 1 gives the piece "1", then start
    // becomes 2 and find returns npos, giving "2". For "3,,5" the empty middle piece fails the
    // parse, and an empty variable is one empty piece, which also fails.
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const auto tile = zel_platform::parse_unsigned<std::uint16_t>(piece, 10);
    if (!tile) {
      return std::unexpected(
          fmt::format("ZEL_HOST_TEST_TILES must contain integers: {}", tile.error().display()));
    }
    tiles.push_back(*tile);
    if (comma == std::string_view::npos) {
      return tiles;
    }
    start = comma + 1;
  }
}

std::expected<Knobs, std::string> read_knobs() {
  Knobs knobs;
  auto bytes = read_number<std::uint32_t>("ZEL_HOST_TEST_BYTES", 64);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  knobs.transfer_bytes = *bytes;
  knobs.exchange = zel_platform::env_present("ZEL_HOST_TEST_EXCHANGE");
  knobs.remote_d2h = zel_platform::env_present("ZEL_HOST_TEST_REMOTE_D2H");
  auto outputs = read_number<std::uint32_t>("ZEL_HOST_TEST_OUTPUTS", 1);
  if (!outputs) {
    return std::unexpected(outputs.error());
  }
  knobs.output_count = *outputs;
  if (const auto tiles_text = zel_platform::env_text("ZEL_HOST_TEST_TILES")) {
    auto tiles = parse_tile_list(*tiles_text);
    if (!tiles) {
      return std::unexpected(tiles.error());
    }
    knobs.host_tiles = std::move(*tiles);
  }
  knobs.d2h_only = zel_platform::env_present("ZEL_HOST_TEST_D2H_ONLY");
  knobs.initialized_exchange = zel_platform::env_present("ZEL_HOST_TEST_INITIALIZED_EXCHANGE");
  knobs.compute_relay = zel_platform::env_present("ZEL_HOST_TEST_COMPUTE_RELAY");
  // This check runs after the tile list and the flags are read, so a malformed ZEL_HOST_TEST_TILES
  // is reported ahead of a zero output count.
  if (knobs.output_count == 0) {
    return std::unexpected(std::string("ZEL_HOST_TEST_OUTPUTS must be nonzero"));
  }
  // The remote read-back defaults to the relay tile.
  const std::uint16_t default_tile = knobs.remote_d2h ? 1 : 0;
  auto tile = read_number<std::uint16_t>("ZEL_HOST_TEST_TILE", default_tile);
  if (!tile) {
    return std::unexpected(tile.error());
  }
  knobs.host_tile = *tile;
  // This check runs only after the tile knob parsed, so a bad ZEL_HOST_TEST_TILE is reported
  // first. The direct host test is the case with neither exchange nor remote_d2h set.
  if (knobs.output_count != 1 && (knobs.exchange || knobs.remote_d2h)) {
    return std::unexpected(
        std::string("multiple output slices are only supported by the direct host test"));
  }
  return knobs;
}

std::vector<std::string> static_runtime_flags() {
  std::vector<std::string> flags;
  // The flags come out in this list's order, whatever the order of the environment.
  for (const char* name : {"ZEL_STACK_TRACE_MILESTONES", "ZEL_STACK_TRAP_AFTER_RECEIVE"}) {
    if (zel_platform::env_present(name)) {
      flags.push_back(fmt::format("-D{}", name));
    }
  }
  return flags;
}

bool diagnostic_bindings_requested(const Knobs& knobs) {
  // These two variables are read again here rather than kept in Knobs. Without the exchange flag
  // they only change the compile flags.
  return knobs.exchange && (zel_platform::env_present("ZEL_STACK_TRAP_AFTER_RECEIVE") ||
                            zel_platform::env_present("ZEL_STACK_TRACE_MILESTONES"));
}

}  // namespace zel_host_e2e
