// Tile-memory policies and repeated resident placement: exact messages, the debug forms of the keys
// inside them, and what copies of a policy share.
#include <atomic>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compiler/core/memory_arena.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/gemm/gemm_data_type.h"
#include "compiler/gemm/resident_placement_key.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/memory/resident_placement.h"
#include "tests/memory_test_support.h"

namespace trelm {
namespace {

using testing::expect_messages;
using testing::memory_message;
using testing::schedule_of;

// Short aliases for the three region values keep the case tables below on one line per case.
constexpr Trelm21MemoryRegion LOW = Trelm21MemoryRegion::OrdinaryLow;
constexpr Trelm21MemoryRegion INTERLEAVED = Trelm21MemoryRegion::Interleaved;
constexpr Trelm21MemoryRegion HIGH = Trelm21MemoryRegion::OrdinaryHigh;

// The cases pin each bound one byte apart: a low base of 0x80000 fails where 0x7FFFF passes, and a
// data limit of 0x88000 fails where 0x88001 passes. A limit past 0xE8000, an empty region order,
// or a region named twice all give the same bounds message.
TEST(MemoryPolicyTest, InvalidBoundsAndPoliciesReportTheirExactMessages) {
  // Returns a thunk rather than a message, so each case's arguments are copied in and the factory
  // only runs when expect_messages calls it.
  const auto trelm21 = [](std::uint32_t low_base, std::uint32_t data_limit, std::vector<Trelm21MemoryRegion> resident,
                          std::vector<Trelm21MemoryRegion> transient) {
    // memory_message turns the Result into "ok" on success, or into the Memory error's text, so
    // the table compares plain strings.
    return [=] { return memory_message(MemoryPolicy::trelm21(low_base, data_limit, resident, transient)); };
  };
  // All three regions, each named once, serve as a valid order for both the resident and the
  // transient lists.
  const std::vector<Trelm21MemoryRegion> all = {HIGH, LOW, INTERLEAVED};
  // Both the address bounds and the shape of the region orders report this one text; only
  // validate() on a finished policy reports the second.
  const std::string bounds = "invalid allocatable TRELM21 SRAM bounds";
  const std::string policy = "invalid tile-memory policy";
  expect_messages({
      {"low base at the interleaved base", trelm21(0x80000, 0xE8000, all, all), bounds},
      {"low base one byte below", trelm21(0x7FFFF, 0xE8000, all, all), "ok"},
      {"data limit at the interleaved limit", trelm21(0x68000, 0x88000, all, all), bounds},
      {"data limit one byte above", trelm21(0x68000, 0x88001, all, all), "ok"},
      {"data limit beyond the largest", trelm21(0x68000, 0xE8001, all, all), bounds},
      {"empty resident order", trelm21(0x68000, 0xE8000, {}, all), bounds},
      {"empty transient order", trelm21(0x68000, 0xE8000, all, {}), bounds},
      {"region named twice", trelm21(0x68000, 0xE8000, {HIGH, HIGH}, all), bounds},
      {"empty contiguous window", [] { return memory_message(MemoryPolicy::contiguous(0x1000, 0x1000).validate()); },
       policy},
      {"no resident arena",
       [] {
         // The window itself is valid, so clearing the resident list leaves the missing arena as
         // the only fault validate can report.
         MemoryPolicy without = MemoryPolicy::contiguous(0x1000, 0x2000);
         without.resident.clear();
         return memory_message(without.validate());
       },
       policy},
      {"no transient arena",
       [] {
         // Same as the resident case: only the transient list is emptied, so the message must come
         // from that list alone.
         MemoryPolicy without = MemoryPolicy::contiguous(0x1000, 0x2000);
         without.transient.clear();
         return memory_message(without.validate());
       },
       policy},
      // The exchange window and the memory past data memory are never the policy's to hand out.
      {"low base inside the exchange window", trelm21(0x57FE0, 0xE8000, all, all),
       "SRAM range [0x57fe0, 0x80000) overlaps the exchange window [0x50000, 0x58000)"},
      {"contiguous window over the exchange window",
       [] { return memory_message(MemoryPolicy::contiguous(0x50000, 0x60000).validate()); },
       "SRAM range [0x50000, 0x60000) overlaps the exchange window [0x50000, 0x58000)"},
      {"transient arena past data memory",
       [] {
         // The window [0xA0000, 0xE8000) is itself in range. The appended transient arena ends at
         // 0xF0000, and the message names that arena's own range and the 0xE8000 end.
         MemoryPolicy beyond = MemoryPolicy::contiguous(0xA0000, 0xE8000);
         beyond.transient.push_back(MemoryArena::low(0xE0000, 0xF0000));
         return memory_message(beyond.validate());
       },
       "SRAM range [0xe0000, 0xf0000) ends beyond data memory at 0xe8000"},
  });
}

// Every dimension is 1 and every other field is fixed, so the printed keys below differ only in
// their data_type.
BlockedGemmConfig unit_config(GemmDataType data_type) {
  return BlockedGemmConfig{
      .rows = 1,
      .inner_dimension = 1,
      .columns = 1,
      .block_dimension = 1,
      .inner_block_dimension = 1,
      .row_block_dimension = 1,
      .tile_count = 4,
      .data_base = 0,
      .data_limit = 1000,
      .data_type = data_type,
      .retain_profile_metadata = true,
  };
}

// "{:?}" selects the debug form. In the expected text, "{{" and "}}" are fmt escapes for literal
// braces, and "{}" takes the case's name. The data type prints as its bare variant name: the -3 or
// (1, 2) arguments do not appear.
TEST(ResidentPlacementTest, KeysPrintTheirStructuredForms) {
  const struct {
    GemmDataType data_type;
    const char* name;
  } cases[] = {
      {GemmDataType::f16(), "F16"},
      {GemmDataType::f16_f8_weights(-3), "F16F8Weights"},
      {GemmDataType::f8_f143(1, 2), "F8F143"},
      {GemmDataType::f32(), "F32"},
  };
  for (const auto& data_type_case : cases) {
    // Each case builds a key from unit_config and compares its debug form against the same
    // template with only the data_type name swapped in.
    EXPECT_EQ(fmt::format("{:?}", resident_placement_key(unit_config(data_type_case.data_type))),
              fmt::format("ResidentPlacementKey {{ rows: 1, inner_dimension: 1, columns: 1, block_dimension: 1, "
                          "inner_block_dimension: 1, row_block_dimension: 1, tile_count: 4, data_base: 0, "
                          "data_limit: 1000, data_type: {} }}",
                          data_type_case.name));
  }
  // Owner keys print their kind and byte count in the same struct-like form.
  EXPECT_EQ(fmt::format("{:?}", ResidentOwnerKey::affine_layer_norm(128)),
            "ResidentOwnerKey { kind: AffineLayerNorm, bytes: 128 }");
}

// A template recorded with one owner decision of 128 bytes on tile 1, for 4 instances on 8 tiles.
ResidentPlacementTemplate recorded_owner_template() {
  // The template starts empty. The policy returned by record_resident_placement records into it,
  // and it is dereferenced on the assumption that recording succeeds.
  const ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording = *MemoryPolicy::contiguous(0xA0000, 0xB0000)
                                      .record_resident_placement(placement_template, schedule_of(0, 8, {}), 4);
  // While recording, the selection hands back the default tile it was given (1 here) and stores
  // that decision as owner 0.
  EXPECT_EQ(recording.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(128), 8, 1), 1);
  // The returned template still holds that one decision, as the failed-recording test below
  // checks.
  return placement_template;
}

TEST(ResidentPlacementTest, RepeatedPlacementFailuresReportTheirExactMessages) {
  // A plain policy with no recording or replay session, used for the cases that fail before any
  // session exists.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  const ResidentOwnerKey key = ResidentOwnerKey::affine_layer_norm(128);
  // Each call records a fresh template, then replays the given instance of the given number of
  // repetitions. The result is dereferenced on the assumption that the replay starts.
  const auto replaying = [&policy](std::size_t instance, std::size_t repetitions) {
    return *policy.replay_resident_placement_instance(recorded_owner_template(), instance, repetitions);
  };
  // The instance must lie below the repetition count, so both 4 of 4 and 0 of 0 are refused. A
  // tile count of 0 makes every default tile invalid, and the headroom list must hold one entry
  // per schedule tile: 3 entries against 2 tiles fail.
  expect_messages({
      {"no instance",
       [&] { return memory_message(policy.record_resident_placement({}, schedule_of(0, 2, {}), 0)); },
       "resident placement template requires at least one instance"},
      {"headroom of the wrong length",
       [&] {
         return memory_message(
             policy.record_resident_placement_with_transient_headroom({}, schedule_of(0, 2, {}), 1, {0, 0, 0}));
       },
       "repeated resident placement has 3 transient-headroom entries for 2 tiles"},
      {"empty template", [&] { return memory_message(policy.replay_resident_placement({})); },
       "cannot replay an empty resident placement template"},
      {"instance at the repetitions",
       [&] { return memory_message(policy.replay_resident_placement_instance(recorded_owner_template(), 4, 4)); },
       "resident placement replay instance is out of range"},
      {"no repetitions",
       [&] { return memory_message(policy.replay_resident_placement_instance(recorded_owner_template(), 0, 0)); },
       "resident placement replay instance is out of range"},
      {"no tiles", [&] { return memory_message(policy.select_repeated_resident_owner(key, 0, 0)); },
       "resident owner selection has an invalid tile"},
      {"default owner at the tile count",
       [&] { return memory_message(replaying(0, 4).select_repeated_resident_owner(key, 8, 8)); },
       "resident owner selection has an invalid tile"},
      {"second owner of an instance",
       [&] {
         // The first selection returns the recorded owner, tile 1, regardless of the default 7.
         // The template holds no decision at index 1 for the second selection.
         const MemoryPolicy instance = replaying(0, 4);
         EXPECT_EQ(instance.select_repeated_resident_owner(key, 8, 7), 1);
         return memory_message(instance.select_repeated_resident_owner(key, 8, 7));
       },
       "resident placement instance has an unexpected owner at index 1"},
      {"changed key",
       [&] {
         // The replayed key (256 bytes) differs from the recorded one (128 bytes). The message
         // names owner index 0 and prints both keys in their debug form.
         return memory_message(
             replaying(0, 4).select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(256), 8, 7));
       },
       "resident owner 0 changed from ResidentOwnerKey { kind: AffineLayerNorm, bytes: 128 } to "
       "ResidentOwnerKey { kind: AffineLayerNorm, bytes: 256 }"},
      {"finish after an extra owner",
       [&] {
         // The refused second selection still counts as consumed: finish reports 2 owner decisions
         // taken against the 1 recorded, and 0 GEMM decisions on both sides.
         const MemoryPolicy instance = replaying(0, 4);
         EXPECT_TRUE(instance.select_repeated_resident_owner(key, 8, 7));
         EXPECT_FALSE(instance.select_repeated_resident_owner(key, 8, 7));
         // finish compares the consumed GEMM/owner counts with the template's; any mismatch fails.
         return memory_message(instance.finish_resident_placement());
       },
       "resident placement instance consumed 0/2 GEMM/owner decisions, expected 0/1"},
      {"finish without the recorded owner",
       [&] { return memory_message(replaying(0, 4).finish_resident_placement()); },
       "resident placement instance consumed 0/0 GEMM/owner decisions, expected 0/1"},
  });
}

