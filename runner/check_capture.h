// Per-thread output of the running check: a capture buffer, or straight to stdout.
#pragma once

#include <ostream>
#include <string>

namespace trelm::runner {

// The stream of the calling thread. It writes to the buffer installed by
// CaptureScope on this thread, or to standard output when none is installed.
std::ostream& thread_check_stream();

// Writes text to standard output under the runner's output lock.
void write_stdout(const std::string& text);

// Flushes standard output and returns the reason of the first write to it that failed
// (a full disk, a closed descriptor), or an empty text when everything written arrived.
std::string stdout_write_error();

// Routes the calling thread's check stream into `buffer` while alive.
class CaptureScope {
public:
  explicit CaptureScope(std::string* buffer);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

private:
  std::string* previous_;
};

}  // namespace trelm::runner
