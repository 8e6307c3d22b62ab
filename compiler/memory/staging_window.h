// Staging in the destinations' exchange windows: data sent to a tile in one exchange phase lands in
// that tile's window [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_END), piece after piece from the tile's
// cursor, each piece starting on a staging-aligned address. The planners that send data keep one
// window per exchange phase (or pass) and report a refusal in their own words.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/core/memory_map.h"
#include "support/result.h"

namespace trelm {

class StagingWindow {
public:
  enum class Refusal {
    AddressOverflow,  // the piece's end, rounded up to the alignment, does not fit 32 bits
    Exhausted,        // the piece's end, rounded up to the alignment, passes the window end
  };

  // The address the next piece staged on `tile` gets.
  std::uint32_t cursor(std::uint16_t tile) const;
  // The bytes from the tile's cursor to the window end.
  std::uint32_t remaining(std::uint16_t tile) const;
  // True when `bytes` staged on `tile` now end, rounded up to the alignment, at or before the window
  // end. The window end is aligned, so this is also the rule for the unaligned end.
  bool fits(std::uint16_t tile, std::uint32_t bytes) const;
  // True when an empty window takes `bytes`.
  static bool holds(std::uint32_t bytes);
  // Stages `bytes` on `tile`: the staging address, the cursor then moving to the aligned end. A refused
  // piece leaves the cursor where it was.
  Expected<std::uint32_t, Refusal> reserve(std::uint16_t tile, std::uint32_t bytes);
  // `reserve` for a piece that the caller has found to fit (by `fits`, `remaining` or `holds`): a
  // refusal is the caller's defect.
  std::uint32_t reserve_fitting(std::uint16_t tile, std::uint32_t bytes);

private:
  // Per tile, grown on demand: a tile beyond the list has staged nothing yet.
  std::vector<std::uint32_t> cursors_;
};

}  // namespace trelm
