/*
 * Checks the word sequences that static code generation emits for one tile's lowered program,
 * given a runtime symbol table, exchange plan addresses, host run descriptions and optional
 * profiling. Expected outputs are built with the same exchange encoders, so each test pins which
 * registers are loaded, which routine each call targets and in what order. generate fills in the
 * full symbol table by default and turns emitted bytes into words. The failure table removes
 * symbols or bends inputs to pin each error text, and the TileCode tests check that a failing
 * encode leaves the code untouched.
 */
#include "zel_runtime/static_codegen.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zel_compiler/lowered.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/try.hpp"

namespace zel_runtime::static_codegen {
namespace {

using zel_compiler::LoweredTileProgram;
using zel_compiler::LoweredTileStep;
using zel_exchange::encode_call_m_immediate;
using zel_exchange::encode_put_special_m;
using zel_exchange::encode_setzi_m;

// Distinct addresses four bytes apart, so each call target in an expected sequence shows which
// runtime routine is called.
constexpr std::uint32_t B = 0x4C100;  // worker barrier
constexpr std::uint32_t C = 0x4C104;  // complete
constexpr std::uint32_t H = 0x4C108;  // host run
constexpr std::uint32_t R = 0x4C10C;  // repeat call
constexpr std::uint32_t K = 0x4C110;  // kernel
constexpr std::uint32_t S = 0x4C114;  // sample
constexpr std::uint32_t N = 0x4C118;  // sample next

SymbolTable full_symbols() {
  return {{"zel_stack_static_worker_barrier", B},
          {"zel_stack_static_complete", C},
          {"zel_stack_static_host_run", H},
          {"zel_stack_static_repeat_call", R},
          {"zel_stack_add_u32", K},
          {"zel_stack_static_sample_cycle", S},
          {"zel_stack_static_sample_cycle_next", N}};
}

std::uint32_t w(std::expected<std::uint32_t, zel_exchange::ExchangeError> word) { return *word; }

LoweredTileStep exchange_step(std::vector<std::uint32_t> row) {
  return LoweredTileStep{LoweredTileStep::Exchange{0, 0, std::move(row)}};
}

LoweredTileStep compute_step(std::vector<std::uint32_t> inputs, std::uint32_t output,
                             std::vector<std::uint32_t> arguments) {
  zel_compiler::LoweredComputeCommand command;
  command.output_address = output;
  command.input_addresses = std::move(inputs);
  // Only the addresses, arguments and operation name matter here; the input entries are
  // default-constructed so their count matches the addresses.
  command.inputs.resize(command.input_addresses.size());
  command.arguments = std::move(arguments);
  command.specialization.operation = "add_u32";
  return LoweredTileStep{LoweredTileStep::Compute{std::move(command)}};
}

const std::vector<std::uint32_t> idle_row(zel_compiler::idle_exchange_row.begin(),
                                          zel_compiler::idle_exchange_row.end());

// Defaults to the full symbol table with no host or profile code, and turns the emitted bytes into
// words for comparison.
std::expected<std::vector<std::uint32_t>, Error> generate(
    const LoweredTileProgram& program, std::vector<std::uint32_t> plans, const HostCode& host = {},
    const ProfileCode* profile = nullptr, const SymbolTable& symbols = full_symbols()) {
  auto bytes = ZEL_TRY(emit(program, symbols, plans, host, profile));
  return testing::words_of(bytes);
}

TEST(StaticCodegenTest, IdleExchangeTile) {
  const LoweredTileProgram program{0, {exchange_step(idle_row)}};
  // The single plan address is consumed by the one exchange step; an idle row gets no barrier
  // setup, only the plan call and the jump to the completion routine.
  const auto words = generate(program, {0x58000});
  ASSERT_OK(words);
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{0x41800003, w(encode_call_m_immediate(10, 0x58000)),
                                                w(encode_setzi_m(0, C)), 0x43000000}));
}

TEST(StaticCodegenTest, ActiveExchangeTileSetsUpTheBarrier) {
  const LoweredTileProgram program{0, {exchange_step({0x41800003, 0x43A00000})}};
  const auto words = generate(program, {0x58000});
  ASSERT_OK(words);
  // A non-idle row first writes special registers 167, 164 and 166 from registers 15 and 8, and
  // calls the worker barrier through register 7 before the plan call.
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{
                        w(encode_put_special_m(167, 15)), w(encode_put_special_m(164, 15)),
                        w(encode_setzi_m(8, 1)), w(encode_put_special_m(166, 8)), 0x41800003,
                        w(encode_call_m_immediate(7, B)), w(encode_call_m_immediate(10, 0x58000)),
                        w(encode_setzi_m(0, C)), 0x43000000}));
  // An empty row counts as not idle.
  const LoweredTileProgram empty_row{0, {exchange_step({})}};
  const auto with_empty = generate(empty_row, {0x58000});
  ASSERT_OK(with_empty);
  EXPECT_EQ(with_empty->size(), 9U);
}

