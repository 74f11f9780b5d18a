// The run side driven end to end on the simulated card: a real static runtime
// compiled with the SDK stand-in, packaged for every tile, loaded and run, with
// faults injected through the device path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_card_inputs.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"
#include "zel_runtime/packaging.hpp"
#include "zel_runtime/run.hpp"
#include "zel_sim_card/port.hpp"

namespace zel_runtime {
namespace {

using testing::sim_card_inputs;

/// The direct host transfer of `bytes` bytes on logical tile 0, packaged.
zel_package::Application direct_app(std::uint32_t bytes) {
  const auto graph = zel_host_e2e::host_exchange_graph(bytes, false, 0, false, 1);
  // EXPECT rather than ASSERT, since ASSERT cannot return from a function that yields a value; a
  // failed graph or package still fails the test.
  EXPECT_TRUE(graph.has_value());
  // Only the runtime object is packaged, because the direct transfer does not link the kernel.
  const std::vector<std::vector<std::uint8_t>> objects = {sim_card_inputs().runtime_object};
  auto app = package_graph(*graph, objects);
  EXPECT_TRUE(app.has_value()) << app.error().debug();
  return std::move(*app);
}

std::expected<std::vector<std::uint8_t>, Error> run(const zel_package::Application& app,
                                                    const std::string& path,
                                                    std::span<const std::uint8_t> input,
                                                    HostRunOptions options = {},
                                                    const RunInspector& inspector = {}) {
  // Every run uses the same bootloader and configuration image, built once per test program by
  // sim_card_inputs.
  return run_host_impl(app, sim_card_inputs().bootloader, sim_card_inputs().configuration, path,
                       input, std::move(options), inspector);
}

class SimRunTest : public ::testing::Test {
 protected:
  // Registers the simulated card's port once for the suite, before any test opens a sim: device
  // path.
  static void SetUpTestSuite() { zel_sim_card::register_sim_port(); }
};

TEST_F(SimRunTest, DirectTransferReturnsTheInputAndTheInspectorSeesTheDevice) {
  const auto app = direct_app(64);
  std::vector<std::uint8_t> input(64);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Since 7 is odd, the 64 values i*7+1 taken modulo 256 are all different, so a misplaced byte
    // would show in the comparison.
    input[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  bool inspected = false;
  // The inspector receives the open device and the transferred bytes, which must equal the input;
  // returning success lets the run finish with its output.
  const auto output = run(app, "sim:v217", input, {},
                          [&](const zel_driver::Device& device,
                              std::span<const std::uint8_t> bytes) -> std::expected<void, Error> {
                            inspected = true;
                            EXPECT_EQ(std::vector(bytes.begin(), bytes.end()), input);
                            // card_of finds a simulated card behind the device's port, confirming
                            // the run went through the simulator.
                            EXPECT_NE(zel_sim_card::card_of(device.port()), nullptr);
                            return {};
                          });
  ASSERT_OK(output);
  EXPECT_EQ(*output, input);
  EXPECT_TRUE(inspected);
}

TEST_F(SimRunTest, OnlyTheInputPrefixTheCallReadsIsPassed) {
  // The app moves 16 bytes but the input holds 40; 0xF0 - i gives 0xF0 down to 0xC9, so the
  // expected output runs from 0xF0 down to 0xE1.
  const auto app = direct_app(16);
  std::vector<std::uint8_t> input(40);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<std::uint8_t>(0xF0 - i);
  }
  const auto output = run(app, "sim:v217", input);
  ASSERT_OK(output);
  EXPECT_EQ(*output, std::vector(input.begin(), input.begin() + 16));

  // Too short an input fails after the start-up rendezvous.
  EXPECT_FAILS_WITH(run(app, "sim:v217", std::span(input).first(15)),
                    "host input is shorter than generated call range");
}

TEST_F(SimRunTest, TwoHostCallsAreRefusedAfterTheStartupRendezvous) {
  auto app = direct_app(16);
  // Copies the single generated call under a new name, giving the app two calls.
  zel_package::HostCall second = app.host_exchange.calls.front();
  second.name = "again";
  app.host_exchange.calls.push_back(second);
  // The capture is created before the run so it records every event the run emits.
  zel_platform::EventCapture capture;
  EXPECT_FAILS_WITH(run(app, "sim:v217", std::vector<std::uint8_t>(16, 1)),
                    "the static host runtime requires exactly one generated call");
  // Nothing after the refusal: no acknowledgement jitter, no completion summaries.
  EXPECT_TRUE(capture.with_message("host exchange supervisor states").empty());
}

TEST_F(SimRunTest, WriteJitterIsAnnouncedOnlyWhenAsked) {
  const auto app = direct_app(8);
  const std::vector<std::uint8_t> input = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    zel_platform::EventCapture capture;
    ASSERT_OK(run(app, "sim:v217", input));
    EXPECT_TRUE(capture.with_message("enabling host acknowledgement jitter").empty());
  }
  zel_platform::EventCapture capture;
  HostRunOptions options;
  // Seed 5 and a maximum delay of 40 microseconds, which the single info event reports as the
  // fields "5" and "40".
  options.write_jitter = HostWriteJitter{5, std::chrono::microseconds(40)};
  const auto output = run(app, "sim:v217", input, options);
  ASSERT_OK(output);
  EXPECT_EQ(*output, input);
  const auto events = capture.with_message("enabling host acknowledgement jitter");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, zel_platform::Level::Info);
  EXPECT_EQ(events[0].target, "zel_runtime");
  EXPECT_EQ(events[0].field("seed"), "5");
  EXPECT_EQ(events[0].field("max_delay_us"), "40");
}

TEST_F(SimRunTest, TheInspectorsErrorEndsTheRun) {
  const auto app = direct_app(4);
  const auto output = run(
      app, "sim:v217", std::vector<std::uint8_t>(4, 9), {},
      [](const zel_driver::Device&, std::span<const std::uint8_t>) -> std::expected<void, Error> {
        // The inspector's error becomes the run's error, with its text unchanged.
        return fail("inspected");
      });
  EXPECT_FAILS_WITH(output, "inspected");
}

TEST_F(SimRunTest, DeviceFailuresPassThroughUnchanged) {
  const auto app = direct_app(4);
  const std::vector<std::uint8_t> input(4, 3);
  // Opening the unknown device v999 fails before anything is loaded, and the OS error passes
  // through with code 2 and NotFound.
  const auto opened = run(app, "sim:v999", input);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().debug(),
            R"~(Io { operation: "open ZEL device", source: Os { code: 2, kind: NotFound, )~"
            R"~(message: "No such file or directory" } })~");
  // The fault query injects a bad ICU reply, which surfaces as invalid device data.
  EXPECT_FAILS_WITH(run(app, "sim:v217?fault=icu-reply", input),
                    "invalid device data: unexpected ICU reset response");
}

}  // namespace
}  // namespace zel_runtime
