// Packaging writes one package for every tile of the card. This measures the
// package operations on an application shaped like a packaged graph: 1472 tile
// images, each with a distinct 2 KiB runtime image copy, shared program and
// plan blobs and a few data segments. zstd alone over the same blobs is
// measured too, as the floor that write cannot go below.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "zel_package/application.hpp"
#include "zel_package/output.hpp"
#include "zel_package/writer.hpp"
#include "zel_platform/wyrand.hpp"

namespace {

constexpr std::uint32_t tile_count = 1472;

// Bytes that look like code or plan words: a small alphabet of repeated
// words, so they compress roughly as real tile programs do.
std::vector<std::uint8_t> code_like(zel_platform::WyRand& rng, std::size_t size) {
  static constexpr std::uint32_t words[] = {0x43a00000, 0x00000003, 0x1c000040, 0x2c010000,
                                            0x00058000, 0x0004c010, 0x3e000000, 0x00000640};
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t word = words[rng.below(8)];
    if (rng.below(4) == 0) {
      word ^= static_cast<std::uint32_t>(rng.below(0x10000));
    }
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
  return bytes;
}

zel_package::Application packaged_graph() {
  zel_platform::WyRand rng(0x5eed);
  zel_package::Application app;
  const std::uint64_t program = app.add_blob(code_like(rng, 16 * 1024));
  const std::uint64_t plans = app.add_blob(code_like(rng, 8 * 1024));
  const std::uint64_t zeros = app.add_blob(std::vector<std::uint8_t>(4096, 0));
  const std::uint64_t weights = app.add_blob(code_like(rng, 4096));

  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    // Each tile's runtime image copy differs (its own tile number and
    // addresses are patched in).
    std::vector<std::uint8_t> runtime = code_like(rng, 2048);
    runtime[0] = static_cast<std::uint8_t>(tile);
    runtime[1] = static_cast<std::uint8_t>(tile >> 8);
    const std::uint64_t image = app.add_blob(std::move(runtime));

    zel_package::TileImage image_entry{.physical_tile = tile,
                                       .entry_point = 0x4c010,
                                       .command_address = 0,
                                       .diagnostic_address = 0x5a040,
                                       .segments = {}};
    image_entry.segments = {
        {.address = 0x4c010,
         .memory_size = 2048,
         .blob = image,
         .blob_offset = 0,
         .file_size = 2048,
         .flags = 5},
        {.address = 0x4c810,
         .memory_size = 16 * 1024,
         .blob = program,
         .blob_offset = 0,
         .file_size = 16 * 1024,
         .flags = 5},
        {.address = 0x58000,
         .memory_size = 8 * 1024,
         .blob = plans,
         .blob_offset = 0,
         .file_size = 8 * 1024,
         .flags = 4},
        {.address = 0x60000,
         .memory_size = 4096,
         .blob = zeros,
         .blob_offset = 0,
         .file_size = 4096,
         .flags = 6},
        {.address = 0x61000,
         .memory_size = 4096,
         .blob = weights,
         .blob_offset = 0,
         .file_size = 4096,
         .flags = 6},
        {.address = 0x62000,
         .memory_size = 1024,
         .blob = zeros,
         .blob_offset = 0,
         .file_size = 0,
         .flags = 6},
    };
    app.tiles.push_back(std::move(image_entry));
  }
  app.inputs.push_back({.name = "input", .dtype = "u32", .shape = {tile_count, 256}, .slices = {}});
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    app.inputs[0].slices.push_back({.tile = tile,
                                    .tile_address = 0x61000,
                                    .file_offset = std::uint64_t{tile} * 1024,
                                    .size = 1024});
  }
  app.entry_points.push_back({.name = "graph", .command = 0, .external_syncs = 1});
  return app;
}

const zel_package::Application& fixture() {
  static const zel_package::Application app = packaged_graph();
  return app;
}

std::int64_t total_blob_bytes(const zel_package::Application& app) {
  std::int64_t total = 0;
  for (const auto& blob : app.blobs) {
    total += static_cast<std::int64_t>(blob.bytes.size());
  }
  return total;
}

void BM_validate(benchmark::State& state) {
  const auto& app = fixture();
  for (auto _ : state) {
    auto result = app.validate();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_validate)->Unit(benchmark::kMicrosecond);

void BM_build_digest(benchmark::State& state) {
  const auto& app = fixture();
  for (auto _ : state) {
    auto digest = app.build_digest();
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_build_digest)->Unit(benchmark::kMicrosecond);

void BM_write_to_memory(benchmark::State& state) {
  const auto& app = fixture();
  std::vector<std::uint8_t> file;
  for (auto _ : state) {
    file.clear();
    auto result = app.write(std::make_unique<zel_package::MemoryOutput>(file));
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total_blob_bytes(app));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_write_to_memory)->Unit(benchmark::kMillisecond);

// The same per-blob compression that write does, and nothing else.
void BM_zstd_blobs_alone(benchmark::State& state) {
  const auto& app = fixture();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& blob : app.blobs) {
      auto frame = zel_package::compress_blob(blob.bytes);
      total += frame ? frame->size() : 0;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total_blob_bytes(app));
}
BENCHMARK(BM_zstd_blobs_alone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
