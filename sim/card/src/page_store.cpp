#include "page_store.hpp"

#include <sys/mman.h>

#include <new>

namespace zel_sim_card {

PageStore::~PageStore() {
  for (std::uint8_t* chunk : chunks_) {
    ::munmap(chunk, chunk_bytes);
  }
}

std::uint8_t* PageStore::take(std::size_t bytes) {
  if (used_ + bytes > chunk_bytes) {
    chunks_.reserve(chunks_.size() + 1);
    // Twice the chunk, trimmed to an aligned chunk: only an aligned range can
    // become one huge page.
    void* mapped = ::mmap(nullptr, 2 * chunk_bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::bad_alloc();
    }
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (base + chunk_bytes - 1) & ~(chunk_bytes - 1);
    if (aligned != base) {
      ::munmap(mapped, aligned - base);
    }
    ::munmap(reinterpret_cast<void*>(aligned + chunk_bytes), base + chunk_bytes - aligned);
    // Only a hint: without huge pages the chunk still works, page by page.
    (void)::madvise(reinterpret_cast<void*>(aligned), chunk_bytes, MADV_HUGEPAGE);
    chunks_.push_back(reinterpret_cast<std::uint8_t*>(aligned));
    used_ = 0;
  }
  std::uint8_t* page = chunks_.back() + used_;
  used_ += bytes;
  return page;
}

}  // namespace zel_sim_card
