/*
 * Tests the tile framing, the exchange-buffer register layout and the Loader, which installs a
 * secondary bootloader through the autoloader registers and then pushes application tiles to the
 * device in batches of 64. LoaderTest runs against a fake card whose write hook plays the device:
 * autoloader commands finish at once, and each nonzero write to the mark register 0x302C is
 * recorded. The hook then inspects the attached transport buffer and clears the mark, unless the
 * test holds it. Flags set before load() choose the hook's extra checks, and its findings pile up
 * in the fixture's vectors for the assertions that follow.
 */
#include "zel_driver/loader.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "fake_port.hpp"
#include "zel_driver/exchange_buffer.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_driver {
namespace {

using testing::Access;
using testing::build_elf;
using testing::OpenDeviceTest;
using testing::pattern;
using testing::TestSegment;

// Builds a little-endian 32-bit word from four bytes, which is how the frame headers and the slot
// table are read; p must point at four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8U) |
         (static_cast<std::uint32_t>(p[2]) << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
}

// Frame layout as these asserts read it: 1024 bytes, made of a 16-byte header (frame index, tile
// number, a last-frame flag word and a zero word), then 992 payload bytes, then 16 bytes of 0xFF.
// So 992 image bytes exactly fill one frame.
TEST(FrameTile, OneFrameHoldsUpTo992Bytes) {
  const auto image = pattern(992);
  const auto frames = frame_tile(77, image);
  ASSERT_OK(frames);
  ASSERT_EQ(frames->size(), 1024U);
  EXPECT_EQ(le32(frames->data()), 0U);
  EXPECT_EQ(le32(frames->data() + 4), 77U);
  EXPECT_EQ(le32(frames->data() + 8), 0x08000000U);
  EXPECT_EQ(le32(frames->data() + 12), 0U);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), frames->begin() + 16));
  EXPECT_TRUE(std::all_of(frames->begin() + 1008, frames->end(), [](auto b) { return b == 0xFF; }));
}

