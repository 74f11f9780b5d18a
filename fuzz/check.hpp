#pragma once
// A fuzz target's own invariant: a broken one aborts, which libFuzzer and the
// replay driver both report as a finding with the input that broke it.

#include <cstdlib>

namespace zel_fuzz {

inline void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace zel_fuzz
