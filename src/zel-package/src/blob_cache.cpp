/*
 * Maps a cheap std::hash of each byte string to the blob indices that the cache has returned. A
 * repeated string is then resolved by a hash lookup and a byte comparison instead of add_blob's
 * SHA-256. add and add_copy both search with find and, on a miss, hand the bytes to insert, which
 * stores them through add_blob and records the key. add_copy copies the caller's bytes only on
 * that miss.
 */
#include "zel_package/blob_cache.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace zel_package {
namespace {

// std::hash over the bytes viewed as characters can collide, so find confirms every candidate by
// comparing bytes.
std::size_t content_hash(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

BlobCache::BlobCache(Application& app) : app_(&app) {}

std::uint64_t BlobCache::add(std::vector<std::uint8_t> bytes) {
  const std::size_t key = content_hash(bytes);
  if (const auto found = find(key, bytes)) {
    return *found;
  }
  return insert(key, std::move(bytes));
}

std::uint64_t BlobCache::add_copy(std::span<const std::uint8_t> bytes) {
  const std::size_t key = content_hash(bytes);
  if (const auto found = find(key, bytes)) {
    return *found;
  }
  return insert(key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::optional<std::uint64_t> BlobCache::find(std::size_t key,
                                             std::span<const std::uint8_t> bytes) const {
  // A key can hold several indices when different contents share a hash; each is checked against
  // the stored blob.
  const auto [first, last] = by_content_.equal_range(key);
  for (auto candidate = first; candidate != last; ++candidate) {
    if (std::ranges::equal(app_->blobs[candidate->second].bytes, bytes)) {
      return candidate->second;
    }
  }
  return std::nullopt;
}

std::uint64_t BlobCache::insert(std::size_t key, std::vector<std::uint8_t> bytes) {
  // Bytes the cache has not seen; add_blob still finds them when they were
  // added without the cache.
  const std::uint64_t index = app_->add_blob(std::move(bytes));
  by_content_.emplace(key, index);
  return index;
}

}  // namespace zel_package
