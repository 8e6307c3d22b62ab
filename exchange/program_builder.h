// The exchange program builder: joins the plan rows of one tile in one
// exchange epoch into a single program on the epoch's timeline, keeping every
// event at the cycle it had in its own row, and closes the program at the
// epoch's common horizon. Exchange lowering keeps one builder per tile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exchange/exchange_result.h"
#include "exchange/instruction_words.h"

namespace trelm::exchange {

class PlanProgramBuilder {
public:
  // The entry word alone, with no events.
  PlanProgramBuilder();

  // Appends the words between the row's entry and return words. Once the
  // program has events, the row's first timed word must be a delay that ends
  // after them; it is shortened by the cycles the program already takes.
  // Every failure leaves the builder as it was, except "plan event horizon
  // overflow", after which the builder is to be discarded.
  ExchangeResult<void> append_scheduled_row(const Row& row);

  // The program padded with delay words to exactly horizon cycles, followed by
  // the return word. Consumes the builder.
  ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

  // The program so far: the entry word and the appended rows, without a return word.
  const std::vector<std::uint32_t>& words() const { return words_; }
  // The sum of the advances of words(): the cycle at which the last event ends.
  std::uint32_t event_cycles() const { return event_cycles_; }

private:
  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

// The sum of the advances of the words: the cycles they take.
ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

}  // namespace trelm::exchange
