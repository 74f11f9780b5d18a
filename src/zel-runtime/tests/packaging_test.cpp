/*
 * Exercises packaging of V217 card graphs into whole-card applications through package_graph and
 * package_graph_impl. The tests check per-tile segments, the patched runtime labels, the host and
 * completion bindings, the host-exchange plans and the logged events, each against numbers derived
 * by hand. The helpers build a direct host transfer graph (direct_graph), one stepless program per
 * tile (idle_programs) and the completion-word address that follows a plan region's end
 * (completion_for). EventCapture and the TextLines sink record events only while they are alive,
 * so each one is declared before the packaging call it observes.
 */
#include "zel_runtime/packaging.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zel_elf/error.hpp"
#include "zel_exchange/instruction.hpp"
#include "zel_package/error.hpp"
#include "zel_platform/capture.hpp"
#include "zel_platform/testing.hpp"
#include "zel_platform/tracing.hpp"
#include "zel_runtime/host_layout.hpp"
#include "zel_runtime/host_plans.hpp"
#include "zel_runtime/tile_image.hpp"

namespace zel_runtime {
namespace {

using testing::home_region;
using testing::one_slice;
using testing::RuntimeLayout;
using testing::word_at;
using zel_compiler::LoweredTileProgram;
using zel_compiler::LoweredTileStep;

// Every packaging call takes a list of objects; this wraps a single runtime object, by default the
// standard one the test support builds.
std::vector<std::vector<std::uint8_t>> objects(
    std::vector<std::uint8_t> runtime = testing::runtime_object()) {
  return {std::move(runtime)};
}

// The direct host transfer: one 64-byte region on logical tile 0, written
// and read back by the host.
ExecutableGraph direct_graph() {
  // Tensor 0 lives on logical tile 0 at 0x53FC0..0x54000, and the same range is both the host
  // input and the host output, so data goes host to tile and back.
  auto graph = testing::card_graph();
  graph.schedule.allocations = {home_region(0, 0, 0x53FC0, 64)};
  graph.host_inputs = {one_slice("input", 0, 0x53FC0, 64)};
  graph.host_outputs = {one_slice("output", 0, 0x53FC0, 64)};
  return graph;
}

// Programs have no steps, so every tile only runs the completion sequence. Each is tagged with its
// logical index because the packager reads program.tile.
std::vector<LoweredTileProgram> idle_programs() {
  std::vector<LoweredTileProgram> programs(testing::card_tiles);
  for (std::uint16_t tile = 0; tile < testing::card_tiles; ++tile) {
    programs[tile].tile = tile;
  }
  return programs;
}

// The completion word sits 0x7E0 past the 8-aligned end of the host plans, rounded up to 64. With
// only the 8-byte run state, the end is 0x58008: 0x58008 + 0x7E0 = 0x587E8, which rounds up to
// 0x58800. A minimum end of 0x58014 aligns to 0x58018, plus 0x7E0 gives 0x587F8, which also rounds
// up to 0x58800.
std::uint32_t completion_for(std::uint32_t host_plans_end) {
  return align_up(align_up(host_plans_end, 8) + 0x7E0, 64);
}

TEST(PackagingTest, DirectHostGraphBecomesAWholeCardApplication) {
  zel_platform::EventCapture capture;
  const auto graph = direct_graph();
  const auto app = package_graph(graph, objects());
  ASSERT_OK(app);

  // One tile per physical tile on the card, in physical order, all entering the runtime at the
  // same address.
  ASSERT_EQ(app->tiles.size(), 1472U);
  for (std::size_t i = 0; i < app->tiles.size(); ++i) {
    ASSERT_EQ(app->tiles[i].physical_tile, i);
    EXPECT_EQ(app->tiles[i].entry_point, 0x4C010U);
    EXPECT_EQ(app->tiles[i].command_address, 0U);
  }
  // The 60-byte runtime ends at 0x4C04C; programs start 8-aligned after it.
  constexpr std::uint32_t program_base = 0x4C050;
  const auto& tile0 = testing::tile_of(*app, 0);
  // Tile 0 carries the runtime image, its program, its plan region at 0x58000 and the 64-byte
  // region of tensor 0. Tiles without host data have only the first three.
  ASSERT_EQ(tile0.segments.size(), 4U);
  EXPECT_EQ(tile0.segments[0].address, 0x4C010U);
  EXPECT_EQ(tile0.segments[0].memory_size, RuntimeLayout::size);
  EXPECT_EQ(tile0.segments[0].flags, 5U);
  EXPECT_EQ(tile0.segments[1].address, program_base);
  EXPECT_EQ(tile0.segments[2].address, 0x58000U);
  EXPECT_EQ(tile0.segments[3],
            (zel_package::Segment{0x53FC0, 64, tile0.segments[3].blob, 0, 64, 3}));

  // The completion address depends on how long this tile's plan region is, so it is derived from
  // segment 2 rather than fixed.
  const std::uint32_t completion = completion_for(0x58000 + tile0.segments[2].memory_size);
  EXPECT_EQ(tile0.diagnostic_address, completion);

  // Patched labels: program base, logical × 8, worker base, (physical + 1) × 8
  // and the completion word; the sampling labels stay as linked.
  const auto& image0 = testing::segment_bytes(*app, tile0, 0x4C010);
  // The worker base lies 0xE0 past the 8-aligned end of the plan region.
  const std::uint32_t worker_base = align_up(0x58000 + tile0.segments[2].memory_size, 8) + 0xE0;
  EXPECT_EQ(word_at(image0, RuntimeLayout::program_address),
            zel_exchange::setzi_m(0, program_base));
  // Logical tile 0 gives a worker sync context base of 0 × 8 = 0.
  EXPECT_EQ(word_at(image0, RuntimeLayout::worker_sync_context_base), zel_exchange::setzi_m(1, 0));
  EXPECT_EQ(word_at(image0, RuntimeLayout::worker_base), zel_exchange::setzi_m(2, worker_base));
  // The PRNG seed base is (physical + 1) × 8, which is 8 for physical tile 0.
  EXPECT_EQ(word_at(image0, RuntimeLayout::prng_seed_base), zel_exchange::setzi_m(3, 8));
  EXPECT_EQ(word_at(image0, RuntimeLayout::sample_worker_base), zel_exchange::setzi_m(4, 0));
  EXPECT_EQ(word_at(image0, RuntimeLayout::completion_address),
            zel_exchange::setzi_m(6, completion));

  // Logical tile 1471 is physical tile 63.
  const auto& tile63 = testing::tile_of(*app, 63);
  const auto& image63 = testing::segment_bytes(*app, tile63, 0x4C010);
  // Logical 1471 gives 1471 × 8 = 11768; its physical tile 63 gives a seed base of (63 + 1) × 8 =
  // 512.
  EXPECT_EQ(word_at(image63, RuntimeLayout::worker_sync_context_base),
            zel_exchange::setzi_m(1, 1471 * 8));
  EXPECT_EQ(word_at(image63, RuntimeLayout::prng_seed_base), zel_exchange::setzi_m(3, 512));
  // Tile 63 holds no host data, so it has no fourth segment.
  EXPECT_EQ(tile63.segments.size(), 3U);

  // Bindings: the host output, then the completion word of logical tile 0.
  EXPECT_EQ(app->inputs, graph.host_inputs);
  // The completion binding is appended after the graph's own outputs, so it is always the last
  // output.
  ASSERT_EQ(app->outputs.size(), 2U);
  EXPECT_EQ(app->outputs[0], graph.host_outputs[0]);
  EXPECT_EQ(app->outputs[1],
            (zel_package::Binding{"runtime-completion", "u32", {1}, {{0, completion, 0, 4}}}));
  EXPECT_EQ(app->entry_points, (std::vector<zel_package::EntryPoint>{{"graph", 0, 1}}));
  EXPECT_TRUE(app->weights.empty());
  EXPECT_TRUE(app->device_config_writes.empty());
  ASSERT_EQ(app->host_exchange.calls.size(), 1U);
  EXPECT_EQ(app->host_exchange.calls[0].phases, 3U);
  EXPECT_EQ(app->host_exchange.attach_order, (std::vector<std::uint32_t>{1, 0}));

  // The plan region holds only the run state plus host plans, and the device exchange plans end
  // where those start, at 0x58000.
  const auto plans = capture.with_message("packed device exchange plans");
  ASSERT_EQ(plans.size(), 1U);
  EXPECT_EQ(plans[0].field("plan_end"), "0x58000");
  const auto transfers = capture.with_message("planned static host transfer");
  ASSERT_EQ(transfers.size(), 2U);
  EXPECT_EQ(transfers[1].field("direction"), "ToHost");
  EXPECT_EQ(transfers[1].field("host_offset"), "0x80");
  // A direct output lands where the host reads it, so no copy destination is logged, unlike the
  // staged input below.
  EXPECT_EQ(transfers[1].field("copy_destination"), std::nullopt);
  const auto packaged = capture.with_message("packaged static executable graph");
  ASSERT_EQ(packaged.size(), 1U);
  EXPECT_EQ(packaged[0].level, zel_platform::Level::Info);
  EXPECT_EQ(packaged[0].field("tiles"), "1472");
  EXPECT_EQ(packaged[0].field("exchange_launches"), "0");
  EXPECT_EQ(packaged[0].field("host_inputs"), "1");
  EXPECT_EQ(packaged[0].field("host_outputs"), "1");
  // Logged addresses use lowercase hex, unlike the uppercase literals in this file.
  EXPECT_EQ(packaged[0].field("program_base"), "0x4c050");
}

// Records the text line of every event with one message, as the log shows it.
class TextLines final : public zel_platform::EventSink {
 public:
  // The sink registers its own address on construction and removes it on destruction, so it
  // records only while the object is in scope.
  explicit TextLines(std::string_view message) : message_(message) {
    zel_platform::attach_sink(this);
  }
  ~TextLines() override { zel_platform::detach_sink(this); }
  // Copying is deleted because the registered pointer is this object's address, and only that
  // object should detach it.
  TextLines(const TextLines&) = delete;
  TextLines& operator=(const TextLines&) = delete;

