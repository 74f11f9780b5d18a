/*
 * Tests the host run path. It covers the early refusal of an application without a host call,
 * output images built from host slices, the jitter maximum in nanoseconds, lookup of the
 * completion slot, and the completion handshake against a fake card. The completion tests use a
 * one-tile application whose runtime-completion output points at a fixed tile and address. They
 * set that tile's supervisor state and memory, and hook register reads and writes so the fake card
 * plays the device side of the acknowledgement at the handshake register. finish_host_graph sends
 * acknowledgements; verify_runtime_completion then checks the trap state and the completion word.
 */
#include "zel_runtime/run.hpp"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fake_run_card.hpp"
#include "zel_platform/testing.hpp"

namespace zel_runtime {
namespace {

using testing::FakeRunCardTest;

constexpr std::uint16_t completion_tile = 7;
constexpr std::uint32_t completion_address = 0x58400;
// Register the host writes acknowledgements to. The hooks clear it to model the device consuming
// one, and writes_to counts the host's writes.
constexpr std::uint32_t handshake = 0x3030;

// The smallest application completion checks need: one tile image on completion_tile and a
// runtime-completion output of one u32. Its single slice reads 4 bytes at file offset 0 from
// completion_address on that tile.
zel_package::Application completion_app() {
  zel_package::Application app;
  zel_package::TileImage image;
  image.physical_tile = completion_tile;
  image.diagnostic_address = completion_address;
  app.tiles.push_back(image);
  app.outputs.push_back(zel_package::Binding{
      "runtime-completion", "u32", {1}, {{completion_tile, completion_address, 0, 4}}});
  return app;
}

// The path names no device and the signal mask is compared before and after. So the refusal
// happens before any open, and it leaves the thread's signal mask as it found it.
TEST(RunHostTest, RefusesAnApplicationWithoutHostCallsBeforeTouchingAnything) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const zel_package::Application app;
  // The path names no device: reaching the open would fail differently.
  const auto result = run_host_with_options(app, {}, {}, "/nonexistent/zel", {}, HostRunOptions{});
  EXPECT_FAILS_WITH(result, "application has no generated host graph call");
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  // Every signal number is checked, so any signal left blocked or unblocked by the call fails the
  // test.
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << "signal " << signal;
  }
}

// Call a has slices ending at 0+16=16 and 32+8=40, and call b ends at 24+4=28, so the size is 40.
// An empty exchange gives 0. A slice at 2^64-3 with size 4 would wrap its end, and the error names
// call b and the offset.
TEST(OutputAssemblyTest, OutputSizeIsTheLargestSliceEndOverAllCalls) {
  zel_package::HostExchange exchange;
  EXPECT_EQ(output_size(exchange).value(), 0U);
  exchange.calls.push_back({"a", 0, 1, {}, {{0, 0, 0, 16}, {0, 16, 32, 8}}});
  exchange.calls.push_back({"b", 0, 1, {}, {{0, 0, 24, 4}}});
  EXPECT_EQ(output_size(exchange).value(), 40U);

  exchange.calls.back().outputs.push_back({0, 0, ~std::uint64_t{0} - 2, 4});
  EXPECT_FAILS_WITH(output_size(exchange),
                    "host call b output slice at file offset 18446744073709551613 with size 4 "
                    "overflows");
}

// Output bytes are taken from the image at the same file offsets. Slices cover 0..2 and 4..6, so
// bytes 2 and 3 stay zero. A call with no slices and size 0 yields an empty vector.
TEST(OutputAssemblyTest, CopiesEachSliceAndLeavesGapsZero) {
  const zel_package::HostCall call{"graph", 0, 1, {}, {{0, 0, 0, 2}, {0, 0, 4, 2}}};
  const std::vector<std::uint8_t> image = {1, 2, 3, 4, 5, 6};
  const auto output = assemble_output(call, 6, image);
  ASSERT_OK(output);
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{1, 2, 0, 0, 5, 6}));

  const zel_package::HostCall none{"graph", 0, 1, {}, {}};
  ASSERT_OK(assemble_output(none, 0, image));
  EXPECT_TRUE(assemble_output(none, 0, image)->empty());
}

