// The platform layer: defects, checked arithmetic, debug forms, events, worker pool.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"
#include "support/events.h"
#include "support/small_vector.h"
#include "support/worker_pool.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::RecordingEventSink;
using testing::U32_MAX;

// The checked forms return std::nullopt whenever the exact result does not fit the type, so each
// pair of cases sits on both sides of a limit. U32_MAX - 1 + 1 lands exactly on the maximum, while
// U32_MAX + 1 does not fit. 2^32 * 2^31 = 2^63 fits in 64 bits, while 2^32 * 2^32 = 2^64 does not.
// An unsigned 3 - 4 has no result either.
TEST(CheckedArithmetic, ReportsOverflowInsteadOfWrapping) {
  EXPECT_EQ(checked_add<std::uint32_t>(U32_MAX - 1, 1), U32_MAX);
  EXPECT_EQ(checked_add<std::uint32_t>(U32_MAX, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(3, 4), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ULL << 32, 1ULL << 31), 1ULL << 63);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ULL << 32, 1ULL << 32), std::nullopt);
  // Saturating forms clamp instead of failing. 0xFFFFFFF0 + 0x100 passes 2^32 and gives U32_MAX,
  // and 2^40 * 2^40 = 2^80 gives the 64-bit maximum.
  EXPECT_EQ(saturating_add<std::uint32_t>(0xFFFFFFF0u, 0x100u), U32_MAX);
  EXPECT_EQ(saturating_mul<std::uint64_t>(1ULL << 40, 1ULL << 40), std::numeric_limits<std::uint64_t>::max());
}

