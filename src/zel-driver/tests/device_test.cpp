/*
 * Tests Device, its error type and host buffers, mostly against the fake card served for
 * "fake:card" by the FakeCardTest fixture. That fixture records every register access and ioctl,
 * and lets a test preset register values, open and map errors, and hooks that override reads and
 * ioctls. A few tests use real nodes instead: "/nonexistent/zel0" and "/dev/null" exercise the
 * kernel port, and others probe the thread signal mask and page residency. image() builds
 * configuration images for the replay tests, and EventCapture checks the log events each operation
 * emits.
 */
#include "zel_driver/device.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_port.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_driver {
namespace {

using testing::Access;
using testing::FakeCardTest;
using namespace std::chrono_literals;

// Counts the entries of /proc/self/fd. The "." and ".." entries and the directory's own descriptor
// are included, but these cancel out when two counts are compared. Returns 0 when the directory
// cannot be opened.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) {
    ++count;
  }
  if (dir != nullptr) {
    ::closedir(dir);
  }
  return count;
}

// Builds a configuration image: the 8-byte magic "ZELCFG1\0", then a count, then offset/value
// pairs, all little-endian. The count is passed separately from the records so tests can build
// images whose count and size disagree. For example, image(1, {{0x100, 1}}) is 8 + 4 + 8 = 20
// bytes.
std::vector<std::uint8_t> image(
    std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  std::vector<std::uint8_t> out{'Z', 'E', 'L', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t v) {
    // Bytes are appended low byte first.
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  };
  put(count);
  for (const auto& [offset, value] : records) {
    put(offset);
    put(value);
  }
  return out;
}

TEST(DriverErrorTest, DisplayDebugAndSource) {
  const DriverError io = DriverError::io("open ZEL device", zel_platform::OsError{2});
  EXPECT_EQ(io.display(), "open ZEL device: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(),
            "Io { operation: \"open ZEL device\", source: Os { code: 2, kind: NotFound, message: "
            "\"No such file or directory\" } }");
  // The source is the wrapped OS error's display text; an invalid-data error has none.
  EXPECT_EQ(io.source(), "No such file or directory (os error 2)");

  const DriverError invalid = DriverError::invalid("bad \"image\"");
  EXPECT_EQ(invalid.display(), "invalid device data: bad \"image\"");
  EXPECT_EQ(invalid.debug(), "Invalid(\"bad \\\"image\\\"\")");
  EXPECT_FALSE(invalid.source().has_value());

  const DriverError timeout = DriverError::timeout("hardware autoloader");
  EXPECT_EQ(timeout.display(), "device timeout: hardware autoloader");
  EXPECT_EQ(timeout.debug(), "Timeout(\"hardware autoloader\")");

  // A PackageError converts into a DriverError of kind Package, and its display nests the package
  // error's own text.
  const DriverError package = zel_package::PackageError::invalid("application has no tiles");
  EXPECT_EQ(package.kind(), DriverError::Kind::Package);
  EXPECT_EQ(package.display(), "package error: invalid package: application has no tiles");
  EXPECT_EQ(package.debug(), "Package(Invalid(\"application has no tiles\"))");
  EXPECT_EQ(package.source(), "invalid package: application has no tiles");

  const DriverError elf = ElfReaderError{"not an ELF file"};
  EXPECT_EQ(elf.display(), "ELF error: not an ELF file");
  EXPECT_EQ(elf.debug(), "Elf(ElfReaderError(\"not an ELF file\"))");
}

TEST(DriverErrorTest, IoErrorTakesErrno) {
  errno = EACCES;
  // io_error takes its code from errno at the time of the call.
  const DriverError error = io_error("attach ZEL");
  ASSERT_NE(error.os_error(), nullptr);
  EXPECT_EQ(error.os_error()->code, EACCES);
  EXPECT_EQ(error.operation(), "attach ZEL");
}

