#pragma once
// Tile code generator: the straight-line control program of one tile.
//
// The program makes the host input transfers happen, launches every exchange
// epoch by calling that epoch's exchange plan, calls the kernels of compute
// steps, makes the host output transfers happen and branches to the static
// runtime's completion routine. Apart from calls (which return) and that final
// branch it has no control flow. Register hand-over to the runtime routines:
//   host run      m2 phase count, m3 descriptor table, m4 run state; returns via m9
//   repeat call   m2 phase count, m3 follower address;            returns via m9
//   barrier       returns via m7
//   kernels       m2 output, m3/m4 inputs, m5..m9 scalars;         returns via m10
//   plans, cycle sampling                                          return via m10
//   completion    reached by a branch through m0

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel_compiler/schedule.hpp"
#include "zel_runtime/error.hpp"

namespace zel_runtime::static_codegen {

inline constexpr std::uint32_t sync_all_word = 0x41800003;
inline constexpr std::uint32_t branch_m0_word = 0x43000000;
inline constexpr std::uint32_t idle_row_first_word = 0x40C00000;

/// Symbol addresses of the linked runtime image, looked up by name without
/// building a string per lookup.
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

/// The growing program. Each encoding operation fails with the encoder's
/// error and then appends nothing.
struct TileCode {
  std::vector<std::uint32_t> words;

  void instruction(std::uint32_t word) { words.push_back(word); }
  [[nodiscard]] std::expected<void, Error> setzi(std::uint8_t reg, std::uint32_t immediate);
  [[nodiscard]] std::expected<void, Error> put_special(std::uint8_t special, std::uint8_t reg);
  [[nodiscard]] std::expected<void, Error> call(std::uint32_t target, std::uint8_t return_register);
  /// setzi m0 with the target, then branch to m0.
  [[nodiscard]] std::expected<void, Error> jump(std::uint32_t target);
};

/// One host phase as one tile sees it.
struct HostPhaseCall {
  /// Plan address of this tile's program for the phase (the follower when inactive).
  std::uint32_t address = 0;
  /// The tile is the transfer's target tile or its request tile.
  bool active = false;
  /// Descriptor table of the run of active phases that starts here.
  std::optional<std::uint32_t> run_table;
};

/// The host phase calls of one tile.
struct HostCode {
  std::vector<HostPhaseCall> inputs;
  std::vector<HostPhaseCall> outputs;
  std::uint32_t run_state = 0;
};

/// A cycle-sampling plan for one tile.
struct ProfileCode {
  std::uint32_t initial = 0;
  std::vector<bool> after_sync;  ///< one per step
  std::vector<bool> after_step;  ///< one per step
  std::optional<std::uint32_t> aggregate_end;
};

/// Generates the tile's program; the result is its words, little-endian.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> emit(
    const zel_compiler::LoweredTileProgram& program, const SymbolTable& symbols,
    std::span<const std::uint32_t> plan_addresses, const HostCode& host,
    const ProfileCode* profile);

/// One call per maximal run of active or inactive phases.
[[nodiscard]] std::expected<void, Error> emit_host_phases(TileCode& code,
                                                          const SymbolTable& symbols,
                                                          std::span<const HostPhaseCall> phases,
                                                          std::uint32_t host_run_state);

[[nodiscard]] std::expected<void, Error> emit_cycle_sample(TileCode& code,
                                                           const SymbolTable& symbols,
                                                           std::uint32_t address);

[[nodiscard]] std::expected<void, Error> emit_next_cycle_sample(TileCode& code,
                                                                const SymbolTable& symbols,
                                                                std::optional<bool> enabled);

/// The symbol's address, or "static runtime has no {} symbol".
[[nodiscard]] std::expected<std::uint32_t, Error> symbol(const SymbolTable& symbols,
                                                         std::string_view name);

}  // namespace zel_runtime::static_codegen