// The recording is refused for its 0 instances, and the template keeps its one decision. A
// successful recording on the same template empties it, as the test after this one shows.
TEST(ResidentPlacementTest, FailedRecordingLeavesTheTemplateAsItWas) {
  const ResidentPlacementTemplate placement_template = recorded_owner_template();
  EXPECT_FALSE(MemoryPolicy::contiguous(0, 0x1000).record_resident_placement(placement_template, schedule_of(0, 8, {}), 0));
  EXPECT_EQ(placement_template.owner_decisions->size(), 1u);
}

// Copies get their own arena lists and their own session instance field, while selections through
// either copy draw from one owner counter and fill one template.
TEST(ResidentPlacementTest, CopiesOfAPolicyShareTheSessionButNotTheArenas) {
  const ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording = *MemoryPolicy::contiguous(0xA0000, 0xB0000)
                                      .record_resident_placement(placement_template, schedule_of(0, 4, {}), 2);
  // The copy duplicates the policy value; what it shares with the original is only what the checks
  // below show.
  MemoryPolicy copy = recording;
  copy.resident.push_back(MemoryArena::high(0x1000, 0x2000));
  // Setting the instance through the copy leaves the original's instance at 0, so the session
  // value itself is not shared.
  copy.resident_placement_session->instance = 1;
  EXPECT_EQ(recording.resident.size(), 1u);
  EXPECT_EQ(recording.resident_placement_session->instance, 0u);

  // The original draws index 0 and stores (64 bytes, tile 2). The copy then draws index 1 and
  // stores (32 bytes, tile 3). Both selections return their default tile, as recording does.
  EXPECT_EQ(recording.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(64), 4, 2), 2);
  EXPECT_EQ(copy.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(32), 4, 3), 3);
  const std::vector<ResidentOwnerDecision> expected = {{ResidentOwnerKey::affine_layer_norm(64), 2},
                                                       {ResidentOwnerKey::affine_layer_norm(32), 3}};
  // The snapshot lists decisions in draw order, across both copies.
  EXPECT_EQ(placement_template.owner_decisions->snapshot(), expected);
  // The original's owner_cursor reads 2: the copy's selection advanced the same counter.
  EXPECT_EQ(recording.resident_placement_session->owner_cursor->load(), 2u);
  EXPECT_TRUE(recording.finish_resident_placement());
  EXPECT_TRUE(copy.finish_resident_placement());

  // A new recording on the same template starts from fresh counters and an emptied template.
  const MemoryPolicy again =
      *recording.record_resident_placement(placement_template, schedule_of(0, 4, {}), 2);
  EXPECT_TRUE(placement_template.owner_decisions->empty());
  EXPECT_EQ(again.resident_placement_session->owner_cursor->load(), 0u);
  // The old session's counter stays at 2, so the new session got its own counter rather than a
  // reset of the shared one.
  EXPECT_EQ(recording.resident_placement_session->owner_cursor->load(), 2u);
}