TEST(ReadU32, ReadsLittleEndianInsideBytesOnly) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  // Offsets 0 and 1 still have four bytes within the five. Offset 2 would need byte 5 and fails.
  // The all-ones offset checks that the end position does not wrap around to pass.
  EXPECT_EQ(read_u32(bytes, 0).value(), 0x04030201U);
  EXPECT_EQ(read_u32(bytes, 1).value(), 0x05040302U);
  EXPECT_FAILS_WITH(read_u32(bytes, 2), "invalid device data: truncated data");
  EXPECT_FAILS_WITH(read_u32(bytes, ~std::uint64_t{0}), "invalid device data: truncated data");
}

TEST(BlockSignals, BlocksEverySignalOfTheThread) {
  ASSERT_OK(block_device_interrupt_signals());
  sigset_t current;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &current), 0);
  // After the call the thread's mask contains at least these three signals.
  EXPECT_EQ(sigismember(&current, SIGINT), 1);
  EXPECT_EQ(sigismember(&current, SIGTERM), 1);
  EXPECT_EQ(sigismember(&current, SIGUSR1), 1);
}

TEST(KernelDriverPort, MissingNodeIsOpenFailure) {
  // No fake prefix matches this path, so the kernel port is used and open fails with ENOENT.
  const auto device = Device::open("/nonexistent/zel0");
  EXPECT_FAILS_WITH(device, "open ZEL device: No such file or directory (os error 2)");
  EXPECT_EQ(device.error().debug(),
            "Io { operation: \"open ZEL device\", source: Os { code: 2, kind: NotFound, message: "
            "\"No such file or directory\" } }");
}

TEST(KernelDriverPort, UnmappableNodeIsMapFailureAndLeavesNothingOpen) {
  const std::size_t before = open_descriptor_count();
  // /dev/null opens but cannot be mapped, so Device::open fails at the map step.
  const auto device = Device::open("/dev/null");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(device.error().operation(), "map configuration BAR");
  // The error is the mapping's own, not one left by closing the node.
  ASSERT_NE(device.error().os_error(), nullptr);
  EXPECT_EQ(device.error().os_error()->code, ENODEV);
  // An unchanged descriptor count shows the opened node was closed again.
  EXPECT_EQ(open_descriptor_count(), before);
}

class DeviceTest : public FakeCardTest {
 protected:
  // Clears the accesses and ioctls recorded during open, so each test sees only the calls it makes
  // itself.
  Device open_device() {
    auto device = Device::open("fake:card");
    EXPECT_OK(device);
    card->accesses.clear();
    card->ioctls.clear();
    return std::move(*device);
  }
};

TEST_F(DeviceTest, OpenAttachesAndLogs) {
  zel_platform::EventCapture capture;
  {
    auto device = Device::open("fake:card");
    ASSERT_OK(device);
    EXPECT_EQ(card->path, "fake:card");
    EXPECT_TRUE(card->mapped);
    // Open issues attach_zel and then set_zel_id, both with argument 0.
    EXPECT_EQ(card->ioctl_requests(),
              (std::vector<std::uint64_t>{ioctl::attach_zel, ioctl::set_zel_id}));
    EXPECT_EQ(card->ioctls[0].argument, 0U);
    EXPECT_EQ(card->ioctls[1].argument, 0U);
    const auto opening = capture.with_message("opening ZEL device");
    ASSERT_EQ(opening.size(), 1U);
    EXPECT_EQ(opening[0].field("path"), "fake:card");
    EXPECT_EQ(capture.with_message("ZEL device attached").size(), 1U);
  }
  // Leaving the scope destroys the device, which unmaps the window and closes the port.
  EXPECT_FALSE(card->mapped);
  EXPECT_TRUE(card->closed);
}

TEST_F(DeviceTest, PathWithNulFailsBeforeOpening) {
  // The string's length of 8 keeps the embedded NUL. opened stays 0, showing the port factory was
  // never called.
  const auto device = Device::open(std::string("fake:a\0b", 8));
  EXPECT_FAILS_WITH(device, "invalid device data: NUL in path");
  EXPECT_EQ(card->opened, 0);
}

