// The card's register window, the driver ioctls, host buffers and the boot
// sequence: configuration check, autoloader, batches from the transport buffer,
// the execute sentinel.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "exchange_buffers.hpp"
#include "model.hpp"
#include "zel_driver/ioctl.hpp"
#include "zel_platform/events.hpp"
#include "zel_sim_card/configuration.hpp"

namespace zel_sim_card {
namespace {

constexpr std::uint32_t icu_reset_request = 0x4078020E;
constexpr std::uint32_t icu_reset_reply = 0x40780001;
constexpr std::uint32_t icu_wrong_reply = 0x50FF0001;
constexpr std::uint32_t icu_unknown_reply = 0xFFFF0000;
constexpr std::uint32_t max_buffer_index = 0xFFFF;
constexpr std::uint32_t autoloader_busy = 0x100;
constexpr std::uint32_t autoloader_stage_one = 0x100000;
constexpr std::uint32_t descriptor_zone = 0x2000000;
constexpr std::uint32_t descriptor_run = 0x209C000;
constexpr std::uint32_t max_bootloader_words = 1024;
// A transport batch: a table of 64 (offset, frame count) slots, zeros up to
// frames_base, then each tile's 1024-byte frames (a 16-byte header, 992 image
// bytes, sixteen 0xFF bytes).
constexpr std::uint32_t batch_slots = tiles_per_batch;
constexpr std::uint32_t frames_base = 0x1000;
constexpr std::uint32_t frame_bytes = 1024;
constexpr std::uint32_t frame_header_bytes = 16;
constexpr std::uint32_t frame_payload = 992;
constexpr std::uint32_t frame_tail_bytes = frame_bytes - frame_header_bytes - frame_payload;
constexpr std::uint32_t last_frame_flag = 0x08000000;
// An image may end anywhere below memory_end, so the last frame of a tile may
// reach past it; those bytes are the frame's zero padding and are not written.
constexpr std::uint32_t max_tile_frames =
    (memory_end - image_base + frame_payload - 1) / frame_payload;

/// How many payload bytes of frame `f` land inside tile memory.
constexpr std::size_t payload_inside_memory(std::uint32_t f) {
  const std::uint64_t start = image_base + std::uint64_t{f} * frame_payload;
  return start >= memory_end ? 0 : std::min<std::uint64_t>(frame_payload, memory_end - start);
}
// The bootloader's header: magic "ZBL2", header version, image entry, image
// bytes per transport frame.
constexpr std::array<std::uint32_t, 4> bootloader_header = {0x324C425A, 1, image_base,
                                                            frame_payload};

std::uint32_t load_u32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

constexpr std::size_t compare_block_bytes = 4096;

template <std::uint8_t Value>
constexpr std::array<std::uint8_t, compare_block_bytes> filled_block = [] {
  std::array<std::uint8_t, compare_block_bytes> block{};
  block.fill(Value);
  return block;
}();

template <std::uint8_t Value>
bool all_bytes_are(std::span<const std::uint8_t> bytes) {
  // Compared a block at a time against a constant block: memcmp reads the
  // range once at memory speed, which matters for the 42 MB execute sentinel.
  for (std::size_t at = 0; at < bytes.size(); at += compare_block_bytes) {
    const std::size_t length = std::min(compare_block_bytes, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, filled_block<Value>.data(), length) != 0) {
      return false;
    }
  }
  return true;
}

/// Whether every byte of the transport is the execute sentinel 0xFF. The 42 MB
/// were just written by the host and sit in memory, not in cache; a single
/// thread reading them was the slowest step of a simulated boot, so four
/// threads read a quarter each (the caller alone when threads cannot start).
bool is_execute_sentinel(std::span<const std::uint8_t> transport) {
  constexpr std::size_t parts = 4;
  const std::size_t part_bytes = (transport.size() + parts - 1) / parts;
  const auto part = [&](std::size_t index) {
    const std::size_t at = std::min(index * part_bytes, transport.size());
    return transport.subspan(at, std::min(part_bytes, transport.size() - at));
  };
  std::array<bool, parts> filled{};
  try {
    std::vector<std::jthread> readers;
    readers.reserve(parts - 1);
    for (std::size_t index = 1; index < parts; ++index) {
      readers.emplace_back([&, index] { filled[index] = all_bytes_are<0xFF>(part(index)); });
    }
    filled[0] = all_bytes_are<0xFF>(part(0));
  } catch (const std::system_error&) {
    return all_bytes_are<0xFF>(transport);
  }
  return std::ranges::all_of(filled, [](bool part_filled) { return part_filled; });
}

/// A register of one tile's debug interface.
struct TdiRegister {
  std::uint16_t tile;
  std::uint32_t index;  // 0 to 15
};

/// The debug-interface register at a window offset (already masked to the
/// window), if the offset falls in the debug-interface block.
std::optional<TdiRegister> tdi_register(std::uint32_t offset) {
  if (offset < tdi_base || offset >= tdi_end) {
    return std::nullopt;
  }
  const std::uint32_t relative = offset - tdi_base;
  return TdiRegister{static_cast<std::uint16_t>(relative / 64), (relative % 64) / 4};
}

/// Window offsets wrap at the window's size and ignore the two low bits.
std::uint32_t window_offset(std::uint32_t offset) { return offset & (window_words * 4 - 4); }

/// The record an ioctl argument (or a field of one) points to in this process,
/// or nullopt for a null pointer (EFAULT).
template <typename T>
std::optional<T> read_record(std::uint64_t address) {
  if (address == 0) {
    return std::nullopt;
  }
  T record;
  std::memcpy(&record, reinterpret_cast<const void*>(address), sizeof record);
  return record;
}

}  // namespace

