#pragma once
// Structured events: a level, a target (the emitting module), a constant message
// and named fields. Field values are computed only when the event passes the
// level filter, because the macros evaluate their field arguments inside the
// filter check:
//
//   ZEL_DEBUG("zel_exchange", "planned point-to-point transfer",
//             {"from", from}, {"to", to}, {"words", zel_platform::list_field(words)});
//
// Strings are shown quoted in text lines; numbers in decimal; values built with
// display_field(), hex_field() or list_field() are shown as they are.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zel_platform/quote.hpp"

namespace zel_platform {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2 };

/// "TRACE", "DEBUG" or "INFO".
std::string_view level_name(Level level);

/// A value shown exactly as its text (an address, a list, a display text).
struct DisplayValue {
  std::string text;
};

class FieldValue {
 public:
  using Storage = std::variant<std::uint64_t, std::int64_t, bool, std::string, DisplayValue>;

  FieldValue(bool value) : storage_(value) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
  requires(!std::same_as<T, bool>) FieldValue(T value) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      storage_ = static_cast<std::int64_t>(value);
    } else {
      storage_ = static_cast<std::uint64_t>(value);
    }
  }
  FieldValue(std::string value) : storage_(std::move(value)) {}         // NOLINT
  FieldValue(std::string_view value) : storage_(std::string(value)) {}  // NOLINT
  FieldValue(const char* value) : storage_(std::string(value)) {}       // NOLINT
  FieldValue(DisplayValue value) : storage_(std::move(value)) {}        // NOLINT

  const Storage& storage() const { return storage_; }

  /// The value as a text line shows it: strings quoted, others as they are.
  std::string render_text() const;
  /// The value as written inside a JSON object.
  std::string render_json() const;
  /// The value as plain text: strings unquoted (used by tests and diagnostics).
  std::string render_plain() const;

 private:
  Storage storage_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

inline DisplayValue display_field(std::string text) { return DisplayValue{std::move(text)}; }
inline DisplayValue hex_field(std::uint64_t value) { return DisplayValue{hex(value)}; }
template <typename T>
DisplayValue list_field(const std::vector<T>& values) {
  return DisplayValue{decimal_list(values)};
}
template <typename T>
DisplayValue list_field(std::span<const T> values) {
  return DisplayValue{decimal_list(values)};
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

/// Receives every event that passes its filter.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

/// Whether any installed sink wants an event of this level and target.
bool event_enabled(Level level, std::string_view target);

/// Hands an event to every installed sink that wants it.
void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields);

/// Installs the process-wide sink; returns false (and changes nothing) when one
/// is already installed.
bool install_process_sink(std::unique_ptr<EventSink> sink);

/// Adds or removes an additional sink (used by the capture sink in tests).
void attach_sink(EventSink* sink);
void detach_sink(EventSink* sink);

}  // namespace zel_platform

#define ZEL_EVENT(level, target, message, ...)                           \
  do {                                                                   \
    if (::zel_platform::event_enabled(level, target)) {                  \
      ::zel_platform::emit_event(level, target, message, {__VA_ARGS__}); \
    }                                                                    \
  } while (0)

#define ZEL_TRACE(target, message, ...) \
  ZEL_EVENT(::zel_platform::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_DEBUG(target, message, ...) \
  ZEL_EVENT(::zel_platform::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZEL_INFO(target, message, ...) \
  ZEL_EVENT(::zel_platform::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
