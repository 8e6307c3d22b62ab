#include "runner/check_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <streambuf>

namespace trelm::runner {

namespace {

std::mutex stdout_mutex;
thread_local std::string* capture_buffer = nullptr;
// The first failed write or flush of standard output; guarded by stdout_mutex.
std::string stdout_error;

// Writes and flushes under stdout_mutex (held by the caller), keeping the first failure: a report that
// did not arrive must not end in a success status.
void put_stdout(const char* text, std::size_t count) {
  errno = 0;
  const bool written = std::fwrite(text, 1, count, stdout) == count;
  const bool flushed = std::fflush(stdout) == 0;
  if ((!written || !flushed) && stdout_error.empty()) {
    stdout_error = errno != 0 ? std::strerror(errno) : "write failed";
  }
}

// Sends everything to the calling thread's capture buffer or, without one, to stdout.
class CheckStreamBuffer : public std::streambuf {
protected:
  int_type overflow(int_type character) override {
    if (character == traits_type::eof()) {
      return traits_type::not_eof(character);
    }
    const char c = traits_type::to_char_type(character);
    xsputn(&c, 1);
    return character;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (capture_buffer != nullptr) {
      capture_buffer->append(text, static_cast<std::size_t>(count));
    } else {
      std::lock_guard lock(stdout_mutex);
      put_stdout(text, static_cast<std::size_t>(count));
    }
    return count;
  }
};

}  // namespace

std::ostream& thread_check_stream() {
  thread_local CheckStreamBuffer buffer;
  thread_local std::ostream stream(&buffer);
  return stream;
}

void write_stdout(const std::string& text) {
  std::lock_guard lock(stdout_mutex);
  put_stdout(text.data(), text.size());
}

std::string stdout_write_error() {
  std::lock_guard lock(stdout_mutex);
  put_stdout("", 0);
  return stdout_error;
}

CaptureScope::CaptureScope(std::string* buffer) : previous_(capture_buffer) { capture_buffer = buffer; }

CaptureScope::~CaptureScope() { capture_buffer = previous_; }

}  // namespace trelm::runner
