/*
 * Records events for tests: an EventCapture attaches itself as an extra sink when constructed and
 * detaches when destroyed, and in between write copies each event into owned strings, with fields
 * rendered plain, which events(), with_message() and CapturedEvent::field() then search.
 */
#include "zel_platform/capture.hpp"

namespace zel_platform {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

EventCapture::EventCapture() { attach_sink(this); }

EventCapture::~EventCapture() { detach_sink(this); }

// Accepting everything makes event_enabled true while a capture lives, so the ZEL_ macros evaluate
// their field arguments even for levels the process filter drops.
bool EventCapture::enabled(Level /*level*/, std::string_view /*target*/) const { return true; }

void EventCapture::write(const Event& event) {
  // Copies are required because the event's target, message and field names are views that end
  // when emit_event returns.
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  captured.fields.reserve(event.fields.size());
  for (const Field& field : event.fields) {
    captured.fields.emplace_back(std::string(field.name), field.value.render_plain());
  }
  events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> EventCapture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  for (const CapturedEvent& event : events_) {
    if (event.message == message) {
      out.push_back(event);
    }
  }
  return out;
}

}  // namespace zel_platform
