#pragma once
// Byte offsets of the configuration-window registers the host uses. All
// registers are 32 bits wide.

#include <cstdint>

namespace zel_driver::registers {

/// CCSR; the loader clears its bits 0x402 while loading.
inline constexpr std::uint32_t ccsr = 0x2000;
/// Autoloader control; bit 0x100 is set while the autoloader is busy.
inline constexpr std::uint32_t autoloader_control = 0x2068;
inline constexpr std::uint32_t autoloader_busy = 0x100;
inline constexpr std::uint32_t autoloader_descriptor = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
/// The two host-synchronisation (HSP) registers; their low 16 bits carry a mark.
inline constexpr std::uint32_t hsp_mark = 0x302C;
inline constexpr std::uint32_t hsp_handshake = 0x3030;
/// Written 0x800 before host buffers are attached.
inline constexpr std::uint32_t host_buffer_enable = 0x3044;
inline constexpr std::uint32_t host_buffer_enable_value = 0x800;
/// Register r of physical tile t's debug interface is at tile_debug_base + t * 64 + r * 4.
inline constexpr std::uint32_t tile_debug_base = 0x30000;

}  // namespace zel_driver::registers
