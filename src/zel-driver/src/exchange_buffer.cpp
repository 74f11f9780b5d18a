/*
 * ExchangeBufferGuard parks all 16 exchange-buffer control registers and clears the loading bits
 * of CCSR, and later writes back per-bank control values and the saved CCSR. create reads CCSR
 * before anything is changed, so the value it saves is the one from before parking.
 * restore_primary restores instances 0–7 only. restore_all restores all 16 and then CCSR, and the
 * destructor also runs it for a guard that has not been moved from.
 */
#include "zel_driver/exchange_buffer.hpp"

#include "zel_driver/registers.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_platform/try.hpp"

namespace zel_driver {
namespace {

constexpr std::uint32_t ccsr_loading_bits = 0x402;

}  // namespace

std::uint32_t xb::address(std::uint32_t instance) {
  ZEL_ASSERT(instance < 16, "exchange buffer instance {}", instance);
  // Instances lie in two banks with a 0x400-byte stride; e.g. instance 3 gives 0x5404 + 0xC00 =
  // 0x6004, and instance 9 gives 0x19804 + 0x2400 = 0x1BC04.
  return instance < 8 ? 0x5404 + instance * 0x400 : 0x19804 + instance * 0x400;
}

std::expected<ExchangeBufferGuard, DriverError> ExchangeBufferGuard::create(const Device& device) {
  const std::uint32_t saved_ccsr = ZEL_TRY(device.read_config(registers::ccsr));
  std::array<std::uint32_t, 16> operational{};
  for (std::uint32_t i = 0; i < 16; ++i) {
    // The value restored later is xb::control of the instance's bank (0 for instances 0–7, 1 for
    // 8–15), not a value read back from the register.
    operational[i] = xb::control(i / 8);
    ZEL_TRY(device.write_config(xb::address(i), xb::parking_word));
  }
  ZEL_TRY(device.write_config(registers::ccsr, saved_ccsr & ~ccsr_loading_bits));
  // The value read is discarded; only a failure of the read is passed on.
  ZEL_TRY(device.read_config(registers::ccsr));
  return ExchangeBufferGuard(device, operational, saved_ccsr);
}

// Nulling other's device keeps the moved-from guard's destructor from restoring registers a second
// time.
ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) {
    (void)restore_all();
  }
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_primary() const {
  for (std::uint32_t i = 0; i < 8; ++i) {
    ZEL_TRY(device_->write_config(xb::address(i), operational_[i]));
  }
  return {};
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_all() const {
  for (std::uint32_t i = 0; i < 16; ++i) {
    ZEL_TRY(device_->write_config(xb::address(i), operational_[i]));
  }
  ZEL_TRY(device_->write_config(registers::ccsr, saved_ccsr_));
  ZEL_TRY(device_->read_config(registers::ccsr));
  return {};
}

}  // namespace zel_driver
