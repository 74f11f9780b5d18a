#pragma once
// The bytes a run sends and the comparison of the bytes it gets back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel_host_e2e {

/// `transfer_bytes` uniform random bytes from a generator seeded from the
/// process-wide random source, so every run sends different data.
[[nodiscard]] std::vector<std::uint8_t> test_payload(std::uint32_t transfer_bytes);

/// The report for two different byte strings, or none when they are equal:
/// "host transfer length mismatch" with both lengths, or "host transfer mismatch
/// at byte {}: actual={:#04x}, expected={:#04x}" at the first difference.
[[nodiscard]] std::optional<std::string> transfer_mismatch(std::span<const std::uint8_t> actual,
                                                           std::span<const std::uint8_t> expected);

/// Stops the program with the mismatch report when the strings differ.
void assert_transfer_eq(std::span<const std::uint8_t> actual,
                        std::span<const std::uint8_t> expected);

/// The bytes cut into 4-byte little-endian words; a shorter tail is dropped.
[[nodiscard]] std::vector<std::uint32_t> little_endian_words(std::span<const std::uint8_t> bytes);

/// "hostBytes={} h2d=PASS exchange={PASS|SKIP} d2h=PASS".
[[nodiscard]] std::string result_line(std::size_t host_bytes, bool exchange_checked);

}  // namespace zel_host_e2e
