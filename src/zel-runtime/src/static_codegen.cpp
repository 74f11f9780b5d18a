// Tile code generator. Every word comes from the exchange encoder's checked
// encoders or is one of its fixed words; symbols are looked up where they are
// used, so with several missing the first in program order is reported.

#include "zel_runtime/static_codegen.hpp"

#include <string>

#include "zel_exchange/instruction.hpp"
#include "zel_platform/try.hpp"
#include "zel_runtime/tile_image.hpp"

namespace zel_runtime::static_codegen {

namespace {

// Return-register numbers passed to call: one for the worker barrier, one for host phase calls,
// and one shared by plan, kernel and cycle-sample calls.
constexpr std::uint8_t barrier_return = 7;
constexpr std::uint8_t host_return = 9;
constexpr std::uint8_t plan_return = 10;

// A row counts as idle when its first word is idle_row_first_word; an empty row counts as active.
bool is_idle_row(const std::vector<std::uint32_t>& row) {
  return !row.empty() && row.front() == idle_row_first_word;
}

}  // namespace

std::expected<void, Error> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  words.push_back(ZEL_TRY(zel_exchange::encode_setzi_m(reg, immediate)));
  return {};
}

std::expected<void, Error> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  words.push_back(ZEL_TRY(zel_exchange::encode_put_special_m(special, reg)));
  return {};
}

std::expected<void, Error> TileCode::call(std::uint32_t target, std::uint8_t return_register) {
  words.push_back(ZEL_TRY(zel_exchange::encode_call_m_immediate(return_register, target)));
  return {};
}

// A jump takes two words: setzi puts the target in register 0, then br branches through it. Both
// encodings succeed before either word is appended, so a failure leaves words unchanged.
std::expected<void, Error> TileCode::jump(std::uint32_t target) {
  const auto set = ZEL_TRY(zel_exchange::encode_setzi_m(0, target));
  const auto branch = ZEL_TRY(zel_exchange::encode_br_m(0));
  words.push_back(set);
  words.push_back(branch);
  return {};
}

std::expected<std::uint32_t, Error> symbol(const SymbolTable& symbols, std::string_view name) {
  const auto found = symbols.find(name);
  if (found == symbols.end()) {
    return fail("static runtime has no {} symbol", name);
  }
  return found->second;
}

// Consecutive phases with the same active flag form one run, emitted as a single call with the run
// length in register 2. For flags active, active, inactive this gives a host-run call with count
// 2, then a repeat call with count 1. Each call passes only the first phase of its run. The repeat
// symbol is required even when phases is empty or all active.
std::expected<void, Error> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                            std::span<const HostPhaseCall> phases,
                                            std::uint32_t host_run_state) {
  const auto repeat_call = ZEL_TRY(symbol(symbols, "zel_stack_static_repeat_call"));
  std::size_t index = 0;
  while (index < phases.size()) {
    const std::size_t start = index;
    const bool active = phases[start].active;
    while (index < phases.size() && phases[index].active == active) {
      ++index;
    }
    const auto count = ZEL_TRY(narrow<std::uint32_t>(index - start));
    ZEL_TRY(code.setzi(2, count));
    if (active) {
      const auto& table = phases[start].run_table;
      // An active run passes its first phase's descriptor table in register 3 and host_run_state
      // in register 4.
      if (!table) {
        return fail("active host run has no descriptor table");
      }
      ZEL_TRY(code.setzi(3, *table));
      ZEL_TRY(code.setzi(4, host_run_state));
      const auto host_run = ZEL_TRY(symbol(symbols, "zel_stack_static_host_run"));
      ZEL_TRY(code.call(host_run, host_return));
    } else {
      ZEL_TRY(code.setzi(3, phases[start].address));
      ZEL_TRY(code.call(repeat_call, host_return));
    }
  }
  return {};
}

std::expected<void, Error> emit_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                             std::uint32_t address) {
  ZEL_TRY(code.setzi(2, address));
  const auto sample = ZEL_TRY(symbol(symbols, "zel_stack_static_sample_cycle"));
  ZEL_TRY(code.call(sample, plan_return));
  return {};
}

// An absent or false flag emits nothing; only true adds a call, and only then is the next-sample
// symbol required.
std::expected<void, Error> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                  std::optional<bool> enabled) {
  if (enabled.value_or(false)) {
    const auto next = ZEL_TRY(symbol(symbols, "zel_stack_static_sample_cycle_next"));
    ZEL_TRY(code.call(next, plan_return));
  }
  return {};
}

