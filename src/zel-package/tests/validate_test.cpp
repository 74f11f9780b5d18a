/*
 * Table-driven tests of Application::validate. valid_application builds a baseline that passes,
 * and each case changes one part of it. The case then expects success or one exact Invalid
 * message, and validate must leave the application unchanged. The rules run in order: tiles
 * present, configuration writes, duplicate tiles, segments, overlaps, bindings, host page table,
 * start-up protocol, host slices. The first rule broken is reported. Boundary cases mark where
 * each bound is inclusive, and a last case lists fields that validation does not read.
 */
#include <functional>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include "zel_package/application.hpp"
#include "zel_platform/testing.hpp"

namespace zel_package {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// A valid application: physical tiles 5 and 9, one 0x100-byte blob, one
// segment per tile, a binding on tile 5 and a host call on 4096-byte pages.
Application valid_application() {
  Application app;
  // Blob 0, 0x100 bytes long; every segment below reads from it.
  app.add_blob(std::vector<std::uint8_t>(0x100, 0xAB));
  // Tile 5 reserves 0x1000 bytes at 0x4c000 but loads only the blob's 0x100.
  app.tiles.push_back({.physical_tile = 5,
                       .entry_point = 0x4c010,
                       .command_address = 0,
                       .diagnostic_address = 0x5a000,
                       .segments = {{0x4c000, 0x1000, 0, 0, 0x100, 0}}});
  app.tiles.push_back({.physical_tile = 9,
                       .entry_point = 0x4c010,
                       .command_address = 0,
                       .diagnostic_address = 0x5a000,
                       .segments = {{0x4c000, 0x100, 0, 0, 0x100, 0}}});
  app.inputs.push_back(
      {.name = "in", .dtype = "u32", .shape = {4}, .slices = {{5, 0x60000, 0, 16}}});
  app.outputs.push_back(
      {.name = "out", .dtype = "u8", .shape = {16}, .slices = {{9, 0x60000, 0, 16}}});
  app.host_exchange.command_page = 0;
  app.host_exchange.command_offset = 0;
  // Four 4096-byte pages with indices 0 to 3. The command word at page 0, offset 0, fits in the
  // first page.
  app.host_exchange.pages = {{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}};
  app.host_exchange.attach_order = {0, 1, 2, 3};
  // The call's input on page 1 and output on page 2 each cover 16 bytes from offset 0, well inside
  // the page.
  app.host_exchange.calls.push_back(
      {.name = "graph",
       .command = 1,
       .phases = 2,
       .inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16}},
       .outputs = {{.page = 2, .page_offset = 0, .file_offset = 0, .size = 16}}});
  // Distinct addresses 0x100 and 0x104; 0x104 is accepted while 6 is refused below, so writes must
  // be 4-byte aligned.
  app.device_config_writes = {{0x100, 1}, {0x104, 2}};
  return app;
}

// Returns a reference so a case can change the segment in place; the defaults pick the first
// segment of the first tile.
Segment& segment(Application& app, std::size_t tile = 0, std::size_t index = 0) {
  return app.tiles[tile].segments[index];
}

// One mutation of the baseline and the exact message validate must give for it.
struct ValidateCase {
  const char* name;
  std::function<void(Application&)> change;
  // The Invalid message, or empty when the application stays valid.
  std::string message;
};

