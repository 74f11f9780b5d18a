// The simulated card: whole-card runs (1472 tiles through boot, the initial
// synchronisation, one exchange epoch and completion) driven through the driver
// port, a compute loop that measures the interpreter, and (with the host
// runtime and the SDK stand-in configured) the packaged exchange-relay
// application run through the real driver, loader and host session.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "harness.hpp"
#include "zel_sim_card/port.hpp"
#include "zel_sim_card/timing.hpp"

#ifdef ZEL_SIM_CARD_BENCH_PACKAGED
#include <unistd.h>

#include <filesystem>

#include "zel_driver/device.hpp"
#include "zel_elf/toolchain.hpp"
#include "zel_host_e2e/scenario_graphs.hpp"
#include "zel_runtime/packaging.hpp"
#include "zel_runtime/run.hpp"
#endif

namespace {

using namespace zel_sim_card::testing;
namespace isa = zel_sim::isa;

// Times the simulated card on two hand-built whole-card workloads and, when
// ZEL_SIM_CARD_BENCH_PACKAGED is defined, on a packaged application. Each image builder returns a
// map from tile number to TileImage. run() boots a fresh CardHarness with that map on every
// iteration and sums the card's statistics into counters. The packaged benchmark compiles, builds
// and packages once before its loop, then does a full host run per iteration and copies the card's
// statistics out through a callback.
constexpr std::uint32_t tiles = 1472;
constexpr std::uint32_t words = 16;

/// Every tile with lane bit clear sends 16 words to its neighbour two tiles on
/// (same row, other lane), all in one exchange epoch: 736 point-to-point
/// transfers.
std::map<std::uint32_t, TileImage> relay_images() {
  std::map<std::uint32_t, TileImage> images;
  for (std::uint32_t sender = 0; sender < tiles; ++sender) {
    // Skipping tiles with bit 1 set leaves 0, 1, 4, 5, 8 and so on as senders; each receiver,
    // sender+2, has bit 1 set, so no tile is both, and the last receiver, 1471, is still on the
    // card.
    if ((sender & 2) != 0) {
      continue;
    }
    const std::uint32_t receiver = sender + 2;
    const std::int32_t mux_time = zel_sim_card::time_to_mux(sender, receiver);
    // A tile with mux_time 11 gets a 100-cycle delay; when mux_time exceeds 111 no delay word is
    // emitted at all.
    const std::int32_t sender_delay = 111 - mux_time;
    std::vector<std::uint32_t> send_row = {sync_word(3)};
    if (sender_delay >= 0) {
      send_row.push_back(delay_word(static_cast<std::uint32_t>(sender_delay)));
    }
    send_row.push_back(send_word(words, zel_sim_card::direction(sender, receiver), 0x50100));
    send_row.push_back(ret_word);
    images[sender] = exchange_program(send_row);
    // Word k of sender s holds s*0x100+k, so sender 5's word 3 is 0x503 and every transfer carries
    // distinct data.
    for (std::uint32_t k = 0; k < words; ++k) {
      images[sender].put(0x50100 + 4 * k, {sender * 0x100 + k});
    }
    // The receive count grows by 2 for each group of 64 tiles: receiver 130 gives phase
    // 2*(130>>6)=4 and a pic count of 51-16+4=39.
    const std::uint32_t phase = 2 * (receiver >> 6);
    images[receiver] = exchange_program(std::vector<std::uint32_t>{
        sync_word(3), xpic_word(112, sender), xpic_word(words - 1, 0x640),
        pic_word(51 - words + phase, receive_field(0x50000)), delay_word(words + 4), ret_word});
  }
  return images;
}

/// Every tile counts a register down from `iterations`, then completes.
std::map<std::uint32_t, TileImage> loop_images(std::uint32_t iterations) {
  TileImage image;
  // r1 starts at the iteration count and is decremented until it reaches zero; after that the tile
  // stores the completion word and traps.
  image.put(code_base, {msync_word(0), setzi_word(1, iterations),
                        encode({.op = isa::Op::subi, .rd = 1, .ra = 1, .imm = 1}),
                        encode({.op = isa::Op::bnz, .ra = 1, .offset = -4}), setzi_word(1, 1),
                        setzi_word(2, completion_word), st32_word(1, 2, 0), trap_word(0)});
  std::map<std::uint32_t, TileImage> images;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    images[tile] = image;
  }
  return images;
}

