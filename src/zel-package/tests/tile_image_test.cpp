/*
 * Tests how a tile's memory image is rebuilt from its segments. The image starts at the lowest
 * segment address (the load base) and ends at the highest segment end. Each segment copies its
 * file bytes from a blob at an offset, gaps stay zero, and later segments overwrite earlier ones.
 * tile_image looks the tile up by number, while tile_image_layout takes the tile itself and
 * returns the base, size and byte pieces. Bad segments are refused with Invalid messages instead
 * of reading or writing out of bounds.
 */
#include <limits>

#include <gtest/gtest.h>

#include "zel_package/application.hpp"
#include "zel_package/tile_image_layout.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_package {
namespace {

std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Byte i is first + i, wrapping past 255, so each blob's content is easy to recognise in an
    // image.
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

/// Adds a tile numbered 3 with `segments`.
void add_tile(Application& app, std::vector<Segment> segments) {
  app.tiles.push_back({.physical_tile = 3,
                       .entry_point = 0,
                       .command_address = 0,
                       .diagnostic_address = 0,
                       .segments = std::move(segments)});
}

Application with_tile(std::vector<Segment> segments) {
  Application app;
  // Blob 0 holds bytes 1 to 0x40 and blob 1 holds 0x80 to 0x9f. Their contents differ, so both get
  // their own index.
  app.add_blob(counting(0x40, 1));
  app.add_blob(counting(0x20, 0x80));
  add_tile(app, std::move(segments));
  return app;
}

TEST(TileImage, CopiesFileBytesAndZeroFillsTheRest) {
  // Memory size 0x100 but file size 0x10: the image is 256 bytes, the first 16 taken from blob 0
  // and the rest zero.
  const Application app = with_tile({{0x4c010, 0x100, 0, 0, 0x10, 0}});
  // Created before tile_image is called, so the trace event that call emits is captured.
  zel_platform::EventCapture capture;
  const auto image = app.tile_image(3);
  ASSERT_OK(image);
  std::vector<std::uint8_t> expected = counting(0x10, 1);
  expected.resize(0x100, 0);
  EXPECT_EQ(*image, expected);

  const auto events = capture.with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zel_platform::Level::Trace);
  EXPECT_EQ(events[0].target, "zel_package");
  EXPECT_EQ(events[0].field("physical_tile"), "3");
  EXPECT_EQ(events[0].field("load_base"), "0x4c010");
  // The event reports load_base in hex and image_bytes in decimal; 0x100 is 256.
  EXPECT_EQ(events[0].field("image_bytes"), "256");
}

TEST(TileImage, PlacesSegmentsFromTheLoadBase) {
  // The gap between the segments stays zero; the later of two overlapping
  // segments wins; a blob offset selects the bytes.
  const Application app = with_tile(
      {{0x4c100, 0x8, 0, 0, 0x8, 0}, {0x4c120, 0x10, 1, 4, 0x10, 0}, {0x4c104, 0x2, 1, 0, 0x2, 0}});
  // The load base is 0x4c100 and the highest end is 0x4c130, so the size is 0x30. Bytes 0 to 8 are
  // 1 to 8 from blob 0. The third segment then overwrites offsets 4 and 5 with 0x80 and 0x81.
  // Offsets 0x20 to 0x30 come from blob 1 starting at offset 4, which is 0x84.
  const auto image = app.tile_image(3);
  ASSERT_OK(image);
  ASSERT_EQ(image->size(), 0x30u);
  const std::vector<std::uint8_t> head = {1, 2, 3, 4, 0x80, 0x81, 7, 8};
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin(), image->begin() + 8), head);
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin() + 8, image->begin() + 0x20),
            std::vector<std::uint8_t>(0x18, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin() + 0x20, image->end()), counting(0x10, 0x84));
}

TEST(TileImage, EmptySegmentsCountForBaseAndSize) {
  // A lone zero-size segment sets base and end to the same address, so the image is empty but not
  // refused.
  const auto only_empty = with_tile({{0x4c000, 0, 0, 0, 0, 0}}).tile_image(3);
  ASSERT_OK(only_empty);
  EXPECT_TRUE(only_empty->empty());

  // An empty segment below the others lowers the load base.
  const auto lowered =
      with_tile({{0x4c010, 4, 0, 0, 4, 0}, {0x4c000, 0, 0, 0, 0, 0}}).tile_image(3);
  ASSERT_OK(lowered);
  EXPECT_EQ(*lowered, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(TileImage, PicksTheFirstTileWithTheNumber) {
  Application app = with_tile({{0x4c000, 2, 0, 0, 2, 0}});
  // A second tile numbered 3 that reads blob 1; the result, bytes 1 and 2 from blob 0, shows the
  // earlier tile is used.
  add_tile(app, {{0x4c000, 2, 1, 0, 2, 0}});
  const auto image = app.tile_image(3);
  ASSERT_OK(image);
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{1, 2}));
}

