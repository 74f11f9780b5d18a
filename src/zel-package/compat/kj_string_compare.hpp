#pragma once
// Clang 16 and later no longer rewrite `a == b` as `b == a` when the type also
// declares a matching `operator!=`. Cap'n Proto 0.9 compares a C string with
// kj::StringPtr that way in C++20 mode (capnp/blob.h, Text::Builder), so Clang
// rejects every file that includes it; GCC 12 still rewrites. These overloads
// give the comparison the direct candidate the library declares before C++20.
// The Clang builds include this file ahead of every source (see CMakeLists.txt).

#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison

namespace kj {

inline bool operator==(const char* a, const StringPtr& b) { return b.operator==(StringPtr(a)); }
inline bool operator!=(const char* a, const StringPtr& b) { return !b.operator==(StringPtr(a)); }

}  // namespace kj

#endif