// One byte over a frame's payload spills into a second frame, with index 1 and the last-frame
// flag, while the first frame's flag word is 0. The frame count is ceil(size / 992): 16692 bytes
// need 17, since 16 × 992 = 15872 falls short and 17 × 992 = 16864 covers it.
TEST(FrameTile, SecondFrameCarriesTheRemainderAndZeros) {
  const auto image = pattern(993);
  const auto frames = frame_tile(3, image);
  ASSERT_OK(frames);
  ASSERT_EQ(frames->size(), 2048U);
  EXPECT_EQ(le32(frames->data() + 8), 0U);  // first frame is not the last
  const std::uint8_t* second = frames->data() + 1024;
  EXPECT_EQ(le32(second), 1U);
  EXPECT_EQ(le32(second + 4), 3U);
  EXPECT_EQ(le32(second + 8), 0x08000000U);
  EXPECT_EQ(second[16], image[992]);
  EXPECT_TRUE(std::all_of(second + 17, second + 1008, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(second + 1008, second + 1024, [](auto b) { return b == 0xFF; }));
  EXPECT_FAILS_WITH(frame_tile(3, {}), "invalid device data: cannot frame empty tile image");
  EXPECT_EQ(frame_tile(0, std::vector<std::uint8_t>(16692))->size(), 17U * 1024);
}

// Buffers 0 to 7 sit 0x400 apart from 0x5404 (7 gives 0x5404 + 0x1C00 = 0x7004), and 8 to 15
// likewise from 0x1B804. Control words repeat with period 64, so control(64) equals control(0).
TEST(ExchangeBuffers, AddressesAndControlWords) {
  EXPECT_EQ(xb::address(0), 0x5404U);
  EXPECT_EQ(xb::address(7), 0x7004U);
  EXPECT_EQ(xb::address(8), 0x1B804U);
  EXPECT_EQ(xb::address(15), 0x1D404U);
  EXPECT_EQ(xb::control(0), 0x2U);
  EXPECT_EQ(xb::control(1), 0x20820AU);
  EXPECT_EQ(xb::control(63), 0x7FFFFFAU);
  EXPECT_EQ(xb::control(64), xb::control(0));
}

// Fixture on the fake card. The fields at the end either configure the write hook or collect what
// it saw, so they must be set before load() runs.
class LoaderTest : public OpenDeviceTest {
 protected:
  void SetUp() override {
    OpenDeviceTest::SetUp();
    // Starts with every CCSR bit set, so expect_released can check that 0xFFFF is written back.
    card->registers[0x2000] = 0xFFFF;  // CCSR
    // The fake device: the autoloader finishes at once; a mark is taken (and
    // cleared) unless the test holds it.
    card->on_write = [this](std::uint32_t offset, std::uint32_t value) {
      // Storing the control word with bit 0x100 cleared makes any poll of 0x2068 see the
      // autoloader as already finished.
      if (offset == 0x2068) {
        card->registers[offset] = value & ~0x100U;
      }
      // Only nonzero writes count as marks, so the loader clearing the register is ignored.
      // Inspection runs before the scribble, so each batch's own check sees only what the loader
      // left.
      if (offset == 0x302C && value != 0) {
        marks.push_back(value);
        inspect_transport();
        if (scribble_at_first_mark) {
          scribble_transport();
        }
        // After the push, marks.size() is the 1-based index of this mark, so hold_mark_at 0 never
        // matches. A held mark keeps its value in 0x302C, and the loader's wait for 0 times out.
        if (marks.size() != hold_mark_at) {
          card->registers[offset] = 0;
        }
      }
    };
  }

  /// Records what the device finds in the transport buffer when a mark arrives.
  void inspect_transport() {
    // A failed ASSERT here only returns from this helper and records the failure; the hook itself
    // carries on.
    ASSERT_EQ(card->attached.count(0), 1U);
    const auto [address, size] = card->attached[0];
    ASSERT_EQ(size, transport_bytes);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    // A buffer of nothing but 0xFF is the sentinel placed before the execute mark. It is logged as
    // an empty batch so that batches stays aligned with marks.
    if (std::all_of(bytes, bytes + size, [](auto b) { return b == 0xFF; })) {
      batches.push_back({});
      return;
    }
    // The table has 64 entries of 8 bytes, each a byte offset into the buffer and a frame count,
    // and fills the first 512 bytes.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> table;
    for (std::size_t slot = 0; slot < 64; ++slot) {
      table.emplace_back(le32(bytes + 8 * slot), le32(bytes + 8 * slot + 4));
    }
    // The first frame of slot 1, to check the tile and its image.
    first_frames.emplace_back(bytes + table[1].first, bytes + table[1].first + 1024);
    if (keep_frames) {
      for (const auto& [offset, count] : table) {
        slot_frames.emplace_back(bytes + offset, bytes + offset + 1024 * std::size_t{count});
      }
    }
    batches.push_back(table);
    if (check_clear) {
      // Apart from the table and the frames, the device must find only zeros:
      // the gap before the first frame and everything after the last one.
      const std::size_t end = table[63].first + 1024 * std::size_t{table[63].second};
      // One bool per non-sentinel batch; the sentinel returned earlier and adds none.
      clear_outside_frames.push_back(
          std::all_of(bytes + 512, bytes + 4096, [](auto b) { return b == 0; }) &&
          std::all_of(bytes + end, bytes + size, [](auto b) { return b == 0; }));
    }
  }

  /// The device may write the buffer it was given: this one leaves 0xEE
  /// between the table and the frames, and far past any frame of the batch it
  /// has just taken.
  void scribble_transport() {
    // Only at the first mark, so the second batch is the one that must find the scribbles gone.
    if (marks.size() != 1) {
      return;
    }
    auto* bytes = reinterpret_cast<std::uint8_t*>(card->attached[0].first);
    std::memset(bytes + 0x800, 0xEE, 16);
    // Offset 0x2000000 lies beyond the 4096 + 64 × 21 × 1024 = 1380352 bytes filled by the largest
    // batch in these tests.
    std::memset(bytes + 0x2000000, 0xEE, 256);
  }

  // A minimal ELF with one type-1 segment at 0x4C000, the placement that
  // BootloaderSegmentSelection accepts.
  std::vector<std::uint8_t> bootloader_elf(std::size_t size = 1000) {
    return build_elf({TestSegment{1, 0x4C000, pattern(size)}});
  }

  /// An application of `count` tiles, physical tile i + 1000, each one
  /// segment at 0x4C010 of `bytes` bytes taken from one blob.
  static zel_package::Application application(std::size_t count, std::uint32_t bytes = 100) {
    zel_package::Application app;
    const std::uint64_t blob = app.add_blob(pattern(bytes, 9));
    for (std::size_t i = 0; i < count; ++i) {
      zel_package::TileImage tile;
      tile.physical_tile = static_cast<std::uint32_t>(i + 1000);
      // All tiles share the one blob, so every image has the same bytes; only the physical tile
      // number in the frame headers tells them apart.
      tile.segments.push_back({0x4C010, bytes, blob, 0, bytes, 0});
      app.tiles.push_back(tile);
    }
    return app;
  }

  // Values written to one register, in write order, taken from the card's write log.
  std::vector<std::uint32_t> written_values(std::uint32_t offset) const {
    std::vector<std::uint32_t> out;
    for (const Access& access : card->writes()) {
      if (access.offset == offset) {
        out.push_back(access.value);
      }
    }
    return out;
  }

  // Called after both success and failure. The transport must be detached, buffers 0–7 back on
  // control(0) and 8–15 on control(1), and CCSR back on 0xFFFF.
  void expect_released() const {
    EXPECT_TRUE(card->attached.empty());
    // Every exchange buffer got its operational word back, then the CCSR.
    for (std::uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(card->registers[xb::address(i)], xb::control(i / 8)) << i;
    }
    EXPECT_EQ(card->registers[0x2000], 0xFFFFU);
  }

  // Every nonzero value written to 0x302C, in order.
  std::vector<std::uint32_t> marks;
  // Per mark, the slot table found, or an empty table for the 0xFF sentinel.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> batches;
  // Per batch, the 1024-byte first frame of slot 1.
  std::vector<std::vector<std::uint8_t>> first_frames;
  std::size_t hold_mark_at = 0;  // 1-based index of a mark the device never takes
  bool check_clear = false;      // scan the whole buffer at every batch mark
  bool scribble_at_first_mark = false;
  bool keep_frames = false;  // keep every slot's frames at each batch mark
  // With keep_frames, one entry per slot for each batch, in slot order.
  std::vector<std::vector<std::uint8_t>> slot_frames;
  // Result of each check_clear scan, one per batch.
  std::vector<bool> clear_outside_frames;
};

// Padded sizes follow from image size: 1000 and 8 grow to 1024, while 1024 and 4096 stay. Segments
// elsewhere and empty ones at 0x4C000 are skipped. A wrong type, an address off by 4, an empty
// segment with only memory, 4097 bytes, or two filled candidates each fail.
TEST_F(LoaderTest, BootloaderSegmentSelection) {
  const std::vector<std::uint8_t> big = pattern(4096);
  struct Case {
    std::vector<TestSegment> segments;
    const char* failure;
    std::size_t padded;
  };
  const std::vector<Case> cases{
      {{{1, 0x4C000, pattern(1000)}}, nullptr, 1024},
      {{{1, 0x4C000, big}}, nullptr, 4096},
      {{{1, 0x4C000, pattern(1024)}}, nullptr, 1024},
      {{{1, 0x10000, pattern(8000)}, {1, 0x4C000, pattern(8)}, {1, 0x4C000, {}}}, nullptr, 1024},
      {{{4, 0x4C000, pattern(8)}}, "invalid device data: missing bootloader segment", 0},
      {{{1, 0x4C004, pattern(8)}}, "invalid device data: missing bootloader segment", 0},
      {{{1, 0x4C000, {}, 64}}, "invalid device data: missing bootloader segment", 0},
      {{{1, 0x4C000, pattern(4097)}}, "invalid device data: bootloader exceeds descriptor area", 0},
      {{{1, 0x4C000, pattern(8)}, {1, 0x4C000, pattern(8)}},
       "invalid device data: multiple bootloader load segments",
       0},
  };
  for (const Case& c : cases) {
    const auto loader = Loader::create(device(), build_elf(c.segments));
    if (c.failure == nullptr) {
      ASSERT_OK(loader);
      EXPECT_EQ(loader->bootloader().size(), c.padded);
    } else {
      EXPECT_FAILS_WITH(loader, c.failure);
    }
  }
  // Bytes that are not ELF fail with the Elf error kind rather than a device-data message.
  const std::vector<std::uint8_t> not_elf{'n', 'o', 't'};
  const auto failed = Loader::create(device(), not_elf);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DriverError::Kind::Elf);
}