// The cases fail in turn. First, the end wraps. Second, with output size 8 the end 4+8=12 is past
// the output. Third, with output size 12 the slice fits the output but runs past the 8-byte image.
TEST(OutputAssemblyTest, RejectsSlicesOutsideTheOutputOrTheImage) {
  const std::vector<std::uint8_t> image(8, 0xAB);
  struct Case {
    zel_package::HostSlice slice;
    std::uint64_t size;
    std::string_view message;
  };
  const Case cases[] = {
      {{0, 0, ~std::uint64_t{0}, 1},
       8,
       "host call graph output slice at file offset 18446744073709551615 with size 1 overflows"},
      {{0, 0, 4, 8}, 8, "host call graph output slice ends at 12, beyond the output size 8"},
      {{0, 0, 4, 8},
       12,
       "host call graph output slice ends at 12, beyond its output image of 8 bytes"},
  };
  for (const Case& c : cases) {
    const zel_package::HostCall call{"graph", 0, 1, {}, {c.slice}};
    EXPECT_FAILS_WITH(assemble_output(call, c.size, image), std::string(c.message));
  }
}

// 250 µs becomes 250000 ns. microseconds::max times 1000 does not fit, so the result clamps to
// nanoseconds::max instead of overflowing.
TEST(RunHostTest, JitterMaximumConvertsToNanosecondsAndSaturates) {
  EXPECT_EQ(session_jitter_delay(std::chrono::microseconds(0)), std::chrono::nanoseconds(0));
  EXPECT_EQ(session_jitter_delay(std::chrono::microseconds(250)), std::chrono::nanoseconds(250000));
  EXPECT_EQ(session_jitter_delay(std::chrono::microseconds::max()),
            std::chrono::nanoseconds::max());
}

// A runtime-completion binding with no slices counts as missing. Tile 70000 does not fit 16 bits,
// and the failed integer conversion is returned with its debug text. With a valid tile, the slot
// reports the first slice's tile and address.
TEST(CompletionSlotTest, NeedsACompletionBindingWithATileThatFits16Bits) {
  zel_package::Application app;
  EXPECT_FAILS_WITH(completion_slot(app), "application has no runtime completion binding");
  app.outputs.push_back(zel_package::Binding{"runtime-completion", "u32", {1}, {}});
  EXPECT_FAILS_WITH(completion_slot(app), "application has no runtime completion binding");

  app.outputs.front().slices.push_back({70000, completion_address, 0, 4});
  const auto slot = completion_slot(app);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().debug(), "TryFromIntError(())");

  app.outputs.front().slices.front().tile = completion_tile;
  ASSERT_OK(completion_slot(app));
  EXPECT_EQ(completion_slot(app)->tile, completion_tile);
  EXPECT_EQ(completion_slot(app)->address, completion_address);
}

// Each test gets the application from completion_app and reaches the fake tile's state and memory
// through tile().
class CompletionTest : public FakeRunCardTest {
 protected:
  testing::FakeTile& tile() { return card->tiles[completion_tile]; }
  const zel_package::Application app = completion_app();
};

// Of supervisor states 0 to 3, only 3 counts as reaching the trap.
TEST_F(CompletionTest, CompletionMeansSupervisorStoppedAtItsTrap) {
  const auto device = open_device();
  for (const auto& [state, reached] :
       std::vector<std::pair<std::uint32_t, bool>>{{0, false}, {1, false}, {2, false}, {3, true}}) {
    tile().states[0] = state;
    const auto result = completion_reached(device, completion_tile);
    ASSERT_OK(result);
    EXPECT_EQ(*result, reached) << "state " << state;
  }
}

// The tile is already at its trap with completion word 1, so finishing writes no acknowledgement
// and verification passes.
TEST_F(CompletionTest, AlreadyCompleteWritesNoAcknowledgement) {
  tile().states[0] = 3;
  tile().memory[completion_address] = 1;
  const auto device = open_device();
  ASSERT_OK(finish_host_graph(device, app));
  EXPECT_EQ(card->writes_to(handshake), 0U);
  ASSERT_OK(verify_runtime_completion(device, app));
}

