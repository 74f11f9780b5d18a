// Rebuilding one tile's memory image from its segments and the blob bytes.
// Callers validate first, but a segment that would read outside its blob or
// write outside the image is refused here too rather than trusted.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zel_package/application.hpp"
#include "zel_package/format.hpp"
#include "zel_package/tile_image_layout.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/events.hpp"
#include "zel_platform/try.hpp"

namespace zel_package {

namespace {

using zel_platform::checked_add;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

}  // namespace

std::expected<TileImageLayout, PackageError> tile_image_layout(const Application& app,
                                                               std::uint32_t physical_tile) {
  const auto tile = std::find_if(
      app.tiles.begin(), app.tiles.end(),
      [&](const TileImage& candidate) { return candidate.physical_tile == physical_tile; });
  if (tile == app.tiles.end()) {
    return invalid(fmt::format("unknown tile {}", physical_tile));
  }
  return tile_image_layout(app, *tile);
}

std::expected<TileImageLayout, PackageError> tile_image_layout(const Application& app,
                                                               const TileImage& tile) {
  const std::uint32_t physical_tile = tile.physical_tile;
  if (tile.segments.empty()) {
    return invalid("tile has no loadable segments");
  }

  TileImageLayout layout;
  layout.load_base =
      std::min_element(tile.segments.begin(), tile.segments.end(),
                       [](const Segment& a, const Segment& b) { return a.address < b.address; })
          ->address;
  // Every segment of a valid package lies in the tile memory window, which
  // also bounds the image; a package that skipped validation is refused here
  // rather than allowed to demand an image of up to 4 GiB.
  for (const Segment& segment : tile.segments) {
    const auto end = checked_add(segment.address, segment.memory_size);
    if (!end || segment.address < tile_memory_base || *end > tile_memory_end) {
      return invalid(fmt::format("segment at 0x{:x} on tile {} lies outside tile memory",
                                 segment.address, physical_tile));
    }
    layout.size = std::max(layout.size, *end - layout.load_base);
  }

  ZEL_TRACE("zel_package", "reconstructing tile image", {"physical_tile", physical_tile},
            {"load_base", zel_platform::hex_field(layout.load_base)}, {"image_bytes", layout.size});

  layout.pieces.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    if (segment.file_size == 0) {
      continue;
    }
    // The copy must stay inside the segment's memory range (and so inside the
    // image) and inside its blob.
    const auto blob_end = checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    if (segment.file_size > segment.memory_size || segment.blob >= app.blobs.size() || !blob_end ||
        *blob_end > app.blobs[segment.blob].bytes.size()) {
      return invalid(fmt::format(
          "segment at 0x{:x} on tile {} reads outside its blob or writes outside the image",
          segment.address, physical_tile));
    }
    layout.pieces.push_back(
        {segment.address - layout.load_base,
         std::span(app.blobs[segment.blob].bytes).subspan(segment.blob_offset, segment.file_size)});
  }
  return layout;
}

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  const TileImageLayout layout = ZEL_TRY(tile_image_layout(*this, physical_tile));
  std::vector<std::uint8_t> image(layout.size);
  for (const TileImagePiece& piece : layout.pieces) {
    std::memcpy(image.data() + piece.offset, piece.bytes.data(), piece.bytes.size());
  }
  return image;
}

}  // namespace zel_package
