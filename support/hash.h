// A fixed, unseeded hash combiner for the keys of our hash tables, so that
// their contents never depend on the run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelm {

// Folds `value` into `seed`.
constexpr std::size_t hash_mix(std::size_t seed, std::uint64_t value) {
  return seed ^ (static_cast<std::size_t>(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace trelm
