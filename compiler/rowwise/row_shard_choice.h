// Row-shard choice: how tall the row shards of an FP16 matrix can be so that
// several copies of the whole sharded matrix, all live at once, fit into the
// free memory of a schedule's tiles, each copy spread over distinct tiles.
// Asked before anything is appended; the schedule is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"

namespace trelm::rowwise {

// The row count of the tallest shard of the smallest row grid (shards of at most `maximum_rows`
// rows) whose `copies` copies all fit into the arenas after the schedule's last phase; none when
// no grid fits, an argument is zero, the arena list is empty, an arena reaches into the exchange
// window or beyond data memory, or the schedule is one no planner accepts (an entry on a tile beyond
// its tile count, or no fresh tensor ID left).
std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule, std::uint16_t rows,
                                                                        std::uint16_t columns,
                                                                        std::uint16_t maximum_rows,
                                                                        std::size_t copies,
                                                                        std::span<const MemoryArena> arenas);

}  // namespace trelm::rowwise