// The 1024-byte padded bootloader goes out as 256 words on 0x2070. The last control write is (64 −
// 1) << 9 | 0x100 | 0x3F = 0x7E00 | 0x13F = 0x7F3F.
TEST_F(LoaderTest, InstallBootloaderDrivesTheAutoloader) {
  const auto loader = Loader::create(device(), bootloader_elf(1000));
  ASSERT_OK(loader);
  zel_platform::EventCapture capture;
  ASSERT_OK(loader->install_bootloader(64));
  const auto data = written_values(0x2070);
  ASSERT_EQ(data.size(), 256U);
  EXPECT_EQ(data[0], le32(loader->bootloader().data()));
  EXPECT_EQ(data[255], 0U);  // padding
  EXPECT_EQ(written_values(0x2068), (std::vector<std::uint32_t>{0, 0x10013F, 0x7F3F}));
  EXPECT_EQ(written_values(0x206C), (std::vector<std::uint32_t>{0x2000400, 0x209C001}));
  // A read of the control register after every 32nd word, then one per wait.
  std::size_t control_reads_between_words = 0;
  std::size_t words = 0;
  // Counts reads of 0x2068 made while fewer than 256 words are out. Checks after words 32, 64, …,
  // 256 make 8, but the one after word 256 falls outside the count, leaving 7; the 2 further reads
  // in the total of 10 are the waits.
  for (const Access& access : card->accesses) {
    if (access.write && access.offset == 0x2070) {
      ++words;
    } else if (!access.write && access.offset == 0x2068 && words < 256) {
      EXPECT_EQ(words % 32, 0U);
      ++control_reads_between_words;
    }
  }
  EXPECT_EQ(control_reads_between_words, 7U);
  EXPECT_EQ(card->reads_of(0x2068), 8U + 2U);
  const auto installing = capture.with_message("installing secondary bootloader");
  ASSERT_EQ(installing.size(), 1U);
  EXPECT_EQ(installing[0].field("bootloader_bytes"), "1024");
  EXPECT_EQ(installing[0].field("tile_count"), "64");
}

