// Results that cannot be dropped, and the macros that pass their errors on.
//
// `Expected<T, E>` is `std::expected<T, E>` marked [[nodiscard]]: a call whose
// result is ignored does not compile cleanly. Every fallible operation of the
// system returns one (the compiler's `Result<T>`, the exchange library's
// `ExchangeResult<T>`), and callers pass an error on with TRELM_TRY:
//
//   TRELM_TRY(schedule.validate_allocations());
//   TRELM_TRY_ASSIGN(const auto plan, plan_blocked_gemm(config));
#pragma once

#include <expected>
#include <utility>

namespace trelm {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
public:
  using std::expected<T, E>::expected;
  // A plain std::expected (from transform, and_then, ...) becomes a result.
  Expected(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}
};

}  // namespace trelm

#define TRELM_CONCAT_INNER(a, b) a##b
#define TRELM_CONCAT(a, b) TRELM_CONCAT_INNER(a, b)

// Evaluates `expression` (a result) and returns its error from the enclosing function when it failed.
#define TRELM_TRY(expression)                                                                              \
  do {                                                                                                     \
    auto&& trelm_try_result_ = (expression);                                                               \
    if (!trelm_try_result_) [[unlikely]] {                                                                 \
      return ::std::unexpected(::std::move(trelm_try_result_).error());                                   \
    }                                                                                                      \
  } while (false)

// Evaluates `expression` (a result); on failure returns its error from the enclosing function, otherwise
// declares `declaration` from its value: `TRELM_TRY_ASSIGN(const auto size, byte_count(shape));`.
#define TRELM_TRY_ASSIGN(declaration, expression)                                                          \
  TRELM_TRY_ASSIGN_NAMED(TRELM_CONCAT(trelm_try_result_, __LINE__), declaration, expression)

#define TRELM_TRY_ASSIGN_NAMED(result, declaration, expression)                                            \
  auto&& result = (expression);                                                                            \
  if (!result) [[unlikely]] {                                                                              \
    return ::std::unexpected(::std::move(result).error());                                                 \
  }                                                                                                        \
  declaration = *::std::move(result)
