// Writes the seed corpora of the simulated card's fuzz targets: configuration
// images (the V217 image, parts of it, records the replay must skip or refuse)
// and `sim:` device paths (every option and fault the parser knows).
//
//   card_seed_corpus CONFIGURATION_DIR DEVICE_PATH_DIR

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seed_file.hpp"
#include "zel_sim_card/configuration.hpp"

namespace {

namespace fs = std::filesystem;
using zel_sim_card::ConfigRecord;

// Encodes the records as one configuration image and writes it as a seed; returns false when the
// file cannot be written.
bool write_image(const fs::path& path, std::span<const ConfigRecord> records) {
  return zel_fuzz::write_seed(path, zel_sim_card::configuration_image(records));
}

bool write_configuration_seeds(const fs::path& dir) {
  const std::vector<ConfigRecord> full = zel_sim_card::v217_configuration_records();
  const auto required = zel_sim_card::required_configuration();
  // These records sit at the window's edges: 0x7FFFC is the last 4-aligned offset below 0x80000,
  // 0x80000 is the first offset past it, and 0x3 is not 4-aligned.
  const std::vector<ConfigRecord> odd = {
      {0x2068, 0x100}, {0x7FFFC, 1}, {0x80000, 2}, {0x3, 4}, {0x302C, 0x5A5A}};
  // The && chain stops at the first failed write. first_half keeps size/2 records rounded down,
  // e.g. 4 of 9, and empty.zelcfg is an image of no records.
  return write_image(dir / "v217.zelcfg", full) && write_image(dir / "required.zelcfg", required) &&
         write_image(dir / "first_half.zelcfg", std::span(full).first(full.size() / 2)) &&
         write_image(dir / "odd_offsets.zelcfg", odd) && write_image(dir / "empty.zelcfg", {});
}

bool write_device_path_seeds(const fs::path& dir) {
  // The budget 18446744073709551615 is the largest unsigned 64-bit value.
  static constexpr std::string_view paths[] = {
      "sim:v217",
      "sim:v217?fault=mark-stuck,ack-stuck,autoloader-busy,icu-reply",
      "sim:v217?fault=attach-fails,tdi-busy,corrupt-host-word",
      "sim:v217?fault=stop-tile:66:13",
      "sim:v217?budget=1000000&fault=tdi-busy",
      "sim:v217?budget=18446744073709551615",
      "sim:v999",
  };
  int index = 0;
  for (const std::string_view path : paths) {
    // Seeds are named path0, path1 and so on in array order, because index is read before it is
    // incremented.
    if (!zel_fuzz::write_seed(dir / ("path" + std::to_string(index++)), path)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, unlike the 1 for a failed write.
  if (argc != 3) {
    std::fprintf(stderr, "usage: card_seed_corpus CONFIGURATION_DIR DEVICE_PATH_DIR\n");
    return 2;
  }
  const fs::path configuration = argv[1];
  const fs::path device_path = argv[2];
  fs::create_directories(configuration);
  fs::create_directories(device_path);
  // Configuration seeds are written first, and through the short-circuit a failure there skips the
  // device path seeds.
  return write_configuration_seeds(configuration) && write_device_path_seeds(device_path) ? 0 : 1;
}
