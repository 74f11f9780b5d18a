#include <gtest/gtest.h>

#include "zel_sim_card/options.hpp"
#include "zel_sim_card/port.hpp"

namespace zel_sim_card {
namespace {

TEST(Options, PlainPathHasNoFaults) {
  const auto options = parse_device_path("sim:v217");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options, CardOptions{});
}

TEST(Options, ParsesEveryFault) {
  const auto options = parse_device_path(
      "sim:v217?fault=mark-stuck,ack-stuck,autoloader-busy,icu-reply,attach-fails,tdi-busy,"
      "corrupt-host-word,stop-tile:66:7");
  ASSERT_TRUE(options.has_value()) << options.error();
  const Faults& faults = options->faults;
  EXPECT_TRUE(faults.mark_stuck && faults.ack_stuck && faults.autoloader_busy && faults.icu_reply &&
              faults.attach_fails && faults.tdi_busy && faults.corrupt_host_word);
  ASSERT_TRUE(faults.stop_tile.has_value());
  EXPECT_EQ(*faults.stop_tile, (StoppedTile{66, 7}));
}

TEST(Options, InstructionBudget) {
  const auto options = parse_device_path("sim:v217?budget=5000&fault=tdi-busy");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->advance_budget, 5000u);
  EXPECT_TRUE(options->faults.tdi_busy);
  EXPECT_EQ(parse_device_path("sim:v217")->advance_budget, 400'000'000u);
}

TEST(Options, StopTileDefaultsToTileZeroWithTheExchangeError) {
  const auto options = parse_device_path("sim:v217?fault=stop-tile");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options->faults.stop_tile, (StoppedTile{0, 13}));
  const auto tile_only = parse_device_path("sim:v217?fault=stop-tile:5");
  ASSERT_TRUE(tile_only.has_value());
  EXPECT_EQ(*tile_only->faults.stop_tile, (StoppedTile{5, 13}));
}

TEST(Options, RefusesWhatItDoesNotKnow) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"sim:v218", "unknown card model v218"},
      {"sim:v217?fault=melt", "unknown fault melt"},
      {"sim:v217?speed=2", "unknown card option speed=2"},
      {"sim:v217?fault=", "empty fault list"},
      {"sim:v217?budget=0", "bad instruction budget budget=0"},
      {"sim:v217?budget=x", "bad instruction budget budget=x"},
      {"sim:v217?fault=stop-tile:1472", "bad tile in fault stop-tile:1472"},
      {"sim:v217?fault=stop-tile:3:16", "bad exception code in fault stop-tile:3:16"},
      {"/dev/zel0", "not a simulated card path: /dev/zel0"},
  };
  for (const auto& c : cases) {
    const auto options = parse_device_path(c.path);
    ASSERT_FALSE(options.has_value()) << c.path;
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(Options, PortRefusesABadPathWithNoSuchDevice) {
  register_sim_port();
  const auto port = zel_driver::open_port("sim:v217?fault=melt");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().code, ENOENT);
  const auto good = zel_driver::open_port("sim:v217");
  ASSERT_TRUE(good.has_value());
  EXPECT_NE(card_of(**good), nullptr);
}

}  // namespace
}  // namespace zel_sim_card
