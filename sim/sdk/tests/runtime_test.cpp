// The device sources run as real programs of the simulated instruction set on a
// one-tile executor: enough of a tile to follow the runtime's control flow and
// memory traffic. Synchronisation words are recorded in order instead of being
// waited on; the card proper (sim/card) gives them their global meaning.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zel_sim/assembler.hpp"
#include "zel_sim/isa.hpp"

namespace {

using zel_sim::isa::Instruction;
using zel_sim::isa::Op;

// Directory of the device assembly sources, taken from the ZEL_DEVICE_DIR macro.
const std::string device_dir = ZEL_DEVICE_DIR;

// Interprets decoded words one at a time against sparse state. run() is the only method that
// executes, so memory, registers and pc must be set through load, store_words or the fields before
// calling it.
class MiniTile {
 public:
  // Maps word-aligned addresses to 32-bit words; addresses never written read as 0 through word().
  std::map<std::uint32_t, std::uint32_t> memory;
  std::uint32_t m[16] = {};
  std::uint32_t pc = 0;
  // Synchronisation words and failures in execution order, which the tests compare as a whole.
  std::vector<std::string> events;
  // Set by a trap word, or to 0xFFFF by an invalid memory address; once it is set, run() stops.
  std::optional<std::uint32_t> trap;
  // Values written by put and read back by get, keyed by the special-register number.
  std::map<std::uint32_t, std::uint32_t> specials;
  std::uint64_t cycles = 0;

