/*
 * Seeds WyRand from getrandom, ending the process through fatal if that fails, and draws bounded
 * values from next_u64 without modulo bias; process_rng gives one instance seeded on first use.
 */
#include "zel_platform/wyrand.hpp"

#include <sys/random.h>

#include <cerrno>
#include <limits>

#include "zel_platform/fatal.hpp"

namespace zel_platform {

WyRand WyRand::from_entropy() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR, so the loop repeats until all
  // eight seed bytes are filled.
  while (filled < sizeof seed) {
    const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fatal("the operating system's random source failed (errno {})", errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return WyRand(seed);
}

std::uint64_t WyRand::below(std::uint64_t bound) {
  ZEL_ASSERT(bound != 0, "a bounded draw needs a non-zero bound");
  // Lemire's multiply-and-reject: unbiased, and rarely draws twice.
  auto product = static_cast<uint128>(next_u64()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    // (0 - bound) % bound is 2^64 mod bound; bound 3 gives 1, so a low word of 0 is redrawn. The
    // cheaper low < bound test skips this division on most draws.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<uint128>(next_u64()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t WyRand::between_inclusive(std::uint64_t low, std::uint64_t high) {
  ZEL_ASSERT(low <= high, "empty range {}..={}", low, high);
  const std::uint64_t span = high - low;
  // The full 64-bit range has no span + 1 that fits, so a raw draw is returned.
  if (span == std::numeric_limits<std::uint64_t>::max()) {
    return next_u64();
  }
  return low + below(span + 1);
}

WyRand& process_rng() {
  static WyRand rng = WyRand::from_entropy();
  return rng;
}

}  // namespace zel_platform
