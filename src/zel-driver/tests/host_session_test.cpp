/*
 * Tests HostSession against the recording fake card: page layout inside one storage arena, the
 * start-up rendezvous, moving inputs, command word and outputs through pages, validation before
 * any memory is touched, attach and detach order, seeded write jitter, and phase timeouts.
 * protocol builds a three-page exchange with one call, "graph". The fixture's write hook plays the
 * device side by clearing the acknowledgement registers. Most tests create a session, start it,
 * and then compare the card's access and ioctl logs with exact expected sequences.
 */
#include "zel_driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fake_port.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"

namespace zel_driver {
namespace {

using testing::Access;
using testing::OpenDeviceTest;
using zel_package::HostCall;
using zel_package::HostExchange;
using zel_package::HostSlice;
using namespace std::chrono_literals;

// Queried at run time because the expected page offsets depend on the host's real page size.
const std::uint64_t system_page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

/// Pages 0 (command), 1 (inputs) and 2 (outputs) of 4096 bytes; call "graph"
/// takes 8 input bytes in two slices and gives 12 output bytes in two slices
/// with a gap.
HostExchange protocol(std::uint32_t phases = 1) {
  HostExchange exchange;
  exchange.startup_mark = 23;
  exchange.command_page = 0;
  exchange.command_offset = 0;
  exchange.pages = {{0, 4096}, {1, 4096}, {2, 4096}};
  exchange.attach_order = {0, 1, 2};
  HostCall call;
  call.name = "graph";
  call.command = 0xC0DE0001;
  call.phases = phases;
  // Slices read as page, offset in page, offset in the call's byte buffer and length: input bytes
  // 0..3 go to page 1 at 16 and bytes 4..7 go to page 1 at 100.
  call.inputs = {HostSlice{1, 16, 0, 4}, HostSlice{1, 100, 4, 4}};
  // The outputs cover buffer bytes 0..3 and 8..11, so bytes 4..7 form a gap and the output is 12
  // bytes long.
  call.outputs = {HostSlice{2, 0, 0, 4}, HostSlice{2, 64, 8, 4}};
  exchange.calls = {call};
  return exchange;
}

class HostSessionTest : public OpenDeviceTest {
 protected:
  void SetUp() override {
    OpenDeviceTest::SetUp();
    // The fake device consumes every acknowledgement unless told to hold one.
    card->on_write = [this](std::uint32_t offset, std::uint32_t value) {
      if (offset == 0x3030 && value == 1) {
        ++acknowledgements;
        // The counter is at least 1 when this comparison runs, so the default hold of 0 never
        // matches and nothing is held.
        if (acknowledgements != hold_acknowledgement) {
          card->registers[offset] = 0;
        }
      }
      if (offset == 0x302C && value == 1) {
        card->registers[offset] = 0;
      }
    };
  }

  HostSession session(HostExchange exchange = protocol()) {
    auto created = HostSession::create(device(), std::move(exchange));
    EXPECT_OK(created);
    return std::move(*created);
  }

  std::vector<std::uint32_t> detached_indices() const {
    std::vector<std::uint32_t> out;
    for (const auto& call : card->ioctls) {
      // The detach argument is the page index itself, and the indices are collected in call order
      // so tests can check the order of detaches.
      if (call.request == ioctl::detach_host_buffer) {
        out.push_back(static_cast<std::uint32_t>(call.argument));
      }
    }
    return out;
  }

