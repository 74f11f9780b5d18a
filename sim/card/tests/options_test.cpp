/*
 * Checks how parse_device_path turns a "sim:v217" path, with an optional query of budget=N, seed=N
 * and fault=NAME[,NAME...] options, into CardOptions, and how it refuses a bad path with an exact
 * message. Options are joined by '&' and faults by ',', and a fault list may be spread over
 * several fault= options. The last test registers the simulated port and goes through open_port,
 * checking that a refused path becomes ENOENT plus one Info event carrying the path and the
 * parser's own reason.
 */
#include <gtest/gtest.h>

#include "zel_platform/capture.hpp"
#include "zel_sim_card/options.hpp"
#include "zel_sim_card/port.hpp"

namespace zel_sim_card {
namespace {

// A bare model path with no query equals a value-initialised CardOptions, so every fault is off
// and budget and seed keep their defaults.
TEST(Options, PlainPathHasNoFaults) {
  const auto options = parse_device_path("sim:v217");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options, CardOptions{});
}

// Every fault name in one comma list turns on its own flag; stop-tile takes tile 66 and code 7
// from its ":66:7" suffix.
TEST(Options, ParsesEveryFault) {
  const auto options = parse_device_path(
      "sim:v217?fault=mark-stuck,ack-stuck,autoloader-busy,icu-reply,attach-fails,tdi-busy,"
      "corrupt-host-word,stop-tile:66:7");
  // Streaming options.error() names the parser's reason if the path is refused.
  ASSERT_TRUE(options.has_value()) << options.error();
  const Faults& faults = options->faults;
  EXPECT_TRUE(faults.mark_stuck && faults.ack_stuck && faults.autoloader_busy && faults.icu_reply &&
              faults.attach_fails && faults.tdi_busy && faults.corrupt_host_word);
  ASSERT_TRUE(faults.stop_tile.has_value());
  EXPECT_EQ(*faults.stop_tile, (StoppedTile{66, 7}));
}

// budget sets advance_budget and combines with a fault option through '&'; without it the budget
// is 400'000'000.
TEST(Options, InstructionBudget) {
  const auto options = parse_device_path("sim:v217?budget=5000&fault=tdi-busy");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->advance_budget, 5000u);
  EXPECT_TRUE(options->faults.tdi_busy);
  EXPECT_EQ(parse_device_path("sim:v217")->advance_budget, 400'000'000u);
}

// A bare stop-tile gives tile 0 and code 13, and a suffix with only a tile keeps code 13.
TEST(Options, StopTileDefaultsToTileZeroWithTheExchangeError) {
  const auto options = parse_device_path("sim:v217?fault=stop-tile");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options->faults.stop_tile, (StoppedTile{0, 13}));
  const auto tile_only = parse_device_path("sim:v217?fault=stop-tile:5");
  ASSERT_TRUE(tile_only.has_value());
  EXPECT_EQ(*tile_only->faults.stop_tile, (StoppedTile{5, 13}));
}

// seed=0 is accepted and kept as 0, while budget's accepted range starts at 1; without seed the
// value is default_seed.
TEST(Options, Seed) {
  const auto options = parse_device_path("sim:v217?seed=7&budget=9");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->seed, 7u);
  EXPECT_EQ(options->advance_budget, 9u);
  EXPECT_EQ(parse_device_path("sim:v217")->seed, default_seed);
  EXPECT_EQ(parse_device_path("sim:v217?seed=0")->seed, 0u);
}

// Faults named in separate fault= options add up instead of the later one replacing the earlier.
TEST(Options, FaultsFromSeveralOptionsAllApply) {
  const auto options = parse_device_path("sim:v217?fault=tdi-busy&fault=stop-tile:4");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_TRUE(options->faults.tdi_busy);
  EXPECT_EQ(*options->faults.stop_tile, (StoppedTile{4, 13}));
}

