#pragma once
// A small card behind the driver port for tests of the run side: HSP registers
// with scripted behaviour and, per tile, an emulation of the tile debug
// interface (context states, run-break and resume, program counters, worker
// status words and tile memory read through the five debug words). Paths
// beginning with "fakerun:" open the card installed by the fixture.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_driver/device.hpp"
#include "zel_driver/port.hpp"
#include "zel_driver/registers.hpp"

namespace zel_runtime::testing {

struct FakeTile {
  /// Context states 0 to 3, contexts 0 to 15.
  std::array<std::uint32_t, 16> states{};
  std::array<std::uint32_t, 16> program_counters{};
  std::array<std::uint32_t, 16> statuses{};
  std::map<std::uint32_t, std::uint32_t> memory;
  /// Debug commands stay busy (the driver then times out).
  bool busy = false;

  // Debug interface registers and the two machine registers the words use.
  std::uint32_t run_break = 0;
  std::uint32_t context = 0;
  std::uint32_t data = 0;
  std::uint32_t status = 0;
  std::uint32_t m0 = 0;
  std::uint32_t m1 = 0;
  /// Contexts stopped by the run-break mask, resumed by register 6.
  std::uint32_t stopped_by_debug = 0;
  /// Every instruction word executed through the interface, with its context.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> executed;
};

struct FakeRunCard {
  std::map<std::uint16_t, FakeTile> tiles;
  std::map<std::uint32_t, std::uint32_t> registers;
  /// Runs after a write to a register outside the tile debug range.
  std::function<void(std::uint32_t offset, std::uint32_t value)> on_write;
  /// Runs before a read of a register outside the tile debug range.
  std::function<void(std::uint32_t offset)> on_read;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  int opened = 0;

  std::size_t writes_to(std::uint32_t offset) const {
    std::size_t count = 0;
    for (const auto& [written, value] : writes) {
      count += written == offset ? 1 : 0;
    }
    return count;
  }

  std::uint32_t read(std::uint32_t offset) {
    if (const auto tile = debug_tile(offset)) {
      return read_debug(tiles[tile->first], tile->second);
    }
    if (on_read) {
      on_read(offset);
    }
    return registers[offset];
  }

  void write(std::uint32_t offset, std::uint32_t value) {
    if (const auto tile = debug_tile(offset)) {
      write_debug(tiles[tile->first], tile->second, value);
      return;
    }
    writes.emplace_back(offset, value);
    registers[offset] = value;
    if (on_write) {
      on_write(offset, value);
    }
  }

 private:
  static std::optional<std::pair<std::uint16_t, std::uint32_t>> debug_tile(std::uint32_t offset) {
    if (offset < zel_driver::registers::tile_debug_base) {
      return std::nullopt;
    }
    const std::uint32_t relative = offset - zel_driver::registers::tile_debug_base;
    return std::pair{static_cast<std::uint16_t>(relative / 64), (relative % 64) / 4};
  }

  static std::uint32_t read_debug(FakeTile& tile, std::uint32_t index) {
    switch (index) {
      case 0: {
        std::uint32_t packed = 0;
        for (std::uint32_t c = 0; c < 16; ++c) {
          packed |= (tile.states[c] & 3U) << (2 * c);
        }
        return packed;
      }
      case 1:
        return tile.run_break;
      case 7:
        return tile.data;
      case 8:
        return tile.busy ? 0x8U : tile.status;
      default:
        return 0;
    }
  }

  static void write_debug(FakeTile& tile, std::uint32_t index, std::uint32_t value) {
    switch (index) {
      case 1:
        tile.run_break = value;
        for (std::uint32_t c = 0; c < 16; ++c) {
          if ((value & (1U << c)) != 0 && tile.states[c] == 1) {
            tile.states[c] = 2;
            tile.stopped_by_debug |= 1U << c;
          }
        }
        break;
      case 3:
        execute(tile, value);
        break;
      case 4:
        tile.context = value;
        break;
      case 6:
        for (std::uint32_t c = 0; c < 16; ++c) {
          if ((value & (1U << c)) != 0 && (tile.stopped_by_debug & (1U << c)) != 0) {
            tile.states[c] = 1;
            tile.stopped_by_debug &= ~(1U << c);
          }
        }
        break;
      case 7:
        tile.data = value;
        break;
      default:
        break;
    }
  }

  static void execute(FakeTile& tile, std::uint32_t word) {
    tile.executed.emplace_back(tile.context, word);
    tile.status = 0;
    const std::uint32_t c = tile.context & 15U;
    switch (word) {
      case 0x41010070:  // data register to m1
        tile.m1 = tile.data;
        break;
      case 0x01F01000:  // load word at m1 into m0
        tile.m0 = tile.memory[tile.m1];
        break;
      case 0x43008070:  // m0 to the data register
        tile.data = tile.m0;
        break;
      case 0x41000000:  // program counter into m0
        tile.m0 = tile.program_counters[c];
        break;
      case 0x41000001:  // status word into m0
        tile.m0 = tile.statuses[c];
        break;
      default:
        tile.status = 1;
        break;
    }
  }
};

class FakeRunPort final : public zel_driver::DriverPort {
 public:
  explicit FakeRunPort(std::shared_ptr<FakeRunCard> card) : card_(std::move(card)) {}

  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t, std::uint64_t) override {
    return {};
  }
  std::expected<void, zel_platform::OsError> map_window() override { return {}; }
  void unmap_window() override {}
  std::uint32_t read32(std::uint32_t offset) override { return card_->read(offset); }
  void write32(std::uint32_t offset, std::uint32_t value) override { card_->write(offset, value); }

 private:
  std::shared_ptr<FakeRunCard> card_;
};

/// Installs a fresh card behind "fakerun:" for each test.
class FakeRunCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card = std::make_shared<FakeRunCard>();
    std::weak_ptr<FakeRunCard> weak = card;
    zel_driver::register_port_factory(
        "fakerun:",
        [weak](const std::string&)
            -> std::expected<std::unique_ptr<zel_driver::DriverPort>, zel_platform::OsError> {
          auto shared = weak.lock();
          ++shared->opened;
          return std::make_unique<FakeRunPort>(shared);
        });
  }
  void TearDown() override { zel_driver::unregister_port_factory("fakerun:"); }

  zel_driver::Device open_device() {
    auto device = zel_driver::Device::open("fakerun:card");
    EXPECT_TRUE(device.has_value());
    return std::move(*device);
  }

  std::shared_ptr<FakeRunCard> card;
};

}  // namespace zel_runtime::testing
