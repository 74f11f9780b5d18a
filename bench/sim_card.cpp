// The simulated card alone: whole-card runs (1472 tiles through boot, the
// initial synchronisation, one exchange epoch and completion) driven through
// the driver port, and a compute loop that measures the interpreter.

#include <benchmark/benchmark.h>

#include <vector>

#include "harness.hpp"
#include "zel_sim_card/timing.hpp"

namespace {

using namespace zel_sim_card::testing;
namespace isa = zel_sim::isa;

constexpr std::uint32_t tiles = 1472;
constexpr std::uint32_t words = 16;

/// Every tile with lane bit clear sends 16 words to its neighbour two tiles on
/// (same row, other lane), all in one exchange epoch: 736 point-to-point
/// transfers.
std::map<std::uint32_t, TileImage> relay_images() {
  std::map<std::uint32_t, TileImage> images;
  for (std::uint32_t sender = 0; sender < tiles; ++sender) {
    if ((sender & 2) != 0) {
      continue;
    }
    const std::uint32_t receiver = sender + 2;
    const std::int32_t mux_time = zel_sim_card::time_to_mux(sender, receiver);
    const std::int32_t sender_delay = 111 - mux_time;
    std::vector<std::uint32_t> send_row = {sync_word(3)};
    if (sender_delay >= 0) {
      send_row.push_back(delay_word(static_cast<std::uint32_t>(sender_delay)));
    }
    send_row.push_back(send_word(words, zel_sim_card::direction(sender, receiver), 0x50100));
    send_row.push_back(ret_word);
    images[sender] = exchange_program(send_row);
    for (std::uint32_t k = 0; k < words; ++k) {
      images[sender].put(0x50100 + 4 * k, {sender * 0x100 + k});
    }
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
    CardHarness card;
    card.images = images;
    if (!card.boot(tiles) || card.context_state(tiles - 1, 0) != 3) {
      state.SkipWithError("the card did not complete");
      return;
    }
    const zel_sim_card::CardStats stats = card.card().stats();
    instructions += stats.instructions;
    exchange_words += stats.exchange_words;
  }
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

}  // namespace

BENCHMARK_MAIN();
