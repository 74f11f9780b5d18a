// Fuzz target for the application package: a model decoded from the input is
// validated, rebuilt per tile and written as a package file. Addresses, sizes,
// offsets and indices are drawn mostly near the limits the rules check, so
// that valid and barely invalid models both come up often. Writing must
// succeed exactly when validation does, and a tile image never exceeds the
// tile memory window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "byte_reader.hpp"
#include "check.hpp"
#include "zel_package/application.hpp"
#include "zel_package/format.hpp"
#include "zel_package/output.hpp"

namespace {

using zel_fuzz::check;

using zel_fuzz::ByteReader;
namespace pkg = zel_package;

// This is the upper bound for drawn tile numbers, shared by tiles and region slices, so a slice
// may name a tile the model has or one it lacks.
constexpr std::uint32_t tile_numbers = 1500;

std::uint32_t address(ByteReader& in) {
  // Picks one of four shapes: word-aligned near the window base (up to base + 0xFFC), word-aligned
  // at or below the end (down to end - 0x3FC), any byte offset inside the window, or any 32-bit
  // value. For example, selector 1 and a draw of 2 give tile_memory_end - 8.
  switch (in.u8() % 4) {
    case 0:
      return pkg::tile_memory_base + 4 * in.below(0x400);
    case 1:
      return pkg::tile_memory_end - 4 * in.below(0x100);
    case 2:
      return pkg::tile_memory_base + in.below(pkg::tile_memory_size);
    default:
      return in.u32();
  }
}

// Mostly small, sometimes any 64-bit value.
std::uint64_t extent(ByteReader& in, std::uint32_t small) {
  // One draw in eight (a selector byte divisible by 8) takes a full 64-bit value. Callers that
  // store the result in 32-bit fields keep only its low half.
  return in.u8() % 8 == 0 ? in.u64() : in.below(small);
}

std::vector<pkg::TileImage> tiles(ByteReader& in, std::uint64_t blob_count) {
  std::vector<pkg::TileImage> out(in.below(5));
  for (pkg::TileImage& tile : out) {
    tile.physical_tile = in.below(tile_numbers);
    tile.entry_point = address(in);
    tile.command_address = address(in);
    tile.diagnostic_address = address(in);
    tile.segments.resize(in.below(4));
    for (pkg::Segment& segment : tile.segments) {
      segment.address = address(in);
      segment.memory_size = static_cast<std::uint32_t>(extent(in, 0x200));
      // Blob indices run up to the blob count inclusive, so with 2 blobs an index of 2 names one
      // past the last blob.
      segment.blob = in.below(static_cast<std::uint32_t>(blob_count) + 1);
      segment.blob_offset = extent(in, 64);
      segment.file_size = static_cast<std::uint32_t>(extent(in, 0x200));
      segment.flags = in.u32();
    }
  }
  return out;
}

std::vector<pkg::Binding> bindings(ByteReader& in) {
  std::vector<pkg::Binding> out(in.below(3));
  for (pkg::Binding& binding : out) {
    binding.name = in.text(4);
    // Half the bindings get the dtype "u32"; the rest get up to four arbitrary bytes, possibly
    // none.
    binding.dtype = in.u8() % 2 == 0 ? "u32" : in.text(4);
    binding.shape.resize(in.below(3));
    for (std::uint32_t& dimension : binding.shape) {
      dimension = in.below(16);
    }
    binding.slices.resize(in.below(3));
    for (pkg::RegionSlice& slice : binding.slices) {
      slice.tile = in.below(tile_numbers);
      slice.tile_address = address(in);
      slice.file_offset = extent(in, 256);
      slice.size = extent(in, 256);
    }
  }
  return out;
}

std::vector<pkg::HostSlice> host_slices(ByteReader& in) {
  std::vector<pkg::HostSlice> out(in.below(3));
  for (pkg::HostSlice& slice : out) {
    slice.page = in.below(4);
    slice.page_offset = extent(in, 4096);
    slice.file_offset = extent(in, 256);
    slice.size = extent(in, 256);
  }
  return out;
}

pkg::HostExchange host_exchange(ByteReader& in) {
  pkg::HostExchange host;
  // One mark in four is any 32-bit value; the rest stay below 0x10000.
  host.startup_mark = in.below(4) == 0 ? in.u32() : in.below(0x10000);
  host.command_page = in.below(4);
  host.command_offset = extent(in, 4096);
  host.pages.resize(in.below(4));
  for (pkg::HostPage& page : host.pages) {
    page.index = in.below(4);
    page.size = extent(in, 8192);
  }
  host.attach_order.resize(in.below(5));
  // Pages are drawn below 4, so the attach order can repeat or skip pages.
  for (std::uint32_t& page : host.attach_order) {
    page = in.below(4);
  }
  host.calls.resize(in.below(3));
  for (pkg::HostCall& call : host.calls) {
    call.name = in.text(4);
    call.command = in.u32();
    call.phases = in.below(4);
    call.inputs = host_slices(in);
    call.outputs = host_slices(in);
  }
  return host;
}

pkg::Application application(ByteReader& in) {
  pkg::Application app;
  app.compiler_version = in.text(8);
  const std::uint32_t blob_count = in.below(4);
  for (std::uint32_t i = 0; i < blob_count; ++i) {
    // Each blob holds up to 255 bytes. Tiles are then drawn against app.blobs.size(), the count
    // the model holds after add_blob.
    app.add_blob(in.bytes(255));
  }
  app.tiles = tiles(in, app.blobs.size());
  app.inputs = bindings(in);
  app.outputs = bindings(in);
  app.weights = bindings(in);
  app.host_exchange = host_exchange(in);
  app.entry_points.resize(in.below(3));
  for (pkg::EntryPoint& entry : app.entry_points) {
    entry.name = in.text(4);
    entry.command = in.u32();
    entry.external_syncs = in.below(4);
  }
  app.device_config_writes.resize(in.below(4));
  for (pkg::DeviceConfigWrite& write : app.device_config_writes) {
    // Half the offsets are 4-aligned and at most 252 (4 * 63); the rest are any 32-bit value.
    write.offset = in.u8() % 2 == 0 ? 4 * in.below(64) : in.u32();
    write.value = in.u32();
  }
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Past the input's end every draw is 0, so an empty input decodes to a model whose lists are all
  // empty.
  ByteReader in(std::span(data, size));
  const pkg::Application app = application(in);
  const auto valid = app.validate();

  for (const pkg::TileImage& tile : app.tiles) {
    // Tiles that share a physical number look up the same image.
    const auto image = app.tile_image(tile.physical_tile);
    if (image.has_value()) {
      check(image->size() <= pkg::tile_memory_size);
    } else {
      // A missing image is allowed only for an invalid model or for a tile without segments.
      check(!valid.has_value() || tile.segments.empty());
    }
  }

  std::vector<std::uint8_t> file;
  const auto written = app.write(std::make_unique<pkg::MemoryOutput>(file));
  // Writing must succeed exactly when validation did, and a failed write must leave the buffer
  // without bytes.
  check(written.has_value() == valid.has_value());
  check(written.has_value() || file.empty());
  return 0;
}
