// Fuzz target for the `sim:` device-path parser: any text must end in card
// options or an error text, and only paths with the prefix are accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel_sim_card/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto options = zel_sim_card::parse_device_path(path);
  if (options.has_value() && !path.starts_with(zel_sim_card::device_prefix)) {
    std::abort();
  }
  return 0;
}
