// The end-to-end program's own pieces: knobs, payload, byte checks and the
// choice of scenario.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zel_exchange/topology.hpp"
#include "zel_host_e2e/files.hpp"
#include "zel_host_e2e/knobs.hpp"
#include "zel_host_e2e/scenario.hpp"
#include "zel_host_e2e/transfer_check.hpp"
#include "zel_package/format.hpp"
#include "zel_platform/testing.hpp"

namespace zel_host_e2e {
namespace {

// Every environment variable the tests read or set, TMPDIR included because scratch_directory
// reads it. The fixture unsets each one so the caller's environment cannot shift defaults and one
// test's values cannot reach the next.
constexpr const char* knob_names[] = {
    "ZEL_HOST_TEST_BYTES",
    "ZEL_HOST_TEST_EXCHANGE",
    "ZEL_HOST_TEST_REMOTE_D2H",
    "ZEL_HOST_TEST_OUTPUTS",
    "ZEL_HOST_TEST_TILES",
    "ZEL_HOST_TEST_D2H_ONLY",
    "ZEL_HOST_TEST_INITIALIZED_EXCHANGE",
    "ZEL_HOST_TEST_COMPUTE_RELAY",
    "ZEL_HOST_TEST_TILE",
    "ZEL_HOST_TEST_ADDRESS",
    "ZEL_STACK_TRACE_MILESTONES",
    "ZEL_STACK_TRAP_AFTER_RECEIVE",
    "ZEL_E2E_TEST_REQUIRED",
    "TMPDIR",
};

// ScenarioTest derives from this fixture, so scenario tests also start with no knob set. That
// matters because build_scenario reads ZEL_HOST_TEST_ADDRESS.
class KnobTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : knob_names) {
      ::unsetenv(name);
    }
  }
  // The overwrite flag of 1 lets a later set in the same test replace an earlier value.
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

// Parsing is strict: a leading plus is accepted, but whitespace, a hex prefix, a minus sign, a
// bare sign and empty text are refused. 4294967295 is the largest u32, so one more overflows. Each
// error names the knob.
TEST_F(KnobTest, DecimalKnobsAcceptOnlyPlainUnsignedNumbers) {
  struct Case {
    std::string_view text;
    std::expected<std::uint32_t, std::string> expected;
  };
  // Builds the full expected error: the knob name, the fixed wording, then the parser's reason.
  const auto error = [](std::string_view reason) {
    return std::unexpected(fmt::format("ZEL_HOST_TEST_BYTES must be an integer: {}", reason));
  };
  const Case cases[] = {
      {"64", 64},
      {"+64", 64},
      {"4294967295", 4294967295U},
      {"", error("cannot parse integer from empty string")},
      {" 64", error("invalid digit found in string")},
      {"64 ", error("invalid digit found in string")},
      {"0x40", error("invalid digit found in string")},
      {"-1", error("invalid digit found in string")},
      {"+", error("invalid digit found in string")},
      {"4294967296", error("number too large to fit in target type")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_u32_knob("ZEL_HOST_TEST_BYTES", c.text), c.expected) << c.text;
  }
  // The u16 parser has the same message shape; 65536 is one past the u16 maximum.
  EXPECT_EQ(parse_u16_knob("ZEL_HOST_TEST_TILE", "65536"),
            std::unexpected(std::string(
                "ZEL_HOST_TEST_TILE must be an integer: number too large to fit in target type")));
}

// The text is split at each comma and each element is parsed on its own. A space after a comma, an
// empty field from a doubled, leading or trailing comma, an empty list, and a value above u16 all
// fail with the same prefix.
TEST_F(KnobTest, TileListsSplitAtEveryCommaWithoutTrimming) {
  EXPECT_EQ(parse_tile_list("3,5,1471"), (std::vector<std::uint16_t>{3, 5, 1471}));
  EXPECT_EQ(parse_tile_list("+7"), (std::vector<std::uint16_t>{7}));
  for (const std::string_view text : {"3, 5", "3,,5", "3,5,", ",3", "", "70000"}) {
    const auto tiles = parse_tile_list(text);
    ASSERT_FALSE(tiles.has_value()) << text;
    EXPECT_THAT(tiles.error(), ::testing::StartsWith("ZEL_HOST_TEST_TILES must contain integers: "))
        << text;
  }
}