  // Merges bytes into little-endian words one at a time, so an unaligned base or length works. For
  // example, bytes 03 00 80 41 loaded at 0x4C010 give memory[0x4C010] = 0x41800003.
  void load(std::uint32_t base, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto address = static_cast<std::uint32_t>(base + i);
      auto& word = memory[address & ~3U];
      const unsigned shift = 8 * (address & 3U);
      word = (word & ~(0xFFU << shift)) | (static_cast<std::uint32_t>(bytes[i]) << shift);
    }
  }
  // base must be word-aligned; each word lands at base + 4 * i.
  void store_words(std::uint32_t base, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      memory[base + static_cast<std::uint32_t>(4 * i)] = words[i];
    }
  }
  std::uint32_t word(std::uint32_t address) const {
    const auto it = memory.find(address);
    return it == memory.end() ? 0 : it->second;
  }

  // Runs until a trap or until `limit` instructions; an invalid word or address
  // ends the run with a failure event.
  void run(std::size_t limit = 100000) {
    // Hitting the limit ends the run without any event, so a test that expects a trap checks trap
    // rather than events.
    for (std::size_t n = 0; n < limit && !trap; ++n) {
      if (pc % 4 != 0 || pc < zel_sim::isa::tile_memory_begin ||
          pc >= zel_sim::isa::tile_memory_end) {
        events.push_back("invalid pc");
        return;
      }
      const auto decoded = zel_sim::isa::decode(word(pc));
      if (!decoded) {
        events.push_back("invalid instruction");
        return;
      }
      const Instruction in = *decoded;
      // Cycles are added before execution, so a get of special_cycles sees a count that already
      // includes the get itself.
      cycles += zel_sim::isa::cycles(in);
      std::uint32_t next = pc + 4;
      // A bad address records an event and sets trap, and the loop then ends before the next
      // instruction.
      auto address = [&](std::uint32_t a) {
        if (a % 4 != 0 || a < zel_sim::isa::tile_memory_begin ||
            a >= zel_sim::isa::tile_memory_end) {
          events.push_back("invalid address");
          trap = 0xFFFF;
        }
        return a;
      };
      switch (in.op) {
        case Op::sync:
          events.push_back("sync " + std::to_string(in.imm));
          break;
        case Op::sans:
          events.push_back("sans " + std::to_string(in.imm));
          break;
        case Op::msync:
          events.push_back("msync " + std::to_string(in.imm));
          break;
        case Op::acksync:
          events.push_back("acksync");
          break;
        // Returns without updating pc, so pc still points at the trap word.
        case Op::trap:
          trap = in.imm;
          return;
        case Op::setzi:
          m[in.rd] = in.imm;
          break;
        case Op::put:
          specials[in.imm] = m[in.ra];
          break;
        case Op::get:
          // Reading a special register that was never written inserts it and returns 0.
          m[in.rd] = in.imm == zel_sim::isa::special_cycles ? static_cast<std::uint32_t>(cycles)
                                                            : specials[in.imm];
          break;
        case Op::br:
          // Jumps to the absolute address held in the register, e.g. a return address left in m10
          // by call.
          next = m[in.ra];
          break;
        // Writes the return address pc + 4 into rd and jumps to the absolute target in imm.
        case Op::call:
          m[in.rd] = next;
          next = in.imm;
          break;
        case Op::callr: {
          // The target is read before rd is written so that rd and ra may be the same register.
          const std::uint32_t target = m[in.ra];
          m[in.rd] = next;
          next = target;
          break;
        }
        case Op::ld32:
          m[in.rd] = word(address(m[in.ra] + in.imm));
          break;
        case Op::st32:
          memory[address(m[in.ra] + in.imm)] = m[in.rd];
          break;
        case Op::add:
          m[in.rd] = m[in.ra] + m[in.rb];
          break;
        case Op::sub:
          m[in.rd] = m[in.ra] - m[in.rb];
          break;
        case Op::and_:
          m[in.rd] = m[in.ra] & m[in.rb];
          break;
        case Op::or_:
          m[in.rd] = m[in.ra] | m[in.rb];
          break;
        case Op::xor_:
          m[in.rd] = m[in.ra] ^ m[in.rb];
          break;
        case Op::shl:
          // Register shift counts are masked to 0..31, which keeps the C++ shift defined.
          m[in.rd] = m[in.ra] << (m[in.rb] & 31);
          break;
        case Op::shr:
          m[in.rd] = m[in.ra] >> (m[in.rb] & 31);
          break;
        case Op::addi:
          m[in.rd] = m[in.ra] + in.imm;
          break;
        case Op::subi:
          m[in.rd] = m[in.ra] - in.imm;
          break;
        case Op::andi:
          m[in.rd] = m[in.ra] & in.imm;
          break;
        case Op::ori:
          m[in.rd] = m[in.ra] | in.imm;
          break;
        case Op::xori:
          m[in.rd] = m[in.ra] ^ in.imm;
          break;
        case Op::shli:
          m[in.rd] = m[in.ra] << in.imm;
          break;
        case Op::shri:
          m[in.rd] = m[in.ra] >> in.imm;
          break;
        case Op::beq:
          // Branch offsets are relative to the branch's own address, not to pc + 4: an offset of
          // -4 goes back one word.
          if (m[in.ra] == m[in.rb]) next = pc + static_cast<std::uint32_t>(in.offset);
          break;
        case Op::bne:
          if (m[in.ra] != m[in.rb]) next = pc + static_cast<std::uint32_t>(in.offset);
          break;
        case Op::bltu:
          if (m[in.ra] < m[in.rb]) next = pc + static_cast<std::uint32_t>(in.offset);
          break;
        case Op::bgeu:
          if (m[in.ra] >= m[in.rb]) next = pc + static_cast<std::uint32_t>(in.offset);
          break;
        case Op::bz:
          if (m[in.ra] == 0) next = pc + static_cast<std::uint32_t>(in.offset);
          break;
        case Op::bnz:
          if (m[in.ra] != 0) next = pc + static_cast<std::uint32_t>(in.offset);
          break;
        case Op::j:
          next = pc + static_cast<std::uint32_t>(in.offset);
          break;
        default:
          // Timed exchange words only take time here.
          break;
      }
      pc = next;
    }
  }
};

// Preprocesses with the given -D flags, assembles, and links at base with entry as the start
// symbol. Each failure is reported through a gtest expectation that carries the tool's error text.
zel_sim::as::LinkedProgram build(const std::string& source, const std::vector<std::string>& flags,
                                 std::uint32_t base, const std::string& entry) {
  auto text = zel_sim::as::preprocess(source, flags);
  EXPECT_TRUE(text.has_value());
  auto object = zel_sim::as::assemble(*text, source);
  EXPECT_TRUE(object.has_value()) << object.error().display();
  auto program = zel_sim::as::link_executable(*object, base, entry);
  EXPECT_TRUE(program.has_value()) << program.error();
  return *program;
}

