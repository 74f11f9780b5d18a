// Writes the simulated V217 card's configuration image to the path given as the
// only argument.

#include <cstdio>
#include <fstream>
#include <vector>

#include "zel_sim_card/configuration.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.zelcfg\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> image = zel_sim_card::v217_configuration_image();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