const std::vector<ValidateCase>& cases() {
  // Built once as a static, so each case's lambda must apply its change to the application passed
  // in and touch nothing else.
  static const std::vector<ValidateCase> table = {
      {"unchanged", [](Application&) {}, ""},
      // Rule 1: no tiles, checked before anything else.
      {"no tiles",
       [](Application& app) {
         // The unaligned write and the empty binding name would each fail later rules, so getting
         // "no tiles" shows that check runs first.
         app.tiles.clear();
         app.device_config_writes = {{3, 0}};
         app.inputs[0].name = "";
       },
       "application has no tiles"},
      // Rule 2: configuration writes.
      {"duplicate config write",
       [](Application& app) {
         // The same address written twice, even with other values, is refused.
         app.device_config_writes = {{8, 0}, {8, 1}};
       },
       "unaligned or duplicate device configuration write"},
      {"unaligned config write",
       [](Application& app) {
         // Address 6 is not a multiple of 4.
         app.device_config_writes = {{6, 0}};
       },
       "unaligned or duplicate device configuration write"},
      {"no config writes", [](Application& app) { app.device_config_writes.clear(); }, ""},
      // Rule 3.1: tiles.
      {"duplicate tile", [](Application& app) { app.tiles[1].physical_tile = 5; },
       "duplicate physical tile 5"},
      // Rule 3.2: segments.
      {"segment fills the window", [](Application& app) { segment(app).memory_size = 0x9c000; },
       ""},
      {"segment one byte past the window",
       [](Application& app) { segment(app).memory_size = 0x9c001; }, "invalid segment on tile 5"},
      {"segment below the window", [](Application& app) { segment(app, 1).address = 0x4bfff; },
       "invalid segment on tile 9"},
      {"segment address overflow",
       [](Application& app) {
         // 0xfffff000 + 0x2000 passes 2^32, which is reported as an overflow, not as a segment
         // outside tile memory.
         segment(app).address = 0xFFFFF000;
         segment(app).memory_size = 0x2000;
       },
       "segment address overflow"},
      {"file size above memory size",
       [](Application& app) {
         // A segment cannot load more file bytes (0x81) than it reserves in memory (0x80).
         segment(app).memory_size = 0x80;
         segment(app).file_size = 0x81;
       },
       "invalid segment on tile 5"},
      {"blob index out of range", [](Application& app) { segment(app).blob = 1; },
       "invalid segment on tile 5"},
      {"blob range ends past the blob", [](Application& app) { segment(app).blob_offset = 1; },
       "invalid segment on tile 5"},
      {"blob range ends at the blob's end",
       [](Application& app) {
         // 0x80 + 0x80 ends exactly at the 0x100-byte blob's end and passes. With offset 1 in the
         // case above, 1 + 0x100 ends one byte past it.
         segment(app).blob_offset = 0x80;
         segment(app).file_size = 0x80;
       },
       ""},
      {"blob offset near 2^64", [](Application& app) { segment(app).blob_offset = u64_max - 8; },
       "invalid segment on tile 5"},
      {"empty segment needs a blob",
       [](Application& app) {
         // Even with zero sizes the blob index must exist; blob 7 does not.
         segment(app).blob = 7;
         segment(app).memory_size = 0;
         segment(app).file_size = 0;
       },
       "invalid segment on tile 5"},
      // Rule 3.3: overlaps.
      {"touching segments",
       [](Application& app) {
         // 0x4c000..0x4d000 and 0x4d000..0x4e000 share only the boundary, so ranges are
         // end-exclusive.
         app.tiles[0].segments = {{0x4c000, 0x1000, 0, 0, 0, 0}, {0x4d000, 0x1000, 0, 0, 0, 0}};
       },
       ""},
      {"overlapping segments in sorted order",
       [](Application& app) {
         // The segments are listed out of order, but the message names them by ascending address,
         // so overlaps are checked on sorted segments.
         app.tiles[0].segments = {{0x4cff0, 0x1010, 0, 0, 0, 0}, {0x4c000, 0x1000, 0, 0, 0, 0}};
       },
       "overlapping segments on tile 5: 0x4c000..0x4d000 and 0x4cff0..0x4e000"},
      {"empty segment at the same address",
       [](Application& app) {
         // A zero-size segment occupies no bytes, so neither this one nor the one inside the next
         // case counts as overlapping.
         app.tiles[0].segments.push_back({0x4c000, 0, 0, 0, 0, 0});
       },
       ""},
      {"empty segment inside another",
       [](Application& app) {
         app.tiles[0].segments.push_back({0x4c800, 0, 0, 0, 0, 0});
       },
       ""},
      // Rule 4: bindings.
      {"empty binding name", [](Application& app) { app.inputs[0].name = ""; },
       "empty or duplicate binding "},
      {"name in inputs and outputs", [](Application& app) { app.outputs[0].name = "in"; },
       "empty or duplicate binding in"},
      {"name repeated in weights",
       [](Application& app) {
         // Weights share one name space with inputs and outputs. The message appends the name, so
         // an empty name leaves a trailing space.
         app.weights.push_back({.name = "out", .dtype = "", .shape = {}, .slices = {}});
       },
       "empty or duplicate binding out"},
      {"slice too large", [](Application& app) { app.inputs[0].slices[0].size = 0x100000000; },
       "binding in slice is too large"},
      {"slice address overflow",
       [](Application& app) {
         // 0xffffff00 + 0x100 equals 2^32, which overflows 32-bit addressing. A size of 2^32 by
         // itself is refused earlier as too large.
         app.outputs[0].slices[0].tile_address = 0xFFFFFF00;
         app.outputs[0].slices[0].size = 0x100;
       },
       "binding address overflow"},
      {"slice on a tile without image", [](Application& app) { app.inputs[0].slices[0].tile = 6; },
       "binding in references invalid tile memory"},
      {"slice on a tile below every image",
       [](Application& app) { app.inputs[0].slices[0].tile = 4; },
       "binding in references invalid tile memory"},
      {"slice on a tile above every image",
       [](Application& app) { app.inputs[0].slices[0].tile = 10; },
       "binding in references invalid tile memory"},
      {"tiles in descending order", [](Application& app) { std::swap(app.tiles[0], app.tiles[1]); },
       ""},
      {"slice on a tile without image, tiles in descending order",
       [](Application& app) {
         // Tile 6 falls between 5 and 9, and the tiles are swapped first, so the tile lookup must
         // not rely on input order.
         std::swap(app.tiles[0], app.tiles[1]);
         app.inputs[0].slices[0].tile = 6;
       },
       "binding in references invalid tile memory"},
      {"slice below the window",
       [](Application& app) { app.inputs[0].slices[0].tile_address = 0x4bff0; },
       "binding in references invalid tile memory"},
      {"slice past the window",
       [](Application& app) { app.inputs[0].slices[0].tile_address = 0xe7ff1; },
       "binding in references invalid tile memory"},
      {"empty slice at the window end",
       [](Application& app) {
         // 0xe8000 is the end of tile memory; a zero-size slice there passes. In the cases above,
         // 0xe7ff1 + 16 ends one byte past it, and 0x4bff0 starts below 0x4c000.
         app.inputs[0].slices[0].tile_address = 0xe8000;
         app.inputs[0].slices[0].size = 0;
       },
       ""},
      // Rule 5.1: host page table.
      {"repeated page index",
       [](Application& app) {
         // Page indices must be unique.
         app.host_exchange.pages = {{0, 4096}, {0, 4096}};
       },
       "invalid host page table"},
      {"attach order names an unknown page",
       [](Application& app) {
         // attach_order may name only pages in the table, though the next case shows repeats are
         // allowed.
         app.host_exchange.attach_order = {0, 7};
       },
       "invalid host page table"},
      {"attach order repeats a page",
       [](Application& app) {
         app.host_exchange.attach_order = {0, 0};
       },
       ""},
      // Rule 5.2: start-up protocol.
      {"no calls and no command page",
       [](Application& app) {
         app.host_exchange.calls.clear();
         // With calls present, the command page must exist. The next cases make the command word 4
         // bytes: offset 4092 ends exactly at 4096, while 4093 and an offset that wraps near 2^64
         // fail.
         app.host_exchange.command_page = 40;
       },
       ""},
      {"command page missing", [](Application& app) { app.host_exchange.command_page = 40; },
       "invalid host startup protocol"},
      {"command word at the page end",
       [](Application& app) { app.host_exchange.command_offset = 4092; }, ""},
      {"command word past the page end",
       [](Application& app) { app.host_exchange.command_offset = 4093; },
       "invalid host startup protocol"},
      {"command offset near 2^64",
       [](Application& app) { app.host_exchange.command_offset = u64_max - 2; },
       "invalid host startup protocol"},
      // Rule 5.3: host slices.
      {"host slice missing page",
       [](Application& app) { app.host_exchange.calls[0].outputs[0].page = 9; },
       "host call graph references missing page"},
      {"host slice at the page end",
       [](Application& app) {
         // 4000 + 96 = 4096 ends exactly at the page end and passes; with 97, in the next case, it
         // passes the end by one.
         app.host_exchange.calls[0].inputs[0].page_offset = 4000;
         app.host_exchange.calls[0].inputs[0].size = 96;
       },
       ""},
      {"host slice past the page end",
       [](Application& app) {
         app.host_exchange.calls[0].inputs[0].page_offset = 4000;
         app.host_exchange.calls[0].inputs[0].size = 97;
       },
       "host call graph exceeds page bounds"},
      {"host slice offset near 2^64",
       [](Application& app) {
         // u64_max − 7 + 16 wraps past zero, and must still be caught as out of bounds.
         app.host_exchange.calls[0].outputs[0].page_offset = u64_max - 7;
         app.host_exchange.calls[0].outputs[0].size = 16;
       },
       "host call graph exceeds page bounds"},
      // Fields that validation does not look at.
      {"ignored fields",
       [](Application& app) {
         // None of these fields are read by validate, including an empty version, a zero digest,
         // any flags, a repeated slice and an odd entry point.
         app.compiler_version = "";
         app.blobs[0].digest = {};
         segment(app).flags = 0xFFFFFFFF;
         app.tiles[0].entry_point = 0;
         app.inputs[0].dtype = "?";
         app.inputs[0].shape = {1, 2, 3};
         app.inputs[0].slices.push_back(app.inputs[0].slices[0]);
         app.host_exchange.startup_mark = 77;
         app.entry_points.push_back({.name = "", .command = 9, .external_syncs = 9});
       },
       ""},
  };
  return table;
}

