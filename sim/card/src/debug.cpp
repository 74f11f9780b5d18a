// The tile debug interface: sixteen registers per tile at 0x30000 + tile x 64.
// Register 0 shows the context states, 1 is the run-break mask, 3 and 4 name the
// instruction and the context of a command, 6 resumes contexts, 7 is the
// debug-data register, 8 the command status and 9 the command.

#include "model.hpp"

namespace zel_sim_card {
namespace {

constexpr std::uint32_t command_execute = 6;
constexpr std::uint32_t status_busy = 0x8;

// Error codes in bits 2:0 of the status register.
constexpr std::uint32_t error_context = 1;      // no such context (or above 15)
constexpr std::uint32_t error_instruction = 2;  // not one of the debug words
constexpr std::uint32_t error_running = 3;      // the context is running
constexpr std::uint32_t error_address = 4;      // the load address is not tile memory
constexpr std::uint32_t error_command = 5;      // unknown command

constexpr std::uint32_t word_read_pc = 0x41000000;
constexpr std::uint32_t word_read_status = 0x41000001;
constexpr std::uint32_t word_read_debug_data = 0x41010070;
constexpr std::uint32_t word_load = 0x01F01000;
constexpr std::uint32_t word_write_debug_data = 0x43008070;

}  // namespace

std::uint32_t CardState::read_tdi(std::uint16_t t, std::uint32_t reg) const {
  const Tile& tile = tiles_[t];
  switch (reg) {
    case 0: {
      std::uint32_t states = 0;
      for (std::uint32_t c = 0; c < context_count; ++c) {
        states |= std::uint32_t{tile.contexts[c].state} << (2 * c);
      }
      return states;
    }
    case 1:
      return tile.run_break;
    case 3:
      return tile.tdi_instruction;
    case 4:
      return tile.tdi_context;
    case 7:
      return tile.debug_data;
    case 8:
      return options_.faults.tdi_busy ? status_busy : tile.tdi_status;
    case 9:
      return tile.tdi_command;
    default:
      return window_[(tdi_base + t * 64u + reg * 4) / 4];
  }
}

void CardState::write_tdi(std::uint16_t t, std::uint32_t reg, std::uint32_t value) {
  Tile& tile = tiles_[t];
  switch (reg) {
    case 0:
    case 8:
      return;  // read only
    case 1:
      tile.run_break = value;
      for (std::uint32_t c = 0; c < context_count; ++c) {
        if (((value >> c) & 1) != 0 && tile.contexts[c].state == state::running) {
          tile.contexts[c].state = state::debug_stopped;
        }
      }
      return;
    case 3:
      tile.tdi_instruction = value;
      break;
    case 4:
      tile.tdi_context = value;
      return;
    case 6:
      for (std::uint32_t c = 0; c < context_count; ++c) {
        Context& ctx = tile.contexts[c];
        if (((value >> c) & 1) != 0 && ((tile.run_break >> c) & 1) == 0 &&
            ctx.state == state::debug_stopped) {
          ctx.state = state::running;
          if (ctx.wait == Wait::None) {
            make_runnable(t);
          }
        }
      }
      return;
    case 7:
      tile.debug_data = value;
      return;
    case 9:
      tile.tdi_command = value;
      return;
    default:
      window_[(tdi_base + t * 64u + reg * 4) / 4] = value;
      return;
  }

  // Register 3 written: run the command.
  if (tile.tdi_command != command_execute) {
    tile.tdi_status = error_command;
    return;
  }
  if (tile.tdi_context >= context_count) {
    tile.tdi_status = error_context;
    return;
  }
  Context& ctx = tile.contexts[tile.tdi_context];
  if (ctx.state == state::running) {
    tile.tdi_status = error_running;
    return;
  }
  std::uint32_t status = 0;
  switch (value) {
    case word_read_pc:
      ctx.m[0] = ctx.pc;
      break;
    case word_read_status:
      ctx.m[0] = status_word(ctx);
      break;
    case word_read_debug_data:
      ctx.m[1] = tile.debug_data;
      break;
    case word_load:
      if (!TileMemory::valid_word(ctx.m[1])) {
        status = error_address;
      } else {
        ctx.m[0] = tile.memory.read(ctx.m[1]);
      }
      break;
    case word_write_debug_data:
      tile.debug_data = ctx.m[0];
      break;
    default:
      status = error_instruction;
      break;
  }
  tile.tdi_status = status;
}

}  // namespace zel_sim_card