// Alignments need not be powers of two: 10 rounded up to a multiple of 6 is 12. U32_MAX - 15 is
// 2^32 - 16, already a multiple of 16, so it stays. U32_MAX would round up to 2^32 and gives
// nullopt. An alignment of 0 also has no result.
TEST(CheckedArithmetic, AlignUpTakesAnyNonZeroAlignment) {
  struct Case {
    std::uint32_t value, alignment;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {{0, 16, 0},  {1, 16, 16},          {16, 16, 16},          {17, 16, 32},
                        {10, 6, 12}, {U32_MAX, 16, std::nullopt}, {U32_MAX - 15, 16, U32_MAX - 15}, {5, 0, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(checked_align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
  }
}

TEST(Defects, CarryMessagePositionAndStack) {
  try {
    // A failing TRELM_ASSERT throws a Defect. Its message is the format string filled with the
    // arguments, its what() text names this source file, and it carries a non-empty backtrace.
    // FAIL() runs only if nothing was thrown.
    TRELM_ASSERT(1 + 1 == 3, "sum was {}", 1 + 1);
    FAIL() << "no defect raised";
  } catch (const Defect& defect) {
    EXPECT_EQ(defect.message(), "sum was 2");
    EXPECT_NE(std::string(defect.what()).find("tests/platform_test.cc"), std::string::npos) << defect.what();
    EXPECT_FALSE(defect.backtrace().empty());
  }
  const std::vector<int> values{1, 2, 3};
  // checked_at is bounds-checked. Index 2 of three elements reads 3, and index 3, one past the
  // end, throws a Defect.
  EXPECT_EQ(checked_at(values, 2), 3);
  EXPECT_THROW(checked_at(values, 3), Defect);
}

// A scalar, a vector and an optional, so the debug form below formats one field of each kind.
struct Sample {
  std::uint64_t id;
  std::vector<std::uint64_t> shape;
  std::optional<std::string> label;
};

}  // namespace
}  // namespace trelm

// fmt::formatter specializations live outside trelm's namespaces, so the anonymous namespace is
// closed and reopened around this one. The inherited `debug` flag picks the form: `{}` prints only
// the id and `{:?}` the whole structure, as DebugForms expects.
template <>
struct fmt::formatter<trelm::Sample> : trelm::DebugFormatSpec {
  auto format(const trelm::Sample& sample, fmt::format_context& context) const {
    if (!debug) {
      return fmt::format_to(context.out(), "{}", sample.id);
    }
    // debug_struct writes `Name { field: value, ... }` with each field in its own debug form, so
    // the optional label appears as Some("x") with quotes.
    return trelm::debug_struct(context.out(), "Sample")
        .field("id", sample.id)
        .field("shape", sample.shape)
        .field("label", sample.label)
        .finish();
  }
};

namespace trelm {
namespace {

// Wrapping a value in debug() makes a plain `{}` print its debug form. Strings are quoted with
// inner quotes escaped, optionals print as None or Some(...), and maps print as {key: value, ...}.
TEST(DebugForms, WriteStructuredValues) {
  const std::vector<std::uint64_t> shape{2, 3};
  EXPECT_EQ(fmt::format("{:?} x {:?}", debug(shape), debug(std::vector<std::uint64_t>{4, 5})), "[2, 3] x [4, 5]");
  EXPECT_EQ(fmt::format("{}", debug(std::optional<int>())), "None");
  EXPECT_EQ(fmt::format("{}", debug(std::optional<int>(4))), "Some(4)");
  EXPECT_EQ(fmt::format("{}", debug(std::string("a\"b"))), "\"a\\\"b\"");
  EXPECT_EQ(fmt::format("{}", debug(std::map<int, int>{{1, 2}, {3, 4}})), "{1: 2, 3: 4}");
  const Sample sample{7, {1}, "x"};
  EXPECT_EQ(fmt::format("{}", sample), "7");
  EXPECT_EQ(fmt::format("{:?}", sample), "Sample { id: 7, shape: [1], label: Some(\"x\") }");
  // Elements of a debug-formatted vector take their own debug form, so the Sample inside is
  // written in full rather than as its id 7.
  EXPECT_EQ(fmt::format("{}", debug(std::vector<Sample>{sample})), "[Sample { id: 7, shape: [1], label: Some(\"x\") }]");
}

// With an inline capacity of 2, the loop pushes 64 more values and forces the storage out of line,
// growing it several times. The expected contents are 7 followed by each value from 8 to 39, each
// paired with a copy of 7.
TEST(SmallVector, KeepsItsValuesAcrossTheInlineLimit) {
  SmallVector<std::uint32_t, 2> values{7};
  for (std::uint32_t value = 8; value < 40; ++value) {
    values.push_back(value);
    // Pushing one of its own values while the vector grows out of its storage.
    values.push_back(values.front());
  }
  std::vector<std::uint32_t> expected{7};
  for (std::uint32_t value = 8; value < 40; ++value) {
    expected.insert(expected.end(), {value, 7});
  }
  EXPECT_EQ(values, expected);
  EXPECT_EQ(fmt::format("{}", debug(SmallVector<std::uint32_t, 2>{1, 2, 3})), "[1, 2, 3]");
  // Indexing at the size (one past the last element) and popping an empty vector both throw a
  // Defect.
  EXPECT_THROW(values[expected.size()], Defect);
  SmallVector<std::uint32_t, 2> empty;
  EXPECT_THROW(empty.pop_back(), Defect);
}

TEST(SmallVector, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  // Two elements fit the inline capacity of 2 and five do not, so copies and moves are checked in
  // both storage modes.
  for (const std::vector<std::uint32_t>& contents : {std::vector<std::uint32_t>{1, 2}, {1, 2, 3, 4, 5}}) {
    SCOPED_TRACE(contents.size());
    const SmallVector<std::uint32_t, 2> original(contents);
    SmallVector<std::uint32_t, 2> copy = original;
    copy.front() = 9;
    EXPECT_EQ(original, contents);

    SmallVector<std::uint32_t, 2> source = original;
    SmallVector<std::uint32_t, 2> moved = std::move(source);
    EXPECT_EQ(moved, contents);
    EXPECT_TRUE(source.empty());  // a moved-from vector is empty
    // A moved-from vector stays usable: one push after the move gives a one-element vector.
    source.push_back(4);
    EXPECT_EQ(source, std::vector<std::uint32_t>{4});

    // The target starts with three elements, already beyond the inline capacity. Copy and move
    // assignment must therefore replace out-of-line storage.
    SmallVector<std::uint32_t, 2> assigned{6, 6, 6};
    assigned = moved;
    EXPECT_EQ(assigned, contents);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, contents);
  }
}

// Field expressions of TRELM_EVENT are evaluated only while a sink is installed, so with none,
// count() is never called and `evaluated` stays 0.
TEST(Events, ReachOnlyAnInstalledSink) {
  int evaluated = 0;
  const auto count = [&] {
    ++evaluated;
    return std::uint64_t{3};
  };
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "nobody listens", {"value", count()});
  EXPECT_EQ(evaluated, 0);

  std::vector<RecordingEventSink::Recorded> events;
  {
    const RecordingEventSink sink;
    TRELM_EVENT(EventLevel::Debug, EXCHANGE_TARGET, "planned", {"value", count()}, {"name", std::string("x")});
    events = sink.events();
  }
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "after removal", {"value", count()});

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(events[0].level, EventLevel::Debug);
  EXPECT_EQ(events[0].target, "trelm_exchange");
  EXPECT_EQ(events[0].message, "planned");
  EXPECT_EQ(events[0].fields,
            (std::vector<EventField>{{"value", std::uint64_t{3}}, {"name", std::string("x")}}));
}

