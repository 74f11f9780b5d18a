/*
 * Tests the event macros against sinks: field expressions run only when an attached sink enables
 * the level, EventCapture records level, target, message and each field's text, and a second
 * process sink is refused.
 */
#include "zel_platform/events.hpp"

#include <gtest/gtest.h>

#include "zel_platform/capture.hpp"

namespace zel_platform {
namespace {

// Enables every level at or above minimum, whatever the target, and counts writes.
class CountingSink final : public EventSink {
 public:
  explicit CountingSink(Level minimum) : minimum_(minimum) {}
  bool enabled(Level level, std::string_view /*target*/) const override {
    return level >= minimum_;
  }
  void write(const Event& /*event*/) override { ++written; }
  int written = 0;

 private:
  Level minimum_;
};

// Counts calls to expensive_value so the test can see whether field arguments were evaluated.
int evaluations = 0;
std::uint32_t expensive_value() {
  ++evaluations;
  return 7;
}

TEST(Events, FieldsAreEvaluatedOnlyWhenSomeSinkWantsTheEvent) {
  evaluations = 0;
  ZEL_DEBUG("zel_test", "nobody listens", {"value", expensive_value()});
  EXPECT_EQ(evaluations, 0);

  CountingSink sink(Level::Info);
  attach_sink(&sink);
  // The sink accepts Info and above, so a Debug event is rejected before its fields are built.
  ZEL_DEBUG("zel_test", "filtered out", {"value", expensive_value()});
  EXPECT_EQ(evaluations, 0);
  ZEL_INFO("zel_test", "passes", {"value", expensive_value()});
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(sink.written, 1);
  detach_sink(&sink);
}

TEST(Events, CaptureRecordsLevelTargetMessageAndPlainFields) {
  EventCapture capture;
  ZEL_TRACE("zel_exchange", "built row", {"tile", 3}, {"name", "relay"},
            {"address", hex_field(0x4C010)}, {"words", list_field(std::vector<int>{1, 2})},
            {"ok", true}, {"delta", -4});
  ZEL_INFO("zel_driver", "no fields");
  ASSERT_EQ(capture.events().size(), 2U);
  const CapturedEvent& event = capture.events()[0];
  EXPECT_EQ(event.level, Level::Trace);
  EXPECT_EQ(event.target, "zel_exchange");
  EXPECT_EQ(event.message, "built row");
  EXPECT_EQ(event.field("tile"), "3");
  EXPECT_EQ(event.field("name"), "relay");
  // hex_field renders in lowercase with a 0x prefix, as hex() does.
  EXPECT_EQ(event.field("address"), "0x4c010");
  EXPECT_EQ(event.field("words"), "[1, 2]");
  EXPECT_EQ(event.field("ok"), "true");
  EXPECT_EQ(event.field("delta"), "-4");
  EXPECT_EQ(event.field("missing"), std::nullopt);
  EXPECT_EQ(capture.with_message("no fields").size(), 1U);
}

TEST(Events, ProcessSinkIsInstalledOnce) {
  auto first = std::make_unique<CountingSink>(Level::Trace);
  CountingSink* first_sink = first.get();
  EXPECT_TRUE(install_process_sink(std::move(first)));
  // The second install returns false and leaves the first sink in place, as the next event shows.
  EXPECT_FALSE(install_process_sink(std::make_unique<CountingSink>(Level::Trace)));
  ZEL_INFO("zel_test", "reaches the first sink");
  EXPECT_EQ(first_sink->written, 1);
}

}  // namespace
}  // namespace zel_platform
