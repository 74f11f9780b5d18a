// Exchange and per-tile lowering of whole-card schedules on the V217 topology:
// a ring shift (every tile sends 64 bytes to the next), a broadcast from one
// tile to all others, and random permutations with several tensors per tile.
// The permutation series over growing group counts shows how the grouping,
// conflict graph and colouring scale.

#include <cstdint>

#include <benchmark/benchmark.h>

#include "test_schedules.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/topology.hpp"

namespace {

using zel_compiler::Schedule;
using zel_compiler::testing::kCardTiles;

constexpr std::uint64_t kPermutationSeed = 0x5eed;

Schedule ring_schedule() { return zel_compiler::testing::ring_schedule(); }

Schedule broadcast_schedule() { return zel_compiler::testing::broadcast_schedule(); }

// `per_tile` random permutations over the first `tiles` tiles of a whole-card
// schedule, so the tile programs cover the card whatever part of it exchanges.
Schedule permutation_schedule(std::uint32_t per_tile, std::uint16_t tiles = kCardTiles) {
  Schedule schedule =
      zel_compiler::testing::permutation_schedule(kPermutationSeed, per_tile, 64, tiles);
  schedule.tile_count = kCardTiles;
  return schedule;
}

void report(benchmark::State& state, const Schedule& schedule,
            const zel_exchange::Topology& topology) {
  const auto lowered = schedule.lower_exchanges(topology);
  if (!lowered.has_value()) {
    state.SkipWithError(lowered.error().display().c_str());
    return;
  }
  const auto& epoch = lowered->at(0).epochs.at(0);
  state.counters["groups"] = static_cast<double>(epoch.groups.size());
  state.counters["horizon"] = static_cast<double>(epoch.cost.estimated_cycles);
}

template <Schedule (*Make)()>
void BM_LowerExchanges(benchmark::State& state) {
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  const Schedule schedule = Make();
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    benchmark::DoNotOptimize(lowered);
  }
  report(state, schedule, topology);
}

template <Schedule (*Make)()>
void BM_LowerTilePrograms(benchmark::State& state) {
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  const Schedule schedule = Make();
  for (auto _ : state) {
    auto programs = schedule.lower_tile_programs(topology);
    benchmark::DoNotOptimize(programs);
  }
  report(state, schedule, topology);
}

Schedule permutation_four() { return permutation_schedule(4); }

// Four tensors per tile over a growing part of the card: the conflict graph's
// density stays fixed while the group count grows, so the time per group
// shows how grouping, conflict graph and colouring scale (near linear).
void BM_LowerPermutationScale(benchmark::State& state) {
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  const Schedule schedule = permutation_schedule(4, static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    benchmark::DoNotOptimize(lowered);
  }
  report(state, schedule, topology);
  state.SetComplexityN(
      static_cast<std::int64_t>(schedule.phases.at(0).as_exchange()->transfers.size()));
}

// More tensors per tile on the whole card: every tile takes part in more
// groups, so the conflict graph gets denser (edges grow with the square of the
// tensors per tile) and the slots more numerous.
void BM_LowerPermutationDensity(benchmark::State& state) {
  const zel_exchange::Topology topology = zel_exchange::Topology::v217();
  const Schedule schedule = permutation_schedule(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    benchmark::DoNotOptimize(lowered);
  }
  report(state, schedule, topology);
}

}  // namespace

BENCHMARK(BM_LowerExchanges<ring_schedule>)
    ->Name("ring_shift/lower_exchanges")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerTilePrograms<ring_schedule>)
    ->Name("ring_shift/lower_tile_programs")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchanges<broadcast_schedule>)
    ->Name("broadcast/lower_exchanges")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerTilePrograms<broadcast_schedule>)
    ->Name("broadcast/lower_tile_programs")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerTilePrograms<permutation_four>)
    ->Name("permutation_4_per_tile/lower_tile_programs")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerPermutationScale)
    ->Name("permutation_4_per_tile/lower_exchanges/tiles")
    ->Arg(184)
    ->Arg(368)
    ->Arg(736)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_LowerPermutationDensity)
    ->Name("permutation/lower_exchanges/per_tile")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
