/*
 * Builds tile images from hand-encoded words, cuts them into loader frames and boots a simulated
 * card through its driver port in the host's order. The order is: bring-up ioctls, configuration
 * replay, bootloader, transport attach, one hand-over per 64-tile batch through register 0x302C,
 * an all-0xFF execute hand-over and the synchronisation mark. Tests fill images before boot.
 * Afterwards the debug helpers reach tile registers at 0x30000 + tile * 64 + reg * 4.
 */
#include "harness.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "zel_driver/ioctl.hpp"
#include "zel_sim_card/port.hpp"

namespace zel_sim_card::testing {

namespace isa = zel_sim::isa;

// An operand that does not fit yields no word, and the run aborts rather than load a wrong one.
std::uint32_t encode(const isa::Instruction& instruction) {
  const auto word = isa::encode(instruction);
  if (!word) {
    std::abort();
  }
  return *word;
}

std::uint32_t msync_word(std::uint32_t mark) { return encode({.op = isa::Op::msync, .imm = mark}); }
std::uint32_t acksync_word() { return encode({.op = isa::Op::acksync}); }
std::uint32_t trap_word(std::uint32_t code) { return encode({.op = isa::Op::trap, .imm = code}); }
std::uint32_t st32_word(std::uint32_t value_reg, std::uint32_t base_reg, std::uint32_t offset) {
  return encode({.op = isa::Op::st32,
                 .rd = static_cast<std::uint8_t>(value_reg),
                 .ra = static_cast<std::uint8_t>(base_reg),
                 .imm = offset});
}
std::uint32_t ld32_word(std::uint32_t dest_reg, std::uint32_t base_reg, std::uint32_t offset) {
  return encode({.op = isa::Op::ld32,
                 .rd = static_cast<std::uint8_t>(dest_reg),
                 .ra = static_cast<std::uint8_t>(base_reg),
                 .imm = offset});
}

// Fills consecutive 4-byte addresses and overwrites any word already there, so put(0x4C400, {a, b,
// c}) sets 0x4C400, 0x4C404 and 0x4C408.
void TileImage::put(std::uint32_t address, std::span<const std::uint32_t> values) {
  for (const std::uint32_t value : values) {
    words[address] = value;
    address += 4;
  }
}

// Offsets count from code_base, so every word must lie at or above it. The size starts at the
// 16692-byte padding and grows to cover the highest word; a word at 0x5030C needs 0x42FC + 4 =
// 17152 bytes.
std::vector<std::uint8_t> TileImage::bytes() const {
  std::size_t size = 16692;
  for (const auto& [address, value] : words) {
    size = std::max<std::size_t>(size, address - code_base + 4);
  }
  std::vector<std::uint8_t> out(size, 0);
  for (const auto& [address, value] : words) {
    std::memcpy(out.data() + (address - code_base), &value, 4);
  }
  return out;
}

std::vector<std::uint32_t> idle_row() { return {sans_word(0), sync_word(1), ret_word}; }

// completion_word reads 1 only after the row called through m10 has returned and m1 = 1 has been
// stored at m2 = completion_word, ahead of trap 0.
TileImage exchange_program(std::span<const std::uint32_t> row) {
  TileImage image;
  image.put(code_base, {msync_word(0), call_word(10, row_base), setzi_word(1, 1),
                        setzi_word(2, completion_word), st32_word(1, 2, 0), trap_word(0)});
  if (row.empty()) {
    const std::vector<std::uint32_t> idle = idle_row();
    image.put(row_base, idle);
  } else {
    image.put(row_base, row);
  }
  return image;
}

// Row i lives at 0x4D000 + 0x400 * i, so row 2 is at 0x4D800 and each row has room for 256 words
// before the next one.
TileImage exchange_program(const std::vector<std::vector<std::uint32_t>>& rows) {
  TileImage image;
  std::vector<std::uint32_t> code = {msync_word(0)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto address = static_cast<std::uint32_t>(0x4D000 + 0x400 * i);
    code.push_back(call_word(10, address));
    image.put(address, rows[i].empty() ? idle_row() : rows[i]);
  }
  for (const std::uint32_t word :
       {setzi_word(1, 1), setzi_word(2, completion_word), st32_word(1, 2, 0), trap_word(0)}) {
    code.push_back(word);
  }
  image.put(code_base, code);
  return image;
}

// Each 1024-byte frame starts with four header words: frame number, physical tile, flags
// (0x08000000 on the last frame only) and zero. It then holds 992 image bytes from offset 16,
// followed by 16 bytes of 0xFF. A 16692-byte image needs (16692 + 991) / 992 = 17 frames, the last
// holding 820 bytes.
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile,
                                     std::span<const std::uint8_t> image) {
  const std::size_t frames = (image.size() + 991) / 992;
  std::vector<std::uint8_t> out(frames * 1024, 0);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out.data() + f * 1024;
    const auto number = static_cast<std::uint32_t>(f);
    const std::uint32_t flags = f + 1 == frames ? 0x08000000 : 0;
    std::memcpy(frame, &number, 4);
    std::memcpy(frame + 4, &physical_tile, 4);
    std::memcpy(frame + 8, &flags, 4);
    const std::size_t begin = f * 992;
    const std::size_t end = std::min(image.size(), begin + 992);
    std::memcpy(frame + 16, image.data() + begin, end - begin);
    std::memset(frame + 1008, 0xFF, 16);
  }
  return out;
}

