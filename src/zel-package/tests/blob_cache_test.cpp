#include "zel_package/blob_cache.hpp"

#include <gtest/gtest.h>

namespace zel_package {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(BlobCache, GivesTheApplicationWhatAddBlobAloneWould) {
  // The same sequence of byte strings, some repeated, some added directly.
  const std::vector<std::pair<std::string_view, bool>> sequence{
      {"alpha", true}, {"beta", true},  {"alpha", true}, {"", true},      {"gamma", false},
      {"gamma", true}, {"beta", false}, {"", true},      {"delta", true}, {"alpha", true}};
  Application plain;
  Application cached;
  BlobCache cache(cached);
  for (const auto& [text, through_cache] : sequence) {
    SCOPED_TRACE(text);
    const std::uint64_t expected = plain.add_blob(bytes_of(text));
    const std::uint64_t got =
        through_cache ? cache.add(bytes_of(text)) : cached.add_blob(bytes_of(text));
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(cached.blobs, plain.blobs);
  EXPECT_EQ(cached.blob_indices, plain.blob_indices);
  EXPECT_EQ(cached.blobs.size(), 5U);
}

TEST(BlobCache, FindsBlobsAddedBeforeItWasMade) {
  Application app;
  const std::uint64_t first = app.add_blob(bytes_of("runtime"));
  BlobCache cache(app);
  EXPECT_EQ(cache.add(bytes_of("runtime")), first);
  EXPECT_EQ(cache.add(bytes_of("program")), 1U);
  EXPECT_EQ(app.blobs.size(), 2U);
}

}  // namespace
}  // namespace zel_package
