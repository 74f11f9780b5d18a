// Bring-up, configuration, autoloader, batches, sentinel and the initial
// synchronisation, driven through the port.

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zel_driver/ioctl.hpp"
#include "zel_platform/capture.hpp"
#include "zel_sim_card/configuration.hpp"

namespace zel_sim_card::testing {
namespace {

namespace io = zel_driver::ioctl;

// The image is a 12-byte header, made of an 8-byte tag and a 4-byte record count read in host byte
// order, then 8 bytes per record. The generated image must equal the stored V217 image byte for
// byte.
TEST(Configuration, GeneratedImageIsTheV217Image) {
  const std::vector<std::uint8_t> image = generated_configuration_image();
  EXPECT_EQ(image, v217_configuration_image());
  ASSERT_GE(image.size(), 12u);
  EXPECT_EQ(std::memcmp(image.data(), "ZELCFG1\0", 8), 0);
  std::uint32_t count = 0;
  std::memcpy(&count, image.data() + 8, 4);
  // Widening to size_t keeps 8 * count from wrapping in 32 bits.
  EXPECT_EQ(image.size(), 12 + 8 * std::size_t{count});
  const std::vector<ConfigRecord> records = v217_configuration_records();
  // The last two records write captured_hsp_value to 0x302C and 0x3030; the autoloader test below
  // zeroes exactly these two after a full replay.
  EXPECT_EQ(records.end()[-2], (ConfigRecord{0x302C, captured_hsp_value}));
  EXPECT_EQ(records.end()[-1], (ConfigRecord{0x3030, captured_hsp_value}));
}

// Checks tiles at both ends and in the middle: context 0 reaches state 3 and the completion word
// is set.
TEST(Boot, WholeSequenceRunsTheTilesToCompletion) {
  CardHarness card;
  ASSERT_TRUE(card.boot(64));
  for (std::uint32_t tile : {0u, 17u, 63u}) {
    EXPECT_EQ(card.context_state(tile, 0), 3u) << tile;
    EXPECT_EQ(card.card().peek_word(static_cast<std::uint16_t>(tile), completion_word), 1u);
  }
  // Tiles the autoloader was not told about stay inactive.
  EXPECT_EQ(card.context_state(64, 0), 0u);
  const CardStats stats = card.card().stats();
  // Each loaded tile runs 6 + 3 instructions, so 64 tiles make 576, the total the event test
  // expects.
  EXPECT_EQ(stats.instructions, 64u * (6 + 3));
}

TEST(Boot, ReportsWhatItRan) {
  // The capture opens before the card, so it also sees the release logged when the card leaves the
  // inner scope.
  zel_platform::EventCapture capture;
  {
    CardHarness card;
    ASSERT_TRUE(card.boot(64));
  }
  const auto advanced = capture.with_message("card advanced");
  ASSERT_FALSE(advanced.empty());
  // The last progress event carries the same 576 instructions the boot test counts.
  EXPECT_EQ(advanced.back().field("total_instructions"), "576");
  const auto released = capture.with_message("simulated card released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].field("instructions"), "576");
  EXPECT_EQ(released[0].field("exchange_cycles"), "0");
  const auto started = capture.with_message("started tile supervisors");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("tiles"), "64");
  // The 64 tiles are loaded as one batch, so exactly one batch load is reported.
  EXPECT_EQ(capture.with_message("loaded tile batch").size(), 1u);
}

// Before bring-up the port refuses with ENODEV or EINVAL. Afterwards an unknown request gives
// ENOTTY, bad values give EINVAL and null record pointers give EFAULT.
TEST(Boot, IoctlsCheckTheirArguments) {
  CardHarness card;
  EXPECT_EQ(card.port().ioctl(io::set_zel_id, 0).error().code, ENODEV);
  EXPECT_EQ(card.port().ioctl(io::attach_zel, 1).error().code, EINVAL);
  ASSERT_TRUE(card.bring_up());
  EXPECT_EQ(card.port().ioctl(0xC008EDFF, 0).error().code, ENOTTY);
  std::uint32_t one = 1;
  EXPECT_EQ(card.port()
                .ioctl(io::set_secondary_zel_id, reinterpret_cast<std::uint64_t>(&one))
                .error()
                .code,
            EINVAL);
  EXPECT_EQ(card.port().ioctl(io::detach_host_buffer, 9).error().code, EINVAL);
  // Null record pointers.
  EXPECT_EQ(card.port().ioctl(io::set_secondary_zel_id, 0).error().code, EFAULT);
  EXPECT_EQ(card.port().ioctl(io::icu_mailbox, 0).error().code, EFAULT);
  EXPECT_EQ(card.port().ioctl(io::attach_host_buffer, 0).error().code, EFAULT);
  zel_driver::MailboxMessage message;
  // A mailbox argument with either of its two pointers zero fails with EFAULT.
  for (const auto& mailbox :
       {zel_driver::MailboxArgument{0, reinterpret_cast<std::uint64_t>(&message)},
        zel_driver::MailboxArgument{reinterpret_cast<std::uint64_t>(&message), 0}}) {
    EXPECT_EQ(
        card.port().ioctl(io::icu_mailbox, reinterpret_cast<std::uint64_t>(&mailbox)).error().code,
        EFAULT);
  }

  PinnedBuffer buffer(4096);
  auto attach = [&](zel_driver::AttachBufferData data) {
    return card.port().ioctl(io::attach_host_buffer, reinterpret_cast<std::uint64_t>(&data));
  };
  const auto address = reinterpret_cast<std::uint64_t>(buffer.data());
  EXPECT_EQ(attach({1, 4096, address}).error().code, EPERM);  // 0x3044 not yet 0x800
  card.write(0x3044, 0x800);
  // A zero length, an address off by 4 and buffer id 0x10000 are each rejected with EINVAL.
  EXPECT_EQ(attach({1, 0, address}).error().code, EINVAL);
  EXPECT_EQ(attach({1, 4096, address + 4}).error().code, EINVAL);
  EXPECT_EQ(attach({0x10000, 4096, address}).error().code, EINVAL);
  EXPECT_TRUE(attach({1, 4096, address}).has_value());
  // Detaching succeeds once and then fails. After detach-all, buffer 1 is no longer attached
  // either.
  EXPECT_TRUE(card.ioctl(io::detach_host_buffer, 1));
  EXPECT_FALSE(card.ioctl(io::detach_host_buffer, 1));
  EXPECT_TRUE(attach({1, 4096, address}).has_value());
  EXPECT_TRUE(card.ioctl(io::detach_all_host_buffers, 0));
  EXPECT_FALSE(card.ioctl(io::detach_host_buffer, 1));
}

TEST(Boot, IcuResetReply) {
  for (const bool faulty : {false, true}) {
    // The fault option in the path corrupts the ICU reset reply; only the healthy card has 0x4078
    // in the upper half.
    CardHarness card(faulty ? "sim:v217?fault=icu-reply" : "sim:v217");
    ASSERT_TRUE(card.ioctl(io::attach_zel, 0));
    const std::optional<std::uint32_t> reply = card.icu_reset_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply >> 16) == 0x4078, !faulty);
  }
}

