/*
 * Hands out staging addresses in each tile's exchange window, keeping a cursor per tile that
 * starts at EXCHANGE_WINDOW_BASE and advances to the aligned end of each accepted piece. `fits`,
 * `remaining` and `holds` ask without changing anything, while `reserve` checks and advances in
 * one step, and `reserve_fitting` treats any refusal as a defect, so callers check first and
 * reserve second.
 */
#include "compiler/memory/staging_window.h"

#include <optional>

#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {
namespace {

static_assert(EXCHANGE_WINDOW_END % EXCHANGE_STAGING_ALIGNMENT == 0,
              "an aligned window end makes the aligned and the unaligned end rule one rule");

// The aligned end of `bytes` staged at `cursor`, or none when it does not fit 32 bits.
std::optional<std::uint32_t> aligned_end(std::uint32_t cursor, std::uint32_t bytes) {
  // Overflow is checked twice, once for the raw end and once for the rounding. Were the alignment
  // 8, a cursor at 0x100 and 5 bytes would end at 0x105 and be rounded to 0x108.
  const std::optional<std::uint32_t> end = checked_add(cursor, bytes);
  return end ? checked_align_up(*end, EXCHANGE_STAGING_ALIGNMENT) : std::nullopt;
}

}  // namespace

std::uint32_t StagingWindow::cursor(std::uint16_t tile) const {
  // A tile past the list has staged nothing, so its cursor is the window base; reading never grows
  // the list, which keeps this const.
  return tile < cursors_.size() ? cursors_[tile] : EXCHANGE_WINDOW_BASE;
}

// Cannot underflow: `reserve` only ever moves a cursor to an end at or before the window end.
std::uint32_t StagingWindow::remaining(std::uint16_t tile) const { return EXCHANGE_WINDOW_END - cursor(tile); }

bool StagingWindow::fits(std::uint16_t tile, std::uint32_t bytes) const {
  const std::optional<std::uint32_t> end = aligned_end(cursor(tile), bytes);
  return end && *end <= EXCHANGE_WINDOW_END;
}

// A fresh window puts tile 0 at the base, so this asks whether `bytes` fits in a window on its
// own.
bool StagingWindow::holds(std::uint32_t bytes) { return StagingWindow{}.fits(0, bytes); }

Expected<std::uint32_t, StagingWindow::Refusal> StagingWindow::reserve(std::uint16_t tile, std::uint32_t bytes) {
  // The piece starts at the cursor as it stands before this call.
  const std::uint32_t address = cursor(tile);
  const std::optional<std::uint32_t> end = aligned_end(address, bytes);
  if (!end) {
    return std::unexpected(Refusal::AddressOverflow);
  }
  if (*end > EXCHANGE_WINDOW_END) {
    return std::unexpected(Refusal::Exhausted);
  }
  // Growing happens only once the piece is accepted, and the tiles in between are filled with the
  // base, so they still read as empty.
  if (tile >= cursors_.size()) {
    cursors_.resize(std::size_t{tile} + 1, EXCHANGE_WINDOW_BASE);
  }
  // The next piece on this tile then starts at this aligned end.
  cursors_[tile] = *end;
  return address;
}

std::uint32_t StagingWindow::reserve_fitting(std::uint16_t tile, std::uint32_t bytes) {
  const Expected<std::uint32_t, Refusal> address = reserve(tile, bytes);
  // `cursor(tile)` is unchanged by the refusal, so the message reports where the piece would have
  // gone.
  TRELM_ASSERT(address.has_value(), "{} staged bytes do not fit tile {} at 0x{:x}", bytes, tile, cursor(tile));
  return *address;
}

}  // namespace trelm
