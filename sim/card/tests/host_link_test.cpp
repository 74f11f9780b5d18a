// The host link: a host-to-tile phase and a tile-to-host phase on target tile 2
// (served by request tile 0), each between two acknowledgement syncs, then the
// same phases with one word wrong.

#include <cstring>
#include <functional>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zel_driver/ioctl.hpp"
#include "zel_platform/capture.hpp"

namespace zel_sim_card::testing {
namespace {

// The phase programs lie 0x100 bytes apart, so each can hold at most 64 words.
constexpr std::uint32_t phase0_program = 0x4C400;
constexpr std::uint32_t phase1_program = 0x4C500;
constexpr std::uint32_t follower = 0x4C600;
// Tile 0 keeps its request bitmap at packet_base. The target keeps its host-to-tile headers from
// packet_base + 8, its tile-to-host headers at to_host_packets and its outgoing words at
// payload_address.
constexpr std::uint32_t packet_base = 0x50000;
constexpr std::uint32_t payload_address = 0x50300;
constexpr std::uint32_t close_address = 0x50160;
constexpr std::uint32_t to_host_packets = 0x50400;

// Host page 1 (host offsets 0x1000..0x1FFF) carries the transfers.
constexpr std::uint32_t input_offset = 0x1000;   // 100 bytes: 64 + 36
// The page attached as index 1 starts at host offset 0x1000, so output_offset is byte 0x100 of the
// page.
constexpr std::uint32_t output_offset = 0x1100;  // 16 bytes

// Tile 2 gives route0 0x10000 and route1 0; tile 3 would give 0x18000 and 0x80000000.
std::uint32_t route0(std::uint32_t tile) { return ((tile >> 1) << 16) | ((tile & 1) << 15); }
std::uint32_t route1(std::uint32_t tile) { return (tile & 1) << 31; }

// Every phase enters with 0x600 in special 0xA0 and leaves with 0x640 after sync 7. Body words
// start at index 3, and the failure cases rely on this when they replace words by position.
std::vector<std::uint32_t> wrap(std::uint32_t entry_sync, std::vector<std::uint32_t> body) {
  std::vector<std::uint32_t> program = {setzi_word(8, 0x600), put_word(0xA0, 8),
                                        sync_word(entry_sync)};
  program.insert(program.end(), body.begin(), body.end());
  for (std::uint32_t word : {sync_word(7), setzi_word(8, 0x640), put_word(0xA0, 8), ret_word}) {
    program.push_back(word);
  }
  return program;
}

/// The words of both phases; tests change single words.
struct HostPhases {
  std::uint32_t target = 2;
  // Request tile 0: the bitmap naming tile 2 (position 1).
  std::vector<std::uint32_t> bitmap = {2, 0};
  // Sends the two bitmap words from packet_base. Tile 0 runs this program in both phases and
  // enters on sync 15, while the target enters on sync 7.
  std::vector<std::uint32_t> request_program = wrap(15, {send_word(2, 3, packet_base)});
  // Target: a 64-byte long packet to 0x50100 and a 36-byte short one to 0x50140.
  std::vector<std::uint32_t> to_tile_headers = {
      (0xEC000200 & 0xF3FFFFFF) | route0(2) | 8, route1(2) | ((input_offset >> 6) << 4) | 1,
      0xCC000200 | route0(2) | 10, route1(2) | (((input_offset + 64) >> 2) << 4) | 9};
  // The value 25 in special 0xA6 is the 100 input bytes counted as 4-byte words; 24 is refused.
  std::vector<std::uint32_t> to_tile_program =
      wrap(7, {setzi_word(8, 25), put_word(0xA6, 8), send_word(2, 3, packet_base + 8),
               send_off_word(2, 3), sync_word(0)});
  // Target: 16 bytes from 0x50300 to host offset 0x1100, then the zero-byte read.
  std::vector<std::uint32_t> to_host_headers = {
      0x80000000 | route0(2), route1(2) | ((output_offset >> 2) << 4) | 4,
      0xCC000200 | route0(2) | ((close_address - 0x50000) >> 5), route1(2)};
  // Word 7 is delay 0, and word 8 sends the second header pair, which is the zero-byte read that
  // one failure case removes.
  std::vector<std::uint32_t> to_host_program =
      wrap(7, {setzi_word(8, 1), put_word(0xA6, 8), send_word(2, 3, to_host_packets),
               send_word(4, 3, payload_address), delay_word(0),
               send_word(2, 3, to_host_packets + 8), sync_word(0)});
  // Words every tile runs between the acknowledgement syncs that follow the
  // first phase and precede the second.
  std::vector<std::uint32_t> between_phases;
};

// Computes 0x30 + 7i mod 256, giving 0x30, 0x37, 0x3E and 0x45 first. Since 7 is odd, all 100
// bytes differ and none is zero, so no input word is zero either.
std::uint8_t input_byte(std::size_t i) { return static_cast<std::uint8_t>(0x30 + i * 7); }
std::uint32_t output_word(std::uint32_t k) { return 0xC0DE0000u + k; }

// run_phases swaps this default card for one opened on its own path.
struct HostRun {
  std::unique_ptr<CardHarness> card = std::make_unique<CardHarness>();
  std::unique_ptr<PinnedBuffer> page = std::make_unique<PinnedBuffer>(4096);
  std::vector<bool> consumed;  // each acknowledgement taken
};

HostRun run_phases(const HostPhases& phases, const std::string& path = "sim:v217",
                   const std::function<void(CardHarness&)>& after_boot = {}) {
  HostRun run;
  run.card = std::make_unique<CardHarness>(path);
  CardHarness& card = *run.card;
  TileImage common;
  // Four acknowledgement syncs bracket the two phase calls, one for each acknowledgement written
  // to 0x3030. between_phases runs between the second and the third.
  std::vector<std::uint32_t> code = {msync_word(0), acksync_word(), call_word(10, phase0_program),
                                     acksync_word()};
  code.insert(code.end(), phases.between_phases.begin(), phases.between_phases.end());
  for (const std::uint32_t word :
       {acksync_word(), call_word(10, phase1_program), acksync_word(), setzi_word(1, 1),
        setzi_word(2, completion_word), st32_word(1, 2, 0), trap_word(0)}) {
    code.push_back(word);
  }
  common.put(code_base, code);
  common.put(follower, {sans_word(1), sync_word(1), ret_word});
  // Every tile meets each barrier, so tiles without a role run a phase that only does sans 1, sync
  // 1 and returns.
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    card.images[tile] = common;
    card.images[tile].put(phase0_program, {sans_word(1), sync_word(1), ret_word});
    card.images[tile].put(phase1_program, {sans_word(1), sync_word(1), ret_word});
  }
  TileImage& request = card.images[0];
  request.put(phase0_program, phases.request_program);
  request.put(phase1_program, phases.request_program);
  request.put(packet_base, phases.bitmap);
  TileImage& target = card.images[phases.target];
  target.put(phase0_program, phases.to_tile_program);
  target.put(phase1_program, phases.to_host_program);
  std::vector<std::uint32_t> packets = phases.to_tile_headers;
  // The low field of each host-to-tile header is the tile destination in 32-byte units from
  // 0x50000 (0x100 >> 5 = 8, 0x140 >> 5 = 10). The host offset is in 64-byte units for the long
  // packet and in 4-byte units for the short one. Only the last header keeps bits 0x0C000000.
  target.put(packet_base + 8, packets);
  // The closing header's low field is 0x160 >> 5 = 11, the offset of close_address.
  target.put(to_host_packets, phases.to_host_headers);
  for (std::uint32_t k = 0; k < 4; ++k) {
    target.put(payload_address + 4 * k, {output_word(k)});
  }
  EXPECT_TRUE(card.boot(64));
  // The hook runs before the host page is attached and before any acknowledgement is written, so a
  // test can alter card state that the phases will meet.
  if (after_boot) {
    after_boot(card);
  }