TEST(TileImage, LayoutOfAGivenTileUsesThatTile) {
  // Given the tile itself, the layout does not look its number up, so even a
  // second tile with the same number gets its own pieces.
  Application app = with_tile({{0x4c000, 2, 0, 0, 2, 0}});
  // Memory size 8 at 0x4c010, taking 4 file bytes from blob 1 at offset 2. The single piece holds
  // 0x82 to 0x85 at offset 0, and the remaining 4 bytes are left to zero fill.
  add_tile(app, {{0x4c010, 8, 1, 2, 4, 0}});
  const auto layout = tile_image_layout(app, app.tiles[1]);
  ASSERT_OK(layout);
  EXPECT_EQ(layout->load_base, 0x4c010u);
  EXPECT_EQ(layout->size, 8u);
  ASSERT_EQ(layout->pieces.size(), 1u);
  EXPECT_EQ(layout->pieces[0].offset, 0u);
  EXPECT_EQ(
      std::vector<std::uint8_t>(layout->pieces[0].bytes.begin(), layout->pieces[0].bytes.end()),
      counting(4, 0x82));

  const Application empty = with_tile({});
  // A tile with no segments has no load base, so the layout is refused.
  const auto refused = tile_image_layout(empty, empty.tiles[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().invalid_message(), "tile has no loadable segments");
}

TEST(TileImage, RefusesWhatCannotBeBuilt) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::uint32_t tile;
    std::string message;
  };
  // Worked bounds: 0x18 + 0x10 = 0x28 runs past blob 1's 0x20 bytes. u64_max − 4 + 0x10 wraps.
  // 0xfffffff0 + 0x20 exceeds 32 bits. Address 0 lies below tile memory. 0xe7ff0 + 0x20 ends past
  // it. The blob-read and image-write faults share one message.
  const std::vector<Case> cases = {
      {"unknown tile", {{0x4c000, 2, 0, 0, 2, 0}}, 4, "unknown tile 4"},
      {"no segments", {}, 3, "tile has no loadable segments"},
      // Packages that skipped validation: nothing is read or written out of bounds.
      {"blob index out of range",
       {{0x4c000, 0x10, 5, 0, 0x10, 0}},
       3,
       "segment at 0x4c000 on tile 3 reads outside its blob or writes outside the image"},
      {"blob range past the blob",
       {{0x4c000, 0x40, 1, 0x18, 0x10, 0}},
       3,
       "segment at 0x4c000 on tile 3 reads outside its blob or writes outside the image"},
      {"blob offset near 2^64",
       {{0x4c000, 0x40, 1, u64_max - 4, 0x10, 0}},
       3,
       "segment at 0x4c000 on tile 3 reads outside its blob or writes outside the image"},
      {"file size above memory size",
       {{0x4c000, 0x10, 0, 0, 0x20, 0}},
       3,
       "segment at 0x4c000 on tile 3 reads outside its blob or writes outside the image"},
      {"end beyond 32 bits",
       {{0x4c000, 4, 0, 0, 4, 0}, {0xFFFFFFF0, 0x20, 0, 0, 0, 0}},
       3,
       "segment at 0xfffffff0 on tile 3 lies outside tile memory"},
      {"below tile memory",
       {{0, 4, 0, 0, 4, 0}, {0x4c000, 4, 0, 0, 4, 0}},
       3,
       "segment at 0x0 on tile 3 lies outside tile memory"},
      {"past tile memory",
       {{0xe7ff0, 0x20, 0, 0, 0, 0}},
       3,
       "segment at 0xe7ff0 on tile 3 lies outside tile memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh application. tile_image runs on it without a prior validate, so it
    // has to check bounds itself.
    const auto image = with_tile(c.segments).tile_image(c.tile);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(image.error().invalid_message(), c.message);
  }
}

}  // namespace
}  // namespace zel_package
