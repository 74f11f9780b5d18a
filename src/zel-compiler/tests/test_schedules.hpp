#pragma once
// Schedules shared by the tests: the exchange relay between logical tiles 0
// and 1, and whole-card generators (ring shift, broadcast, permutations).

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_exchange/row.hpp"
#include "zel_platform/wyrand.hpp"

namespace zel_compiler::testing {

inline constexpr std::uint64_t kWholeRun = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint16_t kCardTiles = 1472;
inline constexpr std::uint32_t kRet = zel_exchange::return_word;

/// A row from its leading words, padded with zeros to nine.
inline ExchangeRow row(std::initializer_list<std::uint32_t> words) {
  ExchangeRow out{};
  std::size_t position = 0;
  for (const std::uint32_t word : words) {
    out.at(position++) = word;
  }
  return out;
}

inline std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction,
                          std::uint32_t base_word) {
  return zel_exchange::encode_send(count_minus_one, direction, base_word).value();
}

inline Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, kWholeRun, AllocationKind::home()};
}

inline Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint32_t size, std::uint64_t phase) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    size,
                    phase,
                    phase + 1,
                    AllocationKind::exchange_staging(phase)};
}

inline Transfer transfer(std::uint16_t from, std::uint16_t to, std::uint64_t tensor,
                         std::uint32_t bytes) {
  return Transfer{from, to, TensorId{tensor}, bytes};
}

/// The exchange relay: tensor 0 goes from tile 0 to tile 1 and back, 64 bytes
/// each way, in one exchange phase.
inline Schedule relay_schedule(std::uint16_t tile_count = 2) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.allocations = {
      Allocation{TensorId{0}, 0, 0x54000 - 64, 64, 0, 1, AllocationKind::home()},
      staging(0, 1, 0x58000 - 64, 64, 0),
      staging(0, 0, 0x58000 - 64, 64, 0),
  };
  schedule.phases = {Phase::exchange({transfer(0, 1, 0, 64), transfer(1, 0, 0, 64)})};
  return schedule;
}

/// Every tile sends its own 64-byte tensor to the next tile, the last to tile 0.
inline Schedule ring_schedule(std::uint16_t tiles = kCardTiles) {
  Schedule schedule;
  schedule.tile_count = tiles;
  std::vector<Transfer> transfers;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    const auto next = static_cast<std::uint16_t>((tile + 1) % tiles);
    schedule.allocations.push_back(home(tile, tile, 0x54000 - 64, 64));
    schedule.allocations.push_back(staging(tile, next, 0x58000 - 64, 64, 0));
    transfers.push_back(transfer(tile, next, tile, 64));
  }
  schedule.phases = {Phase::exchange(std::move(transfers))};
  return schedule;
}

/// Tile `root` sends one tensor to every other tile.
inline Schedule broadcast_schedule(std::uint16_t root = 0, std::uint32_t bytes = 64,
                                   std::uint16_t tiles = kCardTiles) {
  Schedule schedule;
  schedule.tile_count = tiles;
  schedule.allocations.push_back(home(0, root, 0x54000 - bytes, bytes));
  std::vector<Transfer> transfers;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    if (tile == root) {
      continue;
    }
    schedule.allocations.push_back(staging(0, tile, 0x58000 - bytes, bytes, 0));
    transfers.push_back(transfer(root, tile, 0, bytes));
  }
  schedule.phases = {Phase::exchange(std::move(transfers))};
  return schedule;
}

/// `per_tile` random permutations of the tiles: tensor tile * per_tile + j
/// lives on `tile` and goes to the tile's image under permutation j (fixed
/// points send nothing). Every tile receives at most `per_tile` tensors.
inline Schedule permutation_schedule(std::uint64_t seed, std::uint32_t per_tile,
                                     std::uint32_t bytes = 64, std::uint16_t tiles = kCardTiles) {
  zel_platform::WyRand rng(seed);
  Schedule schedule;
  schedule.tile_count = tiles;
  std::vector<Transfer> transfers;
  for (std::uint32_t j = 0; j < per_tile; ++j) {
    std::vector<std::uint16_t> image(tiles);
    std::iota(image.begin(), image.end(), std::uint16_t{0});
    for (std::size_t i = image.size(); i > 1; --i) {
      std::swap(image[i - 1], image[rng.below(i)]);
    }
    const std::uint32_t offset = (j + 1) * bytes;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const std::uint64_t tensor = std::uint64_t{tile} * per_tile + j;
      schedule.allocations.push_back(home(tensor, tile, 0x54000 - offset, bytes));
      if (image[tile] == tile) {
        continue;
      }
      schedule.allocations.push_back(staging(tensor, image[tile], 0x58000 - offset, bytes, 0));
      transfers.push_back(transfer(tile, image[tile], tensor, bytes));
    }
  }
  schedule.phases = {Phase::exchange(std::move(transfers))};
  return schedule;
}

}  // namespace zel_compiler::testing
