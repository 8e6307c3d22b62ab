// Resident tile rotation of a multiply appended to a parent schedule.
//
// A multiply planned on its own assigns its blocks from tile 0 upwards, so the
// weight blocks of every appended multiply would pile up on the same tiles.
// Before placement the appended multiply shifts every tile number of its plan by
// a rotation chosen so that the resident bytes per tile stay balanced: the
// parent's permanent data, the data later instances of a repeated block will
// add, the policy's projection, transient headroom and the child's own weight
// blocks. The parent's static activity breaks ties. Inside a resident-placement
// session the probe instance records each rotation and every later instance
// replays it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/memory/memory_policy.h"

namespace trelm {

// The rotation for a freshly planned child whose weight blocks are `child_resident`. Without a
// session: 0 under Fixed assignment, else the balanced choice. With one, the session's decision cursor
// is advanced first (also when the call then fails); recording appends the decision, replaying
// returns the recorded rotation after comparing keys. A parent naming a tile beyond its tile count
// or holding the largest tensor identifier, and a child block beyond the parent's tiles, are Graph
// errors, and a recording that started beyond the parent's allocations a Memory error, all reported
// before the blocks or allocations are read. A failed call changes neither the parent nor the
// template; only the session's cursor has moved.
Result<std::uint16_t> resident_tile_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                             std::span<const BlockPlacement> child_resident,
                                             const MemoryPolicy& memory);

// The balanced choice over the parent's permanent data and the policy's projection. Never fails:
// inconsistent inputs give rotation 0.
std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, const MemoryPolicy& memory);

// The balanced choice with the bytes later instances add, per-tile transient headroom and the
// child's resident bytes counted `child_instances` times. Never fails: no tiles, a list whose length
// is not the parent's tile count, no instances or a child block beyond the parent's tiles give 0.
std::uint16_t choose_resident_tile_rotation_with_projection(const Schedule& parent,
                                                            std::span<const BlockPlacement> child_resident,
                                                            std::uint32_t element_bytes, const MemoryPolicy& memory,
                                                            std::span<const std::uint64_t> projected_extra,
                                                            std::span<const std::uint64_t> transient_headroom,
                                                            std::size_t child_instances);

// rows x columns x element_bytes of every block added to its tile's entry (saturating). A block on a
// tile at or above tile_count is the caller's defect.
std::vector<std::uint64_t> resident_block_bytes_by_tile(std::uint16_t tile_count,
                                                        std::span<const BlockPlacement> blocks,
                                                        std::uint32_t element_bytes);

// Shifts every tile number of the plan (blocks, allocations, transfers, commands, peak-SRAM keys) to
// (tile + rotation) mod tile count. A Graph error for a plan without tiles, and when two peak-SRAM
// entries meet on one tile: the map is then left empty and the plan must not be used further.
Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// Adds `base` to every tensor identifier of the plan (blocks, allocations and alias sources,
// transfers, command outputs and inputs). "GEMM tensor ID overflow", before any change, when an
// identifier would pass 64 bits.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base);

}  // namespace trelm
