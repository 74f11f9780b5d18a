// The device-access layer driven by hand on the simulated card: a whole packaged
// application is loaded with the real static runtime, a host session starts and
// runs its call, and every failure the fault-injecting card can provoke is
// checked for its exact text and for what the host leaves behind on the card
// (attached host-buffer indices, the mapped register window, the run-break mask
// and the exchange-buffer controls).
//
// The card's port sits behind an observing port so that the state the card is
// left in can still be read when the Device that owns the port is destroyed.

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_card_inputs.hpp"
#include "zel_driver/device.hpp"
#include "zel_driver/exchange_buffer.hpp"
#include "zel_driver/host_session.hpp"
#include "zel_driver/loader.hpp"
#include "zel_driver/registers.hpp"
#include "zel_driver/tile_exception.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/try.hpp"
#include "zel_runtime/packaging.hpp"
#include "zel_sim_card/port.hpp"

namespace zel_runtime {
namespace {

using zel_driver::Device;
using zel_driver::DriverError;
using zel_driver::HostSession;
using zel_driver::Loader;
namespace registers = zel_driver::registers;

using testing::sim_card_inputs;

/// The direct host transfer of 64 bytes on logical tile 0 (its call writes the
/// input to the tile and reads it back), packaged for every tile of the card.
const zel_package::Application& direct_app() {
  static const zel_package::Application app = [] {
    const auto graph = zel_host_e2e::host_exchange_graph(64, false, 0, false, 1);
    EXPECT_TRUE(graph.has_value());
    const std::vector<std::vector<std::uint8_t>> objects = {sim_card_inputs().runtime_object};
    auto packaged = package_graph(*graph, objects);
    EXPECT_TRUE(packaged.has_value()) << packaged.error().debug();
    return std::move(*packaged);
  }();
  return app;
}

std::vector<std::uint8_t> call_input() {
  std::vector<std::uint8_t> input(64);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<std::uint8_t>(i * 11 + 3);
  }
  return input;
}

// --- The observing port ----------------------------------------------------------

/// What the card held when its port was destroyed (after Device released it).
struct Released {
  std::vector<std::uint32_t> attached;
  bool mapped = true;
};

std::optional<Released>& last_released() {
  static std::optional<Released> released;
  return released;
}

/// Paths "observed-sim:..." open the card of "sim:..." behind this port.
constexpr std::string_view observed_prefix = "observed-sim:";

class ObservedPort final : public zel_driver::DriverPort {
 public:
  explicit ObservedPort(std::unique_ptr<zel_driver::DriverPort> inner) : inner_(std::move(inner)) {}
  ~ObservedPort() override {
    last_released() = Released{zel_sim_card::card_of(*inner_)->attached_buffers(),
                               zel_sim_card::window_mapped(*inner_)};
  }
  ObservedPort(const ObservedPort&) = delete;
  ObservedPort& operator=(const ObservedPort&) = delete;

  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t request,
                                                   std::uint64_t argument) override {
    return inner_->ioctl(request, argument);
  }
  std::expected<void, zel_platform::OsError> map_window() override { return inner_->map_window(); }
  void unmap_window() override { inner_->unmap_window(); }
  std::uint32_t read32(std::uint32_t offset) override { return inner_->read32(offset); }
  void write32(std::uint32_t offset, std::uint32_t value) override {
    inner_->write32(offset, value);
  }

  zel_driver::DriverPort& inner() { return *inner_; }

 private:
  std::unique_ptr<zel_driver::DriverPort> inner_;
};

std::expected<std::unique_ptr<zel_driver::DriverPort>, zel_platform::OsError> open_observed(
    const std::string& path) {
  auto inner = zel_sim_card::open_sim_port(std::string(zel_sim_card::device_prefix) +
                                           path.substr(observed_prefix.size()));
  if (!inner) {
    return std::unexpected(inner.error());
  }
  return std::make_unique<ObservedPort>(std::move(*inner));
}

std::string card_path(std::string_view options = {}) {
  return std::string(observed_prefix) + "v217" + std::string(options);
}

