// First-fit placement against the plain walk it must reproduce: from each
// arena's aligned base, jump past the first conflicting allocation in creation
// order. Random sizes (zero included), alignments (not only powers of two),
// lifetimes (empty ones included) and arenas (some at the top of the 32-bit
// space). The address or the error must be the walk's; a difference, a defect
// or a crash is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/first_fit.h"
#include "fuzz/fuzz_draws.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace {

using namespace trelm;
using trelm::fuzz::Draws;
using trelm::fuzz::require;

constexpr std::uint64_t U32_MAX = UINT32_MAX;

struct Request {
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint32_t alignment = 1;
};

// The walk's address, or its error text.
std::optional<std::string> walk(const std::vector<Allocation>& placed, const Request& r,
                                const std::vector<MemoryArena>& arenas, std::uint32_t& address) {
  for (const MemoryArena& arena : arenas) {
    std::optional<std::uint64_t> candidate = checked_align_up<std::uint64_t>(arena.base, r.alignment);
    while (candidate && *candidate <= U32_MAX && *candidate < arena.limit) {
      const std::uint64_t end = *candidate + r.size;
      if (end > U32_MAX) {
        return "SRAM allocation failed: address overflow";
      }
      if (end > arena.limit) {
        break;
      }
      const Allocation* conflict = nullptr;
      for (const Allocation& a : placed) {
        if (lifetimes_overlap(a.live_from, a.live_until, r.live_from, r.live_until) && a.address < end &&
            *candidate < std::uint64_t{a.address} + a.size) {
          conflict = &a;
          break;
        }
      }
      if (conflict == nullptr) {
        address = static_cast<std::uint32_t>(*candidate);
        return std::nullopt;
      }
      candidate = checked_align_up<std::uint64_t>(std::uint64_t{conflict->address} + conflict->size, r.alignment);
    }
  }
  return fmt::format("SRAM allocation failed: tile 0 has no arena for {} bytes allocating subject", r.size);
}

std::vector<MemoryArena> random_arenas(Draws& draws) {
  std::vector<MemoryArena> arenas;
  std::uint64_t base = draws.chance(32) ? 0xFFFFF000 : draws.below(0x100) * 4;
  for (std::uint64_t count = draws.between(1, 3); count > 0; --count) {
    const std::uint64_t limit = std::min<std::uint64_t>(base + draws.between(1, 0x2000), U32_MAX);
    if (base >= limit) {
      break;
    }
    arenas.push_back(MemoryArena::low(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(limit)));
    base = limit + draws.below(0x400);
    if (draws.chance(24)) {
      base = 0xFFFFFF00 + draws.below(0xF0);
    }
  }
  if (arenas.empty()) {
    arenas.push_back(MemoryArena::low(0, 0x1000));
  }
  return arenas;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Draws draws(data, size);
  const std::vector<MemoryArena> arenas = random_arenas(draws);
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  try {
    for (std::uint64_t step = 0; !draws.exhausted() && step < 3000; ++step) {
      Request r;
      r.size = static_cast<std::uint32_t>(draws.chance(16) ? 0 : draws.below(0x300));
      // Mostly moving on with the steps, as a compile's lifetimes do; sometimes anywhere.
      r.live_from = draws.chance(64) ? draws.below(40) : step / 4 + draws.below(3);
      r.live_until = draws.chance(16) ? r.live_from : r.live_from + draws.between(1, draws.chance(32) ? 400 : 8);
      r.alignment = static_cast<std::uint32_t>(draws.chance(64) ? draws.between(1, 100) : 16);
      std::uint32_t expected = 0;
      const std::optional<std::string> error = walk(allocations, r, arenas, expected);
      const Result<void> placed = allocate_region(allocations, by_tile, TensorId{1}, 0, r.size, r.live_from,
                                                  r.live_until, r.alignment, AllocationKind::home(), arenas, "subject");
      if (error) {
        require(!placed.has_value(), fmt::format("step {}: placed where the walk fails with {}", step, *error));
        require(fmt::format("{}", placed.error()) == *error,
                fmt::format("step {}: error {} where the walk says {}", step, placed.error(), *error));
      } else {
        require(placed.has_value(), fmt::format("step {}: fails where the walk places at {:#x}", step, expected));
        require(allocations.back().address == expected,
                fmt::format("step {}: placed at {:#x}, the walk at {:#x}", step, allocations.back().address,
                            expected));
      }
    }
  } catch (const Defect& defect) {
    trelm::fuzz::finding(fmt::format("defect: {}", defect.what()));
  }
  return 0;
}
