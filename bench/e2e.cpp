// A whole direct-transfer run of the end-to-end program on the simulated card,
// and its parts: compiling the static runtime with the SDK stand-in, packaging
// the graph for all 1472 tiles, bringing the card up and loading the
// application (BM_BringUp is the part before the loader), and the complete run
// (bring-up, load, start-up rendezvous, host call, completion). The run's own
// share is BM_Run minus BM_Load. BM_ClearTransportPerBatch is the floor of the
// load: a plain memset of the transport buffer once per batch of the card.
// BM_Load times the loader alone and reports how much of it the simulated card
// spent taking batches and the sentinel (card_ms, per load): on a real card
// that work is the device's, so the host's share is the time minus card_ms.
// Each benchmark reports the process's peak resident set so far (peak_rss_mib).
//
// Run: zel_bench_e2e [--benchmark_filter=...]; the SDK root, the configuration image
// and the device sources are fixed at build time.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zel_driver/device.hpp"
#include "zel_driver/loader.hpp"
#include "zel_driver/port.hpp"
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

/// Time spent inside the simulated card's port calls since the last reset.
std::chrono::steady_clock::duration card_time{};

/// Calls `call` and adds the time it took to card_time.
template <typename Call>
auto timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  card_time += std::chrono::steady_clock::now() - start;
  return result;
}

/// The simulated card's port, with the time of every call added to card_time.
class TimedPort final : public zel_driver::DriverPort {
 public:
  explicit TimedPort(std::unique_ptr<zel_driver::DriverPort> card) : card_(std::move(card)) {}

  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t request,
                                                   std::uint64_t argument) override {
    return timed([&] { return card_->ioctl(request, argument); });
  }
  std::expected<void, zel_platform::OsError> map_window() override {
    return timed([&] { return card_->map_window(); });
  }
  void unmap_window() override { card_->unmap_window(); }
  std::uint32_t read32(std::uint32_t offset) override {
    return timed([&] { return card_->read32(offset); });
  }
  void write32(std::uint32_t offset, std::uint32_t value) override {
    timed([&] {
      card_->write32(offset, value);
      return 0;
    });
  }

 private:
  std::unique_ptr<zel_driver::DriverPort> card_;
};

/// "timed-sim:..." opens "sim:..." behind a TimedPort.
constexpr std::string_view timed_prefix = "timed-";

void register_timed_port() {
  zel_driver::register_port_factory(
      std::string(timed_prefix) + "sim:",
      [](const std::string& path)
          -> std::expected<std::unique_ptr<zel_driver::DriverPort>, zel_platform::OsError> {
        auto card = zel_sim_card::open_sim_port(path.substr(timed_prefix.size()));
        if (!card.has_value()) {
          return std::unexpected(card.error());
        }
        return std::make_unique<TimedPort>(std::move(*card));
      });
}

void BM_Load(benchmark::State& state) {
  const auto app = package();
  register_timed_port();
  std::chrono::steady_clock::duration card_total{};
  for (auto _ : state) {
    state.PauseTiming();
    {
      const auto device = value_or_stop(zel_driver::Device::open("timed-sim:v217"), "open");
      value_or_stop(device.initialize(), "initialize");
      value_or_stop(device.replay_configuration(inputs().configuration), "replay");
      card_time = {};
      state.ResumeTiming();
      const auto loader =
          value_or_stop(zel_driver::Loader::create(device, inputs().bootloader), "loader");
      value_or_stop(loader.load(app, app.host_exchange.startup_mark), "load");
      state.PauseTiming();
      card_total += card_time;
    }
    state.ResumeTiming();
  }
  state.counters["card_ms"] = std::chrono::duration<double, std::milli>(card_total).count() /
                              static_cast<double>(state.iterations());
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
