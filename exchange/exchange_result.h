// The result type of every fallible operation of the exchange library.
#pragma once

#include <expected>
#include <string_view>

#include "exchange/exchange_error.h"
#include "support/result.h"

namespace trelm::exchange {

template <class T>
using ExchangeResult = Expected<T, ExchangeError>;

// Builds the error value of a word, plan or builder whose schedule cannot be
// encoded: `return schedule_error("sender delay");`
inline std::unexpected<ExchangeError> schedule_error(std::string_view reason) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{reason}});
}

}  // namespace trelm::exchange