TEST(WorkerPool, ReturnsResultsInIndexOrder) {
  // parallel_map puts each result at its own index, whatever order the workers finish in. A count
  // of 0 gives an empty vector, not an error.
  const auto result = parallel_map(1000, [](std::size_t i) -> std::expected<std::size_t, std::string> {
    return i * i;
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 1000u);
  for (std::size_t i = 0; i < result->size(); ++i) {
    EXPECT_EQ((*result)[i], i * i);
  }
  const auto empty = parallel_map(0, [](std::size_t) -> std::expected<int, std::string> { return 1; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(WorkerPool, StopsStartingItemsAfterAnError) {
  std::atomic<std::size_t> started{0};
  // Item 0 fails at once while every other item sleeps 200 microseconds, so the pool is still busy
  // when the error arrives. Fewer than 2000 starts shows that unstarted items are skipped. The
  // returned error is the failing item's.
  const auto result = parallel_map(2000, [&](std::size_t i) -> std::expected<int, std::string> {
    started.fetch_add(1);
    if (i == 0) {
      return std::unexpected(std::string("item 0 failed"));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "item 0 failed");
  EXPECT_LT(started.load(), 2000u);
}

TEST(WorkerPool, ThreadCountFromTheEnvironmentIsBounded) {
  // The old value is copied into a std::string because setenv may invalidate the pointer getenv
  // returned. It is restored at the end so later tests see the same environment.
  const char* saved = std::getenv("TRELM_POOL_THREADS");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;
    std::optional<std::size_t> threads;
  };
  // Accepted values run from 1 to 4096. 0, 4097, 2^64 (beyond 64 bits) and a negative number are
  // each rejected with one message that quotes the raw value.
  for (const Case& c : {Case{"1", 1}, Case{"4096", 4096}, Case{"4097", std::nullopt}, Case{"0", std::nullopt},
                        Case{"18446744073709551616", std::nullopt}, Case{"-1", std::nullopt}}) {
    ::setenv("TRELM_POOL_THREADS", c.value, 1);
    const auto threads = configured_pool_threads();
    if (c.threads) {
      EXPECT_EQ(threads, *c.threads) << c.value;
    } else {
      ASSERT_FALSE(threads.has_value()) << c.value;
      EXPECT_EQ(threads.error(),
                fmt::format("TRELM_POOL_THREADS must be a positive integer of at most 4096, got \"{}\"", c.value));
    }
  }
  if (previous) {
    ::setenv("TRELM_POOL_THREADS", previous->c_str(), 1);
  } else {
    ::unsetenv("TRELM_POOL_THREADS");
  }
}

TEST(WorkerPool, PropagatesDefectsToTheCaller) {
  // Only item 42 fails its assert. The Defect thrown on a worker must reach the caller as an
  // exception with the same message, not become an error value.
  const auto run = [] {
    return parallel_map(100, [](std::size_t i) -> std::expected<int, std::string> {
      TRELM_ASSERT(i != 42, "item {} broke", i);
      return 0;
    });
  };
  try {
    (void)run();
    FAIL() << "no defect propagated";
  } catch (const Defect& defect) {
    EXPECT_EQ(defect.message(), "item 42 broke");
  }
}

}  // namespace
}  // namespace trelm
