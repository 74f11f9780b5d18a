// The interpreter of the simulated instruction set and the scheduler that runs
// every tile until nothing can move.

#include <algorithm>
#include <optional>

#include "model.hpp"
#include "zel_platform/events.hpp"

namespace zel_sim_card {
namespace {

namespace isa = zel_sim::isa;

// Tests the half-open range host_mux_begin..host_mux_end; send uses it to decide whether a tile's
// words go to the host link or into the current exchange epoch.
bool is_host_mux(std::uint32_t mux) { return mux >= host_mux_begin && mux < host_mux_end; }

/// Special register `number` as `get` reads it in `context`, whose current
/// instruction lies at `pc`; nullopt for a number that names no register.
std::optional<std::uint32_t> read_special(const Tile& tile, const Context& context,
                                          std::uint32_t pc, std::uint32_t number) {
  // The pc case returns the address of the get word itself, and the cycles case keeps only the low
  // 32 bits of the tile's 64-bit count.
  switch (number) {
    case isa::special_pc:
      return pc;
    case isa::special_status:
      return status_word(context);
    case isa::special_cycles:
      return static_cast<std::uint32_t>(tile.cycles);
    case isa::special_debug_data:
      return tile.debug_data;
    case isa::special_incoming_mux:
      return tile.incoming_mux;
    case isa::special_host_words:
      return tile.host_words;
    case isa::special_worker_sync:
      return tile.worker_sync;
    case isa::special_worker_context:
      return tile.worker_context;
    default:
      return std::nullopt;
  }
}

/// The writable special register `number` of a tile; nullptr for a read-only
/// register or a number that names none.
std::uint32_t* writable_special(Tile& tile, std::uint32_t number) {
  // Only these five registers can be written, so a put to pc, status or cycles gets nullptr and
  // the caller raises the invalid-operand exception.
  switch (number) {
    case isa::special_debug_data:
      return &tile.debug_data;
    case isa::special_incoming_mux:
      return &tile.incoming_mux;
    case isa::special_host_words:
      return &tile.host_words;
    case isa::special_worker_sync:
      return &tile.worker_sync;
    case isa::special_worker_context:
      return &tile.worker_context;
    default:
      return nullptr;
  }
}

}  // namespace

// The queued flag keeps a tile from appearing twice in queue_. work_ is set even when the tile is
// already queued, so advance runs on its next call.
void CardState::make_runnable(std::uint16_t tile) {
  Tile& t = tiles_[tile];
  if (!t.queued) {
    t.queued = true;
    queue_.push_back(tile);
  }
  work_ = true;
}

// Only context 0 of each loaded tile is started, at image_base. Worker contexts are left in
// whatever state they already hold.
void CardState::start_supervisors() {
  std::uint32_t started = 0;
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    Tile& tile = tiles_[t];
    if (!tile.loaded) {
      continue;
    }
    Context& supervisor = tile.contexts[0];
    supervisor.state = state::running;
    supervisor.pc = image_base;
    ++started;
    make_runnable(t);
  }
  ZEL_DEBUG(event_target, "started tile supervisors", {"tiles", started},
            {"entry", zel_platform::hex_field(image_base)});
}

// A context that has already halted keeps the status of its first stop, because this returns
// early.
void CardState::raise_exception(std::uint16_t tile, std::uint32_t context, std::uint32_t code) {
  Context& ctx = tiles_[tile].contexts[context];
  if (ctx.state == state::halted) {
    return;
  }
  // A supervisor stopped while waiting at a barrier takes back its arrival, so arrivals_ no longer
  // counts it.
  if (ctx.wait == Wait::Barrier && context == 0) {
    --arrivals_[static_cast<std::size_t>(ctx.barrier)];
  }
  ctx.state = state::halted;
  ctx.wait = Wait::None;
  // The low four bits of the code go into status bits 7:4; for example, code 0x13 becomes status
  // 0x30.
  ctx.status = (code & 0xF) << 4;
  ZEL_DEBUG(event_target, "tile stopped with exception", {"tile", tile}, {"context", context},
            {"exception", code}, {"pc", zel_platform::hex_field(ctx.pc)});
}