TEST(Validate, AppliesEveryRule) {
  for (const ValidateCase& c : cases()) {
    SCOPED_TRACE(c.name);
    Application app = valid_application();
    c.change(app);
    // Snapshot after the change; the check at the end requires validate to leave the application
    // untouched.
    const Application before = app;
    const auto result = app.validate();
    if (c.message.empty()) {
      EXPECT_OK(result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
      EXPECT_EQ(result.error().invalid_message(), c.message);
      // Display text is the message behind the "invalid package: " prefix.
      EXPECT_EQ(result.error().display(), "invalid package: " + c.message);
    }
    EXPECT_EQ(app, before);
  }
}

TEST(Validate, ReportsTheFirstBrokenRule) {
  // A duplicate tile comes before the broken segment of a later tile, and a
  // tile's segment rule before its overlap rule.
  Application app = valid_application();
  // Two faults at once: a duplicate tile and a segment that reads missing blob 4. The
  // duplicate-tile rule wins.
  app.tiles[1].physical_tile = 5;
  app.tiles[1].segments[0].blob = 4;
  EXPECT_FAILS_WITH(app.validate(), "invalid package: duplicate physical tile 5");

  app = valid_application();
  // The second segment both overlaps the first and reads missing blob 3; the segment rule is
  // reported before the overlap rule.
  app.tiles[0].segments = {{0x4c000, 0x1000, 0, 0, 0, 0}, {0x4c000, 0x1000, 3, 0, 0, 0}};
  EXPECT_FAILS_WITH(app.validate(), "invalid package: invalid segment on tile 5");
}

TEST(Validate, DefaultApplicationHasNoTiles) {
  // A default application has no tiles, so it fails the first rule.
  EXPECT_FAILS_WITH(Application{}.validate(), "invalid package: application has no tiles");
}

}  // namespace
}  // namespace zel_package