  card.write(0x3044, 0x800);
  zel_driver::AttachBufferData data{1, 4096, reinterpret_cast<std::uint64_t>(run.page->data())};
  EXPECT_TRUE(
      card.ioctl(zel_driver::ioctl::attach_host_buffer, reinterpret_cast<std::uint64_t>(&data)));
  // The input bytes are in place before the first acknowledgement is written.
  for (std::size_t i = 0; i < 100; ++i) {
    run.page->data()[i] = input_byte(i);
  }
  // A write of 1 counts as consumed when 0x3030 reads back 0. A failure in phase 0 leaves only the
  // first acknowledgement taken, and a failure in phase 1 leaves the first three.
  for (int ack = 0; ack < 4; ++ack) {
    card.write(0x3030, 1);
    run.consumed.push_back(card.read(0x3030) == 0);
  }
  return run;
}

TEST(HostLink, MovesBytesBothWays) {
  HostRun run = run_phases(HostPhases{});
  CardHarness& card = *run.card;
  EXPECT_EQ(run.consumed, (std::vector<bool>{true, true, true, true}));
  // 0x50140 is 0x50100 + 64, so the two packets land back to back and read as 25 little-endian
  // words; word 0 is 0x453E3730.
  for (std::uint32_t i = 0; i < 100; i += 4) {
    std::uint32_t expected = 0;
    for (std::uint32_t b = 0; b < 4; ++b) {
      expected |= std::uint32_t{input_byte(i + b)} << (8 * b);
    }
    EXPECT_EQ(card.card().peek_word(2, 0x50100 + i), expected) << i;
  }
  for (std::uint32_t k = 0; k < 4; ++k) {
    std::uint32_t word = 0;
    std::memcpy(&word, run.page->data() + 0x100 + 4 * k, 4);
    EXPECT_EQ(word, output_word(k));
  }
  EXPECT_EQ(card.context_state(2, 0), 3u);
  EXPECT_EQ(card.card().peek_word(2, completion_word), 1u);
  const CardStats stats = card.card().stats();
  EXPECT_EQ(stats.host_to_tile_bytes, 100u);
  EXPECT_EQ(stats.tile_to_host_bytes, 16u);
}

HostPhases fixed_phases() { return HostPhases{}; }

TEST(HostLink, RefusesBrokenTransfers) {
  // Each case expects exactly one refusal with its check string, the named tile stopped with
  // exception 13, and only acks_taken acknowledgements consumed.
  const struct {
    const char* name;
    std::function<void(HostPhases&)> change;
    std::uint32_t stopped_tile;
    std::size_t acks_taken;
    const char* check;
  } cases[] = {
      {"packet without its request bitmap",
       [](HostPhases& p) {
         p.request_program = {sans_word(1), sync_word(1), ret_word};
       },
       2, 1, "request bitmap missing"},
      {"bitmap naming another tile",
       [](HostPhases& p) {
         p.bitmap = {1, 0};
       },
       2, 1, "request bitmap missing"},
      {"bitmap from a tile that serves no request",
       [](HostPhases& p) {
         // The word goes in at index 3, right after the entry sync, so the target itself sends two
         // words from 0x50500 as a request tile would.
         p.to_tile_program.insert(p.to_tile_program.begin() + 3, send_word(2, 3, 0x50500));
       },
       2, 1, "request bitmap"},
      {"route of another tile", [](HostPhases& p) { p.to_tile_headers[0] ^= 1u << 16; }, 2, 1,
       "route"},
      {"word count register", [](HostPhases& p) { p.to_tile_program[3] = setzi_word(8, 24); }, 2, 1,
       "host-to-tile word count register"},
      {"earlier header keeps the last bits",
       [](HostPhases& p) { p.to_tile_headers[0] |= 0x0C000000; }, 2, 1, "host-to-tile sequence"},
      {"last header without the last bits",
       [](HostPhases& p) { p.to_tile_headers[2] &= 0xF3FFFFFF; }, 2, 1, "last host-to-tile header"},
      {"host page not attached",
       [](HostPhases& p) { p.to_tile_headers[1] = route1(2) | ((0x2000 >> 6) << 4) | 1; }, 2, 1,
       "host-to-tile range"},
      {"packet crosses the host page",
       [](HostPhases& p) { p.to_tile_headers[3] = route1(2) | ((0x1FF0u >> 2) << 4) | 9; }, 2, 1,
       "host-to-tile range"},
      {"tile-to-host word count register",
       [](HostPhases& p) { p.to_host_program[3] = setzi_word(8, 4); }, 2, 3,
       "tile-to-host word count register"},
      {"tile-to-host without the zero-byte read",
       [](HostPhases& p) {
         // Both words become delays, which drops the zero-byte read. Phase 0 has already passed,
         // so three acknowledgements are taken.
         p.to_host_program[7] = delay_word(0);
         p.to_host_program[8] = delay_word(0);
       },
       2, 3, "zero-byte read packet"},
      {"host mux of another tile",
       [](HostPhases& p) { p.to_tile_program[0] = setzi_word(8, 0x601); }, 2, 1,
       "host mux of another tile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostPhases phases = fixed_phases();
    c.change(phases);
    // A new capture is made for each case, so refusals from earlier runs are not counted.
    zel_platform::EventCapture capture;
    HostRun run = run_phases(phases);
    const auto refused = capture.with_message("host link refused packet");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("check"), c.check);
    CardHarness& card = *run.card;
    EXPECT_EQ(card.context_state(c.stopped_tile, 0), 3u);
    const auto status = card.status_of(c.stopped_tile, 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status >> 4) & 0xF, 13u);
    std::vector<bool> expected(4, false);
    for (std::size_t i = 0; i < c.acks_taken; ++i) {
      expected[i] = true;
    }
    EXPECT_EQ(run.consumed, expected);
  }
}

