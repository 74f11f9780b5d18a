// The device handle: opening and bring-up, ioctls, checked register access, the
// HSP mark writes and waits, the autoloader wait, configuration replay and the
// host-buffer registration. Every wait polls with 100 µs sleeps against a
// deadline on the monotonic clock.

#include "zel_driver/device.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zel_driver/registers.hpp"
#include "zel_driver/wait.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"

namespace zel_driver {
namespace {

constexpr std::string_view target = "zel_driver";
// The highest 4-aligned offset whose four bytes still lie inside the window: 0x80000 - 4 = 0x7FFFC
// passes check_offset, 0x80000 fails.
constexpr std::uint32_t last_register_offset = window_size - 4;
// First word of the ICU reset mailbox request; initialize checks only that the response's upper 16
// bits match this word's upper 16 bits.
constexpr std::uint32_t icu_reset_request = 0x4078020E;

}  // namespace

// Blocks every signal for the calling thread only; threads it creates afterwards inherit the mask.
// A sigfillset failure goes through io_error, while pthread_sigmask's error code is wrapped
// directly.
std::expected<void, DriverError> block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0) {
    return std::unexpected(io_error("block device interrupt signals"));
  }
  const int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (rc != 0) {
    // pthread_sigmask reports its error as the return value, not in errno.
    return std::unexpected(
        DriverError::io("block device interrupt signals", zel_platform::OsError{rc}));
  }
  return {};
}

// Reads a little-endian u32. The bounds test is written as size - offset < 4 rather than offset +
// 4 > size so a huge offset cannot wrap. For a 10-byte span, offset 7 leaves 3 bytes and is
// truncated, and offset 12 is rejected by the first test before the subtraction could underflow.
std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes,
                                                   std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  const std::uint8_t* p = bytes.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8U) |
         (static_cast<std::uint32_t>(p[2]) << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
}

// Rejects a path with a NUL before any port is opened, opens the port, maps the window, then
// issues attach_zel and set_zel_id, both with value 0. Any failure after the map destroys the
// handle, which unmaps and closes.
std::expected<Device, DriverError> Device::open(const std::string& path) {
  ZEL_INFO(target, "opening ZEL device", {"path", path});
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  auto port = open_port(path);
  if (!port.has_value()) {
    return std::unexpected(DriverError::io("open ZEL device", port.error()));
  }
  // The mapping's error is taken before the node is closed, so closing cannot
  // overwrite it.
  if (auto mapped = (*port)->map_window(); !mapped.has_value()) {
    const zel_platform::OsError source = mapped.error();
    // Destroys the port, closing the node, after its mapping error has been copied out.
    port->reset();
    return std::unexpected(DriverError::io("map configuration BAR", source));
  }
  // From here the handle owns the port; an early return releases it.
  Device device(std::move(*port));
  // If this or the next ioctl fails, the returned error destroys `device`, and release unmaps the
  // window before closing the node.
  ZEL_TRY(device.ioctl_value(ioctl::attach_zel, 0, "attach ZEL"));
  ZEL_TRY(device.ioctl_value(ioctl::set_zel_id, 0, "set ZEL ID"));
  ZEL_INFO(target, "ZEL device attached", {"path", path});
  return device;
}

// The self-move check keeps a handle from releasing its own port. Otherwise the current port is
// unmapped and closed before the other's is taken, and the moved-from handle's null port makes its
// destructor do nothing.
Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    port_ = std::move(other.port_);
  }
  return *this;
}

Device::~Device() { release(); }

// Unmaps before destroying the port so the window is never used after close. A null port, after a
// move or an earlier release, makes this a no-op.
void Device::release() noexcept {
  if (port_ != nullptr) {
    port_->unmap_window();
    port_.reset();
  }
}

// Runs in a fixed order: stop monitoring, ICU reset over the mailbox, response check, start
// monitoring, accumulate errors, notify reset, set secondary ID. Because it stops at the first
// failure, a failed reset leaves monitoring stopped.
std::expected<void, DriverError> Device::initialize() const {
  ZEL_INFO(target, "initializing ZEL device");
  ZEL_TRY(ioctl_value(ioctl::stop_monitoring, 0, "stop monitoring"));
  MailboxMessage request;
  request.words[0] = icu_reset_request;
  const MailboxMessage response = ZEL_TRY(mailbox(request));
  if ((response.words[0] >> 16U) != (request.words[0] >> 16U)) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }
  ZEL_TRY(ioctl_value(ioctl::start_monitoring, 0, "start monitoring"));
  ZEL_TRY(ioctl_value(ioctl::accumulate_errors, 0, "accumulate errors"));
  ZEL_TRY(ioctl_value(ioctl::notify_reset, 0, "notify reset"));
  std::uint32_t secondary_id = 0;
  // The ioctl receives the address of this local zero, so the driver reads it while it is still in
  // scope.
  ZEL_TRY(ioctl_pointer(ioctl::set_secondary_zel_id, &secondary_id, "set secondary ZEL ID"));
  ZEL_INFO(target, "ZEL device initialized");
  return {};
}

