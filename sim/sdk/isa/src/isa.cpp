/*
 * Translates between 32-bit machine words and the Instruction record, and derives cycle counts and
 * assembler text from them. decode dispatches on the top byte, then falls back to mask tests for
 * the timed families whose opcodes span several top bytes, and rejects any word with reserved bits
 * set or an invalid selector. encode checks every field width before packing and returns a message
 * for the first field that fails. The encoder and decoder share the selector checks and the ALU
 * sub-opcode tables, so both sides read one layout. disassemble builds on decode and mnemonic;
 * advance reads cycle counts from raw words and cycles from decoded ones.
 */
#include "zel_sim/isa.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "zel_platform/try.hpp"

namespace zel_sim::isa {
namespace {

// Shifts the word right and masks the result; e.g. field(0x01F01000, 20, 0xF) is 0xF, the fixed
// nibble that ld32 requires.
constexpr std::uint32_t field(std::uint32_t word, unsigned shift, std::uint32_t mask) noexcept {
  return (word >> shift) & mask;
}

// Register fields are four bits wide, so the result is always 0 to 15 and a decoded register never
// fails check_register.
constexpr std::uint8_t reg(std::uint32_t word, unsigned shift) noexcept {
  return static_cast<std::uint8_t>((word >> shift) & 0xF);
}

// Sync selectors accepted by both decode and encode; any other value makes the word undecodable
// and the instruction unencodable.
constexpr bool sync_selector_valid(std::uint32_t selector) noexcept {
  return selector == 0 || selector == 1 || selector == 3 || selector == 7 || selector == 15;
}

// Only 0 and 1 are valid sans selectors, on both the decode and the encode side.
constexpr bool sans_selector_valid(std::uint32_t selector) noexcept {
  return selector == 0 || selector == 1;
}

// The index in this table is the ALU sub-opcode: decode reads it from the low nibble of a 0x04
// word and encode searches for it, so reordering the table changes the encoding.
constexpr std::array<Op, 7> alu_ops = {Op::add,  Op::sub, Op::and_, Op::or_,
                                       Op::xor_, Op::shl, Op::shr};
// Same scheme for the 0x05 immediate forms, whose index sits in bits 12 to 15.
constexpr std::array<Op, 7> alu_imm_ops = {Op::addi, Op::subi, Op::andi, Op::ori,
                                           Op::xori, Op::shli, Op::shri};

// Two's-complement widening of the low bits: flipping the sign bit and subtracting it maps 0x8000
// (bits 16) to -32768 and 0xFFFF to -1, while values below the sign bit pass unchanged. bits must
// be 1 to 31 for the shifts to be defined; callers pass 16 and 24.
std::int32_t sign_extend(std::uint32_t value, unsigned bits) noexcept {
  const std::uint32_t sign = 1U << (bits - 1);
  const std::uint32_t masked = value & ((1U << bits) - 1);
  return static_cast<std::int32_t>(masked ^ sign) - static_cast<std::int32_t>(sign);
}

// Pairs an operation with its assembler spelling; the mnemonics table is searched linearly in both
// directions.
struct Mnemonic {
  Op op;
  std::string_view text;
};

// Spellings are lowercase without underscores (send_off is sendoff), and lookups compare exactly,
// so case matters.
constexpr std::array<Mnemonic, 39> mnemonics = {{
    {Op::sync, "sync"},
    {Op::sans, "sans"},
    {Op::delay, "delay"},
    {Op::br, "br"},
    {Op::setzi, "setzi"},
    {Op::put, "put"},
    {Op::call, "call"},
    {Op::send, "send"},
    {Op::send_off, "sendoff"},
    {Op::delay_pic, "delaypic"},
    {Op::delay_xpic, "delayxpic"},
    {Op::get, "get"},
    {Op::ld32, "ld32"},
    {Op::st32, "st32"},
    {Op::add, "add"},
    {Op::sub, "sub"},
    {Op::and_, "and"},
    {Op::or_, "or"},
    {Op::xor_, "xor"},
    {Op::shl, "shl"},
    {Op::shr, "shr"},
    {Op::addi, "addi"},
    {Op::subi, "subi"},
    {Op::andi, "andi"},
    {Op::ori, "ori"},
    {Op::xori, "xori"},
    {Op::shli, "shli"},
    {Op::shri, "shri"},
    {Op::beq, "beq"},
    {Op::bne, "bne"},
    {Op::bltu, "bltu"},
    {Op::bgeu, "bgeu"},
    {Op::bz, "bz"},
    {Op::bnz, "bnz"},
    {Op::j, "j"},
    {Op::callr, "callr"},
    {Op::msync, "msync"},
    {Op::acksync, "acksync"},
    {Op::trap, "trap"},
}};

// Widens to uint32 so the result can be shifted straight into a word; the message names the
// register as m<n>.
[[nodiscard]] std::expected<std::uint32_t, std::string> check_register(std::uint8_t value) {
  if (value > 15) {
    return std::unexpected(fmt::format("register m{} does not exist (m0 to m15)", value));
  }
  return value;
}

// Accepts 0 to limit inclusive and reports both values in hex, e.g. setzi immediate 0x100000 does
// not fit (largest 0xfffff).
[[nodiscard]] std::expected<void, std::string> check_width(std::string_view what,
                                                           std::uint32_t value,
                                                           std::uint32_t limit) {
  if (value > limit) {
    return std::unexpected(
        fmt::format("{} {:#x} does not fit (largest {:#x})", what, value, limit));
  }
  return {};
}

// Converts a byte offset to a signed word count in a bits-wide two's-complement field. With bits
// 16, offset -4 gives words -1 and field 0xFFFF, and the range is -32768 to 32767 words. Offsets
// not divisible by 4 are rejected before dividing, including negative ones such as -6, whose
// remainder is -2.
[[nodiscard]] std::expected<std::uint32_t, std::string> branch_field(std::int32_t offset,
                                                                     unsigned bits) {
  if (offset % 4 != 0) {
    return std::unexpected(fmt::format("branch offset {} is not a multiple of 4", offset));
  }
  const std::int32_t words = offset / 4;
  const std::int32_t limit = 1 << (bits - 1);
  if (words < -limit || words >= limit) {
    return std::unexpected(fmt::format("branch offset {} is out of range", offset));
  }
  return static_cast<std::uint32_t>(words) & ((1U << bits) - 1);
}

}  // namespace

// These are exactly the operations for which cycles can exceed one and for whose words advance
// returns a non-zero count.
bool is_timed(Op op) noexcept {
  return op == Op::delay || op == Op::delay_pic || op == Op::delay_xpic || op == Op::send ||
         op == Op::send_off;
}

// Returns "?" for an Op not in the table, so callers always get printable text.
std::string_view mnemonic(Op op) noexcept {
  for (const auto& entry : mnemonics) {
    if (entry.op == op) {
      return entry.text;
    }
  }
  return "?";
}

// Returns nullopt for any text that is not an exact spelling in the table.
std::optional<Op> op_from_mnemonic(std::string_view text) noexcept {
  for (const auto& entry : mnemonics) {
    if (entry.text == text) {
      return entry.op;
    }
  }
  return std::nullopt;
}

// Fields that the matched form does not use are left as Instruction's defaults.
std::optional<Instruction> decode(std::uint32_t word) noexcept {
  Instruction in;
  // The top byte selects the family. Cases that return nullopt mark reserved-bit or selector
  // violations, and any byte without a case falls through to the mask tests after the switch.
  const std::uint32_t top = word >> 24;
  switch (top) {
    case 0x01:
    case 0x02:
      if (field(word, 20, 0xF) != 0xF) {
        return std::nullopt;
      }
      in.op = top == 0x01 ? Op::ld32 : Op::st32;
      in.rd = reg(word, 16);
      in.ra = reg(word, 12);
      // The 12-bit field counts words, so the byte offset is at most 0xFFF * 4 = 0x3FFC.
      in.imm = (word & 0xFFF) * 4;
      return in;
    case 0x04: {
      const std::uint32_t sub = word & 0xF;
      // Bits 4 to 11 are reserved, and sub-opcodes 7 to 15 are unassigned.
      if ((word & 0xFF0) != 0 || sub >= alu_ops.size()) {
        return std::nullopt;
      }
      in.op = alu_ops[sub];
      in.rd = reg(word, 20);
      in.ra = reg(word, 16);
      in.rb = reg(word, 12);
      return in;
    }
    case 0x05: {
      const std::uint32_t sub = field(word, 12, 0xF);
      if (sub >= alu_imm_ops.size()) {
        return std::nullopt;
      }
      in.op = alu_imm_ops[sub];
      in.rd = reg(word, 20);
      in.ra = reg(word, 16);
      in.imm = word & 0xFFF;
      // Shift amounts above 31 are undecodable, matching the limit encode applies to shli and
      // shri.
      if ((in.op == Op::shli || in.op == Op::shri) && in.imm > 31) {
        return std::nullopt;
      }
      return in;
    }
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B: {
      constexpr std::array<Op, 4> ops = {Op::beq, Op::bne, Op::bltu, Op::bgeu};
      in.op = ops[top - 0x08];
      in.ra = reg(word, 20);
      in.rb = reg(word, 16);
      // Offsets are stored in bytes: a field of 0xFFFF decodes to -4.
      in.offset = sign_extend(word & 0xFFFF, 16) * 4;
      return in;
    }
    case 0x0C:
    case 0x0D:
      // bz and bnz have no second register, so that field must be zero.
      if (field(word, 16, 0xF) != 0) {
        return std::nullopt;
      }
      in.op = top == 0x0C ? Op::bz : Op::bnz;
      in.ra = reg(word, 20);
      in.offset = sign_extend(word & 0xFFFF, 16) * 4;
      return in;
    case 0x0E:
      in.op = Op::j;
      in.offset = sign_extend(word & 0xFFFFFF, 24) * 4;
      return in;
    case 0x0F:
      if ((word & 0xFFFF) != 0) {
        return std::nullopt;
      }
      in.op = Op::callr;
      in.rd = reg(word, 20);
      in.ra = reg(word, 16);
      return in;
    case 0x18:
      // The target field holds a 19-bit word address; bit 19 must be clear so the byte address
      // stays below 0x200000, the bound encode checks.
      if ((word & 0x80000) != 0) {
        return std::nullopt;
      }
      in.op = Op::call;
      in.rd = reg(word, 20);
      in.imm = (word & 0x7FFFF) << 2;
      return in;
    case 0x19:
      in.op = Op::setzi;
      in.rd = reg(word, 20);
      in.imm = word & 0xFFFFF;
      return in;
    case 0x20:
      if ((word & 0x00FF0000) != 0) {
        return std::nullopt;
      }
      in.op = Op::msync;
      in.imm = word & 0xFFFF;
      return in;
    case 0x21:
      // acksync has no operands, so only this exact word decodes.
      if (word != 0x21000000) {
        return std::nullopt;
      }
      in.op = Op::acksync;
      return in;
    case 0x22:
      if ((word & 0x00FF0000) != 0) {
        return std::nullopt;
      }
      in.op = Op::trap;
      in.imm = word & 0xFFFF;
      return in;
    case 0x40:
      // delay fixes bits 19 to 23 below the top byte and leaves 19 bits of cycle count minus one.
      // sans shares top byte 0x40, with a fixed byte pattern and an 8-bit selector.
      if ((word & 0xFFF80000) == 0x40A00000) {
        in.op = Op::delay;
        in.imm = word & 0x7FFFF;
        return in;
      }
      if ((word & 0xFFFFFF00) == 0x40C00000 && sans_selector_valid(word & 0xFF)) {
        in.op = Op::sans;
        in.imm = word & 0xFF;
        return in;
      }
      return std::nullopt;
    case 0x41:
      // sync is tested first. Its fixed bit 23 could never satisfy the get pattern below, which
      // needs bits 20 to 23 and 8 to 15 clear.
      if ((word & 0xFFFFFF00) == 0x41800000) {
        if (!sync_selector_valid(word & 0xFF)) {
          return std::nullopt;
        }
        in.op = Op::sync;
        in.imm = word & 0xFF;
        return in;
      }
      if ((word & 0x00F0FF00) == 0) {
        in.op = Op::get;
        in.rd = reg(word, 16);
        in.imm = word & 0xFF;
        return in;
      }
      return std::nullopt;
    case 0x43:
      // br holds nothing but the register in bits 20 to 23. put needs bit 15 set and the other
      // bits from 8 to 19 clear, leaving the special-register number in the low byte.
      if ((word & 0x000FFFFF) == 0) {
        in.op = Op::br;
        in.ra = reg(word, 20);
        return in;
      }
      if ((word & 0x000FFF00) == 0x00008000) {
        in.op = Op::put;
        in.ra = reg(word, 20);
        in.imm = word & 0xFF;
        return in;
      }
      return std::nullopt;
    default:
      break;
  }
  // The timed families carry their opcode in the top six or five bits, so each covers several top
  // bytes (0x60 to 0x63, 0x64 to 0x67, 0x70 to 0x77, 0x78 to 0x7F) and is matched by mask instead
  // of in the switch.
  if ((word & 0xFC000000) == 0x60000000) {
    in.op = Op::delay_pic;
    in.a = field(word, 19, 0x7F);
    in.b = field(word, 18, 1);
    in.c = word & 0x3FFFF;
    return in;
  }
  if ((word & 0xFC000000) == 0x64000000) {
    in.op = Op::delay_xpic;
    in.a = field(word, 14, 0xFFF);
    in.b = field(word, 13, 1);
    in.c = word & 0x1FFF;
    return in;
  }
  if ((word & 0xF8000000) == 0x70000000) {
    // Bit 20 lies between the split count and the base field and must be clear.
    if ((word & 0x00100000) != 0) {
      return std::nullopt;
    }
    in.op = Op::send_off;
    // The 12-bit count is split: bits 21 to 26 hold its low six bits and bits 14 to 19 its high
    // six, so it is reassembled as low | high << 6.
    in.a = field(word, 21, 0x3F) | (field(word, 14, 0x3F) << 6);
    in.b = word & 7;
    in.c = field(word, 3, 0x7FF);
    return in;
  }
  if ((word & 0xF8000000) == 0x78000000) {
    in.op = Op::send;
    in.a = field(word, 21, 0x3F);
    in.b = word & 7;
    in.c = field(word, 3, 0x3FFFF);
    return in;
  }
  return std::nullopt;
}

// Each case checks every field it packs, in operand order, and returns the first failure's message
// instead of a word; fields the form does not use are ignored.
std::expected<std::uint32_t, std::string> encode(const Instruction& in) {
  // The register checks run only when a case calls them, so unused register fields never raise
  // errors.
  auto rd = [&]() { return check_register(in.rd); };
  auto ra = [&]() { return check_register(in.ra); };
  auto rb = [&]() { return check_register(in.rb); };
  switch (in.op) {
    case Op::sync:
      if (!sync_selector_valid(in.imm)) {
        return std::unexpected(
            fmt::format("sync selector {} is not one of 0, 1, 3, 7, 15", in.imm));
      }
      return 0x41800000 | in.imm;
    case Op::sans:
      if (!sans_selector_valid(in.imm)) {
        return std::unexpected(fmt::format("sans selector {} is not 0 or 1", in.imm));
      }
      return 0x40C00000 | in.imm;
    case Op::delay: {
      ZEL_TRY(check_width("delay cycles", in.imm, 0x7FFFF));
      return 0x40A00000 | in.imm;
    }
    case Op::br: {
      const std::uint32_t r = ZEL_TRY(ra());
      return 0x43000000 | (r << 20);
    }
    case Op::setzi: {
      const std::uint32_t r = ZEL_TRY(rd());
      ZEL_TRY(check_width("setzi immediate", in.imm, 0xFFFFF));
      return 0x19000000 | (r << 20) | in.imm;
    }
    case Op::put: {
      const std::uint32_t r = ZEL_TRY(ra());
      ZEL_TRY(check_width("special register", in.imm, 0xFF));
      return 0x43008000 | (r << 20) | in.imm;
    }
    case Op::call: {
      const std::uint32_t r = ZEL_TRY(rd());
      // The target is a byte address stored as a 19-bit word index, hence the rule of multiples of
      // 4 below 0x200000; e.g. 0x4C010 is stored as 0x13004.
      if (in.imm % 4 != 0 || in.imm >= 0x200000) {
        return std::unexpected(
            fmt::format("call target {:#x} is not a multiple of 4 below 0x200000", in.imm));
      }
      return 0x18000000 | (r << 20) | (in.imm >> 2);
    }
    case Op::send: {
      ZEL_TRY(check_width("send count minus one", in.a, 0x3F));
      ZEL_TRY(check_width("send direction", in.b, 7));
      ZEL_TRY(check_width("send base word", in.c, 0x3FFFF));
      return 0x78000000 | (in.a << 21) | (in.c << 3) | in.b;
    }
    case Op::send_off: {
      ZEL_TRY(check_width("continuation send count minus one", in.a, 0xFFF));
      ZEL_TRY(check_width("send direction", in.b, 7));
      ZEL_TRY(check_width("continuation send base", in.c, 0x7FF));
      // Same split as decode: for a = 0x41, the low six bits (0x01) go to bits 21 to 26 and the
      // high six (0x01) to bits 14 to 19.
      return 0x70000000 | ((in.a & 0x3F) << 21) | (((in.a >> 6) & 0x3F) << 14) | (in.c << 3) | in.b;
    }
    case Op::delay_pic: {
      ZEL_TRY(check_width("PIC delay field a", in.a, 0x7F));
      ZEL_TRY(check_width("PIC delay field b", in.b, 1));
      ZEL_TRY(check_width("PIC delay field c", in.c, 0x3FFFF));
      return 0x60000000 | (in.a << 19) | (in.b << 18) | in.c;
    }
    case Op::delay_xpic: {
      ZEL_TRY(check_width("XPIC delay field a", in.a, 0xFFF));
      ZEL_TRY(check_width("XPIC delay field b", in.b, 1));
      ZEL_TRY(check_width("XPIC delay field c", in.c, 0x1FFF));
      return 0x64000000 | (in.a << 14) | (in.b << 13) | in.c;
    }
    case Op::get: {
      const std::uint32_t r = ZEL_TRY(rd());
      ZEL_TRY(check_width("special register", in.imm, 0xFF));
      return 0x41000000 | (r << 16) | in.imm;
    }
    case Op::ld32:
    case Op::st32: {
      auto d = rd();
      if (!d) return d;
      auto b = ra();
      if (!b) return b;
      // The byte offset must be a multiple of 4 that fits the 12-bit word field; e.g. 8 is stored
      // as 2.
      if (in.imm % 4 != 0 || in.imm > 0x3FFC) {
        return std::unexpected(
            fmt::format("memory offset {:#x} is not a multiple of 4 up to 0x3ffc", in.imm));
      }
      const std::uint32_t base = in.op == Op::ld32 ? 0x01F00000 : 0x02F00000;
      return base | (*d << 16) | (*b << 12) | (in.imm / 4);
    }
    case Op::add:
    case Op::sub:
    case Op::and_:
    case Op::or_:
    case Op::xor_:
    case Op::shl:
    case Op::shr: {
      auto d = rd();
      if (!d) return d;
      auto a = ra();
      if (!a) return a;
      auto b = rb();
      if (!b) return b;
      std::uint32_t sub = 0;
      // Terminates because this case is reached only for ops in alu_ops; e.g. shr is found at
      // index 6.
      while (alu_ops[sub] != in.op) {
        ++sub;
      }
      return 0x04000000 | (*d << 20) | (*a << 16) | (*b << 12) | sub;
    }
    case Op::addi:
    case Op::subi:
    case Op::andi:
    case Op::ori:
    case Op::xori:
    case Op::shli:
    case Op::shri: {
      auto d = rd();
      if (!d) return d;
      auto a = ra();
      if (!a) return a;
      // Shift amounts are limited to 31 and all other immediates to 12 unsigned bits, the same
      // limits decode enforces.
      const bool shift = in.op == Op::shli || in.op == Op::shri;
      if (auto ok = check_width(shift ? "shift amount" : "12-bit immediate", in.imm,
                                shift ? 31U : 0xFFFU);
          !ok) {
        return std::unexpected(ok.error());
      }
      std::uint32_t sub = 0;
      while (alu_imm_ops[sub] != in.op) {
        ++sub;
      }
      return 0x05000000 | (*d << 20) | (*a << 16) | (sub << 12) | in.imm;
    }
    case Op::beq:
    case Op::bne:
    case Op::bltu:
    case Op::bgeu: {
      auto a = ra();
      if (!a) return a;
      auto b = rb();
      if (!b) return b;
      auto off = branch_field(in.offset, 16);
      if (!off) return off;
      // Opcodes 0x08 to 0x0B follow the order of the ops table in decode.
      const std::uint32_t top = in.op == Op::beq    ? 0x08
                                : in.op == Op::bne  ? 0x09
                                : in.op == Op::bltu ? 0x0A
                                                    : 0x0B;
      return (top << 24) | (*a << 20) | (*b << 16) | *off;
    }
    case Op::bz:
    case Op::bnz: {
      auto a = ra();
      if (!a) return a;
      auto off = branch_field(in.offset, 16);
      if (!off) return off;
      return ((in.op == Op::bz ? 0x0CU : 0x0DU) << 24) | (*a << 20) | *off;
    }
    case Op::j: {
      // j has 24 bits of word offset, reaching 2^23 words, or 32 MiB, in each direction.
      auto off = branch_field(in.offset, 24);
      if (!off) return off;
      return 0x0E000000 | *off;
    }
    case Op::callr: {
      auto d = rd();
      if (!d) return d;
      auto a = ra();
      if (!a) return a;
      return 0x0F000000 | (*d << 20) | (*a << 16);
    }
    case Op::msync:
      ZEL_TRY(check_width("mark", in.imm, 0xFFFF));
      return 0x20000000 | in.imm;
    case Op::acksync:
      return 0x21000000;
    case Op::trap:
      ZEL_TRY(check_width("trap code", in.imm, 0xFFFF));
      return 0x22000000 | in.imm;
  }
  // Reached only for an Op value outside the cases above.
  return std::unexpected(std::string("unknown operation"));
}

// Reads the cycle count of a timed word directly from its raw bits, without the reserved-bit
// checks decode applies. The field holds cycles minus one, so delay 0 takes one cycle. A word
// matching none of the five timed patterns gives 0.
std::uint32_t advance(std::uint32_t word) noexcept {
  if ((word & 0xFFF80000) == 0x40A00000) {
    return (word & 0x7FFFF) + 1;
  }
  if ((word & 0xFC000000) == 0x60000000) {
    return ((word >> 19) & 0x7F) + 1;
  }
  if ((word & 0xFC000000) == 0x64000000) {
    return ((word >> 14) & 0xFFF) + 1;
  }
  if ((word & 0xF8000000) == 0x70000000) {
    return (((word >> 21) & 0x3F) | (((word >> 14) & 0x3F) << 6)) + 1;
  }
  if ((word & 0xF8000000) == 0x78000000) {
    return ((word >> 21) & 0x3F) + 1;
  }
  return 0;
}

// Gives the same counts as advance, but from a decoded instruction, and counts untimed operations
// as one cycle instead of 0.
std::uint32_t cycles(const Instruction& in) noexcept {
  switch (in.op) {
    case Op::delay:
      return in.imm + 1;
    case Op::delay_pic:
    case Op::delay_xpic:
    case Op::send:
    case Op::send_off:
      return in.a + 1;
    default:
      return 1;
  }
}

// Produces text that the assembler reads back to the same word. address is used only to turn
// branch offsets into absolute targets, and words that fail decode print as .word with eight hex
// digits.
std::string disassemble(std::uint32_t word, std::uint32_t address) {
  const auto decoded = decode(word);
  if (!decoded) {
    return fmt::format(".word {:#010x}", word);
  }
  const Instruction& in = *decoded;
  const std::string_view name = mnemonic(in.op);
  switch (in.op) {
    case Op::sync:
    case Op::sans:
    case Op::delay:
    case Op::msync:
    case Op::trap:
      return fmt::format("{} {}", name, in.imm);
    case Op::acksync:
      return std::string(name);
    case Op::br:
      return fmt::format("{} m{}", name, in.ra);
    case Op::setzi:
      return fmt::format("{} m{}, {:#x}", name, in.rd, in.imm);
    case Op::put:
      // put prints the special register before the source register, the operand order the
      // assembler reads.
      return fmt::format("{} {:#x}, m{}", name, in.imm, in.ra);
    case Op::call:
    case Op::get:
      return fmt::format("{} m{}, {:#x}", name, in.rd, in.imm);
    case Op::send:
    case Op::send_off:
    case Op::delay_pic:
    case Op::delay_xpic:
      return fmt::format("{} {}, {}, {:#x}", name, in.a, in.b, in.c);
    case Op::add:
    case Op::sub:
    case Op::and_:
    case Op::or_:
    case Op::xor_:
    case Op::shl:
    case Op::shr:
      return fmt::format("{} m{}, m{}, m{}", name, in.rd, in.ra, in.rb);
    case Op::ld32:
    case Op::st32:
    case Op::addi:
    case Op::subi:
    case Op::andi:
    case Op::ori:
    case Op::xori:
    case Op::shli:
    case Op::shri:
      return fmt::format("{} m{}, m{}, {}", name, in.rd, in.ra, in.imm);
    case Op::beq:
    case Op::bne:
    case Op::bltu:
    case Op::bgeu:
      return fmt::format("{} m{}, m{}, {:#x}", name, in.ra, in.rb,
                         branch_target(address, in.offset));
    case Op::bz:
    case Op::bnz:
      return fmt::format("{} m{}, {:#x}", name, in.ra, branch_target(address, in.offset));
    case Op::j:
      return fmt::format("{} {:#x}", name, branch_target(address, in.offset));
    case Op::callr:
      return fmt::format("{} m{}, m{}", name, in.rd, in.ra);
  }
  // Reached only for an Op value with no case above.
  return fmt::format(".word {:#010x}", word);
}

}  // namespace zel_sim::isa
