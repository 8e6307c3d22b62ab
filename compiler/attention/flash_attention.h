// The flash-style attention planner.
//
// Plans FP16 multi-head attention for a batch of sequences as a self-contained
// schedule: the queries of every (batch, head) pair are cut into query blocks,
// one task per block on a tile of its own; the keys and values are cut into key
// blocks on owner tiles and streamed to the tasks in key batches, each task
// merging every block's result into an FP32 accumulator that is converted to
// FP16 at the end. Data is bump-allocated per tile from the data window's base;
// the score buffers sit at the start of the interleaved region and key/value
// blocks are staged in the exchange window.
//
// The composition of attention into a caller's schedule plans with
// plan_flash_attention_for_relocation, balances and re-addresses the result;
// the gather reads its tasks' outputs.
#pragma once

#include <cstdint>

#include "compiler/attention/flash_attention_plan.h"
#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"

namespace trelm::attention {

// A failed call leaves nothing behind: the planner builds a plan of its own and reads no other schedule.

// Graph "flash attention requires non-zero dimensions, integral heads, and aligned memory" unless the
// sizes are non-zero, a query length is 0 or at least 6, the heads divide the hidden size and the data
// window is non-empty and starts 8-aligned. Block rows are not checked here.
Result<void> validate(const FlashAttentionConfig& config);

// The complete standalone plan. After validation, a data window that overlaps the exchange window or
// ends beyond data memory is a Memory error. Fails, besides the sizing and placement errors, when a
// tile's data [data_base, cursor) meets the score buffer of its task: a standalone schedule keeps the
// addresses the planner gave it.
Result<FlashAttentionPlan> plan_flash_attention(FlashAttentionConfig config);

// The same plan without the standalone address check, for a composition whose relocation gives every
// tensor a new address.
Result<FlashAttentionPlan> plan_flash_attention_for_relocation(FlashAttentionConfig config);

// Rounds `cursor` up to `alignment`, returns it as the address of `size` bytes and moves the cursor
// past them; Memory "attention allocation overflow" when either step leaves 32 bits.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment);

// A Home allocation of `tensor` live over [live_from, live_until).
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until);

}  // namespace trelm::attention
