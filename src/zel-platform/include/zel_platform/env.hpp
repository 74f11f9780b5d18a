#pragma once
// Reading the process environment.

#include <optional>
#include <string>
#include <string_view>

namespace zel_platform {

/// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// Whether the variable is present, whatever its value (an empty value counts).
bool env_present(const char* name);

/// The variable's raw bytes, or none when it is absent.
std::optional<std::string> env_raw(const char* name);

/// The variable's text, or none when it is absent or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace zel_platform
