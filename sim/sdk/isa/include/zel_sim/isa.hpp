// The simulated tile instruction set: one 32-bit word per instruction.
//
// docs/sim-isa.md describes every instruction, its encoding, its meaning on the
// simulated card, its assembler spelling and its cost. This header is the single
// place where words are built and taken apart: the assembler encodes with it, the
// object dumper and the card decode with it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zel_sim::isa {

// Every instruction of the simulated tile. The first group are the words the host
// itself emits into exchange, host-transfer and generated control programs; the
// second group are the words the host executes through the tile debug interface
// (programs may use them too); the third group is the extension the device-side
// runtime is written in.
enum class Op : std::uint8_t {
  // Words the host emits.
  sync,        // 0x418000SS  sync selector
  sans,        // 0x40C000SS  sans selector
  delay,       // 0x40A00000 | cycles (19 bits); advance cycles + 1
  br,          // 0x43R00000  branch to register
  setzi,       // 0x19R00000 | imm20
  put,         // 0x43R080SS  special register SS = mR
  call,        // 0x18R00000 | target >> 2 (19 bits), mR = return address
  send,        // 0x78000000 | (a << 21) | (c << 3) | b
  send_off,    // 0x70000000 | continuation send, 12-bit count split in two
  delay_pic,   // 0x60000000 | (a << 19) | (b << 18) | c
  delay_xpic,  // 0x64000000 | (a << 14) | (b << 13) | c
  // Debug-interface words (also valid in programs).
  get,   // 0x410D00SS  mD = special register SS
  ld32,  // 0x01F00000 | D << 16 | B << 12 | word offset  mD = [mB + 4 * off]
  // Extension.
  st32,     // 0x02F00000 | S << 16 | B << 12 | word offset  [mB + 4 * off] = mS
  add,      // 0x04DAB000 | 0   mD = mA + mB (wrapping)
  sub,      // 0x04DAB000 | 1   mD = mA - mB (wrapping)
  and_,     // 0x04DAB000 | 2
  or_,      // 0x04DAB000 | 3
  xor_,     // 0x04DAB000 | 4
  shl,      // 0x04DAB000 | 5   mD = mA << (mB & 31)
  shr,      // 0x04DAB000 | 6   mD = mA >> (mB & 31), logical
  addi,     // 0x05DA0000 | imm12
  subi,     // 0x05DA1000 | imm12
  andi,     // 0x05DA2000 | imm12
  ori,      // 0x05DA3000 | imm12
  xori,     // 0x05DA4000 | imm12
  shli,     // 0x05DA5000 | imm12 (0..31)
  shri,     // 0x05DA6000 | imm12 (0..31)
  beq,      // 0x08AB0000 | off16  branch when mA == mB
  bne,      // 0x09AB0000 | off16  branch when mA != mB
  bltu,     // 0x0AAB0000 | off16  branch when mA < mB (unsigned)
  bgeu,     // 0x0BAB0000 | off16  branch when mA >= mB (unsigned)
  bz,       // 0x0CA00000 | off16  branch when mA == 0
  bnz,      // 0x0DA00000 | off16  branch when mA != 0
  j,        // 0x0E000000 | off24  unconditional relative jump
  callr,    // 0x0FRT0000  mR = return address, jump to mT
  msync,    // 0x2000MMMM  mark sync (global barrier + HSP mark register)
  acksync,  // 0x21000000  acknowledgement sync (global barrier + HSP handshake)
  trap,     // 0x2200CCCC  stop the context in state 3 with trap code CCCC
};

