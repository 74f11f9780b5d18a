// The loader. A tile image is cut into 1024-byte frames that the secondary
// bootloader copies to the tile from 0x4C010. A batch of 64 tiles is written to
// the transport buffer (a table of (offset, frame count) per slot, then the
// frames), fenced, and handed over by a mark on the HSP mark register; the
// device clears the mark once it has taken the batch. After the last batch, a
// buffer full of 0xFF (the execute sentinel), the execute mark and the initial
// synchronisation mark start the application.

#include "zel_driver/loader.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "zel_driver/elf_segments.hpp"
#include "zel_driver/exchange_buffer.hpp"
#include "zel_driver/registers.hpp"
#include "zel_package/tile_image_layout.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"

namespace zel_driver {
namespace {

constexpr std::string_view target = "zel_driver";
constexpr std::chrono::seconds autoloader_timeout{2};
constexpr std::chrono::seconds hsp_timeout{10};
constexpr std::uint32_t autoloader_zone = 0x2000000;
constexpr std::uint64_t max_loader_tiles = 2048;
// The batch table: (offset, frame count) for each of the 64 slots.
constexpr std::uint64_t table_bytes = 8 * loader_batch_tiles;

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8U);
  out[2] = static_cast<std::uint8_t>(value >> 16U);
  out[3] = static_cast<std::uint8_t>(value >> 24U);
}

std::size_t frame_count(std::size_t image_bytes) {
  return (image_bytes + frame_payload_bytes - 1) / frame_payload_bytes;
}

/// Writes the frames of an image of `size` bytes (nonzero) into `out`
/// (frame_count * 1024 bytes): every payload is zero but for the pieces, which
/// are copied straight into the frames they fall in.
void frame_into(std::uint32_t physical_tile, std::size_t size,
                std::span<const zel_package::TileImagePiece> pieces, std::uint8_t* out) {
  const std::size_t frames = frame_count(size);
  // One memset over all the frames runs at memory speed; one per 992-byte
  // payload costs several times the bytes it writes.
  std::memset(out, 0, frames * frame_bytes);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out + f * frame_bytes;
    put_u32(frame, static_cast<std::uint32_t>(f));
    put_u32(frame + 4, physical_tile);
    put_u32(frame + 8, f + 1 == frames ? last_frame_flag : 0);
    std::memset(frame + 16 + frame_payload_bytes, 0xFF, 16);
  }
  for (const zel_package::TileImagePiece& piece : pieces) {
    std::size_t at = piece.offset;
    std::span<const std::uint8_t> rest = piece.bytes;
    while (!rest.empty()) {
      const std::size_t in_frame = at % frame_payload_bytes;
      const std::size_t length = std::min(frame_payload_bytes - in_frame, rest.size());
      std::memcpy(out + (at / frame_payload_bytes) * frame_bytes + 16 + in_frame, rest.data(),
                  length);
      at += length;
      rest = rest.subspan(length);
    }
  }
}

/// The result of a wait, with a stage text put in front of its failure.
[[nodiscard]] std::expected<void, DriverError> staged(std::expected<void, DriverError> waited,
                                                      std::string stage) {
  if (!waited.has_value()) {
    return std::unexpected(
        DriverError::timeout(fmt::format("{}: {}", stage, waited.error().display())));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) {
    return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  }
  std::vector<std::uint8_t> frames(frame_count(image.size()) * frame_bytes);
  const zel_package::TileImagePiece whole{0, image};
  frame_into(physical_tile, image.size(), std::span(&whole, 1), frames.data());
  return frames;
}

