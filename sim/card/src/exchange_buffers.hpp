#pragma once
// The sixteen exchange-buffer control registers of the V217 register window:
// where each one lives and the control word that routes it to a request id.
// The configuration image and the card's loader checks both use them.

#include <cstdint>

namespace zel_sim_card {

inline constexpr std::uint32_t exchange_buffer_count = 16;

/// The control word of an exchange buffer serving request id `request_id`
/// (6 bits, repeated in four fields).
constexpr std::uint32_t xb_control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  return 2u | (id << 3) | (id << 9) | (id << 15) | (id << 21);
}

/// The window offset of exchange buffer `instance`'s control register.
constexpr std::uint32_t xb_address(std::uint32_t instance) {
  return instance < 8 ? 0x5404 + instance * 0x400 : 0x19804 + instance * 0x400;
}

/// The operational control word of exchange buffer `instance`, as the
/// configuration image sets it and the host restores it after loading.
constexpr std::uint32_t xb_operational(std::uint32_t instance) { return xb_control(instance / 8); }

/// The control word exchange buffer `instance` must hold while the loader
/// hands batches over: the eight primary buffers operational, the eight
/// secondary ones parked on request id 63.
constexpr std::uint32_t xb_loading(std::uint32_t instance) {
  return instance < 8 ? xb_operational(instance) : xb_control(63);
}

}  // namespace zel_sim_card
