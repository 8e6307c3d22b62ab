// Shared value handles: sharing, freeing by the last holder, on several pool threads at once,
// and the copy-on-write change of a kernel command.
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "support/defect.h"
#include "support/shared_value.h"
#include "support/worker_pool.h"

namespace trelm {
namespace {

// Counts its destructions, so that a test sees when (and how often) the handle frees its value.
struct Counted {
  // Points at a counter owned by the test, so the count outlives every Counted it records.
  std::atomic<int>* destroyed = nullptr;
  int payload = 0;

  Counted(std::atomic<int>* destroyed_count, int value) : destroyed(destroyed_count), payload(value) {}
  // With copying deleted, a handle copy cannot duplicate the value; every copy must share the one
  // object.
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { destroyed->fetch_add(1); }
};

TEST(SharedValue, CopiesShareOneValueThatTheLastHolderFrees) {
  std::atomic<int> destroyed{0};
  auto original = make_shared_value<Counted>(&destroyed, 7);
  // Both copy construction and copy assignment must share the original object.
  SharedValue<Counted> copy = original;
  SharedValue<Counted> assigned;
  assigned = copy;
  EXPECT_EQ(copy.get(), original.get());
  EXPECT_EQ(assigned.get(), original.get());
  EXPECT_TRUE(assigned == original);

  SharedValue<Counted> moved = std::move(copy);
  EXPECT_TRUE(copy == nullptr);  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
  EXPECT_EQ(moved.get(), original.get());

  const SharedValue<Counted>& alias = assigned;
  // Self-assignment through an alias must keep the count. Releasing before re-acquiring would free
  // the value while assigned still holds it.
  assigned = alias;
  // After these drops only assigned holds the value, so nothing has been destroyed yet.
  original = nullptr;
  moved = SharedValue<Counted>();
  EXPECT_EQ(destroyed.load(), 0) << "a holder is left";
  EXPECT_EQ(assigned->payload, 7);

  assigned = make_shared_value<Counted>(&destroyed, 8);
  EXPECT_EQ(destroyed.load(), 1) << "replacing the last holder frees the value";
  EXPECT_EQ(assigned->payload, 8);
  assigned = nullptr;
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(SharedValue, HandlesCompareByIdentityAndSharedValuesEqualByContent) {
  const SharedValue<int> three = make_shared_value<int>(3);
  const SharedValue<int> other_three = make_shared_value<int>(3);
  const SharedValue<int> four = make_shared_value<int>(4);
  const SharedValue<int> empty;
  // Handle == compares identity, so two separately made 3s differ.
  EXPECT_FALSE(three == other_three);

  struct Case {
    const SharedValue<int>& left;
    const SharedValue<int>& right;
    bool equal;
  };
  // shared_values_equal compares contents. Two empty handles are equal, and an empty handle never
  // equals a full one.
  for (const Case& c : {Case{three, three, true}, Case{three, other_three, true}, Case{three, four, false},
                        Case{three, empty, false}, Case{empty, four, false}, Case{empty, empty, true}}) {
    EXPECT_EQ(shared_values_equal(c.left, c.right), c.equal)
        << (c.left ? *c.left : -1) << " and " << (c.right ? *c.right : -1);
  }
}

TEST(SharedValue, ReadingAnEmptyHandleIsADefect) {
  const SharedValue<KernelCommand> empty;
  // get() on an empty handle returns nullptr without throwing, unlike * and ->.
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_THROW(static_cast<void>(*empty), Defect);
  EXPECT_THROW(static_cast<void>(empty->tile), Defect);
}

// Holders taken and dropped on every pool thread at once: a lost increment would free the value
// while the test still holds it (which ASan reports), a lost decrement would never free it.
TEST(SharedValue, CopiesReleasedOnPoolThreadsLeaveTheCountRight) {
  // 4096 holders, each copied and moved 64 times on pool threads.
  constexpr std::size_t ITEMS = 4096;
  std::atomic<int> destroyed{0};
  auto original = make_shared_value<Counted>(&destroyed, 7);
  std::vector<SharedValue<Counted>> holders(ITEMS);
  // stop stays false throughout, so it never cuts the run short.
  const std::atomic<bool> stop{false};

  pool_for_each(ITEMS, stop, [&](std::size_t i) {
    holders[i] = original;
    for (int round = 0; round < 64; ++round) {
      SharedValue<Counted> transient = holders[i];
      SharedValue<Counted> moved = std::move(transient);
      EXPECT_EQ(moved->payload, 7);
    }
  });
  original = nullptr;
  EXPECT_EQ(destroyed.load(), 0);

  // Releases every holder except the last on the pool, so exactly one reference remains.
  pool_for_each(ITEMS - 1, stop, [&](std::size_t i) { holders[i] = nullptr; });
  EXPECT_EQ(destroyed.load(), 0) << "the last holder still holds it";
  EXPECT_EQ(holders.back()->payload, 7);
  holders.back() = nullptr;
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(SharedValue, ChangingACommandCopiesItForThisHolderOnly) {
  const SharedSpecializationKey key =
      make_shared_value<SpecializationKey>(SpecializationKey{"copy_u32", {1}, 6, "test", 4, KernelAbi::generic()});
  const SharedKernelCommand first = make_shared_value<KernelCommand>(KernelCommand{3, TensorId{1}, {}, {}, key, {}});
  SharedKernelCommand second = first;
  // Because second shares the command with first, change_command gives second its own copy. first
  // keeps tile 3 while second gets 4.
  change_command(second, [](KernelCommand& command) { command.tile = 4; });
  EXPECT_EQ(first->tile, 3);
  EXPECT_EQ(second->tile, 4);
  // The copied command holds the same key handle (== is identity), not a new key.
  EXPECT_TRUE(second->specialization == key) << "the copy shares the key";

  SharedKernelCommand empty;
  // An empty handle has nothing to copy or change, and throws Defect.
  EXPECT_THROW(change_command(empty, [](KernelCommand&) {}), Defect);
}

}  // namespace
}  // namespace trelm