// --- TileMemory ------------------------------------------------------------

void TileMemory::write_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t in_page = at & (page_bytes - 1);
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, page_bytes - in_page);
    std::uint8_t*& page = pages_[(at - memory_begin) >> page_shift];
    const std::span<const std::uint8_t> part = bytes.subspan(done, chunk);
    if (page == nullptr && !all_bytes_are<0>(part)) {
      page = store_->take(page_bytes);
    }
    if (page != nullptr) {
      std::memcpy(page + in_page, part.data(), chunk);
    }
    done += chunk;
  }
}

// --- CardState: registers ----------------------------------------------------

CardState::CardState(CardOptions options)
    : options_(std::move(options)),
      window_(window_words, 0),
      tiles_(tile_count),
      covered_(tile_count, 0),
      latency_rng_(options_.seed) {
  for (Tile& tile : tiles_) {
    tile.memory.use_store(page_store_);
  }
}

std::uint32_t CardState::peek_word(std::uint16_t tile, std::uint32_t address) const {
  if (tile >= tile_count || !TileMemory::valid_word(address)) {
    return 0;
  }
  return tiles_[tile].memory.read(address);
}

std::uint32_t CardState::read_register(std::uint32_t offset) {
  advance();
  offset = window_offset(offset);
  if (const std::optional<TdiRegister> tdi = tdi_register(offset)) {
    return read_tdi(tdi->tile, tdi->index);
  }
  return window_[offset / 4];
}

void CardState::write_register(std::uint32_t offset, std::uint32_t value) {
  offset = window_offset(offset);
  if (const std::optional<TdiRegister> tdi = tdi_register(offset)) {
    write_tdi(tdi->tile, tdi->index, value);
    advance();
    return;
  }
  switch (offset) {
    case reg_autoloader_control:
      write_autoloader_control(value);
      break;
    case reg_autoloader_data:
      window_[offset / 4] = value;
      // One word past the largest bootloader is enough to refuse an overlong one.
      if (autoloader_words_.size() <= max_bootloader_words) {
        autoloader_words_.push_back(value);
      }
      break;
    case reg_mark:
    case reg_handshake:
      window_[offset / 4] = value;
      // The captured HSP records were replayed: the host did not skip them.
      if (value == captured_hsp_value) {
        configuration_corrupt_ = true;
      }
      if (offset == reg_mark && boot_ == BootPhase::Loading && (value & 0xFFFF) != 0) {
        take_boot_mark();
      }
      // A new mark or handshake may release a waiting barrier.
      work_ = true;
      break;
    default:
      window_[offset / 4] = value;
      break;
  }
  advance();
}