TEST_F(DeviceTest, OpenAndMapFailuresKeepTheirOsError) {
  card->open_error = EACCES;
  EXPECT_FAILS_WITH(Device::open("fake:card"), "open ZEL device: Permission denied (os error 13)");
  // The open error is cleared so the second attempt gets past open and fails at mapping.
  card->open_error.reset();
  card->map_error = ENOMEM;
  EXPECT_FAILS_WITH(Device::open("fake:card"),
                    "map configuration BAR: Cannot allocate memory (os error 12)");
  EXPECT_TRUE(card->closed);
}

TEST_F(DeviceTest, FailedAttachReleasesTheHandle) {
  card->on_ioctl = [](std::uint64_t request,
                      std::uint64_t) -> std::optional<std::expected<void, zel_platform::OsError>> {
    if (request == ioctl::set_zel_id) {
      return std::unexpected(zel_platform::OsError{EIO});
    }
    return std::nullopt;
  };
  // The attach step fails after the window was mapped, yet the window is still unmapped and the
  // port closed.
  EXPECT_FAILS_WITH(Device::open("fake:card"), "set ZEL ID: Input/output error (os error 5)");
  EXPECT_FALSE(card->mapped);
  EXPECT_TRUE(card->closed);
}

TEST_F(DeviceTest, InitializeIssuesBringUpSequence) {
  const Device device = open_device();
  zel_platform::EventCapture capture;
  MailboxMessage seen_request;
  card->on_ioctl =
      [&](std::uint64_t request,
          std::uint64_t argument) -> std::optional<std::expected<void, zel_platform::OsError>> {
    if (request == ioctl::icu_mailbox) {
      // The mailbox argument carries pointers to the sent and the received messages, which the
      // hook reads in place.
      const auto* arg = reinterpret_cast<const MailboxArgument*>(argument);
      seen_request = *reinterpret_cast<const MailboxMessage*>(arg->sent);
      // The response starts zeroed.
      EXPECT_EQ(*reinterpret_cast<const MailboxMessage*>(arg->received), MailboxMessage{});
    }
    if (request == ioctl::set_secondary_zel_id) {
      EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(argument), 0U);
    }
    return std::nullopt;
  };
  ASSERT_OK(device.initialize());
  EXPECT_EQ(card->ioctl_requests(),
            (std::vector<std::uint64_t>{ioctl::stop_monitoring, ioctl::icu_mailbox,
                                        ioctl::start_monitoring, ioctl::accumulate_errors,
                                        ioctl::notify_reset, ioctl::set_secondary_zel_id}));
  EXPECT_EQ(seen_request.words, (std::array<std::uint32_t, 5>{0x4078020E, 0, 0, 0, 0}));
  EXPECT_EQ(capture.with_message("initializing ZEL device").size(), 1U);
  EXPECT_EQ(capture.with_message("ZEL device initialized").size(), 1U);
}

TEST_F(DeviceTest, IcuReplyIsJudgedByItsHighHalf) {
  const Device device = open_device();
  const std::vector<std::pair<std::uint32_t, bool>> cases{
      {0x40780000, true}, {0x4078FFFF, true}, {0x40790000, false}, {0, false}};
  for (const auto& [reply, accepted] : cases) {
    card->icu_reply = reply;
    const auto result = device.initialize();
    if (accepted) {
      EXPECT_OK(result);
    } else {
      EXPECT_FAILS_WITH(result, "invalid device data: unexpected ICU reset response");
    }
  }
}

TEST_F(DeviceTest, IoctlFailureNamesTheStep) {
  const Device device = open_device();
  card->on_ioctl = [](std::uint64_t request,
                      std::uint64_t) -> std::optional<std::expected<void, zel_platform::OsError>> {
    if (request == ioctl::accumulate_errors) {
      return std::unexpected(zel_platform::OsError{ENOTTY});
    }
    return std::nullopt;
  };
  EXPECT_FAILS_WITH(device.initialize(),
                    "accumulate errors: Inappropriate ioctl for device (os error 25)");
  // The steps before stay done; nothing after runs.
  EXPECT_EQ(card->ioctls.back().request, ioctl::accumulate_errors);
}

