#include "compiler/rowwise/rowwise_support.h"

#include <optional>

#include "support/checked_arithmetic.h"

namespace trelm::rowwise {

Result<std::uint32_t> checked_size(std::uint64_t bytes, std::string_view what) {
  if (bytes > UINT32_MAX) {
    return memory_error("{} size overflow", what);
  }
  return static_cast<std::uint32_t>(bytes);
}

Result<std::uint32_t> fp16_bytes(std::uint64_t rows, std::uint64_t columns, std::string_view what) {
  const std::optional<std::uint64_t> elements = checked_mul(rows, columns);
  const std::optional<std::uint64_t> bytes = elements ? checked_mul<std::uint64_t>(*elements, 2) : std::nullopt;
  if (!bytes) {
    return memory_error("{} size overflow", what);
  }
  return checked_size(*bytes, what);
}

}  // namespace trelm::rowwise
