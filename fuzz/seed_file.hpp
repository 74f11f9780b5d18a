#pragma once
// Writing one seed file of a corpus; the seed corpus writers stop on the first
// file they cannot write, so that a build never fuzzes a partial corpus.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>

namespace zel_fuzz {

inline bool write_seed(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write seed %s\n", path.c_str());
    return false;
  }
  return true;
}

inline bool write_seed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_seed(path,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zel_fuzz
