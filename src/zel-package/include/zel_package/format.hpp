#pragma once
// The fixed values of the package format: schema version, target name and the
// tile memory window that segments and binding slices must lie in. Every
// package file and every build digest carries them.

#include <cstdint>
#include <string_view>

namespace zel_package {

/// Version of the package file schema.
inline constexpr std::uint32_t package_schema_version = 2;
/// Name of the device target the package is built for.
inline constexpr std::string_view package_target = "zel21";

/// Lowest tile address a segment or binding slice may start at.
inline constexpr std::uint32_t tile_memory_base = 0x4c000;
/// Size of the tile memory window in bytes.
inline constexpr std::uint32_t tile_memory_size = 0x9c000;
/// End of the tile memory window (exclusive); nothing may end beyond it.
inline constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;

}  // namespace zel_package