bool CardState::configuration_complete() const {
  return std::ranges::all_of(required_configuration(), [this](const ConfigRecord& record) {
    return window_[record.offset / 4] == record.value;
  });
}

void CardState::write_autoloader_control(std::uint32_t value) {
  std::uint32_t& control = window_[reg_autoloader_control / 4];
  if (value == 0) {
    autoloader_words_.clear();
    control = 0;
    return;
  }
  control = value;
  if ((value & autoloader_busy) == 0 || options_.faults.autoloader_busy) {
    return;
  }
  const std::uint32_t descriptor = window_[reg_autoloader_descriptor / 4];
  bool accepted = false;
  if ((value & autoloader_stage_one) != 0) {
    // Stage one: the bootloader words have arrived through the data port.
    const std::uint32_t kib = (descriptor >> 10) & 0x7FFF;
    const auto words = static_cast<std::uint32_t>(autoloader_words_.size());
    accepted =
        boot_ == BootPhase::Reset && !configuration_corrupt_ && configuration_complete() &&
        words >= bootloader_header.size() &&
        std::equal(bootloader_header.begin(), bootloader_header.end(), autoloader_words_.begin()) &&
        descriptor == ((kib << 10) | descriptor_zone) && kib >= 1 && kib <= 4 &&
        words == kib * 256 && value == (((words - 1) & 0x3F) | 0x100100);
    if (accepted) {
      bootloader_kib_ = kib;
      boot_ = BootPhase::Staged;
    }
  } else {
    // Stage two: run the bootloader on tile_count tiles.
    const std::uint32_t load_pointer = (bootloader_kib_ * 256 - 1) & 0x3F;
    const std::uint32_t tiles = (value >> 9) + 1;
    accepted = boot_ == BootPhase::Staged && descriptor == (bootloader_kib_ | descriptor_run) &&
               (value & 0x1FF) == (autoloader_busy | load_pointer) && tiles >= 64 && tiles <= 2048;
    if (accepted) {
      expected_tiles_ = tiles;
      boot_ = BootPhase::Loading;
      ZEL_DEBUG(event_target, "bootloader installed", {"tile_count", tiles},
                {"bootloader_bytes", bootloader_kib_ * 1024});
    }
  }
  if (accepted) {
    control = value & ~autoloader_busy;
  }
}

bool CardState::exchange_buffers_operational() const {
  for (std::uint32_t i = 0; i < exchange_buffer_count; ++i) {
    if (window_[xb_address(i) / 4] != xb_operational(i)) {
      return false;
    }
  }
  return (window_[reg_ccsr / 4] & ccsr_exchange_bits) == ccsr_exchange_bits;
}

std::optional<HostBufferView> CardState::host_range(std::uint64_t host_offset,
                                                    std::uint32_t bytes) const {
  const std::uint64_t index = host_offset / 4096;
  const std::uint64_t in_page = host_offset % 4096;
  if (in_page + bytes > 4096 || index > max_buffer_index) {
    return std::nullopt;
  }
  const auto found = buffers_.find(static_cast<std::uint32_t>(index));
  if (found == buffers_.end() || in_page + bytes > found->second.size) {
    return std::nullopt;
  }
  return HostBufferView{found->second.data + in_page, bytes};
}

void CardState::take_boot_mark() {
  std::uint32_t& mark = window_[reg_mark / 4];
  if (options_.faults.mark_stuck || (mark & 0xFFFF) != 1) {
    return;
  }
  const auto transport = buffers_.find(0);
  if (transport == buffers_.end()) {
    return;
  }
  const std::span<const std::uint8_t> bytes(transport->second.data, transport->second.size);
  if (bytes.size() >= 4 && load_u32(bytes.data()) == 0xFFFFFFFF) {
    // The execute sentinel: every transport byte is 0xFF.
    if (loaded_tiles_ == 0 || loaded_tiles_ != expected_tiles_ || !is_execute_sentinel(bytes)) {
      return;
    }
    mark = 0;
    boot_ = BootPhase::Running;
    start_supervisors();
    return;
  }
  if (load_batch(bytes)) {
    mark = 0;
  }
}

