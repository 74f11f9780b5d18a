/*
 * Renders each ParseIntError kind as a fixed display sentence and a debug string; a kind outside
 * the switch falls back to the InvalidDigit text in both.
 */
#include "zel_platform/parse.hpp"

namespace zel_platform {

std::string ParseIntError::display() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators, since every case returns.
  return "invalid digit found in string";
}

std::string ParseIntError::debug() const {
  switch (kind) {
    case Kind::Empty:
      return "ParseIntError { kind: Empty }";
    case Kind::InvalidDigit:
      return "ParseIntError { kind: InvalidDigit }";
    case Kind::PosOverflow:
      return "ParseIntError { kind: PosOverflow }";
  }
  return "ParseIntError { kind: InvalidDigit }";
}

}  // namespace zel_platform
