#pragma once
// Where the card's tile memory pages live: zeroed 4 KiB pages handed out from
// 2 MiB chunks that the kernel backs with huge pages where it can, all
// released together with the store. A fully loaded card holds thousands of
// pages; taking each from the heap cost a page fault, a zeroing pass and a
// free of its own.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel_sim_card {

class PageStore {
 public:
  PageStore() = default;
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;
  PageStore(PageStore&&) = delete;
  PageStore& operator=(PageStore&&) = delete;
  ~PageStore();

  /// A new zeroed page of `bytes` (at most the chunk size, a power of two
  /// dividing it); throws std::bad_alloc when the system refuses memory.
  std::uint8_t* take(std::size_t bytes);

 private:
  static constexpr std::size_t chunk_bytes = std::size_t{2} << 20;

  std::vector<std::uint8_t*> chunks_;
  std::size_t used_ = chunk_bytes;  // bytes of the newest chunk handed out
};

}  // namespace zel_sim_card