// The pc is left on the barrier word; try_release_barrier moves it past that word on release. For
// Mark, the first arrival sets the expected mark, and any later arrival with a different mark sets
// mark_mismatch_.
void CardState::arrive(std::uint16_t tile, BarrierKind kind, std::uint32_t expected_mark) {
  Context& ctx = tiles_[tile].contexts[0];
  ctx.wait = Wait::Barrier;
  ctx.barrier = kind;
  std::uint32_t& arrived = arrivals_[static_cast<std::size_t>(kind)];
  if (kind == BarrierKind::Mark) {
    if (arrived == 0) {
      mark_expected_ = expected_mark;
      mark_mismatch_ = false;
    } else if (expected_mark != mark_expected_) {
      mark_mismatch_ = true;
    }
  }
  ++arrived;
}

// Releases at most one barrier kind per call: the first, in enumeration order, whose arrival count
// equals barrier_tiles(). A kind whose register check fails makes the call return false, and its
// tiles keep waiting.
bool CardState::try_release_barrier() {
  const std::uint32_t participants = barrier_tiles();
  if (participants == 0) {
    return false;
  }
  for (std::size_t k = 0; k < barrier_kinds; ++k) {
    if (arrivals_[k] != participants) {
      continue;
    }
    const auto kind = static_cast<BarrierKind>(k);
    if (kind == BarrierKind::Mark) {
      std::uint32_t& mark = window_[reg_mark / 4];
      // For example, arrivals with marks 5, 5 and 6 set mark_mismatch_, so this barrier never
      // opens, even when the register reads 5.
      if (options_.faults.mark_stuck || mark_mismatch_ || (mark & 0xFFFF) != mark_expected_) {
        return false;
      }
      mark = 0;
    } else if (kind == BarrierKind::Ack) {
      std::uint32_t& handshake = window_[reg_handshake / 4];
      if (options_.faults.ack_stuck || (handshake & 0xFFFF) != 1) {
        return false;
      }
      handshake = 0;
    }
    arrivals_[k] = 0;
    // Every host-link write issued before the barrier lands before it opens.
    land_all();
    // A new epoch begins; timed words since the last one that recorded no
    // exchange event (host-transfer programs) do not count as exchange time.
    ++epoch_id_;
    epoch_horizon_ = 0;
    for (std::uint16_t t = 0; t < tile_count; ++t) {
      Context& ctx = tiles_[t].contexts[0];
      if (ctx.wait == Wait::Barrier) {  // only started supervisors arrive
        ctx.wait = Wait::None;
        // The barrier words return through continue, which skips the pc update, so each waiting pc
        // still points at its barrier word.
        ctx.pc += 4;
        make_runnable(t);
      }
    }
    // Covered request bitmaps are cleared only at Mark and Ack releases, so they survive exchange
    // barriers within one host phase.
    if (kind != BarrierKind::Exchange) {
      host_phase_boundary();
      ZEL_TRACE(event_target, "host synchronization released",
                {"kind", kind == BarrierKind::Mark ? "mark" : "acknowledgement"});
    }
    return true;
  }
  return false;
}

// Each pass tries the steps in a fixed order: run queued tiles, resolve a pending epoch, release a
// barrier, then fail host-link waiters. It stops when none of these moves anything or the
// instruction budget runs out.
void CardState::advance() {
  if (!work_) {
    return;
  }
  const std::uint64_t instructions_before = stats_.instructions;
  const std::uint64_t advance_budget = options_.advance_budget;
  bool out_of_budget = false;
  while (true) {
    if (!queue_.empty()) {
      // Tiles woken while this batch runs queue up for the next one; the two
      // vectors trade places so that neither is reallocated.
      running_.swap(queue_);
      for (const std::uint16_t t : running_) {
        tiles_[t].queued = false;
      }
      for (const std::uint16_t t : running_) {
        // The budget is shared across the whole call. For example, with advance_budget 1000 and
        // 990 words already spent, this tile gets 10 more; at 1000 spent, it is queued again for
        // the next call.
        const std::uint64_t spent = stats_.instructions - instructions_before;
        if (spent >= advance_budget) {
          make_runnable(t);
          out_of_budget = true;
          continue;
        }
        run_tile(t, advance_budget - spent);
      }
      running_.clear();
      if (out_of_budget) {
        break;
      }
      continue;
    }
    if (!epoch_tiles_.empty()) {
      resolve_epoch();
      continue;
    }
    if (try_release_barrier()) {
      continue;
    }
    if (fail_uncovered_host_packets()) {
      continue;
    }
    break;
  }
  // work_ stays true only when the budget ran out, so the next advance call picks up the requeued
  // tiles.
  work_ = out_of_budget;
  if (!out_of_budget) {
    // Nothing can move until the host acts again; the link delivers meanwhile.
    land_all();
  }
  if (stats_.instructions != instructions_before) {
    ZEL_DEBUG(
        event_target, "card advanced", {"instructions", stats_.instructions - instructions_before},
        {"total_instructions", stats_.instructions}, {"exchange_cycles", stats_.exchange_cycles},
        {"host_link_bytes", stats_.host_to_tile_bytes + stats_.tile_to_host_bytes});
  }
}

