// The self-checks of the program, in ascending byte order of their full names.
// Each line names the check's module (its namespace inside trelm) and its function;
// the check itself is declared with TRELM_SELF_CHECK beside its module's code.
// No include guard: this file is expanded with different definitions of the macro.
TRELM_SELF_CHECK_ENTRY(tests, appended_resident_occupancy_excludes_dead_transients)
TRELM_SELF_CHECK_ENTRY(tests, composing_a_schedule_offsets_every_finite_lifetime)
TRELM_SELF_CHECK_ENTRY(tests, encoder_reference_is_finite_and_repeatable)
TRELM_SELF_CHECK_ENTRY(tests, kernel_memory_abi_is_independent_of_symbol_names)
TRELM_SELF_CHECK_ENTRY(tests, live_allocations_do_not_overlap)
TRELM_SELF_CHECK_ENTRY(tests, phase_address_resolution_rejects_ambiguous_live_homes)
TRELM_SELF_CHECK_ENTRY(tests, repeated_region_aligns_changed_command_abis)
TRELM_SELF_CHECK_ENTRY(tests, segmented_allocator_never_spans_holes_and_reuses_lifetimes)