// With the attach fault, an attach that is otherwise valid (after bring-up, with 0x3044 set to
// 0x800) returns ENOMEM.
TEST(Boot, AttachFaultFailsEveryAttach) {
  CardHarness card("sim:v217?fault=attach-fails");
  ASSERT_TRUE(card.bring_up());
  card.write(0x3044, 0x800);
  PinnedBuffer buffer(4096);
  zel_driver::AttachBufferData data{0, 4096, reinterpret_cast<std::uint64_t>(buffer.data())};
  const auto result =
      card.port().ioctl(io::attach_host_buffer, reinterpret_cast<std::uint64_t>(&data));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ENOMEM);
}

// Three ways to leave the configuration incomplete. In each, installing the bootloader fails and
// bit 0x100 of 0x2068 is set.
TEST(Boot, AutoloaderRefusesWithoutTheConfiguration) {
  const std::vector<ConfigRecord> all = v217_configuration_records();
  const struct {
    const char* name;
    std::function<void(CardHarness&)> configure;
  } cases[] = {
      {"nothing replayed", [](CardHarness&) {}},
      {"one record missing",
       [&](CardHarness& card) {
         std::vector<ConfigRecord> records = all;
         // Drops only the fourth record.
         records.erase(records.begin() + 3);
         card.replay_configuration(records);
       }},
      {"HSP records written",
       [&](CardHarness& card) {
         for (const ConfigRecord& record : all) {
           card.write(record.offset, record.value);
         }
         // Every record is written, then the two HSP registers are overwritten with zero.
         card.write(0x302C, 0);
         card.write(0x3030, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardHarness card;
    ASSERT_TRUE(card.bring_up());
    c.configure(card);
    EXPECT_FALSE(card.install_bootloader(64));
    EXPECT_NE(card.read(0x2068) & 0x100, 0u);
  }
}

// Accepted at 64 and 2048 tiles and at 256 and 1024 words; refused at 63 and 2049 tiles and at 200
// and 1025 words.
TEST(Boot, AutoloaderChecksTileCountAndLength) {
  const struct {
    std::uint32_t tiles;
    std::uint32_t words;
    bool accepted;
  } cases[] = {{64, 256, true},    {2048, 1024, true}, {63, 256, false},
               {2049, 256, false}, {64, 200, false},   {64, 1025, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, " << c.words << " words");
    CardHarness card;
    ASSERT_TRUE(card.bring_up());
    card.replay_configuration();
    EXPECT_EQ(card.install_bootloader(c.tiles, c.words), c.accepted);
  }
}

TEST(Boot, AutoloaderRefusesABootloaderWithoutItsHeader) {
  CardHarness card;
  ASSERT_TRUE(card.bring_up());
  card.replay_configuration();
  // The third argument replaces the bootloader's header word, and the autoloader rejects the
  // result.
  EXPECT_FALSE(card.install_bootloader(64, 256, 0x12345678));
}

TEST(Boot, LoadedTilesKeepTheBootloaderHeader) {
  CardHarness card;
  ASSERT_TRUE(card.boot(64));
  // Every loaded tile keeps the bootloader's header at 0x4C000, and 992 at 0x4C00C, which is the
  // number of payload bytes per 1024-byte frame used in the tests below.
  EXPECT_EQ(card.card().peek_word(7, 0x4C000), 0x324C425Au);
  EXPECT_EQ(card.card().peek_word(7, 0x4C00C), 992u);
}

TEST(Boot, AutoloaderFaultStaysBusy) {
  // The busy fault keeps the autoloader from ever accepting an install.
  CardHarness card("sim:v217?fault=autoloader-busy");
  ASSERT_TRUE(card.bring_up());
  card.replay_configuration();
  EXPECT_FALSE(card.install_bootloader(64));
}

// A card with the bootloader for 128 tiles installed and the first batch in
// its transport buffer.
struct BatchSetup {
  // The transport holds a 0x1000 table plus 17 frames of 1024 bytes for each of 64 tiles, with
  // 0x4000 to spare. The 128 tiles form two batches of 64, and only the first is filled here.
  BatchSetup() {
    EXPECT_TRUE(card.bring_up());
    card.replay_configuration();
    EXPECT_TRUE(card.install_bootloader(128));
    EXPECT_TRUE(card.prepare_transport(0x1000 + 64 * 17 * 1024 + 0x4000));
    card.fill_batch(0);
  }
  std::uint8_t* transport() { return card.transport->data(); }
  // Writes a 32-bit word in host byte order; the offset is not checked.
  void put(std::size_t offset, std::uint32_t value) {
    std::memcpy(transport() + offset, &value, 4);
  }

  CardHarness card;
};

TEST(Batch, WellFormedBatchIsTaken) {
  BatchSetup setup;
  EXPECT_TRUE(setup.card.hand_over());
  // The image landed from 0x4C010.
  EXPECT_EQ(setup.card.card().peek_word(5, code_base), msync_word(0));
}

TEST(Batch, ImageBytesLandOnEitherSideOfPageBoundaries) {
  BatchSetup setup;
  CardHarness& card = setup.card;
  // Frame 8 of a tile runs from 0x4DF10 to 0x4E2F0 across a page boundary;
  // only its part in the second page holds a non-zero word, and the first
  // page holds none at all. The others sit at the last and first words of
  // neighbouring pages.
  const std::map<std::uint32_t, std::uint32_t> words = {
      {0x4E100, 0xA5A5A5A5}, {0x4CFFC, 0x11111111}, {0x4F000, 0x22222222}, {0x50000, 0x33333333}};
  for (const auto& [address, value] : words) {
    card.images[9].put(address, {value});
  }
  // The constructor filled the batch from the old images, so it is refilled after tile 9's image
  // changes.
  card.fill_batch(0);
  ASSERT_TRUE(card.hand_over());
  for (const auto& [address, value] : words) {
    EXPECT_EQ(card.card().peek_word(9, address), value) << std::hex << address;
  }
  // The words next to each written one must stay zero, which shows no byte shifted across a page
  // boundary.
  for (const std::uint32_t address :
       {0x4D000U, 0x4DFFCU, 0x4E0FCU, 0x4E104U, 0x4EFFCU, 0x4FFFCU, 0x50004U}) {
    EXPECT_EQ(card.card().peek_word(9, address), 0u) << std::hex << address;
  }
}

TEST(Batch, ResettingTheDataPortAfterInstallKeepsTheBootloader) {
  BatchSetup setup;
  // The host empties the autoloader's data port and feeds it other words.
  setup.card.write(0x2068, 0);
  for (std::uint32_t i = 0; i < 4; ++i) {
    setup.card.write(0x2070, 0xDEAD0000 + i);
  }
  EXPECT_TRUE(setup.card.hand_over());
  EXPECT_EQ(setup.card.card().peek_word(5, 0x4C000), 0x324C425Au);
  EXPECT_EQ(setup.card.card().peek_word(5, 0x4C00C), 992u);
  EXPECT_EQ(setup.card.card().peek_word(5, code_base), msync_word(0));
}

// Frames start at 0x1000, after the table, and slot 0's 17 frames end at frame 16, which carries
// the last-frame flag. Each frame holds the frame number at +0, the physical tile at +4, the flags
// at +8, a zero word at +12 and an 0xFF tail.
TEST(Batch, MalformedBatchesLeaveTheMarkSet) {
  const std::size_t frame0 = 0x1000;
  const std::size_t last_frame_of_slot0 = frame0 + 16 * 1024;
  const struct {
    const char* name;
    std::function<void(BatchSetup&)> damage;
  } cases[] = {
      {"table offset", [](BatchSetup& t) { t.put(0, 0x1400); }},
      {"frame count", [](BatchSetup& t) { t.put(4, 0); }},
      {"table tail not zero", [](BatchSetup& t) { t.put(600, 1); }},
      {"frame number", [=](BatchSetup& t) { t.put(frame0 + 1024, 7); }},
      {"physical tile", [=](BatchSetup& t) { t.put(frame0 + 1024 + 4, 9); }},
      {"tile out of range",
       [=](BatchSetup& t) {
         // All 17 frames of slot 0 name tile 1472, past the 128 tiles installed.
         for (std::size_t f = 0; f < 17; ++f) {
           t.put(frame0 + f * 1024 + 4, 1472);
         }
       }},
      {"last-frame flag missing", [=](BatchSetup& t) { t.put(last_frame_of_slot0 + 8, 0); }},
      {"last-frame flag early", [=](BatchSetup& t) { t.put(frame0 + 8, 0x08000000); }},
      {"zero word", [=](BatchSetup& t) { t.put(frame0 + 12, 1); }},
      {"0xFF tail", [=](BatchSetup& t) { t.transport()[frame0 + 1020] = 0; }},
      {"duplicate tile",
       [=](BatchSetup& t) {
         // All 17 frames of slot 1 name tile 0, which slot 0 already carries.
         for (std::size_t f = 0; f < 17; ++f) {
           t.put(frame0 + 17 * 1024 + f * 1024 + 4, 0);
         }
       }},
      {"exchange buffers not parked", [](BatchSetup& t) { t.card.write(0x19804 + 8 * 0x400, 2); }},
      {"CCSR bits set", [](BatchSetup& t) { t.card.write(0x2000, 0xC03); }},
      {"transport detached",
       [](BatchSetup& t) { EXPECT_TRUE(t.card.ioctl(io::detach_host_buffer, 0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchSetup setup;
    c.damage(setup);
    // Each kind of damage must fail the hand-over, leave 0x302C at 1 and write nothing into tile
    // 5's code.
    EXPECT_FALSE(setup.card.hand_over());
    EXPECT_EQ(setup.card.read(0x302C), 1u);
    EXPECT_EQ(setup.card.card().peek_word(5, code_base), 0u);
  }
}

// Slot 0 (tile 0) carries an image that ends at the very end of tile memory:
// 0xE8000 - 0x4C010 bytes take 645 frames, the last of which reaches 880
// bytes past 0xE8000.
struct FullTileBatch {
  static constexpr std::size_t last_frame = 0x1000 + 644 * 1024;
  // 0xE8000 - 0x4C010 = 638960 = 644 * 992 + 112. Frame 644 therefore holds 112 payload bytes
  // inside tile memory, and its byte 16 + 112 = 128 is the first one past the end.
  static constexpr std::size_t first_past_end = 16 + (0xE8000 - 0x4C010) % 992;

  FullTileBatch() {
    EXPECT_TRUE(card.bring_up());
    card.replay_configuration();
    EXPECT_TRUE(card.install_bootloader(64));
    // Makes room for 645 frames for tile 0 and 17 for each of the other 63 tiles, after the 0x1000
    // table.
    EXPECT_TRUE(card.prepare_transport(0x1000 + (645 + 63 * 17) * 1024));
    card.images[0] = exchange_program(std::span<const std::uint32_t>());
    // A word in the last four bytes of tile memory stretches tile 0's image to the very end.
    card.images[0].put(0xE7FFC, {0xCAFEF00Du});
    card.fill_batch(0);
  }
  CardHarness card;
};

TEST(Batch, ImageReachingTheEndOfTileMemoryIsTaken) {
  FullTileBatch batch;
  std::uint32_t frames = 0;
  std::memcpy(&frames, batch.card.transport->data() + 4, 4);
  EXPECT_EQ(frames, 645u);
  EXPECT_TRUE(batch.card.hand_over());
  EXPECT_EQ(batch.card.card().peek_word(0, 0xE7FFC), 0xCAFEF00Du);
  EXPECT_EQ(batch.card.card().peek_word(0, code_base), msync_word(0));
}

TEST(Batch, NonZeroBytesPastTheEndOfTileMemoryAreRefused) {
  // The first byte past 0xE8000 and the last payload byte of the frame.
  for (const std::size_t offset : {FullTileBatch::first_past_end, std::size_t{1007}}) {
    SCOPED_TRACE(offset);
    FullTileBatch batch;
    batch.card.transport->data()[FullTileBatch::last_frame + offset] = 1;
    EXPECT_FALSE(batch.card.hand_over());
    EXPECT_EQ(batch.card.read(0x302C), 1u);
    EXPECT_EQ(batch.card.card().peek_word(0, 0xE7FFC), 0u);
  }
}

TEST(Batch, ImageLongerThanTileMemoryIsRefused) {
  CardHarness card;
  ASSERT_TRUE(card.bring_up());
  card.replay_configuration();
  ASSERT_TRUE(card.install_bootloader(64));
  ASSERT_TRUE(card.prepare_transport(0x1000 + (646 + 63 * 17) * 1024));
  // 646 frames: one more than the whole of tile memory needs, all zero past its end.
  card.images[0] = exchange_program(std::span<const std::uint32_t>());
  // Writing a zero word 645 * 992 bytes past 0x4C010 extends the image by one frame that lies
  // wholly past 0xE8000.
  card.images[0].put(0x4C010 + 645 * 992, {0u});
  card.fill_batch(0);
  EXPECT_FALSE(card.hand_over());
  EXPECT_EQ(card.card().peek_word(0, code_base), 0u);
}

TEST(Batch, SentinelMustBeCompleteAndFollowEveryBatch) {
  BatchSetup setup;
  CardHarness& card = setup.card;
  const std::size_t size = card.transport->size();
  // The first batch is taken. An all-0xFF buffer after it is then refused, because the second
  // batch is not loaded yet.
  ASSERT_TRUE(card.hand_over());
  // Only one of the two announced batches is loaded: no execute yet.
  std::memset(setup.transport(), 0xFF, size);
  EXPECT_FALSE(card.hand_over());
  // Clearing 0x302C lets the next hand-over be tried, since each refused attempt leaves it set.
  card.write(0x302C, 0);
  card.fill_batch(64);
  ASSERT_TRUE(card.hand_over());
  // One byte short of 0xFF anywhere, at either end or on either side of
  // where the card splits its reading, keeps the card from executing.
  for (const std::size_t wrong : {std::size_t{0}, size / 4 - 1, size / 4, size / 2 + 1, size - 1}) {
    std::memset(setup.transport(), 0xFF, size);
    setup.transport()[wrong] = 0xFE;
    EXPECT_FALSE(card.hand_over()) << "byte " << wrong;
    card.write(0x302C, 0);
  }
  std::memset(setup.transport(), 0xFF, size);
  EXPECT_TRUE(card.hand_over());
  EXPECT_EQ(card.context_state(70, 0), 1u);  // waiting at its initial mark sync
  // The initial synchronisation expects the number of loaded groups.
  EXPECT_FALSE(card.mark(1));
  card.write(0x302C, 0);
  EXPECT_TRUE(card.mark(2));
  EXPECT_EQ(card.context_state(70, 0), 3u);
}

TEST(Boot, StuckMarkFaultNeverTakesABatch) {
  // With the stuck-mark fault, even a well-formed first batch is never taken.
  CardHarness card("sim:v217?fault=mark-stuck");
  ASSERT_TRUE(card.bring_up());
  card.replay_configuration();
  ASSERT_TRUE(card.install_bootloader(64));
  ASSERT_TRUE(card.prepare_transport(0x1000 + 64 * 17 * 1024));
  card.fill_batch(0);
  EXPECT_FALSE(card.hand_over());
}

}  // namespace
}  // namespace zel_sim_card::testing
