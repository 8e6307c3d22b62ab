// Overflow-checked arithmetic on caller-supplied sizes.
//
// Each helper returns std::nullopt on overflow so that the caller can report
// the failure with its own message (an error value for caller input, a defect
// for a value the system derived itself).
#pragma once

#include <concepts>
#include <optional>

namespace trelm {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T result{};
  if (__builtin_sub_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

// Rounds `value` up to a multiple of `alignment` (any non-zero alignment, not
// only powers of two); none when the alignment is 0 or the result does not fit.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, T alignment) {
  if (alignment == 0) {
    return std::nullopt;
  }
  const T remainder = value % alignment;
  if (remainder == 0) {
    return value;
  }
  return checked_add<T>(value, alignment - remainder);
}

// Saturating addition: the sum, or the largest value of T when it would overflow.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) {
    return static_cast<T>(~T{0});
  }
  return result;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) {
    return static_cast<T>(~T{0});
  }
  return result;
}

}  // namespace trelm
