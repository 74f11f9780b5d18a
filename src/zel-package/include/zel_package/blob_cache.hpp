#pragma once
// A content index in front of Application::add_blob for a producer that hands
// over the same byte strings many times (packaging: one program and plan region
// per tile, most of them alike). Bytes already stored are found by a cheap
// hash and a comparison, without computing their SHA-256 again; new bytes go
// through add_blob. The application ends up exactly as with add_blob alone.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zel_package/application.hpp"

namespace zel_package {

class BlobCache {
 public:
  /// A cache in front of `app`, which must outlive it. Blobs may also be added
  /// to `app` directly; the cache then learns of them through add_blob.
  explicit BlobCache(Application& app);

  /// The index add_blob would return for `bytes`.
  std::uint64_t add(std::vector<std::uint8_t> bytes);

  /// The same for bytes the caller keeps: they are copied only when new, so
  /// a producer can build each string in one reused buffer.
  std::uint64_t add_copy(std::span<const std::uint8_t> bytes);

 private:
  /// The index of a blob added through the cache that holds `bytes`.
  std::optional<std::uint64_t> find(std::size_t key, std::span<const std::uint8_t> bytes) const;
  std::uint64_t insert(std::size_t key, std::vector<std::uint8_t> bytes);

  Application* app_;
  /// Content hash to the indices of the blobs added through the cache. An
  /// ordered map: the distinct blobs are few and looked up thousands of times,
  /// and a few integer comparisons beat a hash table's bucket arithmetic.
  std::multimap<std::size_t, std::uint64_t> by_content_;
};

}  // namespace zel_package
