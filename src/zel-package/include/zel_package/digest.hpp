#pragma once
// SHA-256 hashing for blobs and the build digest, and the hexadecimal form of
// a digest.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's digest context, kept out of this header.
struct evp_md_ctx_st;

namespace zel_package {

/// A 32-byte SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

/// A running SHA-256 computation. Small updates are gathered in a buffer so
/// that feeding many 4- and 8-byte values stays cheap.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  /// Feeds `value` as 4 little-endian bytes.
  void update_u32(std::uint32_t value);
  /// Feeds `value` as 8 little-endian bytes.
  void update_u64(std::uint64_t value);

  /// The digest of everything fed so far. The computation cannot be fed or
  /// finished again afterwards.
  [[nodiscard]] Digest finish();

  /// Frees an OpenSSL digest context.
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };

 private:
  void flush();

  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
  std::array<std::uint8_t, 512> buffer_{};
  std::size_t buffered_ = 0;
};

/// The SHA-256 digest of `bytes`.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);

/// Feeds `length` into `hash` as a u64.
void hash_len(Sha256& hash, std::uint64_t length);

/// Feeds the byte length of `value` (as a u64), then its bytes.
void hash_string(Sha256& hash, std::string_view value);

/// The 64 lower-case hexadecimal characters of `digest`, high nibble first.
[[nodiscard]] std::string hex_digest(const Digest& digest);

}  // namespace zel_package
