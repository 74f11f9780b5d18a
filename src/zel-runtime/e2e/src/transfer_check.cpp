/*
 * Builds random test payloads and checks what came back from a host transfer. test_payload seeds a
 * fresh generator from the process-wide one on each call, so successive payloads differ.
 * transfer_mismatch reports a length difference first and otherwise the first differing byte, and
 * assert_transfer_eq ends the program with that report through fatal. little_endian_words and
 * result_line format data and results.
 */
#include "zel_host_e2e/transfer_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zel_platform/fatal.hpp"
#include "zel_platform/wyrand.hpp"

namespace zel_host_e2e {

std::vector<std::uint8_t> test_payload(std::uint32_t transfer_bytes) {
  zel_platform::WyRand rng(zel_platform::process_rng().next_u64());
  std::vector<std::uint8_t> payload(transfer_bytes);
  for (std::uint8_t& byte : payload) {
    byte = rng.next_byte();
  }
  return payload;
}

std::optional<std::string> transfer_mismatch(std::span<const std::uint8_t> actual,
                                             std::span<const std::uint8_t> expected) {
  if (actual.size() != expected.size()) {
    return fmt::format("host transfer length mismatch\n  left: {}\n right: {}", actual.size(),
                       expected.size());
  }
  // The lengths are already equal here, so mismatch walks both spans in step. For example, actual
  // {1,2,3} and expected {1,9,3} reports byte 1 with actual=0x02 and expected=0x09, because
  // {:#04x} counts "0x" in its width of 4.
  const auto [left, right] = std::ranges::mismatch(actual, expected);
  if (left == actual.end()) {
    return std::nullopt;
  }
  return fmt::format("host transfer mismatch at byte {}: actual={:#04x}, expected={:#04x}",
                     left - actual.begin(), *left, *right);
}

void assert_transfer_eq(std::span<const std::uint8_t> actual,
                        std::span<const std::uint8_t> expected) {
  if (const auto report = transfer_mismatch(actual, expected)) {
    zel_platform::fatal("{}", *report);
  }
}

std::vector<std::uint32_t> little_endian_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words;
  words.reserve(bytes.size() / 4);
  // Trailing bytes that do not fill a word are dropped, so 6 bytes yield one word; bytes 01 02 03
  // 04 become 0x04030201.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(std::uint32_t{bytes[i]} | (std::uint32_t{bytes[i + 1]} << 8U) |
                    (std::uint32_t{bytes[i + 2]} << 16U) | (std::uint32_t{bytes[i + 3]} << 24U));
  }
  return words;
}

// The h2d and d2h fields are always written as PASS; only the exchange field depends on the flag,
// and false prints SKIP.
std::string result_line(std::size_t host_bytes, bool exchange_checked) {
  return fmt::format("hostBytes={} h2d=PASS exchange={} d2h=PASS", host_bytes,
                     exchange_checked ? "PASS" : "SKIP");
}

}  // namespace zel_host_e2e
