// Writes the seed corpus of the package model fuzz target. Its inputs are
// decoded value by value, so any bytes make a model; seeds of a few lengths
// from a fixed generator give the fuzzer models of every size to start from.
//
//   package_seed_corpus OUTPUT_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    std::vector<char> bytes(length);
    for (char& byte : bytes) {
      byte = static_cast<char>(rng.next_byte());
    }
    const auto path = dir / ("random_" + std::to_string(length));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "package_seed_corpus: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
