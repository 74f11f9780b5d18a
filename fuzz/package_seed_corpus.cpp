// Writes the seed corpus of the package model fuzz target. Its inputs are
// decoded value by value, so any bytes make a model; seeds of a few lengths
// from a fixed generator give the fuzzer models of every size to start from.
//
//   package_seed_corpus OUTPUT_DIR

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "seed_file.hpp"
#include "zel_platform/wyrand.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: package_seed_corpus OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  zel_platform::WyRand rng(0x5eed);
  for (const std::size_t length :
       {std::size_t{16}, std::size_t{64}, std::size_t{256}, std::size_t{1024}, std::size_t{4096}}) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint8_t& byte : bytes) {
      byte = rng.next_byte();
    }
    if (!zel_fuzz::write_seed(dir / ("random_" + std::to_string(length)), bytes)) {
      return 1;
    }
  }
  return 0;
}