ObservedPort& observed(const Device& device) { return dynamic_cast<ObservedPort&>(device.port()); }

zel_sim_card::Card& card(const Device& device) {
  return *zel_sim_card::card_of(observed(device).inner());
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> indices) {
  std::ranges::sort(indices);
  return indices;
}

/// Opens, initialises and replays the card's configuration, as the run side does.
std::expected<Device, DriverError> bring_up(const std::string& path) {
  auto device = ZEL_TRY(Device::open(path));
  ZEL_TRY(device.initialize());
  ZEL_TRY(device.replay_configuration(sim_card_inputs().configuration));
  return device;
}

/// Loads the application with its start-up mark as the final mark, then applies
/// its device configuration writes, as the run side does.
std::expected<void, DriverError> load(const Device& device, const zel_package::Application& app) {
  const auto loader = ZEL_TRY(Loader::create(device, sim_card_inputs().bootloader));
  ZEL_TRY(loader.load(app, app.host_exchange.startup_mark));
  for (const zel_package::DeviceConfigWrite& write : app.device_config_writes) {
    ZEL_TRY(device.write_config(write.offset, write.value));
  }
  return {};
}

/// The status word of a context, read through the debug interface while the
/// context is stopped (the supervisor's too, which read_tile_worker_status refuses).
std::expected<std::uint32_t, DriverError> context_status(const Device& device, std::uint16_t tile,
                                                         std::uint32_t context) {
  return device.with_stopped_tile_context(
      tile, context, [&]() -> std::expected<std::uint32_t, DriverError> {
        ZEL_TRY(device.execute_tile_instruction(tile, context, 0x41000001));
        ZEL_TRY(device.execute_tile_instruction(tile, context, 0x43008070));
        return device.read_tile_debug(tile, 7);
      });
}

/// The exchange-buffer controls and the CCSR are back at their operational words.
void expect_exchange_buffers_operational(const Device& device) {
  for (std::uint32_t instance = 0; instance < 16; ++instance) {
    const auto control = device.read_config(zel_driver::xb::address(instance));
    ASSERT_OK(control);
    EXPECT_EQ(*control, zel_driver::xb::control(instance / 8)) << "exchange buffer " << instance;
  }
  const auto ccsr = device.read_config(registers::ccsr);
  ASSERT_OK(ccsr);
  EXPECT_EQ(*ccsr, 0xC03U);
}

class DriverOnCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zel_sim_card::register_sim_port();
    zel_driver::register_port_factory(std::string(observed_prefix), &open_observed);
  }
  static void TearDownTestSuite() {
    zel_driver::unregister_port_factory(std::string(observed_prefix));
  }
  void SetUp() override { last_released().reset(); }

  /// The card behind the last destroyed Device was left with nothing attached
  /// and its window unmapped.
  static void expect_card_released() {
    ASSERT_TRUE(last_released().has_value()) << "no device was released";
    EXPECT_THAT(last_released()->attached, ::testing::IsEmpty());
    EXPECT_FALSE(last_released()->mapped);
  }
};

// --- A whole application ---------------------------------------------------------

