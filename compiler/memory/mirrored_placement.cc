#include "compiler/memory/mirrored_placement.h"

#include "compiler/memory/free_region.h"
#include "support/defect.h"

namespace trelm {

Result<std::uint32_t> allocate_mirrored(OccupiedIntervals& list, OccupiedIntervals& mirror, std::uint32_t size,
                                        std::span<const MemoryArena> arenas, std::uint32_t alignment) {
  TRELM_ASSERT(&list != &mirror, "a placement mirrored into its own list");
  TRELM_TRY_ASSIGN(const std::uint32_t address, allocate_from_occupied_arenas(list, size, arenas, alignment));
  // The allocator fails rather than return a block that ends beyond 32 bits.
  insert_occupied_interval(mirror, {address, address + size});
  return address;
}

}  // namespace trelm