  std::size_t acknowledgements = 0;
  std::size_t hold_acknowledgement = 0;
};

TEST_F(HostSessionTest, PagesAreLaidOutOnSystemPageBoundaries) {
  HostExchange exchange;
  // With 4096-byte pages, index 5 sits at 0, 6 at 4096, 7 at 8192 because 100 rounds up to a whole
  // page, and the second 5 at 12288, so storage is 12296 bytes.
  exchange.pages = {{5, 4096}, {6, 100}, {7, 4096}, {5, 8}};
  const HostSession s = session(exchange);
  const HostPageMap& pages = s.pages();
  ASSERT_EQ(pages.size(), 3U);
  // The repeated index keeps the later range; the earlier one still took space.
  const std::uint64_t after_first = std::max<std::uint64_t>(4096, system_page);
  EXPECT_EQ(pages.at(6), (HostPageRange{after_first, 100}));
  EXPECT_EQ(pages.at(7), (HostPageRange{after_first + system_page, 4096}));
  EXPECT_EQ(pages.at(5).size, 8U);
  EXPECT_EQ(pages.at(5).offset % system_page, 0U);
  EXPECT_EQ(s.storage().size(), pages.at(5).offset + 8);

  const HostSession empty = session(HostExchange{});
  // An exchange with no pages still gets a one-byte arena.
  EXPECT_EQ(empty.storage().size(), 1U);
  EXPECT_TRUE(empty.pages().empty());
}

TEST_F(HostSessionTest, OversizedArenaIsRefused) {
  HostExchange exchange;
  // Either ordering of a near-maximal size must be caught as overflow rather than wrap to a small
  // arena.
  exchange.pages = {{0, 4096}, {1, ~std::uint64_t{0} - 10}};
  EXPECT_FAILS_WITH(HostSession::create(device(), exchange),
                    "invalid device data: host page arena is too large");
  exchange.pages = {{0, ~std::uint64_t{0} - 10}, {1, 1}};
  EXPECT_FAILS_WITH(HostSession::create(device(), exchange),
                    "invalid device data: host page arena is too large");
}

TEST_F(HostSessionTest, StartPerformsTheRendezvous) {
  HostSession s = session();
  zel_platform::EventCapture capture;
  ASSERT_OK(s.start());
  EXPECT_EQ(s.attached_pages(), (std::vector<std::uint32_t>{0, 1, 2}));
  // Exact order of register writes expected from the rendezvous, ending with the acknowledgement
  // on 0x3030.
  EXPECT_EQ(card->writes(), (std::vector<Access>{{true, 0x3044, 0x800},
                                                 {true, 0x302C, 1},
                                                 {true, 0x3044, 0x800},
                                                 {true, 0x3044, 0x800},
                                                 {true, 0x3044, 0x800},
                                                 {true, 0x3030, 1}}));
  // Every stale attachment is cleared first, and then one attach follows per page in attach_order.
  EXPECT_EQ(card->ioctl_requests(),
            (std::vector<std::uint64_t>{ioctl::detach_all_host_buffers, ioctl::attach_host_buffer,
                                        ioctl::attach_host_buffer, ioctl::attach_host_buffer}));
  ASSERT_EQ(card->attached.size(), 3U);
  // The driver is handed the address of the page's own slice of the session storage, not a copy.
  EXPECT_EQ(card->attached[1].first,
            reinterpret_cast<std::uintptr_t>(s.storage().data() + s.pages().at(1).offset));
  EXPECT_EQ(card->attached[1].second, 4096U);
  EXPECT_EQ(capture.with_message("starting host exchange session")[0].field("startup_mark"), "23");
  EXPECT_EQ(capture.with_message("attaching host exchange pages")[0].field("pages"), "3");
  EXPECT_EQ(capture.with_message("host exchange session started").size(), 1U);
}

TEST_F(HostSessionTest, CallMovesInputsCommandAndOutputs) {
  HostSession s = session(protocol(3));
  ASSERT_OK(s.start());
  // Clearing the logs and counter leaves only the call's own accesses.
  card->accesses.clear();
  acknowledgements = 0;
  zel_platform::EventCapture capture;
  const std::vector<std::uint8_t> input{1, 2, 3, 4, 5, 6, 7, 8};
  const auto call = s.invoke_deferred("graph", input);
  ASSERT_OK(call);
  EXPECT_EQ(call->name, "graph");
  const std::uint8_t* storage = s.storage().data();
  const std::uint8_t* in_page = storage + s.pages().at(1).offset;
  EXPECT_EQ(std::vector<std::uint8_t>(in_page + 16, in_page + 20),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<std::uint8_t>(in_page + 100, in_page + 104),
            (std::vector<std::uint8_t>{5, 6, 7, 8}));
  const std::uint8_t* command = storage + s.pages().at(0).offset;
  // The command word 0xC0DE0001 is stored little-endian at the command offset, giving 01 00 DE C0.
  EXPECT_EQ(std::vector<std::uint8_t>(command, command + 4),
            (std::vector<std::uint8_t>{0x01, 0x00, 0xDE, 0xC0}));
  // Three phases: wait, acknowledge, wait each.
  EXPECT_EQ(acknowledgements, 3U);
  std::vector<Access> handshake;
  for (const Access& access : card->accesses) {
    if (access.offset == 0x3030) {
      handshake.push_back(access);
    }
  }
  // Each phase reads 0x3030 as 0, writes 1, and then reads 0 twice because the fake cleared it at
  // once.
  const std::vector<Access> phase{
      {false, 0x3030, 0}, {true, 0x3030, 1}, {false, 0x3030, 0}, {false, 0x3030, 0}};
  std::vector<Access> expected;
  for (int p = 0; p < 3; ++p) {
    expected.insert(expected.end(), phase.begin(), phase.end());
  }
  EXPECT_EQ(handshake, expected);
  const auto invoking = capture.with_message("invoking host exchange call");
  ASSERT_EQ(invoking.size(), 1U);
  EXPECT_EQ(invoking[0].field("call"), "graph");
  EXPECT_EQ(invoking[0].field("command"), std::to_string(0xC0DE0001U));
  EXPECT_EQ(invoking[0].field("phases"), "3");

  // The device writes the first output slice only.
  std::uint8_t* out_page = s.storage().data() + s.pages().at(2).offset;
  // Stands for the device filling only the first output slice.
  std::fill(out_page, out_page + 4, 0x11);
  const auto output = s.collect(*call);
  ASSERT_OK(output);
  // Bytes 0..3 come from the device's write, the gap stays 0, and bytes 8..11 keep the 0xA5 fill
  // left in the untouched slice.
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0xA5, 0xA5,
                                                0xA5, 0xA5}));
}