// 128 tiles make two batches of 64. Each 100-byte image is padded to 16692 bytes, so every slot
// holds 17 frames, and the slots follow one another from offset 4096.
TEST_F(LoaderTest, LoadsBatchesAndPassesTheInitialSync) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  zel_platform::EventCapture capture;
  const auto app = application(128);
  ASSERT_OK(loader->load(app, 0));
  // Two batches, the execute mark, then the initial sync mark 128 / 64.
  EXPECT_EQ(marks, (std::vector<std::uint32_t>{1, 1, 1, 2}));
  ASSERT_EQ(batches.size(), 4U);
  EXPECT_TRUE(batches[2].empty());  // the sentinel was in place before the execute mark
  for (std::size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(batches[b].size(), 64U);
    EXPECT_EQ(batches[b][0].first, 4096U);
    for (std::size_t s = 0; s < 64; ++s) {
      EXPECT_EQ(batches[b][s].second, 17U);  // images padded to 16692 bytes
      if (s > 0) {
        EXPECT_EQ(batches[b][s].first, batches[b][s - 1].first + 1024 * batches[b][s - 1].second);
      }
    }
    // Slot 1 of batch b carries physical tile 1000 + 64b + 1.
    EXPECT_EQ(le32(first_frames[b].data() + 4), 1001U + 64 * b);
    EXPECT_EQ(first_frames[b][16], pattern(100, 9)[0]);
  }
  EXPECT_EQ(written_values(0x3044), (std::vector<std::uint32_t>{0x800}));
  // Parked first, CCSR bits 0x402 cleared while loading, everything restored twice.
  EXPECT_EQ(written_values(xb::address(8)),
            (std::vector<std::uint32_t>{0x7FFFFFA, 0x20820A, 0x20820A}));
  EXPECT_EQ(written_values(xb::address(0)), (std::vector<std::uint32_t>{0x7FFFFFA, 2, 2, 2}));
  // 0xFBFD is 0xFFFF with bits 0x402 cleared.
  EXPECT_EQ(written_values(0x2000), (std::vector<std::uint32_t>{0xFBFD, 0xFFFF, 0xFFFF}));
  expect_released();

  const auto submitted = capture.with_message("submitting application tile batch");
  ASSERT_EQ(submitted.size(), 2U);
  EXPECT_EQ(submitted[1].field("batch"), "1");
  EXPECT_EQ(submitted[1].field("first_tile"), "64");
  // 4096 table-area bytes plus 64 slots × 17 frames × 1024 bytes gives 1118208.
  EXPECT_EQ(submitted[1].field("transport_bytes"), std::to_string(4096 + 64 * 17 * 1024));
  EXPECT_EQ(capture.with_message("loading application")[0].field("final_mark"), "0");
  EXPECT_EQ(capture.with_message("application loaded and initial synchronization completed").size(),
            1U);

  using zel_platform::Level;
  testing::expect_event_shapes(
      capture,
      {{"loading application", Level::Info, {"tile_count", "final_mark"}},
       {"installing secondary bootloader", Level::Debug, {"tile_count", "bootloader_bytes"}},
       {"submitting application tile batch",
        Level::Debug,
        {"batch", "first_tile", "transport_bytes"}},
       {"application loaded and initial synchronization completed", Level::Info, {"tile_count"}}});
  // Trace events are left out, so only the stage messages and their order are compared.
  std::vector<std::string> stages;
  for (const auto& event : capture.events()) {
    if (event.level != Level::Trace) {
      stages.push_back(event.message);
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "loading application", "installing secondary bootloader",
                        "submitting application tile batch", "submitting application tile batch",
                        "application loaded and initial synchronization completed"}));
}

