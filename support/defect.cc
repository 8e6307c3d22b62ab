/*
 * Builds defects: each carries its message, a `file:line` text returned by what(), and a backtrace
 * captured at construction; raise_defect throws one.
 */
#include "support/defect.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace trelm {

namespace {

// Captured on every defect: defects are rare, and the runner decides whether to print it.
std::string capture_backtrace() {
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // When nothing is captured, the backtrace is empty rather than a failure.
  if (count <= 0) {
    return {};
  }
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count), &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    // If backtrace_symbols fails, each frame prints as `?`, so the frame count still shows.
    text += fmt::format("  {:>2}: {}\n", i, symbols ? symbols.get()[i] : "?");
  }
  return text;
}

}  // namespace

Defect::Defect(std::string message, const char* file, int line)
    : message_(std::move(message)),
      text_(fmt::format("defect at {}:{}: {}", file, line, message_)),
      file_(file),
      line_(line),
      backtrace_(capture_backtrace()) {}

void raise_defect(std::string message, const char* file, int line) { throw Defect(std::move(message), file, line); }

}  // namespace trelm
