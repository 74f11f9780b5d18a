// The blob store: add_blob keeps one blob per distinct content, so identical
// data used by many tiles is stored once and shared by every segment.

#include <cstring>

#include "zel_package/application.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_package {

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  // A SHA-256 value is already uniformly distributed; its first bytes suffice.
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof(value));
  return value;
}

std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  const Digest digest = sha256(bytes);
  if (const auto found = blob_indices.find(digest); found != blob_indices.end()) {
    const std::uint64_t index = found->second;
    ZEL_ASSERT(index < blobs.size() && blobs[index].bytes == bytes,
               "two different blobs share the SHA-256 digest {} (blob {})", hex_digest(digest),
               index);
    return index;
  }
  const std::uint64_t index = blobs.size();
  blobs.push_back(Blob{digest, std::move(bytes)});
  blob_indices.emplace(digest, index);
  return index;
}

}  // namespace zel_package