TEST(StaticCodegenTest, HostRunsCostOneCallEach) {
  const LoweredTileProgram program{0, {}};
  HostCode host;
  // The first two inputs are active and adjacent, so they form one host run of two that uses the
  // first entry's table 0x58200; the inactive third becomes a repeat call of count 1.
  host.inputs = {{0x58100, true, 0x58200}, {0x58110, true, std::nullopt}, {0x58008, false, {}}};
  host.outputs = {{0x58008, false, {}}, {0x58008, false, {}}};
  host.run_state = 0x58300;
  const auto words = generate(program, {}, host);
  ASSERT_OK(words);
  // Host runs pass the count in register 2, the address or table in 3 and the run state in 4,
  // calling through register 9; the two inactive outputs at 0x58008 become one repeat call of
  // count 2.
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{
                        w(encode_setzi_m(2, 2)), w(encode_setzi_m(3, 0x58200)),
                        w(encode_setzi_m(4, 0x58300)), w(encode_call_m_immediate(9, H)),
                        w(encode_setzi_m(2, 1)), w(encode_setzi_m(3, 0x58008)),
                        w(encode_call_m_immediate(9, R)), 0x41800003, w(encode_setzi_m(2, 2)),
                        w(encode_setzi_m(3, 0x58008)), w(encode_call_m_immediate(9, R)),
                        w(encode_setzi_m(0, C)), 0x43000000}));
}

TEST(StaticCodegenTest, KernelCallHandsOverAddressesAndScalars) {
  // Tile 5 adds the inputs at 0x60010 and 0x60020 into 0x60000 with scalar 7; the idle compute
  // step after it emits nothing.
  const LoweredTileProgram program{5,
                                   {compute_step({0x60010, 0x60020}, 0x60000, {7}),
                                    LoweredTileStep{LoweredTileStep::IdleCompute{{1}, 1}}}};
  const auto words = generate(program, {});
  ASSERT_OK(words);
  // Output goes in register 2, the two inputs in 3 and 4 and scalars from 5 on, then the kernel is
  // called through register 10.
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{
                        w(encode_setzi_m(2, 0x60000)), w(encode_setzi_m(3, 0x60010)),
                        w(encode_setzi_m(4, 0x60020)), w(encode_setzi_m(5, 7)),
                        w(encode_call_m_immediate(10, K)), w(encode_setzi_m(0, C)), 0x43000000}));
}

TEST(StaticCodegenTest, ProfileSamplesAtTheFlaggedBoundaries) {
  const LoweredTileProgram program{0, {exchange_step(idle_row)}};
  // Sampling wraps the program: 0x60000 is sampled at the start and 0x60010 at the end, and the
  // one set flag adds a single sample-next call right before the plan call.
  ProfileCode profile{0x60000, {true}, {false}, 0x60010};
  const auto words = generate(program, {0x58000}, {}, &profile);
  ASSERT_OK(words);
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{
                        w(encode_setzi_m(2, 0x60000)), w(encode_call_m_immediate(10, S)),
                        0x41800003, w(encode_call_m_immediate(10, N)),
                        w(encode_call_m_immediate(10, 0x58000)), w(encode_setzi_m(2, 0x60010)),
                        w(encode_call_m_immediate(10, S)), w(encode_setzi_m(0, C)), 0x43000000}));
}

struct FailureCase {
  std::string name;
  LoweredTileProgram program;
  std::vector<std::uint32_t> plans;
  HostCode host;
  std::optional<ProfileCode> profile;
  std::vector<std::string> missing;
  std::string message;
};