TEST_F(HostSessionTest, EventsCarryTheirLevelTargetAndFieldsInOrder) {
  HostSession s = session(protocol(1));
  s.set_write_jitter(3, 1us);
  zel_platform::EventCapture capture;
  ASSERT_OK(s.start());
  ASSERT_OK(s.invoke_deferred("graph", std::vector<std::uint8_t>(8)));
  using zel_platform::Level;
  testing::expect_event_shapes(
      capture, {{"starting host exchange session", Level::Info, {"startup_mark"}},
                {"attaching host exchange pages", Level::Info, {"pages"}},
                {"host exchange session started", Level::Info, {}},
                {"invoking host exchange call", Level::Info, {"call", "command", "phases"}},
                {"delaying host synchronization write", Level::Trace, {"delay_micros"}}});
  std::vector<std::string> steps;
  for (const auto& event : capture.events()) {
    // The HSP mark wait events are dropped so the list holds only the ordered steps.
    if (event.message != "waiting for HSP mark" && event.message != "observed HSP mark") {
      steps.push_back(event.message);
    }
  }
  // The jitter comes before the start-up mark, before the start-up
  // acknowledgement and before the phase's acknowledgement.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "starting host exchange session", "delaying host synchronization write",
                       "attaching host exchange pages", "delaying host synchronization write",
                       "host exchange session started", "invoking host exchange call",
                       "delaying host synchronization write"}));
}

TEST_F(HostSessionTest, InputLengthMustMatch) {
  HostSession s = session();
  ASSERT_OK(s.start());
  // The expected length is the sum of the input slice lengths, 4 + 4 = 8.
  EXPECT_FAILS_WITH(s.invoke_deferred("graph", std::vector<std::uint8_t>(7)),
                    "invalid device data: graph expects 8 bytes");
  EXPECT_FAILS_WITH(s.invoke_deferred("other", {}), "invalid device data: unknown host call other");
  HostExchange no_inputs = protocol();
  no_inputs.calls[0].inputs.clear();
  HostSession t = session(no_inputs);
  // A call with no input slices accepts only an empty buffer.
  EXPECT_FAILS_WITH(t.prepare("graph", std::vector<std::uint8_t>(1)),
                    "invalid device data: graph expects 0 bytes");
  EXPECT_OK(t.prepare("graph", {}));
}

