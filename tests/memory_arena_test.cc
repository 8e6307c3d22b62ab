// The arithmetic planners share over arena lists: the span, the union, whole and clipped bytes.
#include "compiler/core/memory_arena.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace trelm {
namespace {

TEST(MemoryArena, SpanUnionAndBytesInsideArenas) {
  // Every case also measures the range [0x1f0, 0x310) against its arenas.
  constexpr OccupiedInterval PROBE{0x1F0, 0x310};
  struct Case {
    std::vector<MemoryArena> arenas;
    MemoryArena span;
    std::vector<MemoryArena> disjoint;
    std::uint64_t union_bytes;
    std::uint64_t probe_bytes;  // once per arena the probe meets
  };
  const Case cases[] = {
      {{}, MemoryArena{}, {}, 0, 0},
      {{MemoryArena::high(0x100, 0x200)}, MemoryArena::low(0x100, 0x200), {MemoryArena::low(0x100, 0x200)}, 0x100,
       0x10},
      // Overlapping: the union counts [0x180, 0x200) once, the probe meets both arenas there.
      {{MemoryArena::low(0x100, 0x200), MemoryArena::high(0x180, 0x280)},
       MemoryArena::low(0x100, 0x280),
       {MemoryArena::low(0x100, 0x280)},
       0x180,
       0x10 + 0x90},
      // Touching and out of order: one range in the union.
      {{MemoryArena::low(0x300, 0x400), MemoryArena::low(0x200, 0x300)},
       MemoryArena::low(0x200, 0x400),
       {MemoryArena::low(0x200, 0x400)},
       0x200,
       0x100 + 0x10},
      // The probe fills its arena exactly.
      {{MemoryArena::low(0x1F0, 0x310)}, MemoryArena::low(0x1F0, 0x310), {MemoryArena::low(0x1F0, 0x310)}, 0x120,
       0x120},
      // Empty and inverted arenas hold nothing, though their limits still widen the span.
      {{MemoryArena::low(0x500, 0x500), MemoryArena::low(0x600, 0x580), MemoryArena::low(0x100, 0x110)},
       MemoryArena::low(0x100, 0x580),
       {MemoryArena::low(0x100, 0x110)},
       0x10,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(arena_span(c.arenas), c.span);
    const std::vector<MemoryArena> disjoint = arena_union(c.arenas);
    EXPECT_EQ(disjoint, c.disjoint);
    EXPECT_EQ(arena_bytes(disjoint), c.union_bytes);
    EXPECT_EQ(bytes_in_arenas(PROBE.first, PROBE.second, c.arenas), c.probe_bytes);
    const OccupiedInterval twice[] = {PROBE, PROBE};
    EXPECT_EQ(bytes_in_arenas(twice, c.arenas), 2 * c.probe_bytes);
  }

  const MemoryArena arena = MemoryArena::low(0x100, 0x200);
  EXPECT_EQ(clip_to_arena(0x0, 0x100, arena), std::nullopt);  // ends where the arena starts
  EXPECT_EQ(clip_to_arena(0x200, 0x300, arena), std::nullopt);
  EXPECT_EQ(clip_to_arena(0x180, 0x100, arena), std::nullopt);
  EXPECT_EQ(clip_to_arena(0x1FF, 0x300, arena), (OccupiedInterval{0x1FF, 0x200}));
  EXPECT_EQ(clip_to_arena(0x0, 0xFFFFFFFF, arena), (OccupiedInterval{0x100, 0x200}));
}

}  // namespace
}  // namespace trelm
