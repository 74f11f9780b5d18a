// The tile debug interface: sixteen registers per tile through which the host
// reads context states, stops and resumes a context and executes single
// instruction words in it. The polls here spin without sleeping: a debug command
// completes within a few register accesses, and each poll is bounded by one
// 100 ms deadline.

#include <array>

#include <fmt/format.h>

#include "zel_driver/device.hpp"
#include "zel_driver/registers.hpp"
#include "zel_driver/tile_exception.hpp"
#include "zel_driver/wait.hpp"
#include "zel_platform/try.hpp"

namespace zel_driver {
namespace {

// Debug registers of one tile.
constexpr std::uint32_t tdi_states = 0;
// These are register indices, not byte offsets. tile_debug_offset multiplies an index by 4 and
// adds 64 bytes per tile.
constexpr std::uint32_t tdi_run_break = 1;
constexpr std::uint32_t tdi_instruction = 3;
constexpr std::uint32_t tdi_context = 4;
constexpr std::uint32_t tdi_resume = 6;
constexpr std::uint32_t tdi_data = 7;
constexpr std::uint32_t tdi_status = 8;
constexpr std::uint32_t tdi_command = 9;

constexpr std::uint32_t command_execute = 6;
// Bit 3 of the status register means busy. Any of the low three bits means the instruction failed.
// For example, 0x9 is still busy, and 0x2 is an error once busy clears.
constexpr std::uint32_t status_busy = 0x8;
constexpr std::uint32_t status_error = 0x7;

// Instruction words executed through the interface.
constexpr std::uint32_t read_program_counter = 0x41000000;
constexpr std::uint32_t read_status = 0x41000001;
constexpr std::uint32_t data_to_m1 = 0x41010070;
constexpr std::uint32_t load_word_m1_to_m0 = 0x01F01000;
constexpr std::uint32_t m0_to_data = 0x43008070;

// Valid word addresses run from 0x4C000 through 0xE7FFC inclusive.
constexpr std::uint32_t tile_memory_first = 0x4C000;
constexpr std::uint32_t tile_memory_last_word = 0xE8000 - 4;

constexpr std::chrono::milliseconds tdi_deadline{100};

// States 2 and 3 both count as stopped. State 0, inactive, is handled separately by
// with_tile_context.
bool is_stopped(std::uint32_t state) { return state == 2 || state == 3; }

// Register 0 holds the states of contexts 0 to 15 only; a higher context has
// no state, so it is refused rather than read as inactive.
[[nodiscard]] std::expected<void, DriverError> check_context(std::uint32_t context) {
  if (context >= 16) {
    return std::unexpected(
        DriverError::invalid(fmt::format("tile context {} is out of range", context)));
  }
  return {};
}

// Stops the context, runs `read_into_m0` (an instruction that loads a special
// register into m0), then hands m0 out through the data register.
[[nodiscard]] std::expected<std::uint32_t, DriverError> read_special_in_stopped_context(
    const Device& device, std::uint16_t physical_tile, std::uint32_t context,
    std::uint32_t read_into_m0) {
  // The context is stopped, and later resumed, only if it was running. The lambda runs its two
  // instructions in between, then reads m0 back through the data register.
  return device.with_stopped_tile_context(
      physical_tile, context, [&]() -> std::expected<std::uint32_t, DriverError> {
        ZEL_TRY(device.execute_tile_instruction(physical_tile, context, read_into_m0));
        ZEL_TRY(device.execute_tile_instruction(physical_tile, context, m0_to_data));
        return device.read_tile_debug(physical_tile, tdi_data);
      });
}

}  // namespace

// Each tile owns 64 bytes, and each register 4 bytes. For example, tile 2 register 8 lands at
// tile_debug_base + 128 + 32.
std::expected<std::uint32_t, DriverError> Device::tile_debug_offset(
    std::uint16_t physical_tile, std::uint32_t register_index) const {
  // At most 0x30000 + 0xFFFF * 64 + 0xFFFFFFFF * 4: the sum cannot wrap in 64 bits.
  const std::uint64_t offset = registers::tile_debug_base + std::uint64_t{physical_tile} * 64 +
                               std::uint64_t{register_index} * 4;
  // An offset beyond 32 bits is reported like any other offset outside the window.
  if (offset > 0xFFFFFFFFULL) {
    // This only rejects offsets that do not fit in 32 bits. read_config and write_config still
    // check the offset against the configuration window.
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return static_cast<std::uint32_t>(offset);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_debug(
    std::uint16_t physical_tile, std::uint32_t register_index) const {
  const std::uint32_t offset = ZEL_TRY(tile_debug_offset(physical_tile, register_index));
  return read_config(offset);
}

std::expected<void, DriverError> Device::write_tile_debug(std::uint16_t physical_tile,
                                                          std::uint32_t register_index,
                                                          std::uint32_t value) const {
  const std::uint32_t offset = ZEL_TRY(tile_debug_offset(physical_tile, register_index));
  return write_config(offset, value);
}

std::expected<std::uint32_t, DriverError> Device::tile_context_state(std::uint16_t physical_tile,
                                                                     std::uint32_t context) const {
  ZEL_TRY(check_context(context));
  // Register 0 packs two state bits per context.
  const std::uint32_t states = ZEL_TRY(read_tile_debug(physical_tile, tdi_states));
  // For example, context 5 occupies bits 10 and 11. A states value of 0x800 gives (0x800 >> 10) &
  // 3 = 2, which is stopped.
  return (states >> (2 * context)) & 3U;
}

std::expected<void, DriverError> Device::execute_tile_instruction(std::uint16_t physical_tile,
                                                                  std::uint32_t context,
                                                                  std::uint32_t instruction) const {
  // The command, context and instruction writes go out in this order. A failing write returns
  // before polling starts.
  ZEL_TRY(write_tile_debug(physical_tile, tdi_command, command_execute));
  ZEL_TRY(write_tile_debug(physical_tile, tdi_context, context));
  ZEL_TRY(write_tile_debug(physical_tile, tdi_instruction, instruction));
  const auto deadline = deadline_after(tdi_deadline);
  // Status is read once before the deadline is checked, so even an expired deadline sees one
  // reading. The loop spins without sleeping.
  std::uint32_t status = ZEL_TRY(read_tile_debug(physical_tile, tdi_status));
  while ((status & status_busy) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(DriverError::timeout("TDI instruction"));
    }
    status = ZEL_TRY(read_tile_debug(physical_tile, tdi_status));
  }
  // The error bits are examined only after busy has cleared.
  if ((status & status_error) != 0) {
    return std::unexpected(
        DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
  }
  return {};
}

std::expected<std::uint32_t, DriverError> Device::with_tile_context(
    std::uint16_t physical_tile, std::uint32_t context, bool inactive_is_quiescent,
    const TileOperation& operation) const {
  ZEL_TRY(check_context(context));
  // Context n is bit n in both the run-break and the resume registers.
  const std::uint32_t context_bit = 1U << context;
  // The run-break value is saved first so it can be restored exactly afterwards.
  const std::uint32_t old_run_break = ZEL_TRY(read_tile_debug(physical_tile, tdi_run_break));
  const std::uint32_t initial_state = ZEL_TRY(tile_context_state(physical_tile, context));
  // Nothing is stopped or resumed when the context is already stopped, or when it is inactive
  // (state 0) and the caller treats inactive as quiescent.
  const bool already_stopped =
      is_stopped(initial_state) || (inactive_is_quiescent && initial_state == 0);
  if (!already_stopped) {
    // Only this context's run-break bit is added; the bits of the other contexts are kept.
    ZEL_TRY(write_tile_debug(physical_tile, tdi_run_break, old_run_break | context_bit));
    const auto deadline = deadline_after(tdi_deadline);
    while (true) {
      const std::uint32_t state = ZEL_TRY(tile_context_state(physical_tile, context));
      if (is_stopped(state)) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(DriverError::timeout("stopping tile context"));
      }
    }
  }
  // The operation's result is held while run-break is restored. The restore runs even when the
  // operation failed, and a failed restore write is returned instead of the result.
  auto result = operation();
  if (!already_stopped) {
    ZEL_TRY(write_tile_debug(physical_tile, tdi_run_break, old_run_break));
    // Resume is skipped when the context's run-break bit was already set before. For example, with
    // old_run_break 0x4 and context 2, the context was already held, so it stays stopped.
    if ((old_run_break & context_bit) == 0) {
      ZEL_TRY(write_tile_debug(physical_tile, tdi_resume, context_bit));
    }
  }
  return result;
}

std::expected<std::uint32_t, DriverError> Device::with_stopped_tile_context(
    std::uint16_t physical_tile, std::uint32_t context, const TileOperation& operation) const {
  return with_tile_context(physical_tile, context, false, operation);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_in_context(
    std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address) const {
  // The address enters through the data register. The three instructions move it into m1, load the
  // word at m1 into m0, and hand m0 back through the data register.
  ZEL_TRY(write_tile_debug(physical_tile, tdi_data, address));
  for (const std::uint32_t word : {data_to_m1, load_word_m1_to_m0, m0_to_data}) {
    ZEL_TRY(execute_tile_instruction(physical_tile, context, word));
  }
  return read_tile_debug(physical_tile, tdi_data);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_from_context(
    std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address,
    bool inactive_is_quiescent) const {
  // Alignment and range are checked before any register access. For example, 0x4C002 fails the
  // alignment test and 0xE8000 lies past the last word.
  if (address % 4 != 0 || address < tile_memory_first || address > tile_memory_last_word) {
    return std::unexpected(
        DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  return with_tile_context(physical_tile, context, inactive_is_quiescent, [&] {
    return read_tile_word_in_context(physical_tile, context, address);
  });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word(std::uint16_t physical_tile,
                                                                 std::uint32_t address) const {
  // Reads through context 0 and stops it if it is running; an inactive context 0 is still stopped
  // first.
  return read_tile_word_from_context(physical_tile, 0, address, false);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_from_inactive_context(
    std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address) const {
  // Context 0 is refused here, so the inactive-is-quiescent path only applies to worker contexts 1
  // to 15.
  if (context == 0) {
    return std::unexpected(
        DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(physical_tile, context, address, true);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_program_counter(
    std::uint16_t physical_tile, std::uint32_t context) const {
  return read_special_in_stopped_context(*this, physical_tile, context, read_program_counter);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_worker_status(
    std::uint16_t physical_tile, std::uint32_t context) const {
  // Worker status exists only for worker contexts, so context 0 is refused before anything is
  // stopped.
  if (context == 0) {
    return std::unexpected(DriverError::invalid("worker status requires a worker context"));
  }
  return read_special_in_stopped_context(*this, physical_tile, context, read_status);
}

// TileException

namespace {

struct ExceptionNames {
  std::string_view variant;
  std::string_view architecture;
};

// The table is indexed by exception code, and the entry order gives each code its names.
constexpr std::array<ExceptionNames, 16> exception_names{{
    {"None", "TEXCPT_NONE"},
    {"RetirementBreak", "TEXCPT_RBRK"},
    {"PatchedBreak0", "TEXCPT_PBRK0"},
    {"PatchedBreak1", "TEXCPT_PBRK1"},
    {"BreakOnSync", "TEXCPT_BOS"},
    {"FloatingPoint", "TEXCPT_FP"},
    {"MemoryConflict", "TEXCPT_CONFLICT"},
    {"InvalidExchangeConfiguration", "TEXCPT_EXCONF"},
    {"InvalidMemoryAddress", "TEXCPT_INVALID_ADDR"},
    {"InvalidOperand", "TEXCPT_INVALID_OP"},
    {"InvalidProgramCounter", "TEXCPT_INVALID_PC"},
    {"DataBreak", "TEXCPT_DBRK"},
    {"InvalidInstruction", "TEXCPT_INVALID_INSTR"},
    {"ExchangeError", "TEXCPT_EXERR"},
    {"MemoryError", "TEXCPT_MEMERR"},
    {"InstructionBreak", "TEXCPT_IBRK"},
}};

}  // namespace

std::string_view TileException::architecture_name() const {
  // Only the low four bits index the table, so every value maps to one of the 16 entries. For
  // example, a value of 0x12 gives entry 2, TEXCPT_PBRK0.
  return exception_names[value_ & 0xFU].architecture;
}

std::string TileException::debug() const {
  // Returns the variant name as an owned string.
  return std::string(exception_names[value_ & 0xFU].variant);
}

}  // namespace zel_driver
