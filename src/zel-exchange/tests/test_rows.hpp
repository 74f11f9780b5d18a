#pragma once
// Rows written as their words in order, trailing zeros left out.

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>

#include "zel_exchange/instruction.hpp"
#include "zel_exchange/row.hpp"

namespace zel_exchange::test {

inline constexpr std::uint32_t ret = return_word;

inline ExchangeRow row_of(std::initializer_list<std::uint32_t> words) {
  EXPECT_LE(words.size(), exchange_row_words);
  ExchangeRow row{};
  std::copy_n(words.begin(), std::min(words.size(), exchange_row_words), row.begin());
  return row;
}

/// encode_send for operands the test knows to be valid.
inline std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction,
                          std::uint32_t base_word) {
  const auto word = encode_send(count_minus_one, direction, base_word);
  EXPECT_TRUE(word.has_value());
  return word.value_or(0);
}

/// A one-word sender row: sync 3, delay(139), send one word, return.
inline ExchangeRow sample_row() { return row_of({sync(3), delay(139), send(0, 1, 0), ret}); }

}  // namespace zel_exchange::test
