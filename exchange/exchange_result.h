// The result type of every fallible operation of the exchange library.
#pragma once

#include <expected>

#include "exchange/exchange_error.h"
#include "support/result.h"
#include "support/static_text.h"

namespace trelm::exchange {

template <class T>
using ExchangeResult = Expected<T, ExchangeError>;

// Builds the error value of a word, plan or builder whose schedule cannot be
// encoded: `return schedule_error("sender delay");`
inline std::unexpected<ExchangeError> schedule_error(StaticText reason) {
  return std::unexpected(ExchangeError{ExchangeError::Schedule{reason}});
}

}  // namespace trelm::exchange
