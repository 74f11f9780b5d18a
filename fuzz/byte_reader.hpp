#pragma once
// Takes values one after another from a fuzz input, so that a target can build
// a structured value from arbitrary bytes. An exhausted input reads as zeros:
// every input decodes to something, and short inputs to small values.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zel_fuzz {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i) {
      value |= static_cast<std::uint32_t>(u8()) << (8 * i);
    }
    return value;
  }

  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }

  /// A value below `bound` (which must not be 0).
  std::uint32_t below(std::uint32_t bound) { return u32() % bound; }

  /// Up to `max` bytes (at most 255), the count taken from the input first.
  std::vector<std::uint8_t> bytes(std::size_t max) {
    const std::size_t count = u8() % (max + 1);
    std::vector<std::uint8_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(u8());
    }
    return out;
  }

  std::string text(std::size_t max) {
    const std::vector<std::uint8_t> raw = bytes(max);
    return {raw.begin(), raw.end()};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace zel_fuzz
