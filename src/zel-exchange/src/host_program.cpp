// Host-transfer tile programs. The target tile sends its packet headers (and,
// towards the host, each chunk's payload after its header) into the exchange;
// the request tile sends a two-word bitmap naming the target. The wrappers
// point the tile's incoming mux (special register 0xA0) at its host connection
// for the operation and return it to 0x640 afterwards.

#include "zel_exchange/host_program.hpp"

#include "zel_exchange/instruction.hpp"
#include "zel_platform/checked.hpp"
#include "zel_platform/try.hpp"

namespace zel_exchange {

namespace {

// Special register that holds the tile's incoming mux.
constexpr std::uint8_t special_mux = 0xA0;
// Special register loaded before the headers are sent: the transfer's word count towards a tile, 1
// towards the host.
constexpr std::uint8_t special_transfer_words = 0xA6;
// Register 8 is overwritten by every setzi/put pair these programs emit.
constexpr std::uint8_t scratch_register = 8;
// Every header, payload and bitmap send uses this direction.
constexpr std::uint32_t host_send_direction = 3;

constexpr std::uint32_t sync_host_end = sync(0);
constexpr std::uint32_t sync_host_target = sync(7);
constexpr std::uint32_t sync_host_request = sync(15);

std::unexpected<ExchangeError> host_packet_error() {
  return std::unexpected(ExchangeError::HostPacket());
}

// Sends the two words (one header) stored at `byte_address`.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> send_header(std::uint32_t byte_address) {
  // A count_minus_one of 1 sends two words, one header; the byte address becomes a word address,
  // so encode_send fails with Schedule above byte address 0xFFFFC.
  return encode_send(1, host_send_direction, byte_address >> 2);
}

// Sets the tile's incoming mux to `mux`.
void push_mux(std::vector<std::uint32_t>& words, std::uint32_t mux) {
  // Unmasked encoders: the mux values used here (0x640, and 0x600 plus at most 0x3D) stay inside
  // the immediate field.
  words.push_back(setzi_m(scratch_register, mux));
  words.push_back(put_special_from_m8(special_mux));
}

// The local host completion: sync 7, mux back to 0x640, return.
void push_local_completion(std::vector<std::uint32_t>& words) {
  // The order matters: the mux returns to idle only after the sync.
  words.push_back(sync_host_target);
  push_mux(words, idle_mux);
  words.push_back(return_word);
}

// An empty operation has no return word and is refused.
bool ends_with_return(std::span<const std::uint32_t> operation) {
  return !operation.empty() && operation.back() == return_word;
}

}  // namespace