// 20000 bytes need 21 frames (20 × 992 = 19840 is short). So each first-batch slot is 4 frames
// longer, and the first batch writes 64 × 4 × 1024 = 262144 bytes past where the second ends;
// check_clear proves that area is zero again.
TEST_F(LoaderTest, LaterBatchFindsTheBufferAsClearAsAFreshOne) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // The first batch's images take 21 frames each, the second batch's only 17,
  // so the first batch wrote far past where the second one ends.
  auto app = application(128, 20000);
  for (std::size_t i = 64; i < 128; ++i) {
    app.tiles[i].segments[0].memory_size = 100;
    app.tiles[i].segments[0].file_size = 100;
  }
  check_clear = true;
  ASSERT_OK(loader->load(app, 0));
  ASSERT_EQ(batches.size(), 4U);
  EXPECT_EQ(batches[0][63].second, 21U);
  EXPECT_EQ(batches[1][63].second, 17U);
  // Each batch found nothing but its own table and frames.
  EXPECT_EQ(clear_outside_frames, (std::vector<bool>{true, true}));
}

// The first check runs before the scribble, so it passes either way. The second shows that both
// the 0xEE bytes in the gap at 0x800 and those at 0x2000000 were gone before the refill.
TEST_F(LoaderTest, LaterBatchFindsNoBytesTheDeviceWroteIntoTheBuffer) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  check_clear = true;
  scribble_at_first_mark = true;
  ASSERT_OK(loader->load(application(128), 0));
  ASSERT_EQ(batches.size(), 4U);
  EXPECT_EQ(clear_outside_frames, (std::vector<bool>{true, true}));
}