// Exchange steps use plan_addresses strictly in order, and the count must match exactly. Too few
// fails inside the loop; too many fails after it.
std::expected<std::vector<std::uint8_t>, Error> emit(
    const zel_compiler::LoweredTileProgram& program, const SymbolTable& symbols,
    std::span<const std::uint32_t> plan_addresses, const HostCode& host,
    const ProfileCode* profile) {
  const std::size_t step_count = program.steps.size();
  // With profiling, after_sync and after_step need one entry per step, though after_sync is read
  // only for exchange steps.
  if (profile != nullptr &&
      (profile->after_sync.size() != step_count || profile->after_step.size() != step_count)) {
    return fail("profile boundary count differs from tile step count");
  }
  const auto worker_barrier = ZEL_TRY(symbol(symbols, "zel_stack_static_worker_barrier"));

  TileCode code;
  // This is only a capacity estimate; words grows past it when needed.
  code.words.reserve(8 + 4 * step_count + 4 * (host.inputs.size() + host.outputs.size()));
  ZEL_TRY(emit_host_phases(code, symbols, host.inputs, host.run_state));
  if (!host.inputs.empty()) {
    code.instruction(sync_all_word);
  }

  bool any_active_row = false;
  for (const auto& step : program.steps) {
    if (const auto* exchange = step.as_exchange()) {
      any_active_row = any_active_row || !is_idle_row(exchange->row);
    }
  }
  // This special-register setup is emitted once, before any step, and only if at least one
  // exchange row is not idle.
  if (any_active_row) {
    ZEL_TRY(code.put_special(167, 15));
    ZEL_TRY(code.put_special(164, 15));
    ZEL_TRY(code.setzi(8, 1));
    ZEL_TRY(code.put_special(166, 8));
  }

  if (profile != nullptr) {
    ZEL_TRY(emit_cycle_sample(code, symbols, profile->initial));
  }

  std::size_t plan_index = 0;
  std::string kernel_name;  // reused: most tiles call a kernel in every compute step
  for (std::size_t step_index = 0; step_index < step_count; ++step_index) {
    const auto& step = program.steps[step_index];
    if (const auto* exchange = step.as_exchange()) {
      // Every exchange step begins with a sync, even an idle one; only non-idle rows also call the
      // worker barrier.
      code.instruction(sync_all_word);
      if (profile != nullptr) {
        ZEL_TRY(emit_next_cycle_sample(code, symbols, profile->after_sync[step_index]));
      }
      if (!is_idle_row(exchange->row)) {
        ZEL_TRY(code.call(worker_barrier, barrier_return));
      }
      if (plan_index >= plan_addresses.size()) {
        return fail("missing exchange plan address");
      }
      ZEL_TRY(code.call(plan_addresses[plan_index], plan_return));
      ++plan_index;
    } else if (const auto* compute = step.as_compute()) {
      const auto& command = compute->command;
      const auto& operation = command.specialization.operation;
      // The kernel ABI puts the output in register 2, the two inputs in registers 3 and 4, and up
      // to five scalar arguments in registers 5 through 9.
      if (command.input_addresses.size() != 2) {
        return fail("kernel {} on tile {} has {} inputs; the current ABI requires two", operation,
                    program.tile, command.input_addresses.size());
      }
      // For example, operation add_u32 looks up the symbol zel_stack_add_u32.
      kernel_name.assign("zel_stack_").append(operation);
      const auto kernel = ZEL_TRY(symbol(symbols, kernel_name));
      ZEL_TRY(code.setzi(2, command.output_address));
      ZEL_TRY(code.setzi(3, command.input_addresses[0]));
      ZEL_TRY(code.setzi(4, command.input_addresses[1]));
      if (command.arguments.size() > 5) {
        return fail("kernel scalar arguments exceed the register ABI");
      }
      for (std::size_t i = 0; i < command.arguments.size(); ++i) {
        ZEL_TRY(code.setzi(static_cast<std::uint8_t>(5 + i), command.arguments[i]));
      }
      ZEL_TRY(code.call(kernel, plan_return));
    }
    if (profile != nullptr) {
      ZEL_TRY(emit_next_cycle_sample(code, symbols, profile->after_step[step_index]));
    }
  }
  if (plan_index != plan_addresses.size()) {
    return fail("unused exchange plan address");
  }

  if (profile != nullptr && profile->aggregate_end) {
    ZEL_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
  }
  ZEL_TRY(emit_host_phases(code, symbols, host.outputs, host.run_state));
  const auto complete = ZEL_TRY(symbol(symbols, "zel_stack_static_complete"));
  // The completion routine is reached by a jump, not a call, so no return register is set for it.
  ZEL_TRY(code.jump(complete));
  return words_to_bytes(code.words);
}

}  // namespace zel_runtime::static_codegen
