// Where a tensor lives on a tile, as lowering addresses it: at each phase, at
// the address of the tensor's home (Home or HomeAlias) on the tile that is
// live at that phase. Homes live at one phase must agree on that address.
//
// Lowering resolves kernel operands and transfer sources by this rule,
// allocation validation backs an alias by `home_holds`, and the planners check
// the views their callers hand them against both.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>

#include "compiler/core/allocation.h"

namespace trelm {

// Whether `home` holds `bytes` at `address` over the phases [live_from, live_until). Ends are
// compared in 64 bits, so a range that runs past the address space is never held.
constexpr bool home_holds(const Allocation& home, std::uint32_t address, std::uint64_t bytes,
                          std::uint64_t live_from, std::uint64_t live_until) {
  return home.address <= address && std::uint64_t{home.address} + home.size >= address + bytes &&
         home.live_from <= live_from && home.live_until >= live_until;
}

// Two homes of one tensor on one tile that are live at one phase at different addresses.
struct HomeClash {
  std::uint64_t phase = 0;  // the first phase both are live
  std::uint32_t first = 0;  // the address of the earlier home in the list
  std::uint32_t second = 0;
};

// The first clash among `homes` (records with `address`, `live_from` and `live_until`, in list order)
// at a phase of [live_from, live_until): the first home live there, paired with the first later home
// live beside it at another address. For a single phase that is the first live home and the first
// later live one that disagrees with it.
template <std::ranges::forward_range Homes>
std::optional<HomeClash> first_home_clash(Homes&& homes, std::uint64_t live_from, std::uint64_t live_until) {
  for (auto first = std::ranges::begin(homes); first != std::ranges::end(homes); ++first) {
    const std::uint64_t first_from = std::max(live_from, first->live_from);
    const std::uint64_t first_until = std::min(live_until, first->live_until);
    if (first_from >= first_until) {
      continue;
    }
    for (auto second = std::next(first); second != std::ranges::end(homes); ++second) {
      const std::uint64_t from = std::max(first_from, second->live_from);
      if (second->address != first->address && from < std::min(first_until, second->live_until)) {
        return HomeClash{from, first->address, second->address};
      }
    }
  }
  return std::nullopt;
}

}  // namespace trelm
