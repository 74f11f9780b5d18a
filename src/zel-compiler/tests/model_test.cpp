// The schedule model's values: kind equality, the error's renderings and
// source, deep copies and defaults.

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zel_compiler/error.hpp"
#include "zel_compiler/schedule.hpp"
#include "zel_exchange/error.hpp"

namespace zel_compiler {
namespace {

TEST(AllocationKindTest, EqualOnlyForTheSameVariantAndPhase) {
  EXPECT_EQ(AllocationKind::exchange_staging(2), AllocationKind::exchange_staging(2));
  EXPECT_NE(AllocationKind::exchange_staging(2), AllocationKind::exchange_staging(3));
  EXPECT_NE(AllocationKind::exchange_staging(2), AllocationKind::home());
  // Phase 0 still differs from home, so a staging kind with phase zero can never be mistaken for
  // the default home kind.
  EXPECT_NE(AllocationKind::exchange_staging(0), AllocationKind::home());
  EXPECT_EQ(AllocationKind::home(), AllocationKind());
  EXPECT_EQ(AllocationKind::exchange_staging(7).staging_phase(), 7u);
  EXPECT_EQ(AllocationKind::home().staging_phase(), std::nullopt);
  EXPECT_EQ(AllocationKind::home().debug(), "Home");
  EXPECT_EQ(AllocationKind::exchange_staging(3).debug(), "ExchangeStaging { phase: 3 }");
}

TEST(CompileErrorTest, WrapsAnExchangeErrorWithItsSource) {
  // Copy-initialisation here compiles only because CompileError converts implicitly from an
  // ExchangeError, wrapping it as the Exchange kind.
  const CompileError error = zel_exchange::ExchangeError::Tile(1472);
  EXPECT_EQ(error.kind(), CompileError::Kind::Exchange);
  EXPECT_EQ(error.display(), "exchange lowering failed: logical tile 1472 is out of range");
  EXPECT_EQ(error.debug(), "Exchange(Tile(1472))");
  // source() hands back a pointer to the wrapped exchange error; it is checked non-null before the
  // dereference on the next line.
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(*error.source(), zel_exchange::ExchangeError::Tile(1472));
  // Formatting through fmt must match display(), so log output and explicit rendering agree.
  EXPECT_EQ(fmt::format("{}", error), error.display());
}

// Memory and graph errors carry only a message, so source() must be null for them, unlike the
// exchange case above.
TEST(CompileErrorTest, GraphAndMemoryErrorsHaveNoSource) {
  struct Case {
    CompileError error;
    const char* display = nullptr;
    const char* debug = nullptr;
  };
  // The third case shows the split: display() keeps quotes, tab and newline raw, while debug()
  // escapes them inside the quoted message.
  const Case cases[] = {
      {CompileError::memory("invalid allocation constraint"),
       "SRAM allocation failed: invalid allocation constraint",
       R"(Memory("invalid allocation constraint"))"},
      {CompileError::graph("invalid exchange transfer"), "invalid graph: invalid exchange transfer",
       R"(Graph("invalid exchange transfer"))"},
      {CompileError::graph("a \"quoted\"\tname\n"), "invalid graph: a \"quoted\"\tname\n",
       R"(Graph("a \"quoted\"\tname\n"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

TEST(CompileErrorTest, PropagatesThroughTheSameConversionAsTry) {
  auto lower = []() -> std::expected<int, CompileError> {
    const std::expected<int, zel_exchange::ExchangeError> failed =
        std::unexpected(zel_exchange::ExchangeError::Schedule("sender delay"));
    if (!failed.has_value()) {
      // std::unexpected(failed.error()) holds an ExchangeError; returning it as expected<int,
      // CompileError> relies on the same implicit wrapping, so the caller sees
      // Exchange(Schedule(...)).
      return std::unexpected(failed.error());
    }
    return *failed;
  };
  const auto result = lower();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().debug(), R"(Exchange(Schedule("sender delay")))");
}

TEST(ScheduleModelTest, CopiesAreDeep) {
  KernelCommand original{
      .tile = 3,
      .output = TensorId{1},
      .inputs = {TensorId{0}, TensorId{0}},
      .arguments = {7},
      .specialization = {.operation = "add_u32",
                         .shape = {1},
                         .worker_count = 1,
                         .role = "before",
                         .alignment = 4},
      .metadata = {{"k", "v"}},
  };
  // Mutating every container member of the copy (vectors, the specialization's string and shape,
  // the metadata map) proves none of them share storage with the original.
  KernelCommand copy = original;
  copy.inputs.push_back(TensorId{9});
  copy.arguments[0] = 8;
  copy.specialization.operation = "other";
  copy.specialization.shape.push_back(2);
  copy.metadata["k"] = "changed";
  copy.metadata["new"] = "x";

  EXPECT_EQ(original.inputs.size(), 2u);
  EXPECT_EQ(original.arguments[0], 7u);
  EXPECT_EQ(original.specialization.operation, "add_u32");
  EXPECT_EQ(original.specialization.shape.size(), 1u);
  // The copy's insert of "new" and overwrite of "k" must leave the original map at one entry with
  // its old value.
  EXPECT_EQ(original.metadata.size(), 1u);
  EXPECT_EQ(original.metadata.at("k"), "v");
}

TEST(ScheduleModelTest, ExchangeCostDefaultsToZero) {
  // A value-initialised cost must start at zero in every counter, so totals can be accumulated
  // from it directly.
  const ExchangeCost cost;
  EXPECT_EQ(cost.launches, 0u);
  EXPECT_EQ(cost.estimated_cycles, 0u);
  EXPECT_EQ(cost.payload_words, 0u);
}

TEST(ScheduleModelTest, TensorPrintsAsItsBareNumber) {
  EXPECT_EQ(fmt::format("{}", TensorId{42}), "42");
  EXPECT_EQ(TensorId{42}.debug(), "TensorId(42)");
  // The hash equals the hash of the raw number, so a TensorId key hashes like the uint64 it wraps.
  EXPECT_EQ(std::hash<TensorId>{}(TensorId{42}), std::hash<std::uint64_t>{}(42));
}

}  // namespace
}  // namespace zel_compiler
