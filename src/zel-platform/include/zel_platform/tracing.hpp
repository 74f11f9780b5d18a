#pragma once
// The process-wide logging set-up: a level filter from SPDLOG_LEVEL, text or
// JSON lines on standard output, ANSI colour unless NO_COLOR is non-empty.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_platform/events.hpp"

namespace zel_platform {

/// A level filter built from directives such as "debug" or
/// "zel_driver=trace,info". The most specific matching target wins.
class LevelFilter {
 public:
  /// Thresholds, from the most verbose; Warn, Error and Off let none of our
  /// events through.
  enum class Threshold : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

  /// The filter for `directives`, or none when they cannot be parsed.
  static std::optional<LevelFilter> parse(std::string_view directives);
  /// The filter from the SPDLOG_LEVEL variable; "info" when it is unset,
  /// not valid UTF-8 or unparsable.
  static LevelFilter from_environment();
  static LevelFilter info();

  bool enabled(Level level, std::string_view target) const;

 private:
  Threshold default_threshold_ = Threshold::Info;
  std::vector<std::pair<std::string, Threshold>> targets_;
};

enum class LineFormat { Text, Json };

struct LineStyle {
  LineFormat format = LineFormat::Text;
  bool colour = true;
};

/// Renders one event as a text or JSON line (without the trailing newline).
/// `timestamp` is the UTC RFC 3339 time with microseconds.
std::string format_event_line(const Event& event, const LineStyle& style,
                              std::string_view timestamp);

/// The current UTC time as RFC 3339 with microseconds ("2026-01-02T03:04:05.123456Z").
std::string utc_timestamp_now();

/// Installs the logging set-up for the whole process (filter from SPDLOG_LEVEL,
/// JSON when ZEL_LOG_FORMAT is exactly "json", colour unless NO_COLOR is
/// non-empty). A second call changes nothing. Never fails.
void init_tracing();

}  // namespace zel_platform
