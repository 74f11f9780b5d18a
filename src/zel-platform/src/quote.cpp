/*
 * debug_quote and json_quote wrap text in double quotes and backslash-escape quote, backslash,
 * tab, newline and carriage return; hex prints an unsigned value in lowercase with a 0x prefix.
 */
#include "zel_platform/quote.hpp"

namespace zel_platform {

std::string debug_quote(std::string_view text) {
  std::string out;
  // Two extra bytes for the surrounding quotes; escapes can still grow the string.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

}  // namespace zel_platform