bool CardState::load_batch(std::span<const std::uint8_t> transport) {
  // The exchange buffers are parked and the CCSR bits cleared while loading.
  if ((window_[reg_ccsr / 4] & ccsr_exchange_bits) != 0) {
    return false;
  }
  for (std::uint32_t i = 0; i < exchange_buffer_count; ++i) {
    if (window_[xb_address(i) / 4] != xb_loading(i)) {
      return false;
    }
  }
  if (transport.size() < frames_base || loaded_tiles_ + batch_slots > expected_tiles_ ||
      !all_bytes_are<0>(transport.subspan(batch_slots * 8, frames_base - batch_slots * 8))) {
    return false;
  }
  struct Slot {
    std::uint32_t offset;
    std::uint32_t frames;
    std::uint32_t tile;
  };
  std::array<Slot, batch_slots> slots{};
  std::uint64_t cursor = frames_base;
  std::vector<std::uint8_t> seen(tile_count, 0);
  for (std::uint32_t s = 0; s < batch_slots; ++s) {
    Slot& slot = slots[s];
    slot.offset = load_u32(transport.data() + 8 * s);
    slot.frames = load_u32(transport.data() + 8 * s + 4);
    const std::uint64_t end = cursor + std::uint64_t{slot.frames} * frame_bytes;
    if (slot.offset != cursor || slot.frames == 0 || end > transport.size() ||
        slot.frames > max_tile_frames) {
      return false;
    }
    for (std::uint32_t f = 0; f < slot.frames; ++f) {
      const std::uint8_t* frame = transport.data() + cursor + std::uint64_t{f} * frame_bytes;
      const std::uint32_t number = load_u32(frame);
      const std::uint32_t tile = load_u32(frame + 4);
      const std::uint32_t flags = load_u32(frame + 8);
      const std::uint32_t zero = load_u32(frame + 12);
      if (f == 0) {
        slot.tile = tile;
      }
      if (number != f || tile != slot.tile || tile >= tile_count ||
          flags != (f + 1 == slot.frames ? last_frame_flag : 0) || zero != 0 ||
          !all_bytes_are<0xFF>(
              std::span(frame + frame_header_bytes + frame_payload, frame_tail_bytes)) ||
          !all_bytes_are<0>(std::span(frame + frame_header_bytes, frame_payload)
                                .subspan(payload_inside_memory(f)))) {
        return false;
      }
    }
    if (seen[slot.tile] != 0 || tiles_[slot.tile].loaded) {
      return false;
    }
    seen[slot.tile] = 1;
    cursor = end;
  }
  for (const Slot& slot : slots) {
    Tile& tile = tiles_[slot.tile];
    // The words stage one accepted, taken from the constant rather than the
    // data port, which the host may have reset since.
    for (std::uint32_t i = 0; i < bootloader_header.size(); ++i) {
      tile.memory.write(memory_begin + 4 * i, bootloader_header[i]);
    }
    for (std::uint32_t f = 0; f < slot.frames; ++f) {
      const std::uint8_t* frame = transport.data() + slot.offset + std::uint64_t{f} * frame_bytes;
      tile.memory.write_bytes(image_base + f * frame_payload,
                              std::span(frame + frame_header_bytes, payload_inside_memory(f)));
    }
    tile.loaded = true;
  }
  loaded_tiles_ += batch_slots;
  ZEL_DEBUG(event_target, "loaded tile batch", {"batch", loaded_groups() - 1},
            {"first_tile", slots[0].tile}, {"transport_bytes", cursor});
  return true;
}

// --- CardState: ioctls -------------------------------------------------------

