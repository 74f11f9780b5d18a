// The host exchange session. Every wait is an HSP wait for 0 with a 10 s limit;
// only the last wait of each phase is wrapped with the call's context.

#include "zel_driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "zel_driver/registers.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"

namespace zel_driver {
namespace {

constexpr std::string_view target = "zel_driver";
constexpr std::chrono::seconds hsp_timeout{10};

/// One slice checked against its page and the storage: where its bytes lie in
/// the storage and in the call's byte image.
struct SliceSpan {
  // The page's offset in the arena plus the slice's offset inside that page.
  std::uint64_t storage_offset;
  // Offset of the slice in the call's input or output image.
  std::uint64_t file_offset;
  std::uint64_t size;
};

/// The end of the call's byte image: the largest file_offset + size.
[[nodiscard]] std::expected<std::uint64_t, DriverError> image_length(
    const std::vector<zel_package::HostSlice>& slices) {
  // Starts at 0, so a call with no slices has an empty image; gaps and overlaps between slices are
  // not checked. E.g. slices at (0, 8) and (16, 4) give a length of 20.
  std::uint64_t length = 0;
  for (const zel_package::HostSlice& slice : slices) {
    const auto end = zel_platform::checked_add(slice.file_offset, slice.size);
    if (!end.has_value()) {
      return std::unexpected(DriverError::invalid("host slice file range overflows"));
    }
    length = std::max(length, *end);
  }
  return length;
}

/// Resolves every slice before any byte moves: its page must exist, the slice
/// must lie inside the page and the page inside the storage.
[[nodiscard]] std::expected<std::vector<SliceSpan>, DriverError> resolve_slices(
    std::uint64_t storage_size, const HostPageMap& pages,
    const std::vector<zel_package::HostSlice>& slices, std::string_view missing_page) {
  // The function returns at the first bad slice, so the caller gets either every span or none.
  std::vector<SliceSpan> spans;
  spans.reserve(slices.size());
  for (const zel_package::HostSlice& slice : slices) {
    const auto found = pages.find(slice.page);
    if (found == pages.end()) {
      return std::unexpected(DriverError::invalid(std::string(missing_page)));
    }
    const HostPageRange& range = found->second;
    const auto slice_end = zel_platform::checked_add(slice.page_offset, slice.size);
    const auto page_end = zel_platform::checked_add(range.offset, range.size);
    // Both sums are overflow-checked; once they pass, range.offset + page_offset + size also fits
    // in the storage. E.g. a 4096-byte page with page_offset 4090 and size 8 ends at 4098 and is
    // refused.
    if (!slice_end.has_value() || *slice_end > range.size || !page_end.has_value() ||
        *page_end > storage_size) {
      return std::unexpected(
          DriverError::invalid(fmt::format("host slice outside page {}", slice.page)));
    }
    spans.push_back({range.offset + slice.page_offset, slice.file_offset, slice.size});
  }
  return spans;
}

}  // namespace

std::expected<void, DriverError> copy_input(std::span<std::uint8_t> storage,
                                            const HostPageMap& pages,
                                            const zel_package::HostCall& call,
                                            std::span<const std::uint8_t> input) {
  const std::uint64_t expected = ZEL_TRY(image_length(call.inputs));
  // The input must be exactly as long as the furthest slice end, not merely at least that long.
  if (input.size() != expected) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
  }
  const auto spans =
      ZEL_TRY(resolve_slices(storage.size(), pages, call.inputs, "missing input page"));
  for (const SliceSpan& span : spans) {
    // Spans are copied in order, so where two slices map to the same storage bytes, the later one
    // wins.
    std::memcpy(storage.data() + span.storage_offset, input.data() + span.file_offset, span.size);
  }
  return {};
}