// Dereferences encode's result, so only operands that fit their fields may be passed.
std::uint32_t enc(const Instruction& in) { return *zel_sim::isa::encode(in); }

// Replaces the low 20 bits of the word at the label, the width of a setzi immediate, and keeps its
// top 12 bits. value must stay at or below 0xfffff, or it spills into those bits.
void patch(MiniTile& tile, const zel_sim::as::LinkedProgram& runtime, const std::string& label,
           std::uint32_t value) {
  const std::uint32_t address = runtime.symbols.at(label);
  tile.memory[address] = (tile.word(address) & 0xFFF00000U) | value;
}

TEST(DeviceRuntime, AddU32StoresTheWrappingSumAndReturnsThroughM10) {
  const auto kernel = build(device_dir + "/add_u32.S", {}, 0x4C010, "zel_stack_add_u32");
  MiniTile tile;
  tile.load(kernel.base, kernel.bytes);
  // 0x60008 is prefilled with 0xA5A5A5A5 so that an unwritten result can't pass; 0xFFFFFFFF + 3
  // wraps to 2.
  tile.store_words(0x60000, {0xFFFFFFFF, 3, 0xA5A5A5A5});
  // The return address in m10 points at a trap 7 word, so only a return through m10 ends the run
  // with trap 7.
  tile.store_words(0x61000, {enc({.op = Op::trap, .imm = 7})});
  tile.m[2] = 0x60008;
  tile.m[3] = 0x60000;
  tile.m[4] = 0x60004;
  tile.m[10] = 0x61000;
  tile.pc = kernel.entry;
  tile.run();
  EXPECT_EQ(tile.trap, 7U);
  EXPECT_EQ(tile.word(0x60008), 2U);
  EXPECT_TRUE(tile.events.empty());
}

// A whole tile program: the start routine, one active host phase, two follower
// phases, an exchange launch with the worker barrier, and completion.
struct Scenario {
  // Fixed addresses of the blocks the runtime reads; all of them fit the 20-bit immediate that
  // patch and setzi carry.
  static constexpr std::uint32_t program = 0x4E000;
  static constexpr std::uint32_t plan = 0x58000;
  static constexpr std::uint32_t follower = 0x58010;
  static constexpr std::uint32_t phase_program = 0x58020;
  static constexpr std::uint32_t packet = 0x58060;
  static constexpr std::uint32_t table = 0x58080;
  static constexpr std::uint32_t run_state = 0x580A0;
  static constexpr std::uint32_t worker_base = 0x581C0;
  static constexpr std::uint32_t completion = 0x58900;

  MiniTile tile;
  zel_sim::as::LinkedProgram runtime;