TEST_F(HostSessionTest, InvokeBeforeStartIsRefused) {
  HostSession s = session();
  EXPECT_FAILS_WITH(s.invoke_deferred("graph", std::vector<std::uint8_t>(8)),
                    "invalid device data: host session not attached");
  // With zero phases and nothing to attach, an unstarted session may invoke the call, and no
  // handshake takes place.
  HostExchange unattached = protocol(0);
  unattached.attach_order.clear();
  HostSession t = session(unattached);
  EXPECT_OK(t.invoke_deferred("graph", std::vector<std::uint8_t>(8)));
  EXPECT_EQ(acknowledgements, 0U);  // zero phases: no handshake
}

TEST_F(HostSessionTest, MissingPagesAreReported) {
  HostExchange exchange = protocol();
  exchange.calls[0].inputs[1].page = 9;
  HostSession s = session(exchange);
  EXPECT_FAILS_WITH(s.prepare("graph", std::vector<std::uint8_t>(8)),
                    "invalid device data: missing input page");
  // Refused before anything was copied.
  const std::uint8_t* in_page = s.storage().data() + s.pages().at(1).offset;
  // The first slice's page byte is still 0, so validation ran before any copying.
  EXPECT_EQ(in_page[16], 0);

  exchange = protocol();
  exchange.calls[0].outputs[0].page = 9;
  HostSession t = session(exchange);
  EXPECT_FAILS_WITH(t.prepare("graph", std::vector<std::uint8_t>(8)),
                    "invalid device data: missing output page");
  // collect checks output pages on its own as well, not only through prepare.
  EXPECT_FAILS_WITH(t.collect(exchange.calls[0]), "invalid device data: missing output page");

  exchange = protocol();
  exchange.command_page = 9;
  HostSession u = session(exchange);
  EXPECT_FAILS_WITH(u.prepare("graph", std::vector<std::uint8_t>(8)),
                    "invalid device data: missing command page");
}

TEST_F(HostSessionTest, SlicesOutsideTheirPageAreRefusedBeforeTouchingMemory) {
  struct Case {
    HostSlice slice;
    bool input;
    const char* failure;
  };
  const std::uint64_t huge = ~std::uint64_t{0};
  // Cases in order: 4090 + 8 passes the end of page 1, a page offset that overflows, a buffer
  // offset that overflows, 4093 + 4 passes the end of page 2, and an output buffer offset that
  // overflows.
  const std::vector<Case> cases{
      {{1, 4090, 0, 8}, true, "invalid device data: host slice outside page 1"},
      {{1, huge, 0, 2}, true, "invalid device data: host slice outside page 1"},
      {{1, 0, huge, 2}, true, "invalid device data: host slice file range overflows"},
      {{2, 4093, 0, 4}, false, "invalid device data: host slice outside page 2"},
      {{2, 0, huge - 1, 4}, false, "invalid device data: host slice file range overflows"},
  };
  for (const Case& c : cases) {
    HostExchange exchange = protocol();
    HostCall& call = exchange.calls[0];
    (c.input ? call.inputs : call.outputs).push_back(c.slice);
    HostSession s = session(exchange);
    const auto storage = s.storage().bytes_mut();
    if (c.input) {
      EXPECT_FAILS_WITH(copy_input(storage, s.pages(), call, std::vector<std::uint8_t>(8, 1)),
                        c.failure);
    } else {
      EXPECT_FAILS_WITH(poison_output(storage, s.pages(), call), c.failure);
      EXPECT_FAILS_WITH(copy_output(storage, s.pages(), call), c.failure);
    }
    const auto bytes = s.storage().bytes_mut();
    // Zero storage after every failure shows that neither copying nor poisoning began.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; }));
  }
  HostExchange exchange = protocol();
  // A 4-byte command word at 4093 runs past 4096.
  exchange.command_offset = 4093;
  HostSession s = session(exchange);
  EXPECT_FAILS_WITH(s.prepare("graph", std::vector<std::uint8_t>(8)),
                    "invalid device data: command word outside command page");
}

