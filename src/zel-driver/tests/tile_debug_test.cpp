/*
 * Tests reads through a tile's debug registers against a fake card that models tile 5's
 * 16-register block at 0x30000 + tile × 64. The read hook serves the context-state, data and
 * command-status registers. The write hook stops and resumes contexts through registers 1 and 6
 * and runs five instruction words on two model registers, so a memory read goes data → m1 → m0 →
 * data. Tests check results, exact register traffic, and that the run-break state is restored even
 * after a failure.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "fake_port.hpp"
#include "zel_driver/device.hpp"
#include "zel_driver/tile_exception.hpp"
#include "zel_platform/testing.hpp"

namespace zel_driver {
namespace {

using testing::OpenDeviceTest;

constexpr std::uint16_t tile = 5;
// Tile 5's block starts at 0x30000 + 5 × 64 = 0x30140, and register r sits at tile_base + 4r.
constexpr std::uint32_t tile_base = 0x30000 + tile * 64;

/// One debug-register access of the tile: (write?, register index).
struct TdiAccess {
  bool write;
  std::uint32_t reg;
  friend bool operator==(const TdiAccess&, const TdiAccess&) = default;
};

/// A tile's debug interface as the fake card plays it: context states, the
/// run-break mask and single-instruction execution on two registers.
struct TdiModel {
  // Two bits per context, with context c at bits 2c and 2c+1; the write hook moves state 1 to 2 on
  // a stop and 2 back to 1 on a resume.
  std::uint32_t states = 0;
  std::uint32_t memory_xor = 0xA5A5A5A5;  // the word at address a reads a ^ memory_xor
  std::uint32_t program_counter = 0x4C123;
  std::uint32_t status_word = 0xD0;
  std::uint32_t command_status = 0;  // status after a command
  bool stays_busy = false;
  bool never_stops = false;
  // The two registers that the modelled instructions move values through.
  std::uint32_t m0 = 0;
  std::uint32_t m1 = 0;
  std::uint32_t data = 0;
  // Last value written to register 4, the context the instructions act on.
  std::uint32_t context = 0;
};

class TileDebugTest : public OpenDeviceTest {
 protected:
  void SetUp() override {
    OpenDeviceTest::SetUp();
    card->on_read = [this](std::uint32_t offset) -> std::optional<std::uint32_t> {
      if (offset < tile_base || offset >= tile_base + 64) {
        return std::nullopt;
      }
      // Only registers 0, 7 and 8 are modelled on read; the rest fall back to the card's stored
      // values, which is how register 1 returns the run-break bits a test sets.
      switch ((offset - tile_base) / 4) {
        case 0:
          return model.states;
        case 7:
          return model.data;
        case 8:
          // stays_busy reports 0x8 on every poll, which keeps the command waiting until it times
          // out.
          return model.stays_busy ? 0x8U : model.command_status;
        default:
          return std::nullopt;
      }
    };
    card->on_write = [this](std::uint32_t offset, std::uint32_t value) {
      if (offset < tile_base || offset >= tile_base + 64) {
        return;
      }
      const std::uint32_t reg = (offset - tile_base) / 4;
      // Each set bit stops its context only if it is running (state 1 → 2); never_stops leaves all
      // states alone, so the wait for the stop fails.
      if (reg == 1 && !model.never_stops) {
        for (std::uint32_t c = 0; c < 16; ++c) {
          if ((value >> c & 1U) != 0 && ((model.states >> (2 * c)) & 3U) == 1) {
            model.states = (model.states & ~(3U << (2 * c))) | (2U << (2 * c));
          }
        }
      } else if (reg == 6) {
        // Register 6 resumes: each set bit moves a stopped context (state 2) back to 1.
        for (std::uint32_t c = 0; c < 16; ++c) {
          if ((value >> c & 1U) != 0 && ((model.states >> (2 * c)) & 3U) == 2) {
            model.states = (model.states & ~(3U << (2 * c))) | (1U << (2 * c));
          }
        }
      } else if (reg == 4) {
        model.context = value;
      } else if (reg == 7) {
        model.data = value;
      } else if (reg == 3) {
        // Any word other than these five fails the test. A memory read writes the address to data,
        // copies it to m1, loads m1 ^ memory_xor into m0, then copies m0 back to data.
        switch (value) {
          case 0x41000000:
            model.m0 = model.program_counter;
            break;
          case 0x41000001:
            model.m0 = model.status_word;
            break;
          case 0x41010070:
            model.m1 = model.data;
            break;
          case 0x01F01000:
            model.m0 = model.m1 ^ model.memory_xor;
            break;
          case 0x43008070:
            model.data = model.m0;
            break;
          default:
            ADD_FAILURE() << "unexpected instruction " << value;
        }
      }
    };
  }

  // Tile-block accesses in order as (write, register index), ignoring the rest of the card.
  std::vector<TdiAccess> traffic() const {
    std::vector<TdiAccess> out;
    for (const auto& access : card->accesses) {
      if (access.offset >= tile_base && access.offset < tile_base + 64) {
        out.push_back({access.write, (access.offset - tile_base) / 4});
      }
    }
    return out;
  }
  std::vector<std::uint32_t> written_registers() const {
    std::vector<std::uint32_t> out;
    for (const auto& access : traffic()) {
      if (access.write) {
        out.push_back(access.reg);
      }
    }
    return out;
  }
  // Each pair repeats the register index alongside the value written.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_to(std::uint32_t reg) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& access : card->accesses) {
      if (access.write && access.offset == tile_base + reg * 4) {
        out.emplace_back(reg, access.value);
      }
    }
    return out;
  }

  TdiModel model;
};

TEST_F(TileDebugTest, ContextStatesAreTwoBitsEach) {
  // 0xC4 is 11000100 in binary, so contexts 0 to 3 read 00, 01, 00 and 11.
  model.states = 0xC4;
  const std::vector<std::uint32_t> expected{0, 1, 0, 3};
  for (std::uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(device().tile_context_state(tile, c).value(), expected[c]);
  }
}

TEST_F(TileDebugTest, StoppedSupervisorIsReadWithoutTouchingRunBreak) {
  // Context 0 in state 3 is not running, so register 1 is read but never written. Between the
  // address write to 7 and the result read from 7 come three instructions, each a 9, 4, 3 write
  // plus a status poll.
  model.states = 3;
  const auto word = device().read_tile_word(tile, 0x4C100);
  ASSERT_OK(word);
  EXPECT_EQ(*word, 0x4C100U ^ model.memory_xor);
  EXPECT_EQ(traffic(), (std::vector<TdiAccess>{{false, 1},
                                               {false, 0},
                                               {true, 7},
                                               {true, 9},
                                               {true, 4},
                                               {true, 3},
                                               {false, 8},
                                               {true, 9},
                                               {true, 4},
                                               {true, 3},
                                               {false, 8},
                                               {true, 9},
                                               {true, 4},
                                               {true, 3},
                                               {false, 8},
                                               {false, 7}}));
  EXPECT_EQ(model.states, 3U);
}

TEST_F(TileDebugTest, RunningSupervisorIsStoppedAndResumed) {
  model.states = 1;
  // Context 0 is running, so bit 0 is set in register 1 first, the mask is restored to 0
  // afterwards, and register 6 resumes the context last. 0xE8000 − 4 is the highest valid word.
  ASSERT_OK(device().read_tile_word(tile, 0xE8000 - 4));
  EXPECT_EQ(writes_to(1), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {1, 0}}));
  EXPECT_EQ(writes_to(6), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6, 1}}));
  EXPECT_EQ(model.states, 1U);
  // The stop is requested before any instruction runs; the resume comes last.
  const auto regs = written_registers();
  EXPECT_EQ(regs.front(), 1U);
  EXPECT_EQ(regs.back(), 6U);
}

TEST_F(TileDebugTest, ContextAlreadyInRunBreakMaskIsNotResumed) {
  model.states = 1;
  // tile_base + 4 is register 1, so bit 0 is already set; the mask is written back as 1 and no
  // resume is sent.
  card->registers[tile_base + 4] = 0x1;
  ASSERT_OK(device().read_tile_word(tile, 0x4C000));
  EXPECT_EQ(writes_to(1), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {1, 1}}));
  EXPECT_TRUE(writes_to(6).empty());
}

TEST_F(TileDebugTest, InactiveWorkerIsReadWithoutStopping) {
  model.states = 0;
  // Worker 1 is selected through register 4 without stopping anything; context 0 is refused before
  // any access.
  ASSERT_OK(device().read_tile_word_from_inactive_context(tile, 1, 0x4C000));
  EXPECT_TRUE(writes_to(1).empty());
  EXPECT_TRUE(writes_to(6).empty());
  EXPECT_EQ(writes_to(4).front().second, 1U);
  card->accesses.clear();
  EXPECT_FAILS_WITH(device().read_tile_word_from_inactive_context(tile, 0, 0x4C000),
                    "invalid device data: inactive SRAM diagnostic requires a worker context");
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(TileDebugTest, MemoryAddressesAreCheckedBeforeAnyAccess) {
  // Valid addresses are 4-aligned and in [0x4C000, 0xE8000), so a misaligned address, one just
  // below the range and the end itself all fail.
  const std::vector<std::pair<std::uint32_t, const char*>> bad{
      {0x4C002, "invalid device data: invalid tile memory address 0x4c002"},
      {0x4BFFC, "invalid device data: invalid tile memory address 0x4bffc"},
      {0xE8000, "invalid device data: invalid tile memory address 0xe8000"}};
  for (const auto& [address, text] : bad) {
    EXPECT_FAILS_WITH(device().read_tile_word(tile, address), text);
  }
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(TileDebugTest, ProgramCounterAndWorkerStatus) {
  model.states = 3U << 2;  // worker 1 stopped at a trap
  EXPECT_EQ(device().read_tile_program_counter(tile, 1).value(), model.program_counter);
  const auto status = device().read_tile_worker_status(tile, 1);
  ASSERT_OK(status);
  // 0xD0 holds 0xD in bits 7..4, which decodes as ExchangeError.
  EXPECT_EQ(TileException::from_status(*status), TileException::ExchangeError);
  EXPECT_TRUE(writes_to(1).empty());
  EXPECT_FAILS_WITH(device().read_tile_worker_status(tile, 0),
                    "invalid device data: worker status requires a worker context");
}

TEST_F(TileDebugTest, CommandErrorsAndTimeouts) {
  model.states = 3;
  model.command_status = 2;
  EXPECT_FAILS_WITH(device().read_tile_word(tile, 0x4C000),
                    "invalid device data: TDI instruction failed with status 0x2");
  model.command_status = 0;
  model.stays_busy = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FAILS_WITH(device().execute_tile_instruction(tile, 0, 0x41000000),
                    "device timeout: TDI instruction");
  // Status 0x8 never clears, so the command waits at least 100 ms before timing out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(TileDebugTest, FailedOperationStillRestoresAndResumes) {
  model.states = 1;
  model.command_status = 5;
  // A failing instruction still leads to the mask restore write and a single resume write.
  EXPECT_FAILS_WITH(device().read_tile_word(tile, 0x4C000),
                    "invalid device data: TDI instruction failed with status 0x5");
  EXPECT_EQ(writes_to(1), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {1, 0}}));
  EXPECT_EQ(writes_to(6).size(), 1U);
}

TEST_F(TileDebugTest, ContextThatNeverStopsLeavesItsRunBreakBit) {
  model.states = 1;
  model.never_stops = true;
  // The context never leaves state 1, so the stop times out; the single mask write is never
  // undone, and no data is written.
  EXPECT_FAILS_WITH(device().read_tile_word(tile, 0x4C000),
                    "device timeout: stopping tile context");
  EXPECT_EQ(writes_to(1), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}}));
  EXPECT_TRUE(writes_to(7).empty());
}

TEST_F(TileDebugTest, ContextsBeyondTheStateRegisterAreRefused) {
  // Sixteen two-bit fields fill the 32-bit state register, so contexts 16 and up fail before any
  // access.
  EXPECT_FAILS_WITH(device().tile_context_state(tile, 16),
                    "invalid device data: tile context 16 is out of range");
  EXPECT_FAILS_WITH(device().read_tile_program_counter(tile, 40),
                    "invalid device data: tile context 40 is out of range");
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(TileDebugTest, TileBeyondTheWindowIsAnOffsetError) {
  // Tile 0x1400 places its block at 0x80000, past the window.
  EXPECT_FAILS_WITH(device().read_tile_debug(0x1400, 0),
                    "invalid device data: configuration offset 0x80000");
}

// 0x1F0 decodes from bits 7..4 alone (0xF), so bit 8 is ignored; 0x5 has zero in those bits and
// gives None.
TEST(TileExceptionTest, DecodesBitsSevenToFour) {
  EXPECT_EQ(TileException::from_status(0xD0), TileException::ExchangeError);
  EXPECT_EQ(TileException::from_status(0xD0).display(), "TEXCPT_EXERR");
  EXPECT_EQ(TileException::from_status(0x5), TileException::None);
  EXPECT_EQ(TileException::from_status(0x5).display(), "TEXCPT_NONE");
  EXPECT_EQ(TileException::from_status(0x1F0), TileException::InstructionBreak);
  EXPECT_EQ(TileException(TileException::InvalidMemoryAddress).architecture_name(),
            "TEXCPT_INVALID_ADDR");
  EXPECT_EQ(TileException(TileException::InvalidExchangeConfiguration).debug(),
            "InvalidExchangeConfiguration");
}

}  // namespace
}  // namespace zel_driver
