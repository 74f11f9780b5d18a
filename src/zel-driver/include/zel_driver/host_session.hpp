#pragma once
// The host side of the host page protocol. The session lays the protocol's pages
// out in one pinned host buffer (each on a system-page boundary), registers them
// with the driver in the protocol's attach order, performs the start-up
// rendezvous over the two HSP registers and runs host calls: it scatters a call's
// input bytes into the pages, poisons its output areas, writes the command word,
// drives one acknowledgement handshake per phase, and later gathers the outputs.
//
// Every slice is checked against its page, and every page against the storage,
// before any byte is copied, so a malformed description cannot make the session
// read or write outside its buffer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel_driver/device.hpp"
#include "zel_driver/error.hpp"
#include "zel_package/application.hpp"
#include "zel_platform/wyrand.hpp"

namespace zel_driver {

/// Where a host page lies in the session's storage.
struct HostPageRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

using HostPageMap = std::map<std::uint32_t, HostPageRange>;

/// Random delays before host writes to the HSP registers.
struct HostWriteJitter {
  zel_platform::WyRand rng;
  std::chrono::nanoseconds max_delay;
};

/// Byte poisoned into every output area before a call runs.
inline constexpr std::uint8_t output_poison = 0xA5;

/// Copies the call's input bytes into the pages. The input must be exactly as
/// long as the largest file_offset + size of the call's input slices.
[[nodiscard]] std::expected<void, DriverError> copy_input(std::span<std::uint8_t> storage,
                                                          const HostPageMap& pages,
                                                          const zel_package::HostCall& call,
                                                          std::span<const std::uint8_t> input);
/// Fills the call's output areas with output_poison.
[[nodiscard]] std::expected<void, DriverError> poison_output(std::span<std::uint8_t> storage,
                                                             const HostPageMap& pages,
                                                             const zel_package::HostCall& call);
/// Gathers the call's output bytes; bytes no slice covers are 0.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> copy_output(
    std::span<const std::uint8_t> storage, const HostPageMap& pages,
    const zel_package::HostCall& call);

class HostSession {
 public:
  /// Lays out and allocates the page storage; attaches nothing.
  [[nodiscard]] static std::expected<HostSession, DriverError> create(
      const Device& device, zel_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  /// Detaches the attached pages, last attached first, then frees the storage.
  ~HostSession();

  /// A zero (or negative) maximum switches the jitter off; any other value sets a
  /// generator seeded with `seed`.
  void set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay);
  /// Sleeps a random 0 to max_delay whole microseconds when jitter is on.
  void delay_host_write();
  /// The jitter delay, then 1 on the HSP handshake register.
  [[nodiscard]] std::expected<void, DriverError> acknowledge_device();
  /// Registers the pages with the driver in attach order.
  [[nodiscard]] std::expected<void, DriverError> attach();
  /// The start-up rendezvous (which attaches the pages).
  [[nodiscard]] std::expected<void, DriverError> start();
  /// Writes a call's inputs, poisons its outputs and stores its command word.
  [[nodiscard]] std::expected<zel_package::HostCall, DriverError> prepare(
      std::string_view name, std::span<const std::uint8_t> input);
  /// The call's phase handshakes.
  [[nodiscard]] std::expected<void, DriverError> drive_handshake(const zel_package::HostCall& call);
  /// prepare, then drive_handshake; returns the call for a later collect.
  [[nodiscard]] std::expected<zel_package::HostCall, DriverError> invoke_deferred(
      std::string_view name, std::span<const std::uint8_t> input);
  /// The call's output bytes.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> collect(
      const zel_package::HostCall& call) const;

  [[nodiscard]] const zel_package::HostExchange& protocol() const { return protocol_; }
  [[nodiscard]] const HostBuffer& storage() const { return storage_; }
  [[nodiscard]] const HostPageMap& pages() const { return pages_; }
  [[nodiscard]] const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }
  [[nodiscard]] const std::optional<HostWriteJitter>& write_jitter() const { return write_jitter_; }

 private:
  HostSession(const Device& device, zel_package::HostExchange protocol, HostBuffer storage,
              HostPageMap pages)
      : device_(&device),
        protocol_(std::move(protocol)),
        storage_(std::move(storage)),
        pages_(std::move(pages)) {}

  /// Detaches the attached pages, last attached first, and forgets them.
  void detach_attached_pages();

  const Device* device_;
  zel_package::HostExchange protocol_;
  HostBuffer storage_;
  HostPageMap pages_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
};

}  // namespace zel_driver
