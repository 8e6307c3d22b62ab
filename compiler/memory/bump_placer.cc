/*
 * Gives each tile a bump allocator, a single cursor that only moves forward. place runs bump on
 * the tile's cursor and returns the block's address. check_limit is meant for after placement, to
 * find the lowest tile whose data ends past the window.
 */
#include "compiler/memory/bump_placer.h"

#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {

BumpPlacer::BumpPlacer(std::uint16_t tile_count, std::uint32_t base) : cursors_(tile_count, base) {}

// Rounds first, then adds the size. Cursor 10, 8 bytes, alignment 4 gives address 12 and cursor
// 20. The cursor is written only after both checked steps succeed, so an overflow leaves it
// unchanged.
std::optional<std::uint32_t> bump(std::uint32_t& cursor, std::uint32_t bytes, std::uint32_t alignment) {
  TRELM_ASSERT(alignment != 0, "bump placement with alignment 0");
  const std::optional<std::uint32_t> address = checked_align_up(cursor, alignment);
  const std::optional<std::uint32_t> end = address ? checked_add(*address, bytes) : std::nullopt;
  if (!end) {
    return std::nullopt;
  }
  cursor = *end;
  return address;
}

std::optional<std::uint32_t> BumpPlacer::place(std::uint16_t tile, std::uint32_t bytes, std::uint32_t alignment) {
  return bump(checked_at(cursors_, tile), bytes, alignment);
}

std::uint32_t BumpPlacer::cursor(std::uint16_t tile) const { return checked_at(cursors_, tile); }

// Tiles are scanned upward and the scan stops at the first overrun, so the lowest tile is
// reported. The comparison is strict, so a cursor equal to limit fits.
Result<void> BumpPlacer::check_limit(std::uint32_t limit, std::string_view what) const {
  for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
    if (cursors_[tile] > limit) {
      return memory_error("{} exhausts tile {}: 0x{:x} exceeds 0x{:x}", what, tile, cursors_[tile], limit);
    }
  }
  return {};
}

}  // namespace trelm