// Tiles 0 to 3 get the irregular layouts. The expected frames come from rebuilding each image with
// tile_image, padding it to the 16692-byte minimum and framing it with frame_tile, so the loader
// must match that byte for byte.
TEST_F(LoaderTest, FramesCarryEachTilesImageAsRebuiltFromItsSegments) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // Segments that cross frame boundaries, touch, leave gaps, end past the
  // minimum image size (up to the end of tile memory) or only reserve memory.
  auto app = application(64);
  const std::uint64_t a = app.add_blob(pattern(3000, 1));
  const std::uint64_t b = app.add_blob(pattern(500, 2));
  const std::vector<std::vector<zel_package::Segment>> layouts{
      {{0x4C010, 980, a, 0, 980, 0}, {0x4C010 + 980, 500, b, 0, 500, 0}},
      {{0x4C010, 100, a, 7, 90, 0}, {0x58000, 0x800, a, 100, 2000, 0}},
      {{0x4C010, 4, b, 0, 4, 0}, {0x50000, 0x100, b, 0, 0, 0}},
      {{0x4C010, 3000, a, 0, 3000, 0}, {0xE7000, 0x1000, a, 0, 2984, 0}},
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    app.tiles[i].segments = layouts[i];
  }
  keep_frames = true;
  ASSERT_OK(loader->load(app, 0));
  ASSERT_EQ(slot_frames.size(), 64U);
  for (std::size_t slot = 0; slot < 64; ++slot) {
    SCOPED_TRACE(slot);
    auto image = app.tile_image(app.tiles[slot].physical_tile);
    ASSERT_OK(image);
    image->resize(std::max(image->size(), std::size_t{16692}), 0);
    const auto expected = frame_tile(app.tiles[slot].physical_tile, *image);
    ASSERT_OK(expected);
    EXPECT_TRUE(slot_frames[slot] == *expected);
  }
}

TEST_F(LoaderTest, FinalMarkIsUsedWhenGiven) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // A nonzero final mark replaces the batch count as the last mark written.
  ASSERT_OK(loader->load(application(64, 20000), 23));
  EXPECT_EQ(marks.back(), 23U);
  EXPECT_EQ(batches[0][0].second, 21U);  // 20000 bytes need 21 frames
}

TEST_F(LoaderTest, TileCountMustBeWholeBatches) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // 65 and 96 leave a partial batch of 64, and 2112 is 33 batches, one more than the 32 (2048
  // tiles) the loader takes. Every refusal comes before any register write.
  for (const std::size_t count : {65U, 96U, 2112U}) {
    EXPECT_FAILS_WITH(loader->load(application(count, 4), 0),
                      "invalid device data: tile count is not complete loader batches");
  }
  EXPECT_FAILS_WITH(loader->load(application(0), 0),
                    "package error: invalid package: application has no tiles");
  EXPECT_TRUE(card->writes().empty());
}