TEST_F(DriverOnCardTest, PackagedApplicationLoadsStartsAndReturnsTheCallsBytes) {
  const zel_package::Application& app = direct_app();
  ASSERT_EQ(app.host_exchange.calls.size(), 1U);
  const zel_package::HostCall& call = app.host_exchange.calls.front();
  const std::vector<std::uint8_t> input = call_input();
  {
    auto device = bring_up(card_path());
    ASSERT_OK(device);
    EXPECT_TRUE(zel_sim_card::window_mapped(observed(*device).inner()));
    {
      zel_platform::EventCapture capture;
      ASSERT_OK(load(*device, app));
      const auto loaded =
          capture.with_message("application loaded and initial synchronization completed");
      ASSERT_EQ(loaded.size(), 1U);
      EXPECT_EQ(loaded[0].field("tile_count"), "1472");
      EXPECT_EQ(capture.with_message("submitting application tile batch").size(), 23U);
    }
    // The loader released its transport buffer and restored the exchange buffers.
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
    expect_exchange_buffers_operational(*device);
    // Every supervisor runs: it waits for the session's start-up mark.
    EXPECT_EQ(device->tile_context_state(0, 0), 1U);
    EXPECT_EQ(device->tile_context_state(1471, 0), 1U);

    {
      auto session = HostSession::create(*device, app.host_exchange);
      ASSERT_OK(session);
      // Before the rendezvous the call is refused.
      EXPECT_FAILS_WITH(session->invoke_deferred(call.name, input),
                        "invalid device data: host session not attached");
      ASSERT_OK(session->start());
      EXPECT_EQ(session->attached_pages(), app.host_exchange.attach_order);
      EXPECT_EQ(card(*device).attached_buffers(), sorted(app.host_exchange.attach_order));

      const auto invoked = session->invoke_deferred(call.name, input);
      ASSERT_OK(invoked);
      EXPECT_EQ(invoked->name, call.name);
      EXPECT_EQ(invoked->phases, call.phases);
      const auto output = session->collect(*invoked);
      ASSERT_OK(output);
      EXPECT_EQ(*output, input);
      EXPECT_EQ(card(*device).stats().host_to_tile_bytes, 64U);
      EXPECT_EQ(card(*device).stats().tile_to_host_bytes, 64U);
    }
    // The session detached every page it attached.
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, CorruptedHostWordComesBackInverted) {
  const zel_package::Application& app = direct_app();
  const zel_package::HostCall& call = app.host_exchange.calls.front();
  const std::vector<std::uint8_t> input = call_input();
  {
    auto device = bring_up(card_path("?fault=corrupt-host-word"));
    ASSERT_OK(device);
    ASSERT_OK(load(*device, app));
    auto session = HostSession::create(*device, app.host_exchange);
    ASSERT_OK(session);
    ASSERT_OK(session->start());
    const auto invoked = session->invoke_deferred(call.name, input);
    ASSERT_OK(invoked);
    const auto output = session->collect(*invoked);
    ASSERT_OK(output);
    // Only the first word the host link moved (host to tile) was inverted; the
    // tile sent back what it received.
    std::vector<std::uint8_t> expected = input;
    for (std::size_t i = 0; i < 4; ++i) {
      expected[i] = static_cast<std::uint8_t>(~expected[i]);
    }
    EXPECT_EQ(*output, expected);
  }
  expect_card_released();
}

// --- Failures without a wait -----------------------------------------------------

TEST_F(DriverOnCardTest, RefusedCardPathLeavesNothingOpen) {
  const auto device = Device::open(card_path("?fault=no-such-fault"));
  EXPECT_FAILS_WITH(device, "open ZEL device: No such file or directory (os error 2)");
  EXPECT_FALSE(last_released().has_value());
}

TEST_F(DriverOnCardTest, UnexpectedIcuReplyFailsTheBringUp) {
  {
    const auto device = Device::open(card_path("?fault=icu-reply"));
    ASSERT_OK(device);
    const auto initialized = device->initialize();
    EXPECT_FAILS_WITH(initialized, "invalid device data: unexpected ICU reset response");
    EXPECT_EQ(initialized.error().kind(), DriverError::Kind::Invalid);
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, FailingAttachStopsTheLoadBeforeAnyBatch) {
  {
    auto device = bring_up(card_path("?fault=attach-fails"));
    ASSERT_OK(device);
    zel_platform::EventCapture capture;
    const auto loader = Loader::create(*device, sim_card_inputs().bootloader);
    ASSERT_OK(loader);
    const auto loaded = loader->load(direct_app(), direct_app().host_exchange.startup_mark);
    EXPECT_FAILS_WITH(loaded, "attach host buffer: Cannot allocate memory (os error 12)");
    EXPECT_EQ(loaded.error().debug(),
              R"~(Io { operation: "attach host buffer", source: Os { code: 12, )~"
              R"~(kind: OutOfMemory, message: "Cannot allocate memory" } })~");
    EXPECT_TRUE(capture.with_message("submitting application tile batch").empty());
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, FailingAttachStopsTheSessionWithNothingAttached) {
  {
    auto device = bring_up(card_path("?fault=attach-fails"));
    ASSERT_OK(device);
    auto session = HostSession::create(*device, direct_app().host_exchange);
    ASSERT_OK(session);
    EXPECT_FAILS_WITH(session->start(), "attach host buffer: Cannot allocate memory (os error 12)");
    EXPECT_THAT(session->attached_pages(), ::testing::IsEmpty());
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
    EXPECT_FAILS_WITH(session->invoke_deferred("graph", call_input()),
                      "invalid device data: host session not attached");
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, FinalMarkOutOfRangeFailsAfterTheExecuteSentinel) {
  {
    auto device = bring_up(card_path());
    ASSERT_OK(device);
    const auto loader = Loader::create(*device, sim_card_inputs().bootloader);
    ASSERT_OK(loader);
    zel_platform::EventCapture capture;
    EXPECT_FAILS_WITH(loader->load(direct_app(), 0x10000),
                      "invalid device data: HSP mark out of range");
    // Every batch was taken and the supervisors started before the refusal.
    EXPECT_EQ(capture.with_message("submitting application tile batch").size(), 23U);
    EXPECT_EQ(capture.with_message("started tile supervisors").size(), 1U);
    EXPECT_EQ(device->tile_context_state(0, 0), 1U);
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
    expect_exchange_buffers_operational(*device);
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, BusyDebugInterfaceFailsReadsAndRestoresTheRunBreakMask) {
  {
    auto device = bring_up(card_path("?fault=tdi-busy"));
    ASSERT_OK(device);
    ASSERT_OK(load(*device, direct_app()));
    // A running supervisor: stopped for the read, which times out; the mask is
    // written back and the supervisor runs again.
    ASSERT_EQ(device->tile_context_state(5, 0), 1U);
    const auto word = device->read_tile_word(5, 0x4C010);
    EXPECT_FAILS_WITH(word, "device timeout: TDI instruction");
    EXPECT_EQ(word.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(device->read_tile_debug(5, 1), 0U);
    EXPECT_EQ(device->tile_context_state(5, 0), 1U);
    EXPECT_FAILS_WITH(device->read_tile_program_counter(5, 0), "device timeout: TDI instruction");
    EXPECT_EQ(device->tile_context_state(5, 0), 1U);
    // An inactive worker is read without being stopped.
    EXPECT_FAILS_WITH(device->read_tile_word_from_inactive_context(5, 1, 0x4C010),
                      "device timeout: TDI instruction");
    EXPECT_EQ(device->read_tile_debug(5, 1), 0U);
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, HealthyDebugInterfaceRefusalsOnALoadedCard) {
  {
    auto device = bring_up(card_path());
    ASSERT_OK(device);
    ASSERT_OK(load(*device, direct_app()));
    // A running context cannot execute debug words.
    EXPECT_FAILS_WITH(device->execute_tile_instruction(7, 0, 0x41000000),
                      "invalid device data: TDI instruction failed with status 0x3");
    // A worker that never started cannot be stopped; the mask keeps its bit.
    EXPECT_FAILS_WITH(device->read_tile_worker_status(7, 2),
                      "device timeout: stopping tile context");
    EXPECT_EQ(device->read_tile_debug(7, 1), 0x4U);
    // Read through the stopped supervisor: the image's first word is there and
    // the supervisor runs again afterwards.
    const auto word = device->read_tile_word(7, 0x4C010);
    ASSERT_OK(word);
    EXPECT_EQ(*word, card(*device).peek_word(7, 0x4C010));
    EXPECT_NE(*word, 0U);
    EXPECT_EQ(device->tile_context_state(7, 0), 1U);
  }
  expect_card_released();
}

// --- Failures that wait out the real deadlines -------------------------------------

TEST_F(DriverOnCardTest, AutoloaderThatStaysBusyFailsTheLoadAfterItsDeadline) {
  {
    auto device = bring_up(card_path("?fault=autoloader-busy"));
    ASSERT_OK(device);
    const auto loader = Loader::create(*device, sim_card_inputs().bootloader);
    ASSERT_OK(loader);
    const auto loaded = loader->load(direct_app(), direct_app().host_exchange.startup_mark);
    EXPECT_FAILS_WITH(loaded, "device timeout: hardware autoloader");
    EXPECT_EQ(loaded.error().debug(), R"~(Timeout("hardware autoloader"))~");
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, StuckMarkFailsTheFirstBatchAndRestoresTheExchangeBuffers) {
  {
    auto device = bring_up(card_path("?fault=mark-stuck"));
    ASSERT_OK(device);
    const auto loader = Loader::create(*device, sim_card_inputs().bootloader);
    ASSERT_OK(loader);
    const auto loaded = loader->load(direct_app(), direct_app().host_exchange.startup_mark);
    EXPECT_FAILS_WITH(loaded,
                      "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: "
                      "expected 0, observed 1");
    // Transport detached, exchange buffers and CCSR restored by the guard.
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
    expect_exchange_buffers_operational(*device);
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, StuckHandshakeFailsTheStartupRendezvous) {
  const zel_package::Application& app = direct_app();
  {
    auto device = bring_up(card_path("?fault=ack-stuck"));
    ASSERT_OK(device);
    ASSERT_OK(load(*device, app));
    {
      auto session = HostSession::create(*device, app.host_exchange);
      ASSERT_OK(session);
      const auto started = session->start();
      EXPECT_FAILS_WITH(started, "device timeout: HSP register 0x3030: expected 0, observed 1");
      // The pages stay attached until the session goes.
      EXPECT_EQ(card(*device).attached_buffers(), sorted(app.host_exchange.attach_order));
    }
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, StuckHandshakeFailsTheCallsFirstPhase) {
  const zel_package::Application& app = direct_app();
  const zel_package::HostCall& call = app.host_exchange.calls.front();
  {
    auto device = bring_up(card_path("?fault=ack-stuck"));
    ASSERT_OK(device);
    ASSERT_OK(load(*device, app));
    {
      auto session = HostSession::create(*device, app.host_exchange);
      ASSERT_OK(session);
      // Attached without the rendezvous, so the call's first wait passes and
      // its acknowledgement is the one that is never taken.
      ASSERT_OK(session->attach());
      const auto invoked = session->invoke_deferred(call.name, call_input());
      EXPECT_FAILS_WITH(invoked, fmt::format("device timeout: host call {} phase 0/{}: device "
                                             "timeout: HSP register 0x3030: expected 0, observed 1",
                                             call.name, call.phases));
    }
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
  }
  expect_card_released();
}

TEST_F(DriverOnCardTest, StoppedTileFailsTheRendezvousAndShowsItsException) {
  const zel_package::Application& app = direct_app();
  {
    auto device = bring_up(card_path("?fault=stop-tile:66:9"));
    ASSERT_OK(device);
    ASSERT_OK(load(*device, app));
    {
      auto session = HostSession::create(*device, app.host_exchange);
      ASSERT_OK(session);
      EXPECT_FAILS_WITH(session->start(),
                        "device timeout: HSP register 0x3030: expected 0, observed 1");
    }
    EXPECT_THAT(card(*device).attached_buffers(), ::testing::IsEmpty());
    EXPECT_EQ(device->tile_context_state(66, 0), 3U);
    EXPECT_EQ(device->tile_context_state(65, 0), 1U);
    const auto status = context_status(*device, 66, 0);
    ASSERT_OK(status);
    const auto exception = zel_driver::TileException::from_status(*status);
    EXPECT_EQ(exception, zel_driver::TileException::InvalidOperand);
    EXPECT_EQ(exception.display(), "TEXCPT_INVALID_OP");
    const auto pc = device->read_tile_program_counter(66, 0);
    ASSERT_OK(pc);
    EXPECT_GE(*pc, 0x4C010U);
    EXPECT_LT(*pc, 0x50000U);
    // A stopped context is read without touching its mask.
    EXPECT_EQ(device->read_tile_debug(66, 1), 0U);
  }
  expect_card_released();
}

}  // namespace
}  // namespace zel_runtime
