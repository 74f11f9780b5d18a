/*
 * Tests the assemblers that build host exchange programs: each returns instruction words plus
 * packet words, or an ExchangeError. The request bitmap program, the host-to-tile and tile-to-host
 * target programs, and the chunk-level tile-to-host builder are each checked word for word against
 * hand-built encodings, then refused on bad packet addresses, tiles, lengths and send operands.
 * The wrapper tests take the host-to-tile words and wrap them in a start and finish sequence that
 * selects a value through special register 0xA0. The combined wrapper also splices a request send
 * into the operation's setup.
 */
#include "zel_exchange/host_program.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zel_exchange/instruction.hpp"
#include "zel_platform/testing.hpp"

namespace zel_exchange {
namespace {

constexpr std::uint32_t ret = return_word;

// Turns a byte address into the word address a send takes, e.g. 0x58000 >> 2 = 0x16000.
std::uint32_t W(std::uint32_t byte_address) { return byte_address >> 2; }

// Builds an expected send word; a failed encode is reported by EXPECT_TRUE and yields 0, so the
// enclosing comparison still runs and fails visibly.
std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction,
                   std::uint32_t base_word) {
  const auto word = encode_send(count_minus_one, direction, base_word);
  EXPECT_TRUE(word.has_value());
  return word.value_or(0);
}

const std::uint32_t put_a0 = put_special_from_m8(0xA0);
const std::uint32_t put_a6 = put_special_from_m8(0xA6);

using Words = std::vector<std::uint32_t>;

TEST(HostXreqProgramTest, SendsTheRequestBitmap) {
  // For tile 2 the program is one two-word send of the bitmap (count_minus_one 1) followed by the
  // return, and the bitmap sets bit 1 of word 0.
  const auto program = assemble_host_xreq_program(2, 0x58000);
  ASSERT_OK(program);
  EXPECT_EQ(program->instructions, (Words{send(1, 3, W(0x58000)), ret}));
  EXPECT_EQ(program->packet_words, (Words{2, 0}));

  // Pairs of tile and expected bitmap: tile 0 sets bit 0, tile 64 bit 2, tile 66 bit 3, and
  // positions 24 and above move into the second word.
  const std::vector<std::pair<std::uint16_t, Words>> bitmaps = {
      {0, {1, 0}},           {64, {4, 0}},
      {66, {8, 0}},          {11 * 64 + 2, {1u << 23, 0}},  // position 23, the last of word 0
      {12 * 64, {0, 1}},                                    // position 24, the first of word 1
      {1471, {0, 1u << 21}}, {27 * 64 + 2, {0, 1u << 31}},  // position 55, the last one
  };
  for (const auto& [tile, bitmap] : bitmaps) {
    SCOPED_TRACE(tile);
    const auto result = assemble_host_xreq_program(tile, 0x58000);
    ASSERT_OK(result);
    EXPECT_EQ(result->packet_words, bitmap);
  }
}

TEST(HostXreqProgramTest, Refusals) {
  // A packet address 4 bytes past the accepted 0x58000 is refused, and so are tiles 0x1000 and
  // 0xFFF.
  EXPECT_EQ(assemble_host_xreq_program(2, 0x58000 + 4).error(), ExchangeError::HostPacket());
  EXPECT_EQ(assemble_host_xreq_program(0x1000, 0x58000).error(), ExchangeError::HostPacket());
  // Rows 28 and above have no position in the two bitmap words.
  EXPECT_EQ(assemble_host_xreq_program(28 * 64, 0x58000).error(), ExchangeError::HostPacket());
  EXPECT_EQ(assemble_host_xreq_program(0xFFF, 0x58000).error(), ExchangeError::HostPacket());
  // 0x100000 gives word address 0x40000, one past the largest base 0x3FFFF that encode_send takes,
  // so the send encoder's error comes through unchanged.
  EXPECT_EQ(assemble_host_xreq_program(2, 0x100000).error(),
            ExchangeError::Schedule("send instruction operand"));
}

TEST(HostToTileTargetProgramTest, SendsOneHeaderPerChunk) {
  // 100 payload bytes are planned as two chunks, so the packet holds two two-word headers, 8 bytes
  // apart from 0x58010.
  const auto program = assemble_host_to_tile_target_program(2, 0x50000, 0, 100, 0x58010);
  ASSERT_OK(program);
  // Register 8 is loaded with 25 and put into special 0xA6, then the headers go out as one
  // two-word send, and send_off carries the payload.
  EXPECT_EQ(program->instructions, (Words{setzi_m(8, 25), put_a6, send(1, 3, W(0x58010)),
                                          send_off(1, 3, 0), sync(0), ret}));
  EXPECT_EQ(program->packet_words, (Words{(0xEC000200u & 0xF3FFFFFFu) | (1u << 16), (0u << 4) | 1,
                                          0xCC000200u | (1u << 16) | 2, (16u << 4) | 9}));
}

TEST(HostToTileTargetProgramTest, Refusals) {
  // The planner's error comes first, then the packet address.
  EXPECT_EQ(assemble_host_to_tile_target_program(2, 0x50000, 0, 0, 0x58004).error(),
            ExchangeError::HostPacket());
  // With a valid length, the misaligned packet address 0x58004 is what gets refused.
  EXPECT_EQ(assemble_host_to_tile_target_program(2, 0x50000, 0, 100, 0x58004).error(),
            ExchangeError::HostPacket());
  EXPECT_EQ(assemble_host_to_tile_target_program(2, 0x50000, 0, 100, 0x100000).error(),
            ExchangeError::Schedule("send instruction operand"));
}

TEST(TileToHostTargetProgramTest, SendsHeadersPayloadsAndTheClosingPacket) {
  // The 100 bytes go out as 16 words from 0x53000 and 9 words from 0x53040, which is 64 + 36
  // bytes. Each payload is preceded by its header at 0x58020 and 0x58028, and the closing packet
  // follows at 0x58030 after a one-cycle delay.
  const auto program = assemble_tile_to_host_target_program(2, 0x53000, 0, 100, 0x58020, 0x50160);
  ASSERT_OK(program);
  EXPECT_EQ(program->instructions,
            (Words{setzi_m(8, 1), put_a6, send(1, 3, W(0x58020)), send(15, 3, W(0x53000)),
                   send(1, 3, W(0x58028)), send(8, 3, W(0x53000 + 64)), delay(1),
                   send(1, 3, W(0x58030)), sync(0), ret}));
  // Six packet words: two two-word chunk headers, then the two-word closing packet.
  EXPECT_EQ(program->packet_words,
            (Words{0xA0000000u | (1u << 16), (0u << 4) | 1, 0x80000000u | (1u << 16),
                   (16u << 4) | 9, 0xCC000200u | (1u << 16) | 11, 0}));
}

TEST(TileToHostTargetProgramTest, Refusals) {
  EXPECT_EQ(assemble_tile_to_host_target_program(2, 0x53000, 0, 100, 0x58024, 0x50160).error(),
            ExchangeError::HostPacket());
  // A 6-byte length is refused as a host packet error, not as a send operand error.
  EXPECT_EQ(assemble_tile_to_host_target_program(2, 0x53000, 0, 6, 0x58020, 0x50160).error(),
            ExchangeError::HostPacket());
  // The closing packet's command address must lie in the exchange window.
  EXPECT_EQ(assemble_tile_to_host_target_program(2, 0x53000, 0, 100, 0x58020, 0x54000).error(),
            ExchangeError::HostPacket());
  // Its header needs a tile below 2048.
  EXPECT_EQ(assemble_tile_to_host_target_program(2048, 0x53000, 0, 100, 0x58020, 0x50160).error(),
            ExchangeError::HostPacket());
  // The header list runs past 32 bits.
  EXPECT_EQ(assemble_tile_to_host_target_program(2, 0x53000, 0, 100, 0xFFFFFFF8, 0x50160).error(),
            ExchangeError::HostPacket());
  // The payload lies beyond the send's word address range.
  EXPECT_EQ(assemble_tile_to_host_target_program(2, 0x100000, 0, 100, 0x58020, 0x50160).error(),
            ExchangeError::Schedule("send instruction operand"));
}

TEST(TileToHostTargetInstructionsTest, Refusals) {
  // The chunk-level builder refuses an empty chunk list before looking at the addresses.
  const std::vector<HostTransferChunk> none;
  EXPECT_EQ(tile_to_host_target_instructions(none, 0x58000, 0x58000).error(),
            ExchangeError::HostPacket());
  // One chunk of 64 bytes, which is 16 words and within one send.
  const std::vector<HostTransferChunk> chunks = {{0x53000, 0, 64, {0, 0}}};
  EXPECT_EQ(tile_to_host_target_instructions(chunks, 0x58004, 0x58010).error(),
            ExchangeError::HostPacket());
  EXPECT_OK(tile_to_host_target_instructions(chunks, 0x58000, 0x58010));
  // A chunk without a whole payload word cannot be sent.
  const std::vector<HostTransferChunk> empty_chunk = {{0x53000, 0, 0, {0, 0}}};
  EXPECT_EQ(tile_to_host_target_instructions(empty_chunk, 0x58000, 0x58010).error(),
            ExchangeError::Schedule("send instruction operand"));
  // 260 bytes is 65 words, one more than the 64 a single send can carry (count_minus_one at most
  // 63).
  const std::vector<HostTransferChunk> too_long = {{0x53000, 0, 260, {0, 0}}};
  EXPECT_EQ(tile_to_host_target_instructions(too_long, 0x58000, 0x58010).error(),
            ExchangeError::Schedule("send instruction operand"));
  // A closing command address of 0x100000 overflows the send's word field, as in the program-level
  // refusals.
  EXPECT_EQ(tile_to_host_target_instructions(chunks, 0x58000, 0x100000).error(),
            ExchangeError::Schedule("send instruction operand"));
}

// Matches the instructions expected from the host-to-tile test above, so the wrapper tests wrap a
// known body.
Words host_to_tile_instructions() {
  return {setzi_m(8, 25), put_a6, send(1, 3, W(0x58010)), send_off(1, 3, 0), sync(0), ret};
}

TEST(WrapHostOperationTest, TargetAndRequestWrappers) {
  // The body loses its return and sits between two sync(7) words. Around them, register 8 is
  // loaded with 0x600 and put into 0xA0 before, and with 0x640 after, then a single return ends
  // the program.
  const auto target = wrap_host_target_operation(2, host_to_tile_instructions());
  ASSERT_OK(target);
  EXPECT_EQ(*target, (Words{setzi_m(8, 0x600), put_a0, sync(7), setzi_m(8, 25), put_a6,
                            send(1, 3, W(0x58010)), send_off(1, 3, 0), sync(0), sync(7),
                            setzi_m(8, 0x640), put_a0, ret}));

  const auto request = assemble_host_xreq_program(0, 0x58000);
  ASSERT_OK(request);
  // The request wrapper differs from the target wrapper only in opening with sync(15) instead of
  // sync(7).
  const auto xreq = wrap_host_xreq_operation(0, request->instructions);
  ASSERT_OK(xreq);
  EXPECT_EQ(*xreq, (Words{setzi_m(8, 0x600), put_a0, sync(15), send(1, 3, W(0x58000)), sync(7),
                          setzi_m(8, 0x640), put_a0, ret}));

  // The generic wrapper takes its opening sync word as given, here 0x41800001, which is sync(1).
  // For tile 1471 the first value loaded is 0x600 + 61.
  const auto generic = wrap_host_operation(1471, Words{delay(3), ret}, 0x41800001);
  ASSERT_OK(generic);
  EXPECT_EQ(*generic, (Words{setzi_m(8, 0x600 + 61), put_a0, sync(1), delay(3), sync(7),
                             setzi_m(8, 0x640), put_a0, ret}));
}

TEST(WrapHostOperationTest, CombinedWrapperSendsTheRequestAfterTheSetUp) {
  // The request send for 0x58040 is placed after the setzi/put 0xA6 setup and before the
  // operation's own header send.
  const auto combined = wrap_combined_host_operation(2, host_to_tile_instructions(), 0x58040);
  ASSERT_OK(combined);
  EXPECT_EQ(*combined, (Words{setzi_m(8, 0x600), put_a0, sync(15), setzi_m(8, 25), put_a6,
                              send(1, 3, W(0x58040)), send(1, 3, W(0x58010)), send_off(1, 3, 0),
                              sync(0), sync(7), setzi_m(8, 0x640), put_a0, ret}));
}

TEST(WrapHostOperationTest, Refusals) {
  const Words empty;
  const Words no_return{delay(1), sync(0)};
  // A body with no final return is refused before anything else is checked.
  EXPECT_FAILS_WITH(wrap_host_target_operation(2, empty),
                    "exchange schedule is not encodable: host target operation return");
  EXPECT_EQ(wrap_host_xreq_operation(2, no_return).error(),
            ExchangeError::Schedule("host target operation return"));
  // The operation is checked before the tile.
  EXPECT_EQ(wrap_host_target_operation(0x1000, empty).error(),
            ExchangeError::Schedule("host target operation return"));
  // Only once the body ends in a return does the out-of-range tile 0x1000 raise the host packet
  // error.
  EXPECT_EQ(wrap_host_target_operation(0x1000, Words{ret}).error(), ExchangeError::HostPacket());

  EXPECT_EQ(wrap_combined_host_operation(2, empty, 0x58040).error(),
            ExchangeError::Schedule("local host operation return"));
  EXPECT_EQ(wrap_combined_host_operation(2, no_return, 0x58040).error(),
            ExchangeError::Schedule("local host operation return"));
  // The combined wrapper also needs the body to start with the setzi/put setup; a body starting
  // with a delay lacks that prefix.
  EXPECT_EQ(wrap_combined_host_operation(2, Words{delay(1), ret}, 0x58040).error(),
            ExchangeError::Schedule("local host operation prefix"));
  // A request address that is not aligned like 0x58040 is reported as a prefix error, not a host
  // packet error.
  EXPECT_EQ(wrap_combined_host_operation(2, host_to_tile_instructions(), 0x58044).error(),
            ExchangeError::Schedule("local host operation prefix"));
  EXPECT_EQ(wrap_combined_host_operation(0x1000, host_to_tile_instructions(), 0x58040).error(),
            ExchangeError::HostPacket());
  EXPECT_EQ(wrap_combined_host_operation(2, host_to_tile_instructions(), 0x100000).error(),
            ExchangeError::Schedule("send instruction operand"));
}

}  // namespace
}  // namespace zel_exchange
