// Defects: broken invariants and self-derived indices out of range.
//
// A defect is never an error value and never undefined behaviour: it throws
// `trelm::Defect`, which aborts the running operation and fails the running
// self-check alone. Raise one only through TRELM_ASSERT / TRELM_DEFECT and the
// checked-access helpers below.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace trelm {

class Defect : public std::exception {
public:
  Defect(std::string message, const char* file, int line);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  // The call stack at the point the defect was raised, one frame per line.
  const std::string& backtrace() const noexcept { return backtrace_; }

private:
  std::string message_;
  std::string text_;
  const char* file_;
  int line_;
  std::string backtrace_;
};

[[noreturn]] void raise_defect(std::string message, const char* file, int line);

namespace detail {
template <class... Args>
[[noreturn]] void raise_defect_formatted(const char* file, int line, fmt::format_string<Args...> format,
                                         Args&&... args) {
  raise_defect(fmt::format(format, std::forward<Args>(args)...), file, line);
}
[[noreturn]] inline void raise_defect_formatted(const char* file, int line) {
  raise_defect("invariant broken", file, line);
}
}  // namespace detail

}  // namespace trelm

// Raises a defect with a fmt-formatted message.
#define TRELM_DEFECT(...) ::trelm::detail::raise_defect_formatted(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Raises a defect unless `condition` holds. The message arguments are formatted only on failure.
#define TRELM_ASSERT(condition, ...)                                                                        \
  do {                                                                                                      \
    if (!(condition)) [[unlikely]] {                                                                        \
      ::trelm::detail::raise_defect_formatted(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);              \
    }                                                                                                       \
  } while (false)

namespace trelm {

// Checked element access for indices the system derived itself.
template <class Container>
decltype(auto) checked_at(Container&& container, std::size_t index, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE()) {
  if (index >= container.size()) [[unlikely]] {
    raise_defect(fmt::format("index {} out of range for length {}", index, container.size()), file, line);
  }
  return std::forward<Container>(container)[index];
}

}  // namespace trelm
