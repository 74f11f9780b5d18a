#pragma once
// The driver port: the narrow interface through which `Device` reaches the
// accelerator. One implementation issues the kernel driver's real calls on a
// device node; others (an emulated card, a recording fake in tests) are plugged
// in through the registration point below, selected by the device path's prefix.
// Nothing in this library knows any implementation but the kernel one.
//
// A port is created open (the factory is the open call) and closes on
// destruction. The register window is mapped once with map_window() and read and
// written as 32-bit little-endian registers at 4-aligned byte offsets below
// window_size; Device validates every offset before it calls read32/write32, so a
// port may assume them valid. Each access is one volatile 32-bit load or store,
// never combined or reordered with another.
//
// ioctl() takes the request number and one argument: a plain value, or the
// address of a record of ioctl.hpp converted to an integer. Records that describe
// host memory (AttachBufferData) carry the virtual address of memory in this
// process; an emulated card reads and writes that memory directly, as a device
// would by DMA, until the index is detached.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "zel_platform/os_error.hpp"

namespace zel_driver {

/// Size of the configuration window (the register BAR): 512 KiB.
inline constexpr std::uint32_t window_size = 0x80000;

/// Flags the kernel-driver port opens the node with: read/write, close-on-exec.
inline constexpr int device_open_flags = 0x80002;

class DriverPort {
 public:
  virtual ~DriverPort() = default;
  DriverPort() = default;
  DriverPort(const DriverPort&) = delete;
  DriverPort& operator=(const DriverPort&) = delete;

  /// One ioctl on the open node. A nonzero return of the call is reported as the
  /// operating-system error of the call.
  [[nodiscard]] virtual std::expected<void, zel_platform::OsError> ioctl(
      std::uint64_t request, std::uint64_t argument) = 0;

  /// Maps the window_size bytes of the register window (offset 0, shared,
  /// read/write). Called once, right after opening.
  [[nodiscard]] virtual std::expected<void, zel_platform::OsError> map_window() = 0;

  /// Unmaps the window when it is mapped; failures are ignored.
  virtual void unmap_window() = 0;

  /// One volatile 32-bit load from the mapped window at `offset`.
  virtual std::uint32_t read32(std::uint32_t offset) = 0;

  /// One volatile 32-bit store to the mapped window at `offset`.
  virtual void write32(std::uint32_t offset, std::uint32_t value) = 0;
};

/// Opens a port on `path` (the full device path, prefix included), or fails with
/// the operating-system error of the open.
using PortFactory = std::function<std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError>(
    const std::string& path)>;

/// Makes every later open of a path that begins with `prefix` (for example
/// "sim:") go through `factory`. A later registration of the same prefix
/// replaces the earlier one. Paths matching no prefix open the kernel driver.
void register_port_factory(std::string prefix, PortFactory factory);

/// Removes the registration of `prefix`, if any.
void unregister_port_factory(const std::string& prefix);

/// Opens `path` through the factory registered for its prefix (the longest
/// matching prefix wins), else through the kernel driver.
[[nodiscard]] std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError> open_port(
    const std::string& path);

/// Opens the device node at `path` with device_open_flags: the kernel-driver port,
/// whose calls are the real open, ioctl, mmap, munmap and close.
[[nodiscard]] std::expected<std::unique_ptr<DriverPort>, zel_platform::OsError> open_kernel_port(
    const std::string& path);

}  // namespace zel_driver