TEST_F(DeviceTest, ConfigOffsetsAreChecked) {
  const Device device = open_device();
  // Accepted offsets are 4-aligned and below 0x80000, so 0x7FFC is the last word. 0x2 fails the
  // alignment test and 0x80000 the bound.
  const std::vector<std::pair<std::uint32_t, const char*>> cases{
      {0, nullptr},
      {0x7FFFC, nullptr},
      {0x80000, "invalid device data: configuration offset 0x80000"},
      {2, "invalid device data: configuration offset 0x2"},
      {0xFFFFFFFF, "invalid device data: configuration offset 0xffffffff"}};
  for (const auto& [offset, failure] : cases) {
    if (failure == nullptr) {
      EXPECT_OK(device.write_config(offset, 7));
      EXPECT_EQ(device.read_config(offset).value(), 7U);
    } else {
      EXPECT_FAILS_WITH(device.write_config(offset, 7), failure);
      EXPECT_FAILS_WITH(device.read_config(offset), failure);
    }
  }
  // Rejected offsets never reach the port.
  EXPECT_EQ(card->accesses.size(), 4U);
}

TEST_F(DeviceTest, SyncMarkWritesAreChecked) {
  const Device device = open_device();
  struct Case {
    std::uint32_t reg;
    std::uint32_t mark;
    const char* failure;
  };
  // Only 0x302C and 0x3030 are accepted, with marks up to 0xFFFF. The last case shows the mark
  // range is checked before the register.
  const std::vector<Case> cases{
      {0x302C, 0xFFFF, nullptr},
      {0x3030, 1, nullptr},
      {0x302C, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3034, 1, "invalid device data: 0x3034 is not an HSP synchronization control register"},
      {0x3034, 0x10000, "invalid device data: HSP mark out of range"}};
  for (const Case& c : cases) {
    card->accesses.clear();
    const auto result = device.write_sync_mark(c.reg, c.mark);
    if (c.failure == nullptr) {
      EXPECT_OK(result);
      EXPECT_EQ(card->accesses,
                (std::vector<Access>{{true, c.reg, c.mark}, {false, c.reg, c.mark}}));
    } else {
      EXPECT_FAILS_WITH(result, c.failure);
      EXPECT_TRUE(card->accesses.empty());
    }
  }
  card->accesses.clear();
  ASSERT_OK(device.set_mark(5));
  EXPECT_EQ(card->accesses.front(), (Access{true, 0x302C, 5}));
}

