/*
 * Checks that BlobCache, which adds byte strings to the Application it wraps, hands back the same
 * index that Application::add_blob alone would. It must also leave the same blob list and digest
 * index, even when some adds bypass the cache or happened before the cache was built.
 */
#include "zel_package/blob_cache.hpp"

#include <gtest/gtest.h>

namespace zel_package {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

enum class Route { Cache, CacheCopy, Direct };

TEST(BlobCache, GivesTheApplicationWhatAddBlobAloneWould) {
  // The same sequence of byte strings, some repeated, handed over to the
  // cache, copied by it from a buffer the caller keeps, or added directly.
  const std::vector<std::pair<std::string_view, Route>> sequence{
      {"alpha", Route::Cache}, {"beta", Route::CacheCopy}, {"alpha", Route::CacheCopy},
      {"", Route::Cache},      {"gamma", Route::Direct},   {"gamma", Route::CacheCopy},
      {"beta", Route::Direct}, {"", Route::CacheCopy},     {"delta", Route::Cache},
      {"alpha", Route::Cache}, {"delta", Route::CacheCopy}};
  Application plain;
  Application cached;
  BlobCache cache(cached);
  std::vector<std::uint8_t> buffer;
  for (const auto& [text, route] : sequence) {
    SCOPED_TRACE(text);
    const std::uint64_t expected = plain.add_blob(bytes_of(text));
    std::uint64_t got = 0;
    switch (route) {
      case Route::Cache:
        got = cache.add(bytes_of(text));
        break;
      case Route::CacheCopy:
        buffer = bytes_of(text);
        // add_copy reads from a buffer the caller keeps, and the next check requires that buffer
        // to come back unchanged.
        got = cache.add_copy(buffer);
        EXPECT_EQ(buffer, bytes_of(text));
        break;
      case Route::Direct:
        // Adding straight to the application skips the cache, so the later cache adds of "gamma"
        // and "beta" must still find these entries and return their indices.
        got = cached.add_blob(bytes_of(text));
        break;
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(cached.blobs, plain.blobs);
  EXPECT_EQ(cached.blob_indices, plain.blob_indices);
  // The sequence has five distinct contents: alpha, beta, the empty string, gamma and delta.
  EXPECT_EQ(cached.blobs.size(), 5U);
}

TEST(BlobCache, FindsBlobsAddedBeforeItWasMade) {
  Application app;
  const std::uint64_t first = app.add_blob(bytes_of("runtime"));
  BlobCache cache(app);
  EXPECT_EQ(cache.add(bytes_of("runtime")), first);
  // "program" is only the second distinct content, so it lands at index 1, behind the blob that
  // was added before the cache existed.
  EXPECT_EQ(cache.add(bytes_of("program")), 1U);
  EXPECT_EQ(app.blobs.size(), 2U);
}

}  // namespace
}  // namespace zel_package
