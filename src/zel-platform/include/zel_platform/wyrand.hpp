#pragma once
// The seeded wyrand pseudo-random generator, with unbiased bounded draws, and a
// process-wide instance seeded from the operating system's random source.

#include <cstdint>

namespace zel_platform {

// 128-bit products for the generator (a GCC extension).
__extension__ typedef unsigned __int128 uint128;

class WyRand {
 public:
  explicit constexpr WyRand(std::uint64_t seed) : state_(seed) {}

  /// A generator seeded from the operating system's random source.
  static WyRand from_entropy();

  constexpr std::uint64_t next_u64() {
    state_ += 0xa0761d6478bd642fULL;
    const auto product = static_cast<uint128>(state_) * (state_ ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  }

  /// A uniform draw from 0 to `bound` - 1; `bound` must not be 0.
  std::uint64_t below(std::uint64_t bound);

  /// A uniform draw from `low` to `high`, both included; requires low <= high.
  std::uint64_t between_inclusive(std::uint64_t low, std::uint64_t high);

  /// A uniform byte.
  std::uint8_t next_byte() { return static_cast<std::uint8_t>(below(256)); }

  constexpr std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

/// The process-wide generator, seeded once from the operating system.
WyRand& process_rng();

}  // namespace zel_platform