TEST_F(HostSessionTest, FailedAttachDetachesWhatItAttached) {
  std::optional<HostSession> s(session());
  // Only the attach of page 2 fails; other requests fall through to the fake's default handling.
  card->on_ioctl =
      [&](std::uint64_t request,
          std::uint64_t argument) -> std::optional<std::expected<void, zel_platform::OsError>> {
    if (request == ioctl::attach_host_buffer &&
        reinterpret_cast<const AttachBufferData*>(argument)->index == 2) {
      return std::unexpected(zel_platform::OsError{ENOMEM});
    }
    return std::nullopt;
  };
  EXPECT_FAILS_WITH(s->attach(), "attach host buffer: Cannot allocate memory (os error 12)");
  EXPECT_TRUE(s->attached_pages().empty());
  // Pages 0 and 1 were attached before the failure and are detached in reverse order.
  EXPECT_EQ(detached_indices(), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(card->attached.empty());
  // Nothing is left listed, so destroying the session detaches nothing more.
  s.reset();
  EXPECT_EQ(detached_indices(), (std::vector<std::uint32_t>{1, 0}));
}

TEST_F(HostSessionTest, AttachingAgainListsEachPageOnce) {
  HostSession s = session();
  ASSERT_OK(s.attach());
  const std::vector<std::uint32_t> first = s.attached_pages();
  ASSERT_OK(s.attach());
  // A second attach must not list any page twice or attach more buffers than there are pages.
  EXPECT_EQ(s.attached_pages(), first);
  EXPECT_EQ(card->attached.size(), first.size());
}

TEST_F(HostSessionTest, MissingAttachPageLeavesPagesToDestruction) {
  {
    HostExchange exchange = protocol();
    exchange.attach_order = {0, 1, 99, 2};
    HostSession s = session(exchange);
    EXPECT_FAILS_WITH(s.attach(), "invalid device data: missing host page 99");
    // The missing page stops attaching, but pages already attached stay listed and are not
    // detached here.
    EXPECT_EQ(s.attached_pages(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(detached_indices().empty());
  }
  // Leaving the scope destroys the session, which detaches the listed pages last first.
  EXPECT_EQ(detached_indices(), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(card->attached.empty());
}

TEST_F(HostSessionTest, DestructionDetachesLastFirst) {
  {
    HostSession s = session();
    ASSERT_OK(s.start());
    // Only one of the two sessions detaches, so each page appears once in the log.
    HostSession moved = std::move(s);
  }
  EXPECT_EQ(detached_indices(), (std::vector<std::uint32_t>{2, 1, 0}));
}

TEST_F(HostSessionTest, WriteJitterIsSeededAndCanBeSwitchedOff) {
  HostSession s = session();
  zel_platform::EventCapture capture;
  // Jitter below one microsecond still counts as on, and every delay it draws rounds to 0 µs.
  s.set_write_jitter(7, 500ns);  // below one microsecond: on, with 0 µs delays
  ASSERT_TRUE(s.write_jitter().has_value());
  s.delay_host_write();
  s.delay_host_write();
  auto delays = capture.with_message("delaying host synchronization write");
  ASSERT_EQ(delays.size(), 2U);
  EXPECT_EQ(delays[0].field("delay_micros"), "0");

  auto sequence = [&](std::uint64_t seed) {
    capture.clear();
    s.set_write_jitter(seed, 3us);
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
      s.delay_host_write();
    }
    for (const auto& event : capture.with_message("delaying host synchronization write")) {
      out.push_back(*event.field("delay_micros"));
      EXPECT_LE(std::stoi(out.back()), 3);
    }
    return out;
  };
  // The same seed must give the same delays, each at most the 3 µs bound.
  EXPECT_EQ(sequence(42), sequence(42));

  // A zero bound turns jitter off, so no delay events follow.
  s.set_write_jitter(42, 0ns);
  EXPECT_FALSE(s.write_jitter().has_value());
  capture.clear();
  s.delay_host_write();
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(HostSessionTest, PhaseWaitThatExpiresNamesTheCallAndPhase) {
  HostSession s = session(protocol(3));
  ASSERT_OK(s.start());
  // Start used one acknowledgement; phase 0's is +1 and is consumed, phase 1's is +2 and is held,
  // so the wait for 0 sees 1 and the error names phase 1/3.
  hold_acknowledgement = acknowledgements + 2;  // the device never takes phase 1's
  EXPECT_FAILS_WITH(s.invoke_deferred("graph", std::vector<std::uint8_t>(8)),
                    "device timeout: host call graph phase 1/3: device timeout: HSP register "
                    "0x3030: expected 0, observed 1");
}

}  // namespace
}  // namespace zel_driver