// Rounds the size up to whole 4096-byte pages, because aligned_alloc needs a multiple of the
// alignment: 100 becomes 4096 and 4097 becomes 8192.
PinnedBuffer::PinnedBuffer(std::size_t size) : size_((size + 4095) / 4096 * 4096) {
  data_ = static_cast<std::uint8_t*>(std::aligned_alloc(4096, size_));
  std::memset(data_, 0, size_);
}

PinnedBuffer::~PinnedBuffer() { std::free(data_); }

// register_sim_port must run before open_port so that sim: paths resolve. Any failure to open the
// port, find the Card or map the window aborts, so the other members rely on port_ and card_ being
// set.
CardHarness::CardHarness(const std::string& path) {
  register_sim_port();
  auto opened = zel_driver::open_port(path);
  if (!opened) {
    std::abort();
  }
  port_ = std::move(*opened);
  card_ = card_of(*port_);
  if (card_ == nullptr || !port_->map_window()) {
    std::abort();
  }
}

bool CardHarness::ioctl(std::uint64_t request, std::uint64_t argument) {
  return port_->ioctl(request, argument).has_value();
}

std::optional<std::uint32_t> CardHarness::icu_reset_reply() {
  zel_driver::MailboxMessage request;
  request.words[0] = 0x4078020E;
  zel_driver::MailboxMessage response;
  zel_driver::MailboxArgument argument{reinterpret_cast<std::uint64_t>(&request),
                                       reinterpret_cast<std::uint64_t>(&response)};
  if (!ioctl(zel_driver::ioctl::icu_mailbox, reinterpret_cast<std::uint64_t>(&argument))) {
    return std::nullopt;
  }
  return response.words[0];
}

// Stops at the first ioctl that fails. The reset reply counts only when its upper 16 bits equal
// 0x4078, the upper half of the request word.
bool CardHarness::bring_up() {
  namespace io = zel_driver::ioctl;
  if (!ioctl(io::attach_zel, 0) || !ioctl(io::set_zel_id, 0) || !ioctl(io::stop_monitoring, 0)) {
    return false;
  }
  const std::optional<std::uint32_t> reply = icu_reset_reply();
  if (!reply || (*reply >> 16) != 0x4078) {
    return false;
  }
  std::uint32_t zero = 0;
  return ioctl(io::start_monitoring, 0) && ioctl(io::accumulate_errors, 0) &&
         ioctl(io::notify_reset, 0) &&
         ioctl(io::set_secondary_zel_id, reinterpret_cast<std::uint64_t>(&zero));
}

// 0x302C and 0x3030 later carry the hand-over marks and the acknowledgements. Their records are
// therefore skipped, and both registers end up written as 0 and read back, whatever the image
// held.
void CardHarness::replay_configuration(std::span<const ConfigRecord> records) {
  for (const ConfigRecord& record : records) {
    if (record.offset == 0x302C || record.offset == 0x3030) {
      continue;
    }
    write(record.offset, record.value);
  }
  write(0x302C, 0);
  (void)read(0x302C);
  write(0x3030, 0);
  (void)read(0x3030);
}

