// The V217 configuration image: the card-identity block and the operational
// state of the CCSR and the exchange buffers, then the captured HSP records.

#include "zel_sim_card/configuration.hpp"

#include <array>

#include "exchange_buffers.hpp"

namespace zel_sim_card {
namespace {

constexpr std::array<ConfigRecord, 7 + exchange_buffer_count> required = [] {
  std::array<ConfigRecord, 7 + exchange_buffer_count> records{};
  records[0] = {0x1000, 0x56323137};  // card identity "V217"
  records[1] = {0x1004, 1472};        // tiles
  records[2] = {0x1008, 0x4C000};     // tile memory base
  records[3] = {0x100C, 0xE8000};     // tile memory end
  records[4] = {0x1010, 0x1};         // exchange clock enabled
  records[5] = {0x1014, 0x600};       // first host mux
  records[6] = {0x2000, 0xC03};       // CCSR, operational
  for (std::uint32_t i = 0; i < exchange_buffer_count; ++i) {
    records[7 + i] = {xb_address(i), xb_operational(i)};
  }
  return records;
}();

}  // namespace

std::span<const ConfigRecord> required_configuration() { return required; }

std::vector<ConfigRecord> v217_configuration_records() {
  std::vector<ConfigRecord> records(required.begin(), required.end());
  records.push_back({0x302C, captured_hsp_value});
  records.push_back({0x3030, captured_hsp_value});
  return records;
}

std::vector<std::uint8_t> configuration_image(std::span<const ConfigRecord> records) {
  std::vector<std::uint8_t> image = {'Z', 'E', 'L', 'C', 'F', 'G', '1', 0};
  auto put = [&image](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
      image.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  put(static_cast<std::uint32_t>(records.size()));
  for (const ConfigRecord& record : records) {
    put(record.offset);
    put(record.value);
  }
  return image;
}

std::vector<std::uint8_t> v217_configuration_image() {
  const std::vector<ConfigRecord> records = v217_configuration_records();
  return configuration_image(records);
}

}  // namespace zel_sim_card
