/*
 * Reads numeric settings from the environment and builds host run options from them.
 * optional_environment_number gives nothing for an unset variable, and an error for a value that
 * is not UTF-8 or not a number. HostRunOptions::from_environment turns on write jitter only when
 * the jitter maximum is set, taking the seed from the environment or else from the process random
 * generator.
 */
#include "zel_runtime/run_options.hpp"

#include <algorithm>
#include <string_view>

#include "zel_platform/env.hpp"
#include "zel_platform/parse.hpp"
#include "zel_platform/quote.hpp"
#include "zel_platform/tracing.hpp"
#include "zel_platform/try.hpp"
#include "zel_platform/wyrand.hpp"

namespace zel_runtime {

std::expected<std::optional<std::uint64_t>, Error> optional_environment_number(const char* name) {
  const auto raw = zel_platform::env_raw(name);
  if (!raw) {
    return std::optional<std::uint64_t>{};
  }
  if (!zel_platform::is_valid_utf8(*raw)) {
    return fail("{} is not valid UTF-8", name);
  }
  std::string_view digits = *raw;
  unsigned radix = 10;
  // Only a lowercase 0x prefix switches to base 16, so "0x10" parses as 16; any other text is
  // parsed as decimal.
  if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
    radix = 16;
  }
  const auto value = zel_platform::parse_unsigned<std::uint64_t>(digits, radix);
  if (!value) {
    return fail("invalid {} value {}: {}", name, zel_platform::debug_quote(*raw),
                value.error().display());
  }
  return std::optional<std::uint64_t>{*value};
}

std::expected<HostRunOptions, Error> HostRunOptions::from_environment() {
  const std::optional<std::uint64_t> max_us =
      ZEL_TRY(optional_environment_number("ZEL_HOST_WRITE_JITTER_MAX_US"));
  // Without a maximum the seed variable is never read, so a malformed seed then causes no error.
  if (!max_us) {
    return HostRunOptions{};
  }
  std::optional<std::uint64_t> seed =
      ZEL_TRY(optional_environment_number("ZEL_HOST_WRITE_JITTER_SEED"));
  if (!seed) {
    seed = zel_platform::process_rng().next_u64();
  }
  // A maximum beyond what the duration holds saturates; the session reads the
  // maximum back in whole microseconds.
  const auto max_rep = static_cast<std::uint64_t>(std::chrono::microseconds::max().count());
  const auto micros = static_cast<std::chrono::microseconds::rep>(std::min(*max_us, max_rep));
  return HostRunOptions{HostWriteJitter{*seed, std::chrono::microseconds(micros)}};
}

void init_tracing() { zel_platform::init_tracing(); }

}  // namespace zel_runtime