// Each row pairs a path with the exact error text expected; a null error marks a path that must be
// accepted, here a trailing '?' with no options after it. Messages quote the whole offending
// option, and the number checks cover a zero budget, a non-digit, a sign and a value one past the
// largest 64-bit unsigned number.
TEST(Options, RefusesWhatItDoesNotKnowAndSaysWhy) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"sim:v218", "unknown card model v218"},
      {"/dev/zel0", "not a simulated card path: /dev/zel0"},
      {"sim:v217?fault=nope", "card option fault=nope: unknown fault nope"},
      {"sim:v217?fault=tdi-busy,melt", "card option fault=tdi-busy,melt: unknown fault melt"},
      {"sim:v217?speed=2",
       "card option speed=2: unknown option; a path takes budget=N, seed=N and "
       "fault=NAME[,NAME...]"},
      {"sim:v217?", nullptr},
      {"sim:v217?seed=1&&budget=2", "empty card option (two '&' in a row?)"},
      {"sim:v217?fault=", "card option fault=: empty fault list"},
      {"sim:v217?budget=0",
       "card option budget=0: not a decimal number from 1 to 18446744073709551615"},
      {"sim:v217?budget=x",
       "card option budget=x: not a decimal number from 1 to 18446744073709551615"},
      {"sim:v217?seed=-1",
       "card option seed=-1: not a decimal number from 0 to 18446744073709551615"},
      {"sim:v217?seed=18446744073709551616",
       "card option seed=18446744073709551616: not a decimal number from 0 to "
       "18446744073709551615"},
      {"sim:v217?fault=stop-tile:1472",
       "card option fault=stop-tile:1472: fault stop-tile:1472: the tile must be a number below "
       "1472"},
      {"sim:v217?fault=stop-tile:3:16",
       "card option fault=stop-tile:3:16: fault stop-tile:3:16: the exception code must be a "
       "number from 1 to 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto options = parse_device_path(c.path);
    // A null error means success is expected, and continue skips error(), which is only meaningful
    // on a failed result.
    if (c.error == nullptr) {
      EXPECT_TRUE(options.has_value());
      continue;
    }
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error(), c.error);
  }
}

// Repeats are refused even with equal values: a fault twice in one list, stop-tile twice across
// options, and a second budget or seed; the message quotes the later option.
TEST(Options, RefusesAnOptionGivenTwice) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"sim:v217?fault=stop-tile:1,stop-tile:2",
       "card option fault=stop-tile:1,stop-tile:2: fault stop-tile:2: only one tile can be "
       "stopped, stop-tile is given twice"},
      {"sim:v217?fault=stop-tile&fault=stop-tile:2:9",
       "card option fault=stop-tile:2:9: fault stop-tile:2:9: only one tile can be stopped, "
       "stop-tile is given twice"},
      {"sim:v217?fault=mark-stuck,mark-stuck",
       "card option fault=mark-stuck,mark-stuck: fault mark-stuck given twice"},
      {"sim:v217?budget=5&budget=6", "card option budget=6: given twice"},
      {"sim:v217?seed=1&fault=tdi-busy&seed=1", "card option seed=1: given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto options = parse_device_path(c.path);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(Options, PortRefusesABadPathWithNoSuchDeviceAndSaysWhy) {
  // The simulated port must be registered before open_port can reach it.
  register_sim_port();
  zel_platform::EventCapture capture;
  const auto port = zel_driver::open_port("sim:v217?budget=lots");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().code, ENOENT);
  const auto refused = capture.with_message("refused simulated card path");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("path"), "sim:v217?budget=lots");
  // The logged reason is the same text parse_device_path gives for that path.
  EXPECT_EQ(refused[0].field("reason"), parse_device_path("sim:v217?budget=lots").error());
  EXPECT_EQ(refused[0].level, zel_platform::Level::Info);

  // A good path opens a port whose card_of is not null, so the refusal above is specific to the
  // bad path.
  const auto good = zel_driver::open_port("sim:v217");
  ASSERT_TRUE(good.has_value());
  EXPECT_NE(card_of(**good), nullptr);
}

}  // namespace
}  // namespace zel_sim_card
