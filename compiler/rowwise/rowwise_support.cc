/*
 * Computes the byte size of a rows × columns FP16 block through the shared overflow-checked size
 * helper.
 */
#include "compiler/rowwise/rowwise_support.h"

#include "compiler/core/memory_map.h"

namespace trelm::rowwise {

Result<std::uint32_t> fp16_bytes(std::uint64_t rows, std::uint64_t columns, std::string_view what) {
  return checked_bytes({rows, columns, FP16_BYTES}, what);
}

}  // namespace trelm::rowwise
