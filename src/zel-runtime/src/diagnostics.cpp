// Run diagnostics: the host source summary and the supervisor state summary.
//
// Both are built from reads of the tile debug interface and never fail; a read
// that fails is rendered in place, so a summary taken on a broken device still
// tells which tiles answered and what they showed.

#include "zel_runtime/diagnostics.hpp"

#include <array>
#include <expected>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zel_driver/tile_exception.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/quote.hpp"
#include "zel_runtime/packaging.hpp"

namespace zel_runtime {
namespace {

using zel_driver::Device;
using zel_driver::DriverError;

constexpr std::uint32_t supervisor_context = 0;
constexpr std::uint32_t first_worker_context = 1;
constexpr std::uint32_t context_count = 7;
constexpr std::uint32_t stopped_at_trap = 3;
constexpr std::uint32_t active = 1;

/// A read outcome reduced to the value or the failure's display text.
using Read = std::expected<std::uint32_t, std::string>;

std::string failed(std::string_view text) { return fmt::format("error({})", text); }

Read as_read(const std::expected<std::uint32_t, DriverError>& outcome) {
  if (outcome) {
    return *outcome;
  }
  return std::unexpected(outcome.error().display());
}

/// Tile numbers in the package are 32-bit; the debug interface addresses 16.
std::expected<std::uint16_t, std::string> debug_tile(std::uint32_t tile) {
  const auto narrowed = zel_platform::narrow<std::uint16_t>(tile);
  if (!narrowed) {
    return std::unexpected(narrowed.error().display());
  }
  return *narrowed;
}

Read supervisor_state(const Device& device, std::uint32_t tile) {
  const auto narrowed = debug_tile(tile);
  if (!narrowed) {
    return std::unexpected(narrowed.error());
  }
  return as_read(device.tile_context_state(*narrowed, supervisor_context));
}

/// A word of tile memory as the host sees it: through the supervisor when it
/// has been started, else through worker context 1, which leaves an idle tile
/// undisturbed.
Read visible_word(const Device& device, std::uint32_t tile, std::uint32_t address) {
  const auto narrowed = debug_tile(tile);
  if (!narrowed) {
    return std::unexpected(narrowed.error());
  }
  const auto state = as_read(device.tile_context_state(*narrowed, supervisor_context));
  if (!state) {
    return state;
  }
  if (*state != 0) {
    return as_read(device.read_tile_word(*narrowed, address));
  }
  return as_read(
      device.read_tile_word_from_inactive_context(*narrowed, first_worker_context, address));
}

std::string text_list(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += zel_platform::debug_quote(entries[i]);
  }
  out += "]";
  return out;
}

/// A read outcome in debug form: Ok(5) or Err(<the error's debug rendering>).
std::string outcome_debug(const std::expected<std::uint32_t, DriverError>& outcome) {
  if (outcome) {
    return fmt::format("Ok({})", *outcome);
  }
  return fmt::format("Err({})", outcome.error().debug());
}

/// The states of all seven contexts and the workers stopped at a trap.
std::string active_detail(const Device& device, std::uint16_t tile) {
  std::vector<std::uint32_t> states;
  states.reserve(context_count);
  for (std::uint32_t context = 0; context < context_count; ++context) {
    const auto state = device.tile_context_state(tile, context);
    if (!state) {
      return failed(state.error().display());
    }
    states.push_back(*state);
  }
  std::vector<std::string> workers;
  for (std::uint32_t context = first_worker_context; context < context_count; ++context) {
    if (states[context] != stopped_at_trap) {
      continue;
    }
    const auto status = device.read_tile_worker_status(tile, context);
    const auto pc = device.read_tile_program_counter(tile, context);
    if (status && pc) {
      workers.push_back(fmt::format("c{}:{}@{}", context,
                                    zel_driver::TileException::from_status(*status).display(),
                                    zel_platform::hex(*pc)));
    } else {
      workers.push_back(
          fmt::format("c{}:status={},pc={}", context, outcome_debug(status), outcome_debug(pc)));
    }
  }
  return fmt::format("{}/{}", zel_platform::decimal_list(states), text_list(workers));
}

}  // namespace

std::string host_source_summary(const Device& device, const zel_package::Application& app) {
  std::vector<std::string> entries;
  for (const auto* bindings : {&app.inputs, &app.outputs}) {
    for (const zel_package::Binding& binding : *bindings) {
      if (binding.name == completion_binding_name) {
        continue;
      }
      for (const zel_package::RegionSlice& slice : binding.slices) {
        const Read word = visible_word(device, slice.tile, slice.tile_address);
        entries.push_back(fmt::format(
            "{}@{}:{}={}", binding.name, slice.tile, zel_platform::hex(slice.tile_address),
            word ? fmt::format("0x{:08x}", *word) : failed(word.error())));
      }
    }
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

std::string supervisor_state_summary(const Device& device, const zel_package::Application& app) {
  std::array<std::uint64_t, 4> counts{};
  std::array<std::vector<std::uint32_t>, 4> samples;
  std::uint64_t errors = 0;
  for (const zel_package::TileImage& image : app.tiles) {
    const Read state = supervisor_state(device, image.physical_tile);
    if (!state || *state >= counts.size()) {
      ++errors;
      continue;
    }
    ++counts[*state];
    if (samples[*state].size() < diagnostic_sample_limit) {
      samples[*state].push_back(image.physical_tile);
    }
  }

  const std::size_t shown = std::min(app.tiles.size(), diagnostic_sample_limit);
  std::vector<std::string> program_counters;
  for (std::size_t i = 0; i < shown; ++i) {
    const std::uint32_t tile = app.tiles[i].physical_tile;
    const auto narrowed = debug_tile(tile);
    const Read pc = narrowed
                        ? as_read(device.read_tile_program_counter(*narrowed, supervisor_context))
                        : Read(std::unexpected(narrowed.error()));
    program_counters.push_back(
        fmt::format("{}:{}", tile, pc ? zel_platform::hex(*pc) : failed(pc.error())));
  }

  std::vector<std::string> milestones;
  for (std::size_t i = 0; i < shown; ++i) {
    const zel_package::TileImage& image = app.tiles[i];
    // The milestone word follows the completion word.
    const auto address = zel_platform::checked_add<std::uint32_t>(image.diagnostic_address, 4);
    const Read word =
        address ? visible_word(device, image.physical_tile, *address)
                : Read(std::unexpected(fmt::format("milestone address 0x{:x} + 4 overflows",
                                                   image.diagnostic_address)));
    milestones.push_back(fmt::format("{}:{}", image.physical_tile,
                                     word ? zel_platform::hex(*word) : failed(word.error())));
  }

  std::vector<std::string> active_contexts;
  for (const zel_package::TileImage& image : app.tiles) {
    const Read state = supervisor_state(device, image.physical_tile);
    if (!state || *state != active) {
      continue;
    }
    // supervisor_state succeeded, so the tile fits 16 bits.
    const auto tile = static_cast<std::uint16_t>(image.physical_tile);
    active_contexts.push_back(fmt::format("{}:{}", tile, active_detail(device, tile)));
  }

  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, active_contexts={}, pc={}, milestones={}",
      counts[0], zel_platform::decimal_list(samples[0]), counts[1],
      zel_platform::decimal_list(samples[1]), counts[2], zel_platform::decimal_list(samples[2]),
      counts[3], zel_platform::decimal_list(samples[3]), errors, text_list(active_contexts),
      text_list(program_counters), text_list(milestones));
}

}  // namespace zel_runtime
