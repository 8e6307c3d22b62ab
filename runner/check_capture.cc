#include "runner/check_capture.h"

#include <cstdio>
#include <mutex>
#include <streambuf>

namespace trelm::runner {

namespace {

std::mutex stdout_mutex;
thread_local std::string* capture_buffer = nullptr;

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
      std::fwrite(text, 1, static_cast<std::size_t>(count), stdout);
      std::fflush(stdout);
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
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

CaptureScope::CaptureScope(std::string* buffer) : previous_(capture_buffer) { capture_buffer = buffer; }

CaptureScope::~CaptureScope() { capture_buffer = previous_; }

}  // namespace trelm::runner
