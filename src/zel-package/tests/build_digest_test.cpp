/*
 * Rebuilds, by hand, the exact byte stream that Application::build_digest hashes and compares
 * SHA-256 results. Integers go in as little-endian u32 or u64, and every string or list starts
 * with its u64 length or count. A fixed header comes before the application's fields, which follow
 * in declaration order. default_input gives the stream for a default application, and the
 * entry-point test splices bytes into it. The remaining tests show that build_digest depends only
 * on content, and check hex_digest and the hash_len and hash_string helpers.
 */
#include <functional>

#include <gtest/gtest.h>

#include "zel_package/application.hpp"

namespace zel_package {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Byte i takes bits 8i to 8i+7, giving little-endian order; for example 0x4c000 is written as 00
  // c0 04 00.
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  // Writes raw bytes with no length; callers write the length with put_u64 first.
  out.insert(out.end(), text.begin(), text.end());
}

// The digest input of the default application, written out byte by byte.
std::vector<std::uint8_t> default_input() {
  std::vector<std::uint8_t> in;
  // A fixed 25-byte header: u32 2, the length-prefixed "zel21", then two u32 values.
  put_u32(in, 2);
  put_u64(in, 5);
  put_text(in, "zel21");
  put_u32(in, 0x4c000);
  put_u32(in, 0x9c000);
  // compiler_version "0.1.0" as a length-prefixed string.
  put_u64(in, 5);
  put_text(in, "0.1.0");
  for (int i = 0; i < 5; ++i) {  // blobs, tiles, inputs, outputs, weights
    put_u64(in, 0);
  }
  put_u32(in, 0);                // startup_mark
  put_u32(in, 0);                // command_page
  put_u64(in, 0);                // command_offset
  for (int i = 0; i < 5; ++i) {  // pages, attach order, calls, entry points, writes
    put_u64(in, 0);
  }
  return in;
}

TEST(BuildDigest, DefaultApplicationHashes134Bytes) {
  const std::vector<std::uint8_t> input = default_input();
  // 134 = 25 header + 13 version + 5 empty-list counts of 8 bytes + 16 bytes of host exchange
  // scalars + 5 more counts of 8 bytes.
  ASSERT_EQ(input.size(), 134u);
  // The 25 header bytes, checking the little-endian layout, for example 0x4c000 as c0 04 00 after
  // its low zero byte.
  const std::vector<std::uint8_t> head = {0x02, 0,    0,    0,    0x05, 0,    0,   0,   0,
                                          0,    0,    0,    'z',  'e',  'l',  '2', '1', 0x00,
                                          0xc0, 0x04, 0x00, 0x00, 0xc0, 0x09, 0x00};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), input.begin()));
  EXPECT_EQ(Application{}.build_digest(), sha256(input));
}

TEST(BuildDigest, EntryPointMarksNonZeroExternalSyncs) {
  std::vector<std::uint8_t> with_syncs = default_input();
  std::vector<std::uint8_t> without_syncs = default_input();
  // The entry point count sits just before the configuration write count.
  const auto count_at = with_syncs.size() - 16;
  std::vector<std::uint8_t> entry;
  // The entry block is count 1, name length 5, "graph", and a u32 command of 0.
  put_u64(entry, 1);
  put_u64(entry, 5);
  put_text(entry, "graph");
  put_u32(entry, 0);
  std::vector<std::uint8_t> marked = entry;
  put_text(marked, "external-syncs");
  put_u32(marked, 1);
  // Without the leading count, the plain entry is 8 + 5 + 4 = 17 bytes. The marked one adds the
  // 14-byte "external-syncs" tag and a u32 of 1, giving 35.
  ASSERT_EQ(marked.size() - 8, 35u);
  ASSERT_EQ(entry.size() - 8, 17u);
  // The default's zero count (8 bytes) is replaced by the whole entry block, which carries its own
  // count.
  with_syncs.erase(with_syncs.begin() + static_cast<std::ptrdiff_t>(count_at),
                   with_syncs.begin() + static_cast<std::ptrdiff_t>(count_at) + 8);
  with_syncs.insert(with_syncs.begin() + static_cast<std::ptrdiff_t>(count_at), marked.begin(),
                    marked.end());
  without_syncs.erase(without_syncs.begin() + static_cast<std::ptrdiff_t>(count_at),
                      without_syncs.begin() + static_cast<std::ptrdiff_t>(count_at) + 8);
  without_syncs.insert(without_syncs.begin() + static_cast<std::ptrdiff_t>(count_at), entry.begin(),
                       entry.end());

  Application app;
  app.entry_points.push_back({.name = "graph", .command = 0, .external_syncs = 1});
  EXPECT_EQ(app.build_digest(), sha256(with_syncs));
  // With external_syncs at zero, neither the tag nor the value is hashed, so the digest matches
  // the unmarked stream.
  app.entry_points[0].external_syncs = 0;
  EXPECT_EQ(app.build_digest(), sha256(without_syncs));
}