std::expected<void, zel_platform::OsError> CardState::ioctl(std::uint64_t request,
                                                            std::uint64_t argument) {
  auto fail = [](int code) { return std::unexpected(zel_platform::OsError{code}); };
  if (request == zel_driver::ioctl::attach_zel) {
    if (argument != 0) {
      return fail(EINVAL);
    }
    attached_ = true;
    return {};
  }
  if (!attached_) {
    return fail(ENODEV);
  }
  switch (request) {
    case zel_driver::ioctl::set_zel_id:
    case zel_driver::ioctl::stop_monitoring:
    case zel_driver::ioctl::start_monitoring:
    case zel_driver::ioctl::accumulate_errors:
    case zel_driver::ioctl::notify_reset:
    case zel_driver::ioctl::detach_all_host_buffers:
      if (argument != 0) {
        return fail(EINVAL);
      }
      if (request == zel_driver::ioctl::detach_all_host_buffers) {
        buffers_.clear();
      }
      return {};
    case zel_driver::ioctl::set_secondary_zel_id: {
      const std::optional<std::uint32_t> id = read_record<std::uint32_t>(argument);
      if (!id) {
        return fail(EFAULT);
      }
      return *id == 0 ? std::expected<void, zel_platform::OsError>{} : fail(EINVAL);
    }
    case zel_driver::ioctl::icu_mailbox: {
      const auto mailbox = read_record<zel_driver::MailboxArgument>(argument);
      if (!mailbox || mailbox->received == 0) {
        return fail(EFAULT);
      }
      const auto sent = read_record<zel_driver::MailboxMessage>(mailbox->sent);
      if (!sent) {
        return fail(EFAULT);
      }
      zel_driver::MailboxMessage reply;
      if (sent->words[0] == icu_reset_request) {
        reply.words[0] = options_.faults.icu_reply ? icu_wrong_reply : icu_reset_reply;
      } else {
        reply.words[0] = icu_unknown_reply;
      }
      std::memcpy(reinterpret_cast<void*>(mailbox->received), &reply, sizeof reply);
      return {};
    }
    case zel_driver::ioctl::attach_host_buffer: {
      const auto record = read_record<zel_driver::AttachBufferData>(argument);
      if (!record) {
        return fail(EFAULT);
      }
      const zel_driver::AttachBufferData& data = *record;
      if (options_.faults.attach_fails) {
        return fail(ENOMEM);
      }
      if (data.index > max_buffer_index || data.size == 0 || data.address == 0 ||
          data.address % 4096 != 0 || data.address + data.size < data.address) {
        return fail(EINVAL);
      }
      if (window_[reg_host_buffers / 4] != 0x800) {
        return fail(EPERM);
      }
      buffers_[data.index] =
          HostBufferView{reinterpret_cast<std::uint8_t*>(data.address), data.size};
      return {};
    }
    case zel_driver::ioctl::detach_host_buffer:
      if (argument > max_buffer_index ||
          buffers_.erase(static_cast<std::uint32_t>(argument)) == 0) {
        return fail(EINVAL);
      }
      return {};
    default:
      return fail(ENOTTY);
  }
}

// --- Card ----------------------------------------------------------------------

Card::Card(CardOptions options) : state_(std::make_unique<CardState>(std::move(options))) {}
Card::~Card() {
  if (state_) {
    const CardStats stats = state_->stats();
    ZEL_DEBUG(event_target, "simulated card released", {"instructions", stats.instructions},
              {"exchange_cycles", stats.exchange_cycles}, {"exchange_words", stats.exchange_words},
              {"host_to_tile_bytes", stats.host_to_tile_bytes},
              {"tile_to_host_bytes", stats.tile_to_host_bytes});
  }
}
Card::Card(Card&&) noexcept = default;
Card& Card::operator=(Card&&) noexcept = default;

std::uint32_t Card::read_register(std::uint32_t offset) { return state_->read_register(offset); }
void Card::write_register(std::uint32_t offset, std::uint32_t value) {
  state_->write_register(offset, value);
}
std::expected<void, zel_platform::OsError> Card::ioctl(std::uint64_t request,
                                                       std::uint64_t argument) {
  return state_->ioctl(request, argument);
}
CardStats Card::stats() const { return state_->stats(); }
std::uint32_t Card::peek_word(std::uint16_t tile, std::uint32_t address) const {
  return state_->peek_word(tile, address);
}
std::vector<std::uint32_t> Card::attached_buffers() const {
  std::vector<std::uint32_t> indices;
  indices.reserve(state_->buffers_.size());
  for (const auto& [index, view] : state_->buffers_) {
    indices.push_back(index);
  }
  return indices;
}

}  // namespace zel_sim_card