std::expected<void, DriverError> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                                     std::string_view operation) const {
  // The port's OS error is kept as the cause and labelled with `operation`.
  if (auto done = port_->ioctl(request, value); !done.has_value()) {
    return std::unexpected(DriverError::io(operation, done.error()));
  }
  return {};
}

std::expected<void, DriverError> Device::ioctl_pointer(std::uint64_t request, void* record,
                                                       std::string_view operation) const {
  // Passes the record's address as the integer argument; the record only has to outlive this
  // synchronous call.
  return ioctl_value(request, reinterpret_cast<std::uintptr_t>(record), operation);
}

// Both messages live on this frame for the whole ioctl. The response starts all zero from its
// default, and the driver fills it before success is returned.
std::expected<MailboxMessage, DriverError> Device::mailbox(MailboxMessage request) const {
  MailboxMessage response;
  MailboxArgument argument{reinterpret_cast<std::uintptr_t>(&request),
                           reinterpret_cast<std::uintptr_t>(&response)};
  ZEL_TRY(ioctl_pointer(ioctl::icu_mailbox, &argument, "ICU mailbox transaction"));
  return response;
}

std::expected<void, DriverError> Device::check_offset(std::uint32_t offset) {
  // Enforces the rule that port read32/write32 rely on: only 4-aligned offsets up to 0x7FFFC.
  if (offset % 4 != 0 || offset > last_register_offset) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

std::expected<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) const {
  ZEL_TRY(check_offset(offset));
  return port_->read32(offset);
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset,
                                                      std::uint32_t value) const {
  ZEL_TRY(check_offset(offset));
  port_->write32(offset, value);
  return {};
}

