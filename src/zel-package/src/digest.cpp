// SHA-256 through OpenSSL's EVP interface. Updates smaller than the buffer
// are gathered first: the build digest feeds tens of thousands of 4- and
// 8-byte values, and one library call per value would dominate its cost.

#include "zel_package/digest.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "zel_platform/fatal.hpp"

namespace zel_package {
namespace {

// The SHA-256 implementation, fetched from the provider once: looking it up on
// every context (EVP_sha256() in a fresh init) takes a lock and a provider
// search, which costs as much as hashing a small blob.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) {
    zel_platform::fatal("the SHA-256 implementation is not available");
  }
  return algorithm;
}

// The three library steps, each of which can only fail for want of memory or
// a broken provider: nothing a caller could recover from.
void begin_digest(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex(context, sha256_algorithm(), nullptr) != 1) {
    zel_platform::fatal("cannot initialise a SHA-256 context");
  }
}

void feed_digest(EVP_MD_CTX* context, const std::uint8_t* bytes, std::size_t size) {
  if (EVP_DigestUpdate(context, bytes, size) != 1) {
    zel_platform::fatal("SHA-256 update failed");
  }
}

Digest end_digest(EVP_MD_CTX* context) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
    zel_platform::fatal("SHA-256 finish failed");
  }
  return digest;
}

EVP_MD_CTX* new_context() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) {
    zel_platform::fatal("cannot allocate a SHA-256 context");
  }
  return context;
}

}  // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(new_context()) { begin_digest(context_.get()); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::flush() {
  if (buffered_ == 0) {
    return;
  }
  ZEL_ASSERT(context_ != nullptr, "SHA-256 computation used after finish");
  feed_digest(context_.get(), buffer_.data(), buffered_);
  buffered_ = 0;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  ZEL_ASSERT(context_ != nullptr, "SHA-256 computation used after finish");
  if (bytes.empty()) {
    return;
  }
  if (bytes.size() > buffer_.size() - buffered_) {
    flush();
    if (bytes.size() >= buffer_.size()) {
      feed_digest(context_.get(), bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
}

void Sha256::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

// Writes `value` as `Width` little-endian bytes at `out`.
template <std::size_t Width, typename T>
void store_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < Width; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

void Sha256::update_u32(std::uint32_t value) {
  ZEL_ASSERT(context_ != nullptr, "SHA-256 computation used after finish");
  if (buffer_.size() - buffered_ < 4) {
    flush();
  }
  store_le<4>(buffer_.data() + buffered_, value);
  buffered_ += 4;
}

void Sha256::update_u64(std::uint64_t value) {
  ZEL_ASSERT(context_ != nullptr, "SHA-256 computation used after finish");
  if (buffer_.size() - buffered_ < 8) {
    flush();
  }
  store_le<8>(buffer_.data() + buffered_, value);
  buffered_ += 8;
}

Digest Sha256::finish() {
  flush();
  ZEL_ASSERT(context_ != nullptr, "SHA-256 computation finished twice");
  const Digest digest = end_digest(context_.get());
  context_.reset();
  return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  // One context per thread, initialised afresh for each digest: making and
  // freeing a context costs about as much as hashing a small blob, and blobs
  // come by the thousand. The bytes go to the library as they are.
  thread_local const std::unique_ptr<evp_md_ctx_st, Sha256::ContextDeleter> context(new_context());
  begin_digest(context.get());
  feed_digest(context.get(), bytes.data(), bytes.size());
  return end_digest(context.get());
}

void hash_len(Sha256& hash, std::uint64_t length) { hash.update_u64(length); }

void hash_string(Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

std::string hex_digest(const Digest& digest) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

}  // namespace zel_package
