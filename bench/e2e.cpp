// A whole direct-transfer run of the end-to-end program on the simulated card,
// and its parts: compiling the static runtime with the SDK stand-in, packaging
// the graph for all 1472 tiles, bringing the card up and loading the
// application (BM_BringUp is the part before the loader), and the complete run
// (bring-up, load, start-up rendezvous, host call, completion). The run's own
// share is BM_Run minus BM_Load. BM_ClearTransportPerBatch is the floor of the
// load: a plain memset of the transport buffer once per batch of the card. Each benchmark reports
// the process's peak resident set so far (peak_rss_mib).
//
// Run: zel_bench_e2e [--benchmark_filter=...]; the SDK root, the configuration image
// and the device sources are fixed at build time.

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zel_driver/device.hpp"
#include "zel_driver/loader.hpp"
#include "zel_elf/toolchain.hpp"
#include "zel_host_e2e/files.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_host_e2e/stop.hpp"
#include "zel_host_e2e/transfer_check.hpp"
#include "zel_platform/fatal.hpp"
#include "zel_runtime/packaging.hpp"
#include "zel_runtime/run.hpp"
#include "zel_sim_card/port.hpp"

namespace {

namespace fs = std::filesystem;
using zel_host_e2e::value_or_stop;

constexpr std::uint32_t transfer_bytes = 4096;

fs::path scratch() { return fs::path(ZEL_BENCH_SCRATCH) / fmt::format("bench-{}", ::getpid()); }

std::vector<std::uint8_t> compile_runtime() {
  const auto toolchain = zel_elf::Toolchain::from_sdk(ZEL_SDK_ROOT);
  const auto artifact = value_or_stop(
      toolchain.compile(fs::path(ZEL_DEVICE_DIR) / "static_runtime.S", scratch(), "bench-e2e", {}),
      "compile the static runtime");
  return value_or_stop(zel_host_e2e::read_whole_file(artifact.object), "read the object");
}

struct Inputs {
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  std::vector<std::vector<std::uint8_t>> objects;
};

const Inputs& inputs() {
  static const Inputs built = [] {
    zel_sim_card::register_sim_port();
    Inputs made;
    made.bootloader = value_or_stop(
        zel_host_e2e::read_whole_file(fs::path(ZEL_SDK_ROOT) / "bin/zel/tile_bootloader_zel2.elf"),
        "read the bootloader");
    made.configuration = value_or_stop(zel_host_e2e::read_whole_file(ZEL_SIM_CONFIG_IMAGE),
                                       "read the configuration image");
    made.objects.push_back(compile_runtime());
    return made;
  }();
  return built;
}

zel_package::Application package() {
  const auto graph = value_or_stop(
      zel_host_e2e::host_exchange_graph(transfer_bytes, false, 0, false, 1), "build the graph");
  return value_or_stop(zel_runtime::package_graph(graph, inputs().objects), "package the graph");
}

void report_peak(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CompileRuntime(benchmark::State& state) {
  (void)inputs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(compile_runtime());
  }
  report_peak(state);
}

void BM_Package(benchmark::State& state) {
  (void)inputs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(package());
  }
  report_peak(state);
}

void BM_BringUp(benchmark::State& state) {
  (void)inputs();
  for (auto _ : state) {
    const auto device = value_or_stop(zel_driver::Device::open("sim:v217"), "open");
    value_or_stop(device.initialize(), "initialize");
    value_or_stop(device.replay_configuration(inputs().configuration), "replay");
  }
  report_peak(state);
}

void BM_Load(benchmark::State& state) {
  const auto app = package();
  for (auto _ : state) {
    const auto device = value_or_stop(zel_driver::Device::open("sim:v217"), "open");
    value_or_stop(device.initialize(), "initialize");
    value_or_stop(device.replay_configuration(inputs().configuration), "replay");
    const auto loader =
        value_or_stop(zel_driver::Loader::create(device, inputs().bootloader), "loader");
    value_or_stop(loader.load(app, app.host_exchange.startup_mark), "load");
  }
  report_peak(state);
}

void BM_ClearTransportPerBatch(benchmark::State& state) {
  const auto buffer =
      value_or_stop(zel_driver::HostBuffer::create(zel_driver::transport_bytes), "map the buffer");
  const std::uint64_t batches = package().tiles.size() / zel_driver::loader_batch_tiles;
  for (auto _ : state) {
    for (std::uint64_t batch = 0; batch < batches; ++batch) {
      std::memset(buffer.data(), 0, buffer.size());
      benchmark::ClobberMemory();
    }
  }
  state.counters["batches"] = static_cast<double>(batches);
  report_peak(state);
}

void BM_Run(benchmark::State& state) {
  const auto app = package();
  const auto payload = zel_host_e2e::test_payload(transfer_bytes);
  for (auto _ : state) {
    const auto output = value_or_stop(
        zel_runtime::run_host_with_options(app, inputs().bootloader, inputs().configuration,
                                           "sim:v217", payload, {}),
        "run");
    if (output != payload) {
      state.SkipWithError("the run returned other bytes");
    }
  }
  report_peak(state);
}

/// Graph, packaging and run, as one run of the program does them after its
/// compile.
void BM_WholeDirectTransfer(benchmark::State& state) {
  (void)inputs();
  for (auto _ : state) {
    const auto payload = zel_host_e2e::test_payload(transfer_bytes);
    const auto app = package();
    const auto output = value_or_stop(
        zel_runtime::run_host_with_options(app, inputs().bootloader, inputs().configuration,
                                           "sim:v217", payload, {}),
        "run");
    benchmark::DoNotOptimize(output.data());
  }
  report_peak(state);
}

BENCHMARK(BM_CompileRuntime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Package)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BringUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearTransportPerBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeDirectTransfer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratch(), ignored);
  return 0;
}