// One decoded instruction. Which fields an operation uses:
//   sync, sans            imm = selector
//   delay                 imm = cycle field (advance imm + 1)
//   br                    ra = target register
//   setzi                 rd, imm (20 bits)
//   put                   ra = source register, imm = special register
//   call                  rd = return register, imm = target byte address
//   send, send_off        a = count minus one (6 or 12 bits), b = direction, c = base
//   delay_pic, delay_xpic a, b, c as the encoder arguments
//   get                   rd, imm = special register
//   ld32                  rd, ra = base, imm = byte offset (multiple of 4, < 0x4000)
//   st32                  rd = stored register, ra = base, imm = byte offset
//   add .. shr            rd, ra, rb
//   addi .. shri          rd, ra, imm (12 bits)
//   beq .. bgeu           ra, rb, offset (bytes from the branch word, multiple of 4)
//   bz, bnz               ra, offset
//   j                     offset
//   callr                 rd = return register, ra = target register
//   msync                 imm = expected mark (0: the number of loaded 64-tile groups)
//   acksync               nothing
//   trap                  imm = trap code (16 bits)
struct Instruction {
  Op op = Op::trap;
  std::uint8_t rd = 0;
  std::uint8_t ra = 0;
  std::uint8_t rb = 0;
  std::uint32_t imm = 0;
  std::int32_t offset = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

// Special registers with a defined meaning (read with `get`, written with `put`).
inline constexpr std::uint8_t special_pc = 0x00;              // read only: program counter
inline constexpr std::uint8_t special_status = 0x01;          // read only: context status word
inline constexpr std::uint8_t special_cycles = 0x02;          // read only: tile cycle counter
inline constexpr std::uint8_t special_debug_data = 0x70;      // debug-data register (TDI 7)
inline constexpr std::uint8_t special_incoming_mux = 0xA0;    // incoming mux / host mux
inline constexpr std::uint8_t special_host_words = 0xA6;      // 166: host word count
inline constexpr std::uint8_t special_worker_sync = 0xA4;     // 164: worker sync base
inline constexpr std::uint8_t special_worker_context = 0xA7;  // 167: worker context base

// Exception codes carried in bits 7..4 of a context status word.
inline constexpr std::uint32_t exception_none = 0;
inline constexpr std::uint32_t exception_invalid_exchange_configuration = 7;
inline constexpr std::uint32_t exception_invalid_memory_address = 8;
inline constexpr std::uint32_t exception_invalid_operand = 9;
inline constexpr std::uint32_t exception_invalid_program_counter = 10;
inline constexpr std::uint32_t exception_invalid_instruction = 12;
inline constexpr std::uint32_t exception_exchange_error = 13;

// Tile memory the simulated tile can address.
inline constexpr std::uint32_t tile_memory_begin = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;

// The return word `br m10`.
inline constexpr std::uint32_t return_word = 0x43A00000;

// Decodes one word; std::nullopt when the word is not an instruction (any reserved
// bit set, an unknown operation or sync/sans selector). Executing such a word
// raises the invalid-instruction exception.
[[nodiscard]] std::optional<Instruction> decode(std::uint32_t word) noexcept;

// Encodes one instruction after checking every field against its width; the error
// text says which operand does not fit (the assembler prints it).
[[nodiscard]] std::expected<std::uint32_t, std::string> encode(const Instruction& instruction);

// Exchange-timing advance of a word: cycles a timed word occupies in an exchange
// epoch (delay, PIC delay, XPIC delay, send, continuation send); 0 for every other
// word, including words that do not decode.
[[nodiscard]] std::uint32_t advance(std::uint32_t word) noexcept;

// Cycles the tile cycle counter (special register 2) moves for one executed
// instruction: the advance of a timed word, 1 for every other instruction. Time
// spent waiting at a sync is not counted.
[[nodiscard]] std::uint32_t cycles(const Instruction& instruction) noexcept;

// True for the words whose advance counts in exchange timing.
[[nodiscard]] bool is_timed(Op op) noexcept;

// The assembler mnemonic of an operation ("and", "or", "xor" without underscore).
[[nodiscard]] std::string_view mnemonic(Op op) noexcept;

// Looks an assembler mnemonic up.
[[nodiscard]] std::optional<Op> op_from_mnemonic(std::string_view text) noexcept;

// One line of assembler text for a word at a tile address (branch targets are
// shown as absolute addresses); ".word 0x........" when the word does not decode.
[[nodiscard]] std::string disassemble(std::uint32_t word, std::uint32_t address);

// Branch target of a relative branch or jump at `address`.
[[nodiscard]] constexpr std::uint32_t branch_target(std::uint32_t address,
                                                    std::int32_t offset) noexcept {
  return address + static_cast<std::uint32_t>(offset);
}

}  // namespace zel_sim::isa
