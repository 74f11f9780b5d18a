// The tile debug interface: sixteen registers per tile at 0x30000 + tile x 64.
// Register 0 shows the context states, 1 is the run-break mask, 3 and 4 name the
// instruction and the context of a command, 6 resumes contexts, 7 is the
// debug-data register, 8 the command status and 9 the command.

#include "model.hpp"

namespace zel_sim_card {
namespace {

// Debug-interface register numbers (index of the word within a tile's block).
constexpr std::uint32_t tdi_reg_states = 0;
constexpr std::uint32_t tdi_reg_run_break = 1;
constexpr std::uint32_t tdi_reg_instruction = 3;
constexpr std::uint32_t tdi_reg_context = 4;
constexpr std::uint32_t tdi_reg_resume = 6;
constexpr std::uint32_t tdi_reg_debug_data = 7;
constexpr std::uint32_t tdi_reg_status = 8;
constexpr std::uint32_t tdi_reg_command = 9;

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

/// Runs one debug word in a context that is not running; returns the status
/// register's error code (0 when the word ran).
std::uint32_t run_debug_word(Tile& tile, Context& ctx, std::uint32_t word) {
  switch (word) {
    case word_read_pc:
      ctx.m[0] = ctx.pc;
      return 0;
    case word_read_status:
      ctx.m[0] = status_word(ctx);
      return 0;
    case word_read_debug_data:
      ctx.m[1] = tile.debug_data;
      return 0;
    case word_load:
      if (!TileMemory::valid_word(ctx.m[1])) {
        return error_address;
      }
      ctx.m[0] = tile.memory.read(ctx.m[1]);
      return 0;
    case word_write_debug_data:
      tile.debug_data = ctx.m[0];
      return 0;
    default:
      return error_instruction;
  }
}

/// Where a debug-interface register without a role of its own keeps its value.
std::uint32_t tdi_backing_word(std::uint16_t tile, std::uint32_t reg) {
  return (tdi_base + tile * 64u + reg * 4) / 4;
}

}  // namespace

std::uint32_t CardState::read_tdi(std::uint16_t t, std::uint32_t reg) const {
  const Tile& tile = tiles_[t];
  switch (reg) {
    case tdi_reg_states: {
      std::uint32_t states = 0;
      for (std::uint32_t c = 0; c < context_count; ++c) {
        states |= std::uint32_t{tile.contexts[c].state} << (2 * c);
      }
      return states;
    }
    case tdi_reg_run_break:
      return tile.run_break;
    case tdi_reg_instruction:
      return tile.tdi_instruction;
    case tdi_reg_context:
      return tile.tdi_context;
    case tdi_reg_debug_data:
      return tile.debug_data;
    case tdi_reg_status:
      return options_.faults.tdi_busy ? status_busy : tile.tdi_status;
    case tdi_reg_command:
      return tile.tdi_command;
    default:
      return window_[tdi_backing_word(t, reg)];
  }
}

void CardState::write_tdi(std::uint16_t t, std::uint32_t reg, std::uint32_t value) {
  Tile& tile = tiles_[t];
  switch (reg) {
    case tdi_reg_states:
    case tdi_reg_status:
      return;  // read only
    case tdi_reg_run_break:
      tile.run_break = value;
      for (std::uint32_t c = 0; c < context_count; ++c) {
        if (((value >> c) & 1) != 0 && tile.contexts[c].state == state::running) {
          tile.contexts[c].state = state::debug_stopped;
        }
      }
      return;
    case tdi_reg_instruction:
      tile.tdi_instruction = value;
      run_tdi_command(t);
      return;
    case tdi_reg_context:
      tile.tdi_context = value;
      return;
    case tdi_reg_resume:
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
    case tdi_reg_debug_data:
      tile.debug_data = value;
      return;
    case tdi_reg_command:
      tile.tdi_command = value;
      return;
    default:
      window_[tdi_backing_word(t, reg)] = value;
      return;
  }
}

void CardState::run_tdi_command(std::uint16_t t) {
  Tile& tile = tiles_[t];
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
  tile.tdi_status = run_debug_word(tile, ctx, tile.tdi_instruction);
}

}  // namespace zel_sim_card
