// Bump placement: a standalone plan lays its data out one block after another from the base of its
// data window, with one cursor per tile, and afterwards checks that every tile's data ends inside
// the window. The blocked multiply, the MLP's output blocks and the attention planner place this way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/core/compile_error.h"

namespace trelm {

// One bump step: the address of `bytes` at `cursor` rounded up to a non-zero `alignment`, the cursor
// then moving past them. None, the cursor unchanged, when either step leaves 32 bits.
std::optional<std::uint32_t> bump(std::uint32_t& cursor, std::uint32_t bytes, std::uint32_t alignment);

class BumpPlacer {
public:
  // Every tile of `tile_count` starts at `base`.
  BumpPlacer(std::uint16_t tile_count, std::uint32_t base);

  // The bump step on the tile's cursor; the caller names its overflow. A tile beyond the tile count
  // is the caller's defect.
  std::optional<std::uint32_t> place(std::uint16_t tile, std::uint32_t bytes, std::uint32_t alignment = 1);

  // The next free byte of every tile, by tile.
  std::span<const std::uint32_t> cursors() const { return cursors_; }
  std::uint32_t cursor(std::uint16_t tile) const;

  // Memory "{what} exhausts tile {}: 0x{:x} exceeds 0x{:x}" for the lowest tile whose data ends past
  // `limit`, with that end and the limit; data ending exactly at the limit fits.
  Result<void> check_limit(std::uint32_t limit, std::string_view what) const;

private:
  std::vector<std::uint32_t> cursors_;
};

}  // namespace trelm
