// The key under which a repeated block records and replays a multiply's
// resident tile rotation. Tile memory knows only the key; the multiply, which
// owns its configuration, builds it.
#pragma once

#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/memory/resident_placement.h"

namespace trelm {

// The key of a multiply's configuration; the profile flag and the FP8 scales are not part of it.
ResidentPlacementKey resident_placement_key(const BlockedGemmConfig& config);

}  // namespace trelm
