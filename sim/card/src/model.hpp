#pragma once
// The card's internal state: register window, host buffers, boot progress, tiles
// with their memory and contexts, the global barriers, the exchange epoch being
// recorded and the host link. Split over card.cpp (registers, ioctls, boot),
// execute.cpp (the interpreter and the scheduler), exchange.cpp (epoch
// resolution), host_link.cpp and debug.cpp (the tile debug interface).

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "page_store.hpp"
#include "zel_platform/os_error.hpp"
#include "zel_platform/wyrand.hpp"
#include "zel_sim/isa.hpp"
#include "zel_sim_card/card.hpp"
#include "zel_sim_card/options.hpp"
#include "zel_sim_card/timing.hpp"

namespace zel_sim_card {

inline constexpr std::string_view event_target = "zel_sim_card";

inline constexpr std::uint32_t tile_count = 1472;
inline constexpr std::uint32_t context_count = 7;
inline constexpr std::uint32_t memory_begin = zel_sim::isa::tile_memory_begin;
inline constexpr std::uint32_t memory_end = zel_sim::isa::tile_memory_end;
inline constexpr std::uint32_t page_shift = 12;
inline constexpr std::uint32_t page_bytes = 1u << page_shift;
inline constexpr std::uint32_t page_count = (memory_end - memory_begin) >> page_shift;
inline constexpr std::uint32_t image_base = 0x4C010;
/// Tiles one transport batch loads: a 64-tile group.
inline constexpr std::uint32_t tiles_per_batch = 64;
inline constexpr std::uint32_t window_words = 0x80000 / 4;

inline constexpr std::uint32_t reg_ccsr = 0x2000;
/// CCSR bits the loader clears while it hands batches over and sets again
/// before the exchange runs.
inline constexpr std::uint32_t ccsr_exchange_bits = 0x402;
inline constexpr std::uint32_t reg_autoloader_control = 0x2068;
inline constexpr std::uint32_t reg_autoloader_descriptor = 0x206C;
inline constexpr std::uint32_t reg_autoloader_data = 0x2070;
inline constexpr std::uint32_t reg_mark = 0x302C;
inline constexpr std::uint32_t reg_handshake = 0x3030;
inline constexpr std::uint32_t reg_host_buffers = 0x3044;
inline constexpr std::uint32_t tdi_base = 0x30000;
inline constexpr std::uint32_t tdi_end = tdi_base + tile_count * 64;

inline constexpr std::uint32_t exchange_window_begin = 0x50000;
inline constexpr std::uint32_t receive_window_end = 0x58000;
inline constexpr std::uint32_t host_window_end = 0x54000;
inline constexpr std::uint32_t host_mux_begin = 0x600;
inline constexpr std::uint32_t host_mux_end = 0x63E;
/// Tile cycles host-link bytes travel before they land in tile memory, drawn
/// for each packet from the card's seeded generator. Even the shortest exceeds
/// the few words between a host-transfer program's end and a read of its bytes,
/// so a read without the barrier that guarantees their arrival sees old bytes.
inline constexpr std::uint64_t host_latency_min = 64;
inline constexpr std::uint64_t host_latency_max = 1024;
inline constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

/// Tile memory from 0x4C000 to 0xE8000, one 4 KiB page at a time, taken from
/// the card's page store on the first write of a non-zero byte. Unwritten
/// memory reads as zero.
class TileMemory {
 public:
  static bool valid_word(std::uint32_t address) {
    return address >= memory_begin && address < memory_end && (address & 3) == 0;
  }
  static bool valid_range(std::uint32_t address, std::uint64_t bytes) {
    return address >= memory_begin && address <= memory_end && bytes <= memory_end - address;
  }

  /// The store new pages come from; set before the first write.
  void use_store(PageStore& store) { store_ = &store; }

  std::uint32_t read(std::uint32_t address) const {
    const std::uint8_t* page = pages_[(address - memory_begin) >> page_shift];
    if (page == nullptr) {
      return 0;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, page + (address & (page_bytes - 1)), 4);
    return value;
  }

  void write(std::uint32_t address, std::uint32_t value) {
    std::uint8_t*& page = pages_[(address - memory_begin) >> page_shift];
    if (page == nullptr) {
      if (value == 0) {
        return;
      }
      page = store_->take(page_bytes);
    }
    std::memcpy(page + (address & (page_bytes - 1)), &value, 4);
  }

  /// Copies bytes into memory; the range must be valid.
  void write_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes);

 private:
  PageStore* store_ = nullptr;
  std::array<std::uint8_t*, page_count> pages_{};  // owned by *store_
};

enum class Wait : std::uint8_t {
  None,
  Barrier,     // arrived at a global barrier
  HostLink,    // at sync 0/7/15 while host-link packets wait for a request bitmap
  EpochPause,  // touched memory while the epoch it recorded is unresolved
};

enum class BarrierKind : std::uint8_t { Exchange = 0, Mark = 1, Ack = 2 };
inline constexpr std::size_t barrier_kinds = 3;