  // Every level and target is accepted, so filtering happens only by message in write.
  bool enabled(zel_platform::Level /*level*/, std::string_view /*target*/) const override {
    return true;
  }
  // Only events with the chosen message are formatted, as text lines, so the vector holds exactly
  // the lines for that message in emission order.
  void write(const zel_platform::Event& event) override {
    if (event.message == message_) {
      lines.push_back(zel_platform::format_event_line(
          event, zel_platform::LineStyle{zel_platform::LineFormat::Text, false}, "T"));
    }
  }

  // Public so the test reads the recorded lines directly.
  std::vector<std::string> lines;

 private:
  std::string message_;
};

// The direction field must print as the enumerator name, ToTile or ToHost, in the text form, and
// not as a number.
TEST(PackagingTest, TransferDirectionIsLoggedInItsDebugForm) {
  TextLines transfers("planned static host transfer");
  ASSERT_OK(package_graph(direct_graph(), objects()));
  ASSERT_EQ(transfers.lines.size(), 2U);
  EXPECT_THAT(transfers.lines[0], ::testing::HasSubstr(" index=0 direction=ToTile physical_tile="));
  EXPECT_THAT(transfers.lines[1], ::testing::HasSubstr(" index=1 direction=ToHost physical_tile="));
}

TEST(PackagingTest, StagedInputIsCopiedOnItsTile) {
  zel_platform::EventCapture capture;
  auto graph = testing::card_graph();
  // Tensor 0 lives on logical tile 1 at 0x60000, outside the host window, so the input is staged.
  graph.schedule.allocations = {home_region(0, 1, 0x60000, 64)};
  graph.host_inputs = {one_slice("input", testing::physical(1), 0x60000, 64)};
  const auto app = package_graph(graph, objects());
  ASSERT_OK(app);
  const auto transfers = capture.with_message("planned static host transfer");
  ASSERT_EQ(transfers.size(), 1U);
  EXPECT_EQ(transfers[0].field("direction"), "ToTile");
  // The packet lands at 0x50180, just past the packet area 0x50000..0x50180, on the target
  // physical tile 2, while a different physical tile, 0, issues the request; it is then copied to
  // the tensor at 0x60000.
  EXPECT_EQ(transfers[0].field("physical_tile"), "2");
  EXPECT_EQ(transfers[0].field("xreq_physical_tile"), "0");
  EXPECT_EQ(transfers[0].field("tile_address"), "0x50180");
  EXPECT_EQ(transfers[0].field("host_offset"), "0x40");
  EXPECT_EQ(transfers[0].field("copy_destination"), "0x60000");
  const auto host_plans = capture.with_message("packed host exchange plans");
  ASSERT_EQ(host_plans.size(), 1U);
  // Inactive tiles keep the follower and the run state; active ones hold more.
  EXPECT_EQ(host_plans[0].field("minimum_end"), "0x58014");
  EXPECT_NE(host_plans[0].field("maximum_end"), "0x58014");
}

TEST(PackagingTest, ExchangePlansArePackedAtSharedAddresses) {
  zel_platform::EventCapture capture;
  auto programs = idle_programs();
  const std::vector<std::uint32_t> idle(zel_compiler::idle_exchange_row.begin(),
                                        zel_compiler::idle_exchange_row.end());
  std::vector<std::uint32_t> longer(12, 0);
  // A 12-word (48-byte) row whose first two words differ from the idle row, so it can be found in
  // tile 5's region.
  longer[0] = 0x41800003;
  longer[1] = 0x43A00000;
  for (auto& program : programs) {
    program.steps = {LoweredTileStep{LoweredTileStep::Exchange{0, 0, idle}},
                     LoweredTileStep{LoweredTileStep::Exchange{1, 0, idle}}};
  }
  // Only tile 5 gets the longer second row. Plan rows share addresses across tiles, so block 1 is
  // sized by the longest row: 36 bytes at 0x58000, the next block at 0x58028, ending at 0x58028 +
  // 0x30 = 0x58058.
  programs[5].steps[1] = LoweredTileStep{LoweredTileStep::Exchange{1, 0, longer}};
  const auto app = package_graph_impl(testing::card_graph(), objects(), {}, programs);
  ASSERT_OK(app);
  EXPECT_EQ(capture.with_message("packed device exchange plans").at(0).field("plan_end"),
            "0x58058");
  // Tile 5's plan region holds its second row at 0x58028 (36 rounded up to 8).
  const auto& tile = testing::tile_of(*app, testing::physical(5));
  const auto& region = testing::segment_bytes(*app, tile, 0x58000);
  // Row 0 is the idle row, at the shared start of the region.
  EXPECT_EQ(word_at(region, 0), 0x40C00000U);
  EXPECT_EQ(word_at(region, 0x28), 0x41800003U);
  EXPECT_EQ(word_at(region, 0x2C), 0x43A00000U);
  const auto& program = testing::segment_bytes(*app, tile, 0x4C050);
  EXPECT_THAT(testing::words_of(program),
              ::testing::Contains(*zel_exchange::encode_call_m_immediate(10, 0x58028)));
}

TEST(PackagingTest, WithoutHostBindingsEveryProgramOnlyCompletes) {
  auto graph = testing::card_graph();
  const auto app = package_graph(graph, objects());
  ASSERT_OK(app);
  // With no host bindings, no host-exchange calls or attach order are produced.
  EXPECT_EQ(app->host_exchange, zel_package::HostExchange{});
  // Only the run state at 0x58000: worker sync 0x58008, completion word 0x58800.
  const std::vector<std::uint32_t> only_complete = {
      zel_exchange::setzi_m(0, testing::runtime_address(RuntimeLayout::complete)), 0x43000000};
  for (const std::uint16_t logical : std::vector<std::uint16_t>{0, 5, 1471}) {
    const auto& tile = testing::tile_of(*app, testing::physical(logical));
    EXPECT_EQ(testing::words_of(testing::segment_bytes(*app, tile, 0x4C050)), only_complete);
    // The plan region is just the 8 zero bytes of the run state, so completion_for(0x58008) gives
    // 0x58800 on every tile.
    EXPECT_EQ(testing::segment_bytes(*app, tile, 0x58000), std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(tile.diagnostic_address, 0x58800U);
  }
  // With no device output the completion tile is logical tile 0's.
  EXPECT_EQ(app->outputs, (std::vector<zel_package::Binding>{
                              {"runtime-completion", "u32", {1}, {{0, 0x58800, 0, 4}}}}));

  // A device output binding names the completion tile; the completion binding
  // still comes last.
  graph.schedule.allocations = {home_region(0, 5, 0x60000, 4)};
  // A device output on logical tile 5 moves the completion binding to physical(5), while the
  // address stays 0x58800.
  graph.outputs = {one_slice("diagnostic-source", testing::physical(5), 0x60000, 4)};
  const auto diagnosed = package_graph(graph, objects());
  ASSERT_OK(diagnosed);
  ASSERT_EQ(diagnosed->outputs.size(), 2U);
  EXPECT_EQ(diagnosed->outputs[0], graph.outputs[0]);
  EXPECT_EQ(diagnosed->outputs[1],
            (zel_package::Binding{
                "runtime-completion", "u32", {1}, {{testing::physical(5), 0x58800, 0, 4}}}));
}

// Every tile's plan region and completion word are those its own placement
// gives, whether the tile takes part in a host phase or not.
TEST(PackagingTest, EachTileGetsTheHostPlansOfItsOwnPlacement) {
  // Each tile's plan region and completion word are rebuilt here with the same placement and
  // writer functions, and compared byte for byte with the packaged ones.
  auto graph = testing::card_graph();
  // Logical tiles 1 and 46 are targets with separate request tiles (physical
  // 2 with 0, 1409 with 1); an input and an output on each give runs of active
  // and inactive phases.
  graph.schedule.allocations = {home_region(0, 1, 0x53FC0, 64), home_region(1, 46, 0x53F80, 64)};
  graph.host_inputs = {one_slice("in1", testing::physical(1), 0x53FC0, 64),
                       one_slice("in46", testing::physical(46), 0x53F80, 64)};
  graph.host_outputs = {one_slice("out46", testing::physical(46), 0x53F80, 64),
                        one_slice("out1", testing::physical(1), 0x53FC0, 64)};
  const auto programs = idle_programs();
  const auto app = package_graph_impl(graph, objects(), {}, programs);
  ASSERT_OK(app);

  const auto host = build_static_host_layout(graph);
  ASSERT_OK(host);
  // Inputs come first, then outputs; transfer indices follow this order, as in the logged index
  // field.
  std::vector<StaticHostTransfer> transfers = host->inputs;
  transfers.insert(transfers.end(), host->outputs.begin(), host->outputs.end());
  const auto topology = zel_exchange::Topology::v217();
  std::size_t active_tiles = 0;
  for (const auto& program : programs) {
    const auto physical = testing::physical(program.tile);
    const auto plans = place_tile_host_plans(program, topology, 0x58000, transfers, host->inputs);
    ASSERT_OK(plans);
    // The region spans 0x58000 up to this tile's own plan end, zero-filled before the writer fills
    // it.
    std::vector<std::uint8_t> region(plans->end - 0x58000, 0);
    ASSERT_OK(write_static_host_plans(
        physical, {transfers, plans->addresses, plans->packet_copies, plans->run_tables}, region));
    const auto& tile = testing::tile_of(*app, physical);
    ASSERT_EQ(testing::segment_bytes(*app, tile, 0x58000), region) << "tile " << physical;
    ASSERT_EQ(tile.diagnostic_address, completion_for(plans->end)) << "tile " << physical;
    // any_of yields a bool that adds as 0 or 1, so each tile counts at most once however many
    // phases it joins.
    active_tiles += std::ranges::any_of(transfers, [&](const StaticHostTransfer& transfer) {
      return host_phase_is_active(physical, transfer);
    });
  }
  // Both targets and both request tiles.
  EXPECT_EQ(active_tiles, 4U);
}

TEST(PackedAddressesTest, AlignsEachBlock) {
  // The first block sits at 0x58000; 0x58000 + 36 = 0x58024 aligns up to 0x58028; 0x58028 + 48 =
  // 0x58058 is the end.
  const std::vector<std::uint64_t> sizes = {36, 48};
  const auto packed = packed_addresses(0x58000, sizes, 8);
  ASSERT_OK(packed);
  EXPECT_EQ(packed->addresses, (std::vector<std::uint32_t>{0x58000, 0x58028}));
  EXPECT_EQ(packed->end, 0x58058U);
  // An empty list returns the start unchanged, even when it is not aligned.
  EXPECT_EQ(packed_addresses(0x58004, {}, 8)->end, 0x58004U);
  // A size of 2^32 does not fit 32 bits and fails the integer conversion.
  const std::vector<std::uint64_t> too_big = {0x100000000};
  EXPECT_FAILS_WITH(packed_addresses(0x58000, too_big, 8),
                    zel_platform::IntConversionError{}.display());
  // 0x58000 + 0xFFFF0000 passes the 32-bit limit, which is reported as an overflow.
  const std::vector<std::uint64_t> overflow = {0xFFFF0000};
  EXPECT_FAILS_WITH(packed_addresses(0x58000, overflow, 8), "packed runtime region overflow");
}

TEST(PackagingTest, AllocationsMayTouchTheRuntimeRanges) {
  auto graph = testing::card_graph();
  // No host transfers: run state at 0x58000, completion word at 0x58800.
  graph.schedule.allocations = {home_region(0, 3, 0x57FC0, 0x40), home_region(1, 3, 0x58804, 4),
                                home_region(2, 3, 0x4C000, 0x10)};
  ASSERT_OK(package_graph(graph, objects()));
}

TEST(PackagingTest, ProfileCodePatchesTheSamplingLabels) {
  auto programs = idle_programs();
  std::vector<static_codegen::ProfileCode> profile(
      programs.size(), static_codegen::ProfileCode{0x60000, {}, {}, {}});
  const auto app = package_graph_impl(testing::card_graph(), objects(), profile, programs);
  ASSERT_OK(app);
  const auto& tile = testing::tile_of(*app, 0);
  const auto& image = testing::segment_bytes(*app, tile, 0x4C010);
  // The low 20 bits of the patched worker_base word are taken as the address the sampling labels
  // should also receive.
  const std::uint32_t worker_base = word_at(image, RuntimeLayout::worker_base) & 0xFFFFF;
  EXPECT_EQ(word_at(image, RuntimeLayout::sample_worker_base),
            zel_exchange::setzi_m(4, worker_base));
  EXPECT_EQ(word_at(image, RuntimeLayout::sample_next_worker_base),
            zel_exchange::setzi_m(5, worker_base));
}

// One rejected packaging input and the exact error text it must give. An empty programs value
// passes no program span.
struct Failure {
  std::string name;
  ExecutableGraph graph;
  std::vector<std::uint8_t> runtime;
  std::optional<std::vector<LoweredTileProgram>> programs;
  std::vector<static_codegen::ProfileCode> profile;
  std::string message;
};

TEST(PackagingTest, FailureTexts) {
  std::vector<Failure> cases;
  const auto runtime = testing::runtime_object();
  {
    auto graph = testing::card_graph();
    // Both one too few and one too many tiles are rejected, so the schedule must cover exactly
    // 1472 tiles.
    graph.schedule.tile_count = 1471;
    cases.push_back({"tile count 1471",
                     graph,
                     runtime,
                     {},
                     {},
                     "the direct V217 runtime requires a schedule for every discovered tile"});
    graph.schedule.tile_count = 1473;
    cases.push_back({"tile count 1473",
                     graph,
                     runtime,
                     {},
                     {},
                     "the direct V217 runtime requires a schedule for every discovered tile"});
  }
  // One profile entry against 1472 scheduled tiles.
  cases.push_back({"profile length",
                   testing::card_graph(),
                   runtime,
                   {},
                   {static_codegen::ProfileCode{}},
                   "profile layout tile count differs from schedule"});
  {
    auto programs = idle_programs();
    // Tile 7 alone gains an exchange step, so launch counts differ between tiles.
    programs[7].steps.push_back(LoweredTileStep{LoweredTileStep::Exchange{0, 0, {0x40C00000}}});
    cases.push_back({"launch count",
                     testing::card_graph(),
                     runtime,
                     programs,
                     {},
                     "per-tile programs disagree on exchange launch count"});
  }
  {
    auto programs = idle_programs();
    zel_compiler::LoweredComputeCommand command;
    command.output_address = 0x60000;
    command.input_addresses = {0x60000, 0x60000};
    command.specialization.operation = "add_u32";
    // 1100 compute steps push the program from 0x4C050 to 0x50518, past the span end at 0x50000.
    programs[0].steps.assign(1100, LoweredTileStep{LoweredTileStep::Compute{command}});
    cases.push_back(
        {"program span",
         testing::card_graph(),
         runtime,
         programs,
         {},
         "generated tile program 0x4c050..0x50518 exceeds the executable span ending at 0x50000"});
  }
  {
    auto graph = testing::card_graph();
    // 0xFFFFFFF0 + 0x20 wraps past 32 bits.
    graph.schedule.allocations = {home_region(0, 2, 0xFFFFFFF0, 0x20)};
    cases.push_back(
        {"allocation end", graph, runtime, idle_programs(), {}, "allocation address overflow"});
    // 0x57FF0..0x58010 runs 16 bytes into the run state at 0x58000.
    graph.schedule.allocations = {home_region(4, 3, 0x57FF0, 0x20)};
    cases.push_back({"runtime data",
                     graph,
                     runtime,
                     {},
                     {},
                     "static runtime 0x58000..0x58804 overlaps tensor 4 on tile 3 at "
                     "0x57ff0..0x58010"});
    // 0x4C000..0x4C011 reaches one byte into the image starting at 0x4C010.
    graph.schedule.allocations = {home_region(5, 3, 0x4C000, 0x11)};
    cases.push_back({"runtime image",
                     graph,
                     runtime,
                     {},
                     {},
                     "static runtime 0x58000..0x58804 overlaps tensor 5 on tile 3 at "
                     "0x4c000..0x4c011"});
    // 0x4C04C..0x4C054 overlaps the program starting at 0x4C050.
    graph.schedule.allocations = {home_region(6, 3, 0x4C04C, 0x8)};
    cases.push_back({"program",
                     graph,
                     runtime,
                     idle_programs(),
                     {},
                     "static runtime 0x58000..0x58804 overlaps tensor 6 on tile 3 at "
                     "0x4c04c..0x4c054"});
    // Only ten programs are given, so logical tile 1471 has none.
    graph.schedule.allocations = {home_region(7, 1471, 0x58700, 0x8)};
    graph.schedule.tile_count = 1472;
    auto first_ten = idle_programs();
    first_ten.resize(10);
    cases.push_back({"outside schedule",
                     graph,
                     runtime,
                     first_ten,
                     {},
                     "tensor 7 on tile 1471 lies outside the schedule's tiles"});
  }
  // The runtime object is built without this label, so it cannot be patched.
  cases.push_back({"missing label",
                   testing::card_graph(),
                   testing::runtime_object({"zel_stack_static_completion_address"}),
                   {},
                   {},
                   "static runtime has no zel_stack_static_completion_address symbol"});
  // The label is linked at 0x100, below the image base.
  cases.push_back({"label below base",
                   testing::card_graph(),
                   testing::runtime_object({"zel_stack_static_worker_base"},
                                           {{"zel_stack_static_worker_base", 0x100}}),
                   {},
                   {},
                   "zel_stack_static_worker_base precedes the linked image"});
  {
    auto graph = testing::card_graph();
    // Tile 5000 lies beyond the card's 1472 tiles.
    graph.outputs = {one_slice("diagnostic", 5000, 0x60000, 4)};
    cases.push_back({"completion outside",
                     graph,
                     runtime,
                     {},
                     {},
                     "diagnostic completion tile is outside the schedule"});
    // An empty program list leaves no tile to carry the completion word.
    cases.push_back({"no completion tile",
                     testing::card_graph(),
                     runtime,
                     std::vector<LoweredTileProgram>{},
                     {},
                     "static graph has no tile for diagnostic completion"});
  }
  {
    // Host phases copy packet words to 0x50000.. on their active tiles.
    auto graph = direct_graph();
    // Tensor 9 at 0x50100..0x50140 lies inside the packet area of tile 0, which takes part in a
    // host phase.
    graph.schedule.allocations.push_back(home_region(9, 0, 0x50100, 0x40));
    cases.push_back({"packet area tensor",
                     graph,
                     runtime,
                     {},
                     {},
                     "host packet area 0x50000..0x50180 overlaps tensor 9 on tile 0 at "
                     "0x50100..0x50140"});
    graph = direct_graph();
    // A host output binding in the same range is rejected in the same way.
    graph.host_outputs = {one_slice("output", 0, 0x50100, 0x40)};
    cases.push_back({"packet area binding",
                     graph,
                     runtime,
                     {},
                     {},
                     "host packet area 0x50000..0x50180 overlaps binding output on tile 0 at "
                     "0x50100..0x50140"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is packaged from its own single runtime object; programs become a span only when
    // the case sets them.
    const std::vector<std::vector<std::uint8_t>> object_list = {c.runtime};
    std::optional<std::span<const LoweredTileProgram>> programs;
    if (c.programs) {
      programs = *c.programs;
    }
    EXPECT_FAILS_WITH(package_graph_impl(c.graph, object_list, c.profile, programs), c.message);
  }
}

TEST(PackagingTest, HostBindingsMustStayClearOfTheRuntime) {
  // A staged input's copy destination is its slice range.
  auto graph = direct_graph();
  // The staged copy destination 0x58000..0x58040 sits on the run state of tile 0.
  graph.host_inputs = {one_slice("input", 0, 0x58000, 64)};
  const auto result = package_graph(graph, objects());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().display(),
              ::testing::MatchesRegex("static runtime 0x58000\\.\\.0x58[0-9a-f]+ overlaps binding "
                                      "input on tile 0 at 0x58000\\.\\.0x58040"));
  // The same range on a tile far from any host phase is still runtime memory.
  graph.host_inputs = {one_slice("input", 0, 0x53FC0, 64)};
  // The output on tile 2 at 0x4C040..0x4C080 overlaps the runtime image and program, which hold on
  // every tile.
  graph.host_outputs = {one_slice("output", 2, 0x4C040, 64)};
  const auto image_overlap = package_graph(graph, objects());
  ASSERT_FALSE(image_overlap.has_value());
  EXPECT_THAT(image_overlap.error().display(),
              ::testing::MatchesRegex("static runtime 0x58000\\.\\.0x58[0-9a-f]+ overlaps binding "
                                      "output on tile 2 at 0x4c040\\.\\.0x4c080"));
  // A packet area range on a tile that takes no part in any host phase is fine.
  graph = direct_graph();
  // Physical tile 4 takes no part in a host phase, so its packet range is ordinary memory.
  graph.schedule.allocations.push_back(home_region(9, 2, 0x50000, 0x40));  // physical 4
  EXPECT_OK(package_graph(graph, objects()));
}

TEST(PackagingTest, LowerErrorsPassThroughUnchanged) {
  auto graph = testing::card_graph();
  // Naming a device output runtime-completion collides with the completion binding, and the
  // packaging error type must survive.
  graph.outputs = {one_slice("runtime-completion", 0, 0x60000, 4)};
  graph.schedule.allocations = {home_region(0, 0, 0x60000, 4)};
  const auto duplicate = package_graph(graph, objects());
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_NE(duplicate.error().get<zel_package::PackageError>(), nullptr);

  auto compute = testing::card_graph();
  compute.schedule.allocations = {home_region(0, 0, 0x60000, 4)};
  zel_compiler::KernelCommand command;
  command.tile = 0;
  command.output = zel_compiler::TensorId{0};
  command.inputs = {zel_compiler::TensorId{0}, zel_compiler::TensorId{0}};
  // The runtime object defines no mul_u32 kernel, so the ELF lookup error passes through.
  command.specialization.operation = "mul_u32";
  compute.schedule.phases = {zel_compiler::Phase::compute(zel_compiler::OpId{0}, {command})};
  const auto missing_kernel = package_graph(compute, objects());
  ASSERT_FALSE(missing_kernel.has_value());
  EXPECT_NE(missing_kernel.error().get<zel_elf::ElfError>(), nullptr);

  // Tensor 1 has no allocation, so lowering fails with a compile error.
  command.inputs = {zel_compiler::TensorId{1}, zel_compiler::TensorId{1}};
  compute.schedule.phases = {zel_compiler::Phase::compute(zel_compiler::OpId{0}, {command})};
  const auto unplaced = package_graph(compute, objects());
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_NE(unplaced.error().get<zel_compiler::CompileError>(), nullptr);
}

}  // namespace
}  // namespace zel_runtime
