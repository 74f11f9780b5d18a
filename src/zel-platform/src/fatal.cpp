/*
 * Flushes stdout, writes "fatal: message" to stderr, flushes it, then exits through _Exit without
 * cleanup.
 */
#include "zel_platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace zel_platform {

void fatal(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "fatal: {}\n", message);
  std::fflush(stderr);
  std::_Exit(fatal_exit_status);
}

}  // namespace zel_platform