void run(benchmark::State& state, const std::map<std::uint32_t, TileImage>& images) {
  std::uint64_t instructions = 0;
  std::uint64_t exchange_words = 0;
  for (auto _ : state) {
    // A new harness per iteration keeps each boot independent of earlier runs; building it and
    // booting it are both inside the timed region.
    CardHarness card;
    card.images = images;
    // Besides boot success, only the last tile's context 0 is checked for state 3; any failure
    // ends the benchmark with an error.
    if (!card.boot(tiles) || card.context_state(tiles - 1, 0) != 3) {
      state.SkipWithError("the card did not complete");
      return;
    }
    const zel_sim_card::CardStats stats = card.card().stats();
    instructions += stats.instructions;
    exchange_words += stats.exchange_words;
  }
  // kAvgIterations divides the summed totals by the iteration count, giving per-run figures, while
  // kIsRate divides by the elapsed time.
  state.counters["instructions"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kAvgIterations);
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
  state.counters["exchange_words"] =
      benchmark::Counter(static_cast<double>(exchange_words), benchmark::Counter::kAvgIterations);
}

void BM_WholeCardRelay(benchmark::State& state) { run(state, relay_images()); }
BENCHMARK(BM_WholeCardRelay)->Unit(benchmark::kMillisecond);

void BM_WholeCardComputeLoop(benchmark::State& state) {
  run(state, loop_images(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_WholeCardComputeLoop)->Arg(10000)->Unit(benchmark::kMillisecond);

#ifdef ZEL_SIM_CARD_BENCH_PACKAGED

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty vector rather than an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The exchange-relay application as the host runtime packages it: 64 bytes
/// from the host to logical tile 0, relayed to logical tile 1 and back, then to
/// the host; the static runtime compiled with the SDK stand-in.
void BM_PackagedRelay(benchmark::State& state) {
  zel_sim_card::register_sim_port();
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("sim-card-bench-" + std::to_string(::getpid()));
  const auto toolchain = zel_elf::Toolchain::from_sdk(ZEL_SDK_ROOT);
  const auto artifact = toolchain.compile(
      std::filesystem::path(ZEL_DEVICE_DIR) / "static_runtime.S", scratch, "sim-card-bench", {});
  if (!artifact) {
    state.SkipWithError("cannot compile the static runtime");
    return;
  }
  const std::vector<std::vector<std::uint8_t>> objects = {read_file(artifact->object)};
  // The object bytes are already in memory, so the scratch directory can go before the timed loop.
  std::filesystem::remove_all(scratch);
  const auto graph = zel_host_e2e::host_exchange_graph(64, true, 0, false, 1);
  if (!graph) {
    state.SkipWithError("cannot build the relay graph");
    return;
  }
  const auto app = zel_runtime::package_graph(*graph, objects);
  if (!app) {
    state.SkipWithError("cannot package the relay graph");
    return;
  }
  const std::vector<std::uint8_t> bootloader =
      read_file(std::filesystem::path(ZEL_SDK_ROOT) / "bin/zel/tile_bootloader_zel2.elf");
  const std::vector<std::uint8_t> configuration = generated_configuration_image();
  std::vector<std::uint8_t> input(64);
  // Byte i is (i*13+1) mod 256, so byte 20 is 261 mod 256 = 5.
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  zel_sim_card::CardStats stats;
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    const auto output = zel_runtime::run_host_impl(
        *app, bootloader, configuration, "sim:v217", input, {},
        [&stats](const zel_driver::Device& device,
                 std::span<const std::uint8_t>) -> std::expected<void, zel_runtime::Error> {
          // Reads the statistics of the card behind this run's device, overwriting those of the
          // previous iteration.
          stats = zel_sim_card::card_of(device.port())->stats();
          return {};
        });
    if (!output) {
      state.SkipWithError("the run failed");
      return;
    }
    instructions += stats.instructions;
  }
  // These three counters describe the last iteration only, while instructions_per_second uses the
  // sum over all iterations.
  state.counters["instructions"] = static_cast<double>(stats.instructions);
  state.counters["exchange_cycles"] = static_cast<double>(stats.exchange_cycles);
  state.counters["host_link_bytes"] =
      static_cast<double>(stats.host_to_tile_bytes + stats.tile_to_host_bytes);
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackagedRelay)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