TEST(BuildDigest, FeedsEveryFieldInOrder) {
  // One application with every list populated, its input written out by hand.
  Application app;
  app.compiler_version = "9";
  app.add_blob({1, 2, 3});
  app.tiles.push_back({.physical_tile = 7,
                       .entry_point = 0x4c010,
                       .command_address = 1,
                       .diagnostic_address = 0x5a000,
                       .segments = {{0x4c010, 0x20, 0, 1, 2, 5}}});
  app.outputs.push_back(
      {.name = "o", .dtype = "u8", .shape = {2, 3}, .slices = {{7, 0x60000, 4, 6}}});
  app.host_exchange = {
      .startup_mark = 1,
      .command_page = 2,
      .command_offset = 3,
      .pages = {{2, 4096}},
      .attach_order = {2},
      .calls = {
          {.name = "c", .command = 4, .phases = 5, .inputs = {}, .outputs = {{2, 8, 9, 10}}}}};
  app.device_config_writes = {{0x10, 0x20}};

  std::vector<std::uint8_t> in;
  put_u32(in, 2);
  put_u64(in, 5);
  put_text(in, "zel21");
  put_u32(in, 0x4c000);
  put_u32(in, 0x9c000);
  put_u64(in, 1);
  put_text(in, "9");
  put_u64(in, 1);
  // Blobs are hashed by their 32-byte digest only, not by their bytes.
  in.insert(in.end(), app.blobs[0].digest.begin(), app.blobs[0].digest.end());
  put_u64(in, 1);  // tiles
  // Tile scalars: physical_tile, entry_point, command_address and diagnostic_address as u32.
  for (std::uint32_t v : {7u, 0x4c010u, 1u, 0x5a000u}) put_u32(in, v);
  put_u64(in, 1);
  // Segment {0x4c010, 0x20, 0, 1, 2, 5} in hashed form: u32 address, u32 memory size, u64 blob,
  // u64 blob offset, u32 file size, u32 flags.
  put_u32(in, 0x4c010);
  put_u32(in, 0x20);
  put_u64(in, 0);
  put_u64(in, 1);
  put_u32(in, 2);
  put_u32(in, 5);
  put_u64(in, 0);  // inputs
  put_u64(in, 1);  // outputs
  put_u64(in, 1);
  put_text(in, "o");
  put_u64(in, 2);
  put_text(in, "u8");
  // The shape is a u64 count followed by u32 dimensions; the slice list that follows uses u32
  // tile, u32 address, then two u64 values.
  put_u64(in, 2);
  put_u32(in, 2);
  put_u32(in, 3);
  put_u64(in, 1);
  put_u32(in, 7);
  put_u32(in, 0x60000);
  put_u64(in, 4);
  put_u64(in, 6);
  // The binding lists carry no tag of their own; only their position and count tell inputs,
  // outputs and weights apart.
  put_u64(in, 0);  // weights
  // Host exchange: u32 startup_mark, u32 command_page, u64 command_offset. Then pages as u32 index
  // plus u64 size, and attach_order as u32 entries.
  put_u32(in, 1);
  put_u32(in, 2);
  put_u64(in, 3);
  put_u64(in, 1);
  put_u32(in, 2);
  put_u64(in, 4096);
  put_u64(in, 1);
  put_u32(in, 2);
  put_u64(in, 1);  // calls
  // The call: length-prefixed name, u32 command, u32 phases, input and output counts. Each slice
  // is a u32 page followed by three u64 values.
  put_u64(in, 1);
  put_text(in, "c");
  put_u32(in, 4);
  put_u32(in, 5);
  put_u64(in, 0);
  put_u64(in, 1);
  put_u32(in, 2);
  put_u64(in, 8);
  put_u64(in, 9);
  put_u64(in, 10);
  put_u64(in, 0);  // entry points
  // Configuration writes are hashed as pairs of u32.
  put_u64(in, 1);
  put_u32(in, 0x10);
  put_u32(in, 0x20);
  EXPECT_EQ(app.build_digest(), sha256(in));
}