// Runs each context in index order until it halts, waits or uses up budget. executed starts again
// at zero for each context, so every context can run up to budget words on this call.
void CardState::run_tile(std::uint16_t t, std::uint64_t budget) {
  Tile& tile = tiles_[t];
  TileMemory& memory = tile.memory;
  for (std::uint32_t c = 0; c < context_count; ++c) {
    Context& ctx = tile.contexts[c];
    // Words this context executed; added to the card's count when it stops
    // running, so that the loop keeps the count in a register.
    std::uint64_t executed = 0;
    while (ctx.state == state::running && ctx.wait == Wait::None) {
      if (executed >= budget) {
        make_runnable(t);
        break;
      }
      // Host-link writes that are due by this cycle land before the word runs, so a load sees
      // them.
      if (tile.cycles >= tile.next_landing) {
        land_due(t);
      }
      const std::uint32_t pc = ctx.pc;
      if (!TileMemory::valid_word(pc)) {
        raise_exception(t, c, isa::exception_invalid_program_counter);
        break;
      }
      const std::optional<isa::Instruction> decoded = isa::decode(memory.read(pc));
      if (!decoded) {
        raise_exception(t, c, isa::exception_invalid_instruction);
        break;
      }
      const isa::Instruction& ins = *decoded;
      auto& m = ctx.m;
      std::uint32_t next = pc + 4;
      ++executed;
      // Every word costs one cycle; timed adds the remaining advance - 1 cycles.
      ++tile.cycles;

      // The first timed word a tile runs in a new epoch starts its epoch_cycle from 0.
      auto epoch_word = [&]() {
        if (tile.epoch_seen != epoch_id_) {
          tile.epoch_seen = epoch_id_;
          tile.epoch_cycle = 0;
        }
      };
      // Puts the tile in epoch_tiles_ once per epoch; resolve_epoch clears epoch_events and the
      // list.
      auto note_epoch = [&]() {
        if (!tile.epoch_events) {
          tile.epoch_events = true;
          epoch_tiles_.push_back(t);
        }
      };
      // Loads, stores and host sends wait while the tile has unresolved exchange records, so they
      // run only after resolve_epoch has read and written this epoch's words. The count and cycle
      // are undone because the same word runs again.
      auto pause_for_epoch = [&]() {
        if (tile.epoch_events) {
          --executed;  // the word runs again once the epoch is resolved
          --tile.cycles;
          ctx.wait = Wait::EpochPause;
          return true;
        }
        return false;
      };
      // For example, delay with imm 4 gives advance 5: epoch_cycle grows by 5, and cycles grows by
      // 4 here plus 1 above. The epoch horizon is the largest epoch_cycle of any tile.
      auto timed = [&](std::uint32_t advance) {
        epoch_word();
        tile.epoch_cycle += advance;
        tile.cycles += advance - 1;
        epoch_horizon_ = std::max(epoch_horizon_, tile.epoch_cycle);
      };

      switch (ins.op) {
        case isa::Op::sync: {
          const std::uint32_t selector = ins.imm;
          // Selector 3 is always an exchange barrier, and selector 1 is one only right after sans
          // 0. Resetting sans means a sans applies to the next sync alone.
          const bool exchange_barrier = selector == 3 || (selector == 1 && ctx.sans == 0);
          ctx.sans = no_sans;
          if (exchange_barrier) {
            if (c != 0) {
              raise_exception(t, c, isa::exception_invalid_operand);
              break;
            }
            arrive(t, BarrierKind::Exchange, 0);
            // continue leaves the pc on the sync until the barrier releases it.
            continue;
          }
          // Selectors 0, 7 and 15 are host syncs; any other selector does nothing. A tile halted
          // inside host_sync is not made to wait.
          if (selector == 0 || selector == 7 || selector == 15) {
            if (!host_sync(t, selector)) {
              if (ctx.state == state::running) {
                ctx.wait = Wait::HostLink;
                host_link_waiters_.push_back(t);
              }
              // The pc stays on the sync, so it runs again when a request bitmap wakes the tile.
              continue;
            }
          }
          break;
        }
        case isa::Op::sans:
          ctx.sans = static_cast<std::uint8_t>(ins.imm);
          break;
        case isa::Op::delay:
          timed(ins.imm + 1);
          break;
        case isa::Op::br:
          // The target is not checked here; an invalid one is caught by valid_word before the next
          // word runs.
          next = m[ins.ra];
          break;
        case isa::Op::setzi:
          m[ins.rd] = ins.imm;
          break;
        case isa::Op::put: {
          std::uint32_t* special = writable_special(tile, ins.imm);
          if (special == nullptr) {
            raise_exception(t, c, isa::exception_invalid_operand);
            break;
          }
          *special = m[ins.ra];
          break;
        }
        case isa::Op::get: {
          // A refused read leaves the destination register as it was.
          const std::optional<std::uint32_t> value = read_special(tile, ctx, pc, ins.imm);
          if (!value) {
            raise_exception(t, c, isa::exception_invalid_operand);
            break;
          }
          m[ins.rd] = *value;
          break;
        }
        case isa::Op::call:
          // The link register gets the address after the call word.
          m[ins.rd] = next;
          next = ins.imm;
          break;
        case isa::Op::callr: {
          // The target is read before rd is written, so callr still jumps correctly when rd and ra
          // are the same register.
          const std::uint32_t target = m[ins.ra];
          m[ins.rd] = next;
          next = target;
          break;
        }
        case isa::Op::send:
        case isa::Op::send_off: {
          // The count field holds one less than the word count. The address is computed in 64
          // bits, so send_off past the top of memory is caught by the memory_end test rather than
          // wrapping around.
          const std::uint32_t count = ins.a + 1;
          const std::uint64_t address =
              ins.op == isa::Op::send ? std::uint64_t{ins.c} * 4
                                      : std::uint64_t{tile.send_next} + std::uint64_t{ins.c} * 4;
          if (address > memory_end || !TileMemory::valid_range(static_cast<std::uint32_t>(address),
                                                               std::uint64_t{count} * 4)) {
            raise_exception(t, c, isa::exception_invalid_memory_address);
            break;
          }
          const auto base = static_cast<std::uint32_t>(address);
          if (is_host_mux(tile.incoming_mux)) {
            if (pause_for_epoch()) {
              continue;
            }
            // The next send_off continues just after the last word sent.
            tile.send_next = base + count * 4;
            if (ins.b != 3) {
              host_link_violation(t, "host send direction");
              break;
            }
            host_send(t, base, count);
            timed(count);
            break;
          }
          tile.send_next = base + count * 4;
          // The record takes the first cycle of the send, before timed adds count cycles, and that
          // cycle is relative to the current epoch.
          epoch_word();
          note_epoch();
          sends_.push_back(
              SendRecord{t, static_cast<std::uint8_t>(ins.b), tile.epoch_cycle, base, count});
          timed(count);
          break;
        }
        case isa::Op::delay_pic: {
          // Both 0x4000 and 0x10000 must be set. The pointer is 4 * (c & 0x1FFF) past the window
          // start; for example, c = 0x14010 points 0x40 bytes in.
          if ((ins.c & 0x14000) != 0x14000) {
            raise_exception(t, c, isa::exception_invalid_exchange_configuration);
            break;
          }
          // timed runs first, so the record holds the cycle at which the delay ends.
          timed(ins.a + 1);
          note_epoch();
          pointers_.push_back(
              PointerRecord{t, tile.epoch_cycle, exchange_window_begin + 4 * (ins.c & 0x1FFF)});
          break;
        }
        case isa::Op::delay_xpic:
          timed(ins.a + 1);
          note_epoch();
          muxes_.push_back(MuxRecord{t, tile.epoch_cycle, ins.c});
          // The new mux takes effect at once, so the tile's following sends go by it.
          tile.incoming_mux = ins.c;
          break;
        case isa::Op::ld32:
        case isa::Op::st32: {
          // The address is a 32-bit sum that wraps around; valid_word decides whether it can be
          // used.
          const std::uint32_t address = m[ins.ra] + ins.imm;
          if (!TileMemory::valid_word(address)) {
            raise_exception(t, c, isa::exception_invalid_memory_address);
            break;
          }
          if (pause_for_epoch()) {
            continue;
          }
          if (ins.op == isa::Op::ld32) {
            m[ins.rd] = memory.read(address);
          } else {
            memory.write(address, m[ins.rd]);
          }
          break;
        }
        case isa::Op::add:
          m[ins.rd] = m[ins.ra] + m[ins.rb];
          break;
        case isa::Op::sub:
          m[ins.rd] = m[ins.ra] - m[ins.rb];
          break;
        case isa::Op::and_:
          m[ins.rd] = m[ins.ra] & m[ins.rb];
          break;
        case isa::Op::or_:
          m[ins.rd] = m[ins.ra] | m[ins.rb];
          break;
        case isa::Op::xor_:
          m[ins.rd] = m[ins.ra] ^ m[ins.rb];
          break;
        case isa::Op::shl:
          m[ins.rd] = m[ins.ra] << (m[ins.rb] & 31);
          break;
        case isa::Op::shr:
          m[ins.rd] = m[ins.ra] >> (m[ins.rb] & 31);
          break;
        case isa::Op::addi:
          m[ins.rd] = m[ins.ra] + ins.imm;
          break;
        case isa::Op::subi:
          m[ins.rd] = m[ins.ra] - ins.imm;
          break;
        case isa::Op::andi:
          m[ins.rd] = m[ins.ra] & ins.imm;
          break;
        case isa::Op::ori:
          m[ins.rd] = m[ins.ra] | ins.imm;
          break;
        case isa::Op::xori:
          m[ins.rd] = m[ins.ra] ^ ins.imm;
          break;
        case isa::Op::shli:
          m[ins.rd] = m[ins.ra] << (ins.imm & 31);
          break;
        case isa::Op::shri:
          m[ins.rd] = m[ins.ra] >> (ins.imm & 31);
          break;
        // Branch targets are computed from the branch word's own pc. bltu and bgeu compare the
        // registers as unsigned values.
        case isa::Op::beq:
          if (m[ins.ra] == m[ins.rb]) {
            next = isa::branch_target(pc, ins.offset);
          }
          break;
        case isa::Op::bne:
          if (m[ins.ra] != m[ins.rb]) {
            next = isa::branch_target(pc, ins.offset);
          }
          break;
        case isa::Op::bltu:
          if (m[ins.ra] < m[ins.rb]) {
            next = isa::branch_target(pc, ins.offset);
          }
          break;
        case isa::Op::bgeu:
          if (m[ins.ra] >= m[ins.rb]) {
            next = isa::branch_target(pc, ins.offset);
          }
          break;
        case isa::Op::bz:
          if (m[ins.ra] == 0) {
            next = isa::branch_target(pc, ins.offset);
          }
          break;
        case isa::Op::bnz:
          if (m[ins.ra] != 0) {
            next = isa::branch_target(pc, ins.offset);
          }
          break;
        case isa::Op::j:
          next = isa::branch_target(pc, ins.offset);
          break;
        case isa::Op::msync:
          if (c != 0) {
            raise_exception(t, c, isa::exception_invalid_operand);
            break;
          }
          // An immediate of 0 expects the mark to equal loaded_groups().
          arrive(t, BarrierKind::Mark, ins.imm == 0 ? loaded_groups() : ins.imm);
          continue;
        case isa::Op::acksync:
          if (c != 0) {
            raise_exception(t, c, isa::exception_invalid_operand);
            break;
          }
          // When options_.faults.stop_tile names this tile, its first acksync stops it with the
          // configured exception instead of arriving at the barrier.
          if (options_.faults.stop_tile && options_.faults.stop_tile->tile == t &&
              !tile.acknowledged) {
            raise_exception(t, c, options_.faults.stop_tile->exception);
            break;
          }
          tile.acknowledged = true;
          arrive(t, BarrierKind::Ack, 0);
          continue;
        case isa::Op::trap:
          ctx.state = state::halted;
          // The low 16 bits of the immediate go into status bits 31:16; continue leaves the pc on
          // the trap.
          ctx.status = (ins.imm & 0xFFFF) << 16;
          continue;
      }
      // A word that raised an exception leaves the pc on itself, because the context is no longer
      // running.
      if (ctx.state == state::running) {
        ctx.pc = next;
      }
    }
    // The card's instruction count grows once per context, after that context stops running.
    stats_.instructions += executed;
  }
}

}  // namespace zel_sim_card
