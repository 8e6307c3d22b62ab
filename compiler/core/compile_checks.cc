// Self-checks of the compile driver's memory plan, the first-fit region
// allocator and the encoder's reference evaluation.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"
#include "compiler/core/first_fit.h"
#include "compiler/core/memory_arena.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {

namespace {

// The shortest decimal text that reads back as `value`, written out without
// an exponent: 107.46423, 0.00001, 100000000000000000000.
std::string plain_decimal(float value) {
  // fmt's "{}" gives the shortest text that reads back as the same float, but it may use an
  // exponent, as in "1e-05"; text without an 'e' is returned as it is.
  const std::string shortest = fmt::format("{}", value);
  const std::size_t exponent_at = shortest.find('e');
  if (exponent_at == std::string::npos) {
    return shortest;
  }
  std::string mantissa = shortest.substr(0, exponent_at);
  // Worked through for "1e-05": the mantissa is "1", the exponent is -5, there is 1 integer digit,
  // so the point sits at 1 + -5 = -4 and the first branch below gives "0." + "0000" + "1" =
  // "0.00001".
  const int exponent = std::stoi(shortest.substr(exponent_at + 1));
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) {
    mantissa.erase(0, 1);
  }
  const std::size_t point = mantissa.find('.');
  // Counts the digits before the decimal point once any sign has been removed; a mantissa with no
  // point is all integer digits.
  const int integer_digits = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
  if (point != std::string::npos) {
    mantissa.erase(point, 1);
  }
  const int point_position = integer_digits + exponent;
  std::string text;
  if (point_position <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point_position), '0') + mantissa;
  } else if (point_position >= static_cast<int>(mantissa.size())) {
    text = mantissa + std::string(static_cast<std::size_t>(point_position) - mantissa.size(), '0');
  } else {
    text = mantissa.substr(0, static_cast<std::size_t>(point_position)) + "." +
           mantissa.substr(static_cast<std::size_t>(point_position));
  }
  return negative ? "-" + text : text;
}

}  // namespace

// Compiles the default encoder graph with default options, then compares every pair of
// allocations; only pairs on the same tile whose lifetimes overlap must have disjoint byte ranges.
TRELM_SELF_CHECK(live_allocations_do_not_overlap) {
  const Graph graph = UNWRAP(encoder_graph(EncoderConfig{}));
  const Schedule schedule = UNWRAP(compile(graph, CompilerOptions{}));
  const auto allocations = schedule.allocations.values();
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& first = allocations[i];
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& second = allocations[j];
      if (first.tile != second.tile ||
          !lifetimes_overlap(first.live_from, first.live_until, second.live_from, second.live_until)) {
        continue;
      }
      // The ends are computed in 64 bits so that address plus size cannot wrap around.
      const std::uint64_t first_end = std::uint64_t{first.address} + first.size;
      const std::uint64_t second_end = std::uint64_t{second.address} + second.size;
      CHECK(first_end <= second.address || second_end <= first.address, "live allocations overlap: {:?} and {:?}",
            first, second);
    }
  }
}

TRELM_SELF_CHECK(encoder_reference_is_finite_and_repeatable) {
  // The 4 × 8 input is a ramp of 32 values from (0 - 9) / 16 = -0.5625 up to (31 - 9) / 16 = 1.375
  // in steps of 1/16.
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  std::vector<float> input;
  for (std::uint64_t i = 0; i < config.sequence * config.hidden; ++i) {
    input.push_back((static_cast<float>(i) - 9.0F) / 16.0F);
  }
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  // Two runs with the same input and weights must compare equal element by element.
  const std::vector<float> first = UNWRAP(encoder_reference(config, input, weights));
  const std::vector<float> second = UNWRAP(encoder_reference(config, input, weights));
  CHECK_EQ(first, second);
  float checksum = 0.0F;
  for (const float value : first) {
    CHECK(std::isfinite(value), "output value {} is not finite", value);
    checksum += value;
  }
  // The sum of all outputs must stay within 0.0001 of the fixed value; on failure plain_decimal
  // prints the sum without an exponent.
  CHECK(std::fabs(checksum - 107.46423F) < 0.0001F, "checksum={}", plain_decimal(checksum));
}

TRELM_SELF_CHECK(segmented_allocator_never_spans_holes_and_reuses_lifetimes) {
  // The first arena holds 0x100 = 256 bytes and the second 0x400 = 1024, so a 512-byte request
  // fits only in the second and must not run across the gap between them.
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x58000, 0x58100), MemoryArena::low(0x60000, 0x60400)};
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  // The two requests differ only in tensor and in the ranges 0 to 2 and 2 to 4, which touch
  // without overlapping; the final check expects the second request to take the first one's
  // address.
  UNWRAP(allocate_region(allocations, by_tile, TensorId{0}, 3, 512, 0, 2, 32, AllocationKind::home(), arenas,
                         "large tensor"));
  UNWRAP(allocate_region(allocations, by_tile, TensorId{1}, 3, 512, 2, 4, 32, AllocationKind::home(), arenas,
                         "later tensor"));
  CHECK_EQ(allocations.size(), std::size_t{2});
  for (const Allocation& allocation : allocations) {
    bool inside_one_arena = false;
    for (const MemoryArena& arena : arenas) {
      inside_one_arena = inside_one_arena || (allocation.address >= arena.base &&
                                              std::uint64_t{allocation.address} + allocation.size <= arena.limit);
    }
    CHECK(inside_one_arena, "{:?} spans a hole between arenas", allocation);
  }
  CHECK_EQ(allocations[0].address, allocations[1].address);
}

}  // namespace trelm::tests