TEST_F(LoaderTest, TileCountThatDoesNotFitTheAutoloaderFieldIsRefused) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // The field takes (tile_count - 1) << 9 in 32 bits: 0 would wrap below zero
  // and 2^23 + 1 past the top, so both are refused before the device is touched.
  for (const std::uint64_t count : {std::uint64_t{0}, (std::uint64_t{1} << 23) + 1}) {
    EXPECT_FAILS_WITH(loader->install_bootloader(count),
                      "invalid device data: tile count is not complete loader batches");
  }
  EXPECT_TRUE(card->writes().empty());
  ASSERT_OK(loader->install_bootloader(std::uint64_t{1} << 23));
  // (2^23 − 1) << 9 keeps only its low 32 bits, 0xFFFFFE00, to which the 0x100 and 0x3F bits are
  // added.
  EXPECT_EQ(written_values(0x2068).back(), 0xFFFFFE00U | 0x100U | 0x3FU);
}

TEST_F(LoaderTest, BatchOfFullTilesExceedsTheTransport) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // Each tile fills its memory from 0x4C010 to 0xE8000: 645 frames, and 64 of
  // them need more than the transport holds after its table.
  EXPECT_FAILS_WITH(loader->load(application(64, 0xE8000 - 0x4C010), 0),
                    "invalid device data: tile batch exceeds transport");
  // The size check fails before any mark, yet the parked buffers and CCSR are still restored.
  EXPECT_TRUE(marks.empty());
  expect_released();
}

TEST_F(LoaderTest, InitialSyncMarkCountsTheBatches) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // 1472 tiles (the full card) and 2048 (the most the loader takes).
  for (const std::uint32_t batches_expected : {23U, 32U}) {
    marks.clear();
    ASSERT_OK(loader->load(application(64 * batches_expected, 4), 0));
    // n batch marks, one execute mark and the initial sync mark, whose value is n.
    EXPECT_EQ(marks.size(), batches_expected + 2U);
    EXPECT_EQ(marks.back(), batches_expected);
    expect_released();
  }
}

TEST_F(LoaderTest, TileNotAtTheLoaderAddressStopsItsBatch) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  auto app = application(128);
  // Tile 70 lies in batch 1 and is physical tile 1070, so batch 0 is already marked when batch 1
  // fails, and no execute mark follows.
  app.tiles[70].segments[0].address = 0x4C000;
  EXPECT_FAILS_WITH(loader->load(app, 0),
                    "invalid device data: tile 1070 does not begin at secondary-loader address "
                    "0x4c010");
  EXPECT_EQ(marks, (std::vector<std::uint32_t>{1}));  // batch 0 stays handed over
  expect_released();

  marks.clear();
  // With no segments, tile 1000 fails the same address test in batch 0, before any mark.
  auto no_segments = application(64);
  no_segments.tiles[0].segments.clear();
  EXPECT_FAILS_WITH(loader->load(no_segments, 0),
                    "invalid device data: tile 1000 does not begin at secondary-loader address "
                    "0x4c010");
  EXPECT_TRUE(marks.empty());
  expect_released();
}

TEST_F(LoaderTest, MarkAboveSixteenBitsFailsAfterTheExecuteSentinel) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  EXPECT_FAILS_WITH(loader->load(application(64), 0x10000),
                    "invalid device data: HSP mark out of range");
  // The batch mark and the execute mark go out, but the 0x10000 sync mark is refused, so only
  // those two reach 0x302C.
  EXPECT_EQ(marks, (std::vector<std::uint32_t>{1, 1}));
  expect_released();
}

TEST_F(LoaderTest, BatchNeverTakenTimesOutWithItsStage) {
  const auto loader = Loader::create(device(), bootloader_elf());
  ASSERT_OK(loader);
  // The first mark stays in 0x302C, so the wait for it to return to 0 fails. The error text nests
  // the stage, the register and both values.
  hold_mark_at = 1;
  EXPECT_FAILS_WITH(loader->load(application(64), 0),
                    "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: "
                    "expected 0, observed 1");
  expect_released();
}

}  // namespace
}  // namespace zel_driver
