#pragma once
// The sixteen exchange-buffer control registers and the guard that parks them
// while the loader runs. The guard also clears the CCSR's bits 0x402 and puts
// everything back when it is restored or destroyed, however loading ends.

#include <array>
#include <cstdint>
#include <expected>

#include "zel_driver/device.hpp"
#include "zel_driver/error.hpp"

namespace zel_driver::xb {

/// Window offset of exchange buffer `instance`'s control register (0..15):
/// 0x5404 + instance * 0x400 for 0 to 7, 0x19804 + instance * 0x400 for 8 to 15.
std::uint32_t address(std::uint32_t instance);

/// The control word for `request_id`: bit 1 set and the low 6 bits of the id in
/// the four 6-bit fields at bits 3, 9, 15 and 21. control(63) is the parking word.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3FU;
  return 0x2U | (id << 3U) | (id << 9U) | (id << 15U) | (id << 21U);
}

/// The word that parks an exchange buffer while loading.
inline constexpr std::uint32_t parking_word = control(63);

}  // namespace zel_driver::xb

namespace zel_driver {

class ExchangeBufferGuard {
 public:
  /// Saves the CCSR, parks all sixteen exchange buffers in order and clears the
  /// CCSR's bits 0x402. A failure midway leaves the buffers parked so far parked.
  [[nodiscard]] static std::expected<ExchangeBufferGuard, DriverError> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  /// Runs restore_all and ignores its failure.
  ~ExchangeBufferGuard();

  /// Gives exchange buffers 0 to 7 their operational words back.
  [[nodiscard]] std::expected<void, DriverError> restore_primary() const;
  /// Gives all sixteen their operational words back, then restores the CCSR.
  [[nodiscard]] std::expected<void, DriverError> restore_all() const;

  [[nodiscard]] const std::array<std::uint32_t, 16>& operational() const { return operational_; }
  [[nodiscard]] std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device& device, std::array<std::uint32_t, 16> operational,
                      std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}

  const Device* device_;
  std::array<std::uint32_t, 16> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace zel_driver
