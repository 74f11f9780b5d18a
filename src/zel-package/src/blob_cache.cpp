#include "zel_package/blob_cache.hpp"

#include <functional>
#include <string_view>

namespace zel_package {
namespace {

std::size_t content_hash(const std::vector<std::uint8_t>& bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

BlobCache::BlobCache(Application& app) : app_(&app) {}

std::uint64_t BlobCache::add(std::vector<std::uint8_t> bytes) {
  const std::size_t key = content_hash(bytes);
  const auto [first, last] = by_content_.equal_range(key);
  for (auto candidate = first; candidate != last; ++candidate) {
    if (app_->blobs[candidate->second].bytes == bytes) {
      return candidate->second;
    }
  }
  // Bytes the cache has not seen; add_blob still finds them when they were
  // added without the cache.
  const std::uint64_t index = app_->add_blob(std::move(bytes));
  by_content_.emplace(key, index);
  return index;
}

}  // namespace zel_package