TEST_F(DeviceTest, WaitMarkReadsAtLeastOnceAndIgnoresHighBits) {
  const Device device = open_device();
  zel_platform::EventCapture capture;
  // Only the low 16 bits are compared, so 0xABCD0000 reads as mark 0. Even a 0 ms timeout makes
  // one read.
  card->registers[0x302C] = 0xABCD0000;
  ASSERT_OK(device.wait_mark(0x302C, 0, 0ms));
  EXPECT_EQ(card->reads_of(0x302C), 1U);
  const auto waiting = capture.with_message("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].field("register"), "0x302c");
  EXPECT_EQ(waiting[0].field("timeout_ms"), "0");
  const auto observed = capture.with_message("observed HSP mark");
  ASSERT_EQ(observed.size(), 1U);
  EXPECT_EQ(observed[0].field("observed"), "0");
}

TEST_F(DeviceTest, WaitMarkPollsUntilTheMarkClears) {
  const Device device = open_device();
  std::size_t reads = 0;
  card->on_read = [&](std::uint32_t offset) -> std::optional<std::uint32_t> {
    if (offset == 0x3030) {
      // The first three reads return 1 and the fourth returns 0.
      return ++reads < 4 ? 1U : 0U;
    }
    return std::nullopt;
  };
  ASSERT_OK(device.wait_mark(0x3030, 0, 10s));
  EXPECT_EQ(reads, 4U);
}

TEST_F(DeviceTest, WaitMarkTimesOutWithTheLastObservedValue) {
  const Device device = open_device();
  // The low half 7 is reported as observed. The elapsed time must reach the timeout, and more than
  // one read must have been made.
  card->registers[0x302C] = 0x10007;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FAILS_WITH(device.wait_mark(0x302C, 0, 20ms),
                    "device timeout: HSP register 0x302c: expected 0, observed 7");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_GT(card->reads_of(0x302C), 1U);
}

TEST_F(DeviceTest, EventsCarryTheirLevelTargetAndFieldsInOrder) {
  zel_platform::EventCapture capture;
  auto device = Device::open("fake:card");
  ASSERT_OK(device);
  ASSERT_OK(device->initialize());
  // The image's second record targets 0x302C, so replay emits the debug event for discarded
  // writes.
  ASSERT_OK(device->replay_configuration(image(2, {{0x100, 1}, {0x302C, 5}})));
  ASSERT_OK(device->wait_mark(0x3030, 0, 1ms));
  using zel_platform::Level;
  testing::expect_event_shapes(
      capture,
      {{"opening ZEL device", Level::Info, {"path"}},
       {"ZEL device attached", Level::Info, {"path"}},
       {"initializing ZEL device", Level::Info, {}},
       {"ZEL device initialized", Level::Info, {}},
       {"replaying device configuration", Level::Info, {"register_writes"}},
       {"discarded captured HSP protocol writes", Level::Debug, {"skipped_host_sync_writes"}},
       {"waiting for HSP mark", Level::Trace, {"register", "expected", "timeout_ms"}},
       {"observed HSP mark", Level::Trace, {"register", "observed"}}});
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"opening ZEL device", "ZEL device attached",
                                                "initializing ZEL device", "ZEL device initialized",
                                                "replaying device configuration",
                                                "discarded captured HSP protocol writes",
                                                "waiting for HSP mark", "observed HSP mark"}));
  const auto waiting = capture.with_message("waiting for HSP mark");
  EXPECT_EQ(waiting[0].field("register"), "0x3030");
  EXPECT_EQ(waiting[0].field("expected"), "0");
  EXPECT_EQ(waiting[0].field("timeout_ms"), "1");
  EXPECT_EQ(capture.with_message("observed HSP mark")[0].field("register"), "0x3030");
}

TEST_F(DeviceTest, ClearHostSyncMarksChecksBothRegisters) {
  const Device device = open_device();
  ASSERT_OK(device.clear_host_sync_marks());
  EXPECT_EQ(card->accesses,
            (std::vector<Access>{
                {true, 0x302C, 0}, {false, 0x302C, 0}, {true, 0x3030, 0}, {false, 0x3030, 0}}));
  card->on_read = [](std::uint32_t offset) -> std::optional<std::uint32_t> {
    // The low half of 0x20003 is 3, not 0, so clearing 0x3030 fails.
    return offset == 0x3030 ? std::optional<std::uint32_t>(0x20003) : std::nullopt;
  };
  EXPECT_FAILS_WITH(device.clear_host_sync_marks(),
                    "invalid device data: HSP register 0x3030 did not clear: observed 3");
}

TEST_F(DeviceTest, WaitAutoloaderPollsTheBusyBit) {
  const Device device = open_device();
  std::size_t reads = 0;
  card->on_read = [&](std::uint32_t offset) -> std::optional<std::uint32_t> {
    if (offset == 0x2068) {
      // The busy bit is 0x100. 0x1FF has it set and 0xFEFF has it clear, so the third read ends
      // the wait. The constant 0x100 afterwards never clears and times out.
      return ++reads < 3 ? 0x1FFU : 0xFEFFU;
    }
    return std::nullopt;
  };
  ASSERT_OK(device.wait_autoloader(2s));
  EXPECT_EQ(reads, 3U);
  card->on_read = nullptr;
  card->registers[0x2068] = 0x100;
  EXPECT_FAILS_WITH(device.wait_autoloader(5ms), "device timeout: hardware autoloader");
}

TEST_F(DeviceTest, ReplayOfAnEmptyImageOnlyClearsTheHspRegisters) {
  const Device device = open_device();
  zel_platform::EventCapture capture;
  ASSERT_OK(device.replay_configuration(image(0, {})));
  // Even an empty image ends by writing 0 to both HSP registers.
  EXPECT_EQ(card->writes(), (std::vector<Access>{{true, 0x302C, 0}, {true, 0x3030, 0}}));
  const auto discarded = capture.with_message("discarded captured HSP protocol writes");
  ASSERT_EQ(discarded.size(), 1U);
  EXPECT_EQ(discarded[0].field("skipped_host_sync_writes"), "0");
}