// With every knob cleared, read_knobs still succeeds. Every field then holds its default: 64
// bytes, one output, all flags off, no tile list and host tile 0.
TEST_F(KnobTest, DefaultsDescribeTheDirectTransferOfSixtyFourBytes) {
  const auto knobs = read_knobs();
  ASSERT_TRUE(knobs.has_value()) << knobs.error();
  EXPECT_EQ(knobs->transfer_bytes, 64U);
  EXPECT_EQ(knobs->output_count, 1U);
  EXPECT_FALSE(knobs->exchange || knobs->remote_d2h || knobs->d2h_only ||
               knobs->initialized_exchange || knobs->compute_relay);
  EXPECT_FALSE(knobs->host_tiles.has_value());
  EXPECT_EQ(knobs->host_tile, 0U);
  EXPECT_FALSE(knobs->exchange_checked());
}

// A flag counts when its variable is present at all, so an empty value and "0" both turn it on.
// Enabling remote read-back moves the default host tile from 0 to 1.
TEST_F(KnobTest, FlagsCountWhateverTheirValueAndRemoteReadBackDefaultsToTile1) {
  set("ZEL_HOST_TEST_EXCHANGE", "");
  set("ZEL_HOST_TEST_REMOTE_D2H", "0");
  const auto knobs = read_knobs();
  ASSERT_TRUE(knobs.has_value()) << knobs.error();
  EXPECT_TRUE(knobs->exchange);
  EXPECT_TRUE(knobs->remote_d2h);
  EXPECT_EQ(knobs->host_tile, 1U);
  EXPECT_TRUE(knobs->exchange_checked());
}

// read_knobs reads the tile list, then the output count, then the host tile, and stops at the
// first error. Each step here removes the earliest fault to expose the next one.
TEST_F(KnobTest, KnobErrorsComeInReadingOrder) {
  // A bad tile list is reported before the zero output count.
  set("ZEL_HOST_TEST_OUTPUTS", "0");
  set("ZEL_HOST_TEST_TILES", "1,,2");
  set("ZEL_HOST_TEST_TILE", "x");
  EXPECT_EQ(read_knobs().error(),
            "ZEL_HOST_TEST_TILES must contain integers: cannot parse integer from empty string");
  ::unsetenv("ZEL_HOST_TEST_TILES");
  // The zero output count is reported before the bad host tile.
  EXPECT_EQ(read_knobs().error(), "ZEL_HOST_TEST_OUTPUTS must be nonzero");
  set("ZEL_HOST_TEST_OUTPUTS", "2");
  EXPECT_EQ(read_knobs().error(),
            "ZEL_HOST_TEST_TILE must be an integer: invalid digit found in string");
  ::unsetenv("ZEL_HOST_TEST_TILE");
  // With outputs set to 2 and every single knob valid, reading succeeds. The next step turns on
  // remote read-back to reach the cross-knob check.
  ASSERT_TRUE(read_knobs().has_value());
  set("ZEL_HOST_TEST_REMOTE_D2H", "");
  // Two output slices together with remote read-back are refused only after every knob has parsed.
  EXPECT_EQ(read_knobs().error(),
            "multiple output slices are only supported by the direct host test");
}

// Invalid UTF-8 in a numeric knob is treated as unset rather than as an error, so the defaults
// remain. A flag only needs the variable to be present.
TEST_F(KnobTest, InvalidUtf8CountsAsAbsentForNumbersButSetsFlags) {
  set("ZEL_HOST_TEST_BYTES", "\xff");
  set("ZEL_HOST_TEST_TILES", "\xff");
  set("ZEL_HOST_TEST_D2H_ONLY", "\xff");
  const auto knobs = read_knobs();
  ASSERT_TRUE(knobs.has_value()) << knobs.error();
  EXPECT_EQ(knobs->transfer_bytes, 64U);
  EXPECT_FALSE(knobs->host_tiles.has_value());
  EXPECT_TRUE(knobs->d2h_only);
}