// A planner that drew a later index but reaches the list first fails; nothing lands at the wrong position.
TEST(ResidentPlacementTest, RecordingOutOfOrderStoresNothing) {
  // A single-instance recording; the template stays empty until the select below.
  const ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording = *MemoryPolicy::contiguous(0xA0000, 0xB0000)
                                      .record_resident_placement(placement_template, schedule_of(0, 4, {}), 1);
  // Another copy of the policy has drawn index 0 and not yet appended.
  recording.resident_placement_session->owner_cursor->fetch_add(1);
  // A draw whose index does not equal the template's current length is refused with this message,
  // rather than stored at the wrong place.
  EXPECT_EQ(memory_message(recording.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(8), 4, 1)),
            "resident owner template was recorded out of order");
  EXPECT_TRUE(placement_template.owner_decisions->empty());
}

// Eight threads each make 200 selections through their own copy of one recording policy.
// Selections either store at the drawn index or are refused; none is stored out of place.
TEST(ResidentPlacementTest, ConcurrentRecordingKeepsEveryStoredDecisionAtItsIndex) {
  constexpr int THREADS = 8;
  constexpr int SELECTIONS = 200;
  const ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording = *MemoryPolicy::contiguous(0xA0000, 0xB0000)
                                      .record_resident_placement(placement_template, schedule_of(0, 4, {}), 1);
  // Counters shared by all threads; atomic because every thread increments them.
  std::atomic<int> stored = 0;
  std::atomic<int> refused = 0;
  // Every thread blocks on the latch until all 8 have arrived, so their selections overlap.
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < THREADS; ++thread) {
    // Each thread captures its own copy of the policy by value. The copies share the cursor and
    // the template, so the threads race on both.
    threads.emplace_back([&, copy = recording] {
      start.arrive_and_wait();
      for (int selection = 0; selection < SELECTIONS; ++selection) {
        // The key's byte count is the selection index, so stored decisions differ between
        // iterations; the default tile is 0.
        const Result<std::uint16_t> owner = copy.select_repeated_resident_owner(
            ResidentOwnerKey::affine_layer_norm(static_cast<std::uint32_t>(selection)), 4, 0);
        if (owner) {
          ++stored;
        } else {
          // Out-of-order recording is the only failure allowed here.
          EXPECT_EQ(memory_message(owner), "resident owner template was recorded out of order");
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Every one of the 1600 selections either stored or was refused.
  EXPECT_EQ(stored + refused, THREADS * SELECTIONS);
  // The template's length equals the count of successful selections, so no refused draw left an
  // entry behind.
  EXPECT_EQ(placement_template.owner_decisions->size(), static_cast<std::size_t>(stored.load()));
  // finish succeeds exactly when no selection was refused; any refusal leaves the template one
  // decision short per refused draw.
  EXPECT_EQ(recording.finish_resident_placement().has_value(), refused == 0);
}

}  // namespace
}  // namespace trelm
