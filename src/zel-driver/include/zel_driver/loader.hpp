#pragma once
// The loader: installs the secondary bootloader through the hardware autoloader,
// then hands the application's tile images to the device in batches of 64 tiles
// through one pinned transport buffer, and drives the execute sentinel and the
// initial synchronisation over the HSP mark register.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel_driver/device.hpp"
#include "zel_driver/error.hpp"
#include "zel_package/application.hpp"

namespace zel_driver {

/// Bytes of one frame, and of a tile image that one frame carries.
inline constexpr std::size_t frame_bytes = 1024;
inline constexpr std::size_t frame_payload_bytes = 992;
/// Flags of a tile's last frame.
inline constexpr std::uint32_t last_frame_flag = 0x08000000;
/// Size of the transport buffer, attached under index 0 while loading.
inline constexpr std::uint64_t transport_bytes = 0x2842000;
/// Offset of the first frame in the transport buffer (the table precedes it).
inline constexpr std::uint64_t transport_frames_offset = 0x1000;
/// Tiles per batch.
inline constexpr std::uint64_t loader_batch_tiles = 64;
/// Every tile image is padded to at least this many bytes.
inline constexpr std::size_t minimum_tile_image_bytes = 16692;
/// Where the secondary loader places a tile's image, and where it begins.
inline constexpr std::uint32_t secondary_loader_address = 0x4C010;
/// Address of the bootloader's load segment.
inline constexpr std::uint64_t bootloader_address = 0x4C000;
inline constexpr std::size_t bootloader_max_bytes = 4096;

/// A tile's frames, 1024 bytes each: frame number, physical tile, last-frame
/// flag, a zero word, 992 image bytes (zero after the image's end) and sixteen
/// 0xFF bytes. An empty image is Invalid "cannot frame empty tile image".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

class Loader {
 public:
  /// Takes the bootloader's load segment (at 0x4C000, nonempty, at most 4096
  /// bytes) from the ELF file and pads it to a multiple of 1024 bytes.
  [[nodiscard]] static std::expected<Loader, DriverError> create(
      const Device& device, std::span<const std::uint8_t> bootloader_elf);

  /// Installs the bootloader through the hardware autoloader for `tile_count` tiles.
  [[nodiscard]] std::expected<void, DriverError> install_bootloader(std::uint64_t tile_count) const;

  /// Loads the whole application and passes its initial synchronisation with
  /// `final_mark` (tile_count / 64 when 0).
  [[nodiscard]] std::expected<void, DriverError> load(const zel_package::Application& app,
                                                      std::uint32_t final_mark) const;

  /// The padded bootloader.
  [[nodiscard]] const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace zel_driver
