/*
 * Tests the blob store of Application: a default application is empty, and add_blob keeps one
 * entry per distinct content. Entries are keyed by SHA-256 digest in blob_indices, and the process
 * stops when a known digest arrives with other bytes. Also checks that HostExchange and Binding
 * copies share no nested storage, and that feeding Sha256 in pieces gives the one-shot sha256
 * result.
 */
#include <gtest/gtest.h>

#include "zel_package/application.hpp"
#include "zel_platform/fatal.hpp"

namespace zel_package {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Application, DefaultIsEmptyWithVersion) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty());
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.inputs.empty());
  EXPECT_TRUE(app.outputs.empty());
  EXPECT_TRUE(app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty());
  EXPECT_TRUE(app.device_config_writes.empty());
  EXPECT_TRUE(app.blob_indices.empty());
  // Equality with a default-constructed HostExchange is checked first; the field checks that
  // follow pin down what that default holds.
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
  EXPECT_TRUE(app.host_exchange.pages.empty());
  EXPECT_TRUE(app.host_exchange.attach_order.empty());
  EXPECT_TRUE(app.host_exchange.calls.empty());
}

TEST(AddBlob, DeduplicatesByContent) {
  Application app;
  EXPECT_EQ(app.add_blob(bytes_of("runtime")), 0u);
  EXPECT_EQ(app.add_blob(bytes_of("plans")), 1u);
  EXPECT_EQ(app.add_blob(bytes_of("runtime")), 0u);
  EXPECT_EQ(app.add_blob(bytes_of("data")), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[1].bytes, bytes_of("plans"));
  ASSERT_EQ(app.blob_indices.size(), 3u);
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    // Store invariant: each blob's digest is the SHA-256 of its bytes, and blob_indices maps that
    // digest back to the blob's position. Repeated content therefore adds no entry and returns the
    // earlier index.
    EXPECT_EQ(app.blobs[i].digest, sha256(app.blobs[i].bytes));
    EXPECT_EQ(app.blob_indices.at(app.blobs[i].digest), i);
  }
}

TEST(AddBlob, EmptyBytesAreABlob) {
  Application app;
  EXPECT_EQ(app.add_blob({}), 0u);
  ASSERT_EQ(app.blobs.size(), 1u);
  EXPECT_TRUE(app.blobs[0].bytes.empty());
  // The standard SHA-256 digest of zero bytes, showing that empty content is hashed and stored
  // like any other blob.
  EXPECT_EQ(hex_digest(app.blobs[0].digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(app.add_blob({}), 0u);
  EXPECT_EQ(app.blobs.size(), 1u);
}

TEST(AddBlobDeathTest, SameDigestWithOtherBytesStops) {
  // Only a SHA-256 collision reaches this; a stored blob changed behind the
  // store's back stands in for one.
  Application app;
  app.add_blob(bytes_of("original"));
  // Overwriting the bytes but not the digest leaves an entry whose digest no longer matches its
  // bytes. Re-adding "original" then finds that digest with different stored bytes.
  app.blobs[0].bytes = bytes_of("tampered");
  // EXPECT_EXIT runs the statement in a child process and expects exit status fatal_exit_status
  // with "assertion failed" in its error output.
  EXPECT_EXIT(app.add_blob(bytes_of("original")),
              ::testing::ExitedWithCode(zel_platform::fatal_exit_status), "assertion failed");
}

TEST(Copies, AreDeep) {
  HostExchange host;
  host.command_page = 1;
  host.pages = {{.index = 1, .size = 4096}};
  host.attach_order = {1};
  host.calls.push_back({.name = "graph",
                        .command = 1,
                        .phases = 2,
                        .inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 8}},
                        .outputs = {}});
  // The copy's nested vectors are changed after copying; the originals must keep 8 and 4096, so
  // the copy owns its own storage.
  HostExchange copy = host;
  copy.calls[0].inputs[0].size = 16;
  copy.pages[0].size = 8192;
  EXPECT_EQ(host.calls[0].inputs[0].size, 8u);
  EXPECT_EQ(host.pages[0].size, 4096u);

  Binding binding{.name = "input", .dtype = "u32", .shape = {4}, .slices = {{5, 0x60000, 0, 16}}};
  Binding binding_copy = binding;
  binding_copy.slices[0].tile = 6;
  EXPECT_EQ(binding.slices[0].tile, 5u);
  // Binding equality looks into the slices, so changing one slice's tile makes the two unequal.
  EXPECT_NE(binding, binding_copy);
}

TEST(Sha256, GathersSmallUpdatesLikeOneStream) {
  // Updates of every size, some larger than the internal buffer, must hash
  // exactly as the whole input does.
  std::vector<std::uint8_t> input(5000);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  Sha256 hash;
  std::size_t offset = 0;
  // Chunk sizes grow as 1, 4, 13, 40, 121, 364, 1093, 3280, reaching offset 4916; the last chunk
  // would be 9841 but is cut to the 84 bytes left. Many of these cross 64-byte SHA-256 block
  // boundaries in the middle of an update.
  for (std::size_t chunk = 1; offset < input.size(); chunk = chunk * 3 + 1) {
    const std::size_t take = std::min(chunk, input.size() - offset);
    hash.update(std::span(input).subspan(offset, take));
    offset += take;
  }
  EXPECT_EQ(hash.finish(), sha256(input));
  // The standard SHA-256 digest of "abc", which also checks hex_digest on a known value.
  EXPECT_EQ(hex_digest(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zel_package