TEST_F(DeviceTest, ReplaySkipsHspRecordsAndWritesTheRestInOrder) {
  const Device device = open_device();
  zel_platform::EventCapture capture;
  ASSERT_OK(device.replay_configuration(
      image(4, {{0x100, 1}, {0x302C, 0x17}, {0x3030, 1}, {0x2000, 0x402}})));
  // Records for 0x302C and 0x3030 are skipped, and the others are written in image order before
  // the final clearing writes. register_writes reports the image's count of 4.
  EXPECT_EQ(card->writes(),
            (std::vector<Access>{
                {true, 0x100, 1}, {true, 0x2000, 0x402}, {true, 0x302C, 0}, {true, 0x3030, 0}}));
  EXPECT_EQ(capture.with_message("replaying device configuration")[0].field("register_writes"),
            "4");
  EXPECT_EQ(capture.with_message("discarded captured HSP protocol writes")[0].field(
                "skipped_host_sync_writes"),
            "2");
}

TEST_F(DeviceTest, ReplayRejectsMalformedImagesBeforeWriting) {
  const Device device = open_device();
  zel_platform::EventCapture capture;
  // Dropping a byte leaves 11 bytes, shorter than the 12-byte header.
  auto short_image = image(0, {});
  short_image.pop_back();
  EXPECT_FAILS_WITH(device.replay_configuration(short_image),
                    "invalid device data: bad configuration image");
  auto bad_magic = image(0, {});
  // Byte 6 is the version character of the magic.
  bad_magic[6] = '2';
  EXPECT_FAILS_WITH(device.replay_configuration(bad_magic),
                    "invalid device data: bad configuration image");
  // count 2 but only one record: 20 bytes.
  EXPECT_FAILS_WITH(device.replay_configuration(image(2, {{0x100, 1}})),
                    "invalid device data: bad configuration image size");
  // count 2 with 24 bytes (one record plus four stray bytes).
  auto twenty_four = image(2, {{0x100, 1}});
  twenty_four.resize(24);
  EXPECT_FAILS_WITH(device.replay_configuration(twenty_four),
                    "invalid device data: bad configuration image size");
  // A trailing byte after the last record.
  auto trailing = image(1, {{0x100, 1}});
  trailing.push_back(0);
  EXPECT_FAILS_WITH(device.replay_configuration(trailing),
                    "invalid device data: bad configuration image size");
  // An enormous count does not overflow the size check.
  EXPECT_FAILS_WITH(device.replay_configuration(image(0xFFFFFFFF, {})),
                    "invalid device data: bad configuration image size");
  EXPECT_TRUE(card->writes().empty());
  // The count is reported before the size is checked.
  EXPECT_EQ(capture.with_message("replaying device configuration").size(), 4U);
}

