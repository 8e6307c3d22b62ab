// Helpers shared by the exchange library's unit tests: rows as the hexadecimal
// word lists in which plans are read and written, and results as their error's
// debug form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include <fmt/core.h>

#include "exchange/exchange_result.h"
#include "exchange/instruction_words.h"

namespace trelm::exchange::testing {

// "41800003 40A0008B 78000001 43A00000 0 0 0 0 0"
inline std::string hex(std::span<const std::uint32_t> words) {
  std::string text;
  for (const std::uint32_t word : words) {
    text += fmt::format("{}{:X}", text.empty() ? "" : " ", word);
  }
  return text;
}

// "ok", or the error's debug form such as `Schedule("sender delay")`.
template <class T>
std::string outcome(const ExchangeResult<T>& result) {
  return result ? std::string("ok") : fmt::format("{:?}", result.error());
}

// A row holding `words` followed by zero words.
inline Row row_of(std::initializer_list<std::uint32_t> words) {
  Row row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

}  // namespace trelm::exchange::testing
