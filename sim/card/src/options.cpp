// Parsing of "sim:MODEL[?OPTION[&OPTION...]]" device paths, where an option is
// "budget=N" or "fault=NAME[,NAME...]".

#include <charconv>
#include <string>

#include "fmt/format.h"
#include "model.hpp"
#include "zel_sim_card/options.hpp"

namespace zel_sim_card {
namespace {

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::expected<void, std::string> parse_fault(std::string_view name, Faults& faults) {
  if (name == "mark-stuck") {
    faults.mark_stuck = true;
  } else if (name == "ack-stuck") {
    faults.ack_stuck = true;
  } else if (name == "autoloader-busy") {
    faults.autoloader_busy = true;
  } else if (name == "icu-reply") {
    faults.icu_reply = true;
  } else if (name == "attach-fails") {
    faults.attach_fails = true;
  } else if (name == "tdi-busy") {
    faults.tdi_busy = true;
  } else if (name == "corrupt-host-word") {
    faults.corrupt_host_word = true;
  } else if (name == "stop-tile" || name.starts_with("stop-tile:")) {
    StoppedTile stop;
    std::string_view rest = name.substr(std::string_view("stop-tile").size());
    if (!rest.empty()) {
      rest.remove_prefix(1);
      const std::size_t colon = rest.find(':');
      const auto tile = parse_number<std::uint16_t>(rest.substr(0, colon));
      if (!tile || *tile >= tile_count) {
        return std::unexpected(fmt::format("bad tile in fault {}", name));
      }
      stop.tile = *tile;
      if (colon != std::string_view::npos) {
        const auto code = parse_number<std::uint32_t>(rest.substr(colon + 1));
        if (!code || *code == 0 || *code > 15) {
          return std::unexpected(fmt::format("bad exception code in fault {}", name));
        }
        stop.exception = *code;
      }
    }
    faults.stop_tile = stop;
  } else {
    return std::unexpected(fmt::format("unknown fault {}", name));
  }
  return {};
}

}  // namespace

std::expected<CardOptions, std::string> parse_device_path(std::string_view path) {
  if (!path.starts_with(device_prefix)) {
    return std::unexpected(fmt::format("not a simulated card path: {}", path));
  }
  std::string_view rest = path.substr(device_prefix.size());
  const std::size_t question = rest.find('?');
  const std::string_view model = rest.substr(0, question);
  if (model != "v217") {
    return std::unexpected(fmt::format("unknown card model {}", model));
  }
  CardOptions options;
  if (question == std::string_view::npos) {
    return options;
  }
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view option = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (option.starts_with("budget=")) {
      const auto budget = parse_number<std::uint64_t>(option.substr(7));
      if (!budget || *budget == 0) {
        return std::unexpected(fmt::format("bad instruction budget {}", option));
      }
      options.advance_budget = *budget;
      continue;
    }
    if (!option.starts_with("fault=")) {
      return std::unexpected(fmt::format("unknown card option {}", option));
    }
    std::string_view list = option.substr(6);
    if (list.empty()) {
      return std::unexpected(std::string("empty fault list"));
    }
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view name = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (auto parsed = parse_fault(name, options.faults); !parsed) {
        return std::unexpected(parsed.error());
      }
    }
  }
  return options;
}

}  // namespace zel_sim_card
