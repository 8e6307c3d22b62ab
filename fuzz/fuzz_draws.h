// Small numbers drawn from a fuzzer's input bytes, shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

namespace trelm::fuzz {

// Draws from the bytes in order; zeros once they run out, so that a short input draws plain cases.
class Draws {
public:
  Draws(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint64_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  bool exhausted() const { return position_ >= size_; }
  std::uint64_t word() { return byte() | byte() << 8 | byte() << 16 | byte() << 24; }
  // Uniform enough in [0, limit).
  std::uint64_t below(std::uint64_t limit) { return limit == 0 ? 0 : word() % limit; }
  // In [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + below(high - low + 1); }
  // Never once the bytes have run out.
  bool chance(std::uint64_t in_256) { return !exhausted() && byte() < in_256; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Reports a broken invariant and aborts, which the fuzzer records with its input.
[[noreturn]] inline void finding(const std::string& what) {
  fmt::print(stderr, "finding: {}\n", what);
  std::abort();
}

inline void require(bool condition, const std::string& what) {
  if (!condition) {
    finding(what);
  }
}

}  // namespace trelm::fuzz