  explicit Scenario(const std::vector<std::string>& flags) {
    runtime = build(device_dir + "/static_runtime.S", flags, 0x4C010, "zel_stack_static_start");
    tile.load(runtime.base, runtime.bytes);
    patch(tile, runtime, "zel_stack_static_program_address", program);
    // 5 * 8 = 40 is the value later found in special registers 167 and 164.
    patch(tile, runtime, "zel_stack_static_worker_sync_context_base", 5 * 8);
    patch(tile, runtime, "zel_stack_static_worker_base", worker_base);
    patch(tile, runtime, "zel_stack_static_prng_seed_base", 3 * 8);
    patch(tile, runtime, "zel_stack_static_completion_address", completion);
    const auto sym = [&](const char* name) { return runtime.symbols.at(name); };
    // The generated program, as the host's code generator lays it out.
    tile.store_words(
        program, {
                     enc({.op = Op::setzi, .rd = 2, .imm = 1}),
                     enc({.op = Op::setzi, .rd = 3, .imm = table}),
                     enc({.op = Op::setzi, .rd = 4, .imm = run_state}),
                     enc({.op = Op::call, .rd = 9, .imm = sym("zel_stack_static_host_run")}),
                     enc({.op = Op::setzi, .rd = 2, .imm = 2}),
                     enc({.op = Op::setzi, .rd = 3, .imm = follower}),
                     enc({.op = Op::call, .rd = 9, .imm = sym("zel_stack_static_repeat_call")}),
                     enc({.op = Op::sync, .imm = 3}),
                     enc({.op = Op::put, .ra = 15, .imm = 167}),
                     enc({.op = Op::put, .ra = 15, .imm = 164}),
                     enc({.op = Op::setzi, .rd = 8, .imm = 1}),
                     enc({.op = Op::put, .ra = 8, .imm = 166}),
                     enc({.op = Op::sync, .imm = 3}),
                     enc({.op = Op::call, .rd = 7, .imm = sym("zel_stack_static_worker_barrier")}),
                     enc({.op = Op::call, .rd = 10, .imm = plan}),
                     enc({.op = Op::setzi, .rd = 0, .imm = sym("zel_stack_static_complete")}),
                     enc({.op = Op::br, .ra = 0}),
                 });
    // Exchange plan, follower and phase program end with the return word.
    tile.store_words(plan, {0x41800003, 0x40A00004, zel_sim::isa::return_word});
    tile.store_words(follower, {0x40C00001, 0x41800001, zel_sim::isa::return_word});
    // Sets special 0xA0 to 0x600, runs sync 7, 0, 7, then sets it to 0x640, which is the final
    // value the test checks.
    tile.store_words(phase_program, {0x19800600, 0x438080A0, 0x41800007, 0x41800000, 0x41800007,
                                     0x19800640, 0x438080A0, zel_sim::isa::return_word});
    tile.store_words(packet, {1, 0, 0xEC010200, 1});
    // One descriptor row: staged copy of two words, packet copy of four words.
    tile.store_words(table, {phase_program, 0x60000, 0x50180, 2, 0x50000, packet, 4});
    tile.store_words(0x50180, {0x11111111, 0x22222222});
    // 0x4C010 is where zel_stack_static_start was linked, as the first test below asserts.
    tile.pc = 0x4C010;
  }
};

TEST(DeviceRuntime, StartHostPhasesExchangeAndCompletion) {
  Scenario s({});
  EXPECT_EQ(s.runtime.symbols.at("zel_stack_static_start"), 0x4C010U);
  s.tile.run();
  ASSERT_EQ(s.tile.trap, 0U);
  const std::vector<std::string> expected = {
      "msync 0", "msync 1", "acksync",                        // start-up
      "acksync", "sync 7",  "sync 0",  "sync 7",  "acksync",  // active host phase
      "acksync", "sans 1",  "sync 1",  "acksync",             // follower phase 1
      "acksync", "sans 1",  "sync 1",  "acksync",             // follower phase 2
      "sync 3",                                               // after host inputs
      "sync 3",  "sync 3",                                    // launch and plan
  };
  EXPECT_EQ(s.tile.events, expected);
  EXPECT_EQ(s.tile.word(Scenario::completion), 1U);
  EXPECT_EQ(s.tile.word(Scenario::completion + 4), 0U);  // no milestones without the flag
  // Packet words copied into the exchange window; staged bytes to their home.
  EXPECT_EQ(s.tile.word(0x50000), 1U);
  EXPECT_EQ(s.tile.word(0x5000C), 1U);
  EXPECT_EQ(s.tile.word(0x50008), 0xEC010200U);
  EXPECT_EQ(s.tile.word(0x60000), 0x11111111U);
  EXPECT_EQ(s.tile.word(0x60004), 0x22222222U);
  // Run state: one active phase finished, the row that ran.
  EXPECT_EQ(s.tile.word(Scenario::run_state), 1U);
  EXPECT_EQ(s.tile.word(Scenario::run_state + 4), Scenario::table);
  // m15 carried the worker sync context base into the barrier set-up.
  EXPECT_EQ(s.tile.specials[167], 40U);
  EXPECT_EQ(s.tile.specials[164], 40U);
  EXPECT_EQ(s.tile.specials[0xA0], 0x640U);
}

