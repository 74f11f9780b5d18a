#pragma once
// An in-memory sink that records every event while it lives, for tests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_platform/events.hpp"

namespace zel_platform {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  /// Field names with their values as plain text (strings unquoted).
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string> field(std::string_view name) const;
};

class EventCapture final : public EventSink {
 public:
  EventCapture();
  ~EventCapture() override;
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) override;

  const std::vector<CapturedEvent>& events() const { return events_; }
  /// The events with this message, in order.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear() { events_.clear(); }

 private:
  std::vector<CapturedEvent> events_;
};

}  // namespace zel_platform
