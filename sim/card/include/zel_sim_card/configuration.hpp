#pragma once
// The device configuration image of the simulated V217 card: the register
// writes the card needs before it boots, plus the two captured HSP register
// records that a host must skip.
//
// Image format (little-endian): the magic "ZELCFG1\0", a u32 record count, then
// that many (u32 offset, u32 value) records and nothing after them.

#include <cstdint>
#include <span>
#include <vector>

namespace zel_sim_card {

struct ConfigRecord {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  friend bool operator==(const ConfigRecord&, const ConfigRecord&) = default;
};

/// The value the captured image holds for the HSP registers 0x302C and 0x3030.
/// A card that sees it written to either register knows the host replayed the
/// records it must skip, and refuses to boot.
inline constexpr std::uint32_t captured_hsp_value = 0x5A5A;

/// The records the card checks before its autoloader accepts a bootloader, in
/// image order.
std::span<const ConfigRecord> required_configuration();

/// Every record of the V217 image, in order: the required ones, then the HSP
/// records.
std::vector<ConfigRecord> v217_configuration_records();

/// The complete V217 configuration image.
std::vector<std::uint8_t> v217_configuration_image();

/// An image of arbitrary records (tests build broken images with it).
std::vector<std::uint8_t> configuration_image(std::span<const ConfigRecord> records);

}  // namespace zel_sim_card
