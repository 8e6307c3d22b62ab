#include "exchange/program_builder.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "support/checked_arithmetic.h"

namespace trelm::exchange {

namespace {

// `cycles` plus the advances of the words, failing rather than wrapping.
ExchangeResult<std::uint32_t> add_advances(std::uint32_t cycles, std::span<const std::uint32_t> words) {
  for (const std::uint32_t word : words) {
    const std::optional<std::uint32_t> sum = checked_add(cycles, instruction_advance(word));
    if (!sum) {
      return schedule_error("plan event horizon overflow");
    }
    cycles = *sum;
  }
  return cycles;
}

}  // namespace

PlanProgramBuilder::PlanProgramBuilder() : words_{ENTRY_WORD} {}

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != ENTRY_WORD) {
    return schedule_error("exchange row entry");
  }
  const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
  if (end == row.end()) {
    return schedule_error("exchange row return");
  }
  Row body{};
  const auto body_end = std::copy(row.begin() + 1, end, body.begin());
  const std::span<std::uint32_t> body_words(body.begin(), body_end);

  if (event_cycles_ != 0) {
    const auto first_timed = std::find_if(body_words.begin(), body_words.end(),
                                          [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (first_timed == body_words.end()) {
      return schedule_error("exchange row has no timed event");
    }
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    if (first_advance <= event_cycles_) {
      return schedule_error("overlapping tile exchange roles");
    }
    // The program already takes event_cycles_, so the row's first event keeps
    // its cycle when its wait shrinks by that much; later words are untouched.
    if (ExchangeResult<void> rewritten = set_instruction_advance(*first_timed, first_advance - event_cycles_);
        !rewritten) {
      return rewritten;
    }
  }

  words_.insert(words_.end(), body_words.begin(), body_words.end());
  // The program's words before this row add up to event_cycles_, so summing
  // the row on top of it equals summing the whole program.
  TRELM_TRY_ASSIGN(event_cycles_, add_advances(event_cycles_, body_words));
  return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles_) {
    return schedule_error("plan horizon precedes tile events");
  }
  // One delay word holds at most MAX_DELAY_ADVANCE cycles; a longer gap takes
  // several, so that the advances still add up to the horizon exactly.
  std::uint32_t gap = horizon - event_cycles_;
  while (gap > MAX_DELAY_ADVANCE) {
    words_.push_back(delay(MAX_DELAY_ADVANCE - 1));
    gap -= MAX_DELAY_ADVANCE;
  }
  if (gap != 0) {
    words_.push_back(delay(gap - 1));
  }
  words_.push_back(RETURN_WORD);
  return std::move(words_);
}

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  return add_advances(0, words);
}

}  // namespace trelm::exchange