TEST(HostLink, RefusesTrafficWhileTheExchangeBuffersAreParked) {
  zel_platform::EventCapture capture;
  HostRun run = run_phases(fixed_phases(), "sim:v217", [](CardHarness& card) {
    // 0x7FFFFFA is xb_control(63), the parked value that restore_exchange_buffers had replaced
    // with id 1.
    card.write(0x19804 + 9 * 0x400, 0x7FFFFFA);  // buffer 9 parked again
  });
  EXPECT_EQ(run.card->context_state(0, 0), 3u);
  const auto refused = capture.with_message("host link refused packet");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].field("check"), "exchange buffers not restored");
}

TEST(HostLink, CorruptWordFaultInvertsOneWord) {
  // Only the first word, at 0x50100, arrives inverted; the one at 0x50104 is intact.
  HostRun run = run_phases(fixed_phases(), "sim:v217?fault=corrupt-host-word");
  std::uint32_t expected = 0;
  for (std::uint32_t b = 0; b < 4; ++b) {
    expected |= std::uint32_t{input_byte(b)} << (8 * b);
  }
  EXPECT_EQ(run.card->card().peek_word(2, 0x50100), ~expected);
  std::uint32_t second = 0;
  for (std::uint32_t b = 0; b < 4; ++b) {
    second |= std::uint32_t{input_byte(4 + b)} << (8 * b);
  }
  EXPECT_EQ(run.card->card().peek_word(2, 0x50104), second);
}