std::expected<void, DriverError> poison_output(std::span<std::uint8_t> storage,
                                               const HostPageMap& pages,
                                               const zel_package::HostCall& call) {
  // Called only for its overflow check on the output slices; the length itself is not needed here.
  ZEL_TRY(image_length(call.outputs));
  const auto spans =
      ZEL_TRY(resolve_slices(storage.size(), pages, call.outputs, "missing output page"));
  for (const SliceSpan& span : spans) {
    // Output bytes the device does not write then read back as output_poison rather than as
    // leftovers from an earlier call.
    std::memset(storage.data() + span.storage_offset, output_poison, span.size);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, DriverError> copy_output(
    std::span<const std::uint8_t> storage, const HostPageMap& pages,
    const zel_package::HostCall& call) {
  const std::uint64_t length = ZEL_TRY(image_length(call.outputs));
  const auto spans =
      ZEL_TRY(resolve_slices(storage.size(), pages, call.outputs, "missing output page"));
  // Bytes of the image that no output slice covers stay zero in the result.
  std::vector<std::uint8_t> result(length, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const SliceSpan& span : spans) {
    std::memcpy(result.data() + span.file_offset, storage.data() + span.storage_offset, span.size);
  }
  return result;
}

std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            zel_package::HostExchange protocol) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // Offsets are rounded with the mask alignment - 1, which works only for a positive power of two.
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto alignment = static_cast<std::uint64_t>(page_size);
  HostPageMap pages;
  std::uint64_t storage_size = 0;
  for (const zel_package::HostPage& page : protocol.pages) {
    const auto rounded = zel_platform::checked_add(storage_size, alignment - 1);
    if (!rounded.has_value()) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    // Rounds the arena end up to the page size; with 4096-byte pages, an end of 5000 becomes (5000
    // + 4095) & ~4095 = 8192.
    const std::uint64_t offset = *rounded & ~(alignment - 1);
    const auto end = zel_platform::checked_add(offset, page.size);
    if (!end.has_value()) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    // A repeated page index keeps the later range, while the earlier one still takes up space in
    // the arena.
    pages.insert_or_assign(page.index, HostPageRange{offset, page.size});
    storage_size = *end;
  }
  // At least one byte is allocated, so a protocol with no pages still gets a buffer.
  HostBuffer storage = ZEL_TRY(HostBuffer::create(std::max<std::uint64_t>(storage_size, 1)));
  return HostSession(device, std::move(protocol), std::move(storage), std::move(pages));
}

// Nulling other's device keeps its destructor from detaching the pages this session now owns.
HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::move(other.write_jitter_)) {}

HostSession::~HostSession() {
  if (device_ != nullptr) {
    detach_attached_pages();
  }
}

void HostSession::detach_attached_pages() {
  // Pages are detached in the reverse of their attach order.
  for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index) {
    device_->detach_buffer(*index);
  }
  attached_pages_.clear();
}

void HostSession::set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay) {
  // A zero or negative max_delay turns the jitter off.
  if (max_delay.count() <= 0) {
    write_jitter_.reset();
    return;
  }
  write_jitter_ = HostWriteJitter{zel_platform::WyRand(seed), max_delay};
}

void HostSession::delay_host_write() {
  if (!write_jitter_.has_value()) {
    return;
  }
  const auto max_micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(write_jitter_->max_delay).count());
  // The delay is drawn in whole microseconds from 0 to max_delay inclusive; a max_delay of 1500 ns
  // truncates to 1, and anything under 1 µs always gives 0.
  const std::uint64_t delay_micros = write_jitter_->rng.between_inclusive(0, max_micros);
  ZEL_TRACE(target, "delaying host synchronization write", {"delay_micros", delay_micros});
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(delay_micros)));
}

std::expected<void, DriverError> HostSession::acknowledge_device() {
  delay_host_write();
  // The waits that follow expect the device to set the handshake mark back to 0.
  return device_->write_sync_mark(registers::hsp_handshake, 1);
}

std::expected<void, DriverError> HostSession::attach() {
  ZEL_INFO(target, "attaching host exchange pages", {"pages", protocol_.attach_order.size()});
  ZEL_TRY(device_->detach_all_buffers());
  // Nothing is attached any more, including pages of an earlier attach.
  attached_pages_.clear();
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto found = pages_.find(index);
    if (found == pages_.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    }
    ZEL_TRY(
        device_->write_config(registers::host_buffer_enable, registers::host_buffer_enable_value));
    const HostPageRange& range = found->second;
    // The device is given a pointer into storage_, so the pages must stay attached only while this
    // session owns the buffer.
    auto attached = device_->attach_buffer(index, storage_.data() + range.offset, range.size);
    if (!attached.has_value()) {
      detach_attached_pages();
      return std::unexpected(std::move(attached).error());
    }
    // Records both the order used by detach_attached_pages and the count that invoke_deferred
    // checks.
    attached_pages_.push_back(index);
  }
  return {};
}

