/*
 * Checks, variant by variant, that each ExchangeError constructor gives the expected kind, display
 * text and debug text, and that fmt formatting prints the display text. A second test reads the
 * tile, address and reason payloads back and shows that equality compares both kind and payload.
 */
#include "zel_exchange/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_exchange {
namespace {

// One table row per variant: the error as built, the kind it must report, and its two expected
// texts.
struct ErrorCase {
  ExchangeError error;
  ExchangeError::Kind kind;
  std::string display;
  std::string debug;
};

TEST(ExchangeErrorTest, DisplayAndDebugOfEveryVariant) {
  const std::vector<ErrorCase> cases = {
      {ExchangeError::Tile(1472), ExchangeError::Kind::Tile, "logical tile 1472 is out of range",
       "Tile(1472)"},
      {ExchangeError::DuplicateTile(), ExchangeError::Kind::DuplicateTile,
       "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::Count(0), ExchangeError::Kind::Count, "exchange count 0 is outside 1..=4148",
       "Count(0)"},
      {ExchangeError::ReceiverSet(), ExchangeError::Kind::ReceiverSet,
       "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::Schedule("sender delay"), ExchangeError::Kind::Schedule,
       "exchange schedule is not encodable: sender delay", "Schedule(\"sender delay\")"},
      {ExchangeError::Address(0x5ABCD), ExchangeError::Kind::Address,
       "tile address 0x5abcd is not encodable", "Address(371661)"},
      {ExchangeError::HostPacket(), ExchangeError::Kind::HostPacket,
       "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const ErrorCase& c : cases) {
    // Labels any failure with the debug text, so the failing variant is named.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    // Address debug prints the payload in decimal while display prints it in hex: 0x5ABCD is
    // 371661.
    EXPECT_EQ(c.error.debug(), c.debug);
    // fmt output must equal display(), so a formatter for ExchangeError has to exist and agree
    // with it.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(ExchangeErrorTest, PayloadAccessorsAndEquality) {
  EXPECT_EQ(ExchangeError::Tile(7).value(), 7u);
  EXPECT_EQ(ExchangeError::Address(0x50000).value(), 0x50000u);
  EXPECT_EQ(ExchangeError::Schedule("plan offset range").reason(), "plan offset range");
  // A variant built without a reason text reports an empty reason.
  EXPECT_EQ(ExchangeError::HostPacket().reason(), "");

  EXPECT_EQ(ExchangeError::Count(5), ExchangeError::Count(5));
  EXPECT_NE(ExchangeError::Count(5), ExchangeError::Count(6));
  // The same payload under a different kind compares unequal.
  EXPECT_NE(ExchangeError::Count(5), ExchangeError::Tile(5));
  EXPECT_EQ(ExchangeError::Schedule("sender delay"), ExchangeError::Schedule("sender delay"));
  EXPECT_NE(ExchangeError::Schedule("sender delay"), ExchangeError::Schedule("call operand"));
}

}  // namespace
}  // namespace zel_exchange
