// Appended multiplies: a blocked multiply that runs after a parent schedule's
// phases and lives in the memory the parent leaves free.
//
// The multiply is planned on its own, rotated over the tiles so that its weight
// blocks spread out, and then re-addressed: weight blocks into the policy's
// resident arenas clear of everything the parent ever holds, left and output
// blocks into its transient arenas clear of what the parent keeps live after its
// last phase. When a block does not fit, the whole plan moves one more tile and
// placement starts again, once per tile. Joining the result to the parent
// (renumbering, lifetimes, composition) is the caller's work; the FP16-input
// composition does it with the lifetime operations below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation_store.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/memory/memory_policy.h"
#include "support/debug_format.h"

namespace trelm {

// What an appended multiply hands to later operators; its left blocks stay internal.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;   // the weight blocks as placed in the parent
  std::vector<BlockPlacement> output;  // the C16 output blocks as placed in the parent

  bool operator==(const AppendedBlockedGemm&) const = default;
};

// Plans `config` on its own, rotates it by the resident rotation and relocates it into the parent's
// free memory, trying each further single-tile rotation once when a block does not fit. The
// returned plan keeps the standalone tensor numbers, phases, transfers and commands; only tiles and
// addresses change. A configuration whose tile count is not the parent's fails first; a parent naming
// a tile beyond its tile count or holding the largest tensor identifier, and an arena that meets the
// exchange window or passes the end of data memory, fail before placement. The policy is not
// otherwise validated here. A failed call leaves nothing behind: the parent is never changed.
Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory);

// Moves the plan's left, right and output blocks (with their homes and the allocations that lie
// inside them) into memory the parent leaves free. Every block reserves at least what its home in the
// plan holds and takes its home and views along, so a configuration that names another data window or
// narrower elements than the plan's still gives a whole schedule. Also fails when the plan's scratch (accumulators, expanded
// weights), which keeps its address, meets parent data live from the multiply's first phase, and
// first of all when the plan or the parent names a tile beyond the parent's or an arena meets the
// exchange window or passes the end of data memory. A failed call leaves the plan unchanged.
Result<void> relocate_appended_blocked_gemm(const Schedule& parent, BlockedGemmPlan& plan,
                                            const BlockedGemmConfig& config, const MemoryPolicy& memory);

// Left-block homes end with the multiply; output homes start with its first compute phase.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// After joining: the left-block homes and aliases from `allocation_start` on become live from
// `live_from`, the phase in which the caller writes them.
void set_appended_gemm_left_start(AllocationStore& allocations, std::size_t allocation_start,
                                  const std::unordered_set<TensorId>& left_tensors, std::uint64_t live_from);

}  // namespace trelm

template <>
struct fmt::formatter<trelm::AppendedBlockedGemm> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::AppendedBlockedGemm& appended,
                                       fmt::format_context& context) const;
};