TEST_F(DeviceTest, ReplayStopsAtTheFirstBadOffsetKeepingEarlierWrites) {
  const Device device = open_device();
  // The second record's offset lies outside the window. The first write stays done, and the third
  // record is never written.
  EXPECT_FAILS_WITH(device.replay_configuration(image(3, {{0x100, 1}, {0x80000, 2}, {0x104, 3}})),
                    "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(card->writes(), (std::vector<Access>{{true, 0x100, 1}}));
}

TEST_F(DeviceTest, AttachBufferChecksSizeAndPassesTheRecord) {
  const Device device = open_device();
  alignas(4096) static std::uint8_t memory[4096];
  EXPECT_FAILS_WITH(device.attach_buffer(1, memory, 0), "invalid device data: empty host buffer");
  // Sizes of 0 and 2^32 are refused before any ioctl is issued.
  EXPECT_FAILS_WITH(device.attach_buffer(1, memory, std::uint64_t{1} << 32),
                    "invalid device data: host buffer too large");
  EXPECT_TRUE(card->ioctls.empty());
  ASSERT_OK(device.attach_buffer(3, memory, 4096));
  ASSERT_EQ(card->attached.count(3), 1U);
  // The fake card records each attached index with the buffer address and size.
  EXPECT_EQ(card->attached[3].first, reinterpret_cast<std::uintptr_t>(memory));
  EXPECT_EQ(card->attached[3].second, 4096U);
  device.detach_buffer(3);
  EXPECT_EQ(card->ioctls.back().request, ioctl::detach_host_buffer);
  EXPECT_EQ(card->ioctls.back().argument, 3U);
  EXPECT_TRUE(card->attached.empty());
  ASSERT_OK(device.detach_all_buffers());
  EXPECT_EQ(card->ioctls.back().request, ioctl::detach_all_host_buffers);

  // From here every ioctl fails: attach with ENOMEM, and all others, detach included, with EINVAL.
  card->on_ioctl = [](std::uint64_t request,
                      std::uint64_t) -> std::optional<std::expected<void, zel_platform::OsError>> {
    if (request == ioctl::attach_host_buffer) {
      return std::unexpected(zel_platform::OsError{ENOMEM});
    }
    return std::unexpected(zel_platform::OsError{EINVAL});
  };
  EXPECT_FAILS_WITH(device.attach_buffer(1, memory, 4096),
                    "attach host buffer: Cannot allocate memory (os error 12)");
  device.detach_buffer(1);  // a failed detach is ignored
}

TEST_F(DeviceTest, BufferAttachmentDetachesOnDestruction) {
  const Device device = open_device();
  auto buffer = HostBuffer::create(8192);
  ASSERT_OK(buffer);
  {
    auto attachment = BufferAttachment::create(device, 0, buffer->data(), buffer->size());
    ASSERT_OK(attachment);
    EXPECT_EQ(card->attached.count(0), 1U);
    // Moving the attachment leaves the moved-from object with nothing to detach.
    BufferAttachment moved = std::move(*attachment);
    EXPECT_EQ(moved.index(), 0U);
  }
  EXPECT_TRUE(card->attached.empty());
  // Exactly one detach: the moved-from guard does nothing.
  std::size_t detaches = 0;
  for (const auto& call : card->ioctls) {
    detaches += call.request == ioctl::detach_host_buffer ? 1 : 0;
  }
  EXPECT_EQ(detaches, 1U);
  EXPECT_FAILS_WITH(BufferAttachment::create(device, 0, buffer->data(), 0),
                    "invalid device data: empty host buffer");
}

TEST(HostBufferTest, IsZeroedAndRejectsEmptySize) {
  auto buffer = HostBuffer::create(10000);
  ASSERT_OK(buffer);
  EXPECT_EQ(buffer->size(), 10000U);
  // The buffer starts on a 4096-byte boundary, even though 10000 is not a multiple of it.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 4096, 0U);
  const auto bytes = buffer->bytes_mut();
  EXPECT_EQ(bytes.size(), 10000U);
  for (const std::uint8_t b : bytes) {
    ASSERT_EQ(b, 0);
  }
  bytes[9999] = 1;
  // The move keeps the contents, as the byte written through the old handle shows.
  HostBuffer moved = std::move(*buffer);
  EXPECT_EQ(moved.bytes_mut()[9999], 1);
  EXPECT_FAILS_WITH(HostBuffer::create(0),
                    "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST(HostBufferTest, EveryPageIsResidentFromTheStart) {
  // Small and large (the transport's size, eligible for huge pages).
  for (const std::uint64_t size : {std::uint64_t{3 * 4096 + 1}, std::uint64_t{0x2842000}}) {
    auto buffer = HostBuffer::create(size);
    ASSERT_OK(buffer);
    // Pages are counted by rounding up, so 3 * 4096 + 1 bytes gives 4 pages and 0x2842000 bytes
    // gives 10306.
    const std::size_t pages = (size + 4095) / 4096;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(::mincore(buffer->data(), size, resident.data()), 0);
    // mincore sets the low bit of each page's entry when that page is resident, and every page
    // must have it.
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](auto r) { return (r & 1) != 0; }),
              static_cast<std::ptrdiff_t>(pages));
    const auto bytes = buffer->bytes_mut();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace zel_driver
