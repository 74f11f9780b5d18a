#pragma once
// Drives a simulated card through the driver port the way the host does:
// bring-up ioctls, configuration replay, autoloader, batches in a transport
// buffer, execute sentinel and the initial synchronisation. Tile images are
// built from small hand-assembled programs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_driver/port.hpp"
#include "zel_sim/isa.hpp"
#include "zel_sim_card/card.hpp"
#include "zel_sim_card/configuration.hpp"

namespace zel_sim_card::testing {

// Words of the exchange and host-transfer programs.
constexpr std::uint32_t sync_word(std::uint32_t selector) { return 0x41800000u | selector; }
constexpr std::uint32_t sans_word(std::uint32_t selector) { return 0x40C00000u | selector; }
constexpr std::uint32_t delay_word(std::uint32_t cycles) {
  return 0x40A00000u | (cycles & 0x7FFFF);
}
constexpr std::uint32_t xpic_word(std::uint32_t a, std::uint32_t mux) {
  return 0x64000000u | ((a & 0xFFF) << 14) | (mux & 0x1FFF);
}
constexpr std::uint32_t pic_word(std::uint32_t a, std::uint32_t c) {
  return 0x60000000u | ((a & 0x7F) << 19) | (c & 0x3FFFF);
}
/// The PIC field of a receive buffer at `address` (0x50000..0x57FFC).
constexpr std::uint32_t receive_field(std::uint32_t address) {
  return 0x14000u | ((address - 0x50000u) >> 2);
}
constexpr std::uint32_t send_word(std::uint32_t count, std::uint32_t direction,
                                  std::uint32_t address) {
  return 0x78000000u | ((count - 1) << 21) | ((address >> 2) << 3) | direction;
}
constexpr std::uint32_t send_off_word(std::uint32_t count, std::uint32_t direction) {
  const std::uint32_t field = count - 1;
  return 0x70000000u | ((field & 0x3F) << 21) | ((field >> 6) << 14) | (direction & 7);
}
constexpr std::uint32_t setzi_word(std::uint32_t reg, std::uint32_t imm) {
  return 0x19000000u | (reg << 20) | imm;
}
constexpr std::uint32_t put_word(std::uint32_t special, std::uint32_t reg) {
  return 0x43008000u | (reg << 20) | special;
}
constexpr std::uint32_t ret_word = 0x43A00000;
constexpr std::uint32_t call_word(std::uint32_t reg, std::uint32_t target) {
  return 0x18000000u | (reg << 20) | (target >> 2);
}

/// Encodes one extension instruction (aborts on an operand that does not fit).
std::uint32_t encode(const zel_sim::isa::Instruction& instruction);
std::uint32_t msync_word(std::uint32_t mark);
std::uint32_t acksync_word();
std::uint32_t trap_word(std::uint32_t code);
std::uint32_t st32_word(std::uint32_t value_reg, std::uint32_t base_reg, std::uint32_t offset);
std::uint32_t ld32_word(std::uint32_t dest_reg, std::uint32_t base_reg, std::uint32_t offset);

inline constexpr std::uint32_t code_base = 0x4C010;
/// Where the standard test program keeps each tile's exchange program.
inline constexpr std::uint32_t row_base = 0x4C400;
/// Where the standard test program stores 1 when it completes.
inline constexpr std::uint32_t completion_word = 0x4C800;

/// A tile image: words at tile addresses (all from 0x4C010 on).
struct TileImage {
  std::map<std::uint32_t, std::uint32_t> words;

  void put(std::uint32_t address, std::span<const std::uint32_t> values);
  void put(std::uint32_t address, std::initializer_list<std::uint32_t> values) {
    put(address, std::span<const std::uint32_t>(values.begin(), values.size()));
  }
  /// The image bytes from 0x4C010, at least 16692 bytes as the loader pads them.
  std::vector<std::uint8_t> bytes() const;
};

/// The standard program: initial mark sync, one exchange program at row_base
/// called through m10, store 1 at completion_word, trap. `row` empty gives the
/// idle row.
TileImage exchange_program(std::span<const std::uint32_t> row);

/// The same with one exchange program per epoch, called in order (programs at
/// 0x4D000 + 0x400 x epoch; an empty one is the idle row).
TileImage exchange_program(const std::vector<std::vector<std::uint32_t>>& rows);

/// The idle row: sans 0, sync 1, ret.
std::vector<std::uint32_t> idle_row();

/// The frames of one tile (1024 bytes each) as the loader cuts them.
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile,
                                     std::span<const std::uint8_t> image);

class PinnedBuffer {
 public:
  explicit PinnedBuffer(std::size_t size);
  ~PinnedBuffer();
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

class CardHarness {
 public:
  explicit CardHarness(const std::string& path = "sim:v217");

  zel_driver::DriverPort& port() { return *port_; }
  Card& card() { return *card_; }

  std::uint32_t read(std::uint32_t offset) { return port_->read32(offset); }
  void write(std::uint32_t offset, std::uint32_t value) { port_->write32(offset, value); }
  bool ioctl(std::uint64_t request, std::uint64_t argument);

  /// Sends the ICU reset request through the mailbox; word 0 of the reply.
  std::optional<std::uint32_t> icu_reset_reply();

  // Boot steps; each returns whether the card took it.
  bool bring_up();
  void replay_configuration(std::span<const ConfigRecord> records);
  void replay_configuration();
  bool install_bootloader(std::uint32_t tile_count, std::uint32_t bootloader_words = 256,
                          std::uint32_t magic = 0x324C425A);
  /// 0x3044, the transport buffer attached under index 0, exchange buffers
  /// parked and primary ones restored, CCSR bits cleared.
  bool prepare_transport(std::size_t transport_bytes);
  /// Fills the transport with one batch (64 tiles from `first`).
  void fill_batch(std::uint32_t first);
  /// Hands over what the transport holds with mark 1; true when the card
  /// cleared the mark.
  bool hand_over();
  bool sentinel_and_execute();
  bool mark(std::uint32_t value);
  void restore_exchange_buffers();
  /// Every step above for `tiles` (a multiple of 64) tiles, then the initial
  /// synchronisation mark tiles / 64.
  bool boot(std::uint32_t tiles);

  std::map<std::uint32_t, TileImage> images;  // by physical tile
  std::optional<PinnedBuffer> transport;

  // Tile debug interface.
  std::uint32_t context_state(std::uint32_t tile, std::uint32_t context);
  /// Runs one debug word; returns the status register after it.
  std::uint32_t execute(std::uint32_t tile, std::uint32_t context, std::uint32_t word);
  std::uint32_t tdi(std::uint32_t tile, std::uint32_t reg) {
    return read(0x30000 + tile * 64 + reg * 4);
  }
  void set_tdi(std::uint32_t tile, std::uint32_t reg, std::uint32_t value) {
    write(0x30000 + tile * 64 + reg * 4, value);
  }
  /// Reads a word through the debug interface in a stopped, halted or
  /// inactive context (no stopping).
  std::optional<std::uint32_t> read_word_in_context(std::uint32_t tile, std::uint32_t context,
                                                    std::uint32_t address);
  /// The status word of a context through the debug interface.
  std::optional<std::uint32_t> status_of(std::uint32_t tile, std::uint32_t context);

 private:
  std::unique_ptr<zel_driver::DriverPort> port_;
  Card* card_ = nullptr;
  std::uint32_t tiles_ = 0;
};

/// Bytes of the configuration image generated at build time.
std::vector<std::uint8_t> generated_configuration_image();

}  // namespace zel_sim_card::testing
