#pragma once
// Device: the handle on one accelerator. It owns the driver port (the open node
// and its mapped configuration window), issues the driver's ioctls, brings the
// device up, replays a captured configuration image and offers offset-checked
// 32-bit register access, the two HSP registers with their mark writes and waits,
// the autoloader wait, host-buffer registration and the tile debug interface.
//
// Register access does not change the handle itself, so every operation is const;
// the loader and the host session borrow a const Device.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zel_driver/error.hpp"
#include "zel_driver/ioctl.hpp"
#include "zel_driver/port.hpp"

namespace zel_driver {

/// Blocks every signal for the calling thread (added to its blocked set). Run
/// before the device is opened; the signals stay blocked.
[[nodiscard]] std::expected<void, DriverError> block_device_interrupt_signals();

/// The little-endian u32 at `offset` of `bytes`, or Invalid "truncated data".
[[nodiscard]] std::expected<std::uint32_t, DriverError> read_u32(
    std::span<const std::uint8_t> bytes, std::uint64_t offset);

/// Magic of a device configuration image: "ZELCFG1" and a NUL byte.
inline constexpr std::string_view configuration_magic{"ZELCFG1\0", 8};

class Device {
 public:
  /// Opens the node (through the port registered for the path's prefix, else the
  /// kernel driver), maps the window and attaches.
  [[nodiscard]] static std::expected<Device, DriverError> open(const std::string& path);

  Device(Device&& other) noexcept = default;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  /// Unmaps the window and closes the node; failures are ignored.
  ~Device();

  /// Bring-up after opening: monitoring off, ICU reset through the mailbox,
  /// monitoring on, error accumulation, reset notification, secondary id.
  [[nodiscard]] std::expected<void, DriverError> initialize() const;

  /// One ioctl with a plain value; a failure is Io with `operation`.
  [[nodiscard]] std::expected<void, DriverError> ioctl_value(std::uint64_t request,
                                                             std::uint64_t value,
                                                             std::string_view operation) const;
  /// One ioctl with the address of a record; a failure is Io with `operation`.
  [[nodiscard]] std::expected<void, DriverError> ioctl_pointer(std::uint64_t request, void* record,
                                                               std::string_view operation) const;

  /// One ICU mailbox transaction; returns the driver's response.
  [[nodiscard]] std::expected<MailboxMessage, DriverError> mailbox(MailboxMessage request) const;

  /// Accepts a multiple of 4 up to 0x7FFFC; else Invalid "configuration offset 0x{:x}".
  [[nodiscard]] static std::expected<void, DriverError> check_offset(std::uint32_t offset);

  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  [[nodiscard]] std::expected<void, DriverError> write_config(std::uint32_t offset,
                                                              std::uint32_t value) const;

  /// Writes `mark` (at most 0xFFFF) to an HSP register (0x302C or 0x3030) and
  /// reads it back once.
  [[nodiscard]] std::expected<void, DriverError> write_sync_mark(std::uint32_t register_offset,
                                                                 std::uint32_t mark) const;
  /// write_sync_mark on the HSP mark register 0x302C.
  [[nodiscard]] std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  /// Polls every 100 µs until the register's low 16 bits equal `expected`; the
  /// register is read at least once, so a zero timeout still sees a present mark.
  [[nodiscard]] std::expected<void, DriverError> wait_mark(std::uint32_t register_offset,
                                                           std::uint32_t expected,
                                                           std::chrono::nanoseconds timeout) const;
  /// Writes 0 to both HSP registers and checks that each reads back 0.
  [[nodiscard]] std::expected<void, DriverError> clear_host_sync_marks() const;
  /// Polls every 100 µs until the autoloader's busy bit is clear.
  [[nodiscard]] std::expected<void, DriverError> wait_autoloader(
      std::chrono::nanoseconds timeout) const;
  /// Replays a device configuration image, skipping the HSP registers' records,
  /// and leaves both HSP registers at 0.
  [[nodiscard]] std::expected<void, DriverError> replay_configuration(
      std::span<const std::uint8_t> image) const;

