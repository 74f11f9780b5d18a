// Packaging the end-to-end scenario graphs for the whole card (1472 tile
// images) with the static runtime compiled by the SDK stand-in, next to a plain
// SHA-256 of the same blob bytes: every segment's bytes hashed once, the cost
// packaging is measured against. Packaging itself hashes only the distinct
// byte strings (blobs); repeated ones are found through a content cache.
// hashed_bytes counts the bytes of every segment, as the plain hash sees them.
//
// Run: zel_bench_package_graph [--benchmark_repetitions=N]; the SDK root and the
// device sources are fixed at build time (ZEL_BENCH_SDK_ROOT, ZEL_BENCH_DEVICE_DIR).

#include <sys/resource.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zel_elf/toolchain.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_runtime/packaging.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The static runtime and the add_u32 kernel, compiled once per process.
const std::vector<std::vector<std::uint8_t>>& runtime_objects() {
  static const std::vector<std::vector<std::uint8_t>> objects = [] {
    const auto scratch =
        std::filesystem::temp_directory_path() / fmt::format("zel-bench-package-{}", getpid());
    const auto toolchain = zel_elf::Toolchain::from_sdk(ZEL_BENCH_SDK_ROOT);
    const std::filesystem::path device = ZEL_BENCH_DEVICE_DIR;
    std::vector<std::vector<std::uint8_t>> compiled;
    for (const auto& [source, name] :
         {std::pair{"static_runtime.S", "bench-runtime"}, std::pair{"add_u32.S", "bench-kernel"}}) {
      const auto artifact = toolchain.compile(device / source, scratch, name, {});
      if (!artifact) {
        zel_platform::fatal("compiling {} failed: {}", source, artifact.error().debug());
      }
      compiled.push_back(read_file(artifact->object));
    }
    std::filesystem::remove_all(scratch);
    return compiled;
  }();
  return objects;
}

zel_runtime::ExecutableGraph scenario(int which) {
  auto graph = which == 0 ? zel_host_e2e::host_exchange_graph(64, true, 0, false, 1)
                          : zel_host_e2e::multi_tile_host_graph(
                                64, std::vector<std::uint16_t>{3, 5, 64, 274, 700, 1471});
  if (!graph) {
    zel_platform::fatal("building the scenario failed: {}", graph.error().debug());
  }
  return std::move(*graph);
}

const char* scenario_name(int which) { return which == 0 ? "exchange-relay" : "multi-tile"; }

double peak_memory_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PackageGraph(benchmark::State& state) {
  const auto graph = scenario(static_cast<int>(state.range(0)));
  const auto& objects = runtime_objects();
  std::uint64_t hashed_bytes = 0;
  std::uint64_t segments = 0;
  std::uint64_t blobs = 0;
  for (auto _ : state) {
    auto app = zel_runtime::package_graph(graph, objects);
    if (!app) {
      state.SkipWithError(app.error().display().c_str());
      return;
    }
    hashed_bytes = 0;
    segments = 0;
    for (const auto& tile : app->tiles) {
      for (const auto& segment : tile.segments) {
        hashed_bytes += app->blobs[segment.blob].bytes.size();
      }
      segments += tile.segments.size();
    }
    blobs = app->blobs.size();
    benchmark::DoNotOptimize(app);
  }
  state.SetLabel(scenario_name(static_cast<int>(state.range(0))));
  state.counters["hashed_bytes"] = static_cast<double>(hashed_bytes);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["blobs"] = static_cast<double>(blobs);
  state.counters["peak_MiB"] = peak_memory_mib();
}
BENCHMARK(BM_PackageGraph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// SHA-256 of exactly the byte strings packaging hands to the blob store, one
// digest per byte string. With Arg(1) the digest implementation is fetched
// once (the plain cost of hashing); with Arg(0) it is looked up implicitly at
// every init through EVP_sha256(), as a per-call helper does, which in
// OpenSSL 3 costs a locked provider lookup per digest (SHA256() does the same).
void BM_Sha256OfBlobBytes(benchmark::State& state) {
  const auto graph = scenario(static_cast<int>(state.range(0)));
  const auto app = zel_runtime::package_graph(graph, runtime_objects());
  if (!app) {
    state.SkipWithError(app.error().display().c_str());
    return;
  }
  std::vector<const std::vector<std::uint8_t>*> blobs;
  for (const auto& tile : app->tiles) {
    for (const auto& segment : tile.segments) {
      blobs.push_back(&app->blobs[segment.blob].bytes);
    }
  }
  const bool fetched_once = state.range(1) != 0;
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    for (const auto* bytes : blobs) {
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      EVP_DigestInit_ex(context, fetched_once ? fetched : EVP_sha256(), nullptr);
      EVP_DigestUpdate(context, bytes->data(), bytes->size());
      EVP_DigestFinal_ex(context, digest, &length);
      EVP_MD_CTX_free(context);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_MD_free(fetched);
  state.SetLabel(fmt::format("{}, {}", scenario_name(static_cast<int>(state.range(0))),
                             fetched_once ? "digest fetched once" : "implicit fetch per digest"));
}
BENCHMARK(BM_Sha256OfBlobBytes)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