std::vector<std::uint8_t> generated_configuration_image() {
#ifdef ZEL_SIM_CONFIG_IMAGE
  std::ifstream in(ZEL_SIM_CONFIG_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
#else
  return v217_configuration_image();
#endif
}

// The image holds a record count at byte 8, then 8-byte offset/value pairs from byte 12 in host
// byte order, so record 2 occupies bytes 28..35.
void CardHarness::replay_configuration() {
  const std::vector<std::uint8_t> image = generated_configuration_image();
  std::vector<ConfigRecord> records;
  std::uint32_t count = 0;
  std::memcpy(&count, image.data() + 8, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    ConfigRecord record;
    std::memcpy(&record.offset, image.data() + 12 + 8 * i, 4);
    std::memcpy(&record.value, image.data() + 16 + 8 * i, 4);
    records.push_back(record);
  }
  replay_configuration(records);
}

// After clearing 0x2068, streams the words through 0x2070: magic, 1, code_base and the 992-byte
// frame payload, then filler, reading 0x2068 every 32 words. Two commands follow, and each counts
// only if 0x2068 reads back with bit 0x100 clear. With 256 words, kib is 1 and load_pointer is 63,
// and 64 tiles put 63 << 9 = 0x7E00 into the second command.
bool CardHarness::install_bootloader(std::uint32_t tile_count, std::uint32_t bootloader_words,
                                     std::uint32_t magic) {
  const std::uint32_t kib = bootloader_words / 256;
  const std::uint32_t load_pointer = (bootloader_words - 1) & 0x3F;
  write(0x2068, 0);
  const std::uint32_t header[] = {magic, 1, 0x4C010, 992};
  for (std::uint32_t i = 0; i < bootloader_words; ++i) {
    write(0x2070, i < 4 ? header[i] : 0x22000000u + i);
    if ((i + 1) % 32 == 0) {
      (void)read(0x2068);
    }
  }
  write(0x206C, (kib << 10) | 0x2000000);
  write(0x2068, load_pointer | 0x100100);
  if ((read(0x2068) & 0x100) != 0) {
    return false;
  }
  write(0x206C, kib | 0x209C000);
  write(0x2068, ((tile_count - 1) << 9) | 0x100 | load_pointer);
  return (read(0x2068) & 0x100) == 0;
}

namespace {
// i is not rebased for the second range, so buffer 9 sits at 0x19804 + 0x2400 = 0x1BC04.
std::uint32_t xb_address(std::uint32_t i) {
  return i < 8 ? 0x5404 + i * 0x400 : 0x19804 + i * 0x400;
}
// Repeats the 6-bit id at bits 3, 9, 15 and 21 next to bit 1, so id 63 gives 0x7FFFFFA and id 1
// gives 0x20820A.
std::uint32_t xb_control(std::uint32_t id) {
  id &= 0x3F;
  return 2u | (id << 3) | (id << 9) | (id << 15) | (id << 21);
}
}  // namespace

// emplace replaces any earlier transport. All 16 buffers are parked at id 63 before bits 0x402 of
// 0x2000 are cleared. Only buffers 0..7 then return to id 0, and buffers 8..15 stay parked until
// restore_exchange_buffers runs.
bool CardHarness::prepare_transport(std::size_t transport_bytes) {
  write(0x3044, 0x800);
  transport.emplace(transport_bytes);
  zel_driver::AttachBufferData data{0, static_cast<std::uint32_t>(transport->size()),
                                    reinterpret_cast<std::uint64_t>(transport->data())};
  if (!ioctl(zel_driver::ioctl::attach_host_buffer, reinterpret_cast<std::uint64_t>(&data))) {
    return false;
  }
  const std::uint32_t ccsr = read(0x2000);
  for (std::uint32_t i = 0; i < 16; ++i) {
    write(xb_address(i), xb_control(63));
  }
  write(0x2000, ccsr & ~0x402u);
  (void)read(0x2000);
  for (std::uint32_t i = 0; i < 8; ++i) {
    write(xb_address(i), xb_control(0));
  }
  return true;
}

void CardHarness::restore_exchange_buffers() {
  for (std::uint32_t i = 0; i < 16; ++i) {
    write(xb_address(i), xb_control(i / 8));
  }
  write(0x2000, 0xC03);
}

// Slot s has an 8-byte entry (frame offset, frame count) at 8 * s, and the frames pack from
// 0x1000. Tiles without an image get the idle program. At the 16692-byte minimum each tile takes
// 17 frames, so slot s starts at 0x1000 + s * 17408.
void CardHarness::fill_batch(std::uint32_t first) {
  std::memset(transport->data(), 0, transport->size());
  std::size_t cursor = 0x1000;
  for (std::uint32_t s = 0; s < 64; ++s) {
    const std::uint32_t tile = first + s;
    const auto found = images.find(tile);
    const TileImage empty = exchange_program(std::span<const std::uint32_t>());
    const std::vector<std::uint8_t> image = (found == images.end() ? empty : found->second).bytes();
    const std::vector<std::uint8_t> frames = frame_tile(tile, image);
    const auto offset = static_cast<std::uint32_t>(cursor);
    const auto count = static_cast<std::uint32_t>(frames.size() / 1024);
    std::memcpy(transport->data() + 8 * s, &offset, 4);
    std::memcpy(transport->data() + 8 * s + 4, &count, 4);
    std::memcpy(transport->data() + cursor, frames.data(), frames.size());
    cursor += frames.size();
  }
}

// The first read is discarded; the second read must show the low 16 bits cleared.
bool CardHarness::hand_over() {
  write(0x302C, 1);
  (void)read(0x302C);
  return (read(0x302C) & 0xFFFF) == 0;
}

// The hand-over goes through only if the previous mark was already cleared.
bool CardHarness::sentinel_and_execute() {
  std::memset(transport->data(), 0xFF, transport->size());
  return (read(0x302C) & 0xFFFF) == 0 && hand_over();
}

bool CardHarness::mark(std::uint32_t value) {
  write(0x302C, value);
  return (read(0x302C) & 0xFFFF) == 0;
}

// Batches start at 0, 64 and so on, so 128 tiles give two batches and mark 2.
bool CardHarness::boot(std::uint32_t tiles) {
  tiles_ = tiles;
  if (!bring_up()) {
    return false;
  }
  replay_configuration();
  if (!install_bootloader(tiles)) {
    return false;
  }
  std::size_t largest = 0;
  for (const auto& [tile, image] : images) {
    largest = std::max(largest, image.bytes().size());
  }
  // With default images, frames = 17 and the transport is 0x1000 + 64 * 17 * 1024 = 1118208 bytes.
  largest = std::max<std::size_t>(largest, 16692);
  const std::size_t frames = (largest + 991) / 992;
  if (!prepare_transport(0x1000 + 64 * frames * 1024)) {
    return false;
  }
  for (std::uint32_t first = 0; first < tiles; first += 64) {
    fill_batch(first);
    if (!hand_over()) {
      return false;
    }
  }
  if (!sentinel_and_execute()) {
    return false;
  }
  // The buffers are restored even when the mark failed, and boot reports the mark's result.
  const bool synchronised = mark(tiles / 64);
  restore_exchange_buffers();
  return synchronised;
}

// Each context has two bits, context c at bits 2c..2c+1. The tests expect 3 after a trap or stop,
// and 1 for a tile held at a barrier.
std::uint32_t CardHarness::context_state(std::uint32_t tile, std::uint32_t context) {
  return (tdi(tile, 0) >> (2 * context)) & 3;
}

// Callers treat any nonzero value read from register 8 as a failed word.
std::uint32_t CardHarness::execute(std::uint32_t tile, std::uint32_t context, std::uint32_t word) {
  set_tdi(tile, 9, 6);
  set_tdi(tile, 4, context);
  set_tdi(tile, 3, word);
  return tdi(tile, 8);
}

// The address goes in, and the word comes out, through debug register 7.
std::optional<std::uint32_t> CardHarness::read_word_in_context(std::uint32_t tile,
                                                               std::uint32_t context,
                                                               std::uint32_t address) {
  set_tdi(tile, 7, address);
  for (const std::uint32_t word : {0x41010070u, 0x01F01000u, 0x43008070u}) {
    if (execute(tile, context, word) != 0) {
      return std::nullopt;
    }
  }
  return tdi(tile, 7);
}

std::optional<std::uint32_t> CardHarness::status_of(std::uint32_t tile, std::uint32_t context) {
  if (execute(tile, context, 0x41000001) != 0 || execute(tile, context, 0x43008070) != 0) {
    return std::nullopt;
  }
  return tdi(tile, 7);
}

}  // namespace zel_sim_card::testing
