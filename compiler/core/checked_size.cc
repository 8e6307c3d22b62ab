/*
 * Computes byte sizes in 64 bits and narrows them to 32 bits, reporting any overflow as a Memory
 * error instead of wrapping.
 */
#include "compiler/core/checked_size.h"

#include <algorithm>

namespace trelm {

std::optional<std::uint32_t> product_u32(std::initializer_list<std::uint64_t> factors) {
  // A zero factor takes precedence over overflow: {0, UINT64_MAX} gives 0, not a refusal.
  if (std::ranges::find(factors, std::uint64_t{0}) != factors.end()) {
    return 0;
  }
  // Every factor is at least 1, so a partial product beyond 32 bits only grows.
  std::uint64_t product = 1;
  for (const std::uint64_t factor : factors) {
    // Testing the factor first keeps both operands within 32 bits, so their product cannot wrap 64
    // bits; {65536, 65536} stops here.
    if (factor > UINT32_MAX || product * factor > UINT32_MAX) {
      return std::nullopt;
    }
    product *= factor;
  }
  return static_cast<std::uint32_t>(product);
}

Result<std::uint32_t> checked_size(std::uint64_t bytes, std::string_view what) {
  if (bytes > UINT32_MAX) {
    return memory_error("{} size overflow", what);
  }
  return static_cast<std::uint32_t>(bytes);
}

Result<std::uint32_t> checked_bytes(std::initializer_list<std::uint64_t> factors, std::string_view what) {
  const std::optional<std::uint32_t> bytes = product_u32(factors);
  if (!bytes) {
    return memory_error("{} size overflow", what);
  }
  return *bytes;
}

}  // namespace trelm