namespace state {
inline constexpr std::uint8_t inactive = 0;
inline constexpr std::uint8_t running = 1;
inline constexpr std::uint8_t debug_stopped = 2;
inline constexpr std::uint8_t halted = 3;
}  // namespace state

/// Context::sans when no sans came since the last sync.
inline constexpr std::uint8_t no_sans = 0xFF;

struct Context {
  std::uint8_t state = state::inactive;
  Wait wait = Wait::None;
  BarrierKind barrier = BarrierKind::Exchange;
  std::uint8_t sans = no_sans;  // selector of the last sans, until the next sync
  std::uint32_t pc = 0;
  std::uint32_t status = 0;  // exception code in bits 7..4, trap code in 31..16
  std::array<std::uint32_t, 16> m{};
};

/// The status word as the context shows it: bit 0 is set while it waits at a
/// sync.
inline std::uint32_t status_word(const Context& context) {
  const bool waiting = context.wait == Wait::Barrier || context.wait == Wait::HostLink;
  return context.status | (waiting ? 1u : 0u);
}

/// A host-link packet held back until a request bitmap covers its tile.
struct PendingPacket {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  std::vector<std::uint32_t> payload;
};

/// Host bytes on their way into a tile's memory.
struct InFlightWrite {
  std::uint64_t due;  // the tile cycle from which they are visible
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

struct HostLinkState {
  std::vector<std::uint32_t> buffer;  // words of the packet being received
  std::vector<PendingPacket> pending;
  std::uint32_t to_tile_words = 0;  // data words of this program's host-to-tile headers
  bool to_tile_last = false;        // a header with bits 27 and 26 set was seen
  bool to_host_any = false;         // a tile-to-host header was seen
  bool closed = false;              // the zero-byte read packet was seen
};

struct Tile {
  TileMemory memory;
  std::array<Context, context_count> contexts;
  // Debug interface (TDI register numbers; debug.cpp).
  std::uint32_t run_break = 0;        // 1: bit c holds context c stopped
  std::uint32_t debug_data = 0;       // 7, also special register 0x70
  std::uint32_t tdi_instruction = 0;  // 3: the debug word of the last command
  std::uint32_t tdi_context = 0;      // 4: the context a command runs in
  std::uint32_t tdi_command = 0;      // 9: 6 = execute
  std::uint32_t tdi_status = 0;       // 8: error code in bits 2:0
  // Special registers of the tile.
  std::uint32_t incoming_mux = 0;    // 0xA0
  std::uint32_t host_words = 0;      // 0xA6
  std::uint32_t worker_sync = 0;     // 0xA4
  std::uint32_t worker_context = 0;  // 0xA7
  std::uint64_t cycles = 0;          // tile cycle counter
  bool loaded = false;
  bool queued = false;
  bool acknowledged = false;  // passed its first acknowledgement sync
  // Exchange epoch.
  std::uint64_t epoch_seen = 0;   // the epoch epoch_cycle counts in
  std::uint64_t epoch_cycle = 0;  // cycles of timed words since that epoch began
  std::uint32_t send_next = 0;    // byte address after the last send
  bool epoch_events = false;      // recorded a send, mux or pointer (in epoch_tiles_)
  HostLinkState link;
  // Host-link writes not landed yet, in issue order; due cycles never decrease,
  // so they land in order.
  std::vector<InFlightWrite> in_flight;
  std::uint64_t next_landing = never;  // due cycle of in_flight's first write
  bool in_flight_listed = false;       // in CardState::in_flight_tiles_
};

struct SendRecord {
  std::uint16_t tile;
  std::uint8_t direction;
  std::uint64_t cycle;
  std::uint32_t address;
  std::uint32_t count;
};

struct MuxRecord {
  std::uint16_t tile;
  std::uint64_t cycle;
  std::uint32_t mux;
};

struct PointerRecord {
  std::uint16_t tile;
  std::uint64_t cycle;
  std::uint32_t address;
};

struct HostBufferView {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
};

enum class BootPhase : std::uint8_t {
  Reset,    // waiting for the bootloader
  Staged,   // the autoloader holds the bootloader
  Loading,  // bootloader installed: batches and the execute sentinel
  Running,  // supervisors started
};

class CardState {
 public:
  explicit CardState(CardOptions options);

  std::uint32_t read_register(std::uint32_t offset);
  void write_register(std::uint32_t offset, std::uint32_t value);
  std::expected<void, zel_platform::OsError> ioctl(std::uint64_t request, std::uint64_t argument);

  CardStats stats() const { return stats_; }
  std::uint32_t peek_word(std::uint16_t tile, std::uint32_t address) const;

  /// The 64-tile groups the batches loaded (the initial synchronisation mark).
  std::uint32_t loaded_groups() const { return loaded_tiles_ / tiles_per_batch; }
  /// The tiles every global barrier spans: all loaded tiles once the execute
  /// sentinel started their supervisors, none before.
  std::uint32_t barrier_tiles() const { return boot_ == BootPhase::Running ? loaded_tiles_ : 0; }