std::expected<void, DriverError> HostSession::start() {
  ZEL_INFO(target, "starting host exchange session", {"startup_mark", protocol_.startup_mark});
  ZEL_TRY(
      device_->write_config(registers::host_buffer_enable, registers::host_buffer_enable_value));
  delay_host_write();
  // Pages are attached only after the device has cleared the first mark, and the acknowledgement
  // follows the attach.
  ZEL_TRY(device_->set_mark(1));
  ZEL_TRY(device_->wait_mark(registers::hsp_handshake, 0, hsp_timeout));
  ZEL_TRY(attach());
  ZEL_TRY(acknowledge_device());
  ZEL_TRY(device_->wait_mark(registers::hsp_handshake, 0, hsp_timeout));
  ZEL_INFO(target, "host exchange session started");
  return {};
}

std::expected<zel_package::HostCall, DriverError> HostSession::prepare(
    std::string_view name, std::span<const std::uint8_t> input) {
  const auto found =
      std::find_if(protocol_.calls.begin(), protocol_.calls.end(),
                   [&](const zel_package::HostCall& call) { return call.name == name; });
  if (found == protocol_.calls.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  // A copy is returned so the caller can hand it to collect once the handshake is done.
  zel_package::HostCall call = *found;
  const std::span<std::uint8_t> storage = storage_.bytes_mut();
  // Inputs are copied before outputs are poisoned, so any storage that an input and an output
  // slice share ends up holding output_poison.
  ZEL_TRY(copy_input(storage, pages_, call, input));
  ZEL_TRY(poison_output(storage, pages_, call));
  const auto command_page = pages_.find(protocol_.command_page);
  if (command_page == pages_.end()) {
    return std::unexpected(DriverError::invalid("missing command page"));
  }
  const HostPageRange& range = command_page->second;
  const auto command_end = zel_platform::checked_add<std::uint64_t>(protocol_.command_offset, 4);
  // The four command bytes must fit inside the page, and the page inside the storage; with a
  // 16-byte page, command_offset 12 passes and 13 fails.
  if (!command_end.has_value() || *command_end > range.size ||
      range.offset + range.size > storage.size()) {
    return std::unexpected(DriverError::invalid("command word outside command page"));
  }
  std::uint8_t* word = storage.data() + range.offset + protocol_.command_offset;
  for (std::size_t i = 0; i < 4; ++i) {
    // Stored little-endian regardless of host byte order: command 0x11223344 becomes the bytes 44
    // 33 22 11.
    word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return call;
}

std::expected<void, DriverError> HostSession::drive_handshake(const zel_package::HostCall& call) {
  ZEL_INFO(target, "invoking host exchange call", {"call", call.name}, {"command", call.command},
           {"phases", call.phases});
  // Each phase waits for the device to clear the mark, acknowledges, and waits again; a call with
  // zero phases performs no handshake.
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    ZEL_TRY(device_->wait_mark(registers::hsp_handshake, 0, hsp_timeout));
    ZEL_TRY(acknowledge_device());
    if (auto done = device_->wait_mark(registers::hsp_handshake, 0, hsp_timeout);
        !done.has_value()) {
      return std::unexpected(DriverError::timeout(fmt::format(
          "host call {} phase {}/{}: {}", call.name, phase, call.phases, done.error().display())));
    }
  }
  return {};
}

std::expected<zel_package::HostCall, DriverError> HostSession::invoke_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  // The counts match only after attach has attached every page in attach_order, so this rejects
  // calls before start or after a failed attach.
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  zel_package::HostCall call = ZEL_TRY(prepare(name, input));
  ZEL_TRY(drive_handshake(call));
  return call;
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(
    const zel_package::HostCall& call) const {
  // Reads through the same arena that prepare filled, so it must follow invoke_deferred for the
  // same call to return that call's outputs.
  return copy_output(storage_.bytes_mut(), pages_, call);
}

}  // namespace zel_driver