std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address) {
  ZEL_TRY(validate_host_tile(target_physical_tile));
  if (packet_address % 8 != 0) {
    return host_packet_error();
  }
  // Two positions per tile row, one per lane; only rows 0..27 have one.
  const std::uint32_t row = static_cast<std::uint32_t>(target_physical_tile) >> 6;
  if (row >= request_bitmap_rows) {
    return host_packet_error();
  }
  // Bit 1 of the tile picks the lane; tile 450 gives 2 * 7 + 1 = 15.
  const std::uint32_t position =
      2 * row + ((static_cast<std::uint32_t>(target_physical_tile) >> 1) & 1u);
  std::vector<std::uint32_t> bitmap{0, 0};
  // Word 0 holds positions 0..23 (rows 0..11); word 1 holds 24..55 in bits 0..31, so row 27 lane 1
  // lands on bit 31.
  if (position < 24) {
    bitmap[0] = 1u << position;
  } else {
    bitmap[1] = 1u << (position - 24);
  }
  TileToHostProgram program;
  // One two-word send moves the whole bitmap from packet_address.
  program.instructions = {ZEL_TRY(send_header(packet_address)), return_word};
  program.packet_words = std::move(bitmap);
  return program;
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  // The transfer is planned before packet_address is checked, so planning errors win.
  const auto chunks = ZEL_TRY(plan_host_to_tile(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % 8 != 0) {
    return host_packet_error();
  }
  TileToHostProgram program;
  // Special register 0xA6 takes the transfer's word count; the transfer stays
  // inside the 16 KiB exchange window, so it fits the 20-bit immediate.
  program.instructions.push_back(setzi_m(scratch_register, bytes >> 2));
  program.instructions.push_back(put_special_from_m8(special_transfer_words));
  // The first header goes from packet_address; each further chunk adds one two-word send_off, e.g.
  // three chunks give one send and two send_off words.
  program.instructions.push_back(ZEL_TRY(send_header(packet_address)));
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    program.instructions.push_back(send_off(1, host_send_direction, 0));
  }
  // The target program ends at sync 0 and then returns.
  program.instructions.push_back(sync_host_end);
  program.instructions.push_back(return_word);

  // Every header but the last has bits 27 and 26 of word 0 cleared.
  program.packet_words.reserve(chunks.size() * 2);
  // Headers are stored in chunk order, two words each, starting at packet_address.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    const std::uint32_t word0 = chunks[i].header.word0;
    program.packet_words.push_back(last ? word0 : (word0 & 0xF3FFFFFFu));
    program.packet_words.push_back(chunks[i].header.word1);
  }
  return program;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  const auto chunks = ZEL_TRY(plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % 8 != 0) {
    return host_packet_error();
  }
  TileToHostProgram program;
  // Two words per chunk header plus the two-word closing packet.
  program.packet_words.reserve(chunks.size() * 2 + 2);
  for (const HostTransferChunk& chunk : chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // The closing packet lies right after the headers.
  const auto header_bytes = zel_platform::checked_mul<std::uint64_t>(chunks.size(), 8);
  const auto close_address =
      header_bytes ? zel_platform::checked_add<std::uint64_t>(packet_address, *header_bytes)
                   : std::nullopt;
  if (!close_address || *close_address > 0xFFFFFFFFu) {
    return host_packet_error();
  }
  // Subject to the window check and the header-tile limit, so a tile accepted for the chunk
  // headers can still fail here.
  const HostPacketHeader close = ZEL_TRY(zero_byte_read_packet(physical_tile, command_address));
  program.packet_words.push_back(close.word0);
  program.packet_words.push_back(close.word1);
  program.instructions = ZEL_TRY(tile_to_host_target_instructions(
      chunks, packet_address, static_cast<std::uint32_t>(*close_address)));
  return program;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  // An empty chunk list has nothing to send and fails.
  if (chunks.empty() || packet_address % 8 != 0) {
    return host_packet_error();
  }
  std::vector<std::uint32_t> words;
  // Two set-up words, two sends per chunk, then delay, closing send, sync and return: exactly 2n +
  // 6 words.
  words.reserve(chunks.size() * 2 + 6);
  // Special register 0xA6 takes 1.
  words.push_back(setzi_m(scratch_register, 1));
  words.push_back(put_special_from_m8(special_transfer_words));
  std::uint32_t header_address = packet_address;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      // Header addresses step by 8 bytes; wrapping fails with Schedule, not HostPacket.
      const auto next = zel_platform::checked_add(header_address, std::uint32_t{8});
      if (!next) {
        return std::unexpected(ExchangeError::Schedule("send instruction operand"));
      }
      header_address = *next;
    }
    words.push_back(ZEL_TRY(send_header(header_address)));
    // A chunk of fewer than 4 bytes has no payload word to send.
    const std::uint32_t payload_words = chunks[i].bytes / 4;
    if (payload_words == 0) {
      return std::unexpected(ExchangeError::Schedule("send instruction operand"));
    }
    words.push_back(
        ZEL_TRY(encode_send(payload_words - 1, host_send_direction, chunks[i].tile_address >> 2)));
  }
  // A delay of field 1 advances 2 cycles between the last payload and the closing packet.
  words.push_back(delay(1));
  words.push_back(ZEL_TRY(send_header(close_address)));
  words.push_back(sync_host_end);
  words.push_back(return_word);
  return words;
}

// The result is the two mux words, the entry sync, the operation without its return, then sync 7,
// the two idle-mux words and the return: operation.size() + 6 words.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync) {
  if (!ends_with_return(operation)) {
    return std::unexpected(ExchangeError::Schedule("host target operation return"));
  }
  const std::uint32_t mux = ZEL_TRY(host_mux_for_tile(physical_tile));
  std::vector<std::uint32_t> words;
  words.reserve(operation.size() + 7);
  push_mux(words, mux);
  words.push_back(entry_sync);
  // The operation's own return is dropped so the completion runs before returning.
  words.insert(words.end(), operation.begin(), operation.end() - 1);
  push_local_completion(words);
  return words;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, sync_host_request);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, sync_host_target);
}

// Unlike wrap_host_operation, the entry waits only at sync 15, while the completion still waits at
// sync 7.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address) {
  if (!ends_with_return(operation)) {
    return std::unexpected(ExchangeError::Schedule("local host operation return"));
  }
  const std::span<const std::uint32_t> body = operation.first(operation.size() - 1);
  // The first two body words are taken as the target's setzi/put pair, so the bitmap send follows
  // the 0xA6 set-up.
  if (body.size() < 2 || xreq_packet_address % 8 != 0) {
    return std::unexpected(ExchangeError::Schedule("local host operation prefix"));
  }
  const std::uint32_t mux = ZEL_TRY(host_mux_for_tile(physical_tile));
  std::vector<std::uint32_t> words;
  words.reserve(operation.size() + 8);
  push_mux(words, mux);
  words.push_back(sync_host_request);
  // The target program's special-register set-up, then the request bitmap.
  words.push_back(body[0]);
  words.push_back(body[1]);
  words.push_back(ZEL_TRY(send_header(xreq_packet_address)));
  words.insert(words.end(), body.begin() + 2, body.end());
  push_local_completion(words);
  return words;
}

}  // namespace zel_exchange
