/*
 * Turns events into log lines on standard output. LevelFilter parses comma-separated directives,
 * normally from SPDLOG_LEVEL, into a default threshold plus per-target thresholds.
 * format_event_line renders an event as plain text, coloured text or one JSON object, and LineSink
 * joins the two: it answers enabled() from its filter and, on write(), stamps the event with the
 * current UTC time and logs the line through spdlog.
 */
#include "zel_platform/tracing.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zel_platform/env.hpp"

namespace zel_platform {
namespace {

using Threshold = LevelFilter::Threshold;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trims whitespace as std::isspace sees it; the result is a view into the caller's text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Case-insensitive names, or digits from 5 (trace) down to 0 (off); spaces are not stripped here,
// so callers trim first.
std::optional<Threshold> parse_threshold(std::string_view text) {
  const std::string name = lower(text);
  if (name == "trace" || name == "5") return Threshold::Trace;
  if (name == "debug" || name == "4") return Threshold::Debug;
  if (name == "info" || name == "3") return Threshold::Info;
  if (name == "warn" || name == "2") return Threshold::Warn;
  if (name == "error" || name == "1") return Threshold::Error;
  if (name == "off" || name == "0") return Threshold::Off;
  return std::nullopt;
}

// Non-empty and only letters, digits, _, : and -, so "a b" and "zel[span]" are refused.
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-';
  });
}

Threshold threshold_of(Level level) {
  switch (level) {
    case Level::Trace:
      return Threshold::Trace;
    case Level::Debug:
      return Threshold::Debug;
    case Level::Info:
      return Threshold::Info;
  }
  return Threshold::Info;
}

// ANSI styles of the text lines.
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
  }
  return "";
}

class LineSink final : public EventSink {
 public:
  LineSink(LevelFilter filter, LineStyle style)
      : filter_(std::move(filter)),
        style_(style),
        logger_("zel", std::make_shared<spdlog::sinks::stdout_sink_st>()) {
    // %v prints only the preformatted line with no spdlog prefix, and the trace level and flush
    // setting pass and flush every line at once.
    logger_.set_pattern("%v");
    logger_.set_level(spdlog::level::trace);
    logger_.flush_on(spdlog::level::trace);
  }

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(const Event& event) override {
    const std::string line = format_event_line(event, style_, utc_timestamp_now());
    // spdlog's level here is only a carrier, since the event's own level is already inside the
    // line.
    logger_.log(spdlog::level::info, "{}", line);
  }

 private:
  LevelFilter filter_;
  LineStyle style_;
  spdlog::logger logger_;
};

}  // namespace

// Each trimmed piece between commas is a bare level (the default), a bare target (that target at
// Trace) or target=level; empty pieces are skipped, any malformed piece fails the whole parse, and
// so does text with no directives, such as "". A later bare level replaces an earlier one.
std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
  LevelFilter filter;
  filter.default_threshold_ = Threshold::Error;  // nothing but what the directives enable
  bool default_set = false;
  std::size_t start = 0;
  // <= keeps the piece after the last comma; start then passes size() and the loop ends.
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) {
      comma = directives.size();
    }
    const std::string_view directive = trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) {
      continue;
    }
    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (const auto threshold = parse_threshold(directive)) {
        filter.default_threshold_ = *threshold;
        default_set = true;
      } else if (valid_target(directive)) {
        filter.targets_.emplace_back(std::string(directive), Threshold::Trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    const auto threshold = parse_threshold(trim(directive.substr(equals + 1)));
    if (!valid_target(target) || !threshold) {
      return std::nullopt;
    }
    filter.targets_.emplace_back(std::string(target), *threshold);
  }
  if (!default_set && filter.targets_.empty()) {
    return std::nullopt;
  }
  // The most specific (longest) target is consulted first.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

LevelFilter LevelFilter::info() { return LevelFilter{}; }

// An unset, non-UTF-8 or unparsable SPDLOG_LEVEL gives the info() default rather than an error.
LevelFilter LevelFilter::from_environment() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (value == nullptr || !is_valid_utf8(value)) {
    return info();
  }
  return parse(value).value_or(info());
}

// The first matching prefix wins, and parse sorted targets longest first: with
// "zel=info,zel_elf=trace", zel_elf matches zel_elf while zel_exchange only matches zel. Matching
// is a plain prefix test, so zel also covers zel_exchange.
bool LevelFilter::enabled(Level level, std::string_view target) const {
  Threshold threshold = default_threshold_;
  for (const auto& [prefix, target_threshold] : targets_) {
    if (target.starts_with(prefix)) {
      threshold = target_threshold;
      break;
    }
  }
  return threshold_of(level) >= threshold;
}

// Always 27 characters for four-digit years: date, T, time, a dot, six microsecond digits and Z.
std::string utc_timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     micros % 1'000'000);
}

// JSON mode writes timestamp, level and a fields object led by message, each value JSON-rendered,
// then closes both objects. Text mode right-aligns the level to five characters and appends
// name=value pairs; with colour, the timestamp and each = are dimmed, the level coloured and field
// names italic, each closed by a reset.
std::string format_event_line(const Event& event, const LineStyle& style,
                              std::string_view timestamp) {
  std::string line;
  if (style.format == LineFormat::Json) {
    line =
        fmt::format(R"({{"timestamp":{},"level":{},"fields":{{"message":{})", json_quote(timestamp),
                    json_quote(level_name(event.level)), json_quote(event.message));
    for (const Field& field : event.fields) {
      line += fmt::format(",{}:{}", json_quote(field.name), field.value.render_json());
    }
    line += "}}";
    return line;
  }
  const std::string level = fmt::format("{:>5}", level_name(event.level));
  if (style.colour) {
    line = fmt::format("{}{}{} {}{}{} {}", dim, timestamp, reset, level_colour(event.level), level,
                       reset, event.message);
    for (const Field& field : event.fields) {
      line += fmt::format(" {}{}{}{}={}{}", italic, field.name, reset, dim, reset,
                          field.value.render_text());
    }
  } else {
    line = fmt::format("{} {} {}", timestamp, level, event.message);
    for (const Field& field : event.fields) {
      line += fmt::format(" {}={}", field.name, field.value.render_text());
    }
  }
  return line;
}

// Only ZEL_LOG_FORMAT exactly "json" selects JSON. Colour stays on unless NO_COLOR holds a
// non-empty value.
void init_tracing() {
  LineStyle style;
  const char* format = std::getenv("ZEL_LOG_FORMAT");
  style.format = (format != nullptr && std::string_view(format) == "json") ? LineFormat::Json
                                                                           : LineFormat::Text;
  const char* no_colour = std::getenv("NO_COLOR");
  style.colour = no_colour == nullptr || no_colour[0] == '\0';
  install_process_sink(std::make_unique<LineSink>(LevelFilter::from_environment(), style));
}

}  // namespace zel_platform