// Each present stack variable becomes a "-D" define named after it, whatever its value. The result
// comes in the order shown, not the order the variables were set.
TEST_F(KnobTest, StaticRuntimeFlagsNameThePresentVariables) {
  EXPECT_TRUE(static_runtime_flags().empty());
  set("ZEL_STACK_TRAP_AFTER_RECEIVE", "");
  set("ZEL_STACK_TRACE_MILESTONES", "no");
  EXPECT_EQ(static_runtime_flags(), (std::vector<std::string>{"-DZEL_STACK_TRACE_MILESTONES",
                                                              "-DZEL_STACK_TRAP_AFTER_RECEIVE"}));
  // A default Knobs built in code, not read from the environment, so only the exchange flag
  // differs between the two checks.
  Knobs knobs;
  EXPECT_FALSE(diagnostic_bindings_requested(knobs));
  knobs.exchange = true;
  EXPECT_TRUE(diagnostic_bindings_requested(knobs));
}

// required_env returns the value when it is valid UTF-8. A value that is not valid UTF-8 is
// handled like an absent one: the process exits with code 101 and names the variable.
TEST_F(KnobTest, RequiredVariablesStopTheProgramWhenMissing) {
  set("ZEL_E2E_TEST_REQUIRED", "/sdk");
  EXPECT_EQ(required_env("ZEL_E2E_TEST_REQUIRED"), "/sdk");
  set("ZEL_E2E_TEST_REQUIRED", "\xc3");
  EXPECT_EXIT((void)required_env("ZEL_E2E_TEST_REQUIRED"), ::testing::ExitedWithCode(101),
              "ZEL_E2E_TEST_REQUIRED is required");
  ::unsetenv("ZEL_E2E_TEST_REQUIRED");
  EXPECT_EXIT((void)required_env("ZEL_E2E_TEST_REQUIRED"), ::testing::ExitedWithCode(101),
              "ZEL_E2E_TEST_REQUIRED is required");
}

// The name is made unique per process by its pid. The first check relies on the fixture having
// cleared TMPDIR, which leaves /tmp as the base.
TEST_F(KnobTest, ScratchDirectoryIsNamedAfterTheProcessInTheTemporaryDirectory) {
  const std::string name = fmt::format("zel-stack-host-e2e-{}", ::getpid());
  EXPECT_EQ(scratch_directory(), std::filesystem::path("/tmp") / name);
  set("TMPDIR", "/var/scratch");
  EXPECT_EQ(scratch_directory(), std::filesystem::path("/var/scratch") / name);
}

// The stop report names the file and either the operating system's error or
// the bound it passed.
TEST(FilesTest, ReadFailureReports) {
  // The report joins the label, the path and the operating system error's debug form.
  const auto missing = read_whole_file("/x/boot.elf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      read_failure_report("bootloader", "/x/boot.elf", missing.error()),
      R"~(read bootloader /x/boot.elf: Os { code: 2, kind: NotFound, message: "No such file or directory" })~");
  // A ReadError with no operating system error but a bound is reported as a size limit, with the
  // bound printed in decimal.
  const ReadError too_large{std::nullopt, zel_platform::input_file_limit};
  EXPECT_EQ(read_failure_report("configuration image", "/dev/zero", too_large),
            "configuration image /dev/zero is larger than 67108864 bytes");
}

