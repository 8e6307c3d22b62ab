/*
 * Builds the located failure text that the CHECK macros throw, and hands check bodies the calling
 * thread's runner stream, so captured output follows the thread.
 */
#include "runner/self_check.h"

#include "runner/check_capture.h"

namespace trelm {

CheckFailure::CheckFailure(std::string message, const char* file, int line)
    : text_(fmt::format("check failed at {}:{}:\n{}", file, line, message)) {}

std::ostream& check_output() { return runner::thread_check_stream(); }

namespace detail {
void fail_check(std::string message, const char* file, int line) { throw CheckFailure(std::move(message), file, line); }
}  // namespace detail

}  // namespace trelm
