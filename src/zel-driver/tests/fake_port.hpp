#pragma once
// A recording fake of the driver port for tests. Paths beginning with "fake:"
// open the FakeCard installed by the fixture. The card logs every register access
// and ioctl, stores written registers, and lets a test script register reads,
// ioctl answers and open or map failures.

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_driver/device.hpp"
#include "zel_driver/ioctl.hpp"
#include "zel_driver/port.hpp"
#include "zel_driver/registers.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_driver::testing {

/// How one event of this library must look: its message, level and the names
/// of its fields in order. Every event is logged under the target "zel_driver".
struct EventShape {
  const char* message;
  zel_platform::Level level;
  std::vector<std::string> fields;
};

/// Checks that every captured event with each shape's message has that level,
/// the library's target and exactly those field names in that order, and that
/// at least one such event was captured.
inline void expect_event_shapes(const zel_platform::EventCapture& capture,
                                const std::vector<EventShape>& shapes) {
  for (const EventShape& shape : shapes) {
    const auto events = capture.with_message(shape.message);
    EXPECT_FALSE(events.empty()) << shape.message;
    for (const zel_platform::CapturedEvent& event : events) {
      EXPECT_EQ(event.level, shape.level) << shape.message;
      EXPECT_EQ(event.target, "zel_driver") << shape.message;
      std::vector<std::string> names;
      for (const auto& field : event.fields) {
        names.push_back(field.first);
      }
      EXPECT_EQ(names, shape.fields) << shape.message;
    }
  }
}

struct Access {
  bool write = false;
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  friend bool operator==(const Access&, const Access&) = default;
};

struct IoctlCall {
  std::uint64_t request = 0;
  std::uint64_t argument = 0;
};

struct FakeCard {
  std::vector<Access> accesses;
  std::vector<IoctlCall> ioctls;
  std::map<std::uint32_t, std::uint32_t> registers;
  /// Attached host buffers: index -> (address, size).
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> attached;

  /// Overrides a register read when it returns a value.
  std::function<std::optional<std::uint32_t>(std::uint32_t offset)> on_read;
  /// Runs after a register write has been stored.
  std::function<void(std::uint32_t offset, std::uint32_t value)> on_write;
  /// Overrides an ioctl's answer when it returns one.
  std::function<std::optional<std::expected<void, zel_platform::OsError>>(std::uint64_t,
                                                                          std::uint64_t)>
      on_ioctl;

  std::optional<int> open_error;
  std::optional<int> map_error;
  /// The word 0 the ICU answers a mailbox request with.
  std::uint32_t icu_reply = 0x40780001;

  int opened = 0;
  bool mapped = false;
  bool closed = false;
  std::string path;

  std::vector<Access> writes() const {
    std::vector<Access> out;
    for (const Access& access : accesses) {
      if (access.write) {
        out.push_back(access);
      }
    }
    return out;
  }
  std::size_t reads_of(std::uint32_t offset) const {
    std::size_t n = 0;
    for (const Access& access : accesses) {
      n += (!access.write && access.offset == offset) ? 1 : 0;
    }
    return n;
  }
  std::vector<std::uint64_t> ioctl_requests() const {
    std::vector<std::uint64_t> out;
    for (const IoctlCall& call : ioctls) {
      out.push_back(call.request);
    }
    return out;
  }
};

class FakePort final : public DriverPort {
 public:
  explicit FakePort(std::shared_ptr<FakeCard> card) : card_(std::move(card)) {}
  ~FakePort() override {
    card_->mapped = false;
    card_->closed = true;
  }

  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t request,
                                                   std::uint64_t argument) override {
    card_->ioctls.push_back({request, argument});
    if (card_->on_ioctl) {
      if (auto answer = card_->on_ioctl(request, argument)) {
        return *answer;
      }
    }
    if (request == ioctl::icu_mailbox) {
      auto* arg = reinterpret_cast<MailboxArgument*>(argument);
      auto* received = reinterpret_cast<MailboxMessage*>(arg->received);
      received->words[0] = card_->icu_reply;
    } else if (request == ioctl::attach_host_buffer) {
      auto* data = reinterpret_cast<AttachBufferData*>(argument);
      card_->attached[data->index] = {data->address, data->size};
    } else if (request == ioctl::detach_host_buffer) {
      card_->attached.erase(static_cast<std::uint32_t>(argument));
    } else if (request == ioctl::detach_all_host_buffers) {
      card_->attached.clear();
    }
    return {};
  }

  std::expected<void, zel_platform::OsError> map_window() override {
    if (card_->map_error) {
      return std::unexpected(zel_platform::OsError{*card_->map_error});
    }
    card_->mapped = true;
    return {};
  }

  void unmap_window() override { card_->mapped = false; }

  std::uint32_t read32(std::uint32_t offset) override {
    EXPECT_TRUE(card_->mapped);
    std::uint32_t value = card_->registers[offset];
    if (card_->on_read) {
      if (auto scripted = card_->on_read(offset)) {
        value = *scripted;
      }
    }
    card_->accesses.push_back({false, offset, value});
    return value;
  }

  void write32(std::uint32_t offset, std::uint32_t value) override {
    EXPECT_TRUE(card_->mapped);
    card_->accesses.push_back({true, offset, value});
    card_->registers[offset] = value;
    if (card_->on_write) {
      card_->on_write(offset, value);
    }
  }

 private:
  std::shared_ptr<FakeCard> card_;
};

/// Installs a fresh FakeCard behind the "fake:" prefix for each test.
class FakeCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card = std::make_shared<FakeCard>();
    std::weak_ptr<FakeCard> weak = card;
    register_port_factory("fake:",
                          [weak](const std::string& path)
                              -> std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError> {
                            auto shared = weak.lock();
                            if (shared->open_error) {
                              return std::unexpected(zel_platform::OsError{*shared->open_error});
                            }
                            ++shared->opened;
                            shared->path = path;
                            shared->closed = false;
                            return std::make_unique<FakePort>(shared);
                          });
  }
  void TearDown() override { unregister_port_factory("fake:"); }

  std::shared_ptr<FakeCard> card;
};

/// A FakeCardTest with the fake card opened as a Device; the access and ioctl
/// logs start empty, so a test sees only what its own calls do.
class OpenDeviceTest : public FakeCardTest {
 protected:
  void SetUp() override {
    FakeCardTest::SetUp();
    auto device = Device::open("fake:card");
    ASSERT_OK(device);
    device_.emplace(std::move(*device));
    card->accesses.clear();
    card->ioctls.clear();
  }

  const Device& device() const { return *device_; }

 private:
  std::optional<Device> device_;
};

}  // namespace zel_driver::testing
