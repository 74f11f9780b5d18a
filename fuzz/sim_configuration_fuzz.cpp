// Fuzz target for the card's configuration image (ZEL_CONFIG): the host's
// replay reads the image and writes its records into a freshly opened and
// initialised simulated card. An image the replay accepts must leave both HSP
// registers at 0, as the loader expects.

#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "zel_driver/device.hpp"
#include "zel_driver/registers.hpp"
#include "zel_sim_card/port.hpp"

using zel_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    zel_sim_card::register_sim_port();
    return true;
  }();
  check(registered);
  const auto device = zel_driver::Device::open("sim:v217");
  check(device.has_value());
  check(device->initialize().has_value());

  if (!device->replay_configuration(std::span(data, size)).has_value()) {
    return 0;
  }
  for (const std::uint32_t hsp :
       {zel_driver::registers::hsp_mark, zel_driver::registers::hsp_handshake}) {
    const auto value = device->read_config(hsp);
    check(value.has_value() && *value == 0);
  }
  return 0;
}