TEST(BuildDigest, ChangesWithContentOnly) {
  Application base;
  base.add_blob({1, 2, 3, 4});
  base.tiles.push_back({.physical_tile = 0,
                        .entry_point = 0,
                        .command_address = 0,
                        .diagnostic_address = 0,
                        .segments = {{0x4c000, 4, 0, 0, 4, 0}}});
  base.inputs.push_back({.name = "x", .dtype = "u32", .shape = {1}, .slices = {}});
  const Digest reference = base.build_digest();

  // Only the blob index, which is derived from the blobs, is left out.
  Application rehashed = base;
  // blob_indices is derived from the blobs and not hashed, so clearing it leaves the digest
  // unchanged.
  rehashed.blob_indices.clear();
  EXPECT_EQ(rehashed.build_digest(), reference);

  const std::vector<std::pair<const char*, std::function<void(Application&)>>> changes = {
      {"blob byte",
       [](Application& app) {
         app.blobs[0].bytes[0] = 9;
         // The digest is recomputed because build_digest hashes only stored digests. Changing
         // bytes alone would leave the result unchanged.
         app.blobs[0].digest = sha256(app.blobs[0].bytes);
       }},
      {"segment flags", [](Application& app) { app.tiles[0].segments[0].flags = 1; }},
      {"binding dtype", [](Application& app) { app.inputs[0].dtype = "u8"; }},
      {"binding moved to outputs",
       [](Application& app) {
         // The binding's content is the same, but the input count drops to 0 and the output count
         // rises to 1, so the stream differs.
         app.outputs.push_back(app.inputs[0]);
         app.inputs.clear();
       }},
      {"binding moved to weights",
       [](Application& app) {
         app.weights.push_back(app.inputs[0]);
         app.inputs.clear();
       }},
      {"compiler version", [](Application& app) { app.compiler_version = "0.1.1"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Application changed = base;
    change(changed);
    EXPECT_NE(changed.build_digest(), reference);
  }
}

TEST(HexDigest, LowerCaseHighNibbleFirst) {
  EXPECT_EQ(hex_digest(Digest{}), std::string(64, '0'));
  Digest digest{};
  // 0xAB must print as "ab" and 0x0F as "0f": lower case, high nibble first, zero-padded.
  digest[0] = 0xAB;
  digest[31] = 0x0F;
  const std::string text = hex_digest(digest);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "0f");
}

TEST(HashHelpers, FeedLengthThenBytes) {
  Sha256 fed;
  // hash_len writes a u64 little-endian, so 0x0102 becomes 02 01 and six zeros. hash_string writes
  // its length 2 as a u64, then the bytes.
  hash_len(fed, 0x0102);
  hash_string(fed, "ab");
  const std::vector<std::uint8_t> expected = {0x02, 0x01, 0, 0, 0, 0, 0, 0,   2,
                                              0,    0,    0, 0, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(fed.finish(), sha256(expected));
}

}  // namespace
}  // namespace zel_package
