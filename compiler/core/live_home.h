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

// What the homes of one tensor on one tile come to over a span of phases: the first home live in it,
// and the first clash.
template <class Home>
struct LiveHomes {
  const Home* first = nullptr;
  std::optional<HomeClash> clash;
};

// Over [live_from, live_until), among the records of `homes` (with `address`, `live_from` and
// `live_until`, in list order) for which `is_home` holds: the first live home, and the first clash,
// pairing the first home live at some phase of the span with the first later home live beside it at
// another address. For a single phase that is the first live home and the first later live one that
// disagrees with it.
template <std::ranges::forward_range Homes, class IsHome>
LiveHomes<std::ranges::range_value_t<Homes>> live_homes(const Homes& homes, std::uint64_t live_from,
                                                        std::uint64_t live_until, IsHome is_home) {
  LiveHomes<std::ranges::range_value_t<Homes>> found;
  for (auto first = std::ranges::begin(homes); first != std::ranges::end(homes); ++first) {
    const std::uint64_t first_from = std::max(live_from, first->live_from);
    const std::uint64_t first_until = std::min(live_until, first->live_until);
    if (first_from >= first_until || !is_home(*first)) {
      continue;
    }
    if (found.first == nullptr) {
      found.first = &*first;
    }
    for (auto second = std::next(first); second != std::ranges::end(homes); ++second) {
      const std::uint64_t from = std::max(first_from, second->live_from);
      if (second->address != first->address && from < std::min(first_until, second->live_until) &&
          is_home(*second)) {
        found.clash = HomeClash{from, first->address, second->address};
        return found;
      }
    }
  }
  return found;
}

// live_homes over records that are all homes.
template <std::ranges::forward_range Homes>
LiveHomes<std::ranges::range_value_t<Homes>> live_homes(const Homes& homes, std::uint64_t live_from,
                                                        std::uint64_t live_until) {
  return live_homes(homes, live_from, live_until, [](const auto&) { return true; });
}

}  // namespace trelm