// The scratch path is predictable: whatever else sits there is refused, and
// nothing is created through it.
TEST(FilesTest, ScratchDirectoryIsOnlyEverOurOwn) {
  namespace fs = std::filesystem;
  // Tests run under a per-pid base in the real temporary directory. "elsewhere" is the target of
  // the planted links and must stay empty.
  const fs::path base = fs::temp_directory_path() / fmt::format("zel-e2e-scratch-{}", ::getpid());
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  // Opening an ofstream and dropping it at once leaves an empty regular file.
  const auto touch = [](const fs::path& p) { std::ofstream{p}; };
  const auto no_plant = [](const fs::path&) {};
  // plant sets up whatever sits at the path before prepare_scratch_directory runs; accepted says
  // whether preparing must succeed.
  struct Case {
    const char* name;
    fs::path parent;
    std::function<void(const fs::path&)> plant;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"absent", base, no_plant, true},
      {"absent with missing parents", base / "missing" / "parents", no_plant, true},
      {"our own directory", base, [](const fs::path& p) { fs::create_directory(p); }, true},
      {"link to a directory", base,
       [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }, false},
      {"dangling link", base, [&](const fs::path& p) { fs::create_symlink(base / "nowhere", p); },
       false},
      {"regular file", base, touch, false},
      {"directory of another user", base,
       [](const fs::path& p) {
         fs::create_directory(p);
         // Giving a directory away needs privilege. When chown fails, GTEST_SKIP leaves only this
         // lambda, so the loop checks IsSkipped and moves on.
         if (::chown(p.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
           GTEST_SKIP() << "cannot give a directory to another user here";
         }
       },
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered name so leftovers cannot meet. The "absent" case, index 0,
    // creates the directory whose mode is checked at the end.
    const fs::path path = c.parent / fmt::format("zel-stack-host-e2e-{}", index++);
    c.plant(path);
    if (::testing::Test::IsSkipped()) {
      continue;
    }
    // On success the path must be a real directory, checked with lstat so a link cannot pass, and
    // owned by the effective user.
    const auto prepared = prepare_scratch_directory(path);
    if (c.accepted) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      struct stat status {};
      ASSERT_EQ(::lstat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_uid, ::geteuid());
    } else {
      ASSERT_FALSE(prepared.has_value());
      // Every refusal uses one message, whatever was planted at the path.
      EXPECT_EQ(
          prepared.error(),
          fmt::format("scratch directory {} is not a directory owned by this user", path.string()));
    }
    // After every case, nothing has been created through a link into "elsewhere".
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // A path that cannot be created at all reports the operating system's error.
  const fs::path file = base / "file";
  // A regular file used as a parent makes creation fail with ENOTDIR. That error is reported with
  // the operating system error's debug text instead of the ownership message.
  std::ofstream(file).close();
  EXPECT_EQ(prepare_scratch_directory(file / "zel-stack-host-e2e-0").error(),
            fmt::format("create scratch directory {}: {}", (file / "zel-stack-host-e2e-0").string(),
                        zel_platform::OsError{ENOTDIR}.debug()));
  // A directory we create is ours alone.
  struct stat fresh {};
  ASSERT_EQ(::lstat((base / "zel-stack-host-e2e-0").c_str(), &fresh), 0);
  // Only the owner may read, write or enter the new directory.
  EXPECT_EQ(fresh.st_mode & 0777, 0700u);
  fs::remove_all(base);
}

// transfer_mismatch(actual, expected) returns nullopt when the two are equal. Otherwise it names
// the first differing index with both bytes as two lowercase hex digits. When the shared prefix
// matches but the lengths differ, it reports the lengths: left 3 is actual, right 4 is expected.
TEST(TransferCheckTest, ReportsTheFirstDifferenceOrTheLengths) {
  const std::vector<std::uint8_t> expected = {1, 2, 0xAB, 4};
  EXPECT_EQ(transfer_mismatch(expected, expected), std::nullopt);
  EXPECT_EQ(transfer_mismatch(std::vector<std::uint8_t>{1, 2, 5, 4}, expected),
            "host transfer mismatch at byte 2: actual=0x05, expected=0xab");
  EXPECT_EQ(transfer_mismatch(std::vector<std::uint8_t>{1, 2, 0xAB}, expected),
            "host transfer length mismatch\n  left: 3\n right: 4");
  // assert_transfer_eq exits with code 101 and the same text transfer_mismatch would return.
  EXPECT_EXIT(assert_transfer_eq(std::vector<std::uint8_t>{0, 2, 0xAB, 4}, expected),
              ::testing::ExitedWithCode(101),
              "host transfer mismatch at byte 0: actual=0x00, expected=0x01");
}

// Two payloads of the same length differ, so tests cannot depend on a fixed pattern. A length of 0
// gives an empty payload.
TEST(TransferCheckTest, PayloadHasTheAskedLengthAndDiffersBetweenCalls) {
  EXPECT_TRUE(test_payload(0).empty());
  const auto first = test_payload(4096);
  const auto second = test_payload(4096);
  EXPECT_EQ(first.size(), 4096U);
  EXPECT_NE(first, second);
}

// Bytes 1,2,3,4 form 0x04030201. The ninth byte cannot fill a word and is left out.
TEST(TransferCheckTest, WordsAreLittleEndianAndAShortTailIsDropped) {
  EXPECT_EQ(little_endian_words(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}),
            (std::vector<std::uint32_t>{0x04030201, 0x08070605}));
}

