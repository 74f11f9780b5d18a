// Parsing of "sim:MODEL[?OPTION[&OPTION...]]" device paths, where an option is
// "budget=N", "seed=N" or "fault=NAME[,NAME...]".

#include <array>
#include <charconv>
#include <string>

#include <limits>

#include "fmt/format.h"
#include "model.hpp"
#include "zel_platform/try.hpp"
#include "zel_sim_card/options.hpp"

namespace zel_sim_card {
namespace {

// Turns a simulated-card device path into CardOptions. parse_device_path checks the prefix and the
// model, splits the query on '&' and passes each option to parse_option, which reads budget and
// seed through parse_count and splits a fault list on ',' for parse_fault. Each option kind and
// each fault may appear once: numeric options are tracked by seen flags shared across the whole
// query, and faults by the flags already set in Faults. parse_number accepts text only when all of
// it is one number that fits T, so "12x", "" and values overflowing T are refused.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Pairs a fault name with the bool member of Faults it sets, so that one loop handles every plain
// on/off fault.
struct FlagFault {
  std::string_view name;
  bool Faults::*flag;
};

constexpr std::array<FlagFault, 7> flag_faults = {{
    {"mark-stuck", &Faults::mark_stuck},
    {"ack-stuck", &Faults::ack_stuck},
    {"autoloader-busy", &Faults::autoloader_busy},
    {"icu-reply", &Faults::icu_reply},
    {"attach-fails", &Faults::attach_fails},
    {"tdi-busy", &Faults::tdi_busy},
    {"corrupt-host-word", &Faults::corrupt_host_word},
}};

constexpr std::string_view stop_tile_name = "stop-tile";

// `rest` is the text after "stop-tile:": "7" stops tile 7 and leaves the exception at its default,
// and "7:3" also sets exception code 3. An empty `rest` keeps the defaults. The tile is parsed as
// 16 bits, so a number above 65535 is refused like one at or above tile_count.
std::expected<StoppedTile, std::string> parse_stop_tile(std::string_view rest) {
  StoppedTile stop;
  if (rest.empty()) {
    return stop;
  }
  const std::size_t colon = rest.find(':');
  const auto tile = parse_number<std::uint16_t>(rest.substr(0, colon));
  if (!tile || *tile >= tile_count) {
    return std::unexpected(fmt::format("the tile must be a number below {}", tile_count));
  }
  stop.tile = *tile;
  if (colon != std::string_view::npos) {
    const auto code = parse_number<std::uint32_t>(rest.substr(colon + 1));
    if (!code || *code == 0 || *code > 15) {
      return std::unexpected(std::string("the exception code must be a number from 1 to 15"));
    }
    stop.exception = *code;
  }
  return stop;
}

// Adds one fault; a kind already present is refused rather than replaced.
std::expected<void, std::string> parse_fault(std::string_view name, Faults& faults) {
  for (const FlagFault& fault : flag_faults) {
    if (name == fault.name) {
      if (faults.*fault.flag) {
        return std::unexpected(fmt::format("fault {} given twice", name));
      }
      faults.*fault.flag = true;
      return {};
    }
  }
  // Matches "stop-tile" alone or followed by a colon; "stop-tiles" falls through to the
  // unknown-fault error.
  if (name == stop_tile_name || name.starts_with("stop-tile:")) {
    if (faults.stop_tile) {
      return std::unexpected(fmt::format(
          "fault {}: only one tile can be stopped, {} is given twice", name, stop_tile_name));
    }
    // Strips the name and then the colon, so "stop-tile:5:2" leaves "5:2".
    std::string_view rest = name.substr(stop_tile_name.size());
    if (!rest.empty()) {
      rest.remove_prefix(1);
    }
    auto stop = parse_stop_tile(rest);
    if (!stop) {
      return std::unexpected(fmt::format("fault {}: {}", name, stop.error()));
    }
    faults.stop_tile = *stop;
    return {};
  }
  return std::unexpected(fmt::format("unknown fault {}", name));
}

/// A numeric option's value; refused when it is not a number in [minimum, max]
/// or when the option came before.
std::expected<std::uint64_t, std::string> parse_count(std::string_view value, std::uint64_t minimum,
                                                      bool& seen) {
  if (seen) {
    return std::unexpected(std::string("given twice"));
  }
  // Set before the value is checked, so a second occurrence of the option is refused as a
  // duplicate whether or not the first one parsed.
  seen = true;
  const auto number = parse_number<std::uint64_t>(value);
  if (!number || *number < minimum) {
    return std::unexpected(fmt::format("not a decimal number from {} to {}", minimum,
                                       std::numeric_limits<std::uint64_t>::max()));
  }
  return *number;
}

std::expected<void, std::string> parse_option(std::string_view option, CardOptions& options,
                                              bool& budget_seen, bool& seed_seen) {
  if (option.starts_with("budget=")) {
    // Minimum 1 refuses a zero budget; seed below takes any value, 0 included.
    options.advance_budget = ZEL_TRY(parse_count(option.substr(7), 1, budget_seen));
    return {};
  }
  if (option.starts_with("seed=")) {
    options.seed = ZEL_TRY(parse_count(option.substr(5), 0, seed_seen));
    return {};
  }
  if (!option.starts_with("fault=")) {
    return std::unexpected(
        std::string("unknown option; a path takes budget=N, seed=N and fault=NAME[,NAME...]"));
  }
  std::string_view list = option.substr(6);
  if (list.empty()) {
    return std::unexpected(std::string("empty fault list"));
  }
  // "a,b" adds a then b. "a,,b" yields an empty name, which parse_fault refuses as unknown. A
  // trailing comma leaves the list empty and ends the loop.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    ZEL_TRY(parse_fault(name, options.faults));
  }
  return {};
}

}  // namespace

std::expected<CardOptions, std::string> parse_device_path(std::string_view path) {
  if (!path.starts_with(device_prefix)) {
    return std::unexpected(fmt::format("not a simulated card path: {}", path));
  }
  std::string_view rest = path.substr(device_prefix.size());
  // For a query such as "v217?seed=3&budget=10", model is "v217" and the query is
  // "seed=3&budget=10". Without '?', the default options are returned.
  const std::size_t question = rest.find('?');
  const std::string_view model = rest.substr(0, question);
  if (model != "v217") {
    return std::unexpected(fmt::format("unknown card model {}", model));
  }
  CardOptions options;
  if (question == std::string_view::npos) {
    return options;
  }
  bool budget_seen = false;
  bool seed_seen = false;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view option = query.substr(0, amp);
    // A trailing '&' empties the query and ends the loop, while "&&" yields the empty option
    // refused below.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (option.empty()) {
      return std::unexpected(std::string("empty card option (two '&' in a row?)"));
    }
    if (auto parsed = parse_option(option, options, budget_seen, seed_seen); !parsed) {
      return std::unexpected(fmt::format("card option {}: {}", option, parsed.error()));
    }
  }
  return options;
}

}  // namespace zel_sim_card
