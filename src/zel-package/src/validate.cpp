// Package validation: the structural rules that loading and the package file
// rely on, checked in a fixed order; the first broken rule is reported with a
// fixed message. Lookups go through hash sets and maps so that a package of
// every tile of the card validates in time linear in its size (apart from one
// sort of each tile's segment ranges).

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "zel_package/application.hpp"
#include "zel_package/format.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"

namespace zel_package {

namespace {

using zel_platform::checked_add;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

[[nodiscard]] std::expected<void, PackageError> validate_config_writes(
    const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(writes.size());
  for (const DeviceConfigWrite& write : writes) {
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// `ranges` is scratch space, reused across tiles to spare an allocation each.
[[nodiscard]] std::expected<void, PackageError> validate_segments(const TileImage& tile,
                                                                  const std::vector<Blob>& blobs,
                                                                  Ranges& ranges) {
  ranges.clear();
  for (const Segment& segment : tile.segments) {
    const auto end = checked_add(segment.address, segment.memory_size);
    if (!end) {
      return invalid("segment address overflow");
    }
    const bool in_window = segment.address >= tile_memory_base && *end <= tile_memory_end;
    bool valid =
        in_window && segment.file_size <= segment.memory_size && segment.blob < blobs.size();
    if (valid) {
      const auto blob_end = checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
      valid = blob_end && *blob_end <= blobs[segment.blob].bytes.size();
    }
    if (!valid) {
      return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    }
    if (segment.memory_size != 0) {
      ranges.emplace_back(segment.address, *end);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& first = ranges[i - 1];
    const auto& second = ranges[i];
    if (second.first < first.second) {
      return invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                      tile.physical_tile, first.first, first.second, second.first, second.second));
    }
  }
  return {};
}

// The application's physical tiles. Tiles in strictly ascending order, as
// packaging writes them, hold no duplicate and are searched in place; any
// other order goes through a hash set.
class TileSet {
 public:
  explicit TileSet(const std::vector<TileImage>& tiles)
      : tiles_(tiles),
        ascending_(std::adjacent_find(tiles.begin(), tiles.end(),
                                      [](const TileImage& a, const TileImage& b) {
                                        return a.physical_tile >= b.physical_tile;
                                      }) == tiles.end()) {
    if (!ascending_) {
      seen_.reserve(tiles.size());
    }
  }

  /// False when the tile was added before.
  bool add(std::uint32_t tile) { return ascending_ || seen_.insert(tile).second; }

  /// Whether the tile is one of the application's tiles, once all are added.
  [[nodiscard]] bool contains(std::uint32_t tile) const {
    if (!ascending_) {
      return seen_.contains(tile);
    }
    const auto found = std::lower_bound(
        tiles_.begin(), tiles_.end(), tile,
        [](const TileImage& image, std::uint32_t value) { return image.physical_tile < value; });
    return found != tiles_.end() && found->physical_tile == tile;
  }

 private:
  std::span<const TileImage> tiles_;
  bool ascending_;
  std::unordered_set<std::uint32_t> seen_;
};

[[nodiscard]] std::expected<void, PackageError> validate_bindings(
    const std::vector<Binding>& bindings, const TileSet& tiles,
    std::unordered_set<std::string_view>& names) {
  for (const Binding& binding : bindings) {
    if (binding.name.empty() || !names.insert(binding.name).second) {
      return invalid(fmt::format("empty or duplicate binding {}", binding.name));
    }
    for (const RegionSlice& slice : binding.slices) {
      if (slice.size > 0xFFFF'FFFFu) {
        return invalid(fmt::format("binding {} slice is too large", binding.name));
      }
      const auto end = checked_add(slice.tile_address, static_cast<std::uint32_t>(slice.size));
      if (!end) {
        return invalid("binding address overflow");
      }
      if (!tiles.contains(slice.tile) || slice.tile_address < tile_memory_base ||
          *end > tile_memory_end) {
        return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
      }
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, PackageError> validate_host_slices(
    const HostCall& call, const std::vector<HostSlice>& slices,
    const std::unordered_map<std::uint32_t, std::uint64_t>& pages) {
  for (const HostSlice& slice : slices) {
    const auto page = pages.find(slice.page);
    if (page == pages.end()) {
      return invalid(fmt::format("host call {} references missing page", call.name));
    }
    const auto end = checked_add(slice.page_offset, slice.size);
    if (!end || *end > page->second) {
      return invalid(fmt::format("host call {} exceeds page bounds", call.name));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, PackageError> validate_host_exchange(const HostExchange& host) {
  std::unordered_map<std::uint32_t, std::uint64_t> pages;
  pages.reserve(host.pages.size());
  for (const HostPage& page : host.pages) {
    pages.emplace(page.index, page.size);
  }
  const bool attach_known = std::all_of(host.attach_order.begin(), host.attach_order.end(),
                                        [&](std::uint32_t index) { return pages.contains(index); });
  if (pages.size() < host.pages.size() || !attach_known) {
    return invalid("invalid host page table");
  }
  if (!host.calls.empty()) {
    const auto page = pages.find(host.command_page);
    const auto end = checked_add<std::uint64_t>(host.command_offset, 4);
    if (page == pages.end() || !end || *end > page->second) {
      return invalid("invalid host startup protocol");
    }
  }
  for (const HostCall& call : host.calls) {
    ZEL_TRY(validate_host_slices(call, call.inputs, pages));
    ZEL_TRY(validate_host_slices(call, call.outputs, pages));
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) {
    return invalid("application has no tiles");
  }
  ZEL_TRY(validate_config_writes(device_config_writes));

  TileSet seen_tiles(tiles);
  Ranges ranges;
  for (const TileImage& tile : tiles) {
    if (!seen_tiles.add(tile.physical_tile)) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    ZEL_TRY(validate_segments(tile, blobs, ranges));
  }

  // Every tile was inserted above, so the seen set is the set of all tiles.
  std::unordered_set<std::string_view> names;
  ZEL_TRY(validate_bindings(inputs, seen_tiles, names));
  ZEL_TRY(validate_bindings(outputs, seen_tiles, names));
  ZEL_TRY(validate_bindings(weights, seen_tiles, names));

  ZEL_TRY(validate_host_exchange(host_exchange));
  return {};
}

}  // namespace zel_package
