// Self-check entries and the assertions used inside check bodies.
//
// A check is declared at the start of a line, in the namespace of its module
// (trelm::tests, trelm::rowwise::tests, ...), with the module path given by the
// file's TRELM_CHECK_MODULE:
//
//   #define TRELM_CHECK_MODULE "tests"
//   TRELM_SELF_CHECK(live_allocations_do_not_overlap) {
//     ...
//   }
//
// The macro defines the body and its entry record `<name>_entry`, which the
// ordered table in selfcheck/ lists. A body fails only by throwing: a failed
// CHECK, a defect, or any other exception.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "support/debug_format.h"

namespace trelm {

enum class ShouldPanic { No, Yes, YesWithMessage };
enum class CheckType { UnitCheck };

// Runs the check body; a normal return is success.
using CheckFunction = std::expected<void, std::string> (*)();

struct SelfCheckEntry {
  std::string_view name;
  bool ignore;
  std::optional<std::string_view> ignore_message;
  std::string_view source_file;
  std::uint64_t start_line;
  std::uint64_t start_column;
  std::uint64_t end_line;
  std::uint64_t end_column;
  ShouldPanic should_panic;
  std::optional<std::string_view> expected_message;
  bool compile_fail;
  bool no_run;
  CheckType check_type;
  CheckFunction function;
};

// Thrown by the CHECK macros; the runner reports its message for the check alone.
class CheckFailure : public std::exception {
public:
  CheckFailure(std::string message, const char* file, int line);
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::string text_;
};

// The running check's output stream: captured by the runner unless capture is off.
std::ostream& check_output();

template <class... Args>
void check_print(fmt::format_string<Args...> format, Args&&... args) {
  check_output() << fmt::format(format, std::forward<Args>(args)...);
}

namespace detail {

[[noreturn]] void fail_check(std::string message, const char* file, int line);

template <class L, class R>
[[noreturn]] void fail_comparison(const char* operation, const char* left_text, const char* right_text,
                                  const L& left, const R& right, const char* file, int line) {
  fail_check(fmt::format("assertion `{} {} {}` failed\n  left: {:?}\n right: {:?}", left_text, operation,
                         right_text, debug(left), debug(right)),
             file, line);
}

template <class... Args>
[[noreturn]] void fail_formatted(const char* file, int line, const char* condition) {
  fail_check(fmt::format("assertion failed: {}", condition), file, line);
}

template <class... Args>
[[noreturn]] void fail_formatted(const char* file, int line, const char*, fmt::format_string<Args...> format,
                                 Args&&... args) {
  fail_check(fmt::format(format, std::forward<Args>(args)...), file, line);
}

}  // namespace detail

}  // namespace trelm

// Column of the function name when the macro starts its line: after "TRELM_SELF_CHECK(".
#define TRELM_SELF_CHECK_NAME_COLUMN 18

#define TRELM_SELF_CHECK(function_name)                                                                    \
  void function_name();                                                                                    \
  extern const ::trelm::SelfCheckEntry function_name##_entry;                                             \
  const ::trelm::SelfCheckEntry function_name##_entry{                                                    \
      TRELM_CHECK_MODULE "::" #function_name,                                                             \
      false,                                                                                               \
      std::nullopt,                                                                                        \
      __FILE__,                                                                                            \
      __LINE__,                                                                                            \
      TRELM_SELF_CHECK_NAME_COLUMN,                                                                        \
      __LINE__,                                                                                            \
      TRELM_SELF_CHECK_NAME_COLUMN + sizeof(#function_name) - 1,                                           \
      ::trelm::ShouldPanic::No,                                                                            \
      std::nullopt,                                                                                        \
      false,                                                                                               \
      false,                                                                                               \
      ::trelm::CheckType::UnitCheck,                                                                       \
      []() -> std::expected<void, std::string> {                                                           \
        function_name();                                                                                   \
        return {};                                                                                         \
      }};                                                                                                  \
  void function_name()

// Fails the running check unless `condition` holds; an optional fmt message replaces the default text.
#define CHECK(condition, ...)                                                                              \
  do {                                                                                                     \
    if (!(condition)) [[unlikely]] {                                                                       \
      ::trelm::detail::fail_formatted(__FILE__, __LINE__, #condition __VA_OPT__(, ) __VA_ARGS__);         \
    }                                                                                                      \
  } while (false)

#define TRELM_CHECK_COMPARE(operation, left, right)                                                        \
  do {                                                                                                     \
    const auto& trelm_left_ = (left);                                                                      \
    const auto& trelm_right_ = (right);                                                                    \
    if (!(trelm_left_ operation trelm_right_)) [[unlikely]] {                                              \
      ::trelm::detail::fail_comparison(#operation, #left, #right, trelm_left_, trelm_right_, __FILE__,     \
                                       __LINE__);                                                          \
    }                                                                                                      \
  } while (false)

#define CHECK_EQ(left, right) TRELM_CHECK_COMPARE(==, left, right)
#define CHECK_NE(left, right) TRELM_CHECK_COMPARE(!=, left, right)
#define CHECK_LT(left, right) TRELM_CHECK_COMPARE(<, left, right)
#define CHECK_LE(left, right) TRELM_CHECK_COMPARE(<=, left, right)
#define CHECK_GT(left, right) TRELM_CHECK_COMPARE(>, left, right)
#define CHECK_GE(left, right) TRELM_CHECK_COMPARE(>=, left, right)

// Unwraps a std::expected inside a check: its value, or the check fails with the error's text.
#define UNWRAP(expression)                                                                                 \
  ::trelm::detail::unwrap_result((expression), #expression, __FILE__, __LINE__)

namespace trelm::detail {
template <class E>
std::string error_text(const E& error) {
  if constexpr (fmt::is_formattable<E>::value) {
    return fmt::format("{}", error);
  } else {
    return fmt::format("{:?}", debug(error));
  }
}

template <class Result>
auto unwrap_result(Result&& result, const char* expression, const char* file, int line) {
  if (!result) [[unlikely]] {
    fail_check(fmt::format("`{}` failed: {}", expression, error_text(result.error())), file, line);
  }
  using Value = typename std::remove_cvref_t<Result>::value_type;
  if constexpr (std::is_void_v<Value>) {
    return;
  } else {
    return Value(*std::forward<Result>(result));
  }
}
}  // namespace trelm::detail
