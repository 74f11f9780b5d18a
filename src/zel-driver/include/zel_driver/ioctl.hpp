#pragma once
// The kernel driver's ioctl interface: request numbers (type 0xED) and the
// records passed by pointer. Both the kernel-driver port and any emulated card
// behind the driver port decode requests with these definitions.
//
// Every ioctl carries one argument, either a plain value or the address of one
// of the records below (passed as the integer value of the pointer). A return of
// 0 is success; anything else is a failure with the operating-system error of
// the call.
//
// Host-buffer attach: the argument points to an AttachBufferData whose `address`
// is the start of page-aligned, pinned, populated host memory of `size` bytes.
// From a successful attach until its index is detached (singly, or by the
// detach-all request) the device reads and writes that memory directly at that
// address; the host never copies it anywhere. A new attach under an index that is
// still attached replaces it.
//
// Mailbox: the argument points to a MailboxArgument; `sent` holds the address of
// the request message (read by the driver), `received` the address of the
// response message (written by the driver before the call returns 0; the caller
// zeroes it first).

#include <array>
#include <cstddef>
#include <cstdint>

namespace zel_driver::ioctl {

inline constexpr std::uint64_t attach_zel = 0xC008ED0A;               // value 0
inline constexpr std::uint64_t set_zel_id = 0xC008ED0E;               // value 0
inline constexpr std::uint64_t stop_monitoring = 0x0000ED22;          // value 0
inline constexpr std::uint64_t start_monitoring = 0x0000ED23;         // value 0
inline constexpr std::uint64_t accumulate_errors = 0x0000ED24;        // value 0
inline constexpr std::uint64_t notify_reset = 0x4004ED2D;             // value 0
inline constexpr std::uint64_t set_secondary_zel_id = 0x4008ED2F;     // pointer to a u32 holding 0
inline constexpr std::uint64_t icu_mailbox = 0xC008ED1F;              // pointer to MailboxArgument
inline constexpr std::uint64_t attach_host_buffer = 0xC008ED0B;       // pointer to AttachBufferData
inline constexpr std::uint64_t detach_host_buffer = 0xC008ED0C;       // value: the buffer index
inline constexpr std::uint64_t detach_all_host_buffers = 0x0000ED12;  // value 0

}  // namespace zel_driver::ioctl

namespace zel_driver {

/// One ICU mailbox message: five 32-bit words (20 bytes). The default is all zero.
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};

  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};
static_assert(sizeof(MailboxMessage) == 20);

/// The mailbox ioctl's argument (16 bytes): addresses of the request and of the
/// response message.
struct MailboxArgument {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
static_assert(sizeof(MailboxArgument) == 16);

/// The host-buffer attach ioctl's argument (16 bytes).
struct AttachBufferData {
  std::uint32_t index = 0;    // the caller's number for the buffer
  std::uint32_t size = 0;     // bytes, nonzero
  std::uint64_t address = 0;  // start of page-aligned, pinned, populated memory
};
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

}  // namespace zel_driver
