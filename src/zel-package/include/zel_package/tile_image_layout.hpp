#pragma once
// Where a tile's memory image gets its bytes: the image's load base and size
// and the blob ranges copied into it, in segment order (a later piece wins
// where two overlap; everything no piece covers is zero). Application::tile_image
// is built from it; a consumer that only copies the image elsewhere (the
// loader's framing) can write the pieces straight to their destination.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel_package/application.hpp"
#include "zel_package/error.hpp"

namespace zel_package {

/// One segment's file bytes and where they land in the image.
struct TileImagePiece {
  std::uint32_t offset;
  std::span<const std::uint8_t> bytes;
};

struct TileImageLayout {
  std::uint32_t load_base = 0;
  std::uint32_t size = 0;
  std::vector<TileImagePiece> pieces;
};

/// The layout of `physical_tile`'s image, with the errors and the TRACE event
/// of Application::tile_image. The pieces point into `app`'s blobs.
[[nodiscard]] std::expected<TileImageLayout, PackageError> tile_image_layout(
    const Application& app, std::uint32_t physical_tile);

/// The same for `tile`, one of `app`'s tiles, without looking it up: a
/// consumer walking every tile would otherwise search the list once per tile.
[[nodiscard]] std::expected<TileImageLayout, PackageError> tile_image_layout(const Application& app,
                                                                             const TileImage& tile);

}  // namespace zel_package
