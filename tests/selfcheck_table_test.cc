// The table of self-checks: names, order and source positions of every entry.
#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "selfcheck/self_checks.h"

namespace trelm {
namespace {

// Every self-check the program has, in table order.
constexpr std::array<std::string_view, 87> ALL_SELF_CHECK_NAMES = {
    "attention::tests::attention_matrix_kernels_declare_their_pace_memory_abi",
    "attention::tests::attention_output_gather_splits_shards_across_exchange_passes",
    "attention::tests::attention_plan_shards_queries_and_bounds_exchange_blocks",
    "attention::tests::attention_relocation_respects_live_allocations_in_every_arena",
    "attention::tests::attention_tile_balancing_avoids_parent_pressure",
    "attention::tests::automatic_query_blocking_never_oversubscribes_tiles",
    "attention::tests::composed_attention_preserves_flattened_batch_row_order",
    "attention::tests::long_sequence_splits_large_key_value_transfers",
    "attention::tests::row_sharded_qkv_composes_into_static_attention_programs",
    "attention::tests::short_queries_attend_to_a_long_key_value_sequence",
    "attention::tests::uneven_partitions_select_specializations_from_planned_shapes",
    "mlp::tests::composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries",
    "placement::tests::oversized_indivisible_operation_is_rejected",
    "placement::tests::window_partitioning_is_per_tile_and_preserves_every_operation",
    "rowwise::tests::a16_row_shards_transition_to_a_balanced_grid",
    "rowwise::tests::affine_layer_norm_balances_non_divisible_rows",
    "rowwise::tests::affine_layer_norm_selects_a_feasible_parameter_owner",
    "rowwise::tests::appended_norm_reuses_storage_after_tensor_lifetime_ends",
    "rowwise::tests::blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime",
    "rowwise::tests::blocked_gelu_moves_and_fragments_an_output_when_its_source_tile_is_full",
    "rowwise::tests::c16_outputs_reblock_to_complete_balanced_row_shards",
    "rowwise::tests::colocated_residual_layer_norm_uses_one_fused_compute_phase",
    "rowwise::tests::full_remote_c16_fragments_share_one_staged_reblock_command",
    "rowwise::tests::lifetime_end_follows_explicit_alias_ownership_not_reused_addresses",
    "rowwise::tests::resident_tensors_cover_the_full_execution_lifetime",
    "rowwise::tests::row_shard_choice_distributes_simultaneously_live_copies",
    "rowwise::tests::row_sharded_add_stages_only_remote_sources",
    "tests::a16_reblock_count_encodes_full_column_span",
    "tests::allocation_indexes_match_full_scans_after_lifetime_and_append_updates",
    "tests::appended_gemm_rotation_avoids_resident_tile_pressure",
    "tests::appended_gemm_uses_a_feasible_rotation_when_the_preference_is_full",
    "tests::appended_resident_occupancy_excludes_dead_transients",
    "tests::arena_allocator_matches_clipped_interval_reference",
    "tests::blocked_f16_gemm_supports_rectangular_output_blocks",
    "tests::blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels",
    "tests::blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment",
    "tests::blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies",
    "tests::c16_bias_is_stored_once_per_column_block_and_shared_across_rows",
    "tests::composing_a_schedule_offsets_every_finite_lifetime",
    "tests::constrained_allocator_obeys_bounds_and_reuses_dead_storage",
    "tests::constrained_allocator_reports_exhaustion",
    "tests::discarding_profile_metadata_interns_kernel_specializations",
    "tests::distributed_a16_blocks_feed_gemm_without_a_full_row_shard",
    "tests::distributed_a16_gemm_partitions_input_placement_across_exchange_windows",
    "tests::distributed_a16_gemm_reblocks_mismatched_row_shards",
    "tests::distributed_a16_prelude_assigns_disjoint_staging_ranges",
    "tests::distributed_native_fp8_input_reblocks_mismatched_row_fragments",
    "tests::encoder_graph_compiles_deterministically",
    "tests::encoder_reference_is_finite_and_repeatable",
    "tests::fp8_weight_expansion_batches_independent_inner_blocks",
    "tests::fp8_weight_storage_expands_transiently_before_fp16_gemm",
    "tests::gemm_row_block_choice_respects_materialized_row_limit",
    "tests::gemm_tuning_candidates_are_feasible_and_layout_distinct",
    "tests::kernel_memory_abi_is_independent_of_symbol_names",
    "tests::live_allocations_do_not_overlap",
    "tests::lowering_assigns_distinct_times_to_tile_role_conflicts",
    "tests::lowering_coalesces_fanout_and_packs_disjoint_groups",
    "tests::lowering_encodes_an_all_tile_matching_in_one_epoch",
    "tests::lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch",
    "tests::lowering_places_dependent_relay_rows_on_one_timeline",
    "tests::lowering_selects_live_staging_as_a_later_phase_source",
    "tests::lowering_splits_large_transfers_on_one_static_timeline",
    "tests::lowering_uses_point_schedule_for_an_independent_single_destination",
    "tests::lowering_uses_transfer_owned_staging_addresses",
    "tests::native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs",
    "tests::occupied_allocator_clips_ranges_crossing_arena_boundaries",
    "tests::occupied_allocator_spills_without_crossing_arena_boundaries",
    "tests::phase_address_resolution_rejects_ambiguous_live_homes",
    "tests::randomized_exchange_encoding_preserves_static_invariants",
    "tests::repeated_region_aligns_changed_command_abis",
    "tests::repeated_resident_capacity_accounts_for_baseline_and_replicas",
    "tests::repeated_resident_optimizer_coordinates_recorded_operations",
    "tests::repeated_resident_optimizer_projects_distributed_owners",
    "tests::repeated_resident_optimizer_separates_owner_sequences",
    "tests::repeated_resident_owner_replay_distributes_instances_across_tiles",
    "tests::repeated_resident_placement_replays_balanced_operation_sequence",
    "tests::repeated_resident_placement_reserves_measured_transient_headroom",
    "tests::resident_allocation_does_not_reuse_expired_transient_storage",
    "tests::resident_rotation_uses_static_activity_to_break_load_ties",
    "tests::resolved_pace_accesses_include_unconstrained_right_operand",
    "tests::scheduler_is_deterministic_for_varied_transfer_graphs",
    "tests::segmented_allocator_never_spans_holes_and_reuses_lifetimes",
    "tests::shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions",
    "tests::tile_program_lowering_resolves_home_addresses_by_phase",
    "tests::transient_pressure_does_not_skew_resident_tile_balance",
    "tests::transient_profile_measures_peak_owned_storage_per_tile",
    "tests::trelm21_policy_maps_named_regions_without_overlap",
};

// Collects each entry's name from SELF_CHECKS in the table's own order, without sorting, so the
// tests below see the order the table was built in. The views point at text held by the table
// entries, not at copies.
std::vector<std::string_view> table_names() {
  std::vector<std::string_view> names;
  for (const SelfCheckEntry* entry : SELF_CHECKS) {
    names.push_back(entry->name);
  }
  return names;
}

// A name outside the known list fails. So does any name that is not strictly greater than the one
// before it, which also catches a duplicate, because equal views are not less. The table may hold
// fewer entries than the list; only when the counts agree must the whole sequence match.
TEST(SelfCheckTable, NamesAreKnownUniqueAndAscending) {
  const std::vector<std::string_view> names = table_names();
  // A set gives lookups for the membership check. The list's own order matters only through the
  // equality check at the end.
  const std::set<std::string_view> known(ALL_SELF_CHECK_NAMES.begin(), ALL_SELF_CHECK_NAMES.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(known.contains(names[i])) << names[i];
    if (i > 0) {
      // string_view compares bytes through char_traits. So "attention::..." sorts before
      // "mlp::...", and "rowwise::..." before "tests::...", because 'a' < 'm' and 'r' < 't'.
      EXPECT_LT(names[i - 1], names[i]) << "not in ascending byte order or duplicated";
    }
  }
  // With equal counts, the table must list exactly these names in exactly this order.
  if (names.size() == ALL_SELF_CHECK_NAMES.size()) {
    EXPECT_TRUE(std::ranges::equal(names, ALL_SELF_CHECK_NAMES));
  }
}

// Every entry must be a plain runnable check: not ignored, not expected to panic, not a
// compile-fail or no-run case. It must also have a function to call and a span that sits on a
// single source line.
TEST(SelfCheckTable, EntriesRunAndPointAtTheirDeclarations) {
  for (const SelfCheckEntry* entry : SELF_CHECKS) {
    SCOPED_TRACE(std::string(entry->name));
    EXPECT_FALSE(entry->ignore);
    EXPECT_EQ(entry->should_panic, ShouldPanic::No);
    EXPECT_FALSE(entry->compile_fail);
    EXPECT_FALSE(entry->no_run);
    EXPECT_NE(entry->function, nullptr);
    // A single-line span lets the column checks below address one line of text.
    EXPECT_EQ(entry->start_line, entry->end_line);

    // The function name is the text after the last "::". For example,
    // "tests::live_allocations_do_not_overlap" gives the 31-character
    // "live_allocations_do_not_overlap".
    const std::string_view function = entry->name.substr(entry->name.rfind("::") + 2);
    // The column span must equal the function name's length, so end_column sits one past its last
    // character.
    EXPECT_EQ(entry->end_column - entry->start_column, function.size());
    // source_file is relative to TRELM_SOURCE_DIR. If the file cannot be opened, the ASSERT ends
    // the whole test at this entry.
    std::ifstream source(std::string(TRELM_SOURCE_DIR) + "/" + std::string(entry->source_file));
    ASSERT_TRUE(source) << entry->source_file;
    std::string line;
    // Reading start_line lines leaves line holding line number start_line, counting from 1.
    for (std::uint64_t n = 0; n < entry->start_line; ++n) {
      std::getline(source, line);
    }
    // Guards the substr below. Columns count from 1, so the name starts at index start_column - 1.
    ASSERT_GE(line.size(), entry->end_column - 1);
    // For example, with start_column 6 the name must fill indices 5 through 5 + size - 1 of that
    // line.
    EXPECT_EQ(line.substr(entry->start_column - 1, function.size()), function) << line;
  }
}

}  // namespace
}  // namespace trelm