// Only the exchange field depends on the flag; h2d and d2h read PASS in both lines.
TEST(TransferCheckTest, ResultLine) {
  EXPECT_EQ(result_line(64, false), "hostBytes=64 h2d=PASS exchange=SKIP d2h=PASS");
  EXPECT_EQ(result_line(128, true), "hostBytes=128 h2d=PASS exchange=PASS d2h=PASS");
}

class ScenarioTest : public KnobTest {};

// A payload source handing out a copy of `bytes`.
PayloadSource given(std::span<const std::uint8_t> bytes) {
  // The bytes are copied into the lambda, so each call returns the same data and the source
  // outlives the caller's span.
  return [copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] { return copy; };
}

// The first four bytes are read as one little-endian word, multiplied by 4 and kept to 32 bits.
// 0x40000001 times 4 is 0x100000004, which wraps to 4. In the second case 0x10 times 4 gives 0x40,
// and the trailing bytes are ignored.
TEST_F(ScenarioTest, ComputeRelayExpectsFourTimesTheFirstWordWrapping) {
  EXPECT_EQ(compute_relay_expected(std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x40}),
            (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(compute_relay_expected(std::vector<std::uint8_t>{0x10, 0x00, 0x00, 0x00, 9, 9}),
            (std::vector<std::uint8_t>{0x40, 0, 0, 0}));
}

// The length is transfer_bytes times the tile-list length when a list is given, otherwise times
// output_count. 16 times 4 gives 64, and 16 times 2 tiles gives 32. 0x80000000 times 2 overflows
// u32, and the process exits.
TEST_F(ScenarioTest, PayloadLengthUsesTheTileCountOverTheOutputCount) {
  Knobs knobs;
  knobs.transfer_bytes = 16;
  knobs.output_count = 4;
  EXPECT_EQ(payload_length(knobs), 64U);
  knobs.host_tiles = std::vector<std::uint16_t>{3, 5};
  EXPECT_EQ(payload_length(knobs), 32U);
  knobs.transfer_bytes = 0x80000000U;
  EXPECT_EXIT((void)payload_length(knobs), ::testing::ExitedWithCode(101),
              "attempt to multiply with overflow");
}

// With every flag set, compute relay takes precedence. The first word 0x04030201 times 4 is
// 0x100C0804, which gives bytes 4, 8, 12 and 16.
TEST_F(ScenarioTest, TheFirstMatchingScenarioWins) {
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
  Knobs knobs;
  knobs.transfer_bytes = 4;
  knobs.compute_relay = knobs.d2h_only = knobs.initialized_exchange = knobs.exchange = true;
  auto scenario = build_scenario(knobs, given(std::span(payload).first(4)));
  ASSERT_OK(scenario);
  EXPECT_EQ(scenario->graph.schedule.phases.size(), 3U);  // compute, exchange, compute
  EXPECT_EQ(scenario->expected, (std::vector<std::uint8_t>{4, 8, 12, 16}));
  // The device-to-host flag lost: no packaged-payload check for this run.
  EXPECT_FALSE(scenario->device_to_host_only);

  // Without compute relay, the device-to-host case wins. There is no host input, the payload is
  // preloaded at 0x53000, and the expected bytes are the payload itself.
  knobs.compute_relay = false;
  knobs.transfer_bytes = 8;
  scenario = build_scenario(knobs, given(payload));
  ASSERT_OK(scenario);
  EXPECT_TRUE(scenario->input.empty());
  ASSERT_EQ(scenario->graph.initial_buffers.size(), 1U);
  EXPECT_EQ(scenario->graph.initial_buffers[0].address, 0x53000U);
  EXPECT_EQ(scenario->expected, payload);
  EXPECT_TRUE(scenario->device_to_host_only);

  // The initialized exchange comes next: its preload replaces the host input.
  knobs.d2h_only = false;
  scenario = build_scenario(knobs, given(payload));
  ASSERT_OK(scenario);
  // The initialized exchange preloads the payload where the host input would land.
  EXPECT_TRUE(scenario->graph.host_inputs.empty());
  ASSERT_EQ(scenario->graph.initial_buffers.size(), 1U);
  const auto& preload = scenario->graph.initial_buffers[0];
  EXPECT_EQ(preload.tile, 0U);
  EXPECT_EQ(preload.address, scenario->graph.schedule.allocations.front().address);
  EXPECT_EQ(preload.words, (std::vector<std::uint32_t>{0x04030201, 0x08070605}));
  EXPECT_TRUE(scenario->input.empty());
  EXPECT_FALSE(scenario->device_to_host_only);

  // Plain direct transfer over tiles 3 and 5: 4 bytes per tile makes an 8-byte payload with one
  // allocation per tile.
  knobs.initialized_exchange = false;
  knobs.exchange = false;
  knobs.transfer_bytes = 4;
  knobs.host_tiles = std::vector<std::uint16_t>{3, 5};
  scenario = build_scenario(knobs, given(payload));
  ASSERT_OK(scenario);
  EXPECT_EQ(scenario->graph.schedule.allocations.size(), 2U);
  EXPECT_EQ(scenario->input, payload);
  EXPECT_EQ(scenario->expected, payload);
}

// These knob conflicts end the process with code 101 instead of returning an error.
TEST_F(ScenarioTest, ScenarioChecksStopTheProgram) {
  const std::vector<std::uint8_t> payload(8, 1);
  Knobs knobs;
  knobs.compute_relay = true;
  knobs.transfer_bytes = 8;
  // Compute relay handles exactly one u32, so 8 bytes fails the check against 4.
  EXPECT_EXIT((void)build_scenario(knobs, given(payload)), ::testing::ExitedWithCode(101),
              "compute relay operates on one u32\n  left: 8\n right: 4");
  knobs.transfer_bytes = 4;
  knobs.host_tiles = std::vector<std::uint16_t>{1};
  EXPECT_EXIT((void)build_scenario(knobs, given(payload)), ::testing::ExitedWithCode(101),
              "assertion failed: knobs.host_tiles.is_none");
  // The reset leaves initialized_exchange without exchange, which the builder rejects.
  knobs = Knobs{};
  knobs.initialized_exchange = true;
  EXPECT_EXIT((void)build_scenario(knobs, given(payload)), ::testing::ExitedWithCode(101),
              "assertion failed: knobs.exchange");
}

// A zero-byte transfer is a builder error returned in the expected value, and the process keeps
// running.
TEST_F(ScenarioTest, ABuilderErrorIsReturned) {
  Knobs knobs;
  knobs.transfer_bytes = 0;
  const auto scenario = build_scenario(knobs, given({}));
  ASSERT_FALSE(scenario.has_value());
  EXPECT_THAT(scenario.error().display(), ::testing::HasSubstr("invalid allocation constraint"));
}

// A size that cannot fit is refused with the builder's error before any byte
// of its payload is made; a fixed region as large as tile memory is built.
TEST_F(ScenarioTest, ASizeThatCannotFitIsRefusedBeforeItsPayload) {
  // A size near the top of the u32 range.
  constexpr std::uint32_t huge = 4294967292U;
  constexpr std::uint32_t whole_memory = zel_package::tile_memory_size;
  const std::string no_room = "tile memory holds 0x9c000 bytes";
  struct Case {
    const char* name;
    Knobs knobs;
    const char* address;  // ZEL_HOST_TEST_ADDRESS, when set
    std::string error;    // empty when the scenario is built
  };
  // Builds default knobs with the given size, then applies one adjustment.
  const auto knobs_with = [](std::uint32_t bytes, auto&& adjust) {
    Knobs knobs;
    knobs.transfer_bytes = bytes;
    adjust(knobs);
    return knobs;
  };
  const auto as_is = [](Knobs&) {};
  const auto exchange = [](Knobs& k) { k.exchange = true; };
  const auto initialized = [](Knobs& k) { k.exchange = k.initialized_exchange = true; };
  const auto tiles = [](Knobs& k) { k.host_tiles = std::vector<std::uint16_t>{3, 5}; };
  const auto d2h = [](Knobs& k) { k.d2h_only = true; };
  // Allocated scenarios fail in the allocator. The fixed-address and device-to-host-only scenarios
  // compare the size with tile memory first, so exactly tile_memory_size passes and one byte more
  // fails.
  const std::vector<Case> cases = {
      {"direct host transfer", knobs_with(huge, as_is), nullptr, "invalid allocation constraint"},
      {"exchange relay", knobs_with(huge, exchange), nullptr, "invalid allocation constraint"},
      {"initialized exchange", knobs_with(huge, initialized), nullptr,
       "invalid allocation constraint"},
      {"multi-tile", knobs_with(huge, tiles), nullptr, "invalid allocation constraint"},
      {"fixed address", knobs_with(huge, as_is), "0x53000", no_room},
      {"fixed address, one byte more than tile memory", knobs_with(whole_memory + 1, as_is),
       "0x4c000", no_room},
      {"fixed address, all of tile memory", knobs_with(whole_memory, as_is), "0x4c000", ""},
      {"device-to-host only", knobs_with(huge, d2h), nullptr, no_room},
      {"device-to-host only, one byte more than tile memory", knobs_with(whole_memory + 1, d2h),
       nullptr, no_room},
      // Past the end of memory from 0x53000, but refusing that is validation's job.
      {"device-to-host only, all of tile memory", knobs_with(whole_memory, d2h), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is set or removed on every pass so a previous case cannot leave it behind.
    if (c.address != nullptr) {
      set("ZEL_HOST_TEST_ADDRESS", c.address);
    } else {
      ::unsetenv("ZEL_HOST_TEST_ADDRESS");
    }
    int payloads_made = 0;
    // Counting calls to the payload source shows a refused size is rejected before any payload is
    // made, and a built one makes exactly one payload.
    const auto scenario = build_scenario(c.knobs, [&] {
      ++payloads_made;
      return std::vector<std::uint8_t>(c.knobs.transfer_bytes, 0x11);
    });
    if (c.error.empty()) {
      ASSERT_OK(scenario);
      EXPECT_EQ(payloads_made, 1);
      // The expected bytes match the requested size even when the whole of tile memory is used.
      EXPECT_EQ(scenario->expected.size(), c.knobs.transfer_bytes);
    } else {
      ASSERT_FALSE(scenario.has_value());
      EXPECT_THAT(scenario.error().display(), ::testing::HasSubstr(c.error));
      EXPECT_EQ(payloads_made, 0);
    }
  }
}

// add_diagnostic_bindings adds two 64-byte outputs. The source sits just below 0x54000 on the
// physical tile of logical tile 0. The relay sits just below 0x58000 on the physical tile of
// logical tile 1.
TEST_F(ScenarioTest, DiagnosticBindingsNameTheSourceAndRelayRegions) {
  Knobs knobs;
  knobs.exchange = true;
  auto scenario = build_scenario(knobs, given(std::vector<std::uint8_t>(64, 0)));
  ASSERT_OK(scenario);
  add_diagnostic_bindings(scenario->graph, 64);
  const auto topology = zel_exchange::Topology::v217();
  ASSERT_EQ(scenario->graph.outputs.size(), 2U);
  const auto& source = scenario->graph.outputs[0];
  const auto& relay = scenario->graph.outputs[1];
  EXPECT_EQ(source.name, "diagnostic-source");
  EXPECT_EQ(source.slices.front().tile, topology.physical(0).value());
  EXPECT_EQ(source.slices.front().tile_address, 0x54000U - 64);
  EXPECT_EQ(relay.name, "diagnostic-relay");
  EXPECT_EQ(relay.slices.front().tile, topology.physical(1).value());
  EXPECT_EQ(relay.slices.front().tile_address, 0x58000U - 64);
  EXPECT_EQ(relay.shape, (std::vector<std::uint32_t>{64}));

  // With remote read-back to host tile 2, logical tile 1 has no phase-0 staging allocation, and
  // adding the bindings exits.
  knobs.remote_d2h = true;
  knobs.host_tile = 2;
  scenario = build_scenario(knobs, given(std::vector<std::uint8_t>(64, 0)));
  ASSERT_OK(scenario);
  EXPECT_EXIT(add_diagnostic_bindings(scenario->graph, 64), ::testing::ExitedWithCode(101),
              "no phase-0 exchange staging allocation on logical tile 1");
}

// The lookup goes output slice, then tile 9, then the segment starting at 0x53000, then its blob
// from offset 1. Blob {0xEE,1,2,3,4} yields 1,2,3,4. The segment at 0x4C010 is passed over because
// its start differs.
TEST_F(ScenarioTest, PackagedPayloadCheckFindsTheBytesThroughTileSegmentAndBlob) {
  zel_runtime::ExecutableGraph graph;
  graph.host_outputs.push_back(zel_package::Binding{"output", "u8", {4}, {{9, 0x53000, 0, 4}}});
  zel_package::Application app;
  const std::uint64_t blob = app.add_blob({0xEE, 1, 2, 3, 4});
  zel_package::TileImage image;
  image.physical_tile = 9;
  image.segments.push_back(zel_package::Segment{0x4C010, 16, blob, 0, 5, 0});
  image.segments.push_back(zel_package::Segment{0x53000, 4, blob, 1, 4, 0});
  app.tiles.push_back(image);
  const std::vector<std::uint8_t> expected = {1, 2, 3, 4};
  EXPECT_EQ(packaged_payload_mismatch(app, graph, expected), std::nullopt);

  // Left is the packaged bytes and right is the expected payload.
  EXPECT_EQ(packaged_payload_mismatch(app, graph, std::vector<std::uint8_t>{1, 2, 3, 5}),
            "device-to-host check: the packaged data does not hold the payload\n"
            "  left: [1, 2, 3, 4]\n right: [1, 2, 3, 5]");
  // The 5-byte payload starts at blob offset 1 and so needs 6 bytes, but blob 0 holds only 5.
  EXPECT_EQ(packaged_payload_mismatch(app, graph, std::vector<std::uint8_t>(5, 1)),
            "device-to-host check: blob 0 holds 5 bytes, the payload needs 6");
  // An offset of all ones plus the 4-byte length overflows u64, which is reported instead of
  // wrapping.
  app.tiles.front().segments.back().blob_offset = ~std::uint64_t{0};
  EXPECT_EQ(packaged_payload_mismatch(app, graph, expected),
            "device-to-host check: blob offset 18446744073709551615 + 4 bytes overflows");
  // Segments are matched by their start address, so one moved to 0x53004 no longer covers the
  // slice's 0x53000.
  app.tiles.front().segments.back().address = 0x53004;
  EXPECT_EQ(packaged_payload_mismatch(app, graph, expected),
            "device-to-host check: no segment of tile 9 at 0x53000");
  // The tile image is looked up before its segments, so a renumbered tile gives the tile error.
  app.tiles.front().physical_tile = 10;
  EXPECT_EQ(packaged_payload_mismatch(app, graph, expected),
            "device-to-host check: no tile image for physical tile 9");
}

}  // namespace
}  // namespace zel_host_e2e