// The hook ignores reads while the register is zero. After the first write it clears the register
// at once. After the second it leaves the register set and moves the tile to state 3 on the third
// read. Exactly two writes show the host notices completion while polling and sends no third
// acknowledgement.
TEST_F(CompletionTest, CompletionDuringTheSecondRoundNeedsNoThirdWrite) {
  // The device consumes each acknowledgement on the next read of the handshake
  // register, and reaches its trap while the host polls after the second.
  int reads_after_second = 0;
  card->on_read = [&](std::uint32_t offset) {
    if (offset != handshake || card->registers[handshake] == 0) {
      return;
    }
    if (card->writes_to(handshake) == 1) {
      card->registers[handshake] = 0;
    } else if (++reads_after_second == 3) {
      tile().states[0] = 3;
    }
  };
  tile().memory[completion_address] = 1;
  const auto device = open_device();
  ASSERT_OK(finish_host_graph(device, app));
  EXPECT_EQ(card->writes_to(handshake), 2U);
  EXPECT_EQ(tile().states[0], 3U);
  ASSERT_OK(verify_runtime_completion(device, app));
}

// Each write of 1 is cleared at once, but the tile stays in state 1. Finishing stops after two
// acknowledgements without error. Verification waits at least completion_deadline, then fails with
// a dump of the HSP registers, supervisor states and tile 7's context, PC and milestone.
TEST_F(CompletionTest, TwoConsumedAcknowledgementsWithoutCompletionFailTheVerification) {
  card->on_write = [&](std::uint32_t offset, std::uint32_t value) {
    if (offset == handshake && value == 1) {
      card->registers[handshake] = 0;
    }
  };
  tile().states[0] = 1;
  card->registers[0x302C] = 0;
  const auto device = open_device();
  ASSERT_OK(finish_host_graph(device, app));
  EXPECT_EQ(card->writes_to(handshake), 2U);

  const auto start = std::chrono::steady_clock::now();
  const auto verified = verify_runtime_completion(device, app);
  EXPECT_GE(std::chrono::steady_clock::now() - start, completion_deadline);
  EXPECT_FAILS_WITH(verified,
                    "host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: "
                    "0=0 [], 1=1 [7], 2=0 [], 3=0 [], errors=0, "
                    R"~(active_contexts=["7:[1, 0, 0, 0, 0, 0, 0]/[]"], pc=["7:0x0"], )~"
                    R"~(milestones=["7:0x0"]; device outputs: )~");
}

// No hook clears the register, so the first acknowledgement is never consumed. Finishing fails at
// its deadline after a single write.
TEST_F(CompletionTest, AnAcknowledgementNeverConsumedFailsAfterTheDeadline) {
  tile().states[0] = 1;
  const auto device = open_device();
  EXPECT_FAILS_WITH(finish_host_graph(device, app),
                    "host graph did not consume its final acknowledgement");
  EXPECT_EQ(card->writes_to(handshake), 1U);
}

// The trap was reached but the completion word is 0, and this is reported apart from a plain
// timeout.
TEST_F(CompletionTest, ATrapWithoutTheCompletionWordIsReported) {
  tile().states[0] = 3;
  tile().memory[completion_address] = 0;
  const auto device = open_device();
  EXPECT_FAILS_WITH(verify_runtime_completion(device, app),
                    "host graph reached its completion trap before storing completion");
}

// A busy tile makes the fake card's read time out. Verification returns that read error rather
// than a completion verdict.
TEST_F(CompletionTest, AFailedCompletionWordReadIsReturned) {
  tile().states[0] = 3;
  tile().busy = true;
  const auto device = open_device();
  EXPECT_FAILS_WITH(verify_runtime_completion(device, app), "device timeout: TDI instruction");
}

// Tile 6000 passes the 16-bit check, but the configuration offset derived from it is refused as
// invalid device data.
TEST_F(CompletionTest, ACompletionTileOutsideTheWindowIsADeviceError) {
  zel_package::Application far = completion_app();
  far.outputs.front().slices.front().tile = 6000;
  const auto device = open_device();
  EXPECT_FAILS_WITH(finish_host_graph(device, far),
                    "invalid device data: configuration offset 0x8dc00");
}

}  // namespace
}  // namespace zel_runtime