TEST(DeviceRuntime, MilestonesTrackProgress) {
  Scenario s({"-DZEL_STACK_TRACE_MILESTONES"});
  s.tile.run();
  ASSERT_EQ(s.tile.trap, 0U);
  EXPECT_EQ(s.tile.word(Scenario::completion), 1U);
  // With the flag, the word after completion collects milestones and ends at 0xF after a full run.
  EXPECT_EQ(s.tile.word(Scenario::completion + 4), 0xFU);

  // Stopped right after the start-up acknowledgement: the program milestone.
  Scenario early({"-DZEL_STACK_TRACE_MILESTONES"});
  // Overwriting the program's first word stops the tile before any phase runs, so completion is
  // still 0.
  early.tile.memory[Scenario::program] = enc({.op = Op::trap, .imm = 9});
  early.tile.run();
  EXPECT_EQ(early.tile.trap, 9U);
  EXPECT_EQ(early.tile.word(Scenario::completion + 4), 0x4U);
  EXPECT_EQ(early.tile.word(Scenario::completion), 0U);

  // Stopped after the host phases: 0x100 + the three phases of this tile.
  Scenario phases({"-DZEL_STACK_TRACE_MILESTONES"});
  // program + 7 * 4 is the eighth word, the first sync 3, which is reached after host_run and
  // repeat_call have run all three phases.
  phases.tile.memory[Scenario::program + 7 * 4] = enc({.op = Op::trap, .imm = 9});
  phases.tile.run();
  EXPECT_EQ(phases.tile.trap, 9U);
  EXPECT_EQ(phases.tile.word(Scenario::completion + 4), 0x103U);
}

TEST(DeviceRuntime, TrapAfterReceiveStopsAfterTheFirstExchange) {
  Scenario s({"-DZEL_STACK_TRAP_AFTER_RECEIVE"});
  s.tile.run();
  EXPECT_EQ(s.tile.trap, 1U);
  // The plan ran (its sync 3 and delay), then the tile stopped before completing.
  ASSERT_GE(s.tile.events.size(), 2U);
  // The last two events are the launch sync 3 and the plan's own sync 3, so the stop comes after
  // the plan and before completion is written.
  EXPECT_EQ(s.tile.events.back(), "sync 3");
  EXPECT_EQ(s.tile.events[s.tile.events.size() - 2], "sync 3");
  EXPECT_EQ(s.tile.word(Scenario::completion), 0U);
}

TEST(DeviceRuntime, SamplingStoresCycleCountsInOrder) {
  const auto runtime =
      build(device_dir + "/static_runtime.S", {}, 0x4C010, "zel_stack_static_start");
  MiniTile tile;
  tile.load(runtime.base, runtime.bytes);
  // Both sample bases point at 0x59000. The test expects that word to end at 0x5A008, two words
  // past the buffer start given in m2.
  patch(tile, runtime, "zel_stack_static_sample_worker_base", 0x59000);
  patch(tile, runtime, "zel_stack_static_sample_next_worker_base", 0x59000);
  const std::uint32_t caller = 0x4E000;
  tile.store_words(caller,
                   {
                       enc({.op = Op::setzi, .rd = 2, .imm = 0x5A000}),
                       enc({.op = Op::call,
                            .rd = 10,
                            .imm = runtime.symbols.at("zel_stack_static_sample_cycle")}),
                       0x40A00063,  // delay 99: 100 cycles
                       enc({.op = Op::call,
                            .rd = 10,
                            .imm = runtime.symbols.at("zel_stack_static_sample_cycle_next")}),
                       enc({.op = Op::trap, .imm = 5}),
                   });
  tile.pc = caller;
  tile.run();
  EXPECT_EQ(tile.trap, 5U);
  const std::uint32_t first = tile.word(0x5A000);
  const std::uint32_t second = tile.word(0x5A004);
  // The delay alone adds 100 cycles between the two samples, and the instructions around it add
  // more, hence strictly greater than first + 100.
  EXPECT_GT(second, first + 100);
  EXPECT_EQ(tile.word(0x59000), 0x5A008U);
}

}  // namespace