  /// Registers `size` bytes of host memory at `address` with the driver under
  /// `index`; the device may then read and write it until it is detached.
  [[nodiscard]] std::expected<void, DriverError> attach_buffer(std::uint32_t index, void* address,
                                                               std::uint64_t size) const;
  /// Detaches `index`; a failure is ignored.
  void detach_buffer(std::uint32_t index) const;
  [[nodiscard]] std::expected<void, DriverError> detach_all_buffers() const;

  // Tile debug interface. Tiles are physical tiles; register r of tile t lies at
  // 0x30000 + t * 64 + r * 4.

  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_debug(
      std::uint16_t physical_tile, std::uint32_t register_index) const;
  [[nodiscard]] std::expected<void, DriverError> write_tile_debug(std::uint16_t physical_tile,
                                                                  std::uint32_t register_index,
                                                                  std::uint32_t value) const;
  /// The 2-bit state of `context` (0 to 15): 0 inactive, 1 running, 2 or 3 stopped.
  /// A context above 15 is Invalid "tile context {} is out of range".
  [[nodiscard]] std::expected<std::uint32_t, DriverError> tile_context_state(
      std::uint16_t physical_tile, std::uint32_t context) const;
  /// Runs one instruction word in a stopped context and waits (100 ms) for it.
  [[nodiscard]] std::expected<void, DriverError> execute_tile_instruction(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t instruction) const;

  using TileOperation = std::function<std::expected<std::uint32_t, DriverError>()>;
  /// Runs `operation` with the context stopped, then restores the run-break mask
  /// and resumes the context if it was stopped here. An already stopped context
  /// (or an inactive one, when `inactive_is_quiescent`) is left untouched.
  [[nodiscard]] std::expected<std::uint32_t, DriverError> with_tile_context(
      std::uint16_t physical_tile, std::uint32_t context, bool inactive_is_quiescent,
      const TileOperation& operation) const;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> with_stopped_tile_context(
      std::uint16_t physical_tile, std::uint32_t context, const TileOperation& operation) const;

  /// The tile-memory word at `address`, read through a context already stopped.
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_word_in_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address) const;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_word_from_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address,
      bool inactive_is_quiescent) const;
  /// Through the supervisor (context 0).
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_word(
      std::uint16_t physical_tile, std::uint32_t address) const;
  /// Through a worker context, without stopping it when it is inactive.
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_word_from_inactive_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address) const;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_program_counter(
      std::uint16_t physical_tile, std::uint32_t context) const;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_tile_worker_status(
      std::uint16_t physical_tile, std::uint32_t context) const;

  /// The port this handle owns (for emulated cards and diagnostics).
  [[nodiscard]] DriverPort& port() const { return *port_; }

 private:
  explicit Device(std::unique_ptr<DriverPort> port) : port_(std::move(port)) {}
  void release() noexcept;
  [[nodiscard]] std::expected<std::uint32_t, DriverError> tile_debug_offset(
      std::uint16_t physical_tile, std::uint32_t register_index) const;

  std::unique_ptr<DriverPort> port_;
};

/// A pinned host buffer: a private anonymous read/write mapping, populated when
/// made and zero-filled. Destroying it unmaps it.
class HostBuffer {
 public:
  /// Maps `size` bytes; a failed mapping (a size of 0 included) is Io
  /// "allocate pinned host buffer".
  [[nodiscard]] static std::expected<HostBuffer, DriverError> create(std::uint64_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  /// The whole buffer as one mutable byte range.
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() const { return {data_, size_}; }

 private:
  HostBuffer(std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

/// Keeps host memory registered with the driver under `index`; destroying it
/// detaches the index. Destroy it before the memory it registered.
class BufferAttachment {
 public:
  /// Device::attach_buffer with the same arguments, then the guard.
  [[nodiscard]] static std::expected<BufferAttachment, DriverError> create(const Device& device,
                                                                           std::uint32_t index,
                                                                           void* address,
                                                                           std::uint64_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  [[nodiscard]] std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}
  const Device* device_;
  std::uint32_t index_;
};

}  // namespace zel_driver
