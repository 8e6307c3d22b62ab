// The exchange topology: the k840 tile map and the pair functions on physical numbers.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/topology.h"
#include "support/defect.h"
#include "tests/exchange_test_support.h"

namespace trelm::exchange {
namespace {

using testing::outcome;

// Sorting a copy of the k840 table and comparing it with 0..1471 shows that every physical number
// appears exactly once, with no duplicate and no gap.
TEST(ExchangeTopology, K840MapsEveryLogicalTileToADistinctPhysicalOne) {
  const Topology topology = Topology::k840();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<std::uint16_t> sorted = topology.logical_to_physical();
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint16_t> all(1472);
  std::iota(all.begin(), all.end(), std::uint16_t{0});
  EXPECT_EQ(sorted, all);

  // Each pair is checked against both the free function and the topology's table, so the two must
  // agree. Logical 44 to 47 map to 1408, 1410, 1409, 1411, so the map does not rise with the
  // logical number.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0},    {1, 2},    {2, 64},  {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {91, 3}, {92, 4},   {93, 6},    {1471, 63},
  };
  for (const auto& [logical, physical] : cases) {
    EXPECT_EQ(k840_logical_to_physical(logical), physical) << logical;
    EXPECT_EQ(topology.logical_to_physical()[logical], physical) << logical;
  }
}

// Out-of-range tiles come back as a Tile error holding the rejected number. For 0xFFFF the error
// reads 65535, so the input does not wrap into range.
TEST(ExchangeTopology, PhysicalRejectsTilesBeyondTheTopology) {
  const Topology topology = Topology::k840();
  EXPECT_EQ(topology.physical(1471), std::uint16_t{63});
  EXPECT_EQ(outcome(topology.physical(1472)), "Tile(1472)");
  EXPECT_EQ(outcome(topology.physical(0xFFFF)), "Tile(65535)");

  // A topology built from an explicit list has as many tiles as the list has entries, and
  // `physical` indexes that list.
  const Topology small({0, 2, 64});
  EXPECT_EQ(small.tile_count(), 3u);
  EXPECT_EQ(small.physical(2), std::uint16_t{64});
  EXPECT_EQ(outcome(small.physical(3)), "Tile(3)");
}

// Construction accepts 2495 but throws Defect for 2496. It also throws for a list naming physical
// 5 twice. The free k840 function throws for 1472, one past the last logical tile.
TEST(ExchangeTopology, RejectsPhysicalNumbersThatPlansCannotEncode) {
  EXPECT_NO_THROW(Topology({0, 2495}));
  EXPECT_THROW(Topology({0, 2496}), Defect);  // row 39: twice the row plus 51 overflows the PIC field
  EXPECT_THROW(Topology({5, 7, 5}), Defect);
  EXPECT_THROW(k840_logical_to_physical(1472), Defect);
}

// The cases are not symmetric: 0 -> 2 gives displacement 2 and time -28, while 2 -> 0 gives 1 and
// -29. In these cases direction is 1 where displacement is positive and 2 where it is negative.
TEST(ExchangeTopology, PairFunctionsGiveTheRouteOfEachPair) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t time_to_mux;
  };
  const Case cases[] = {
      {0, 2, 2, 1, -28},   {0, 64, 1, 1, -31}, {2, 0, 1, 1, -29},   {4, 0, -5, 2, -20},
      {32, 0, -47, 2, 68}, {0, 32, 47, 1, -4}, {1471, 0, 1, 1, 31}, {40, 8, -23, 2, 24},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement) << c.source << " -> " << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction) << c.source << " -> " << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time_to_mux) << c.source << " -> " << c.destination;
  }
  // The extremes over all k840 pairs.
  EXPECT_EQ(time_to_mux(1, 1412), -78);
  EXPECT_EQ(time_to_mux(1440, 0), 112);
  EXPECT_EQ(direction(1440, 0), 2u);
  // Only the low bit fields are read, so any 32-bit input is accepted.
  EXPECT_EQ(time_to_mux(0xFFFFF800u, 0xFFFFF802u), time_to_mux(0, 2));
  EXPECT_EQ(route_displacement(0xFFFFF800u, 0xFFFFF802u), 2);
}

// The sweep covers 1472 * 1471 ordered pairs. Starting the extremes at 0 does no harm, since each
// expected bound lies on its own side of zero.
TEST(ExchangeTopology, EveryK840PairStaysWithinTheTimingRange) {
  std::int32_t min_mux = 0, max_mux = 0, min_displacement = 0, max_displacement = 0;
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      // A tile paired with itself is skipped, so its values never enter the bounds.
      if (source == destination) {
        continue;
      }
      const std::int32_t mux = time_to_mux(source, destination);
      const std::int32_t displacement = route_displacement(source, destination);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
    }
  }
  // The displacement range is symmetric, -47..47, while the time to the mux is not, -78..112.
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
}

}  // namespace
}  // namespace trelm::exchange
