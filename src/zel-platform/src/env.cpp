/*
 * Reads environment variables through std::getenv; env_text also refuses values that is_valid_utf8
 * rejects, so callers treat an invalid value like an absent one.
 */
#include "zel_platform/env.hpp"

#include <cstdlib>

namespace zel_platform {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      minimum = 0x10000;
    } else {
      return false;
    }
    // For example, a two-byte lead at i = 3 in a text of size 4 gives 3 + 1 >= 4, so the truncated
    // sequence is rejected before any continuation byte is read.
    if (i + extra >= text.size()) {
      return false;
    }
    // Keeps the lead's payload bits: 0x1F with one extra byte, 0x0F with two, 0x07 with three.
    unsigned code = lead & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum), values above U+10FFFF
    // and UTF-16 surrogates.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (value && !is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace zel_platform
