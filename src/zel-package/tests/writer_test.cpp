/*
 * Tests that Application::write turns the in-memory application model into one Cap'n Proto message
 * in stream framing, and that writing to a file path replaces what the path held without leaving
 * stray files. full_application builds a model with every list filled; write_to_memory serialises
 * it, ReadBack parses the bytes, and model_of rebuilds a model from the parsed root so a round
 * trip can be checked with one equality. Layout tests read raw struct sections to pin byte offsets
 * and field ordinals. RecordingOutput and the StreamState it shares with the test inject write and
 * close failures and record whether the output was closed. ScratchDir gives each file test its own
 * temporary directory.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <capnp/any.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include "zel_package/application.capnp.h"
#include "zel_package/application.hpp"
#include "zel_package/writer.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/wyrand.hpp"

namespace zel_package {
namespace {

// Fills size bytes from a WyRand generator seeded with seed, one next_byte call per byte, so a
// given seed yields a repeatable sequence; size 0 gives an empty vector.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  zel_platform::WyRand rng(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) {
    byte = rng.next_byte();
  }
  return bytes;
}

// An application with every list populated and values that differ from field
// to field, so that a misplaced field shows.
Application full_application() {
  Application app;
  app.compiler_version = "7.8.9";
  app.add_blob(std::vector<std::uint8_t>(4096, 0));  // compresses well
  app.add_blob(random_bytes(300, 1));                // does not compress
  app.add_blob({});                                  // empty
  app.add_blob({0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8});
  // Segment values are, in order, address, memory size, blob index, blob offset, file size and
  // flags (see model_of). The second segment reads blob 3 from offset 2 for 0xa bytes, which ends
  // exactly at that blob's 12th byte; the first covers all 0x1000 = 4096 bytes of blob 0.
  app.tiles.push_back(
      {.physical_tile = 17,
       .entry_point = 0x4c010,
       .command_address = 0x11223344,
       .diagnostic_address = 0x5a040,
       .segments = {{0x4c010, 0x1000, 0, 0, 0x1000, 5}, {0x4e000, 0x20, 3, 2, 0xa, 0x66}}});
  // Command address 0 checks that a zero field survives; the segments use all 300 bytes of blob 1
  // and the empty blob 2 with a file size of 0.
  app.tiles.push_back({.physical_tile = 4,
                       .entry_point = 0x4c014,
                       .command_address = 0,
                       .diagnostic_address = 0x5a080,
                       .segments = {{0x50000, 300, 1, 0, 300, 1}, {0x51000, 0, 2, 0, 0, 2}}});
  // A 2x8 u32 tensor is 2 * 8 * 4 = 64 bytes, split into two 32-byte slices at file offsets 0 and
  // 32, one on each tile; slice fields are tile, tile address, file offset and size.
  app.inputs.push_back({.name = "in",
                        .dtype = "u32",
                        .shape = {2, 8},
                        .slices = {{17, 0x60000, 0, 32}, {4, 0x60000, 32, 32}}});
  app.outputs.push_back(
      {.name = "out", .dtype = "u8", .shape = {64}, .slices = {{4, 0x61000, 0, 64}}});
  // An empty shape and no slices, so empty lists also go through the round trip.
  app.outputs.push_back({.name = "runtime-completion", .dtype = "u32", .shape = {}, .slices = {}});
  app.weights.push_back(
      {.name = "w", .dtype = "u8", .shape = {1}, .slices = {{17, 0x62000, 0, 1}}});
  // attach_order lists the pages in the reverse of their declared order, so a writer that rebuilt
  // it from pages would show.
  app.host_exchange = {.startup_mark = 0x1234,
                       .command_page = 3,
                       .command_offset = 0x7f0,
                       .pages = {{3, 4096}, {5, 8192}},
                       .attach_order = {5, 3},
                       .calls = {{.name = "graph",
                                  .command = 0xc0de,
                                  .phases = 3,
                                  .inputs = {{5, 0x10, 0x20, 0x30}},
                                  .outputs = {{5, 0x100, 0, 0x40}, {3, 0, 0x40, 0x8}}}}};
  app.entry_points = {{.name = "graph", .command = 2, .external_syncs = 1},
                      {.name = "other", .command = 3, .external_syncs = 0}};
  // 0xffffffff checks that the full 32-bit value is kept with no sign or width loss.
  app.device_config_writes = {{0x3044, 0xffffffff}, {0x100, 7}};
  return app;
}

// Records what a write did to its output.
struct StreamState {
  // Every byte passed to write_all, in call order.
  std::vector<std::uint8_t> bytes;
  bool closed = false;
  // When set, each write_all fails with this error and appends nothing.
  std::optional<zel_platform::OsError> fail_writes;
  // When set, close still marks the stream closed but reports this error.
  std::optional<zel_platform::OsError> fail_close;
};

// Output that keeps its state in a shared StreamState, so the test can inspect it after the output
// has been moved into Application::write.
class RecordingOutput final : public OutputStream {
 public:
  explicit RecordingOutput(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    // A write after close fails with EBADF, so writing after closing would surface as an error.
    if (state_->closed) {
      return std::unexpected(IoError(zel_platform::OsError{EBADF}));
    }
    if (state_->fail_writes) {
      return std::unexpected(IoError(*state_->fail_writes));
    }
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, IoError> close() override {
    // Set before checking fail_close so that a failing close still counts as closed;
    // ClosesTheOutputOnEveryPath depends on this.
    state_->closed = true;
    if (state_->fail_close) {
      return std::unexpected(IoError(*state_->fail_close));
    }
    return {};
  }

 private:
  std::shared_ptr<StreamState> state_;
};

// Returns the bytes MemoryOutput left in file; a failed write is recorded as a test failure but
// the function still returns whatever was written.
std::vector<std::uint8_t> write_to_memory(const Application& app) {
  std::vector<std::uint8_t> file;
  const auto written = app.write(std::make_unique<MemoryOutput>(file));
  EXPECT_OK(written);
  return file;
}

// Little-endian 32-bit read at byte offset at; bytes.at throws if fewer than four bytes remain.
// Example: 01 00 00 00 reads as 1.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= std::uint32_t{bytes.at(at + i)} << (8 * i);
  }
  return value;
}

// The stream framing's segment table: one size in words per segment.
std::vector<std::uint32_t> segment_table(const std::vector<std::uint8_t>& file) {
  // The first word holds the segment count minus one, so a stored 0 means one segment; the sizes
  // follow from byte 4.
  const std::uint32_t count = le32(file, 0) + 1;
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    sizes.push_back(le32(file, 4 + 4 * std::size_t{i}));
  }
  return sizes;
}

// A parsed package file; keeps the words the readers point into.
class ReadBack {
 public:
  // Copies the bytes into a word-aligned array because FlatArrayMessageReader reads capnp::word
  // units; a trailing part word would be dropped, which the size check reports.
  explicit ReadBack(const std::vector<std::uint8_t>& file)
      : words_(kj::heapArray<capnp::word>(file.size() / sizeof(capnp::word))) {
    EXPECT_EQ(file.size() % sizeof(capnp::word), 0u);
    std::memcpy(words_.begin(), file.data(), words_.size() * sizeof(capnp::word));
    capnp::ReaderOptions options;
    // Raised to 1 << 30 words so the reader's traversal limit does not stop it on large packages.
    options.traversalLimitInWords = 1u << 30;
    reader_ = std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr(), options);
    // The message is the whole file: nothing follows it.
    EXPECT_EQ(reader_->getEnd(), words_.end());
  }
  // The returned reader points into words_, so it must not outlive this ReadBack.
  schema::Application::Reader root() { return reader_->getRoot<schema::Application>(); }

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

std::vector<std::uint8_t> bytes_of(capnp::Data::Reader data) { return {data.begin(), data.end()}; }

// RAW data is returned as stored; any other codec is decompressed as zstd into a buffer of the
// recorded uncompressed size. A frame that is corrupt or larger than that size records a failure
// and yields an empty vector.
std::vector<std::uint8_t> decode_blob(schema::Blob::Reader blob) {
  const auto data = blob.getData();
  if (blob.getCodec() == schema::BlobCodec::RAW) {
    return bytes_of(data);
  }
  std::vector<std::uint8_t> out(blob.getUncompressedSize());
  const std::size_t length = ZSTD_decompress(out.data(), out.size(), data.begin(), data.size());
  EXPECT_FALSE(ZSTD_isError(length)) << ZSTD_getErrorName(length);
  out.resize(ZSTD_isError(length) ? 0 : length);
  return out;
}

template <typename T>
std::vector<std::uint32_t> u32_list(T list) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t value : list) {
    out.push_back(value);
  }
  return out;
}

std::vector<HostSlice> host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> out;
  for (auto s : list) {
    out.push_back({s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  }
  return out;
}

std::vector<Binding> bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> out;
  for (auto b : list) {
    Binding binding{
        .name = b.getName(), .dtype = b.getDtype(), .shape = u32_list(b.getShape()), .slices = {}};
    for (auto s : b.getSlices()) {
      binding.slices.push_back({s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    }
    out.push_back(std::move(binding));
  }
  return out;
}

// The model as the file holds it, blobs decoded and re-added through the store.
Application model_of(schema::Application::Reader root) {
  Application app;
  app.compiler_version = root.getCompilerVersion();
  for (auto blob : root.getBlobs()) {
    std::vector<std::uint8_t> bytes = decode_blob(blob);
    EXPECT_EQ(bytes.size(), blob.getUncompressedSize());
    // Wraps the 32 digest bytes as Data so both sides compare as byte vectors.
    EXPECT_EQ(bytes_of(blob.getSha256()), bytes_of(capnp::Data::Reader(sha256(bytes).data(), 32)));
    app.add_blob(std::move(bytes));
  }
  for (auto t : root.getTiles()) {
    TileImage tile{t.getPhysicalTile(),
                   t.getEntryPoint(),
                   t.getCommandAddress(),
                   t.getDiagnosticAddress(),
                   {}};
    for (auto s : t.getSegments()) {
      tile.segments.push_back({s.getAddress(), s.getMemorySize(), s.getBlobIndex(),
                               s.getBlobOffset(), s.getFileSize(), s.getFlags()});
    }
    app.tiles.push_back(std::move(tile));
  }
  app.inputs = bindings(root.getInputs());
  app.outputs = bindings(root.getOutputs());
  app.weights = bindings(root.getWeights());
  auto host = root.getHostExchange();
  app.host_exchange.startup_mark = host.getStartupMark();
  app.host_exchange.command_page = host.getCommandPage();
  app.host_exchange.command_offset = host.getCommandOffset();
  for (auto p : host.getPages()) {
    app.host_exchange.pages.push_back({p.getIndex(), p.getSize()});
  }
  app.host_exchange.attach_order = u32_list(host.getAttachOrder());
  for (auto c : host.getCalls()) {
    app.host_exchange.calls.push_back({c.getName(), c.getCommand(), c.getPhases(),
                                       host_slices(c.getInputs()), host_slices(c.getOutputs())});
  }
  for (auto e : root.getEntryPoints()) {
    app.entry_points.push_back({e.getName(), e.getCommand(), e.getExternalSyncs()});
  }
  for (auto w : root.getDeviceConfigWrites()) {
    app.device_config_writes.push_back({w.getOffset(), w.getValue()});
  }
  return app;
}

TEST(Write, FileHoldsTheWholeModel) {
  const Application app = full_application();
  const std::vector<std::uint8_t> file = write_to_memory(app);
  ReadBack read(file);
  auto root = read.root();

  // Header values the writer sets itself; the model has no fields for them.
  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(std::string_view(root.getTarget()), "zel21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4c000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9c000u);
  // The digest stored in the file must equal the one computed from the model in memory.
  const Digest digest = app.build_digest();
  EXPECT_EQ(bytes_of(root.getBuildDigest()),
            std::vector<std::uint8_t>(digest.begin(), digest.end()));
  EXPECT_EQ(model_of(root), app);
}

// Blob order in the file follows add_blob order, so indices 0 to 3 match full_application.
TEST(Write, StoresEachBlobRawOrZstdWhicheverIsShorter) {
  const Application app = full_application();
  const std::vector<std::uint8_t> file = write_to_memory(app);
  ReadBack read(file);
  auto blobs = read.root().getBlobs();
  ASSERT_EQ(blobs.size(), 4u);

  // 4096 zero bytes: one zstd frame.
  EXPECT_EQ(blobs[0].getCodec(), schema::BlobCodec::ZSTD);
  EXPECT_EQ(blobs[0].getUncompressedSize(), 4096u);
  EXPECT_LT(blobs[0].getData().size(), 4096u);
  // The frame records its content size, 4096, in its header.
  EXPECT_EQ(ZSTD_getFrameContentSize(blobs[0].getData().begin(), blobs[0].getData().size()), 4096u);
  EXPECT_EQ(decode_blob(blobs[0]), app.blobs[0].bytes);
  // Random bytes: the frame is longer, so the bytes are stored as they are.
  EXPECT_EQ(blobs[1].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(bytes_of(blobs[1].getData()), app.blobs[1].bytes);
  // The empty blob: raw, with empty data.
  EXPECT_EQ(blobs[2].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(blobs[2].getUncompressedSize(), 0u);
  EXPECT_EQ(blobs[2].getData().size(), 0u);
  // The segment that names blob 3 is written with blob index 3, and the
  // fourth blob decodes to the model's fourth blob.
  EXPECT_EQ(read.root().getTiles()[0].getSegments()[1].getBlobIndex(), 3u);
  EXPECT_EQ(decode_blob(blobs[3]), app.blobs[3].bytes);
  for (unsigned i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(bytes_of(blobs[i].getSha256()),
              std::vector<std::uint8_t>(app.blobs[i].digest.begin(), app.blobs[i].digest.end()));
  }
}

// Pins down the tie: when the zstd frame is exactly as long as the input, the writer stores it
// raw.
TEST(Write, FrameAsLongAsTheBytesIsStoredRaw) {
  // Search for bytes whose frame is exactly as long as they are: a run of
  // zeros followed by random bytes, the run growing until the frame's
  // overhead is paid for exactly.
  std::optional<std::vector<std::uint8_t>> equal;
  // Tries runs of 1 to 399 zeros with four seeds each; the !equal conditions stop both loops at
  // the first match.
  for (std::size_t run = 1; run < 400 && !equal; ++run) {
    for (std::uint64_t seed = 0; seed < 4 && !equal; ++seed) {
      std::vector<std::uint8_t> bytes(run, 0);
      const auto tail = random_bytes(64, seed);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      const auto frame = compress_blob(bytes);
      ASSERT_OK(frame);
      if (frame->size() == bytes.size()) {
        equal = bytes;
      }
    }
  }
  ASSERT_TRUE(equal.has_value()) << "no input with an equal-length frame found";

  Application app;
  app.add_blob(*equal);
  // One tile is added because an application with no tiles is rejected as invalid.
  app.tiles.push_back({0, 0, 0, 0, {}});
  const std::vector<std::uint8_t> file = write_to_memory(app);
  ReadBack read(file);
  EXPECT_EQ(read.root().getBlobs()[0].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(bytes_of(read.root().getBlobs()[0].getData()), *equal);
}

// An application with no host exchange set still gets a host exchange struct with zeroed fields.
TEST(Write, DefaultHostExchangeIsZeroWithEmptyLists) {
  Application app;
  app.tiles.push_back({0, 0, 0, 0, {}});
  const std::vector<std::uint8_t> file = write_to_memory(app);
  ReadBack read(file);
  auto root = read.root();
  ASSERT_TRUE(root.hasHostExchange());
  auto host = root.getHostExchange();
  EXPECT_EQ(host.getStartupMark(), 0u);
  EXPECT_EQ(host.getCommandPage(), 0u);
  EXPECT_EQ(host.getCommandOffset(), 0u);
  // The lists are present, not null, and empty.
  EXPECT_TRUE(host.hasPages());
  EXPECT_TRUE(host.hasAttachOrder());
  EXPECT_TRUE(host.hasCalls());
  EXPECT_EQ(host.getPages().size(), 0u);
  EXPECT_EQ(host.getAttachOrder().size(), 0u);
  EXPECT_EQ(host.getCalls().size(), 0u);
  // The default compiler version of a fresh Application.
  EXPECT_EQ(std::string_view(root.getCompilerVersion()), "0.1.0");
}

// The table is a 4-byte count then 4 bytes per segment size, padded to a multiple of 8 bytes, and
// is followed by the segments' words.
TEST(Write, StreamFraming) {
  // A small package fits the first segment: an 8-byte table, then the words.
  Application small;
  small.tiles.push_back({0, 0, 0, 0, {}});
  const std::vector<std::uint8_t> one = write_to_memory(small);
  const auto one_table = segment_table(one);
  ASSERT_EQ(one_table.size(), 1u);
  EXPECT_EQ(le32(one, 0), 0u);
  // With one segment the table is 4 + 4 = 8 bytes with no padding, so the file is 8 bytes plus 8
  // per word.
  EXPECT_EQ(one.size(), 8 + std::size_t{one_table[0]} * 8);

  // A large incompressible blob does not fit the first segment: with an even
  // number of sizes the table is padded with four zero bytes.
  Application large = small;
  // 100000 random bytes do not compress, so the blob stays raw and needs more room than the first
  // segment.
  large.add_blob(random_bytes(100000, 7));
  const std::vector<std::uint8_t> several = write_to_memory(large);
  const auto table = segment_table(several);
  ASSERT_GE(table.size(), 2u);
  // The count field holds the number of sizes minus one.
  EXPECT_EQ(le32(several, 0), table.size() - 1);
  // Example: two segments give 4 + 2 * 4 = 12 bytes, padded to 16; three give 16 with no padding.
  std::size_t table_bytes = 4 + 4 * table.size();
  if (table_bytes % 8 != 0) {
    EXPECT_EQ(le32(several, table_bytes), 0u);
    table_bytes += 4;
  }
  std::size_t words = 0;
  for (const std::uint32_t size : table) {
    words += size;
  }
  EXPECT_EQ(several.size(), table_bytes + words * 8);
  if (table.size() == 2) {
    EXPECT_EQ(table_bytes, 16u);
  }
  ReadBack read(several);
  // Reading through segment boundaries must still give back the large blob exactly.
  EXPECT_EQ(decode_blob(read.root().getBlobs()[0]), large.blobs[0].bytes);
}

// Struct sizes and field places of the file format.
struct FieldPlace {
  const char* name;
  // The field's explicit @N ordinal in the schema.
  std::uint16_t ordinal;
  // Byte offset in the data section, or the pointer index for pointer fields.
  std::uint32_t place;
  bool pointer;
};

// Checks section sizes against the compiled schema and against the struct actually written, then
// each field's ordinal and place. Requiring equal field counts means a field added to the schema
// but not listed here fails.
void expect_layout(capnp::StructSchema schema, capnp::AnyStruct::Reader written,
                   std::uint16_t data_words, std::uint16_t pointers,
                   const std::vector<FieldPlace>& fields) {
  SCOPED_TRACE(std::string(schema.getShortDisplayName().cStr()));
  EXPECT_EQ(schema.getProto().getStruct().getDataWordCount(), data_words);
  EXPECT_EQ(schema.getProto().getStruct().getPointerCount(), pointers);
  EXPECT_EQ(written.getDataSection().size(), std::size_t{data_words} * 8);
  EXPECT_EQ(written.getPointerSection().size(), pointers);
  ASSERT_EQ(schema.getFields().size(), fields.size());
  for (const FieldPlace& expected : fields) {
    SCOPED_TRACE(expected.name);
    const auto field = schema.getFieldByName(expected.name);
    EXPECT_EQ(field.getProto().getOrdinal().getExplicit(), expected.ordinal);
    const auto slot = field.getProto().getSlot();
    if (expected.pointer) {
      EXPECT_TRUE(field.getType().isText() || field.getType().isData() ||
                  field.getType().isList() || field.getType().isStruct());
      // For pointer fields the slot offset is already the pointer index.
      EXPECT_EQ(slot.getOffset(), expected.place);
    } else {
      // Data slot offsets are counted in units of the field's own width, so they are multiplied by
      // it to get a byte offset. Example: a uint32 at slot 2 sits at byte 8, and a 16-bit enum at
      // slot 4 also sits at byte 8.
      std::uint32_t width = 0;
      switch (field.getType().which()) {
        case capnp::schema::Type::UINT32:
          width = 4;
          break;
        case capnp::schema::Type::UINT64:
          width = 8;
          break;
        case capnp::schema::Type::ENUM:
          width = 2;
          break;
        default:
          // The format's data fields are only uint32, uint64 and enums; any other type fails here.
          ADD_FAILURE() << "unexpected field type";
      }
      EXPECT_EQ(slot.getOffset() * width, expected.place);
    }
  }
}

// The bytes of a data section at [offset, offset + width), little-endian.
std::uint64_t data_at(capnp::AnyStruct::Reader written, std::size_t offset, std::size_t width) {
  // Reads width bytes from offset, least significant first; width up to 8 fits the uint64.
  const auto data = written.getDataSection();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::uint64_t{data[offset + i]} << (8 * i);
  }
  return value;
}

TEST(Write, StructLayoutsAndFieldPlaces) {
  const Application app = full_application();
  const std::vector<std::uint8_t> file = write_to_memory(app);
  ReadBack read(file);
  auto root = read.root();
  using capnp::Schema;

  // Viewed as AnyStruct to reach the raw data and pointer sections.
  capnp::AnyStruct::Reader any_root = root;
  expect_layout(Schema::from<schema::Application>(), any_root, 2, 11,
                {{"schemaVersion", 0, 0, false},
                 {"compilerVersion", 1, 0, true},
                 {"target", 2, 1, true},
                 {"tileMemoryBase", 3, 4, false},
                 {"tileMemorySize", 4, 8, false},
                 {"blobs", 5, 2, true},
                 {"tiles", 6, 3, true},
                 {"inputs", 7, 4, true},
                 {"outputs", 8, 5, true},
                 {"weights", 9, 6, true},
                 {"hostExchange", 10, 7, true},
                 {"entryPoints", 11, 8, true},
                 {"buildDigest", 12, 9, true},
                 {"deviceConfigWrites", 13, 10, true}});
  EXPECT_EQ(data_at(any_root, 0, 4), 2u);
  EXPECT_EQ(data_at(any_root, 4, 4), 0x4c000u);
  EXPECT_EQ(data_at(any_root, 8, 4), 0x9c000u);

  capnp::AnyStruct::Reader blob = root.getBlobs()[3];
  expect_layout(Schema::from<schema::Blob>(), blob, 2, 2,
                {{"sha256", 0, 0, true},
                 {"uncompressedSize", 1, 0, false},
                 {"codec", 2, 8, false},
                 {"data", 3, 1, true}});
  // Blob 3 is the 12-byte blob, so its uncompressedSize is 12.
  EXPECT_EQ(data_at(blob, 0, 8), 12u);
  EXPECT_EQ(data_at(root.getBlobs()[0], 8, 2), 1u);  // Zstd
  EXPECT_EQ(data_at(blob, 8, 2), 0u);                // Raw

  capnp::AnyStruct::Reader segment = root.getTiles()[0].getSegments()[1];
  // Fields are laid out by ordinal, each placed at the first free hole aligned to its width.
  // blobOffset (8 bytes) goes to byte 16, leaving 12 to 16 free, and fileSize (4 bytes) then fills
  // byte 12.
  expect_layout(Schema::from<schema::Segment>(), segment, 4, 0,
                {{"address", 0, 0, false},
                 {"memorySize", 1, 4, false},
                 {"blobIndex", 2, 8, false},
                 {"blobOffset", 3, 16, false},
                 {"fileSize", 4, 12, false},
                 {"flags", 5, 24, false}});
  EXPECT_EQ(data_at(segment, 0, 4), 0x4e000u);
  EXPECT_EQ(data_at(segment, 4, 4), 0x20u);
  EXPECT_EQ(data_at(segment, 8, 4), 3u);
  EXPECT_EQ(data_at(segment, 12, 4), 0xau);
  // blobOffset 2 is stored in 8 bytes at byte 16.
  EXPECT_EQ(data_at(segment, 16, 8), 2u);
  EXPECT_EQ(data_at(segment, 24, 4), 0x66u);

  capnp::AnyStruct::Reader tile = root.getTiles()[0];
  // segments is the only pointer, and commandAddress follows entryPoint at byte 8.
  expect_layout(Schema::from<schema::TileImage>(), tile, 2, 1,
                {{"physicalTile", 0, 0, false},
                 {"entryPoint", 1, 4, false},
                 {"segments", 2, 0, true},
                 {"commandAddress", 3, 8, false},
                 {"diagnosticAddress", 4, 12, false}});
  EXPECT_EQ(data_at(tile, 0, 4), 17u);
  EXPECT_EQ(data_at(tile, 4, 4), 0x4c010u);
  EXPECT_EQ(data_at(tile, 8, 4), 0x11223344u);
  EXPECT_EQ(data_at(tile, 12, 4), 0x5a040u);

  capnp::AnyStruct::Reader slice = root.getInputs()[0].getSlices()[1];
  // Two 32-bit fields share the first word, then fileOffset and size each take a full word.
  expect_layout(Schema::from<schema::RegionSlice>(), slice, 3, 0,
                {{"tile", 0, 0, false},
                 {"tileAddress", 1, 4, false},
                 {"fileOffset", 2, 8, false},
                 {"size", 3, 16, false}});
  EXPECT_EQ(data_at(slice, 0, 4), 4u);
  EXPECT_EQ(data_at(slice, 4, 4), 0x60000u);
  EXPECT_EQ(data_at(slice, 8, 8), 32u);
  EXPECT_EQ(data_at(slice, 16, 8), 32u);

  capnp::AnyStruct::Reader binding = root.getInputs()[0];
  // A binding has no data section; all four fields are pointers.
  expect_layout(
      Schema::from<schema::Binding>(), binding, 0, 4,
      {{"name", 0, 0, true}, {"dtype", 1, 1, true}, {"shape", 2, 2, true}, {"slices", 3, 3, true}});

  auto host = root.getHostExchange();
  capnp::AnyStruct::Reader page = host.getPages()[1];
  // index takes bytes 0 to 4, and size, being 8 bytes wide, is aligned to byte 8.
  expect_layout(Schema::from<schema::HostPage>(), page, 2, 0,
                {{"index", 0, 0, false}, {"size", 1, 8, false}});
  EXPECT_EQ(data_at(page, 0, 4), 5u);
  EXPECT_EQ(data_at(page, 8, 8), 8192u);

  capnp::AnyStruct::Reader host_slice = host.getCalls()[0].getInputs()[0];
  // pageOffset is 8 bytes wide, so it starts at byte 8 after the 4-byte page, giving four words in
  // all.
  expect_layout(Schema::from<schema::HostSlice>(), host_slice, 4, 0,
                {{"page", 0, 0, false},
                 {"pageOffset", 1, 8, false},
                 {"fileOffset", 2, 16, false},
                 {"size", 3, 24, false}});
  EXPECT_EQ(data_at(host_slice, 0, 4), 5u);
  EXPECT_EQ(data_at(host_slice, 8, 8), 0x10u);
  EXPECT_EQ(data_at(host_slice, 16, 8), 0x20u);
  EXPECT_EQ(data_at(host_slice, 24, 8), 0x30u);

  capnp::AnyStruct::Reader call = host.getCalls()[0];
  // command and phases share the single data word.
  expect_layout(Schema::from<schema::HostCall>(), call, 1, 3,
                {{"name", 0, 0, true},
                 {"command", 1, 0, false},
                 {"phases", 2, 4, false},
                 {"inputs", 3, 1, true},
                 {"outputs", 4, 2, true}});
  EXPECT_EQ(data_at(call, 0, 4), 0xc0deu);
  EXPECT_EQ(data_at(call, 4, 4), 3u);

  capnp::AnyStruct::Reader any_host = host;
  expect_layout(Schema::from<schema::HostExchange>(), any_host, 2, 3,
                {{"startupMark", 0, 0, false},
                 {"commandPage", 1, 4, false},
                 {"commandOffset", 2, 8, false},
                 {"pages", 3, 0, true},
                 {"attachOrder", 4, 1, true},
                 {"calls", 5, 2, true}});
  EXPECT_EQ(data_at(any_host, 0, 4), 0x1234u);
  EXPECT_EQ(data_at(any_host, 4, 4), 3u);
  EXPECT_EQ(data_at(any_host, 8, 8), 0x7f0u);

  capnp::AnyStruct::Reader entry = root.getEntryPoints()[0];
  expect_layout(Schema::from<schema::EntryPoint>(), entry, 1, 1,
                {{"name", 0, 0, true}, {"command", 1, 0, false}, {"externalSyncs", 2, 4, false}});
  EXPECT_EQ(data_at(entry, 0, 4), 2u);
  EXPECT_EQ(data_at(entry, 4, 4), 1u);

  capnp::AnyStruct::Reader config = root.getDeviceConfigWrites()[0];
  expect_layout(Schema::from<schema::DeviceConfigWrite>(), config, 1, 0,
                {{"offset", 0, 0, false}, {"value", 1, 4, false}});
  EXPECT_EQ(data_at(config, 0, 4), 0x3044u);
  EXPECT_EQ(data_at(config, 4, 4), 0xffffffffu);

  // The codec enum: Raw = 0, Zstd = 1.
  const auto codec = Schema::from<schema::BlobCodec>();
  // Exactly two enumerants, whose ordinals are the codec values stored in the file.
  ASSERT_EQ(codec.getEnumerants().size(), 2u);
  EXPECT_EQ(codec.getEnumerants()[0].getOrdinal(), 0u);
  EXPECT_EQ(codec.getEnumerants()[1].getOrdinal(), 1u);
}

TEST(Write, EmitsEvents) {
  const Application app = full_application();
  // Created before the write so the capture records every event the write emits.
  zel_platform::EventCapture capture;
  const std::vector<std::uint8_t> file = write_to_memory(app);

  const auto& events = capture.events();
  // At least one start event, four blob events and one end event.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front().message, "writing application package");
  EXPECT_EQ(events.front().level, zel_platform::Level::Info);
  EXPECT_EQ(events.front().target, "zel_package");
  EXPECT_EQ(events.front().field("tiles"), "2");
  EXPECT_EQ(events.front().field("blobs"), "4");

  const auto encoded = capture.with_message("encoded package blob");
  ASSERT_EQ(encoded.size(), 4u);
  ReadBack read(file);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(encoded[i].level, zel_platform::Level::Debug);
    EXPECT_EQ(encoded[i].target, "zel_package");
    // One event per blob, in blob order.
    EXPECT_EQ(encoded[i].field("blob"), std::to_string(i));
    EXPECT_EQ(encoded[i].field("raw_bytes"), std::to_string(app.blobs[i].bytes.size()));
    const auto frame = compress_blob(app.blobs[i].bytes);
    ASSERT_OK(frame);
    // compressed_bytes is the zstd frame length even for blobs that end up stored raw, such as the
    // random blob 1.
    EXPECT_EQ(encoded[i].field("compressed_bytes"), std::to_string(frame->size()));
  }

  EXPECT_EQ(events.back().message, "application package written");
  EXPECT_EQ(events.back().level, zel_platform::Level::Info);
  EXPECT_EQ(events.back().field("digest"), hex_digest(app.build_digest()));
  // A 32-byte digest in hex is 64 characters.
  EXPECT_EQ(events.back().field("digest")->size(), 64u);
}

// Writing the same model twice must give the same build digest.
TEST(Write, SameDigestWhateverTheRun) {
  const Application app = full_application();
  ReadBack first(write_to_memory(app));
  ReadBack second(write_to_memory(app));
  EXPECT_EQ(bytes_of(first.root().getBuildDigest()), bytes_of(second.root().getBuildDigest()));
}

// A fresh directory of its own, removed with everything in it.
class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX in name's buffer in place, so name then holds the created path; if
  // it fails, construction throws.
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "zel-package-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = name;
  }
  // Copying is deleted so the directory is removed exactly once.
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Sorted so tests can compare against a fixed list.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

 private:
  std::filesystem::path path_;
};

// Reads to end of file; on a FIFO this blocks until the writer closes its end.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Writes `app` to a file at `path`; the error's display text, or "ok".
std::string write_package_file(const Application& app, const std::filesystem::path& path) {
  auto output = FileOutput::create(path);
  if (!output) {
    return output.error().display();
  }
  const auto written = app.write(std::move(*output));
  return written ? "ok" : written.error().display();
}

TEST(WriteFile, ReplacesAnEarlierFileWhole) {
  ScratchDir dir;
  const auto path = dir.path() / "app.zelpkg";
  // A file far longer than this package, so any of its bytes left past the package's end would
  // show.
  write_file(path, std::vector<std::uint8_t>(100000, 0xee));
  // These permissions are checked again after the write: the replacing file must keep the earlier
  // file's mode.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  const Application app = full_application();
  EXPECT_EQ(write_package_file(app, path), "ok");
  EXPECT_EQ(read_file(path), write_to_memory(app));
  // Only the package is present, so no temporary file was left beside it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.zelpkg"});
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read);
}

TEST(WriteFile, CreatesAMissingFile) {
  ScratchDir dir;
  const auto path = dir.path() / "app.zelpkg";
  const Application app = full_application();
  EXPECT_EQ(write_package_file(app, path), "ok");
  EXPECT_EQ(read_file(path), write_to_memory(app));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.zelpkg"});
}

// A package path that is a link keeps the link; the file it names, even one not
// yet there, gets the package, and the temporary file sits beside that file.
TEST(WriteFile, WritesThroughALink) {
  // Runs once with a link whose target exists and once with a dangling link.
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "existing target" : "dangling link");
    ScratchDir dir;
    std::filesystem::create_directory(dir.path() / "store");
    const auto target = dir.path() / "store" / "app.zelpkg";
    if (target_exists) {
      write_file(target, std::vector<std::uint8_t>(100, 0xee));
    }
    const auto link = dir.path() / "latest.zelpkg";
    // The relative target resolves from the link's directory to store/app.zelpkg.
    std::filesystem::create_symlink("store/app.zelpkg", link);
    const Application app = full_application();
    EXPECT_EQ(write_package_file(app, link), "ok");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), write_to_memory(app));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"latest.zelpkg", "store"}));
    // store holds only the package, so the temporary file beside the target is gone too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "store"),
                            std::filesystem::directory_iterator{}),
              1);
  }
}

// A write that fails, before the first byte or part-way, leaves the path
// holding exactly what it held before, and no temporary file beside it.
TEST(WriteFile, FailureLeavesThePathAsItWas) {
  struct Case {
    const char* name;
    bool valid;
    // Sets RLIMIT_FSIZE in the child process so that writing fails part-way.
    bool size_limit;  // the child may write only 256 bytes per file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalid application", false, false, "invalid package: application has no tiles"},
      {"file too large part-way", true, true, "Cap'n Proto error: File too large (os error 27)"},
  };
  const std::vector<std::uint8_t> earlier(5000, 0x5a);
  for (const Case& c : cases) {
    for (const bool had_file : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (had_file ? ", earlier file" : ", no file"));
      ScratchDir dir;
      const auto path = dir.path() / "app.zelpkg";
      if (had_file) {
        write_file(path, earlier);
      }
      Application app = full_application();
      if (!c.valid) {
        app.tiles.clear();
      }
      if (c.size_limit) {
        // Runs in the forked death-test child, so the file size limit and the ignored signal do
        // not affect the test process. With SIGXFSZ ignored, passing the limit makes the write
        // fail with errno 27 rather than killing the process.
        const auto limited_write = [&] {
          ::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{256, 256};
          ::setrlimit(RLIMIT_FSIZE, &limit);
          const std::string error = write_package_file(app, path);
          std::fprintf(stderr, "%s\n", error.c_str());
          // Exits 0 only if the error text matches; the text also goes to stderr so a mismatch can
          // be read.
          std::_Exit(error == c.error ? 0 : 1);
        };
        EXPECT_EXIT(limited_write(), ::testing::ExitedWithCode(0), "");
      } else {
        EXPECT_EQ(write_package_file(app, path), c.error);
      }
      // Checked in the parent after the child has exited, against the same directory.
      if (had_file) {
        EXPECT_EQ(read_file(path), earlier);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.zelpkg"});
      } else {
        EXPECT_TRUE(dir.entries().empty());
      }
    }
  }
}

// A pipe cannot be replaced by a rename; it is written directly and stays a pipe.
TEST(WriteFile, WritesAPipeDirectly) {
  ScratchDir dir;
  const auto path = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::vector<std::uint8_t> received;
  // Opening a FIFO blocks until both ends are open, so the reader must run on its own thread or
  // the write would not return.
  std::thread reader([&] { received = read_file(path); });
  const Application app = full_application();
  EXPECT_EQ(write_package_file(app, path), "ok");
  reader.join();
  EXPECT_EQ(received, write_to_memory(app));
  // The path is still a FIFO, so it was written in place and not replaced by a rename.
  EXPECT_TRUE(std::filesystem::is_fifo(path));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pipe"});
}

TEST(Write, FileCreationFailureIsAnIoError) {
  // A missing parent directory fails in create itself, before any write.
  const auto output = FileOutput::create("/nonexistent-directory/package.zelpkg");
  EXPECT_FAILS_WITH(output, "I/O error: No such file or directory (os error 2)");
}

TEST(Write, ClosesTheOutputOnEveryPath) {
  struct Case {
    const char* name;
    bool valid;
    std::optional<zel_platform::OsError> fail_writes;
    std::optional<zel_platform::OsError> fail_close;
    std::string error;  // empty on success
  };
  // Failures during writing surface as Cap'n Proto errors, and a failing close as an I/O error.
  const std::vector<Case> cases = {
      {"success", true, std::nullopt, std::nullopt, ""},
      {"invalid", false, std::nullopt, std::nullopt, "invalid package: application has no tiles"},
      {"write fails", true, zel_platform::OsError{ENOSPC}, std::nullopt,
       "Cap'n Proto error: No space left on device (os error 28)"},
      {"close fails", true, std::nullopt, zel_platform::OsError{EIO},
       "I/O error: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = full_application();
    if (!c.valid) {
      app.tiles.clear();
    }
    auto state = std::make_shared<StreamState>();
    state->fail_writes = c.fail_writes;
    state->fail_close = c.fail_close;
    zel_platform::EventCapture capture;
    const auto written = app.write(std::make_unique<RecordingOutput>(state));
    // The output is closed in every case, including the invalid model that fails before writing.
    EXPECT_TRUE(state->closed);
    if (c.error.empty()) {
      EXPECT_OK(written);
    } else {
      EXPECT_FAILS_WITH(written, c.error);
      // No event after a failure, and no success event at all.
      EXPECT_TRUE(capture.with_message("application package written").empty());
    }
    // An invalid model fails before any byte is written, and failing writes append nothing.
    if (!c.valid || c.fail_writes) {
      EXPECT_TRUE(state->bytes.empty());
    }
  }
}

// The error chain: kind Capnp, a Cap'n Proto Failed error, and a source holding the OS error text.
TEST(Write, OutputFailureCarriesTheCapnpError) {
  auto state = std::make_shared<StreamState>();
  state->fail_writes = zel_platform::OsError{ENOSPC};
  const auto written = full_application().write(std::make_unique<RecordingOutput>(state));
  ASSERT_FALSE(written.has_value());
  ASSERT_EQ(written.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(written.error().capnp()->kind(), CapnpError::Kind::Failed);
  ASSERT_NE(written.error().source(), nullptr);
  EXPECT_EQ(written.error().source()->display(), "No space left on device (os error 28)");
}

TEST(CompressBlob, MakesOneFrameThatDecompresses) {
  const std::vector<std::uint8_t> bytes(10000, 0x5a);
  const auto frame = compress_blob(bytes);
  ASSERT_OK(frame);
  std::vector<std::uint8_t> out(bytes.size());
  ASSERT_EQ(ZSTD_decompress(out.data(), out.size(), frame->data(), frame->size()), bytes.size());
  EXPECT_EQ(out, bytes);
  // The whole buffer is one frame: the first frame's compressed size equals the buffer length.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
}

}  // namespace
}  // namespace zel_package
