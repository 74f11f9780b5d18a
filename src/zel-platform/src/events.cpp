/*
 * Keeps sinks in a function-local static registry: at most one owned process sink and a list of
 * borrowed attached sinks. event_enabled asks whether any sink wants a level and target;
 * emit_event then writes to each sink whose own check passes, the process sink first. FieldValue
 * renders its variant plain, as text with quoted strings, or as JSON.
 */
#include "zel_platform/events.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace zel_platform {
namespace {

struct Registry {
  std::unique_ptr<EventSink> process_sink;
  // These pointers are never deleted here, so each sink must be detached before it is destroyed,
  // as EventCapture's destructor does.
  std::vector<EventSink*> attached;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
  }
  // Reached only for a value outside the three enumerators, such as one cast from another number.
  return "INFO";
}

std::string FieldValue::render_plain() const {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, DisplayValue>) {
          return value.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          return value ? "true" : "false";
        } else {
          return fmt::to_string(value);
        }
      },
      storage_);
}

std::string FieldValue::render_text() const {
  if (const auto* text = std::get_if<std::string>(&storage_)) {
    return debug_quote(*text);
  }
  return render_plain();
}

std::string FieldValue::render_json() const {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json_quote(value);
        } else if constexpr (std::is_same_v<T, DisplayValue>) {
          return json_quote(value.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          return value ? "true" : "false";
        } else {
          return fmt::to_string(value);
        }
      },
      storage_);
}

bool event_enabled(Level level, std::string_view target) {
  const Registry& r = registry();
  if (r.process_sink && r.process_sink->enabled(level, target)) {
    return true;
  }
  return std::any_of(r.attached.begin(), r.attached.end(),
                     [&](const EventSink* sink) { return sink->enabled(level, target); });
}

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
  // The span borrows the initializer list, which lives only until emit_event returns.
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  Registry& r = registry();
  if (r.process_sink && r.process_sink->enabled(level, target)) {
    r.process_sink->write(event);
  }
  for (EventSink* sink : r.attached) {
    if (sink->enabled(level, target)) {
      sink->write(event);
    }
  }
}

bool install_process_sink(std::unique_ptr<EventSink> sink) {
  Registry& r = registry();
  if (r.process_sink) {
    return false;
  }
  r.process_sink = std::move(sink);
  return true;
}

void attach_sink(EventSink* sink) { registry().attached.push_back(sink); }

// std::erase removes every copy of the pointer, so one call fully detaches a sink attached twice.
void detach_sink(EventSink* sink) { std::erase(registry().attached, sink); }

}  // namespace zel_platform