  // --- execute.cpp
  /// Runs every tile until nothing can move.
  void advance();
  void start_supervisors();
  void raise_exception(std::uint16_t tile, std::uint32_t context, std::uint32_t code);
  void make_runnable(std::uint16_t tile);

  // --- exchange.cpp
  void resolve_epoch();

  // --- host_link.cpp
  /// Words a tile sends while its incoming mux names its host connection.
  void host_send(std::uint16_t tile, std::uint32_t address, std::uint32_t count);
  /// sync 0, 7 or 15 with a host mux: false while the tile must wait.
  bool host_sync(std::uint16_t tile, std::uint32_t selector);
  void host_phase_boundary();
  /// Lands the tile's host-link writes that are due at its cycle counter.
  void land_due(std::uint16_t tile);
  /// Lands every host-link write in flight: a barrier opens, or the card waits
  /// for the host.
  void land_all();
  /// Stops the tiles still waiting for a request bitmap once nothing can move.
  bool fail_uncovered_host_packets();

  // --- debug.cpp
  std::uint32_t read_tdi(std::uint16_t tile, std::uint32_t reg) const;
  void write_tdi(std::uint16_t tile, std::uint32_t reg, std::uint32_t value);

 private:
  // debug.cpp
  /// Runs the command registers 9, 4 and 3 describe (register 3 was written).
  void run_tdi_command(std::uint16_t tile);

  // card.cpp
  void write_autoloader_control(std::uint32_t value);
  bool configuration_complete() const;
  void take_boot_mark();
  bool load_batch(std::span<const std::uint8_t> transport);
  /// The exchange buffers hold their operational control words and the CCSR
  /// has bits 0x402 back: the state the loader leaves the card in.
  bool exchange_buffers_operational() const;
  /// The attached host memory at a host offset (page index = buffer index);
  /// nullopt unless all `bytes` lie inside one attached page.
  std::optional<HostBufferView> host_range(std::uint64_t host_offset, std::uint32_t bytes) const;

  // execute.cpp
  void run_tile(std::uint16_t tile, std::uint64_t budget);
  void arrive(std::uint16_t tile, BarrierKind kind, std::uint32_t expected_mark);
  bool try_release_barrier();

  // host_link.cpp
  void host_link_violation(std::uint16_t tile, const char* what);
  bool host_packet(std::uint16_t tile, const PendingPacket& packet, bool covered);
  void deliver(std::uint16_t tile, const PendingPacket& packet);
  void parse_host_words(std::uint16_t tile);

 public:
  CardOptions options_;
  std::vector<std::uint32_t> window_;                // what each register word last held
  std::map<std::uint32_t, HostBufferView> buffers_;  // attached host buffers by index
  bool attached_ = false;                            // the "attach ZEL" ioctl came

  // Boot.
  BootPhase boot_ = BootPhase::Reset;
  bool configuration_corrupt_ = false;           // a captured HSP record was replayed
  std::vector<std::uint32_t> autoloader_words_;  // the data port since its last reset
  std::uint32_t bootloader_kib_ = 0;             // accepted by stage one
  std::uint32_t expected_tiles_ = 0;             // the tile count stage two was given
  std::uint32_t loaded_tiles_ = 0;               // a multiple of tiles_per_batch

  // Tiles.
  PageStore page_store_;  // tile memory pages; outlives tiles_
  std::vector<Tile> tiles_;
  std::vector<std::uint16_t> queue_;    // tiles with a context that can run
  std::vector<std::uint16_t> running_;  // the batch of tiles advance() is running
  bool work_ = false;                   // advance() may find something to do

  // Global barriers.
  std::array<std::uint32_t, barrier_kinds> arrivals_{};  // supervisors waiting, per kind
  std::uint32_t mark_expected_ = 0;                      // the mark the first msync arrival expects
  bool mark_mismatch_ = false;                           // a later arrival expects another mark

  // Exchange epoch under way.
  std::uint64_t epoch_id_ = 1;
  std::vector<SendRecord> sends_;
  std::vector<MuxRecord> muxes_;
  std::vector<PointerRecord> pointers_;
  std::vector<std::uint16_t> epoch_tiles_;  // tiles with epoch_events set
  std::uint64_t epoch_horizon_ = 0;         // the furthest epoch cycle any tile reached

  // Host link.
  // Targets a request bitmap covered in this host phase: a flag per tile and
  // the list of set flags, so that the phase boundary clears only those.
  std::vector<std::uint8_t> covered_;
  std::vector<std::uint16_t> covered_list_;
  // Tiles that began to wait for a request bitmap since the last check.
  std::vector<std::uint16_t> host_link_waiters_;
  bool corrupted_word_done_ = false;            // the corrupt-host-word fault has struck
  zel_platform::WyRand latency_rng_;            // delivery latencies, seeded from the options
  std::vector<std::uint16_t> in_flight_tiles_;  // tiles with host-link writes in flight

  CardStats stats_;
};

}  // namespace zel_sim_card
