// The store behind tile memory: zeroed, separate pages across chunk
// boundaries, and tile memory built on it.

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "page_store.hpp"

namespace zel_sim_card {
namespace {

TEST(PageStore, HandsOutZeroedSeparatePagesAcrossChunks) {
  PageStore store;
  // More pages than one 2 MiB chunk holds.
  constexpr std::size_t pages = 1200;
  std::set<std::uint8_t*> seen;
  std::vector<std::uint8_t*> taken;
  for (std::size_t i = 0; i < pages; ++i) {
    std::uint8_t* page = store.take(page_bytes);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page) % page_bytes, 0u);
    EXPECT_TRUE(seen.insert(page).second) << "page " << i << " handed out twice";
    taken.push_back(page);
  }
  for (std::size_t i = 0; i < pages; ++i) {
    std::uint8_t* page = taken[i];
    ASSERT_EQ(page[0], 0);
    ASSERT_EQ(page[page_bytes - 1], 0);
    // Pages do not overlap: each keeps what was written to it.
    page[0] = static_cast<std::uint8_t>(i);
    page[page_bytes - 1] = static_cast<std::uint8_t>(i + 1);
  }
  for (std::size_t i = 0; i < pages; ++i) {
    EXPECT_EQ(taken[i][0], static_cast<std::uint8_t>(i));
    EXPECT_EQ(taken[i][page_bytes - 1], static_cast<std::uint8_t>(i + 1));
  }
}

TEST(PageStore, TileMemoryTakesPagesOnlyForNonZeroBytes) {
  PageStore store;
  TileMemory memory;
  memory.use_store(store);
  memory.write(memory_begin, 0);
  const std::vector<std::uint8_t> zeros(3 * page_bytes, 0);
  memory.write_bytes(memory_begin + 8, zeros);
  // Nothing non-zero was written, so the next page taken is the store's first.
  std::uint8_t* first = store.take(page_bytes);

  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  memory.write_bytes(memory_begin + page_bytes - 4, bytes);
  EXPECT_EQ(memory.read(memory_begin + page_bytes - 4), 0x04030201u);
  EXPECT_EQ(memory.read(memory_begin + page_bytes), 0x08070605u);
  EXPECT_EQ(memory.read(memory_begin + page_bytes + 4), 0u);
  EXPECT_EQ(memory.read(memory_end - 4), 0u);
  // The two pages written came after it.
  EXPECT_EQ(store.take(page_bytes), first + 3 * page_bytes);
}

}  // namespace
}  // namespace zel_sim_card