std::expected<Loader, DriverError> Loader::create(const Device& device,
                                                  std::span<const std::uint8_t> bootloader_elf) {
  const std::vector<ProgramSegment> segments = ZEL_TRY(loadable_segments(bootloader_elf));
  std::optional<std::vector<std::uint8_t>> bytes;
  for (const ProgramSegment& segment : segments) {
    if (segment.address != bootloader_address || segment.memory_size == 0) {
      continue;
    }
    if (bytes.has_value()) {
      return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    }
    bytes = ZEL_TRY(segment_file_bytes(bootloader_elf, segment));
  }
  // A segment without file bytes gives the autoloader nothing to take.
  if (!bytes.has_value() || bytes->empty()) {
    return std::unexpected(DriverError::invalid("missing bootloader segment"));
  }
  if (bytes->size() > bootloader_max_bytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  bytes->resize((bytes->size() + frame_bytes - 1) / frame_bytes * frame_bytes, 0);
  return Loader(device, std::move(*bytes));
}

std::expected<void, DriverError> Loader::install_bootloader(std::uint64_t tile_count) const {
  ZEL_DEBUG(target, "installing secondary bootloader", {"tile_count", tile_count},
            {"bootloader_bytes", bootloader_.size()});
  // The count field takes tile_count - 1 shifted left 9; a count that does not
  // fit is refused rather than truncated.
  const auto count_field = tile_count == 0
                               ? std::nullopt
                               : zel_platform::checked_mul<std::uint64_t>(tile_count - 1, 512);
  if (!count_field.has_value() || *count_field > 0xFFFFFFFFULL) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  const auto length = static_cast<std::uint32_t>(bootloader_.size());
  const std::uint32_t kib = length / 1024;
  const std::uint32_t load_pointer = (length / 4 - 1) & 0x3FU;

  const Device& device = *device_;
  ZEL_TRY(device.write_config(registers::autoloader_control, 0));
  for (std::size_t i = 0; i < bootloader_.size() / 4; ++i) {
    const std::uint32_t word = ZEL_TRY(read_u32(bootloader_, 4 * i));
    ZEL_TRY(device.write_config(registers::autoloader_data, word));
    if ((i + 1) % 32 == 0) {
      ZEL_TRY(device.read_config(registers::autoloader_control));
    }
  }
  ZEL_TRY(device.write_config(registers::autoloader_descriptor, (kib << 10U) | autoloader_zone));
  ZEL_TRY(device.write_config(registers::autoloader_control, load_pointer | 0x100100U));
  ZEL_TRY(device.wait_autoloader(autoloader_timeout));
  ZEL_TRY(device.write_config(registers::autoloader_descriptor, kib | 0x209C000U));
  ZEL_TRY(device.write_config(registers::autoloader_control,
                              static_cast<std::uint32_t>(*count_field) | 0x100U | load_pointer));
  ZEL_TRY(device.wait_autoloader(autoloader_timeout));
  return {};
}

std::expected<void, DriverError> Loader::load(const zel_package::Application& app,
                                              std::uint32_t final_mark) const {
  ZEL_TRY(app.validate());
  const std::uint64_t tile_count = app.tiles.size();
  ZEL_INFO(target, "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  if (tile_count == 0 || tile_count % loader_batch_tiles != 0 || tile_count > max_loader_tiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  ZEL_TRY(install_bootloader(tile_count));
  const Device& device = *device_;
  ZEL_TRY(device.write_config(registers::host_buffer_enable, registers::host_buffer_enable_value));

  // Released in reverse order on every path: guard, attachment, buffer.
  HostBuffer transport = ZEL_TRY(HostBuffer::create(transport_bytes));
  const BufferAttachment attachment =
      ZEL_TRY(BufferAttachment::create(device, 0, transport.data(), transport.size()));
  const ExchangeBufferGuard guard = ZEL_TRY(ExchangeBufferGuard::create(device));
  ZEL_TRY(guard.restore_primary());

  const std::span<std::uint8_t> buffer = transport.bytes_mut();
  // A batch's tiles: the layout of each image, its size and where its
  // frames go in the transport.
  struct Placed {
    zel_package::TileImageLayout layout;
    std::size_t image_bytes;
    std::uint64_t offset;
  };
  std::vector<Placed> placed;
  placed.reserve(loader_batch_tiles);
  for (std::uint64_t batch = 0; batch < tile_count / loader_batch_tiles; ++batch) {
    const std::uint64_t first = batch * loader_batch_tiles;
    placed.clear();
    std::uint64_t cursor = transport_frames_offset;
    for (std::uint64_t slot = 0; slot < loader_batch_tiles; ++slot) {
      const zel_package::TileImage& tile = app.tiles[first + slot];
      std::optional<std::uint32_t> lowest;
      for (const zel_package::Segment& segment : tile.segments) {
        lowest = std::min(lowest.value_or(segment.address), segment.address);
      }
      if (lowest != secondary_loader_address) {
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} does not begin at secondary-loader address 0x{:x}",
                        tile.physical_tile, secondary_loader_address)));
      }
      // The image goes straight into its frames rather than through a
      // buffer of its own first: most of it is zero.
      zel_package::TileImageLayout layout = ZEL_TRY(zel_package::tile_image_layout(app, tile));
      const std::size_t image_bytes = std::max<std::size_t>(layout.size, minimum_tile_image_bytes);
      const std::uint64_t length = frame_count(image_bytes) * frame_bytes;
      if (length > buffer.size() - cursor) {
        return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
      }
      placed.push_back({std::move(layout), image_bytes, cursor});
      cursor += length;
    }
    // Once attached the device may write the buffer too, so every batch
    // rewrites all of it: zeros outside the table and the frames first, then
    // the table and the frames, which are then still in cache when the device
    // reads them. Zeroing the rest rather than the whole buffer gives the
    // device the same bytes without writing the frames' share twice.
    std::memset(buffer.data() + table_bytes, 0, transport_frames_offset - table_bytes);
    std::memset(buffer.data() + cursor, 0, buffer.size() - cursor);
    for (std::uint64_t slot = 0; slot < loader_batch_tiles; ++slot) {
      const Placed& tile = placed[slot];
      const std::uint64_t frames = frame_count(tile.image_bytes);
      put_u32(buffer.data() + 8 * slot, static_cast<std::uint32_t>(tile.offset));
      put_u32(buffer.data() + 8 * slot + 4, static_cast<std::uint32_t>(frames));
      frame_into(app.tiles[first + slot].physical_tile, tile.image_bytes, tile.layout.pieces,
                 buffer.data() + tile.offset);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ZEL_DEBUG(target, "submitting application tile batch", {"batch", batch}, {"first_tile", first},
              {"transport_bytes", cursor});
    ZEL_TRY(device.set_mark(1));
    ZEL_TRY(staged(device.wait_mark(registers::hsp_mark, 0, hsp_timeout),
                   fmt::format("bootloader batch {}", batch)));
  }

  std::memset(buffer.data(), 0xFF, buffer.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ZEL_TRY(staged(device.wait_mark(registers::hsp_mark, 0, hsp_timeout), "before execute sentinel"));
  ZEL_TRY(device.set_mark(1));
  ZEL_TRY(staged(device.wait_mark(registers::hsp_mark, 0, hsp_timeout), "execute sentinel"));
  const std::uint64_t mark = final_mark != 0 ? final_mark : tile_count / loader_batch_tiles;
  ZEL_TRY(device.set_mark(static_cast<std::uint32_t>(mark)));
  ZEL_TRY(
      staged(device.wait_mark(registers::hsp_mark, 0, hsp_timeout), "application initial sync"));
  ZEL_TRY(guard.restore_all());
  ZEL_INFO(target, "application loaded and initial synchronization completed",
           {"tile_count", tile_count});
  return {};
}

}  // namespace zel_driver
