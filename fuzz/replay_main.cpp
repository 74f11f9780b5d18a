// A plain driver for fuzz targets where libFuzzer is not available (GCC
// builds): it replays every file of the given corpus files or directories
// through LLVMFuzzerTestOneInput and, with `--mutations N`, also N
// deterministic mutations of each (bit flips, overwritten words, truncations,
// duplicated ranges), which reaches many malformed variants of the seeds under
// the sanitizer build without a fuzzing engine.
//
//   replay [--mutations N] [--seed S] PATH...

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "zel_platform/wyrand.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A corpus file that cannot be read must not pass as an empty input.
    std::fprintf(stderr, "cannot read corpus file %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run_one(const std::vector<std::uint8_t>& input) {
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
}

// Overwrites a little-endian 32-bit word with a value that tends to hit edge
// cases of sizes, offsets and indices.
void overwrite_word(std::vector<std::uint8_t>& input, zel_platform::WyRand& rng) {
  if (input.size() < 4) {
    return;
  }
  static constexpr std::uint32_t interesting[] = {
      0,      1,      2,      3,      4,          7,          8,          0x10,
      0x20,   0x40,   0x7F,   0x80,   0xFF,       0x100,      0xFFFF,     0x10000,
      0xFF00, 0xFFF1, 0xFFF2, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF};
  const auto at = rng.below(input.size() - 3);
  std::uint32_t value = 0;
  if (rng.below(2) == 0) {
    value = interesting[rng.below(std::size(interesting))];
  } else {
    value = static_cast<std::uint32_t>(rng.next_u64());
  }
  for (std::size_t i = 0; i < 4; ++i) {
    input[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> input, zel_platform::WyRand& rng) {
  const auto steps = 1 + rng.below(4);
  for (std::uint64_t step = 0; step < steps && !input.empty(); ++step) {
    switch (rng.below(5)) {
      case 0: {
        const auto at = rng.below(input.size());
        input[at] = static_cast<std::uint8_t>(input[at] ^ (1U << rng.below(8)));
        break;
      }
      case 1:
        input[rng.below(input.size())] = rng.next_byte();
        break;
      case 2:
        overwrite_word(input, rng);
        break;
      case 3:
        input.resize(rng.below(input.size() + 1));
        break;
      default: {
        const auto from = rng.below(input.size());
        const auto length = std::min<std::uint64_t>(input.size() - from, 1 + rng.below(64));
        const auto to = rng.below(input.size() + 1);
        const std::vector<std::uint8_t> copy(
            input.begin() + static_cast<std::ptrdiff_t>(from),
            input.begin() + static_cast<std::ptrdiff_t>(from + length));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(to), copy.begin(), copy.end());
        break;
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mutations = 0;
  std::uint64_t seed = 1;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--mutations" || arg == "--seed") && i + 1 < argc) {
      const std::uint64_t value = std::strtoull(argv[++i], nullptr, 10);
      (arg == "--mutations" ? mutations : seed) = value;
      continue;
    }
    const fs::path path(argv[i]);
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
    } else if (fs::is_regular_file(path)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "replay: no such corpus file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: the corpus is empty\n");
    return 2;
  }
  std::sort(files.begin(), files.end());

  zel_platform::WyRand rng(seed);
  std::uint64_t runs = 0;
  for (const fs::path& file : files) {
    const std::vector<std::uint8_t> input = read_file(file);
    run_one(input);
    ++runs;
    for (std::uint64_t m = 0; m < mutations; ++m) {
      run_one(mutate(input, rng));
      ++runs;
    }
  }
  std::printf("replay: %zu corpus files, %llu inputs run\n", files.size(),
              static_cast<unsigned long long>(runs));
  return 0;
}