TEST(StaticCodegenTest, FailureTexts) {
  const auto compute = [](std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> args) {
    return LoweredTileProgram{9, {compute_step(std::move(inputs), 0x60000, std::move(args))}};
  };
  const LoweredTileProgram one_exchange{0, {exchange_step(idle_row)}};
  const LoweredTileProgram two_exchanges{0, {exchange_step(idle_row), exchange_step(idle_row)}};
  // A single active input without a table, which fails where the host test above succeeds because
  // its first active entry carries one.
  HostCode no_table;
  no_table.inputs = {{0x58100, true, std::nullopt}};
  // Each case fails for one reason. With both the repeat and complete symbols removed, the repeat
  // routine is named, so it is looked up first, and the barrier symbol is needed even for an idle
  // row. Plans pair with exchange steps one for one, so one plan for two steps is missing and two
  // for one leaves one unused. Plan 0x58002 fails as a call operand where 0x58000 passes, scalar
  // 0x100000 is too large for setzi, and six scalars overflow the registers.
  const std::vector<FailureCase> cases = {
      {"profile",
       one_exchange,
       {0x58000},
       {},
       ProfileCode{0, {}, {}, {}},
       {},
       "profile boundary count differs from tile step count"},
      {"barrier symbol",
       one_exchange,
       {0x58000},
       {},
       {},
       {"zel_stack_static_worker_barrier"},
       "static runtime has no zel_stack_static_worker_barrier symbol"},
      {"repeat symbol",
       one_exchange,
       {0x58000},
       {},
       {},
       {"zel_stack_static_repeat_call", "zel_stack_static_complete"},
       "static runtime has no zel_stack_static_repeat_call symbol"},
      {"complete symbol",
       one_exchange,
       {0x58000},
       {},
       {},
       {"zel_stack_static_complete"},
       "static runtime has no zel_stack_static_complete symbol"},
      {"kernel symbol",
       compute({1, 2}, {}),
       {},
       {},
       {},
       {"zel_stack_add_u32"},
       "static runtime has no zel_stack_add_u32 symbol"},
      {"no table",
       one_exchange,
       {0x58000},
       no_table,
       {},
       {},
       "active host run has no descriptor table"},
      {"missing plan", two_exchanges, {0x58000}, {}, {}, {}, "missing exchange plan address"},
      {"unused plan", one_exchange, {0x58000, 0x58040}, {}, {}, {}, "unused exchange plan address"},
      {"one input",
       compute({0x60010}, {}),
       {},
       {},
       {},
       {},
       "kernel add_u32 on tile 9 has 1 inputs; the current ABI requires two"},
      {"six scalars",
       compute({1, 2}, {1, 2, 3, 4, 5, 6}),
       {},
       {},
       {},
       {},
       "kernel scalar arguments exceed the register ABI"},
      {"setzi operand",
       compute({1, 2}, {0x100000}),
       {},
       {},
       {},
       {},
       "exchange schedule is not encodable: setzi operand"},
      {"call operand",
       one_exchange,
       {0x58002},
       {},
       {},
       {},
       "exchange schedule is not encodable: call operand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto symbols = full_symbols();
    for (const auto& name : c.missing) {
      symbols.erase(name);
    }
    const ProfileCode* profile = c.profile ? &*c.profile : nullptr;
    EXPECT_FAILS_WITH(emit(c.program, symbols, c.plans, c.host, profile), c.message);
  }
}

TEST(StaticCodegenTest, EmptyHostPhasesStillNeedTheRepeatRoutine) {
  TileCode code;
  SymbolTable symbols = full_symbols();
  // With no phases nothing is emitted, yet the repeat routine symbol is still looked up, so the
  // same call fails once it is removed.
  ASSERT_OK(emit_host_phases(code, symbols, {}, 0));
  EXPECT_TRUE(code.words.empty());
  symbols.erase("zel_stack_static_repeat_call");
  EXPECT_FAILS_WITH(emit_host_phases(code, symbols, {}, 0),
                    "static runtime has no zel_stack_static_repeat_call symbol");
}

TEST(StaticCodegenTest, FailedEncodingAppendsNothing) {
  TileCode code;
  // Register 16 and a setzi value of 0x100000 are both out of range, and jump reports its setzi
  // failure; neither appends a partial word.
  EXPECT_FAILS_WITH(code.setzi(16, 0), "exchange schedule is not encodable: setzi operand");
  EXPECT_FAILS_WITH(code.jump(0x100000), "exchange schedule is not encodable: setzi operand");
  EXPECT_TRUE(code.words.empty());
  code.instruction(0x41800003);
  // A jump loads the target into register 0 with setzi and then emits 0x43000000, the same tail
  // every program above ends with.
  ASSERT_OK(code.jump(C));
  EXPECT_EQ(code.words,
            (std::vector<std::uint32_t>{0x41800003, w(encode_setzi_m(0, C)), 0x43000000}));
}

}  // namespace
}  // namespace zel_runtime::static_codegen
