// The lowering's allocation index: walks per tensor and tile, live homes and compute input addresses.
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_index.h"
#include "compiler/core/compute_input.h"

namespace trelm {
namespace {

// home_lifetimes prints this value as 18446744073709551615, the largest 64-bit value, which serves
// as the live_until of an allocation that never ends.
constexpr std::uint64_t MAX = LIVE_FOREVER;

// Every allocation built here carries 64 after its address. The kind defaults to a plain home, so
// only lookups that name a kind make staging or alias entries.
Allocation allocation(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t live_from,
                      std::uint64_t live_until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, tile, address, 64, live_from, live_until, kind};
}

// Turns a walk into positions by subtracting the list's start from each yielded address. This
// works only because walks yield references into the index's own allocations(), not copies.
std::vector<std::uint64_t> positions(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
  std::vector<std::uint64_t> found;
  for (const Allocation& a : index.at(tensor, tile)) {
    found.push_back(static_cast<std::uint64_t>(&a - index.allocations().data()));
  }
  return found;
}

// Positions 0 to 9 alternate tensors 1 and 3 on tile 0 before positions 2, 5 and 9 are
// overwritten. That leaves tensor 1 at positions 0, 4, 6 and 8 only.
TEST(AllocationIndex, WalksOneTensorOnOneTileInAscendingPosition) {
  // Tensor 4 at positions 2 (tile 0), 5 (tile 1) and 9 (tile 0) among others, and a far identifier on tile 5.
  std::vector<Allocation> allocations;
  for (std::uint64_t i = 0; i < 10; ++i) {
    allocations.push_back(allocation(i % 2 == 0 ? 1 : 3, 0, 0x100, 0, 1));
  }
  allocations[2] = allocation(4, 0, 0x200, 0, 1);
  allocations[5] = allocation(4, 1, 0x200, 0, 1);
  allocations[9] = allocation(4, 0, 0x300, 0, 1);
  allocations.push_back(allocation(1'000'000, 5, 0x100, 0, 1));
  // Both indexes answer the same queries below. The borrowing one reads this vector in place, so
  // the vector must stay alive and unchanged while that index is used.
  const AllocationIndex copied(allocations);
  const AllocationIndex borrowed = AllocationIndex::borrowing(allocations);

  for (const AllocationIndex* index : {&copied, &borrowed}) {
    EXPECT_EQ(positions(*index, TensorId{4}, 0), (std::vector<std::uint64_t>{2, 9}));
    EXPECT_EQ(positions(*index, TensorId{4}, 1), (std::vector<std::uint64_t>{5}));
    // A tile the tensor never uses, an absent tensor and a tile beyond every used one all give an
    // empty walk, not an error.
    EXPECT_EQ(positions(*index, TensorId{4}, 2), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(positions(*index, TensorId{1}, 0), (std::vector<std::uint64_t>{0, 4, 6, 8}));
    EXPECT_EQ(positions(*index, TensorId{2}, 0), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(positions(*index, TensorId{1'000'000}, 5), (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(positions(*index, TensorId{1'000'000}, 6), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(positions(*index, TensorId{5000}, 0), (std::vector<std::uint64_t>{}));
    // A copied walk continues on its own from the same point.
    AllocationCandidates walk = index->at(TensorId{4}, 0);
    ASSERT_EQ(walk.advance(), &index->allocations()[2]);
    // The copy takes the walk's position after position 2, and the two then advance independently.
    AllocationCandidates copy = walk;
    EXPECT_EQ(walk.advance(), &index->allocations()[9]);
    EXPECT_EQ(walk.advance(), nullptr);
    EXPECT_EQ(copy.advance(), &index->allocations()[9]);
  }
  EXPECT_EQ(borrowed.allocations().data(), allocations.data()) << "a borrowing index reads the caller's list";
  EXPECT_NE(copied.allocations().data(), allocations.data());
}

// One lookup and its expected address or error text.
struct Lookup {
  enum class Kind { HomeAddress, ComputeInput };
  const char* name;
  std::vector<Allocation> allocations;
  Kind kind;
  std::uint64_t tensor;
  std::uint16_t tile;
  std::uint64_t phase;
  std::variant<std::uint32_t, std::string> expected;
};

// Random lists, each tensor spread over many tiles and revisiting them: every walk lists exactly the
// tensor's allocations on the tile, in ascending position. The longer lists are indexed on the pool.
TEST(AllocationIndex, WalksMatchAScanOfTheList) {
  // A fixed seed makes any failing list reproducible.
  std::mt19937_64 random(0x1DE7A11C5ULL);
  // Identifiers are spaced by tensors / 12 + 1. With 12 that step is 2, giving ids 0 to 22. With
  // 2^40 it is 91625968982, giving ids up to about 10^12, far apart in value.
  for (const auto& [tensors, length] : {std::pair<std::uint64_t, int>{12, 3000}, {std::uint64_t{1} << 40, 3000},
                                       {12, 100'000}, {std::uint64_t{1} << 40, 100'000}}) {
    std::vector<Allocation> allocations;
    for (int i = 0; i < length; ++i) {
      // random() % 12 picks one of twelve tensors. Multiplying by the step spreads the ids, and
      // dividing by the step again at the scan recovers the row 0..11.
      const std::uint64_t tensor = random() % 12 * (tensors / 12 + 1);
      allocations.push_back(allocation(tensor, static_cast<std::uint16_t>(random() % 40), 0x100, 0, 1));
    }
    const AllocationIndex index(allocations);
    // Tiles are drawn from 0..39, but 41 columns are kept, so tile 40 checks an empty walk past
    // every used tile.
    std::vector<std::vector<std::vector<std::uint64_t>>> scanned(12, std::vector<std::vector<std::uint64_t>>(41));
    // The scan visits positions in ascending order, so each expected list is already in the order
    // a walk must yield.
    for (std::uint64_t p = 0; p < allocations.size(); ++p) {
      scanned[allocations[p].tensor.value / (tensors / 12 + 1)][allocations[p].tile].push_back(p);
    }
    for (std::uint64_t t = 0; t < 12; ++t) {
      const TensorId tensor{t * (tensors / 12 + 1)};
      for (std::uint16_t tile = 0; tile < 41; ++tile) {
        EXPECT_EQ(positions(index, tensor, tile), scanned[t][tile]) << tensor.value << " on tile " << tile;
      }
    }
  }
}

TEST(AllocationIndex, ResolvesHomeAndComputeInputAddresses) {
  using enum Lookup::Kind;
  // The alias is live over phases 3..5 at the home's own address, so at phase 4 both homes agree
  // and no ambiguity arises.
  const std::vector<Allocation> home_and_alias = {
      allocation(0, 0, 0x100, 0, 10), allocation(0, 0, 0x100, 3, 5, AllocationKind::home_alias(TensorId{3}))};
  // With the alias moved to 0x140, phase 4 sees two live addresses. At phase 2 the alias has not
  // started, so only 0x100 is live.
  const std::vector<Allocation> home_and_moved_alias = {
      allocation(0, 0, 0x100, 0, 10), allocation(0, 0, 0x140, 3, 5, AllocationKind::home_alias(TensorId{3}))};
  const std::vector<Allocation> two_homes = {allocation(0, 0, 0x60000, 0, 1), allocation(0, 0, 0x68000, 0, 1)};
  // Liveness runs from live_from up to but excluding live_until. This home answers at phases 2 and
  // 4 but not at 1 or 5.
  const std::vector<Allocation> home_two_to_five = {allocation(7, 1, 0x6a0, 2, 5)};
  // Staging for exchange 4 lives over phases 4..5, so it is chosen only at phase 5. At phases 4
  // and 6 the read falls back to the home at 0x700.
  const std::vector<Allocation> staged_with_home = {
      allocation(2, 0, 0x50000, 4, 5, AllocationKind::exchange_staging(4)), allocation(2, 0, 0x700, 0, MAX)};
  const std::vector<Allocation> staged_only = {allocation(2, 0, 0x50000, 4, 5, AllocationKind::exchange_staging(4))};
  // At phase 1, only the 0x80 home on tile 0 qualifies: the tile-1 home and the staging entry do
  // not count. At phase 2 the alias at position 2 joins it, so 0x100 is named before the smaller
  // 0x80.
  const std::vector<Allocation> other_tile_and_kinds = {
      allocation(2, 1, 0x900, 0, MAX), allocation(2, 0, 0x50000, 0, MAX, AllocationKind::exchange_staging(0)),
      allocation(2, 0, 0x100, 2, MAX, AllocationKind::home_alias(TensorId{3})), allocation(2, 0, 0x80, 0, 3)};
  const std::string ambiguous =
      "SRAM allocation failed: tensor 0 has ambiguous live home addresses on tile 0 at phase 4: ";
  const Lookup lookups[] = {
      {"empty list", {}, HomeAddress, 0, 0, 0,
       "SRAM allocation failed: missing live home allocation for tensor 0 on tile 0 at phase 0; homes: none"},
      {"home and alias at one address", home_and_alias, HomeAddress, 0, 0, 4, std::uint32_t{0x100}},
      {"home and alias at different addresses", home_and_moved_alias, HomeAddress, 0, 0, 4,
       ambiguous + "0x100 and 0x140"},
      {"the moved alias is not live yet", home_and_moved_alias, HomeAddress, 0, 0, 2, std::uint32_t{0x100}},
      {"two homes at different addresses", two_homes, HomeAddress, 0, 0, 0,
       "SRAM allocation failed: tensor 0 has ambiguous live home addresses on tile 0 at phase 0: 0x60000 and 0x68000"},
      {"home live at its first phase", home_two_to_five, HomeAddress, 7, 1, 2, std::uint32_t{0x6a0}},
      {"home live at its last phase", home_two_to_five, HomeAddress, 7, 1, 4, std::uint32_t{0x6a0}},
      {"home ended", home_two_to_five, HomeAddress, 7, 1, 5,
       "SRAM allocation failed: missing live home allocation for tensor 7 on tile 1 at phase 5; "
       "homes: 0x6a0/2..5/Home"},
      {"home not started", home_two_to_five, HomeAddress, 7, 1, 1,
       "SRAM allocation failed: missing live home allocation for tensor 7 on tile 1 at phase 1; "
       "homes: 0x6a0/2..5/Home"},
      {"staging serves the phase after its exchange", staged_with_home, ComputeInput, 2, 0, 5, std::uint32_t{0x50000}},
      {"staging does not serve its own phase", staged_with_home, ComputeInput, 2, 0, 4, std::uint32_t{0x700}},
      {"staging does not serve after its end", staged_with_home, ComputeInput, 2, 0, 6, std::uint32_t{0x700}},
      {"staging serves without a home", staged_only, ComputeInput, 2, 0, 5, std::uint32_t{0x50000}},
      {"staging is never a home", staged_only, ComputeInput, 2, 0, 6,
       "SRAM allocation failed: missing live home allocation for tensor 2 on tile 0 at phase 6; homes: none"},
      {"homes of other tiles and staging are never the home", other_tile_and_kinds, HomeAddress, 2, 0, 1,
       std::uint32_t{0x80}},
      {"the lowest live home's address is named first", other_tile_and_kinds, HomeAddress, 2, 0, 2,
       "SRAM allocation failed: tensor 2 has ambiguous live home addresses on tile 0 at phase 2: 0x100 and 0x80"},
      {"no home on the asked tile", other_tile_and_kinds, HomeAddress, 2, 2, 0,
       "SRAM allocation failed: missing live home allocation for tensor 2 on tile 2 at phase 0; homes: none"},
  };
  for (const Lookup& lookup : lookups) {
    const AllocationIndex index(lookup.allocations);
    const TensorId tensor{lookup.tensor};
    // The lambda gives TRELM_TRY_ASSIGN a function to return the error from, so a failed read
    // becomes this lookup's result instead of leaving the test.
    const auto compute_input = [&]() -> Result<std::uint32_t> {
      TRELM_TRY_ASSIGN(const ComputeInputRead read,
                       read_compute_input(index, std::nullopt, tensor, lookup.tile, lookup.phase));
      return read.address;
    };
    const Result<std::uint32_t> address =
        lookup.kind == HomeAddress ? index.home_address_at(tensor, lookup.tile, lookup.phase) : compute_input();
    if (const auto* expected = std::get_if<std::uint32_t>(&lookup.expected)) {
      // The error text is printed so a wrongly failing lookup shows why it failed.
      ASSERT_TRUE(address.has_value()) << lookup.name << ": " << fmt::format("{}", address.error());
      EXPECT_EQ(*address, *expected) << lookup.name;
    } else {
      ASSERT_FALSE(address.has_value()) << lookup.name;
      // Both missing and ambiguous homes must be reported as memory errors, not as another kind.
      EXPECT_TRUE(address.error().is_memory()) << lookup.name;
      EXPECT_EQ(fmt::format("{}", address.error()), std::get<std::string>(lookup.expected)) << lookup.name;
    }
  }
}

TEST(AllocationIndex, LiveHomeAndHomeLifetimes) {
  const std::vector<Allocation> allocations = {
      allocation(3, 0, 0x100, 0, MAX), allocation(3, 0, 0x50000, 1, 2, AllocationKind::exchange_staging(1)),
      allocation(3, 0, 0x100, 3, 5, AllocationKind::home_alias(TensorId{3})), allocation(3, 1, 0x200, 0, 1)};
  const AllocationIndex index(allocations);
  // Several live homes at one address: the lowest position wins.
  const Result<const Allocation*> home = index.live_home(TensorId{3}, 0, 4);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, &index.allocations()[0]);
  // The tile-1 home ends at phase 1, so the lookup finds no home and gives nullptr, not an error.
  EXPECT_EQ(index.live_home(TensorId{3}, 1, 1), nullptr);
  // Only home and home-alias entries are listed, as address/from..until/kind in list order and
  // joined by commas; the staging entry at position 1 is left out.
  EXPECT_EQ(index.home_lifetimes(TensorId{3}, 0),
            "0x100/0..18446744073709551615/Home,0x100/3..5/HomeAlias { source: TensorId(3) }");
  EXPECT_EQ(index.home_lifetimes(TensorId{3}, 1), "0x200/0..1/Home");
  EXPECT_EQ(index.home_lifetimes(TensorId{4}, 0), "none");
}

TEST(AllocationIndex, AnswersFromItsOwnCopyOfTheList) {
  std::vector<Allocation> allocations = {allocation(0, 0, 0x100, 0, 10)};
  const AllocationIndex index(allocations);
  // Changing and then emptying the caller's vector after construction must not reach the index,
  // which still answers 0x100 from its own copy.
  allocations[0].address = 0x180;
  allocations = {};
  const Result<std::uint32_t> address = index.home_address_at(TensorId{0}, 0, 3);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, 0x100u);
  EXPECT_EQ(index.allocations().size(), 1u);
}

}  // namespace
}  // namespace trelm