std::uint32_t input_word(std::uint32_t offset) {
  std::uint32_t word = 0;
  for (std::uint32_t b = 0; b < 4; ++b) {
    word |= std::uint32_t{input_byte(offset + b)} << (8 * b);
  }
  return word;
}

// This address lies inside every image's zero padding, so it reads 0 until a copy stores there.
constexpr std::uint32_t copied_word = 0x4C900;

// Copies the first input word to copied_word (clobbers m3 to m5).
std::vector<std::uint32_t> copy_first_input_word() {
  return {setzi_word(3, 0x50100), ld32_word(4, 3, 0), setzi_word(5, copied_word),
          st32_word(4, 5, 0)};
}

/// Inserts words into a wrapped phase program after its sync 0, before it
/// returns (and so before the next barrier).
void append_to_phase(std::vector<std::uint32_t>& program, std::span<const std::uint32_t> words) {
  // The words go in before the final ret, which places them after the phase's sync 7 and the 0xA0
  // reset.
  program.insert(program.end() - 1, words.begin(), words.end());
}

TEST(HostLink, HostBytesAreSureToHaveLandedOnlyAfterTheNextBarrier) {
  for (const char* path : {"sim:v217", "sim:v217?seed=1", "sim:v217?seed=2", "sim:v217?seed=3"}) {
    SCOPED_TRACE(path);
    HostPhases without_barrier = fixed_phases();
    append_to_phase(without_barrier.to_tile_program, copy_first_input_word());
    // When the copy runs inside phase 0, the word is read before the host bytes land, on every
    // seed listed.
    HostRun early = run_phases(without_barrier, path);
    EXPECT_EQ(early.consumed, (std::vector<bool>{true, true, true, true}));
    EXPECT_NE(early.card->card().peek_word(2, copied_word), input_word(0));
    // The bytes did land, later than the program read them.
    EXPECT_EQ(early.card->card().peek_word(2, 0x50100), input_word(0));

    HostPhases with_barrier = fixed_phases();
    // Run between the acknowledgement syncs that follow phase 0, the copy sees the landed word.
    with_barrier.between_phases = copy_first_input_word();
    HostRun after = run_phases(with_barrier, path);
    EXPECT_EQ(after.consumed, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(after.card->card().peek_word(2, copied_word), input_word(0));
  }
}

TEST(HostLink, TheSeedPicksWhenHostBytesLand) {
  // The target polls its first input word and counts the reads until it lands.
  namespace isa = zel_sim::isa;
  // m6 counts passes: each pass adds 1, loads the first input word and branches back while it is
  // zero, and the count is then stored at copied_word. Word 0 is 0x453E3730, so the loop ends once
  // it lands.
  const std::vector<std::uint32_t> poll = {
      setzi_word(3, 0x50100),
      setzi_word(6, 0),
      encode({.op = isa::Op::addi, .rd = 6, .ra = 6, .imm = 1}),
      ld32_word(4, 3, 0),
      encode({.op = isa::Op::bz, .ra = 4, .offset = -8}),
      setzi_word(5, copied_word),
      st32_word(6, 5, 0)};
  auto reads_until_landed = [&](const std::string& path) {
    HostPhases phases = fixed_phases();
    append_to_phase(phases.to_tile_program, poll);
    HostRun run = run_phases(phases, path);
    EXPECT_EQ(run.consumed, (std::vector<bool>{true, true, true, true}));
    return run.card->card().peek_word(2, copied_word);
  };
  // Each seed must need more than one read and repeat its own count. At least two of the three
  // seeds must differ, and the default path must also repeat.
  std::set<std::uint32_t> counts;
  for (const char* path : {"sim:v217?seed=1", "sim:v217?seed=2", "sim:v217?seed=3"}) {
    SCOPED_TRACE(path);
    const std::uint32_t reads = reads_until_landed(path);
    EXPECT_GT(reads, 1u);
    EXPECT_EQ(reads_until_landed(path), reads);
    counts.insert(reads);
  }
  EXPECT_GT(counts.size(), 1u);
  EXPECT_EQ(reads_until_landed("sim:v217"), reads_until_landed("sim:v217"));
}

TEST(HostLink, StuckAcknowledgementIsNeverConsumed) {
  HostRun run = run_phases(fixed_phases(), "sim:v217?fault=ack-stuck");
  // With the acknowledgement stuck, no write reads back 0, and tile 2 stays in state 1.
  EXPECT_EQ(run.consumed, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(run.card->context_state(2, 0), 1u);
}

TEST(HostLink, StopTileFaultStopsTheTileAtItsFirstAcknowledgement) {
  HostRun run = run_phases(fixed_phases(), "sim:v217?fault=stop-tile:5:9");
  EXPECT_EQ(run.consumed, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(run.card->context_state(5, 0), 3u);
  const auto status = run.card->status_of(5, 0);
  ASSERT_TRUE(status.has_value());
  // 9 << 4 is 0x90, which is exception field 9 with every other status bit clear.
  EXPECT_EQ(*status, 9u << 4);
}

}  // namespace
}  // namespace zel_sim_card::testing
