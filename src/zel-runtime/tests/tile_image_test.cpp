/*
 * Tests the tile-image building blocks: patching the 20-bit immediate of a setzi word, alignment
 * and range helpers, and append_initial_segments, which turns one tile's home allocations and
 * initial data into package segments and blobs. The InitialSegmentsTest fixture keeps app,
 * segments, graph and initial across the calls within a test, so a second append adds to what the
 * first produced. The expected segment lists and error texts follow from the merge, fill and
 * overflow rules checked below.
 */
#include "zel_runtime/tile_image.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_platform/testing.hpp"

namespace zel_runtime {
namespace {

using testing::home_region;
using testing::word_at;

TEST(PatchSetziTest, ReplacesTheImmediateAndKeepsTheTopBits) {
  std::vector<std::uint8_t> code =
      words_to_bytes(std::vector<std::uint32_t>{0x43A00000, zel_exchange::setzi_m(2, 0)});
  // The offset counts bytes, so 4 selects the second word.
  ASSERT_OK(patch_setzi_immediate(code, 4, 0x58000));
  EXPECT_EQ(word_at(code, 4), zel_exchange::setzi_m(2, 0x58000));
  // The patch changes only the four bytes at its offset.
  EXPECT_EQ(word_at(code, 0), 0x43A00000U);
  // The top 12 bits stay whatever they are.
  ASSERT_OK(patch_setzi_immediate(code, 0, 0xFFFFF));
  // 0xFFFFF is the largest accepted immediate; written over the zero low 20 bits of 0x43A00000, it
  // gives 0x43AFFFFF.
  EXPECT_EQ(word_at(code, 0), 0x43AFFFFFU);
}

TEST(PatchSetziTest, RejectsValuesAndOffsetsOutsideTheEncoding) {
  std::vector<std::uint8_t> code(8, 0);
  // 0x100000 needs 21 bits, one more than the field holds.
  EXPECT_FAILS_WITH(patch_setzi_immediate(code, 0, 0x100000),
                    "setzi patch is outside its encoding range");
  // The last whole word, at size - 4, is accepted; one byte later fails because the word would run
  // past the end.
  EXPECT_OK(patch_setzi_immediate(code, code.size() - 4, 1));
  EXPECT_FAILS_WITH(patch_setzi_immediate(code, code.size() - 3, 1),
                    "setzi patch is outside its encoding range");
  // An offset near UINT64_MAX would wrap if 4 were added to it, yet it must still be rejected.
  EXPECT_FAILS_WITH(patch_setzi_immediate(code, UINT64_MAX - 1, 1),
                    "setzi patch is outside its encoding range");
}

TEST(TileImageHelpersTest, AlignsAndComparesRanges) {
  // align_up rounds up to the next multiple, so 0x58024 becomes 0x58028, while the already aligned
  // 0x58028 stays unchanged.
  EXPECT_EQ(align_up(0x58000 + 0x24, 8), 0x58000U + 0x28);
  EXPECT_EQ(align_up(0x58000 + 0x28, 8), 0x58000U + 0x28);
  EXPECT_EQ(align_up(0x58000 + 0x8E0, 64), 0x58000U + 0x900);
  EXPECT_EQ(align_up(0x4C010 + 24, 8), 0x4C010U + 24);
  // 0x4C02C rounds up to 0x4C030, which is 0x4C010 + 32.
  EXPECT_EQ(align_up(0x4C010 + 28, 8), 0x4C010U + 32);

  constexpr std::uint32_t s = 0x1000;
  constexpr std::uint32_t e = 0x2000;
  // Ranges are half-open: touching at e is not an overlap, but sharing e - 4..e is.
  EXPECT_FALSE(ranges_overlap(s, e, e, e + 8));
  EXPECT_TRUE(ranges_overlap(s, e, e - 4, e));
  EXPECT_TRUE(ranges_overlap(s, e, s + 4, s + 4));  // empty range strictly inside
  // Empty ranges on either boundary do not count, unlike the empty range strictly inside.
  EXPECT_FALSE(ranges_overlap(s, e, s, s));
  EXPECT_FALSE(ranges_overlap(s, e, e, e));

  // words_to_bytes lays out each word least significant byte first.
  EXPECT_EQ(words_to_bytes(std::vector<std::uint32_t>{0x04030201, 0x08070605}),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TileImageHelpersDeathTest, AlignOverflowStopsTheProgram) {
  // 0xFFFFFFF9 rounded up to 8 would be 0x100000000, which does not fit in 32 bits; both this call
  // and alignment 0 end the process with code 101 instead of returning.
  EXPECT_EXIT((void)align_up(0xFFFFFFF9U, 8), ::testing::ExitedWithCode(101), "internal error");
  EXPECT_EXIT((void)align_up(4, 0), ::testing::ExitedWithCode(101), "internal error");
}

class InitialSegmentsTest : public ::testing::Test {
 protected:
  // Forwards to append_initial_segments for one logical tile and writes into the fixture's
  // members, so repeated calls accumulate.
  std::expected<void, Error> append(std::uint16_t logical) {
    return append_initial_segments(app, segments, graph, initial, logical);
  }

  zel_package::Application app;
  std::vector<zel_package::Segment> segments;
  ExecutableGraph graph;
  InitialData initial;
};

TEST_F(InitialSegmentsTest, TouchingRangesMergeAndGapsSplit) {
  // On tile 3, 0x60000..0x60100 and 0x60100..0x60200 touch and merge into one 512-byte segment,
  // and the gap splits off 0x60300..0x60340. The zero-size range at 0x60400 adds nothing, and tile
  // 4's range is ignored.
  graph.schedule.allocations = {home_region(0, 3, 0x60100, 256), home_region(1, 3, 0x60000, 256),
                                home_region(2, 3, 0x60400, 0), home_region(3, 4, 0x60000, 64),
                                home_region(4, 3, 0x60300, 64)};
  ASSERT_OK(append(3));
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0], (zel_package::Segment{0x60000, 512, segments[0].blob, 0, 512, 3}));
  EXPECT_EQ(segments[1], (zel_package::Segment{0x60300, 64, segments[1].blob, 0, 64, 3}));
  // With no initial data, the merged segment's blob is 512 zero bytes.
  EXPECT_EQ(app.blobs[segments[0].blob].bytes, std::vector<std::uint8_t>(512, 0));
}

TEST_F(InitialSegmentsTest, PlacesInitialDataWhollyInsideARange) {
  graph.schedule.allocations = {home_region(0, 2, 0x60000, 16), home_region(1, 2, 0x60100, 16)};
  // initial is keyed by tile and address; only entries wholly inside one of the tile's ranges are
  // copied, here into bytes 4 to 7 of 0x60000..0x60010.
  initial[{2, 0x60004}] = {1, 2, 3, 4};
  initial[{2, 0x6000C}] = {9, 9, 9, 9, 9, 9, 9, 9};  // crosses the range end: left out
  initial[{2, 0x60200}] = {7, 7, 7, 7};              // in no range: left out
  initial[{2, 0x60100}] = {};                        // no bytes: ignored
  initial[{3, 0x60000}] = {5, 5, 5, 5};              // another tile
  ASSERT_OK(append(2));
  ASSERT_EQ(segments.size(), 2U);
  const auto& first = app.blobs[segments[0].blob].bytes;
  EXPECT_EQ(first, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(app.blobs[segments[1].blob].bytes, std::vector<std::uint8_t>(16, 0));
  // Identical zero-filled segments share one blob.
  graph.schedule.allocations.push_back(home_region(2, 5, 0x70000, 16));
  ASSERT_OK(append(5));
  // The tile-5 range has the same zero content as the 0x60100 segment, so its segment reuses that
  // blob index.
  EXPECT_EQ(segments.back().blob, segments[1].blob);
}

TEST_F(InitialSegmentsTest, OverlappingInitializersMustAgree) {
  graph.schedule.allocations = {home_region(0, 6, 0x60000, 16)};
  initial[{6, 0x60000}] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The second entry covers bytes 4 to 7 of the first, which already hold 5, 6, 7, 8, so the two
  // agree and the append succeeds.
  initial[{6, 0x60004}] = {5, 6, 7, 8};
  ASSERT_OK(append(6));
  initial[{6, 0x60004}] = {5, 6, 0, 8};
  // One overlapped byte now differs, and that disagreement fails the whole append.
  EXPECT_FAILS_WITH(append(6), "conflicting initializers on tile 6");
}

TEST_F(InitialSegmentsTest, RangeSumsAreChecked) {
  // 0xFFFFFFF0 + 0x20 passes 2^32, so the range end cannot be held in 32 bits.
  graph.schedule.allocations = {home_region(0, 1, 0xFFFFFFF0, 0x20)};
  EXPECT_FAILS_WITH(append(1), "allocation range overflow");
  graph.schedule.allocations = {home_region(0, 1, 0xE7F00, 0x100)};
  initial[{1, 0xFFFFFFFC}] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The allocation is valid, but 0xFFFFFFFC + 8 overflows; the initializer's end is checked even
  // though the initializer lies in no range.
  EXPECT_FAILS_WITH(append(1), "initializer range overflow");
}

TEST_F(InitialSegmentsTest, RangesLongerThanTileMemoryAreRejectedBeforeBeingFilled) {
  // The range would end at 0xF0100000; it is refused before 0xF0000000 zero bytes would be filled.
  graph.schedule.allocations = {home_region(0, 1, 0x100000, 0xF0000000)};
  EXPECT_FAILS_WITH(append(1),
                    "allocation range 0x100000..0xf0100000 on tile 1 lies outside tile memory");
  // Two ranges that each fit but merge into one longer than the window.
  graph.schedule.allocations = {home_region(0, 1, 0x40000, 0x50000),
                                home_region(1, 1, 0x90000, 0x50000)};
  // 0x40000..0x90000 and 0x90000..0xE0000 touch, so they merge into 0xA0000 bytes, and the check
  // applies to the merged length.
  EXPECT_FAILS_WITH(append(1),
                    "allocation range 0x40000..0xe0000 on tile 1 lies outside tile memory");
}

TEST_F(InitialSegmentsTest, RangesPlacedOutsideTileMemoryAreLeftToValidation) {
  // Such segments are built as they are; validation refuses the package.
  struct Case {
    std::uint32_t address;
    std::uint32_t size;
  };
  // A range of 0x9C000 bytes at 0x40000 passes here, while the merged 0xA0000 bytes fail above, so
  // this step limits length and not placement.
  for (const Case c :
       {Case{0x4BFF0, 0x20}, Case{0xE8000, 0x40}, Case{0x40000, 0x9C000}, Case{0xE7F00, 0x100}}) {
    graph.schedule.allocations = {home_region(0, 1, c.address, c.size)};
    // segments is reset for each case but app is not, so blobs from earlier cases remain.
    segments.clear();
    ASSERT_OK(append(1));
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments[0].address, c.address);
    EXPECT_EQ(segments[0].memory_size, c.size);
  }
}

}  // namespace
}  // namespace zel_runtime