std::expected<void, DriverError> Device::write_sync_mark(std::uint32_t register_offset,
                                                         std::uint32_t mark) const {
  // Marks fit the registers' low 16 bits, so the range is 0 to 0xFFFF; 0x10000 is rejected before
  // anything is written.
  if (mark > 0xFFFF) {
    return std::unexpected(DriverError::invalid("HSP mark out of range"));
  }
  if (register_offset != registers::hsp_mark && register_offset != registers::hsp_handshake) {
    return std::unexpected(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", register_offset)));
  }
  ZEL_TRY(write_config(register_offset, mark));
  // The value read back is discarded; only a failing read is reported.
  ZEL_TRY(read_config(register_offset));
  return {};
}

std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  return write_sync_mark(registers::hsp_mark, mark);
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t register_offset,
                                                   std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) const {
  ZEL_TRACE(target, "waiting for HSP mark", {"register", zel_platform::hex_field(register_offset)},
            {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  // With a zero or negative timeout the deadline is now, so the loop makes exactly one read before
  // timing out.
  const auto deadline = deadline_after(timeout);
  while (true) {
    // Only the low 16 bits are compared, so upper register bits never affect a match.
    const std::uint32_t observed = ZEL_TRY(read_config(register_offset)) & 0xFFFFU;
    if (observed == expected) {
      ZEL_TRACE(target, "observed HSP mark", {"register", zel_platform::hex_field(register_offset)},
                {"observed", observed});
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(DriverError::timeout(fmt::format(
          "HSP register 0x{:x}: expected {}, observed {}", register_offset, expected, observed)));
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

std::expected<void, DriverError> Device::clear_host_sync_marks() const {
  // Clears the mark register, then the handshake register, checking each read-back's low 16 bits
  // before moving on. The first one that stays nonzero stops the loop with the second register
  // untouched.
  for (const std::uint32_t reg : {registers::hsp_mark, registers::hsp_handshake}) {
    ZEL_TRY(write_config(reg, 0));
    const std::uint32_t observed = ZEL_TRY(read_config(reg)) & 0xFFFFU;
    if (observed != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, observed)));
    }
  }
  return {};
}

std::expected<void, DriverError> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  const auto deadline = deadline_after(timeout);
  while (true) {
    // Polls until bit 0x100 clears. A control value of 0x104 is still busy; 0x004 is done.
    const std::uint32_t control = ZEL_TRY(read_config(registers::autoloader_control));
    if ((control & registers::autoloader_busy) == 0) {
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(DriverError::timeout("hardware autoloader"));
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

// Image layout: configuration_magic, a u32 count at byte 8, then count pairs of u32 offset and
// value starting at byte 12. A count of 3 requires exactly 12 + 24 = 36 bytes. Each write goes
// through write_config, so a bad offset stops the replay with earlier writes already applied.
std::expected<void, DriverError> Device::replay_configuration(
    std::span<const std::uint8_t> image) const {
  if (image.size() < 12 ||
      std::memcmp(image.data(), configuration_magic.data(), configuration_magic.size()) != 0) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  const std::uint32_t count = ZEL_TRY(read_u32(image, 8));
  ZEL_INFO(target, "replaying device configuration", {"register_writes", count});
  // 12 + 8 * count cannot overflow 64 bits for a 32-bit count.
  const std::uint64_t expected_size = 12 + 8 * static_cast<std::uint64_t>(count);
  if (image.size() != expected_size) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  std::uint64_t skipped = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t offset = ZEL_TRY(read_u32(image, 12 + 8 * i));
    const std::uint32_t value = ZEL_TRY(read_u32(image, 16 + 8 * i));
    // HSP writes in the image are counted and skipped. Both HSP registers are then zeroed by
    // clear_host_sync_marks after all other writes.
    if (offset == registers::hsp_mark || offset == registers::hsp_handshake) {
      ++skipped;
      continue;
    }
    ZEL_TRY(write_config(offset, value));
  }
  ZEL_TRY(clear_host_sync_marks());
  ZEL_DEBUG(target, "discarded captured HSP protocol writes",
            {"skipped_host_sync_writes", skipped});
  return {};
}

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t index, void* address,
                                                       std::uint64_t size) const {
  // The record's size field is 32 bits, so the size must be between 1 and 0xFFFFFFFF. The
  // 0x2842000-byte transport fits.
  if (size > 0xFFFFFFFFULL) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) {
    return std::unexpected(DriverError::invalid("empty host buffer"));
  }
  AttachBufferData data{index, static_cast<std::uint32_t>(size),
                        reinterpret_cast<std::uintptr_t>(address)};
  return ioctl_pointer(ioctl::attach_host_buffer, &data, "attach host buffer");
}

// Deliberately reports nothing, so destructors and move assignments can call it unconditionally.
void Device::detach_buffer(std::uint32_t index) const {
  // The driver's answer does not matter: the index is no longer used either way.
  (void)port_->ioctl(ioctl::detach_host_buffer, index);
}

// Unlike detach_buffer, a failure here is returned to the caller.
std::expected<void, DriverError> Device::detach_all_buffers() const {
  return ioctl_value(ioctl::detach_all_host_buffers, 0, "detach all host buffers");
}

// HostBuffer

std::expected<HostBuffer, DriverError> HostBuffer::create(std::uint64_t size) {
  // An anonymous mapping starts zero-filled. The mapping's size is passed straight to mmap.
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    return std::unexpected(io_error("allocate pinned host buffer"));
  }
  // Wrapping the mapping right away means any later early return unmaps it through the destructor.
  HostBuffer buffer(static_cast<std::uint8_t*>(base), size);
  // Huge pages where the system grants them: populating and unmapping the
  // loader's 42 MB transport then costs far less than with 4 KiB pages. Only
  // a hint, so its failure changes nothing.
  (void)::madvise(base, size, MADV_HUGEPAGE);
  // Every page resident from the start. An anonymous mapping is zero-filled,
  // so populating it leaves nothing to clear.
  if (::madvise(base, size, MADV_POPULATE_WRITE) != 0) {
    // EINVAL is taken as the populate advice being unknown to the kernel. Any other failure
    // returns an error, and `buffer` unmaps on the way out.
    if (errno != EINVAL) {
      return std::unexpected(io_error("allocate pinned host buffer"));
    }
    // A kernel without the populate advice: fault each page in by hand.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // One volatile store per system page faults each page in. A 0x2842000-byte buffer with
    // 4096-byte pages takes 0x2842 stores, and a partial last page is still touched.
    for (std::uint64_t offset = 0; offset < size; offset += page) {
      static_cast<volatile std::uint8_t*>(base)[offset] = 0;
    }
  }
  return buffer;
}

// The source is left null with size 0, so its destructor skips munmap.
HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// The current mapping is unmapped before the other's is taken; the self-move check keeps it from
// unmapping itself.
HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) {
      ::munmap(data_, size_);
    }
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
  }
}

// BufferAttachment

std::expected<BufferAttachment, DriverError> BufferAttachment::create(const Device& device,
                                                                      std::uint32_t index,
                                                                      void* address,
                                                                      std::uint64_t size) {
  // Only a successful attach produces an object, so each live BufferAttachment stands for an index
  // the driver accepted and will detach when it is destroyed.
  ZEL_TRY(device.attach_buffer(index, address, size));
  return BufferAttachment(device, index);
}

// A null device in the source marks it as owning no index.
BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

// The currently held index is detached before the other's is taken over; the source is left with a
// null device.
BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    if (device_ != nullptr) {
      device_->detach_buffer(index_);
    }
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

BufferAttachment::~BufferAttachment() {
  if (device_ != nullptr) {
    // Detaches through the device that attached the index, ignoring the driver's answer.
    device_->detach_buffer(index_);
  }
}

}  // namespace zel_driver
